// The keep-connected monitor of the tunnel runtime: per connected session a monitor task and a
// downlink sampler that follow the proxy core's payload counter, probe through the quality-
// probe inbound, ask the adapter whether the tunnel was taken away, and confirm stalls. Every
// step runs under the main lock except the probe, the guard's verdict and the route repair,
// which let it go and check the session number afterwards.

#include "internal/service/monitor.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "internal/service/monitor_state.h"
#include "internal/service/runtime.h"

namespace ormel::service {
namespace {

using engine::kStatusConnected;

// Each of these words ends the session in NotifyRecovery and becomes the reason handed to the
// terminal clean-up. A word found in neither table is ignored.
constexpr std::string_view kTerminalTriggers[] = {"maintenance",       "force_update",          "vpn_takeover",
                                                  "session_invalid",   "traffic_exceeded",      "system_disconnect",
                                                  "authorization_revoked", "device_limit_exceeded"};
// These words end nothing: if the guard allows, the word waits in probeRequested_, makes the next
// tick's probe due and names an episode that probe's failure leads to.
constexpr std::string_view kRecoveryTriggers[] = {"wake", "stalled", "tunnel_lost", "network_back"};

bool oneOf(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

base::Duration atLeastZero(base::Duration d) { return std::max(d, base::Duration::zero()); }

}  // namespace

// After a one-minute sleep the monotonic difference may be 1 s and the wall difference 61 s, which
// gives 61 s. A wall clock set back leaves the monotonic value standing.
base::Duration tickElapsed(const base::Time& previous, const base::Time& now) {
  const base::Duration mono = now.Sub(previous);
  const base::Duration wall = now.StripMonotonic().Sub(previous.StripMonotonic());
  return std::max(mono, wall);
}

bool TunnelRuntime::onlineNow() const { return !opts_.online || opts_.online(); }

std::string TunnelRuntime::networkIDNow() const { return opts_.network_id ? opts_.network_id() : std::string(); }

// cancel_ has a mutex of its own besides the main lock, because NotifyRecovery cancels the monitor
// before it takes the main lock.
void TunnelRuntime::installCancelLocked(base::CancelFunc cancel) {
  std::lock_guard l(cancelMu_);
  cancel_ = std::move(cancel);
}

bool TunnelRuntime::monitorRunningLocked() {
  std::lock_guard l(cancelMu_);
  return static_cast<bool>(cancel_);
}

void TunnelRuntime::startMonitorLocked() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  installCancelLocked(cancel);
  // Own tickers are made here, not in the task: a tick that falls due once the monitor counts
  // as running must reach it.
  std::shared_ptr<base::Ticker> ticker = opts_.ticks;
  std::shared_ptr<base::Ticker> sampleTicker = opts_.sample_ticks;
  // Injected ticks replace both tickers: without injected sample ticks sampleTicker stays null and
  // no sampler is started.
  if (!ticker) {
    ticker = clock_.NewTicker(kMonitorTick);
    sampleTicker = clock_.NewTicker(kMonitorTick);
  }
  if (!tasks_.Go([this, ctx = ctx, ticker, sampleTicker] { runMonitor(ctx, ticker, sampleTicker); })) cancel();
}

// Takes the main lock anew for each tick. The task ends when the ticker gives no more ticks, its
// context is cancelled or a tick returns false.
void TunnelRuntime::runMonitor(const base::Context& ctx, std::shared_ptr<base::Ticker> ticker,
                               std::shared_ptr<base::Ticker> sampleTicker) {
  if (sampleTicker) {
    (void)tasks_.Go([this, ctx, sampleTicker] { runSampler(ctx, *sampleTicker); });
  }
  monitorState st;
  // With injected ticks the guard's verdict is taken inside the tick, so its effect is complete
  // when tick_handled is called.
  st.guardInTick = opts_.ticks != nullptr;
  const base::Time now = clock_.Now();
  st.reference = now;
  st.nextProbe = now.Add(kProbeEvery);
  st.fingerprint = networkIDNow();

  for (;;) {
    if (!ticker->Next(ctx)) return;
    bool go_on = false;
    takeLock("monitor_tick");
    // The context can be cancelled while this task waits for the lock; such a tick must not touch
    // the state any more.
    if (!ctx.Err()) go_on = monitorTickLocked(ctx, st);
    mu_.unlock();
    // Called after the unlock, and for the last tick too, so the callback may itself call into the
    // runtime.
    if (opts_.tick_handled) opts_.tick_handled();
    if (!go_on || ctx.Err()) return;
  }
}

// Keeps the payload counter followed while the monitor task has let the lock go for a probe. New
// payload can thus end an episode between two ticks.
void TunnelRuntime::runSampler(const base::Context& ctx, base::Ticker& ticker) {
  while (ticker.Next(ctx)) {
    takeLock("downlink_sampler");
    if (!ctx.Err() && holdsRequest(request_) && !backup_ && !dataPlaneStopped_ && onlineNow()) {
      (void)sampleDownlinkLocked();
      // A probe that failed at 14 s of idle time is still fresh at 15 s, so the stall can be
      // confirmed here without waiting for another probe.
      confirmStallLocked();
    }
    mu_.unlock();
  }
}

// Returns false when the monitor task must end. Several steps let the main lock go, and each
// reports a session lost meanwhile as false, so their results must be checked before going on.
bool TunnelRuntime::monitorTickLocked(const base::Context& ctx, monitorState& st) {
  const base::Time now = clock_.Now();
  st.tickStart = now;
  st.elapsed = tickElapsed(st.reference, now);
  st.reference = now;
  if (opts_.wake_gap > base::Duration::zero() && st.elapsed > opts_.wake_gap) wake_->noteGap(st.elapsed);

  const bool online = onlineNow();
  // True just when the stored flag disagrees with the network, for example online now but still
  // marked offline, so the status cache is refreshed on changes alone.
  if (online == networkOffline_) {
    networkOffline_ = !online;
    refreshStatusCacheLocked();
  }
  if (!online) {
    // Time without a network must not count as a stall: an invalid sample makes the next one a
    // first sample, which restarts the idle time. A stall already confirmed stays confirmed.
    stall_.valid = false;
    stall_.idleSince = {};
    handleWakeOfflineLocked(now);
    st.wasOffline = true;
    return true;
  }

  if (!asyncGuardLocked(ctx, st)) return false;

  const std::string fingerprint = networkIDNow();
  const bool woke = wake_->peek().has_value();
  if (st.wasOffline || fingerprint != st.fingerprint || woke) {
    const bool changed = st.wasOffline || fingerprint != st.fingerprint;
    st.fingerprint = fingerprint;
    stall_.valid = false;
    stall_.idleSince = {};
    // A repair reason already waiting is kept. A network change takes precedence over a wake here,
    // while the probe request below prefers the wake.
    if (dynamic_cast<network::RouteRepairer*>(adapter_.get()) && routeRepairDue_.empty()) {
      routeRepairDue_ = changed ? "network_back" : "wake";
    }
    const auto [handled, refreshed] = handleWakeLocked(ctx);
    if (!refreshed && !recovery_.recovering) {
      if (!guardSystemRecoveryLocked(ctx, false)) return false;
      probeRequested_ = woke ? "wake" : "network_back";
    }
    // A refresh makes the probe due in this same tick, so its result is checked at once.
    if (refreshed) st.nextProbe = now;
    // The gap belongs to the sleep or the outage, so the steps after this one see no elapsed time.
    st.elapsed = base::Duration::zero();
  }
  st.wasOffline = false;

  switch (budgetStepLocked(ctx, st)) {
    case budgetStep::endTick:
      return true;
    case budgetStep::endTask:
      return false;
    case budgetStep::restart:
      return restartStageLocked(ctx, st);
    case budgetStep::goOn:
      break;
  }

  // With the data plane down there is no counter to sample and no tunnel to probe; what remains is
  // the restart.
  if (dataPlaneStopped_) return restartStageLocked(ctx, st);
  if (!repairRoutesLocked(ctx)) return false;

  const base::Duration idle = sampleDownlinkLocked();
  // Checked after the sample because new payload ends an episode inside sampleDownlinkLocked.
  if (!recovery_.recovering) {
    recoveryElapsed_ = base::Duration::zero();
    st.delayArmed = false;
  }

  const bool unhealthy = engine_->Status(ctx).Status != kStatusConnected || static_cast<bool>(adapterHealth(ctx));
  // After a pass at 0 s and no payload since, the idle rule probes at 12 s, ahead of the regular
  // 15 s. While payload flows the 15 s apply, and during an episode every tick that gets here
  // probes.
  const bool due = !now.Before(st.nextProbe) || idle >= kProbeIdle || !probeRequested_.empty() ||
                   unhealthy || recovery_.recovering;
  bool failed = false;
  if (due) {
    // The request is taken before the probe lets the lock go, so one that arrives during the probe
    // survives for the next tick.
    std::string trigger = probeRequested_.empty() ? std::string(kTriggerTunnelLost) : probeRequested_;
    probeRequested_.clear();
    const uint64_t session = session_;
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, kMonitorProbeLimit, &clock_);
    bool passed = probeUnlockedLocked(probe_ctx, &ctx);
    cancel();
    // The session may have been replaced or dropped while the lock was free; its result must not
    // be written into the new state.
    if (ctx.Err() || session_ != session || !holdsRequest(request_)) return false;
    (void)sampleDownlinkLocked();
    // The sample just before may have ended the episode. If it is still open under the kill
    // switch, an error from the policy check turns the passed probe into a failed one.
    if (passed && recovery_.recovering && killSwitch_ && opts_.verify_policy) {
      if (opts_.verify_policy(ctx)) {
        recordRecoveryLocked("policy_verify_connected", "failed");
        passed = false;
      }
    }
    noteWakeProbeLocked(passed);
    const base::Time after = clock_.Now();
    if (passed) {
      lastProbeOK_ = after;
      clearStallLocked();
      // A pass restarts the idle time even if the counter did not move, or the next tick would
      // probe again for the old idle time.
      stall_.idleSince = after;
      st.nextProbe = after.Add(kProbeEvery);
    } else {
      failedProbeLocked(trigger);
      st.nextProbe = after.Add(kProbeRetry);
      failed = true;
      // A core that is gone gives no downlink counter, so no stall could ever be confirmed:
      // its failed probe opens the episode and asks for the data plane to come down.
      if (!recovery_.recovering && coreDownLocked(ctx)) {
        stall_.confirmedAt = after;
        beginEpisodeLocked();
        resetIdle_ = base::Duration::zero();
        // From here on sampleDownlinkLocked returns early, so a late counter change cannot end
        // this episode.
        dataPlaneStopPending_ = true;
      }
    }
  }
  if (!recovery_.recovering && !unhealthy && !failed) return true;
  // A failure may mean that the system took the tunnel away, so the guard is asked before any
  // recovery action. It does not count, since the tick's first guard step already does.
  if (!guardSystemRecoveryLocked(ctx, false)) return false;
  if (!recovery_.recovering) return true;
  return recoveryActionLocked(ctx, st);
}

