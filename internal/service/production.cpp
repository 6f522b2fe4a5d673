/*
 * Wires the service's real parts together in dependency order and hands them over as one bundle. A
 * shared environment (registry, IP helper, script host, log path, clock) is filled first, then
 * feeds the adapter, the local-network discovery and the warm-up. The engine, adapter and firewall
 * policy go into the handler, which afterwards receives the WireGuard engine and the residue
 * recovery. A failed script host lookup or policy creation ends the build with that error.
 */
#include "internal/service/production.h"

#include <filesystem>

#include "internal/platform/folders.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/job.h"
#include "internal/platform/machine_folder.h"
#include "internal/platform/registry.h"
#include "internal/platform/scripthost.h"
#include "internal/platform/wireguard.h"
#include "internal/service/engine/proxycore_engine.h"
#include "internal/service/firewall/residue.h"
#include "internal/service/kill_switch.h"
#include "internal/service/network/adapter.h"
#include "internal/service/network/localnet/discovery.h"
#include "internal/service/network/loop_guard.h"
#include "internal/service/network/powershell.h"
#include "internal/service/network/wintun_log.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/wireguard_engine.h"

namespace ormel::service {

namespace fs = std::filesystem;

base::Result<ServiceHostParts> NewProductionTunnelHandler(ProductionOptions opts) {
  RuntimeOptions ro = ProductionMonitorOptions();
  logging::DiagnosticStore* diagnostics = ro.diagnostics;
  auto record = ro.diagnostic_sink;

  auto core = std::make_shared<engine::EmbeddedProxyCoreEngine>();
  core->WithDiagnosticStore(diagnostics);
  // Without a program folder the core simply gets no log path; the build goes on.
  if (auto dir = platform::ExecutableDir()) core->WithDiagnosticPath(fs::path(*dir) / "logs" / "koravi-proxycore.log");

  auto host = platform::ScriptHostPath();
  if (!host) return base::Fail(host.error());
  auto registry = platform::NewFileRegistry(machineRegistryRoot());
  // Later closures capture env by value, so every field has to be set before they are made. The
  // clock is a plain pointer that has to outlive them.
  network::Env env;
  env.registry = registry;
  env.iphelper = platform::NewLinuxIPHelper(registry);
  env.script_host = *host;
  env.log_path = network::wintunLogPath().value_or("");
  env.clock = opts.clock;
  network::WintunDeps deps;
  deps.jobs = platform::NewLinuxJobObjects();
  deps.loop_guard = std::make_shared<network::LoopGuard>(env, network::PowerShellRunner(env));
  auto adapter = std::make_shared<network::WintunAdapter>(env, deps);

  auto policy = NewMachineKillSwitchPolicy(record);
  if (!policy) return base::Fail(policy.error());

  ro.clock = opts.clock;
  ro.wake = opts.wake;
  network::localnet::Discovery discovery{env.iphelper, env.registry,
                                         [env](std::string_view line) { network::appendWintunLog(env, line); }};
  // Both callbacks have to be in ro before it is moved into the handler below; each holds its own
  // copy of discovery.
  ro.local_network_prefixes = [discovery] { return network::localnet::LocalNetworkPrefixes(discovery); };
  ro.local_dns_search_domains = [discovery] { return network::localnet::LocalDNSSearchDomains(discovery); };
  std::shared_ptr<TunnelHandler> handler = NewFirewallTunnelHandler(core, adapter, *policy, std::move(ro), opts.handler);

  wgengine::EngineOptions wo;
  wo.driver = platform::NewWireGuardGoDriver();
  wo.iphelper = env.iphelper;
  wo.clock = opts.clock;
  handler->WithWireGuard(std::make_shared<wireGuardTunnelEngine>(std::make_shared<wgengine::Engine>(wo)));

  auto mutexes = opts.mutexes ? opts.mutexes : platform::NewLockFileMutexes(platform::NamedMutexDir());
  // A non-owning pointer: the recovery callback may run only while the runtime exists.
  TunnelRuntime* rt = handler->runtime();
  // The capture unwraps the result, so *policy inside the lambda is the policy itself. The mutexes
  // are captured by value, which keeps them alive for later runs.
  handler->WithResidueRecovery([policy = *policy, mutexes, rt](const base::Context& ctx) {
    firewall::ResidueRuntime r;
    r.production = true;
    // The name passed in is ignored; the runtime's lock is taken under "service_residue" whatever
    // the caller asks for.
    r.lock = [rt](std::string_view) { return rt->lockFor("service_residue"); };
    r.set_kill_switch = [rt](bool on) { rt->setKillSwitchLocked(on); };
    r.stop_adapter = [rt](const base::Context& c) { return rt->stopAdapterLocked(c); };
    return firewall::recoverServiceResidue(ctx, *policy, *mutexes, r);
  });

  ServiceHostParts parts;
  parts.handler = std::move(handler);
  parts.warm = [env](const base::Context& ctx) { network::WarmTun2socks(env, ctx); };
  return parts;
}

}  // namespace ormel::service
