#pragma once
// The network given back from outside the service, once the service is stopped or gone: the
// owned forwarder stopped and the TUN exception removed (the block kept), the owned routes
// and DNS removed, then the kill switch off. Refused while the service exists and is not
// stopped, because the running service owns that state. Serialised with the residue
// clean-up on Global\KoraviVPN.NetworkCleanup.

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/named_mutex.h"

namespace ormel::service {

using RecoveryStep = std::function<base::Error()>;

// check, then processes and routes (both, whatever the other gave; their errors joined end
// the recovery with the block kept), then the kill switch off.
base::Error recoverNetworkAccessSteps(const RecoveryStep& check, const RecoveryStep& processes,
                                      const RecoveryStep& routes, const RecoveryStep& kill_switch_off);

struct NetworkRecoveryEnv {
  std::shared_ptr<platform::NamedMutexes> mutexes;
  // This program's folder, beside which the forwarder lies.
  std::function<base::Result<std::string>()> own_dir;
  // The service's state name through the read-only query; WinError 1060 when not installed.
  std::function<base::Result<std::string>()> service_state;
  // Runs a firewall script through the policy's wrapper (stage "policy").
  std::function<base::Error(const base::Context&, const std::string& script)> run_policy_script;
  // Stops a new TUN adapter object: the owned routes, name-resolution rules and DNS go.
  std::function<base::Error(const base::Context&)> stop_adapter;
  // The kill switch off in the mode "network-recovery", no LAN, no hosts.
  std::function<base::Error(const base::Context&)> kill_switch_off;
};

// The machine's: lock files, the running executable's folder, the service manager, the
// machine's firewall policy and a forwarder-driven adapter over the machine's key store.
base::Result<NetworkRecoveryEnv> MachineNetworkRecovery();

base::Error RecoverWindowsNetworkAccess(const base::Context& ctx, const NetworkRecoveryEnv& env);

}  // namespace ormel::service
