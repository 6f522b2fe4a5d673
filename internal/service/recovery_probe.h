#pragma once
// The keep-connected monitor's probe through the tunnel, and the monitor's production
// collaborators for the service's runtime.

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/service/runtime.h"

namespace ormel::service {

// The proxy core's quality-probe inbound.
inline constexpr const char* kQualityProbeProxy = "127.0.0.1:10810";

// A reachability prober over targets (its other settings at their defaults) dialling
// through the SOCKS5 inbound at proxy; passes when the prober passes. No targets: never.
std::function<bool(const base::Context&)> NewRecoveryProbe(std::vector<std::string> targets,
                                                          std::string proxy = kQualityProbeProxy);

// The production values of the runtime's monitor: the system clock, the physical-network
// test and fingerprint, the recovery probe (without targets until a start gives some), the
// 30 s wake gap, the recovery-step recorder writing the diagnostics log and
// koravi-recovery.log beside the program, and the service's one diagnostics store. The
// kill-switch check and the disable count come from the firewall (withRuntimeKillSwitch).
RuntimeOptions ProductionMonitorOptions();

}  // namespace ormel::service
