/*
 * Feeds literal JSON documents to UnmarshalJSON and checks how far one bad value reaches. It then
 * passes decoded responses on to ParseFeatureFlags and Build, which turn raw fields into defaults,
 * trimmed texts and filtered lists. A field is therefore sometimes checked raw and sometimes in
 * its resolved form.
 */
#include "internal/appconfig/app_config_response.h"

#include <gtest/gtest.h>

#include "internal/appconfig/snapshot.h"

namespace ormel::appconfig {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the test goes on with an empty response.
AppConfigResponse decode(std::string_view text) {
  auto r = UnmarshalJSON(text);
  EXPECT_TRUE(r) << text << ": " << r.error();
  return r ? *r : AppConfigResponse{};
}

TEST(UnmarshalJSON, OnlyANonObjectDocumentFails) {
  // The first four are valid JSON but no object; the last two do not parse.
  for (std::string_view bad : {"[]", "\"config\"", "5", "true", "{\"a\":", ""}) {
    EXPECT_FALSE(UnmarshalJSON(bad)) << bad;
  }
  AppConfigResponse empty = decode("null");
  EXPECT_FALSE(empty.FeatureFlags);
  EXPECT_FALSE(empty.AppVersion);
  // Only checks that an unknown key is no error; the result is not needed.
  decode(R"({"unknown_key": {"x": [1, 2]}})");
}

TEST(UnmarshalJSON, BadFlagAndBadSwitchSpoilNothingElse) {
  // Mixes a flag given as text, a null flag and a switch given as text with good values around
  // them.
  AppConfigResponse r = decode(R"({
    "feature_flags": {"wake_refresh_enabled": "yes", "routing_enabled": true, "keep_connected_enabled": null},
    "maintenance_mode": "on",
    "maintenance_message": "  back soon  ",
    "monetization": {"region_tier": "t2"},
    "latest_app_version": "1.2.0",
    "geoasset_urls": {"geoip": "https://geo.example/geoip.dat", "geosite": "https://geo.example/geosite.dat"}
  })");
  ASSERT_TRUE(r.FeatureFlags);
  FeatureFlags f = ParseFeatureFlags(*r.FeatureFlags);
  EXPECT_TRUE(f.Present);
  EXPECT_TRUE(f.RoutingEnabled);
  EXPECT_TRUE(f.WakeRefreshEnabled) << "a text takes the default";
  // This flag is not in the document, so it shows the default, which is on.
  EXPECT_TRUE(f.FreeTrafficQuotaEnabled);
  EXPECT_FALSE(f.KeepConnectedEnabled);
  // A default FeatureFlags already has its default-on switches set, so only the two differences
  // are filled in.
  FeatureFlags expected;
  expected.Present = true;
  expected.RoutingEnabled = true;
  EXPECT_EQ(f, expected) << "every other switch off";

  // The text "on" is not a boolean, so the switch stays unset instead of turning true.
  EXPECT_FALSE(r.MaintenanceMode);
  // Decoding keeps the blanks; Build is what trims the message.
  EXPECT_EQ(r.MaintenanceMessage, "  back soon  ");
  ASSERT_TRUE(r.Monetization);
  EXPECT_EQ(r.Monetization->RegionTier, "t2");
  EXPECT_EQ(r.LatestAppVersion, "1.2.0");
  ASSERT_TRUE(r.GeoAssetURLs);
  EXPECT_EQ(r.GeoAssetURLs->GeoSite, "https://geo.example/geosite.dat");

  // A null flag counts as false even where the default is true.
  FeatureFlags g = ParseFeatureFlags(*decode(R"({"feature_flags": {"wake_refresh_enabled": null}})").FeatureFlags);
  EXPECT_FALSE(g.WakeRefreshEnabled);
}

