// A system clock far off breaks every TLS connection; the server times seen in replies and
// certificates refused for their validity time tell that apart from a network fault.

#include <charconv>
#include <cstdlib>

#include "internal/api/client.h"
#include "internal/api/netdiag_state.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Context;
using base::Error;

namespace {

constexpr std::string_view kCachedPrefix = "cached ";

bool isTLSFailure(const Error& err) {
  if (const auto* t = platform::AsTransportError(err)) {
    if (t->Kind() == platform::TransportErrorKind::kTLS || t->Kind() == platform::TransportErrorKind::kCertificate) {
      return true;
    }
  }
  std::string text = err.Message();
  return text.find("tls: ") != std::string::npos || text.find("x509: ") != std::string::npos;
}

struct skewReading {
  base::Duration skew;
  std::string source;
};

// Evidence of a remembered verdict: one "cached " prefix, however often it was renewed.
std::string cachedEvidence(std::string_view remembered) {
  while (remembered.starts_with(kCachedPrefix)) remembered.remove_prefix(kCachedPrefix.size());
  return std::string(kCachedPrefix) + std::string(remembered);
}

}  // namespace

void Client::recordServerDate(std::string_view source, const platform::HTTPHeaders& headers) {
  std::string date = headers.Get("Date");
  if (date.empty()) return;
  auto t = base::ParseHTTPDate(date);
  if (!t) return;
  base::Time server = *t;
  std::string age = base::TrimSpace(headers.Get("Age"));
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(age.data(), age.data() + age.size(), secs);
  if (ec == std::errc() && end == age.data() + age.size() && secs > 0) {
    // The probe is plain HTTP, so anything on the path may send any Age: it saturates at the
    // largest Duration (about 292 years) instead of overflowing.
    constexpr int64_t kMaxAgeSeconds = base::Duration::max().count() / 1'000'000'000;
    server = server.Add(secs >= kMaxAgeSeconds ? base::Duration::max() : base::Duration(std::chrono::seconds(secs)));
  }
  std::lock_guard lock(diag_->clockMu);
  diag_->server = serverClock{server, clock_->Now(), std::string(source)};
}

void Client::clearClockFailure() {
  std::lock_guard lock(diag_->clockMu);
  diag_->failedAt = base::Time();
  diag_->clockEvidence.clear();
}

Error Client::clockFailure(std::string evidence, Error cause) {
  {
    std::lock_guard lock(diag_->clockMu);
    diag_->failedAt = clock_->Now();
    diag_->clockEvidence = evidence;
  }
  return newFailure(networkstatus::CodeClockWrong, networkState(), std::move(cause), std::move(evidence));
}

Error Client::ClockFailureFromProbe(std::string_view text) {
  return clockFailure("probe_cert_date x509.Expired", errors::New(std::string(text)));
}

Error Client::classifyCertificateTime(const Error& err) {
  const auto* t = platform::AsTransportError(err);
  if (!t || t->Kind() != platform::TransportErrorKind::kCertificate) return {};
  if (t->Certificate() != platform::CertificateProblem::kExpired &&
      t->Certificate() != platform::CertificateProblem::kNotYetValid) {
    return {};
  }
  return clockFailure("cert_date x509.Expired", err);
}

Error Client::classifyClockSkew(const Context& ctx, const Error& err) {
  auto skew = [this]() -> std::optional<skewReading> {
    std::lock_guard lock(diag_->clockMu);
    const serverClock& s = diag_->server;
    if (s.date.IsZero()) return std::nullopt;
    base::Time now = clock_->Now();
    // The elapsed part on the monotonic clock, so a jump of the wall clock shows as skew.
    base::Duration elapsed = now.Sub(s.at);
    return skewReading{s.date.Add(elapsed).Sub(now.StripMonotonic()), s.source};
  };
  if (isTLSFailure(err)) {
    auto sk = skew();
    if (!sk && !connectedVPN() && !inTunnelTransition()) {
      // The neutral page's reply may carry a server time.
      neutralInternet(ctx);
      sk = skew();
    }
    if (sk && (sk->skew > kClockSkewLimit || sk->skew < -kClockSkewLimit)) {
      int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(sk->skew).count();
      return clockFailure(fmt::format("date_header source={} skew={}s", sk->source, secs), err);
    }
    return {};
  }
  std::string remembered;
  {
    std::lock_guard lock(diag_->clockMu);
    if (!fresh(diag_->failedAt, kClockVerdictMemory)) return {};
    remembered = diag_->clockEvidence;
  }
  if (errors::Is(err, base::Canceled)) return {};
  return clockFailure(cachedEvidence(remembered), err);
}

}  // namespace ormel::api