// Returns how long the counter has stood still. At 500 for 12 s it gives 12 s; a rise to 700 is
// payload and ends an open episode; a fall from 700 to 0 gives zero and keeps the confirmed stall.
base::Duration TunnelRuntime::sampleDownlinkLocked() {
  if (dataPlaneStopped_ || dataPlaneStopPending_) return base::Duration::zero();
  auto* reader = dynamic_cast<engine::proxyDownlinkReader*>(engine_.get());
  const base::Time now = clock_.Now();
  const std::optional<uint64_t> counter = reader ? reader->ProxyDownlink(base::Background()) : std::nullopt;
  // Without a counter no idle time can be proved, so the sample and the failed probe are forgotten
  // and just the confirmation is kept.
  if (!counter) {
    const base::Time confirmed = stall_.confirmedAt;
    stall_ = {};
    stall_.confirmedAt = confirmed;
    return base::Duration::zero();
  }
  if (stall_.valid && *counter == stall_.downlink) return atLeastZero(now.Sub(stall_.idleSince));
  base::Time confirmed = stall_.confirmedAt;
  if (stall_.valid && *counter > stall_.downlink) {
    lastPayloadAt_ = now;
    clearStallLocked();
    // The copy was taken before clearStallLocked and would otherwise bring the confirmation back
    // below.
    confirmed = {};
  }
  // A counter that went down, or the first sample, restarts the idle time without counting
  // as payload.
  stall_ = {};
  stall_.valid = true;
  stall_.downlink = *counter;
  stall_.idleSince = now;
  stall_.confirmedAt = confirmed;
  return base::Duration::zero();
}

