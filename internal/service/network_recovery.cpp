/*
 * Undoes the service's network changes in fixed steps. RecoverWindowsNetworkAccess wraps each
 * action of the environment in a step with its own error text, and recoverNetworkAccessSteps alone
 * decides which of them run and in what order. The shared clean-up mutex is held around all of it.
 * MachineNetworkRecovery binds the actions to the real machine, and a test can bind them to fakes
 * instead.
 */
#include "internal/service/network_recovery.h"

#include <filesystem>

#include "internal/platform/iphelper.h"
#include "internal/platform/job.h"
#include "internal/platform/registry.h"
#include "internal/platform/scripthost.h"
#include "internal/platform/winerror.h"
#include "internal/service/firewall/residue.h"
#include "internal/service/firewall/scripts.h"
#include "internal/service/kill_switch.h"
#include "internal/service/network/adapter.h"
#include "internal/service/network/wintun_log.h"
#include "internal/service/service_control.h"

namespace ormel::service {

namespace errors = base::errors;

base::Error recoverNetworkAccessSteps(const RecoveryStep& check, const RecoveryStep& processes,
                                      const RecoveryStep& routes, const RecoveryStep& kill_switch_off) {
  if (base::Error e = check()) return e;
  base::Error p = processes();
  base::Error r = routes();
  if (p && r) return errors::Join(p, r);
  if (p) return p;
  if (r) return r;
  return kill_switch_off();
}

base::Error RecoverWindowsNetworkAccess(const base::Context& ctx, const NetworkRecoveryEnv& env) {
  // Taken before the state is checked, so that the check and the changes that rely on it fall
  // within one hold of the mutex.
  auto release = firewall::acquireNetworkCleanup(ctx, *env.mutexes);
  if (!release) return release.error();
  // The steps run inside a lambda so that each early return in it still reaches the release below.
  base::Error err = [&]() -> base::Error {
    auto dir = env.own_dir();
    if (!dir) return dir.error();
    // The residue script gets the full path, not the bare file name, so it names the forwarder in
    // this program's folder.
    const std::string forwarder = (std::filesystem::path(*dir) / "tun2socks.exe").string();
    return recoverNetworkAccessSteps(
        [&]() -> base::Error {
          auto state = env.service_state();
          if (!state) {
            // A service that is not installed cannot be running, so it passes like a stopped one.
            // Other query errors end the recovery before anything is changed.
            if (platform::IsWinError(state.error(), platform::kErrorServiceDoesNotExist)) return {};
            return errors::Errorf("check service before network recovery: {}", state.error());
          }
          if (*state != "stopped") return errors::Errorf("network recovery requires stopped service; state={}", *state);
          return {};
        },
        [&]() -> base::Error {
          if (base::Error e = env.run_policy_script(ctx, firewall::serviceResidueScript(forwarder, true))) {
            return errors::Errorf("cleanup owned tunnel processes: {}", e);
          }
          return {};
        },
        [&]() -> base::Error {
          if (base::Error e = env.stop_adapter(ctx)) return errors::Errorf("restore owned tunnel routes: {}", e);
          return {};
        },
        [&]() { return env.kill_switch_off(ctx); });
  }();
  // A failed release is reported even after good steps; when a step failed too, its error comes
  // first in the joined one.
  base::Error rel = (*release)();
  if (!rel) return err;
  if (!err) return rel;
  return errors::Join(err, rel);
}

base::Result<NetworkRecoveryEnv> MachineNetworkRecovery() {
  auto policy = NewMachineKillSwitchPolicy();
  if (!policy) return base::Fail(policy.error());
  auto host = platform::ScriptHostPath();
  if (!host) return base::Fail(host.error());
  NetworkRecoveryEnv env;
  env.mutexes = platform::NewLockFileMutexes(platform::NamedMutexDir());
  env.own_dir = [] { return platform::ExecutableDir(); };
  env.service_state = [] { return WindowsServiceStatus(MachineServiceControl()); };
  // The closures outlive this function, so they capture by copy; a reference to policy or net
  // would dangle after the return.
  env.run_policy_script = [p = *policy](const base::Context& ctx, const std::string& script) {
    return p->runServicePowerShell(ctx, script);
  };
  // The adapter's environment and its IP helper are given the same registry object, so both work
  // on one store.
  auto registry = platform::NewFileRegistry(machineRegistryRoot());
  network::Env net;
  net.registry = registry;
  net.iphelper = platform::NewLinuxIPHelper(registry);
  net.script_host = *host;
  // When the executable's folder is unknown the path stays empty and appendWintunLog drops its
  // lines, so a missing log does not stop the recovery.
  net.log_path = network::wintunLogPath().value_or("");
  env.stop_adapter = [net](const base::Context& ctx) {
    network::WintunDeps deps;
    deps.jobs = platform::NewLinuxJobObjects();
    network::WintunAdapter adapter(net, deps);
    return adapter.Stop(ctx);
  };
  env.kill_switch_off = [p = *policy](const base::Context& ctx) {
    return p->ApplyKillSwitchPolicy(ctx, false, "network-recovery", false, {});
  };
  return env;
}

}  // namespace ormel::service
