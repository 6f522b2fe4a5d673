// Keep-connected and the retry loop in the App's seams and the connection core's hooks.

#include "internal/desktop/bindings.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/recovery_switch.h"
#include "internal/desktop/recovery/retry_loop.h"

namespace ormel::desktop::recovery {

// Ties the recovery objects to their callers, the App's seams and the connection core's hooks. The
// seams read a shared atomic slot at each call, so they can be installed while it is still null;
// until it is filled they do nothing, report the service as unavailable or return a not-available
// error. The hook functions need a Recovery that already exists: the RecoveryHooks hold it
// strongly, while the network hooks lock a weak reference on each call and have a fallback for
// when it is gone.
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
  // The capture moves out the handler the seam already held before the assignment replaces it, so
  // both see the flag, the earlier one first and even while the slot is null.
  s.setRecoveryFreeUser = [prev = std::move(s.setRecoveryFreeUser), slot](bool freeUser) {
    if (prev) prev(freeUser);
    if (Recovery* r = slot->load()) r->keepConnected().setRecoveryFreeUser(freeUser);
  };
  s.switchBlockedLine = [slot](const base::Context& ctx) -> base::Result<base::OrderedJson> {
    Recovery* r = slot->load();
    if (!r) return base::Fail(notAvailable("SwitchBlockedLine"));
    auto [out, err] = r->recoverySwitch().SwitchBlockedLine(ctx);
    if (err) return base::Fail(wrapError(err));
    return base::OrderedJson(out);
  };
}

void addRecoverySwitchHooks(connection::RecoveryHooks& h, connection::Core& core, const std::shared_ptr<Recovery>& r) {
  // A plain pointer taken from the Recovery; the lambdas below capture r beside it so that the
  // object lives as long as the hooks do.
  RecoverySwitch* sw = &r->recoverySwitch();
  h.watchStall = [r, sw](base::Time since, base::Duration window, base::Duration poll,
                         const connection::ActiveConnection& c, const ipc::StatusResult& first) {
    sw->startWatchStall(since, window, poll, c, first);
  };
  h.dropAutoSwitch = [r, sw] { sw->dropAutoSwitch(); };
  // The watch lives in the core, which the recovery outlives only while the core is open: the
  // hooks hold a weak reference.
  std::weak_ptr<Recovery> weak = r;
  core.network().updateHooks([weak](connection::NetworkHooks& n) {
    n.autoSwitchPending = [weak] {
      auto r = weak.lock();
      return r && r->recoverySwitch().autoSwitchPending();
    };
    n.runAutoSwitch = [weak](const base::Context& ctx, const std::string& pool) {
      auto r = weak.lock();
      if (!r) return false;
      // finishAutoSwitch gets the error whether or not the run succeeded. Its own result is
      // dropped: the core learns only if the switch itself went through.
      const base::Error err = r->recoverySwitch().runAutoSwitch(ctx, pool);
      (void)r->recoverySwitch().finishAutoSwitch(err);
      return !err;
    };
    n.connectAutoPool = [weak](const base::Context& ctx, std::string_view trigger, const std::string& pool) {
      auto r = weak.lock();
      if (!r) return std::pair<connection::ConnectResult, base::Error>{{}, notAvailable("ConnectAuto")};
      return r->autoSelect().connectAutoPool(ctx, trigger, pool);
    };
  });
}

void addKeepConnectedHooks(connection::RecoveryHooks& h, const std::shared_ptr<Recovery>& r) {
  KeepConnected* k = &r->keepConnected();
  // The arguments change places, and no stall episode is named, so the status comes in as
  // belonging to no particular one.
  h.observeRecoveryNow = [r, k](bool actNow, const ipc::StatusResult& st) {
    k->observeRecoveryNow(st, actNow, std::nullopt);
  };
  h.markStallDetected = [r, k](const connection::ActiveConnection& c, base::Time since) {
    return k->markStallDetected(c, since);
  };
  // The address is that of the caller's reference, good only for the length of the call.
  h.stallTeardownApplies = [r, k](const connection::ActiveConnection& c) { return k->stallTeardownApplies(&c); };
  h.cancelDesktopRecovery = [r, k] { k->cancelDesktopRecovery(); };
  h.keepConnectedEnabled = [r, k] { return k->keepConnectedEnabled(); };
  h.recordAutomaticSwitches = [r, k](int n) { k->recordAutomaticSwitches(n); };
}

}  // namespace ormel::desktop::recovery
