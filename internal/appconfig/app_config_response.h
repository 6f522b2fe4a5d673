#pragma once
// The backend's client configuration document (GET /client/config) and its parts.
//
// The document is decoded tolerantly at the top level and strictly inside each value: a key
// whose value does not decode is left empty and the other keys are still read, while one
// wrong member inside a value (a policy, a probe list) drops that whole value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/api/records_diagnostics.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/selfupdate/direct_download.h"

namespace ormel::appconfig {

using DirectDownload = selfupdate::DirectDownload;

struct AppVersionPolicy {
  std::string Product;
  std::string Platform;
  std::string Source;
  std::string LatestVersion;
  std::string MinSupportedVersion;
  std::optional<bool> ForceUpdate;
  std::string UpdateMessage;
  std::map<std::string, std::string> UpdateMessageI18n;
  std::string AppStoreURL;
  std::string UpdateURL;
  std::string PublishedAt;
  std::optional<selfupdate::DirectDownload> DirectDownload;

  // A policy counts when it names a latest or minimum version or says anything about
  // force_update (false included).
  bool Meaningful() const;
};

struct ClientReportingConfig {
  std::map<std::string, double> AnalyticsSample;
  std::optional<double> ErrorSampleRate;
  int64_t PolicyVersion = 0;
  std::string AnalyticsUID;
};

struct MonetizationConfig {
  std::string RegionTier;
};

struct GeoAssetURLs {
  std::string GeoIP;
  std::string GeoSite;
};

struct ProbeTarget {
  std::string Host;
  int64_t Port = 0;
  int64_t TimeoutMs = 0;
  std::string Query;
  std::string Server;
  std::string Note;
};

// Only HTTPS is used; the other targets are decoded and dropped.
struct ProbeTargets {
  std::optional<ProbeTarget> TCP;
  std::optional<ProbeTarget> UDP;
  std::optional<ProbeTarget> QUIC;
  std::optional<ProbeTarget> DNS;
  std::vector<std::string> HTTPS;
};

struct AppConfigResponse {
  std::optional<MonetizationConfig> Monetization;
  std::optional<ClientReportingConfig> ClientReporting;
  std::optional<AppVersionPolicy> EffectiveAppVersion;
  std::map<std::string, std::map<std::string, AppVersionPolicy>> ProductAppVersions;
  std::map<std::string, AppVersionPolicy> AppVersions;
  std::optional<AppVersionPolicy> AppVersion;
  std::string LatestAppVersion;
  std::string MinAppVersion;
  std::optional<bool> ForceUpdate;
  std::string UpdateURL;
  std::string UpdateMessage;
  // Absent when the document had no feature_flags map (or null); an empty map is present.
  std::optional<std::map<std::string, base::Json>> FeatureFlags;
  std::optional<bool> MaintenanceMode;
  std::string MaintenanceMessage;
  std::optional<appconfig::GeoAssetURLs> GeoAssetURLs;
  std::optional<appconfig::ProbeTargets> ProbeTargets;
  std::vector<api::APIDomain> APIDomains;
  std::optional<api::DiagnosticsRequest> DiagnosticsRequest;
  std::optional<base::Time> DiagnosticsVerboseUntil;
};

// Tolerant decoding of the whole document from its text: fails only when the text is not
// JSON or not an object (null gives an empty document).
base::Result<AppConfigResponse> UnmarshalJSON(std::string_view bytes);

// The same on a parsed value; out is replaced only when v is an object or null.
base::Error DecodeJson(const base::Json& v, AppConfigResponse& out, std::string_view path);
void to_json(base::OrderedJson& j, const AppConfigResponse& r);

// Strict decoders of the parts (the target is replaced only when every member decoded).
base::Error DecodeJson(const base::Json& v, AppVersionPolicy& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ClientReportingConfig& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, MonetizationConfig& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, GeoAssetURLs& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ProbeTarget& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, ProbeTargets& out, std::string_view path);
void to_json(base::OrderedJson& j, const AppVersionPolicy& p);
void to_json(base::OrderedJson& j, const ClientReportingConfig& c);
void to_json(base::OrderedJson& j, const MonetizationConfig& m);
void to_json(base::OrderedJson& j, const GeoAssetURLs& g);
void to_json(base::OrderedJson& j, const ProbeTarget& t);
void to_json(base::OrderedJson& j, const ProbeTargets& t);

}  // namespace ormel::appconfig
