#pragma once
// The firewall kill switch behind the tunnel handler and its runtime: one KillSwitchPolicy
// per service process gives the handler its policy function (every caller, the pipe's
// requests and the runtime's start and stop steps, reaches the same object and so the same
// lock and caches), the abort of a held enable that a user's release calls first, and the
// runtime its connected-policy check and the count of disable requests.

#include <memory>

#include "internal/base/errors.h"
#include "internal/platform/resolver.h"
#include "internal/service/firewall/policy.h"
#include "internal/service/handler.h"
#include "internal/service/network/adapter.h"
#include "internal/service/runtime.h"

namespace ormel::service {

// The policy's host resolution over resolver: a literal address is kept as it stands, a name
// gives its addresses, a name whose lookup fails gives none.
decltype(firewall::PolicyEnv::resolve) policyResolver(platform::HostResolver resolver);

// The machine's policy: the key store under machineRegistryRoot(), the IP helper over it,
// the script host and the forwarder log beside the executable, the system resolver, the local
// networks of the hardware adapters and the real clock; diagnostics go to record (none: dropped).
base::Result<std::shared_ptr<firewall::KillSwitchPolicy>> NewMachineKillSwitchPolicy(
    std::function<void(const ipc::RecoveryDiagnostic&)> record = nullptr);
// <program-data folder>/Koravi VPN/registry.
std::string machineRegistryRoot();

// Gives handler policy's ApplyKillSwitchPolicy as its kill switch and cancelKillSwitchEnable
// as its enable abort.
void WithFirewallKillSwitch(TunnelHandler& handler, std::shared_ptr<firewall::KillSwitchPolicy> policy);

// The runtime's view of policy: the connected check and the disable count.
void withRuntimeKillSwitch(RuntimeOptions& opts, const std::shared_ptr<firewall::KillSwitchPolicy>& policy);

// NewTunnelHandler over a runtime of engine and adapter whose every policy step runs policy.
std::unique_ptr<TunnelHandler> NewFirewallTunnelHandler(std::shared_ptr<engine::TunnelEngine> engine,
                                                        std::shared_ptr<network::Adapter> adapter,
                                                        std::shared_ptr<firewall::KillSwitchPolicy> policy,
                                                        RuntimeOptions runtime_opts, HandlerOptions opts = {});

}  // namespace ormel::service
