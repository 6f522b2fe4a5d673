#pragma once
// The routing step of the console tool's connect test: the two host control-plane addresses
// kept outside the tunnel while the test runs in the mode "global".

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/routing/rules.h"

namespace ormel::desktop {

class App;

// {"type": "field", "ip": [the two addresses], "outboundTag": "direct"}.
routing::Rule hostControlPlaneRule();

// Adds the host control-plane rule after the user rules unless an equal rule is there, and
// selects the mode "global" (the template stays), in the App's saved routing preferences.
// Load and save errors come back unchanged.
base::Error KeepHostControlPlaneDirect(const base::Context& ctx, const App& app);

}  // namespace ormel::desktop