TEST(UnmarshalJSON, OneWrongMemberDropsItsWholeValueOnly) {
  // Each bad value sits beside good ones: a text for a boolean, a number for a text, a text for an
  // integer, and a word for a time.
  AppConfigResponse r = decode(R"({
    "app_version": {"latest_version": "2.0.0", "force_update": "yes"},
    "effective_app_version": {"product": "ormel", "platform": "windows", "latest_version": "3.0.0"},
    "product_app_versions": {"ormel": {"windows": {"latest_version": "4.0.0"}, "linux": {"latest_version": 4}}},
    "app_versions": {"windows": {"latest_version": "5.0.0"}},
    "probe_targets": {"https": ["https://probe.example/"], "tcp": {"host": "h", "port": "443"}},
    "api_domains": [{"url": "https://a.example", "priority": 1}, {"url": "https://b.example", "priority": "2"}],
    "client_reporting": {"analytics_sample": {"connect": 0.5}, "error_sample_rate": 0.25, "analytics_uid": "u-1"},
    "diagnostics_request": {"id": "d-1", "status": "pending", "expires_at": "2026-02-01T00:00:00Z"},
    "diagnostics_verbose_until": "tomorrow",
    "force_update": 1,
    "min_app_version": "1.0.0"
  })");
  // latest_version was fine, but force_update "yes" took the policy with it.
  EXPECT_FALSE(r.AppVersion);
  ASSERT_TRUE(r.EffectiveAppVersion);
  EXPECT_EQ(r.EffectiveAppVersion->LatestVersion, "3.0.0");
  EXPECT_TRUE(r.ProductAppVersions.empty()) << "one bad policy drops the whole map";
  EXPECT_EQ(r.AppVersions.at("windows").LatestVersion, "5.0.0");
  EXPECT_FALSE(r.ProbeTargets) << "a bad tcp target drops the https list with it";
  // The first domain was valid; the priority "2" of the second emptied the list.
  EXPECT_TRUE(r.APIDomains.empty());
  ASSERT_TRUE(r.ClientReporting);
  EXPECT_EQ(r.ClientReporting->AnalyticsSample.at("connect"), 0.5);
  EXPECT_EQ(r.ClientReporting->ErrorSampleRate, std::optional<double>(0.25));
  EXPECT_EQ(r.ClientReporting->AnalyticsUID, "u-1");
  ASSERT_TRUE(r.DiagnosticsRequest);
  EXPECT_EQ(r.DiagnosticsRequest->ID, "d-1");
  EXPECT_FALSE(r.DiagnosticsVerboseUntil);
  // The number 1 is not accepted as true.
  EXPECT_FALSE(r.ForceUpdate);
  EXPECT_EQ(r.MinAppVersion, "1.0.0");
  EXPECT_FALSE(r.FeatureFlags);

  // A direct download with a wrong member drops the policy that holds it.
  AppConfigResponse s = decode(R"({"app_version": {"latest_version": "2.0.0",
      "direct_download": {"version": "2.0.0", "size_bytes": 1.5}}})");
  EXPECT_FALSE(s.AppVersion);
}

TEST(Build, ResolvesTheDocument) {
  AppConfigResponse r = decode(R"({
    "monetization": {"region_tier": "t3"},
    "maintenance_mode": true, "maintenance_message": "  back at noon \n",
    "latest_app_version": "1.2.0",
    "probe_targets": {"https": [" https://a.example/ ", "HTTPS://A.example/", "https://a.example/",
                                "http://plain.example/", "ftp://x", "", "HtTpS://b.example/204"]},
    "api_domains": [{"url": "https://extra.example", "priority": 3}],
    "feature_flags": {}
  })");
  base::Time at = base::Time::FromUnix(1767225600);
  Snapshot s = Build("ormel", "windows", "1.1.0", at, r);
  EXPECT_EQ(s.RegionTier, "t3");
  EXPECT_TRUE(s.MaintenanceMode);
  EXPECT_EQ(s.MaintenanceMessage, "back at noon");
  EXPECT_TRUE(s.FetchedAt.Equal(at));
  EXPECT_FALSE(s.FromCache);
  EXPECT_EQ(s.Policy.Source, "global");
  // The running 1.1.0 is below the latest 1.2.0, and neither a minimum version nor force_update is
  // given.
  EXPECT_EQ(s.Update.Kind, "optional");
  EXPECT_TRUE(s.Flags.Present) << "an empty map is still a map";
  EXPECT_EQ(s.ProbeTargets,
            (std::vector<std::string>{"https://a.example/", "HTTPS://A.example/", "HtTpS://b.example/204"}));
  ASSERT_EQ(s.APIDomains.size(), 1u);
  EXPECT_EQ(s.APIDomains[0].URL, "https://extra.example");

  // The only target is plain http, so nothing is left after filtering and the built-in list takes
  // over.
  Snapshot none = Build("ormel", "windows", "1.1.0", at, decode(R"({"probe_targets": {"https": ["http://x/"]}})"));
  EXPECT_EQ(none.ProbeTargets, BuiltinProbeTargets());
  EXPECT_FALSE(none.Flags.Present);
  EXPECT_EQ(none.Flags, FeatureFlags{});
  EXPECT_FALSE(none.MaintenanceMode);

  std::vector<std::string> builtin = BuiltinProbeTargets();
  // Asserted, not just expected, because builtin[2] is read below.
  ASSERT_EQ(builtin.size(), 3u);
  for (const auto& t : builtin) EXPECT_TRUE(t.starts_with("https://")) << t;
  EXPECT_TRUE(builtin[2].ends_with("/generate_204"));
}

}  // namespace
}  // namespace ormel::appconfig