// Called on new payload or a passed probe. The sample and its idle time stay as they are; callers
// that passed a probe set idleSince themselves.
void TunnelRuntime::clearStallLocked() {
  stall_.confirmedAt = {};
  stall_.failedAt = {};
  if (!recovery_.recovering) return;
  recovery_.recovering = false;
  recovery_.recoverySwitchReady = false;
  recovery_.recoveryResult = "same_node";
  recordRecoveryLocked("same_node", "success");
  refreshStatusCacheLocked();
}

void TunnelRuntime::failedProbeLocked(std::string_view trigger) {
  stall_.failedAt = clock_.Now();
  stall_.failedTrigger = std::string(trigger);
  confirmStallLocked();
}

void TunnelRuntime::confirmStallLocked() {
  if (!stall_.valid || !stall_.confirmedAt.IsZero() || stall_.failedAt.IsZero()) return;
  const base::Time now = clock_.Now();
  // Idle since 0 s with a probe failed at 12 s confirms at 15 s, as the failure is exactly 3 s
  // old. A failure at 11 s would be too old and a new one is needed.
  if (now.Sub(stall_.idleSince) < kStallIdle || now.Sub(stall_.failedAt) > kFailedProbeAge) return;
  stall_.confirmedAt = now;
  beginEpisodeLocked();
}

