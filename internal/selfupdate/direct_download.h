#pragma once
// The installer of a direct update as the backend describes it inside a version policy, and
// the checks that decide whether it may be offered at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::selfupdate {

struct DirectDownload {
  std::string Version;
  std::string Build;
  std::string URL;
  std::string SHA256;
  int64_t SizeBytes = 0;

  friend bool operator==(const DirectDownload&, const DirectDownload&) = default;
};

// Keys version, build (omitted when empty), url, sha256, size_bytes; decoding is strict per
// value and replaces the target only when every member decoded.
base::Error DecodeJson(const base::Json& v, DirectDownload& out, std::string_view path);
void to_json(base::OrderedJson& j, const DirectDownload& d);

// An update error: one of the codes below and the error that caused it, which may be empty.
// Its text is the code alone without a cause, else "<code>: <cause>"; it unwraps to its cause,
// so a caller can test the cause (a cancellation, say).
class Error : public base::ErrorNode {
 public:
  Error(std::string code, base::Error cause) : code_(std::move(code)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_ ? code_ + ": " + cause_.Message() : code_; }
  std::vector<base::Error> Unwrap() const override;
  const std::string& Code() const { return code_; }
  const base::Error& Cause() const { return cause_; }

 private:
  std::string code_;
  base::Error cause_;
};

inline constexpr std::string_view kCodeInvalidPackage = "invalid_package";
inline constexpr std::string_view kCodeHostNotAllowed = "host_not_allowed";
inline constexpr std::string_view kCodeStorage = "storage";
inline constexpr std::string_view kCodeNetwork = "network";
inline constexpr std::string_view kCodeCancelled = "cancelled";
inline constexpr std::string_view kCodeHTTPStatus = "http_status";
inline constexpr std::string_view kCodeSizeMismatch = "size_mismatch";
inline constexpr std::string_view kCodeHashMismatch = "hash_mismatch";
inline constexpr std::string_view kCodeLaunchFailed = "launch_failed";
inline constexpr std::string_view kCodeNotReady = "not_ready";

// An update error of the code around the cause.
base::Error fail(std::string_view code, base::Error cause);
// The same with a plain text as cause.
base::Error fail(std::string_view code, std::string cause);

// The code of the first update error in err's chain; else "cancelled" when the chain holds a
// cancelled context; else "network". Empty for no error.
std::string CodeOf(const base::Error& err);

// The host installers must come from, fixed by the build.
std::string AssetHost();

// Nil when raw, trimmed of white space, is an https URL (scheme in any letter case) on
// asset_host (any letter case), with no port or port 443, no user information and a file
// path that is not empty once "/" is trimmed from both ends; else a "host_not_allowed" update
// error.
base::Error CheckURL(std::string_view raw, std::string_view asset_host);
base::Error CheckURL(std::string_view raw);

// Nil when the record is fit for a direct update to latest: present, a version that is not
// empty and equals latest (both trimmed), an address that passes CheckURL, a 64-character lower-case hex digest and a
// positive size. Otherwise the first failing check as an update error. Changes nothing.
base::Error Validate(const std::optional<DirectDownload>& dd, std::string_view latest, std::string_view asset_host);
base::Error Validate(const std::optional<DirectDownload>& dd, std::string_view latest);

}  // namespace ormel::selfupdate
