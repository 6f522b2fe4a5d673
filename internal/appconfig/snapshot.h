#pragma once
// The resolved configuration: the document turned into what the program acts on, with the
// update decision already made. Also the format of the cache file.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/api/records_diagnostics.h"
#include "internal/appconfig/app_config_response.h"
#include "internal/appconfig/feature_flags.h"
#include "internal/appconfig/version_policy.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace ormel::appconfig {

struct Snapshot {
  std::string RegionTier;
  std::optional<ClientReportingConfig> ClientReporting;
  // Never cached.
  std::optional<api::DiagnosticsRequest> DiagnosticsRequest;
  std::optional<base::Time> DiagnosticsVerboseUntil;
  // Zero for the defaults.
  base::Time FetchedAt;
  bool FromCache = false;
  FeatureFlags Flags;
  AppVersionPolicy Policy;
  UpdateDecision Update;
  bool MaintenanceMode = false;
  std::string MaintenanceMessage;
  appconfig::GeoAssetURLs GeoAssetURLs;
  // Never empty in a snapshot that the manager hands out.
  std::vector<std::string> ProbeTargets;
  std::vector<api::APIDomain> APIDomains;
  std::map<std::string, base::Json> RawFlags;
};

// The cache file's form: camelCase keys; the diagnostics request and verbose-until time are
// never written. Decoding is strict.
base::Error DecodeJson(const base::Json& v, Snapshot& out, std::string_view path);
void to_json(base::OrderedJson& j, const Snapshot& s);

// The built-in reachability check addresses, in order (settings of the build).
std::vector<std::string> BuiltinProbeTargets();

// The trimmed https entries of the document's probe list without duplicates, first
// occurrence first; the built-in addresses when none is left.
std::vector<std::string> ResolveProbeTargets(const std::optional<appconfig::ProbeTargets>& targets);

// The snapshot with no document: defaults everywhere, kind "none" for current_version and the
// built-in probe targets.
Snapshot DefaultSnapshot(std::string_view current_version);

Snapshot Build(std::string_view product, std::string_view platform, std::string_view current_version,
               base::Time fetched_at, const AppConfigResponse& doc);

}  // namespace ormel::appconfig
