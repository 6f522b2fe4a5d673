/*
 * Builds a direct-outbound rule for two fixed addresses and puts it into the saved routing
 * preferences by load, change and save, so running the step again leaves the same list.
 */
#include "internal/desktop/smoke_routing.h"

#include <algorithm>

#include "internal/desktop/app.h"

namespace ormel::desktop {

routing::Rule hostControlPlaneRule() {
  routing::Rule r;
  r.Type = "field";
  r.IP = {"168.63.129.16/32", "169.254.169.254/32"};
  r.OutboundTag = std::string(routing::OutboundDirect);
  return r;
}

base::Error KeepHostControlPlaneDirect(const base::Context& ctx, const App& app) {
  auto prefs = app.Preferences().LoadRoutingPreferences(ctx);
  if (!prefs) return prefs.error();
  const routing::Rule rule = hostControlPlaneRule();
  // Once is enough: every further copy would only lengthen the user's list.
  if (std::find(prefs->UserRules.begin(), prefs->UserRules.end(), rule) == prefs->UserRules.end()) {
    prefs->UserRules.push_back(rule);
  }
  prefs->Mode = std::string(routing::ModeGlobal);
  // Saved even when the rule was already there, because the stored mode may still differ.
  return app.Preferences().SaveRoutingPreferences(ctx, *prefs);
}

}  // namespace ormel::desktop
