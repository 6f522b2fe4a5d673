/*
 * Registers every ormeld switch on one flag set, then reduces the parsed values to a single
 * action. The constructor stores the pointers that the set hands back; flags.Parse must run next,
 * and until then Choose sees only the defaults. Choose reads the boolean switches in a fixed
 * order, so several given together still lead to one action. The text switches never choose an
 * action. The two line builders depend only on the build's version and target.
 */
#include "cmd/ormeld/switches.h"

#include <fmt/format.h>

#include <utility>

#include "internal/platform/host.h"
#include "internal/platform/pipe.h"
#include "internal/version/version.h"

namespace ormel::ormeld {

// Each initializer calls into flags, so flags has to be built before the pointers. Members are
// initialized in the order the header declares them, and moving flags below them there would call
// into an object not yet constructed.
Switches::Switches()
    : stdio(flags.Bool("stdio", false, "Run mock JSON-line IPC over stdin/stdout")),
      pipe(flags.Bool("pipe", false, "Run mock IPC over Windows Named Pipe")),
      pipeName(flags.String("pipe-name", std::string(platform::kDefaultPipeName), "Windows Named Pipe name")),
      service(flags.Bool("service", false, "Run as Windows Service")),
      installService(flags.Bool("install-service", false, "Install Windows Service")),
      uninstallService(flags.Bool("uninstall-service", false, "Uninstall Windows Service")),
      startService(flags.Bool("start-service", false, "Start Windows Service")),
      repairService(flags.Bool("repair-service", false, "Install missing Windows Service and start it")),
      stopService(flags.Bool("stop-service", false, "Stop Windows Service")),
      serviceStatus(flags.Bool("service-status", false, "Print Windows Service status")),
      enableKillSwitch(flags.Bool("enable-kill-switch", false, "Enable Koravi firewall kill switch rules")),
      disableKillSwitch(flags.Bool("disable-kill-switch", false, "Disable Koravi firewall kill switch rules")),
      recoverNetworkAccess(flags.Bool("recover-network-access", false,
                                      "Recover owned tunnel and firewall state after service termination")),
      killSwitchMode(flags.String("kill-switch-mode", "disconnected",
                                  "Kill switch mode: disconnected, connecting, connected")),
      assetDial(flags.String("asset-dial", "", "With --pipe: HOST:PORT every geo-file download connects to")),
      assetCA(flags.String("asset-ca", "", "With --pipe: PEM file of the certificate authority geo-file hosts are checked against")),
      version(flags.Bool("version", false, "Print version")) {}

Action Switches::Choose() const {
  // Row order is the precedence, whatever the order on the command line: "--start-service
  // --repair-service" gives kRepairService, as its row comes first. A new action switch needs a
  // row here, or giving it alone ends in kPlaceholder.
  const std::pair<bool*, Action> order[] = {
      {version, Action::kVersion},
      {service, Action::kService},
      {installService, Action::kInstallService},
      {uninstallService, Action::kUninstallService},
      {repairService, Action::kRepairService},
      {startService, Action::kStartService},
      {stopService, Action::kStopService},
      {serviceStatus, Action::kServiceStatus},
      {enableKillSwitch, Action::kEnableKillSwitch},
      {disableKillSwitch, Action::kDisableKillSwitch},
      {recoverNetworkAccess, Action::kRecoverNetworkAccess},
      {stdio, Action::kStdio},
      {pipe, Action::kPipe},
  };
  for (const auto& [set, action] : order) {
    if (*set) return action;
  }
  return Action::kPlaceholder;
}

std::string VersionLine() {
  return fmt::format("ormeld {} ({}/{})", version::AppVersion(), platform::kBuildTarget.os,
                     platform::kBuildTarget.arch);
}

std::string PlaceholderLine() {
  return fmt::format("ormeld service placeholder ({}/{}). Use --stdio for mock IPC or --pipe on Windows.",
                     platform::kBuildTarget.os, platform::kBuildTarget.arch);
}

}  // namespace ormel::ormeld