// Narrower than the tick's unhealthy test: a status that is neither connected nor one of these two
// does not count as a lost core.
bool TunnelRuntime::coreDownLocked(const base::Context& ctx) {
  const engine::Status s = engine_->Status(ctx).Status;
  return s == engine::kStatusFailed || s == engine::kStatusDisconnected;
}

// Callers set confirmedAt first. The trigger comes from the latest failed probe, so
// failedProbeLocked must run before this.
void TunnelRuntime::beginEpisodeLocked() {
  recovery_.recovering = true;
  recovery_.recoveryAttempt = 0;
  recovery_.recoverySwitchReady = autoSelect_ && !killSwitch_;
  recovery_.recoveryGeneration++;
  recovery_.recoveryTrigger = stall_.failedTrigger.empty() ? std::string(kTriggerTunnelLost) : stall_.failedTrigger;
  recovery_.recoveryResult.clear();
  recordRecoveryLocked("begin", "recovering");
  refreshStatusCacheLocked();
}

// Enters and returns with the main lock held but lets it go for the probe. A changed session also
// gives false, so callers must compare the session number themselves.
bool TunnelRuntime::probeUnlockedLocked(const base::Context& ctx, const base::Context* owner) {
  const bool wasRecovering = recovery_.recovering;
  const uint64_t session = session_;
  if (wasRecovering) recordRecoveryLocked("probe", "start");
  // A copy, so that replacing probe_ while the lock is free cannot destroy the function being run.
  const std::function<bool(const base::Context&)> probe = probe_;
  mu_.unlock();
  const bool passed = probe && probe(ctx);
  takeLock("probe_return");
  if (session_ != session) return false;
  // The monitor's probe context ends at its 3 s limit while the owner lives on, so the timeout is
  // still recorded as failed. Without an owner an expired context leaves no verdict in the
  // journal.
  const base::Context& live = owner ? *owner : ctx;
  if (wasRecovering && recovery_.recovering && !live.Err()) recordRecoveryLocked("probe", passed ? "success" : "failed");
  return passed;
}

std::pair<network::RecoveryVerdict, std::string> TunnelRuntime::takeVerdict(const base::Context& ctx) {
  if (auto* checker = dynamic_cast<network::RecoveryChecker*>(adapter_.get())) return checker->CheckRecovery(ctx);
  return {network::kRecoveryClear, ""};
}

void TunnelRuntime::noteGuardLocked(const guardOutcome& o) {
  if (o.verdict == network::kRecoveryBlocked) return;
  lastGuardAt_ = clock_.Now();
  lastGuardSession_ = o.session;
}

// Returns with the lock held again; false means that the session is over or replaced and the
// caller must stop.
bool TunnelRuntime::guardSystemRecoveryLocked(const base::Context& ctx, bool counting) {
  if (ctx.Err()) return false;
  const base::Time noted = clock_.Now();
  const uint64_t session = session_;
  mu_.unlock();
  auto [verdict, reason] = takeVerdict(ctx);
  takeLock("guard_return");
  if (ctx.Err() || session_ != session) return false;
  discountGuardTimeLocked(noted);
  noteGuardLocked({verdict, reason, session, false});
  return applyVerdictLocked(verdict, reason, counting);
}

