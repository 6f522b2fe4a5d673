#pragma once
// Rewrites a finished proxy-core document for another LAN permission or kill-switch setting:
// the builder's LAN step runs again over its routing section, the quality-probe and DNS rules
// are renewed in front, and the DNS section gets the builder's servers for the setting. The
// result has the rule order of a document the builder writes with the same settings.
//
// Switching the kill switch off cannot bring back the rules a kill-switch document sent from
// "direct" to "proxy": the document no longer says which they were. A caller that turns the
// kill switch off must first splice in the routing section as it was built without it (the
// routing selection the desktop sent), then call this.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::config {

// Errors: the JSON parser's, or "routing is required" (an InvalidConfigError) when the
// document is no object or its "routing" is no object; the caller keeps its document then.
base::Result<std::string> ApplyLANToConfig(std::string_view document, bool allowLAN, bool killSwitch,
                                           const std::vector<std::string>& localNetworkPrefixes,
                                           const std::vector<std::string>& localDNSSearchDomains);

}  // namespace ormel::config
