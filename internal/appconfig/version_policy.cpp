/*
 * Picks the version policy for a product and platform and compares the running version with it.
 * ResolveVersionPolicy takes one source whole and never merges fields from several. Decide then
 * parses the running, latest and minimum versions with ParseVersion, orders them with Older, and
 * copies the policy's texts into the decision. A version that does not parse has to be sorted out
 * through Valid before Older sees it.
 */
#include "internal/appconfig/version_policy.h"

#include <charconv>
#include <vector>

#include "internal/api/url.h"
#include "internal/base/text.h"
#include "internal/selfupdate/direct_download.h"

namespace ormel::appconfig {

// On an error out keeps its earlier value, since the fields are first read into a separate object.
base::Error DecodeJson(const base::Json& v, UpdateDecision& out, std::string_view path) {
  UpdateDecision fresh;
  base::Error err = base::ObjectReader(v, path)
                        .Get("kind", fresh.Kind)
                        .Get("currentVersion", fresh.CurrentVersion)
                        .Get("latestVersion", fresh.LatestVersion)
                        .Get("minSupportedVersion", fresh.MinSupportedVersion)
                        .Get("message", fresh.Message)
                        .Get("messageI18n", fresh.MessageI18n)
                        .Get("url", fresh.URL)
                        .Get("source", fresh.Source)
                        .Get("directDownload", fresh.DirectDownload)
                        .Err();
  if (err) return err;
  out = std::move(fresh);
  return {};
}

void to_json(base::OrderedJson& j, const UpdateDecision& d) {
  j = base::ObjectWriter()
          .Set("kind", d.Kind)
          .Set("currentVersion", d.CurrentVersion)
          .SetOmitEmpty("latestVersion", d.LatestVersion)
          .SetOmitEmpty("minSupportedVersion", d.MinSupportedVersion)
          .SetOmitEmpty("message", d.Message)
          .SetOmitEmpty("messageI18n", d.MessageI18n)
          .SetOmitEmpty("url", d.URL)
          .SetOmitEmpty("source", d.Source)
          .SetOmitEmpty("directDownload", d.DirectDownload)
          .Take();
}

namespace {

// A decimal integer with an optional sign, as a whole text.
std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars accepts a minus sign but no plus sign, so the plus is taken off by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects overflow as well as leftover text: "12x" stops at the x and gives no number.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Example: "v1.1.7-beta (1200)" loses the v, is cut at the blank into "1.1.7-beta" and " (1200)",
// and then loses "-beta", which leaves 1.1.7 with build 1200. The result is filled in only after
// the parts have parsed, so a failure returns zeros with Valid false.
ParsedVersion ParseVersion(std::string_view text) {
  ParsedVersion out;
  std::string s = base::TrimSpace(text);
  // The second trim admits "v 2.0"; without it the leading blank would be taken for the start of
  // the build number and leave no version. Only a small v is removed, so "V1.2" is no version.
  if (!s.empty() && s.front() == 'v') s = base::TrimSpace(std::string_view(s).substr(1));
  if (s.empty()) return out;

  std::string_view part = s;
  std::optional<int64_t> build;
  if (auto cut = part.find_first_of("+ ("); cut != std::string_view::npos) {
    // A suffix that is no number leaves build unset but does not spoil the version: "1.2.3+abc" is
    // a valid 1.2.3.
    build = parseInt(base::TrimSpace(base::Trim(part.substr(cut), "+ ()")));
    part = part.substr(0, cut);
  }
  // Has to happen before the split, or the dot in "1.2.3-rc.1" would add a fourth part.
  if (auto dash = part.find('-'); dash != std::string_view::npos) part = part.substr(0, dash);

  std::vector<std::string> parts = base::Split(part, ".");
  if (parts.size() > 4) return out;
  int64_t nums[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    auto n = parseInt(base::TrimSpace(parts[i]));
    if (!n || *n < 0) return out;
    nums[i] = *n;
  }
  if (parts.size() == 4 && !build) build = parseInt(parts[3]);

  out.Major = nums[0];
  out.Minor = nums[1];
  out.Patch = nums[2];
  if (build) {
    out.Build = *build;
    out.HasBuild = true;
  }
  out.Valid = true;
  return out;
}

// Not fit as a sort order: 1.1.6+1 and 1.1.6+2 each tie with plain 1.1.6, yet the first is older
// than the second.
bool Older(const ParsedVersion& a, const ParsedVersion& b) {
  if (a.Major != b.Major) return a.Major < b.Major;
  if (a.Minor != b.Minor) return a.Minor < b.Minor;
  if (a.Patch != b.Patch) return a.Patch < b.Patch;
  return a.HasBuild && b.HasBuild && a.Build < b.Build;
}

AppVersionPolicy ResolveVersionPolicy(std::string_view product, std::string_view platform,
                                      const AppConfigResponse& doc) {
  // Product and platform are compared without regard to case here, while the map lookups below
  // need the exact key. This is also the one source that keeps a Source text of its own.
  if (const auto& p = doc.EffectiveAppVersion;
      p && base::EqualFold(p->Product, product) && base::EqualFold(p->Platform, platform) && p->Meaningful()) {
    AppVersionPolicy out = *p;
    if (out.Source.empty()) out.Source = "effective_app_version";
    return out;
  }
  if (auto prod = doc.ProductAppVersions.find(std::string(product)); prod != doc.ProductAppVersions.end()) {
    if (auto it = prod->second.find(std::string(platform)); it != prod->second.end() && it->second.Meaningful()) {
      AppVersionPolicy out = it->second;
      out.Source = "product_app_versions";
      return out;
    }
  }
  if (auto it = doc.AppVersions.find(std::string(platform)); it != doc.AppVersions.end() && it->second.Meaningful()) {
    AppVersionPolicy out = it->second;
    out.Source = "app_versions";
    return out;
  }
  if (doc.AppVersion && doc.AppVersion->Meaningful()) {
    AppVersionPolicy out = *doc.AppVersion;
    out.Source = "app_version";
    return out;
  }
  AppVersionPolicy out;
  // The last resort is returned even with nothing set, in which case Decide answers "none".
  out.LatestVersion = doc.LatestAppVersion;
  out.MinSupportedVersion = doc.MinAppVersion;
  out.ForceUpdate = doc.ForceUpdate;
  out.UpdateURL = doc.UpdateURL;
  out.UpdateMessage = doc.UpdateMessage;
  out.Source = "global";
  return out;
}

namespace {

UpdateKind decideKind(std::string_view current_version, const AppVersionPolicy& policy) {
  ParsedVersion current = ParseVersion(current_version);
  ParsedVersion latest = ParseVersion(policy.LatestVersion);
  if (policy.ForceUpdate.value_or(false)) {
    // A forced update is a demand to move to the latest version; a client that already runs
    // it (or a newer one) has nothing to move to and would be locked out for good.
    bool atLatest = current.Valid && latest.Valid && !Older(current, latest);
    // A client at the latest version falls through, so the minimum can still force it: with 1.2.0
    // running, latest 1.2.0 and minimum 1.3.0 the answer is "forced".
    if (!atLatest) return UpdateKind(kUpdateForced);
  }
  // Below this line the running version is known to be valid, as Older requires.
  if (!current.Valid) return UpdateKind(kUpdateNone);
  if (ParsedVersion min = ParseVersion(policy.MinSupportedVersion); min.Valid && Older(current, min)) {
    return UpdateKind(kUpdateForced);
  }
  if (latest.Valid && Older(current, latest)) return UpdateKind(kUpdateOptional);
  return UpdateKind(kUpdateNone);
}

// The first address that passes wins, so a rejected UpdateURL gives way to AppStoreURL. With
// neither usable the page is empty, but the kind stays as decided.
std::string updatePage(const AppVersionPolicy& policy) {
  for (std::string_view candidate : {std::string_view(policy.UpdateURL), std::string_view(policy.AppStoreURL)}) {
    std::string s = base::TrimSpace(candidate);
    if (s.empty()) continue;
    // The update page is opened in the browser.
    if (api::IsBrowsableHTTPSURL(s)) return s;
  }
  return {};
}

}  // namespace

UpdateDecision Decide(std::string_view current_version, const AppVersionPolicy& policy) {
  UpdateDecision d;
  d.Kind = decideKind(current_version, policy);
  d.CurrentVersion = std::string(current_version);
  d.LatestVersion = policy.LatestVersion;
  d.MinSupportedVersion = policy.MinSupportedVersion;
  d.Message = policy.UpdateMessage;
  d.MessageI18n = policy.UpdateMessageI18n;
  d.URL = updatePage(policy);
  d.Source = policy.Source;
  // Validate returns an error on failure, so the negation means the record passed. A failed record
  // costs only the direct download; the kind and page remain.
  if (d.Kind != kUpdateNone && !selfupdate::Validate(policy.DirectDownload, policy.LatestVersion)) {
    d.DirectDownload = policy.DirectDownload;
  }
  return d;
}

}  // namespace ormel::appconfig