// Applies the verdict of a check begun on an earlier tick, then starts the next one, so a slow
// check never holds up the tick. The running flag keeps it to one check at a time.
bool TunnelRuntime::asyncGuardLocked(const base::Context& ctx, monitorState& st) {
  if (st.guardInTick) return guardSystemRecoveryLocked(ctx, true);
  std::optional<guardOutcome> outcome;
  {
    std::lock_guard l(st.guard->mu);
    outcome.swap(st.guard->outcome);
  }
  if (outcome && outcome->session == session_) {
    noteGuardLocked(*outcome);
    // An uncertain answer from a check that spanned a sleep says nothing about the tunnel and does
    // not count towards the limit.
    if (outcome->verdict == network::kRecoveryUncertain && outcome->slept) {
      recordRecoveryLocked("guard", "skipped");
    } else if (!applyVerdictLocked(outcome->verdict, outcome->reason, true)) {
      return false;
    }
  }
  {
    std::lock_guard l(st.guard->mu);
    if (st.guard->running) return true;
    st.guard->running = true;
  }
  // st is a local of runMonitor and may be gone when the check finishes, so the task captures a
  // copy of this pointer.
  auto queue = st.guard;
  const uint64_t session = session_;
  wakeState* wake = wake_;
  const bool started = tasks_.Go([this, queue, ctx, session, wake] {
    const uint64_t suspends = wake->suspendCount();
    const base::Time from = clock_.Now();
    auto [verdict, reason] = takeVerdict(ctx);
    const bool slept = wake->sleptDuring(from, suspends, clock_.Now());
    std::lock_guard l(queue->mu);
    queue->outcome = guardOutcome{verdict, std::move(reason), session, slept};
    queue->running = false;
  });
  if (!started) {
    std::lock_guard l(st.guard->mu);
    // Left set, the flag would keep later ticks from starting a check.
    st.guard->running = false;
  }
  return true;
}

// True lets the session go on. A verdict that is neither clear nor a tolerated uncertain one drops
// the request and cleans up as a system disconnect.
bool TunnelRuntime::applyVerdictLocked(network::RecoveryVerdict verdict, std::string_view reason, bool counting) {
  if (verdict == network::kRecoveryClear) {
    guardUncertain_ = 0;
    return true;
  }
  if (verdict == network::kRecoveryUncertain) {
    const base::Time now = clock_.Now();
    if (!lastPayloadAt_.IsZero() && now.Sub(lastPayloadAt_) < kStallIdle) {
      guardUncertain_ = 0;
      return true;
    }
    if (counting) {
      guardUncertain_++;
      recordRecoveryLocked("guard",
                           fmt::format("uncertain cycle={}/{} {}", guardUncertain_, kGuardUncertainLimit, reason));
    }
    // Counts 1 to 3 pass and the fourth in a row falls through to the cancellation. Calls that do
    // not count leave the number as it is.
    if (guardUncertain_ <= kGuardUncertainLimit) return true;
  }
  guardUncertain_ = 0;
  cancelLocked();
  request_ = {};
  recovery_.recovering = false;
  recovery_.recoverySwitchReady = false;
  recovery_.recoveryResult = "cancelled";
  recordRecoveryLocked("system", "cancelled");
  cleanupTerminalLocked("system_disconnect");
  refreshStatusCacheLocked();
  return false;
}

// Tells whether a confirmed stall may be acted on. A limit of zero accepts a failed probe of
// whatever age.
bool TunnelRuntime::stallActionReadyWithinLocked(base::Duration limit) {
  if (backup_ || !recovery_.recovering || stall_.confirmedAt.IsZero()) return false;
  if (dataPlaneStopped_) return true;
  const base::Time now = clock_.Now();
  if (!stall_.valid || now.Sub(stall_.idleSince) < kStallIdle) return false;
  if (stall_.failedAt.IsZero()) return false;
  if (limit > base::Duration::zero() && now.Sub(stall_.failedAt) > limit) return false;
  // With automatic selection the action may follow at once; a manual server confirmed at 15 s of
  // idle time waits until 45 s.
  return autoSelect_ || now.Sub(stall_.confirmedAt) >= kManualStallAction;
}

