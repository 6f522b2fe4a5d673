/*
 * Turns loose input into the fixed forms used in API requests and reports: header values and
 * names, capability lists, request ids, and short labels for paths and errors. The functions keep
 * no state and do not depend on each other, so each result follows from its arguments alone.
 */
#include "internal/api/contract.h"

#include <algorithm>
#include <array>

#include "internal/api/api_error.h"
#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/platform/http_client.h"

namespace ormel::api {

namespace errors = base::errors;

// Case and outer spaces do not matter, so " ZH-Hans " gives the Chinese list. Any other code, such
// as "zh-tw" or an empty one, falls back to plain English.
std::string AcceptLanguageFor(std::string_view code) {
  std::string c = base::ToLowerASCII(base::TrimSpace(code));
  if (c == "tr") return "tr,en;q=0.8";
  if (c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-CN,zh;q=0.9,en;q=0.8";
  if (c == "ar") return "ar,en;q=0.8";
  if (c == "fa") return "fa,en;q=0.8";
  return "en";
}

std::string DeviceAnchor(std::string_view device_id) { return base::Sha256Hex(device_id); }

namespace {

// The size is written out, so a new route needs a higher count. A count above the number of
// entries would leave empty ones, and an empty path would then match.
constexpr std::array<std::string_view, 32> kRoutes = {
    "/ping",
    "/client/config",
    "/client/servers",
    "/client/connect",
    "/client/disconnect",
    "/client/node-probe",
    "/client/node-observations",
    "/client/activity",
    "/client/devices",
    "/client/traffic-state",
    "/client/plans",
    "/client/purchase/stripe/create-session",
    "/client/purchase/stripe/direct-session",
    "/client/purchase/stripe/portal-session",
    "/user/profile",
    "/user/feedback",
    "/client/routing-templates",
    "/auth/request-code",
    "/auth/resend-code",
    "/auth/verify-code",
    "/client/messages",
    "/client/messages/read-all",
    "/client/promo/redeem",
    "/client/referral/status",
    "/client/referral/bind",
    "/client/referral/claim",
    "/client/diagnostics",
    "/client/welcome-gift/ack",
    "/auth/device-register",
    "/auth/logout",
    "/user/password",
    "/user/delete",
};

constexpr std::array<std::string_view, 4> kIDPrefixes = {
    "/client/config/", "/client/devices/", "/client/messages/", "/client/diagnostics/requests/"};

}  // namespace

// Reduces a path to a known label so that ids and query text stay out of it:
// "/api/v1/client/devices/42?x=1" becomes "/api/v1/client/devices/{id}", and an unlisted path
// becomes "{route}".
std::string ReportingRoute(std::string_view path) {
  std::string_view p = path.substr(0, path.find('?'));
  if (p.starts_with("/api/v1")) p.remove_prefix(7);
  // Exact routes go before prefixes; otherwise "/client/messages/read-all" would be reported as a
  // message id.
  if (std::find(kRoutes.begin(), kRoutes.end(), p) != kRoutes.end()) return "/api/v1" + std::string(p);
  for (std::string_view prefix : kIDPrefixes) {
    if (p.starts_with(prefix)) return "/api/v1" + std::string(prefix) + "{id}";
  }
  return "/api/v1/{route}";
}

// Splits on commas and keeps the first of each name in order: {"a, b", "b,,c"} gives a, b, c. The
// comparison is case-sensitive.
std::vector<std::string> normalizeCapabilities(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    for (const auto& piece : base::Split(t, ",")) {
      std::string p = base::TrimSpace(piece);
      if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// The order decides when several tests fit: a TLS failure that also timed out is "tls", not
// "timeout". Errors that fit no test end as "tls" too.
std::string reportingSwitchReason(const base::Error& last) {
  if (errors::As<APIError>(last)) return "http_5xx";
  if (platform::IsDNSError(last)) return "dns";
  const platform::TransportError* t = platform::AsTransportError(last);
  if (t && t->Kind() == platform::TransportErrorKind::kTLS) return "tls";
  if (errors::Is(last, base::DeadlineExceeded) || (t && t->Timeout())) return "timeout";
  return "tls";
}

// Accepts 8 to 64 ASCII letters, digits and . _ : - characters, so the seven characters of
// "abc-123" are refused.
bool validReplyRequestID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

// Gives "X-Request-Id" for "x-request-ID". A name with a character outside the HTTP token set,
// such as a space, is returned unchanged.
std::string canonicalHeaderKey(std::string_view name) {
  static constexpr std::string_view kTChar = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 kTChar.find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after each character, so the letter following a hyphen is raised and the rest are
    // lowered.
    upper = c == '-';
  }
  return out;
}

}  // namespace ormel::api
