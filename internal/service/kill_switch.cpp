/*
 * Builds the machine's firewall policy and wires one shared instance of it into both the handler
 * and the runtime. The runtime gets its checks through its options before it is built, and the
 * handler gets the policy function and the enable abort afterwards. The stored functions hold
 * shared pointers, so the policy lives as long as any of them.
 */
#include "internal/service/kill_switch.h"

#include <filesystem>

#include "internal/platform/folders.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"
#include "internal/platform/scripthost.h"
#include "internal/service/network/localnet/discovery.h"
#include "internal/service/network/wintun_log.h"

namespace ormel::service {

decltype(firewall::PolicyEnv::resolve) policyResolver(platform::HostResolver resolver) {
  return [resolver = std::move(resolver)](const base::Context& ctx, const std::vector<std::string>& hosts) {
    std::vector<std::string> out;
    for (const auto& host : hosts) {
      if (base::ParseAddr(host)) {
        out.push_back(host);
        continue;
      }
      // After a cancellation the remaining names are skipped, but literal addresses further on are
      // still kept; the caller gets a shorter list, not an error.
      if (!resolver || ctx.Err()) continue;
      if (auto addrs = resolver(ctx, host)) out.insert(out.end(), addrs->begin(), addrs->end());
    }
    return out;
  };
}

std::string machineRegistryRoot() {
  return (std::filesystem::path(platform::ProgramDataDir()) / "Koravi VPN" / "registry").string();
}

base::Result<std::shared_ptr<firewall::KillSwitchPolicy>> NewMachineKillSwitchPolicy(
    std::function<void(const ipc::RecoveryDiagnostic&)> record) {
  // The two lookups that can fail come first, so a failure returns before the key store is opened.
  auto host = platform::ScriptHostPath();
  if (!host) return base::Fail(host.error());
  auto log = network::wintunLogPath();
  if (!log) return base::Fail(log.error());
  firewall::PolicyEnv env;
  env.net.registry = platform::NewFileRegistry(machineRegistryRoot());
  env.net.iphelper = platform::NewLinuxIPHelper(env.net.registry);
  env.net.script_host = *host;
  env.net.log_path = *log;
  env.resolve = policyResolver(platform::SystemResolver());
  // Captures a copy of env.net, so it must come after the fields above are filled in; the copy
  // stays valid when env is moved into the policy below.
  env.local_network_prefixes = [net = env.net] {
    return network::localnet::LocalNetworkPrefixes(
        {net.iphelper, net.registry, [net](std::string_view line) { network::appendWintunLog(net, line); }});
  };
  env.executable_dir = [] { return platform::ExecutableDir(); };
  env.record = std::move(record);
  return std::make_shared<firewall::KillSwitchPolicy>(std::move(env));
}

void WithFirewallKillSwitch(TunnelHandler& handler, std::shared_ptr<firewall::KillSwitchPolicy> policy) {
  handler
      .WithPolicyKillSwitch([policy](const base::Context& ctx, bool enabled, std::string_view mode, bool allow_lan,
                                     const std::vector<std::string>& hosts) {
        return policy->ApplyKillSwitchPolicy(ctx, enabled, mode, allow_lan, hosts);
      })
      .WithKillSwitchEnableCancel([policy] { policy->cancelKillSwitchEnable(); });
}

void withRuntimeKillSwitch(RuntimeOptions& opts, const std::shared_ptr<firewall::KillSwitchPolicy>& policy) {
  opts.verify_policy = [policy](const base::Context& ctx) { return policy->verifyConnectedKillSwitch(ctx); };
  opts.kill_switch_disable_requests = [policy] { return policy->killSwitchDisableRequests(); };
}

std::unique_ptr<TunnelHandler> NewFirewallTunnelHandler(std::shared_ptr<engine::TunnelEngine> engine,
                                                        std::shared_ptr<network::Adapter> adapter,
                                                        std::shared_ptr<firewall::KillSwitchPolicy> policy,
                                                        RuntimeOptions runtime_opts, HandlerOptions opts) {
  // Must run before the options are moved into the runtime, which would otherwise be built without
  // the connected check and the disable count.
  withRuntimeKillSwitch(runtime_opts, policy);
  auto rt = std::make_shared<TunnelRuntime>(std::move(engine), std::move(adapter), std::move(runtime_opts));
  auto h = NewTunnelHandler(std::move(rt), opts);
  // Replaces the default kill switch, which only fails. The handler has not been handed out yet,
  // so no start can meet that default.
  WithFirewallKillSwitch(*h, std::move(policy));
  return h;
}

}  // namespace ormel::service
