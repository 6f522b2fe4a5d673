// Keep-connected and the retry loop in the App's seams and the connection core's hooks.

#include "internal/desktop/bindings.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/retry_loop.h"

namespace ormel::desktop::recovery {

void installRecoverySeams(AppSeams& s, const std::shared_ptr<std::atomic<Recovery*>>& slot) {
  s.watchLadder = [slot](App&) {
    if (Recovery* r = slot->load()) r->retry().watchLadder();
  };
  s.cancelRecovery = [slot] {
    if (Recovery* r = slot->load()) r->keepConnected().cancelDesktopRecovery();
  };
  s.retryLadderNow = [slot](const base::Context&) -> base::Error {
    Recovery* r = slot->load();
    return r ? r->retry().RetryLadderNow() : notAvailable("RetryLadderNow");
  };
  s.recoveryStatus = [slot](const base::Context& ctx) -> base::OrderedJson {
    Recovery* r = slot->load();
    return r ? base::OrderedJson(r->keepConnected().GetRecoveryStatus(ctx))
             : base::OrderedJson(RecoveryStatusOutput{.serviceUnavailable = true});
  };
  s.markStabilityHintTapped = [slot](const base::Context& ctx) {
    if (Recovery* r = slot->load()) r->keepConnected().MarkStabilityHintTapped(ctx);
  };
}

void addKeepConnectedHooks(connection::RecoveryHooks& h, const std::shared_ptr<Recovery>& r) {
  KeepConnected* k = &r->keepConnected();
  h.observeRecoveryNow = [r, k](bool actNow, const ipc::StatusResult& st) {
    k->observeRecoveryNow(st, actNow, std::nullopt);
  };
  h.markStallDetected = [r, k](const connection::ActiveConnection& c, base::Time since) {
    return k->markStallDetected(c, since);
  };
  h.stallTeardownApplies = [r, k](const connection::ActiveConnection& c) { return k->stallTeardownApplies(&c); };
  h.cancelDesktopRecovery = [r, k] { k->cancelDesktopRecovery(); };
  h.keepConnectedEnabled = [r, k] { return k->keepConnectedEnabled(); };
  h.recordAutomaticSwitches = [r, k](int n) { k->recordAutomaticSwitches(n); };
}

}  // namespace ormel::desktop::recovery
