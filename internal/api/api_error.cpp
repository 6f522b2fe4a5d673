/*
 * Turns a failed HTTP reply into an error value and answers questions about it. decodeAPIError
 * fills an APIError from the status, the JSON body and, for the wait, a header; a 401 is also
 * wrapped in ErrUnauthorized. The free functions find the APIError inside an error chain and pass
 * the question to its method or status. IsNetworkError works the other way round, ruling out the
 * kinds known not to come from the network.
 */
#include "internal/api/api_error.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Error;

const Error ErrStaleSession = errors::New("response belongs to a previous session");
const Error ErrNoLocalToken = errors::New("no local token");
const Error ErrUnauthorized = errors::New("unauthorized");

// A type of its own that still answers to ErrStaleSession, so errors::Is checks for a stale
// session, such as the one in IsNetworkError, hold for it too.
std::string staleCompletedError::Message() const { return ErrStaleSession.Message(); }
bool staleCompletedError::Is(const Error& target) const { return target == ErrStaleSession; }
Error newStaleCompletedError() { return errors::Make<staleCompletedError>(); }

std::string DecodeError::Message() const { return fmt::format("decode {}: {}", path_, cause_); }

// The first non-empty text wins, the code before the error text: status 409 with no code and the
// error "email_login_required" reads "api error: status 409: email_login_required".
std::string APIError::Message() const {
  for (const std::string* s : {&Code, &ErrorText, &MessageText}) {
    if (!s->empty()) return fmt::format("api error: status {}: {}", StatusCode, *s);
  }
  return fmt::format("api error: status {}", StatusCode);
}

namespace {
// Letter case ignored as the system's simple case folding does.
bool sameFold(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }
}  // namespace

bool APIError::errorIs(std::string_view text) const { return sameFold(ErrorText, text); }
bool APIError::codeIs(std::string_view text) const { return sameFold(Code, text); }

// Status 401 alone is not enough: a missing or malformed authorization header has the same status
// and is told apart only by the error text.
bool APIError::IsSessionInvalid() const { return StatusCode == 401 && errorIs("invalid or expired token"); }
bool APIError::IsAuthHeaderRequired() const {
  return StatusCode == 401 &&
         (errorIs("authorization header required") || errorIs("invalid authorization header format"));
}
// Accepted in either field and under any status, unlike the checks that also tie the text to one
// status.
bool APIError::IsTrafficExceeded() const { return errorIs("traffic_exceeded") || codeIs("TRAFFIC_EXCEEDED"); }
bool APIError::IsFairUseThrottled() const { return StatusCode == 403 && codeIs("FAIR_USE_THROTTLED"); }
bool APIError::IsUpgradeRequired() const { return StatusCode == 403 && errorIs("upgrade required"); }
bool APIError::IsEmailLoginRequired() const { return StatusCode == 409 && errorIs("email_login_required"); }
bool APIError::IsSessionRenewNotAllowed() const {
  return StatusCode == 403 && errorIs("session_renew_not_allowed");
}
bool APIError::IsDeviceLimitExceeded() const { return errorIs("device_limit_exceeded"); }
bool APIError::IsNodeOffline() const { return StatusCode == 503 && codeIs("EXTERNAL_NODE_OFFLINE"); }
bool APIError::IsNotFound() const { return StatusCode == 404; }
bool APIError::IsRateLimited() const { return StatusCode == 429; }
bool APIError::IsOwnershipMismatch() const { return StatusCode == 409 && codeIs("CONNECTION_OWNERSHIP_MISMATCH"); }
bool APIError::IsSettlementPersistenceFailed() const {
  return StatusCode == 500 && codeIs("SETTLEMENT_PERSISTENCE_FAILED");
}
// 429 is left out because a rate limit passes with time.
bool APIError::IsPermanentClientError() const { return StatusCode >= 400 && StatusCode <= 499 && StatusCode != 429; }
bool APIError::HasBusinessCode() const { return !Code.empty() || !ErrorText.empty(); }

// Searches the whole chain, which a 401 needs because it arrives wrapped. The result is a copy and
// may outlive err.
std::optional<APIError> AsAPIError(const Error& err) {
  if (const APIError* e = errors::As<APIError>(err)) return *e;
  return std::nullopt;
}

bool IsSessionInvalid(const Error& err) {
  auto e = AsAPIError(err);
  return e && e->IsSessionInvalid();
}
bool IsEmailLoginRequired(const Error& err) {
  auto e = AsAPIError(err);
  return e && e->IsEmailLoginRequired();
}
bool IsSessionRenewNotAllowed(const Error& err) {
  auto e = AsAPIError(err);
  return e && e->IsSessionRenewNotAllowed();
}
// Goes by the status alone, so a 404 from any request answers true; ask only about the error of a
// renewal.
bool IsSessionRenewUnavailable(const Error& err) {
  auto e = AsAPIError(err);
  return e && e->StatusCode == 404;
}
bool IsAuthHeaderRequired(const Error& err) {
  auto e = AsAPIError(err);
  return e && e->IsAuthHeaderRequired();
}

