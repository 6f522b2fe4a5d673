#pragma once
// The crash relay transport: what the crash-event client's HTTP client sends through. For
// every envelope it checks again that crash reports are on, refuses an oversized one, sends
// it to the relay path on the host of the backend base URL current at that moment (HTTPS, or
// plain HTTP to a loopback host: the envelopes carry the crash install id, request ids and
// crash tails), makes up to three attempts 100 and 200 ms apart on the manager's clock under
// one 5 s limit, reads at most 16 KiB of the answer, and tells its owner which envelopes the
// relay accepted (status 200) and which it will never take (see Refused).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/http_client.h"
#include "internal/reporting/crash_client.h"

namespace ormel::reporting {

class Manager;

// "crash reporting disabled"
extern const base::Error ErrCrashReportingDisabled;
// "crash envelope too large": a declared length above kMaxCrashEnvelopeBytes.
extern const base::Error ErrCrashEnvelopeTooLarge;
// "invalid crash relay base URL"
extern const base::Error ErrInvalidCrashRelayURL;
// "crash relay returned no response"
extern const base::Error ErrCrashRelayNoResponse;
// "crash relay redirects rejected", from the reporter's HTTP client
extern const base::Error ErrCrashRelayRedirect;

inline constexpr int64_t kMaxCrashEnvelopeBytes = 524'288;
inline constexpr size_t kMaxCrashReplyBytes = 16'384;
inline constexpr std::string_view kCrashRelayPath = "/api/r/e/api/31/envelope/";

// The relay's envelope address on the base URL's host, or ErrInvalidCrashRelayURL.
base::Result<std::string> crashRelayEndpoint(std::string_view base_url);

// The relay's public key, a build setting.
std::string_view crashRelayKey();

class crashRoundTripper final : public crashevent::RoundTripper {
 public:
  using Delivered = std::function<void(const crashevent::HTTPRequest&)>;
  // Told of an envelope that sending again would not help: the relay's last answer was a
  // success other than 200 or a client error other than 407, 408 and 429, or its declared
  // length is above kMaxCrashEnvelopeBytes. No answer at all, a server error, a redirect (not
  // the relay's), crash reports off or no valid base URL say nothing about the envelope and
  // are not told.
  using Refused = std::function<void(const crashevent::HTTPRequest&)>;

  // base sends (absent: a default platform client); ctx is the parent of every request's
  // limit and of the waits between attempts: cancelling it ends them at once.
  crashRoundTripper(std::shared_ptr<Manager> manager, std::shared_ptr<const platform::HTTPClient> base,
                    base::Context ctx, Delivered delivered, Refused refused = {});

  // ErrCrashReportingDisabled, ErrCrashEnvelopeTooLarge, ErrInvalidCrashRelayURL,
  // ErrCrashRelayNoResponse, or the error of the base client, of reopening the body or of
  // the limit. A status of 500 or above is retried; any other answer ends the attempts; the
  // third attempt's answer is returned whatever its status.
  base::Result<crashevent::HTTPResponse> RoundTrip(const crashevent::HTTPRequest& req) override;

 private:
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<const platform::HTTPClient> base_;
  base::Context ctx_;
  Delivered delivered_;
  Refused refused_;
};

}  // namespace ormel::reporting
