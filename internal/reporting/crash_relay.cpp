#include "internal/reporting/crash_relay.h"

#include <optional>

#include "internal/reporting/manager.h"
#include "crash_relay_key.h"

namespace ormel::reporting {

const base::Error ErrCrashReportingDisabled = base::errors::New("crash reporting disabled");
const base::Error ErrCrashEnvelopeTooLarge = base::errors::New("crash envelope too large");
const base::Error ErrInvalidCrashRelayURL = base::errors::New("invalid crash relay base URL");
const base::Error ErrCrashRelayNoResponse = base::errors::New("crash relay returned no response");
const base::Error ErrCrashRelayRedirect = base::errors::New("crash relay redirects rejected");

namespace {

constexpr auto kRelayLimit = std::chrono::seconds(5);
constexpr auto kRetryStep = std::chrono::milliseconds(100);
constexpr int kAttempts = 3;

// An answer of the relay itself that the same envelope would get again: a client error about
// the envelope or its sender (400, 401, 403, 404, 413, ...), or a success other than 200. A
// redirect (the relay gives none: a captive portal or a proxy answered), 407 (a proxy wants its
// credentials), 408 (the request was too slow) and 429 ("later"), like a server error, say
// nothing about the envelope.
bool refusedForGood(int status) {
  if (status >= 200 && status < 300) return status != 200;
  if (status < 400 || status >= 500) return false;
  return status != 407 && status != 408 && status != 429;
}

}  // namespace

std::string_view crashRelayKey() { return ORMEL_REPORTING_CRASH_RELAY_KEY; }

base::Result<std::string> crashRelayEndpoint(std::string_view base_url) {
  auto origin = relayOrigin(base_url);
  if (!origin) return base::Fail(ErrInvalidCrashRelayURL);
  return *origin + std::string(kCrashRelayPath);
}

crashRoundTripper::crashRoundTripper(std::shared_ptr<Manager> manager, std::shared_ptr<const platform::HTTPClient> base,
                                     base::Context ctx, Delivered delivered, Refused refused)
    : manager_(std::move(manager)),
      base_(base ? std::move(base) : std::make_shared<const platform::HTTPClient>()),
      ctx_(std::move(ctx)),
      delivered_(std::move(delivered)),
      refused_(std::move(refused)) {}

base::Result<crashevent::HTTPResponse> crashRoundTripper::RoundTrip(const crashevent::HTTPRequest& req) {
  if (!manager_ || !manager_->CurrentState().CrashEnabled) return base::Fail(ErrCrashReportingDisabled);
  if (req.content_length > kMaxCrashEnvelopeBytes) {
    if (refused_) refused_(req);
    return base::Fail(ErrCrashEnvelopeTooLarge);
  }
  auto endpoint = crashRelayEndpoint(manager_->CurrentState().BaseURL);
  if (!endpoint) return base::Fail(endpoint.error());

  const base::Clock& clock = manager_->Clock();
  auto [limit, cancel] = base::WithTimeout(ctx_, kRelayLimit, &clock);
  // The caller's own end (the client's limit) ends the exchange too.
  auto unwatch = base::AfterDone(req.ctx, cancel);
  auto finish = [&] {
    unwatch();
    cancel();
  };

  // Exactly two headers reach the relay; whatever else the client set stays here.
  platform::HTTPRequest out;
  out.method = req.method;
  out.url = *endpoint;
  out.headers.Set("Content-Type", std::string(crashevent::kEnvelopeContentType));
  out.headers.Set(std::string(crashevent::kAuthHeader), req.headers.Get(crashevent::kAuthHeader));
  if (req.body) out.body = *req.body;
  out.follow_redirects = false;
  out.max_body = kMaxCrashReplyBytes;

  crashevent::HTTPRequest sent = req;
  sent.url = out.url;
  sent.headers = out.headers;
  sent.ctx = limit;

  std::optional<platform::HTTPResponse> last;
  base::Error lastErr;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      if (!req.reopen) break;
      if (base::Error e = clock.Sleep(limit, kRetryStep * attempt)) {
        finish();
        return base::Fail(e);
      }
      auto body = req.reopen();
      if (!body) {
        lastErr = body.error();
        break;
      }
      out.body = *body ? **body : std::string();
    }
    if (!manager_->CurrentState().CrashEnabled) {
      finish();
      return base::Fail(ErrCrashReportingDisabled);
    }
    auto resp = base_->Do(limit, out);
    if (!resp) {
      lastErr = resp.error();
      last.reset();
      continue;
    }
    lastErr = {};
    if (resp->status < 500 || attempt == kAttempts - 1) {
      last = std::move(*resp);
      break;
    }
    // A 5xx answer before the last attempt is read (at most max_body) and forgotten.
    last.reset();
  }

  if (last && !lastErr) {
    if (last->status == 200) {
      if (delivered_) delivered_(sent);
    } else if (refusedForGood(last->status)) {
      if (refused_) refused_(sent);
    }
    finish();
    return crashevent::HTTPResponse{last->status, std::move(last->headers), std::move(last->body)};
  }
  finish();
  return base::Fail(lastErr ? lastErr : ErrCrashRelayNoResponse);
}

}  // namespace ormel::reporting