// Whatever is not ruled out below counts as a network error, so a new kind of local error has to
// be added here or it will be taken for a connection failure.
bool IsNetworkError(const Error& err) {
  if (!err) return false;
  if (errors::As<APIError>(err)) return false;
  if (errors::Is(err, ErrNoLocalToken) || errors::Is(err, ErrStaleSession) || errors::Is(err, ErrUnauthorized)) {
    return false;
  }
  if (errors::As<DecodeError>(err)) return false;
  // JSON syntax and type errors are decoding problems, never the network's.
  if (base::IsJSONError(err)) return false;
  return true;
}

namespace {

// from_chars takes no leading plus, hence the strip. The whole text must be used up: "1.5" returns
// false yet leaves 1 in out, so out means nothing unless the result is true.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseFloat(std::string_view s, double& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return ec == std::errc() && p == s.data() + s.size();
}

// nlohmann refuses a whole document for one number that no double can hold
// ("retry_after":1e400), where the system's decoder keeps each member raw and only that
// number reads as 0. Such numbers become null here, so only their own field is left empty.
std::string nullOutOfRangeNumbers(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (inString) {
      out += c;
      // An escaped character is copied along with its backslash, so \" does not end the string and
      // digits inside strings stay untouched.
      if (c == '\\' && i + 1 < body.size()) {
        out += body[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      while (end < body.size() && std::string_view("0123456789+-.eE").find(body[end]) != std::string_view::npos) ++end;
      std::string_view num = body.substr(i, end - i);
      double d = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d, std::chars_format::general);
      // Only a well-formed number outside double's range is replaced. A malformed run such as 1-2
      // is copied as it stands, and the parser still refuses it.
      if (ec == std::errc::result_out_of_range && p == num.data() + num.size()) {
        out += "null";
      } else {
        out.append(num);
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

// Reads the JSON text of one value, falling back to 0. Integers are tried first because a double
// would round large ones; then 2.9 gives 2, and the quoted "30" gives 30. A quoted fraction, true
// or an object gives 0.
int64_t rawInt(std::string_view raw) {
  std::string s = base::TrimSpace(raw);
  if (s.empty() || s == "null") return 0;
  int64_t i = 0;
  if (parseInt64(s, i)) return i;
  double d = 0;
  if (parseFloat(s, d)) {
    if (std::isnan(d)) return 0;
    // The bound is 2^63, one past the largest int64_t, and casting a double that large is
    // undefined; 1e300 therefore gives the maximum.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  }
  std::string unq = base::Trim(s, "\"");
  if (parseInt64(unq, i)) return i;
  return 0;
}

Error decodeAPIError(int status, const platform::HTTPHeaders* headers, const std::string& body) {
  auto e = std::make_shared<APIError>();
  e->StatusCode = status;
  e->Raw = body;
  auto doc = base::Parse(body);
  // The rewrite runs only after a plain parse fails. If both fail, as with an HTML page, the
  // fields stay empty and Raw still holds the body.
  if (!doc) doc = base::Parse(nullOutOfRangeNumbers(body));
  if (doc && doc->is_object()) {
    auto text = [&](const char* key, std::string& out) {
      auto it = doc->find(key);
      if (it != doc->end() && it->is_string()) out = base::TrimSpace(it->get_ref<const std::string&>());
    };
    // Dumped back to text so that rawInt handles numbers and quoted numbers alike.
    auto number = [&](const char* key, int64_t& out) {
      auto it = doc->find(key);
      if (it != doc->end()) out = rawInt(base::Dump(*it));
    };
    text("error", e->ErrorText);
    text("code", e->Code);
    text("message", e->MessageText);
    number("retry_after", e->RetryAfter);
    number("device_limit", e->DeviceLimit);
    number("active_count", e->ActiveCount);
    text("offline_reason", e->OfflineReason);
    text("next_eligible_at", e->NextEligibleAt);
    text("reason", e->Reason);
  }
  // The header counts only when the body gave no wait. Its date form does not parse as an integer
  // and leaves 0.
  if (e->RetryAfter == 0 && headers) {
    int64_t v = 0;
    if (parseInt64(base::TrimSpace(headers->Get("Retry-After")), v) && v > 0) e->RetryAfter = v;
  }
  // A wait past a day is no wait a person is shown or a resend is held for.
  e->RetryAfter = std::min(e->RetryAfter, kMaxRetryAfterSeconds);
  // e is empty after this move, so every field must be set above.
  Error api(std::shared_ptr<const base::ErrorNode>(std::move(e)));
  // Wrapping both lets callers match ErrUnauthorized and still reach the APIError's fields.
  if (status == 401) return errors::Errorf("{}: {}", ErrUnauthorized, api);
  return api;
}

}  // namespace ormel::api