ipc::StatusResult TunnelRuntime::recoveryStatusLocked() {
  ipc::StatusResult rec = recovery_;
  const base::Time now = clock_.Now();
  rec.stallConfirmed = !stall_.confirmedAt.IsZero();
  rec.stallSuspected = !stall_.failedAt.IsZero() && !rec.stallConfirmed;
  if (rec.stallConfirmed) rec.stallConfirmedAt = stall_.confirmedAt.UTC().StripMonotonic();
  if (!lastPayloadAt_.IsZero()) rec.lastPayloadAt = lastPayloadAt_.UTC().StripMonotonic();
  if (stall_.valid && !stall_.idleSince.IsZero()) {
    rec.downlinkIdleSeconds = std::chrono::duration<double>(atLeastZero(now.Sub(stall_.idleSince))).count();
  }
  rec.recoveryActionReady = stallActionReadyWithinLocked(kFailedProbeAge);
  // Offline is shown as recovering even without an open episode, but with nothing to switch or act
  // on. This changes the copy, not recovery_.
  if (networkOffline_ && holdsRequest(request_)) {
    rec.recovering = true;
    rec.recoverySwitchReady = false;
    rec.recoveryActionReady = false;
  }
  rec.recoveryDiagnostics = journal_;
  if (!lastProbeOK_.IsZero()) rec.lastProbeOkAt = lastProbeOK_.UTC().StripMonotonic();
  return rec;
}

ipc::StatusResult TunnelRuntime::RecoveryStatus(const base::Context& ctx) {
  if (lockWithin(ctx, opts_.limits.status_lock_wait, "recovery_status")) {
    ipc::StatusResult rec = recoveryStatusLocked();
    {
      std::lock_guard l(cacheMu_);
      lastRecovery_ = rec;
      lastRecoveryOK_ = true;
    }
    mu_.unlock();
    return rec;
  }
  // The main lock was not had in time, so the last answer is given, or an empty one if there was
  // none. cacheMu_ is separate to make this possible.
  std::lock_guard l(cacheMu_);
  return lastRecoveryOK_ ? lastRecovery_ : ipc::StatusResult{};
}

void TunnelRuntime::SetKeepConnected(bool enabled) {
  takeLock("keep_connected");
  enabled_ = enabled;
  // While a request is held, the setting stops nothing; either value starts a monitor that is not
  // running, provided the engine is connected and there is no backup.
  if (holdsRequest(request_)) {
    if (!monitorRunningLocked() && !backup_ && engine_->Status(base::Background()).Status == kStatusConnected) {
      startMonitorLocked();
    }
  } else if (!enabled) {
    cancelLocked();
    backup_.reset();
    recovery_.recovering = false;
    recovery_.recoverySwitchReady = false;
    recovery_.recoveryResult = "cancelled";
    refreshStatusCacheLocked();
  }
  mu_.unlock();
}

// The second value tells whether there was a verdict at all: {false, false} means not probed or
// abandoned, {false, true} a probe that failed.
ipc::ProbeTunnelResult TunnelRuntime::ProbeNow(const base::Context& ctx) {
  takeLock("probe_now");
  if (dataPlaneStopped_ || !probe_ || engine_->Status(ctx).Status != kStatusConnected) {
    mu_.unlock();
    return {false, false};
  }
  (void)sampleDownlinkLocked();
  const uint64_t session = session_;
  const bool passed = probeUnlockedLocked(ctx);
  // A client that went away cancels; a deadline that passed still leaves a verdict.
  const bool cancelled = ctx.Err() && ctx.Err() != base::DeadlineExceeded;
  if (cancelled || session_ != session || !holdsRequest(request_)) {
    mu_.unlock();
    return {false, false};
  }
  (void)sampleDownlinkLocked();
  if (passed) {
    const base::Time now = clock_.Now();
    lastProbeOK_ = now;
    clearStallLocked();
    stall_.idleSince = now;
  } else {
    failedProbeLocked(kTriggerStalled);
  }
  mu_.unlock();
  return {passed, true};
}

void TunnelRuntime::NotifyRecovery(std::string_view trigger) {
  const bool terminal = oneOf(trigger, kTerminalTriggers);
  const bool recovery = oneOf(trigger, kRecoveryTriggers);
  if (!terminal && !recovery) return;
  // Done before waiting for the main lock, so that a monitor busy with a probe learns of the end
  // early.
  if (terminal) cancelMonitor();
  takeLock("notify_recovery");
  if (terminal) {
    cancelLocked();
    request_ = {};
    backup_.reset();
    recovery_.recovering = false;
    recovery_.recoverySwitchReady = false;
    recovery_.recoveryResult = "cancelled";
    cleanupTerminalLocked(trigger);
    refreshStatusCacheLocked();
  } else if (holdsRequest(request_) && guardSystemRecoveryLocked(base::Background(), false)) {
    probeRequested_ = std::string(trigger);
  }
  mu_.unlock();
}

}  // namespace ormel::service
