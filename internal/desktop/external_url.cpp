#include "internal/desktop/external_url.h"

#include "internal/api/netdiag.h"
#include "internal/api/url.h"
#include "internal/base/text.h"

namespace ormel::desktop {

// The host is parsed once, on first use. If that fails it stays empty, and the check below then
// matches no address.
bool isCaptivePortalProbeURL(std::string_view url) {
  static const std::string probeHost = [] {
    auto u = api::ParseURL(api::kDefaultNeutralProbeURL);
    return u ? u->Host : std::string();
  }();
  // The parser keeps no trace of an empty fragment, so the mark itself is looked for.
  if (url.find('#') != std::string_view::npos) return false;
  auto u = api::ParseURL(url);
  if (!u) return false;
  return u->Scheme == "http" && !probeHost.empty() && u->Host == probeHost && u->Path == "/connecttest.txt" &&
         !u->HasUser && u->RawQuery.empty() && !u->ForceQuery && u->Fragment.empty() && u->Opaque.empty();
}

base::Error checkExternalURL(std::string_view url) {
  if (url.empty()) return base::errors::New("missing URL");
  if (isCaptivePortalProbeURL(url)) return {};
  // Both slashes belong to the prefix, so "https:/host" is refused.
  if (base::ToLowerASCII(url).starts_with("https://")) return {};
  return base::errors::New("refusing to open a non-HTTPS URL");
}

}  // namespace ormel::desktop
