/*
 * Turns a decoded configuration document into the snapshot the program acts on, and reads and
 * writes that snapshot as JSON. Build resolves the version policy first and hands it to Decide, so
 * the stored update decision belongs to the stored policy. ResolveProbeTargets and DefaultSnapshot
 * both fall back on the same built-in probe list. The two JSON functions share one set of keys, so
 * a key changed in one must change in the other.
 */
#include "internal/appconfig/snapshot.h"

#include <algorithm>
#include <utility>

#include "builtin_probe_targets.h"
#include "internal/base/text.h"

namespace ormel::appconfig {

// Reads into a fresh snapshot and moves it over out only on success, so a failed decode leaves out
// as it was. Success replaces out whole, which also clears the diagnostics fields, as no key
// exists for them.
base::Error DecodeJson(const base::Json& v, Snapshot& out, std::string_view path) {
  Snapshot fresh;
  base::Error err = base::ObjectReader(v, path)
                        .Get("regionTier", fresh.RegionTier)
                        .Get("clientReporting", fresh.ClientReporting)
                        .Get("fetchedAt", fresh.FetchedAt)
                        .Get("fromCache", fresh.FromCache)
                        .Get("flags", fresh.Flags)
                        .Get("policy", fresh.Policy)
                        .Get("update", fresh.Update)
                        .Get("maintenanceMode", fresh.MaintenanceMode)
                        .Get("maintenanceMessage", fresh.MaintenanceMessage)
                        .Get("geoAssetUrls", fresh.GeoAssetURLs)
                        .Get("probeTargets", fresh.ProbeTargets)
                        .Get("apiDomains", fresh.APIDomains)
                        .Get("rawFlags", fresh.RawFlags)
                        .Err();
  if (err) return err;
  out = std::move(fresh);
  return {};
}

void to_json(base::OrderedJson& j, const Snapshot& s) {
  j = base::ObjectWriter()
          .SetOmitEmpty("regionTier", s.RegionTier)
          .SetOmitEmpty("clientReporting", s.ClientReporting)
          .Set("fetchedAt", s.FetchedAt)
          .Set("fromCache", s.FromCache)
          .Set("flags", s.Flags)
          .Set("policy", s.Policy)
          .Set("update", s.Update)
          .Set("maintenanceMode", s.MaintenanceMode)
          .SetOmitEmpty("maintenanceMessage", s.MaintenanceMessage)
          .Set("geoAssetUrls", s.GeoAssetURLs)
          .Set("probeTargets", s.ProbeTargets)
          .SetOmitEmpty("apiDomains", s.APIDomains)
          .SetOmitEmpty("rawFlags", s.RawFlags)
          .Take();
}

std::vector<std::string> BuiltinProbeTargets() {
  return {ORMEL_BUILD_PROBE_TARGET_1, ORMEL_BUILD_PROBE_TARGET_2, ORMEL_BUILD_PROBE_TARGET_3};
}

std::vector<std::string> ResolveProbeTargets(const std::optional<appconfig::ProbeTargets>& targets) {
  std::vector<std::string> out;
  if (targets) {
    for (const auto& raw : targets->HTTPS) {
      std::string s = base::TrimSpace(raw);
      if (!base::HasPrefixFold(s, "https://")) continue;
      if (std::find(out.begin(), out.end(), s) != out.end()) continue;
      out.push_back(std::move(s));
    }
  }
  // Reached for an absent list, an empty one and one whose entries were all dropped.
  if (out.empty()) out = BuiltinProbeTargets();
  return out;
}

Snapshot DefaultSnapshot(std::string_view current_version) {
  Snapshot s;
  s.Update.Kind = UpdateKind(kUpdateNone);
  s.Update.CurrentVersion = std::string(current_version);
  s.ProbeTargets = BuiltinProbeTargets();
  return s;
}

Snapshot Build(std::string_view product, std::string_view platform, std::string_view current_version,
               base::Time fetched_at, const AppConfigResponse& doc) {
  Snapshot s;
  s.Policy = ResolveVersionPolicy(product, platform, doc);
  s.Flags = doc.FeatureFlags ? ParseFeatureFlags(*doc.FeatureFlags) : FeatureFlags{};
  // Needs s.Policy, so it has to come after ResolveVersionPolicy.
  s.Update = Decide(current_version, s.Policy);
  if (doc.Monetization) s.RegionTier = doc.Monetization->RegionTier;
  s.ClientReporting = doc.ClientReporting;
  s.DiagnosticsRequest = doc.DiagnosticsRequest;
  s.DiagnosticsVerboseUntil = doc.DiagnosticsVerboseUntil;
  s.FetchedAt = fetched_at;
  s.FromCache = false;
  // A document without the flag means no maintenance.
  s.MaintenanceMode = doc.MaintenanceMode.value_or(false);
  s.MaintenanceMessage = base::TrimSpace(doc.MaintenanceMessage);
  if (doc.GeoAssetURLs) s.GeoAssetURLs = *doc.GeoAssetURLs;
  s.APIDomains = doc.APIDomains;
  if (doc.FeatureFlags) s.RawFlags = *doc.FeatureFlags;
  s.ProbeTargets = ResolveProbeTargets(doc.ProbeTargets);
  return s;
}

}  // namespace ormel::appconfig
