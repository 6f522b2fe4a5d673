#pragma once
// Which version policy applies to this client, and what the running version must do.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/appconfig/app_config_response.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::appconfig {

// "none", "optional" or "forced".
using UpdateKind = std::string;
inline constexpr std::string_view kUpdateNone = "none";
inline constexpr std::string_view kUpdateOptional = "optional";
inline constexpr std::string_view kUpdateForced = "forced";

struct UpdateDecision {
  UpdateKind Kind{kUpdateNone};
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string MinSupportedVersion;
  std::string Message;
  std::map<std::string, std::string> MessageI18n;
  // Always an https address (it is opened in the browser), or empty.
  std::string URL;
  std::string Source;
  // Only when an update is due and the installer record passed its check.
  std::optional<selfupdate::DirectDownload> DirectDownload;
};

base::Error DecodeJson(const base::Json& v, UpdateDecision& out, std::string_view path);
void to_json(base::OrderedJson& j, const UpdateDecision& d);

struct ParsedVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  int64_t Build = 0;
  bool HasBuild = false;
  // False when the text is not a version; the numbers are then meaningless.
  bool Valid = false;
};

// "v1.2.3-beta+45", "1.2.3 (45)", "1.2.3.45", "1.2": at most four dot-separated parts, the
// build number after "+", a blank or "(", or as the fourth part.
ParsedVersion ParseVersion(std::string_view text);

// a is older than b: by (major, minor, patch), and on a tie only when both have build
// numbers and a's is smaller. Both must be versions.
bool Older(const ParsedVersion& a, const ParsedVersion& b);

// The first applicable source: a matching effective_app_version, product_app_versions,
// app_versions, app_version, else the flat fields (source "global").
AppVersionPolicy ResolveVersionPolicy(std::string_view product, std::string_view platform,
                                      const AppConfigResponse& doc);

UpdateDecision Decide(std::string_view current_version, const AppVersionPolicy& policy);

}  // namespace ormel::appconfig
