/*
 * Builds the probe that tests the tunnel through a SOCKS5 proxy and gathers the monitor's
 * production options around it. Both the ready-made probe and the per-target factory go through
 * NewRecoveryProbe.
 */
#include "internal/service/recovery_probe.h"

#include "internal/reachability/prober.h"
#include "internal/reachability/socks5.h"
#include "internal/service/diaglog/diaglog.h"
#include "internal/service/physical_network.h"
#include "internal/service/recovery_log.h"

namespace ormel::service {

std::function<bool(const base::Context&)> NewRecoveryProbe(std::vector<std::string> targets, std::string proxy) {
  reachability::Prober prober;
  prober.Targets = std::move(targets);
  prober.Dial = reachability::SOCKS5Dialer(std::move(proxy));
  // The prober is captured by value, so the closure owns its targets and dialer.
  return [prober](const base::Context& ctx) {
    // Returns before Run, so an empty target list counts as a failed probe.
    if (prober.Targets.empty()) return false;
    return prober.Run(ctx).Passed;
  };
}

RuntimeOptions ProductionMonitorOptions() {
  RuntimeOptions o;
  o.clock = &base::RealClock();
  o.online = [] { return PhysicalNetworkOnline(); };
  o.network_id = [] { return PhysicalNetworkID(); };
  o.recovery_probe = [](std::vector<std::string> targets) { return NewRecoveryProbe(std::move(targets)); };
  o.probe = NewRecoveryProbe({});
  o.wake_gap = std::chrono::seconds(30);
  o.diagnostics = diaglog::diagnosticStore();
  RecoveryLogTargets targets{o.diagnostics, recoveryLogPath()};
  // The sink keeps its own copy of targets, which is a local here.
  o.diagnostic_sink = [targets](const ipc::RecoveryDiagnostic& d) { productionRecoveryDiagnostic(targets, d); };
  return o;
}

}  // namespace ormel::service
