// The kill switch's and the service liaison's side of the connection core: the App's seams,
// the network given back when the service cannot give it, and the repair.

#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

void installKillSwitchSeams(AppSeams& s, std::function<Core*()> core) {
  s.reconcileKillSwitch = [core](App&, const base::Context& ctx) {
    Core* c = core();
    if (!c) return;
    if (auto mode = c->killSwitch().modeForCurrentState(ctx)) (void)c->killSwitch().reconcile(ctx, *mode);
  };
  s.prepareControlDNS = [](App& app, const base::Context& ctx) { app.APIClient()->PrepareControlPlaneDNS(ctx); };
  s.applyKillSwitchSettingPolicy = [core](App&, const base::Context& ctx, const DesktopSettingsOutput& saved) -> Error {
    Core* c = core();
    if (!c) return {};
    auto mode = c->killSwitch().modeForCurrentState(ctx);
    if (!mode || *mode != "disconnected") return {};
    return c->killSwitch().applyDesktopSettings(ctx, "disconnected", saved);
  };
  s.serviceDebugExport = [core](App&, const base::Context&) -> std::string {
    Core* c = core();
    return c ? c->liaison().appendServiceDebugLogs() : std::string();
  };
}

bool Core::networkBlocking(const base::Context& ctx) {
  return control_.networkBlocking(ctx, app_.HostNetwork(), [this](const base::Context& c) {
    return liaison_.networkBlockQuery ? liaison_.networkBlockQuery(c) : liaison_.queryNetworkBlock(c);
  });
}

Error Core::RecoverNetworkAccess(const base::Context& ctx) {
  auto stopped = StopTunnel(ctx, "user");
  if (stopped) return {};
  Error rescue = liaison_.networkRescue ? liaison_.networkRescue(ctx) : liaison_.recoverNetworkAccessElevated(ctx);
  if (rescue) {
    app_.writeDiagnosticLog("network recovery: " + rescue.Message());
    return wrapError(errors::Join(stopped.error(), rescue));
  }
  // The firewall is asked again rather than trusted: the recovery ran outside the service.
  control_.forgetFirewallAnswer();
  return {};
}

Error Core::RepairBackgroundService(const base::Context& ctx) { return liaison_.RepairBackgroundService(ctx); }

}  // namespace ormel::desktop::connection
