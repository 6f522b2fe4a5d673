/*
 * Turns the client configuration JSON into AppConfigResponse and back. UnmarshalJSON parses the
 * text and hands the value to the DecodeJson for the whole document, which passes each known key
 * through decodeField. That helper calls the DecodeJson of the value's type and swallows its
 * error, while the decoders of the parts go through decodeStrict and report theirs. The to_json
 * functions write the same key names, so a key added to a decoder needs its twin in the writer.
 */
#include "internal/appconfig/app_config_response.h"

#include <utility>

#include "internal/base/text.h"

namespace ormel::appconfig {

namespace {

// Decodes into a fresh record and keeps it only when every member decoded.
template <class T, class Fill>
base::Error decodeStrict(const base::Json& v, T& out, std::string_view path, Fill fill) {
  // The caller's object is untouched until the end: filling it directly would leave a mix of old
  // and new members after a failure.
  T fresh{};
  base::ObjectReader r(v, path);
  fill(r, fresh);
  // The reader is asked once, after fill has run through its members, so the lambdas need no error
  // handling of their own.
  if (base::Error e = r.Err()) return e;
  out = std::move(fresh);
  return {};
}

// One top-level key: set the field when the key is there and its value decodes, else leave
// the field empty. A bad value never spoils another key.
template <class T>
void decodeField(const base::Json& obj, std::string_view key, T& field) {
  // An absent key is not an error; the field keeps the value it had, which is the default in a new
  // response.
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return;
  // Decoding goes into a temporary so that a value failing halfway leaves nothing behind in the
  // field.
  T tmp{};
  using base::DecodeJson;
  // The call is unqualified so that both the overloads from base, through the using declaration,
  // and those found through the namespace of T can match. The error ends here: this is what makes
  // the top level tolerant.
  if (DecodeJson(*it, tmp, key)) return;
  field = std::move(tmp);
}

}  // namespace

// Text of blanks alone counts as empty. A policy holding only a message or a link is not
// meaningful, whereas force_update set to false is, because has_value asks whether it was given
// and not what it says.
bool AppVersionPolicy::Meaningful() const {
  return !base::TrimSpace(LatestVersion).empty() || !base::TrimSpace(MinSupportedVersion).empty() ||
         ForceUpdate.has_value();
}

// One wrong type fails the policy: with latest_version "2.0.0" and force_update "yes", the good
// version is lost too. The same goes for a wrong member inside direct_download.
base::Error DecodeJson(const base::Json& v, AppVersionPolicy& out, std::string_view path) {
  return decodeStrict(v, out, path, [](base::ObjectReader& r, AppVersionPolicy& p) {
    r.Get("product", p.Product)
        .Get("platform", p.Platform)
        .Get("source", p.Source)
        .Get("latest_version", p.LatestVersion)
        .Get("min_supported_version", p.MinSupportedVersion)
        .Get("force_update", p.ForceUpdate)
        .Get("update_message", p.UpdateMessage)
        .Get("update_message_i18n", p.UpdateMessageI18n)
        .Get("app_store_url", p.AppStoreURL)
        .Get("update_url", p.UpdateURL)
        .Get("published_at", p.PublishedAt)
        .Get("direct_download", p.DirectDownload);
  });
}

// Empty members are left out, so a reader sees them as absent keys and falls back to the defaults.
void to_json(base::OrderedJson& j, const AppVersionPolicy& p) {
  j = base::ObjectWriter()
          .SetOmitEmpty("product", p.Product)
          .SetOmitEmpty("platform", p.Platform)
          .SetOmitEmpty("source", p.Source)
          .SetOmitEmpty("latest_version", p.LatestVersion)
          .SetOmitEmpty("min_supported_version", p.MinSupportedVersion)
          .SetOmitEmpty("force_update", p.ForceUpdate)
          .SetOmitEmpty("update_message", p.UpdateMessage)
          .SetOmitEmpty("update_message_i18n", p.UpdateMessageI18n)
          .SetOmitEmpty("app_store_url", p.AppStoreURL)
          .SetOmitEmpty("update_url", p.UpdateURL)
          .SetOmitEmpty("published_at", p.PublishedAt)
          .SetOmitEmpty("direct_download", p.DirectDownload)
          .Take();
}

// The sample rates form one map of numbers, so a single entry of another type rejects the whole
// reporting block.
base::Error DecodeJson(const base::Json& v, ClientReportingConfig& out, std::string_view path) {
  return decodeStrict(v, out, path, [](base::ObjectReader& r, ClientReportingConfig& c) {
    r.Get("analytics_sample", c.AnalyticsSample)
        .Get("error_sample_rate", c.ErrorSampleRate)
        .Get("policy_version", c.PolicyVersion)
        .Get("analytics_uid", c.AnalyticsUID);
  });
}

void to_json(base::OrderedJson& j, const ClientReportingConfig& c) {
  j = base::ObjectWriter()
          .SetOmitEmpty("analytics_sample", c.AnalyticsSample)
          .SetOmitEmpty("error_sample_rate", c.ErrorSampleRate)
          .SetOmitEmpty("policy_version", c.PolicyVersion)
          .SetOmitEmpty("analytics_uid", c.AnalyticsUID)
          .Take();
}

// A region_tier that is not text fails here, and the document then has no monetization value at
// all.
base::Error DecodeJson(const base::Json& v, MonetizationConfig& out, std::string_view path) {
  return decodeStrict(v, out, path,
                      [](base::ObjectReader& r, MonetizationConfig& m) { r.Get("region_tier", m.RegionTier); });
}

void to_json(base::OrderedJson& j, const MonetizationConfig& m) {
  j = base::ObjectWriter().SetOmitEmpty("region_tier", m.RegionTier).Take();
}

// Both links stand or fall together: a bad geosite also discards a good geoip.
base::Error DecodeJson(const base::Json& v, GeoAssetURLs& out, std::string_view path) {
  return decodeStrict(v, out, path, [](base::ObjectReader& r, GeoAssetURLs& g) {
    r.Get("geoip", g.GeoIP).Get("geosite", g.GeoSite);
  });
}

void to_json(base::OrderedJson& j, const GeoAssetURLs& g) {
  j = base::ObjectWriter().SetOmitEmpty("geoip", g.GeoIP).SetOmitEmpty("geosite", g.GeoSite).Take();
}

// Port and timeout must be JSON integers; a port given as the text "443" is an error, not
// converted.
base::Error DecodeJson(const base::Json& v, ProbeTarget& out, std::string_view path) {
  return decodeStrict(v, out, path, [](base::ObjectReader& r, ProbeTarget& t) {
    r.Get("host", t.Host)
        .Get("port", t.Port)
        .Get("timeout_ms", t.TimeoutMs)
        .Get("query", t.Query)
        .Get("server", t.Server)
        .Get("note", t.Note);
  });
}

// A port or timeout of 0 is the member's default and counts as empty.
void to_json(base::OrderedJson& j, const ProbeTarget& t) {
  j = base::ObjectWriter()
          .SetOmitEmpty("host", t.Host)
          .SetOmitEmpty("port", t.Port)
          .SetOmitEmpty("timeout_ms", t.TimeoutMs)
          .SetOmitEmpty("query", t.Query)
          .SetOmitEmpty("server", t.Server)
          .SetOmitEmpty("note", t.Note)
          .Take();
}

// The unused targets still have to decode: a tcp entry with a bad port makes the https list
// disappear with it.
base::Error DecodeJson(const base::Json& v, ProbeTargets& out, std::string_view path) {
  return decodeStrict(v, out, path, [](base::ObjectReader& r, ProbeTargets& t) {
    r.Get("tcp", t.TCP).Get("udp", t.UDP).Get("quic", t.QUIC).Get("dns", t.DNS).Get("https", t.HTTPS);
  });
}

void to_json(base::OrderedJson& j, const ProbeTargets& t) {
  j = base::ObjectWriter()
          .SetOmitEmpty("tcp", t.TCP)
          .SetOmitEmpty("udp", t.UDP)
          .SetOmitEmpty("quic", t.QUIC)
          .SetOmitEmpty("dns", t.DNS)
          .SetOmitEmpty("https", t.HTTPS)
          .Take();
}

// Fails only for a value that is neither an object nor null. Errors below the top level never
// reach the caller; they show up as empty fields.
base::Error DecodeJson(const base::Json& v, AppConfigResponse& out, std::string_view path) {
  // Null counts as success and clears whatever out held before.
  if (v.is_null()) {
    out = AppConfigResponse{};
    return {};
  }
  // Checked before any lookup, and out is left as it was.
  if (!v.is_object()) return base::json_detail::typeError(v, path, "object");
  // Starts from an empty response, so keys absent from this document do not keep values from an
  // earlier one in out.
  AppConfigResponse r;
  decodeField(v, "monetization", r.Monetization);
  decodeField(v, "client_reporting", r.ClientReporting);
  decodeField(v, "effective_app_version", r.EffectiveAppVersion);
  // The nested map is a single value here: one bad linux policy also removes the windows policy
  // beside it.
  decodeField(v, "product_app_versions", r.ProductAppVersions);
  decodeField(v, "app_versions", r.AppVersions);
  decodeField(v, "app_version", r.AppVersion);
  decodeField(v, "latest_app_version", r.LatestAppVersion);
  decodeField(v, "min_app_version", r.MinAppVersion);
  decodeField(v, "force_update", r.ForceUpdate);
  decodeField(v, "update_url", r.UpdateURL);
  decodeField(v, "update_message", r.UpdateMessage);
  // The flag values are kept as raw JSON, so a flag of an odd type does not fail the map;
  // ParseFeatureFlags judges each one later.
  decodeField(v, "feature_flags", r.FeatureFlags);
  decodeField(v, "maintenance_mode", r.MaintenanceMode);
  decodeField(v, "maintenance_message", r.MaintenanceMessage);
  decodeField(v, "geoasset_urls", r.GeoAssetURLs);
  decodeField(v, "probe_targets", r.ProbeTargets);
  // The list is one value as well, so a single bad domain entry leaves it empty.
  decodeField(v, "api_domains", r.APIDomains);
  decodeField(v, "diagnostics_request", r.DiagnosticsRequest);
  decodeField(v, "diagnostics_verbose_until", r.DiagnosticsVerboseUntil);
  out = std::move(r);
  return {};
}

base::Result<AppConfigResponse> UnmarshalJSON(std::string_view bytes) {
  // Text that is not JSON, the empty text included, ends here with the parser's error.
  auto parsed = base::Parse(bytes);
  if (!parsed) return base::Fail(parsed.error());
  AppConfigResponse out;
  // Reached by valid JSON of the wrong kind, such as a list or a number.
  if (base::Error e = DecodeJson(*parsed, out, std::string_view{})) return base::Fail(e);
  return out;
}

// Writes only what was decoded: unknown keys and values that failed to decode are gone, so the
// result can be smaller than the document received.
void to_json(base::OrderedJson& j, const AppConfigResponse& r) {
  j = base::ObjectWriter()
          .SetOmitEmpty("monetization", r.Monetization)
          .SetOmitEmpty("client_reporting", r.ClientReporting)
          .SetOmitEmpty("effective_app_version", r.EffectiveAppVersion)
          .SetOmitEmpty("product_app_versions", r.ProductAppVersions)
          .SetOmitEmpty("app_versions", r.AppVersions)
          .SetOmitEmpty("app_version", r.AppVersion)
          .SetOmitEmpty("latest_app_version", r.LatestAppVersion)
          .SetOmitEmpty("min_app_version", r.MinAppVersion)
          .SetOmitEmpty("force_update", r.ForceUpdate)
          .SetOmitEmpty("update_url", r.UpdateURL)
          .SetOmitEmpty("update_message", r.UpdateMessage)
          .SetOmitEmpty("feature_flags", r.FeatureFlags)
          .SetOmitEmpty("maintenance_mode", r.MaintenanceMode)
          .SetOmitEmpty("maintenance_message", r.MaintenanceMessage)
          .SetOmitEmpty("geoasset_urls", r.GeoAssetURLs)
          .SetOmitEmpty("probe_targets", r.ProbeTargets)
          .SetOmitEmpty("api_domains", r.APIDomains)
          .SetOmitEmpty("diagnostics_request", r.DiagnosticsRequest)
          .SetOmitEmpty("diagnostics_verbose_until", r.DiagnosticsVerboseUntil)
          .Take();
}

}  // namespace ormel::appconfig
