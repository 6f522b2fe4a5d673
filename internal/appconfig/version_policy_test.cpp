/*
 * Checks version parsing, the kind of update, the filled decision and the choice of policy source.
 * The file-local helpers decideKind and updatePage are reached through Decide. Most tests run
 * tables of independent cases, but the one for ResolveVersionPolicy changes a single document step
 * by step, so the order of its steps matters.
 */
#include "internal/appconfig/version_policy.h"

#include <gtest/gtest.h>

#include "internal/selfupdate/direct_download.h"

namespace ormel::appconfig {
namespace {

TEST(ParseVersion, Forms) {
  struct Case {
    std::string text;
    bool valid;
    int64_t major, minor, patch;
    bool hasBuild;
    int64_t build;
  };
  // The valid rows cover each place a build number can stand in, and suffixes that are dropped.
  // The invalid ones cover too many parts, a capital V, an empty or non-numeric part, nothing left
  // after trimming, and a number too large for 64 bits.
  const Case cases[] = {
      {"1.1.6", true, 1, 1, 6, false, 0},
      {"  v1.1.7-beta (1200) ", true, 1, 1, 7, true, 1200},
      {"v 2.0", true, 2, 0, 0, false, 0},
      {"1.1.6+1147", true, 1, 1, 6, true, 1147},
      {"1.1.0.5", true, 1, 1, 0, true, 5},
      {"1.1.0.5+9", true, 1, 1, 0, true, 9},  // the "+" build wins over the fourth part
      {"1.1.0.x", true, 1, 1, 0, false, 0},   // a fourth part that is no number is ignored
      {"1.2.3-rc.1", true, 1, 2, 3, false, 0},
      {"3", true, 3, 0, 0, false, 0},
      {"1.2.3+abc", true, 1, 2, 3, false, 0},
      {"1.2.3.4.5", false, 0, 0, 0, false, 0},
      {"V1.2", false, 0, 0, 0, false, 0},
      {"1..2", false, 0, 0, 0, false, 0},
      {"1.x.2", false, 0, 0, 0, false, 0},
      {"", false, 0, 0, 0, false, 0},
      {" v ", false, 0, 0, 0, false, 0},
      {"+12", false, 0, 0, 0, false, 0},
      {"99999999999999999999.1", false, 0, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    ParsedVersion v = ParseVersion(c.text);
    ASSERT_EQ(v.Valid, c.valid) << c.text;
    // The numbers of an invalid version mean nothing, so they are not compared.
    if (!c.valid) continue;
    EXPECT_EQ(v.Major, c.major) << c.text;
    EXPECT_EQ(v.Minor, c.minor) << c.text;
    EXPECT_EQ(v.Patch, c.patch) << c.text;
    EXPECT_EQ(v.HasBuild, c.hasBuild) << c.text;
    EXPECT_EQ(v.Build, c.build) << c.text;
  }
}

// Sets only the three fields that decide the kind. Leaving out force gives an absent flag, which
// is a different input from an explicit false, though both must lead to the same kind.
AppVersionPolicy policy(std::string latest, std::string min, std::optional<bool> force = std::nullopt) {
  AppVersionPolicy p;
  p.LatestVersion = std::move(latest);
  p.MinSupportedVersion = std::move(min);
  p.ForceUpdate = force;
  return p;
}

TEST(Decide, KindTable) {
  struct Case {
    std::string current;
    AppVersionPolicy policy;
    std::string kind;
  };
  const Case cases[] = {
      {"1.1.6", policy("", "v1.1.7-beta (1200)"), "forced"},
      {"1.1.6", policy("1.1.6+1147", ""), "none"},  // the running version has no build number
      {"1.1.6", policy("1.1", ""), "none"},
      {"1.1", policy("1.1.0.5", ""), "none"},
      {"1.1.0.4", policy("1.1.0.5", ""), "optional"},
      {"1.1.0+6", policy("1.1.0.5", ""), "none"},
      {"1.1.6", policy("1.2.0", ""), "optional"},
      {"1.1.6", policy("1.2.0", "1.1.6"), "optional"},
      {"1.1.6", policy("1.2.0", "1.1.7"), "forced"},
      {"1.1.6", policy("1.2.0.1.1", ""), "none"},  // five parts: no version, never an update
      {"dev", policy("1.2.0", "9.0.0"), "none"},   // the running version is no version
      {"1.1.6", policy("1.2.0", "", false), "optional"},
      {"1.1.6", policy("1.2.0", "", true), "forced"},
      // force_update asks to move to the latest version: a client already there stays.
      {"1.2.0", policy("1.2.0", "", true), "none"},
      {"1.3.0", policy("1.2.0", "", true), "none"},
      {"1.2.0", policy("1.2.0", "1.3.0", true), "forced"},  // the minimum still forces
      // Without a latest version to compare with, force_update is taken as it is.
      {"1.2.0", policy("", "", true), "forced"},
      {"dev", policy("1.2.0", "", true), "forced"},
  };
  for (const auto& c : cases) {
    // The message prints "-" for an absent force flag, to tell it from false.
    EXPECT_EQ(Decide(c.current, c.policy).Kind, c.kind)
        << c.current << " latest=" << c.policy.LatestVersion << " min=" << c.policy.MinSupportedVersion
        << " force=" << (c.policy.ForceUpdate ? (*c.policy.ForceUpdate ? "true" : "false") : "-");
  }
}

// The running 1.1.0 lies between the minimum 1.0.0 and the latest 1.2.0, so the kind is "optional"
// throughout and the address cases can vary the page alone.
TEST(Decide, FillsTheDecisionAndOnlyOpensHTTPSPages) {
  AppVersionPolicy p = policy("1.2.0", "1.0.0");
  p.UpdateMessage = "Please update";
  p.UpdateMessageI18n = {{"de", "Bitte aktualisieren"}};
  p.Source = "app_versions";
  // A blank address is skipped rather than taken as the page, so the store address is used, with
  // its own blanks trimmed.
  p.UpdateURL = "   ";
  p.AppStoreURL = " https://koravi.example/download ";
  UpdateDecision d = Decide("1.1.0", p);
  EXPECT_EQ(d.Kind, "optional");
  EXPECT_EQ(d.CurrentVersion, "1.1.0");
  EXPECT_EQ(d.LatestVersion, "1.2.0");
  EXPECT_EQ(d.MinSupportedVersion, "1.0.0");
  EXPECT_EQ(d.Message, "Please update");
  EXPECT_EQ(d.MessageI18n.at("de"), "Bitte aktualisieren");
  EXPECT_EQ(d.Source, "app_versions");
  EXPECT_EQ(d.URL, "https://koravi.example/download");

  struct Case {
    std::string update, store, want;
  };
  // In the first row both addresses are usable and the update address has to win. Rows with a
  // store address show the fallback; rows without one show that a rejected address yields an empty
  // page. An accepted address keeps its spelling, as the capital HTTPS and the non-ASCII host
  // show.
  const Case cases[] = {
      {" https://koravi.example/u ", "https://store.example/x", "https://koravi.example/u"},
      {"HTTPS://koravi.example/u", "", "HTTPS://koravi.example/u"},
      {"http://koravi.example/u", "https://store.example/x", "https://store.example/x"},
      {"javascript:alert(1)", "", ""},
      {"file:///C:/Windows/System32/cmd.exe", "", ""},
      {"https://user@koravi.example/u", "", ""},
      {"https:///nohost", "", ""},
      // Hosts the transport would refuse fall through to the store page.
      {"https://koravi*.example/download", "https://store.example/x", "https://store.example/x"},
      {"https://koravi\xFF.example/download", "", ""},
      {"https://<x>/download", "", ""},
      {"https://koravi%2Eexample/download", "", ""},
      {"https://[::1]:8443/u", "", "https://[::1]:8443/u"},
      {"https://[zz]/u", "", ""},
      {"https://k\xC3\xB6ravi.example/u", "", "https://k\xC3\xB6ravi.example/u"},
  };
  for (const auto& c : cases) {
    // Both addresses are overwritten for each row, so nothing carries over from the row before.
    p.UpdateURL = c.update;
    p.AppStoreURL = c.store;
    EXPECT_EQ(Decide("1.1.0", p).URL, c.want) << c.update;
  }
}

TEST(Decide, AttachesOnlyACheckedInstallerWhenAnUpdateIsDue) {
  // Asking for the host keeps the record acceptable to Validate without repeating the host name
  // here.
  const std::string host = selfupdate::AssetHost();
  // Correct in every checked respect, with the version equal to the policy's latest, so that each
  // bad case below fails for its one change alone.
  selfupdate::DirectDownload dd{"1.2.0", "", "https://" + host + "/KoraviVPN-1.2.0.exe", std::string(64, 'c'), 10};
  AppVersionPolicy p = policy("1.2.0", "");
  p.DirectDownload = dd;

  UpdateDecision d = Decide("1.1.0", p);
  ASSERT_TRUE(d.DirectDownload);
  EXPECT_EQ(*d.DirectDownload, dd);
  // The record is still good; it is left out because 1.2.0 is already the latest and the kind is
  // "none".
  EXPECT_FALSE(Decide("1.2.0", p).DirectDownload) << "no update due";

  struct Case {
    std::string name;
    // The lambdas below capture nothing, so they convert to plain function pointers.
    void (*mutate)(selfupdate::DirectDownload&);
  };
  const Case bad[] = {
      {"other version", [](selfupdate::DirectDownload& x) { x.Version = "1.1.9"; }},
      {"digest form", [](selfupdate::DirectDownload& x) { x.SHA256 = "ABC"; }},
      {"zero size", [](selfupdate::DirectDownload& x) { x.SizeBytes = 0; }},
      {"other host", [](selfupdate::DirectDownload& x) { x.URL = "https://mirror.example/KoraviVPN.exe"; }},
  };
  for (const auto& c : bad) {
    // A copy for each case keeps one mutation from leaking into the next.
    AppVersionPolicy q = p;
    c.mutate(*q.DirectDownload);
    UpdateDecision u = Decide("1.1.0", q);
    // A bad installer record must not cancel the update itself.
    EXPECT_EQ(u.Kind, "optional") << c.name;
    EXPECT_FALSE(u.DirectDownload) << c.name;
  }
}

TEST(ResolveVersionPolicy, FirstApplicableSourceWins) {
  // Each source carries its own latest version, from 9.0.0 down to 5.0.0, so the number shows
  // which one was taken. The extra "Windows" key with 6.6.6 would show up if the map lookup
  // ignored case. The capitals in the first source check the opposite: there the case must not
  // matter.
  auto doc = UnmarshalJSON(R"({
    "effective_app_version": {"product": "ORMEL", "platform": "Windows", "latest_version": "9.0.0"},
    "product_app_versions": {"ormel": {"windows": {"latest_version": "8.0.0"}}},
    "app_versions": {"windows": {"latest_version": "7.0.0"}, "Windows": {"latest_version": "6.6.6"}},
    "app_version": {"latest_version": "6.0.0"},
    "latest_app_version": "5.0.0", "min_app_version": "4.0.0", "force_update": false,
    "update_url": "https://koravi.example/get", "update_message": "hi"
  })");
  ASSERT_TRUE(doc);
  // A copy that the steps below change, each one disabling the source that won before.
  AppConfigResponse r = *doc;

  AppVersionPolicy p = ResolveVersionPolicy("ormel", "windows", r);
  EXPECT_EQ(p.LatestVersion, "9.0.0");
  EXPECT_EQ(p.Source, "effective_app_version");
  // A Source given by the document is kept; the default name is filled in only when it is empty.
  r.EffectiveAppVersion->Source = "rollout";
  EXPECT_EQ(ResolveVersionPolicy("ormel", "windows", r).Source, "rollout");

  // Another platform is skipped even though it is meaningful.
  r.EffectiveAppVersion->Platform = "macos";
  p = ResolveVersionPolicy("ormel", "windows", r);
  EXPECT_EQ(p.LatestVersion, "8.0.0");
  EXPECT_EQ(p.Source, "product_app_versions");

  // With no entry for the product, the search has to go on to the map keyed by platform alone.
  r.ProductAppVersions.clear();
  p = ResolveVersionPolicy("ormel", "windows", r);
  EXPECT_EQ(p.LatestVersion, "7.0.0");
  EXPECT_EQ(p.Source, "app_versions");
  // Keys are exact: "Windows" is not "windows".
  r.AppVersions.erase("windows");
  p = ResolveVersionPolicy("ormel", "windows", r);
  EXPECT_EQ(p.LatestVersion, "6.0.0");
  EXPECT_EQ(p.Source, "app_version");

  // A policy that only says force_update false is meaningful and wins its source.
  r.AppVersion = AppVersionPolicy{};
  // The flag is the only field set. The winning policy therefore has no versions, and the flat
  // 5.0.0 must not be mixed in.
  r.AppVersion->ForceUpdate = false;
  p = ResolveVersionPolicy("ormel", "windows", r);
  EXPECT_EQ(p.Source, "app_version");
  EXPECT_EQ(p.LatestVersion, "");
  // No latest or minimum version to compare with and no force leaves nothing to do.
  EXPECT_EQ(Decide("1.0.0", p).Kind, "none");

  r.AppVersion->ForceUpdate.reset();  // no longer meaningful
  p = ResolveVersionPolicy("ormel", "windows", r);
  EXPECT_EQ(p.Source, "global");
  EXPECT_EQ(p.LatestVersion, "5.0.0");
  EXPECT_EQ(p.MinSupportedVersion, "4.0.0");
  // Compares with a filled optional, so an absent flag would fail here; the document's false has
  // to arrive as false.
  EXPECT_EQ(p.ForceUpdate, std::optional<bool>(false));
  EXPECT_EQ(p.UpdateURL, "https://koravi.example/get");
  EXPECT_EQ(p.UpdateMessage, "hi");
}

}  // namespace
}  // namespace ormel::appconfig
