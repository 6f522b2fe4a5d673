/*
 * Clears what an earlier service run left, under a machine-wide named mutex. The clean-up takes
 * that mutex first and the runtime's lock second, reads the saved kill-switch state, runs the
 * PowerShell script built from it and stops the adapter last. Both locks go back in reverse order
 * whichever step fails, and a failed release is joined to the step's error.
 */
#include "internal/service/firewall/residue.h"

#include <filesystem>

#include "internal/service/firewall/scripts.h"

namespace ormel::service::firewall {

namespace errors = base::errors;
using namespace std::chrono_literals;

namespace {

base::Error stepError(std::string step, base::Error cause) {
  return errors::Make<serviceResidueStepError>(std::move(step), std::move(cause));
}

}  // namespace

base::Result<CleanupRelease> acquireNetworkCleanup(const base::Context& ctx, platform::NamedMutexes& mutexes) {
  if (auto e = ctx.Err()) return base::Fail(e);
  auto created = mutexes.Create(kNetworkCleanupMutex, kNetworkCleanupSDDL);
  if (!created) return base::Fail(errors::Errorf("create network cleanup lock: {}", created.error()));
  // Shared because std::function needs a copyable callable, and the release keeps the mutex alive
  // through its capture.
  std::shared_ptr<platform::NamedMutex> m = std::move(*created);
  for (;;) {
    if (auto e = ctx.Err()) {
      (void)m->Close();
      return base::Fail(e);
    }
    // Short waits let the loop look at ctx again between them.
    auto state = m->Wait(100ms);
    // Abandoned means that the last holder ended without a release; ownership still passes to this
    // thread, so it counts as acquired.
    if (state && (*state == platform::WaitResult::kSignaled || *state == platform::WaitResult::kAbandoned)) {
      return CleanupRelease([m] {
        base::Error released = m->Release();  // before the close, which would abandon it
        return errors::Join(released, m->Close());
      });
    }
    if (state && *state == platform::WaitResult::kTimeout) continue;
    const uint32_t code = state ? static_cast<uint32_t>(*state) : static_cast<uint32_t>(platform::WaitResult::kFailed);
    base::Error cause = state ? errors::New("unexpected wait result") : state.error();
    (void)m->Close();
    return base::Fail(errors::Errorf("wait for network cleanup lock: state={}: {}", code, cause));
  }
}

base::Error recoverServiceResidue(const base::Context& ctx, KillSwitchPolicy& policy,
                                  platform::NamedMutexes& mutexes, const ResidueRuntime& runtime) {
  if (!runtime.production) return {};
  auto release = acquireNetworkCleanup(ctx, mutexes);
  if (!release) return release.error();
  std::function<void()> unlock = runtime.lock ? runtime.lock("service_residue") : std::function<void()>();
  // The steps sit in a lambda so that their early returns still reach the unlock and the release
  // below.
  base::Error err = [&]() -> base::Error {
    const bool saved = policy.savedKillSwitchOrBlock();
    auto dir = policy.env().executable_dir ? policy.env().executable_dir()
                                           : base::Fail(errors::New("service folder unknown"));
    if (!dir) return dir.error();
    // Set ahead of the script, so the flag holds the saved choice even when the script fails.
    if (runtime.set_kill_switch) runtime.set_kill_switch(saved);
    if (!saved) policy.noteSuspectFirewallBaseline();
    const std::string forwarder = (std::filesystem::path(*dir) / "tun2socks.exe").string();
    if (auto e = policy.runServicePowerShell(ctx, serviceResidueScript(forwarder, saved))) {
      return stepError("policy_cleanup", e);
    }
    if (runtime.stop_adapter) {
      if (auto e = runtime.stop_adapter(ctx)) return stepError("adapter_stop", e);
    }
    return {};
  }();
  if (unlock) unlock();
  base::Error rel = (*release)();
  if (!rel) return err;
  if (!err) return rel;
  return errors::Join(err, rel);
}

}  // namespace ormel::service::firewall
