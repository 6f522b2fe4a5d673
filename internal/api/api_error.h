#pragma once
// The backend's non-success replies as one error value, the client's fixed errors, and the
// test that tells a transport failure from everything else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/platform/http_client.h"

namespace ormel::api {

// Fixed errors, compared by identity (also when wrapped).
extern const base::Error ErrStaleSession;  // "response belongs to a previous session"
extern const base::Error ErrNoLocalToken;  // "no local token"
extern const base::Error ErrUnauthorized;  // "unauthorized"

// The backend did carry the request out, but the session generation changed meanwhile. Its
// text is that of ErrStaleSession and it is ErrStaleSession under errors::Is.
class staleCompletedError : public base::ErrorNode {
 public:
  std::string Message() const override;
  bool Is(const base::Error& target) const override;
};
base::Error newStaleCompletedError();

// The longest wait a reply's retry_after or Retry-After gives, in seconds: a day, as the
// analytics relay's.
inline constexpr int64_t kMaxRetryAfterSeconds = 86400;

// A non-success reply: the status and what the backend's JSON error body says. Every text
// is trimmed except Raw. RetryAfter is at most kMaxRetryAfterSeconds.
class APIError : public base::ErrorNode {
 public:
  int StatusCode = 0;
  std::string ErrorText;
  std::string Code;
  std::string MessageText;  // body key "message" (Message() is the error's own text)
  int64_t RetryAfter = 0;
  int64_t DeviceLimit = 0;
  int64_t ActiveCount = 0;
  std::string OfflineReason;
  std::string Reason;
  std::string NextEligibleAt;
  std::string Raw;

  // "api error: status %d: %s" with the first non-empty of Code, ErrorText and MessageText;
  // "api error: status %d" when all three are empty.
  std::string Message() const override;

  bool errorIs(std::string_view text) const;
  bool codeIs(std::string_view text) const;

  bool IsSessionInvalid() const;
  bool IsAuthHeaderRequired() const;
  bool IsTrafficExceeded() const;
  bool IsFairUseThrottled() const;
  bool IsUpgradeRequired() const;
  bool IsEmailLoginRequired() const;
  bool IsSessionRenewNotAllowed() const;
  bool IsDeviceLimitExceeded() const;
  bool IsNodeOffline() const;
  bool IsNotFound() const;
  bool IsRateLimited() const;
  bool IsOwnershipMismatch() const;
  bool IsSettlementPersistenceFailed() const;
  bool IsPermanentClientError() const;
  bool HasBusinessCode() const;
};

// A reply body that could not be decoded into the caller's record: "decode <path>: <cause>".
// Not a network error.
class DecodeError : public base::ErrorNode {
 public:
  DecodeError(std::string path, base::Error cause) : path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  base::Error cause_;
};

// A copy of the first APIError in err's chain.
std::optional<APIError> AsAPIError(const base::Error& err);

bool IsSessionInvalid(const base::Error& err);
bool IsEmailLoginRequired(const base::Error& err);
bool IsSessionRenewNotAllowed(const base::Error& err);
bool IsSessionRenewUnavailable(const base::Error& err);
bool IsAuthHeaderRequired(const base::Error& err);
// False for no error, a reply (APIError), a fixed error of the client (stale completion
// included) and a decoding failure (a DecodeError, or a JSON syntax or type error anywhere in
// the chain); true for everything else: transport failures, ended
// contexts, and whatever else is not a reply.
bool IsNetworkError(const base::Error& err);

// The error of a non-success reply; for 401 it wraps both ErrUnauthorized and the APIError.
base::Error decodeAPIError(int status, const platform::HTTPHeaders* headers, const std::string& body);

// Lenient integer of a raw JSON value text: numbers (cut toward zero), quoted integers, null.
int64_t rawInt(std::string_view raw);

}  // namespace ormel::api
