/*
 * Chooses the base URLs a client starts with and builds request URLs below them. parseBaseURL
 * gives a base its final slash and strips query and fragment; appendPath relies on that form when
 * it resolves an endpoint path and checks where the result landed.
 */
#include "internal/api/base_urls.h"

#include <cstdlib>

#include "builtin_hosts.h"
#include "internal/base/text.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Result;

std::vector<std::string> BuiltInBaseURLs() {
  return {fmt::format("https://{}/api/v1", ORMEL_BUILD_API_PRIMARY_HOST),
          fmt::format("https://{}/api/v1", ORMEL_BUILD_API_BACKUP_HOST),
          fmt::format("https://{}/api/v1", ORMEL_BUILD_API_CDN_HOST)};
}

std::vector<std::string> DefaultBaseURLCandidates(std::string_view channel, bool allow_override) {
  if (channel != "release" && allow_override) {
    const char* env = std::getenv(std::string(kAPIBaseURLEnv).c_str());
    // Only the blank test trims; the text is returned as it was set, and parseBaseURL trims and
    // checks it later.
    if (env && !base::TrimSpace(env).empty()) return {std::string(env)};
    if (channel == "test") return {};
  }
  return BuiltInBaseURLs();
}

Result<URL> parseBaseURL(std::string_view text) {
  std::string t = base::TrimSpace(text);
  if (t.empty()) return base::Fail(errors::New("empty base URL"));
  auto u = ParseURL(t);
  if (!u) return u;
  if (u->Scheme != "http" && u->Scheme != "https") {
    return base::Fail(errors::New(fmt::format("base URL {}: scheme must be http or https", base::Quote(t))));
  }
  if (u->Host.empty()) return base::Fail(errors::New(fmt::format("base URL {}: no host", base::Quote(t))));
  // Without the final slash, resolving "ping" against /api/v1 would replace the last segment and
  // give /api/ping.
  if (!u->Path.ends_with('/')) u->Path += '/';
  u->RawQuery.clear();
  u->ForceQuery = false;
  u->Fragment.clear();
  return u;
}

std::string ensureAPIPrefix(std::string_view text) {
  auto u = ParseURL(base::TrimSpace(text));
  if (!u || u->Host.empty()) return std::string(text);
  std::string path = u->Path;
  // Dropped first so that /api/v1/ is recognised and does not become /api/v1/api/v1.
  if (path.ends_with('/')) path.pop_back();
  if (!path.ends_with("/api/v1")) path += "/api/v1";
  u->Path = path;
  return u->String();
}

Result<std::string> appendPath(const URL* base, std::string_view path) {
  if (!base) return base::Fail(errors::New("missing base URL"));
  std::string_view rel = path;
  // A leading slash would make resolution start at the host's root and lose /api/v1.
  if (rel.starts_with('/')) rel.remove_prefix(1);
  auto ref = ParseURL(rel);
  if (!ref) return base::Fail(ref.error());
  // Resolution would turn a dot segment into another path, even one still below the base.
  for (const auto& seg : base::Split(ref->Path, "/")) {
    if (seg == "." || seg == "..") {
      return base::Fail(errors::New(fmt::format("endpoint path {} has a dot segment", base::Quote(path))));
    }
  }
  URL u = ResolveReference(*base, *ref);
  // Tested on the resolved URL, since the endpoint text may itself hold a scheme or a host.
  // "//x/y" becomes "/x/y" above and is refused for its path.
  if (u.Scheme != base->Scheme || u.Host != base->Host || u.HasUser != base->HasUser || u.User != base->User ||
      !u.Opaque.empty() || !u.Path.starts_with(base->Path)) {
    return base::Fail(errors::New(fmt::format("endpoint path {} leaves the base URL", base::Quote(path))));
  }
  return u.String();
}

}  // namespace ormel::api
