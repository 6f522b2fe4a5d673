#pragma once
// The residue clean-up: removes what an earlier service run left behind (its forwarder, the
// TUN exception, its routes) and, only when the saved state says the kill switch was off,
// the whole block. Serialised machine-wide on Global\KoraviVPN.NetworkCleanup.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/named_mutex.h"
#include "internal/service/firewall/policy.h"

namespace ormel::service::firewall {

inline constexpr std::string_view kNetworkCleanupMutex = "Global\\KoraviVPN.NetworkCleanup";
// LocalSystem and the Administrators only.
inline constexpr std::string_view kNetworkCleanupSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// "<step>: <cause>"; unwraps to the cause. Steps: "policy_cleanup", "adapter_stop" (a saved
// state that cannot be read keeps the block instead of failing the clean-up).
class serviceResidueStepError : public base::ErrorNode {
 public:
  serviceResidueStepError(std::string step, base::Error cause) : step_(std::move(step)), cause_(std::move(cause)) {}
  std::string Message() const override { return step_ + ": " + cause_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  const std::string& Step() const { return step_; }

 private:
  std::string step_;
  base::Error cause_;
};

using CleanupRelease = std::function<base::Error()>;

// Takes the clean-up lock, waiting in 100 ms steps while ctx lives. The release must run on
// the calling thread, which owns the lock.
base::Result<CleanupRelease> acquireNetworkCleanup(const base::Context& ctx, platform::NamedMutexes& mutexes);

// What the clean-up needs of the tunnel runtime.
struct ResidueRuntime {
  // False in the service's mock modes: the clean-up then succeeds at once.
  bool production = true;
  // Takes the runtime's main lock for the site and gives the unlock.
  std::function<std::function<void()>(std::string_view site)> lock;
  // The runtime's kill-switch flag.
  std::function<void(bool)> set_kill_switch;
  // Stops the runtime's TUN adapter.
  std::function<base::Error(const base::Context&)> stop_adapter;
};

base::Error recoverServiceResidue(const base::Context& ctx, KillSwitchPolicy& policy,
                                  platform::NamedMutexes& mutexes, const ResidueRuntime& runtime);

}  // namespace ormel::service::firewall
