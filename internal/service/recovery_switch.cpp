// What the runtime does about a confirmed stall: marks the session ready for a switch by the
// desktop program, or tears the data plane down and restarts the same server with growing
// delays, within 30 minutes of online time; the recovery switch with its backup; and the
// tunnel policy update of a live or backed-up session.

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/timefmt.h"
#include "internal/config/apply_lan.h"
#include "internal/service/monitor.h"
#include "internal/service/monitor_state.h"
#include "internal/service/runtime.h"

namespace ormel::service {
namespace {

using engine::kStatusConnected;
using std::chrono::seconds;

constexpr std::string_view kReasonRecoverySwitch = "recovery_switch";
constexpr std::string_view kReasonSwitchFailed = "recovery_switch_failed";
constexpr std::string_view kReasonRestartFailed = "keep_connected_startup_failed";
constexpr std::string_view kReasonExhausted = "recovery_exhausted";
constexpr std::string_view kReasonPolicyUpdate = "policy_update";

// Used on clock differences added to the recovery budget: a reading earlier than its start counts
// as zero instead of giving time back.
base::Duration atLeastZero(base::Duration d) { return std::max(d, base::Duration::zero()); }

}  // namespace

// Adds a random extra of up to half the delay, so 2 s becomes anything from 2 s to 3 s. The delay
// comes back unchanged when its half rounds to zero, as for 1 ns, or when no random bytes are
// available.
base::Duration recoveryDelay(base::Duration d) {
  const int64_t half = d.count() / 2;
  uint64_t r = 0;
  if (half <= 0 || !base::RandomBytes(&r, sizeof r)) return d;
  // The + 1 makes the full half reachable: with a half of 1000 the remainder runs from 0 to 1000.
  return d + base::Duration(static_cast<int64_t>(r % (static_cast<uint64_t>(half) + 1)));
}

// An injected retry_delay replaces the random extra, which gives tests exact delays.
base::Duration TunnelRuntime::retryDelayOf(base::Duration d) const {
  return opts_.retry_delay ? opts_.retry_delay(d) : recoveryDelay(d);
}

std::string TunnelRuntime::monitorStopReasonLocked() const { return "keep_connected_" + recovery_.recoveryTrigger; }

bool TunnelRuntime::stopForStallLocked(const base::Context& ctx, std::string_view reason) {
  return stopForStallWithinLocked(ctx, reason, kFailedProbeAge, false);
}

// Returns true only once the data plane is down. A first call must find the stall ready, pass the
// guard and find the stall still ready; a call with a stop already pending skips those checks and
// goes straight to the stops.
bool TunnelRuntime::stopForStallWithinLocked(const base::Context& ctx, std::string_view reason, base::Duration limit,
                                             bool reuse) {
  if (!dataPlaneStopPending_ && !stallActionReadyWithinLocked(limit)) return false;
  if (dataPlaneStopped_) return true;
  if (!dataPlaneStopPending_) {
    base::Duration idle = sampleDownlinkLocked();
    if (idle < kStallIdle || !stallActionReadyWithinLocked(limit)) return false;
    const base::Duration guardAge = clock_.Now().Sub(lastGuardAt_);
    // A guard result is reused only for the same session and at an age of 0 to 8 s. A negative
    // age, from a clock that went back, runs the guard again.
    if (reuse && lastGuardSession_ == session_ && !lastGuardAt_.IsZero() && guardAge >= base::Duration::zero() &&
        guardAge <= seconds(8)) {
      recordRecoveryLocked("guard", fmt::format("reused age_ms={}", base::DurationMillis(guardAge)));
    } else if (!guardSystemRecoveryLocked(ctx, false)) {
      return false;
    }
    // Traffic may have resumed while the guard ran, so idle time and readiness are checked a
    // second time before anything is torn down.
    idle = sampleDownlinkLocked();
    if (idle < kStallIdle || !stallActionReadyWithinLocked(limit)) return false;
    resetIdle_ = idle;
    // Set before the stops are tried, so that if either fails the flag stays and the next call
    // repeats both without judging the stall again.
    dataPlaneStopPending_ = true;
  }
  recordRecoveryLocked("reset_guard",
                       fmt::format("no_downlink_seconds={:.3f} generation={}",
                                   std::chrono::duration<double>(resetIdle_).count(), recovery_.recoveryGeneration));
  recordRecoveryLocked("adapter_stop", "start");
  refreshStatusCacheLocked();
  // Cancelling the caller's context must not cut the teardown short between adapter and engine.
  const base::Context stop_ctx = stopTimingContext(base::WithoutCancel(ctx));
  const base::Error adapterErr = adapter_->Stop(stop_ctx);
  recordRecoveryLocked("adapter_stop", "complete");
  recordRecoveryLocked("engine_stop", "start");
  const base::Time from = clock_.Now();
  auto [res, engineErr] = engine_->Stop(stop_ctx, {std::string(reason)});
  recordStopTimingFields("engine_stop", clock_.Since(from), engineErr, {});
  recordRecoveryLocked("engine_stop", "complete");
  // Judged only after both stops have run: a failing adapter stop does not keep the engine from
  // being stopped.
  if (adapterErr || engineErr) {
    recordRecoveryLocked("teardown", "failed");
    return false;
  }
  dataPlaneStopped_ = true;
  dataPlaneStopPending_ = false;
  return true;
}

// Charges the tick to the budget only while an episode is open, and checks the budget before a
// pending stop is retried. endTask means the episode was exhausted, endTick that nothing more is
// to be done this tick, and restart that the data plane is down and may be started again.
TunnelRuntime::budgetStep TunnelRuntime::budgetStepLocked(const base::Context& ctx, monitorState& st) {
  if (recovery_.recovering) recoveryElapsed_ += st.elapsed;
  if (recovery_.recovering && recoveryElapsed_ >= kRecoveryBudget) {
    exhaustLocked();
    return budgetStep::endTask;
  }
  if (!dataPlaneStopPending_) return budgetStep::goOn;
  return pendingStopLocked(ctx);
}

TunnelRuntime::budgetStep TunnelRuntime::pendingStopLocked(const base::Context& ctx) {
  if (!stopForStallLocked(ctx, monitorStopReasonLocked())) return budgetStep::endTick;
  // With auto-select and no kill switch the same server is not restarted here; the session is
  // offered for a switch instead.
  if (autoSelect_ && !killSwitch_) {
    recovery_.recoverySwitchReady = true;
    refreshStatusCacheLocked();
    return budgetStep::endTick;
  }
  return budgetStep::restart;
}

// Returns false only when restartStageLocked does, after the budget ran out, the context ended or
// the session changed. A stop that failed or is not yet due returns true, to be tried again later.
bool TunnelRuntime::recoveryActionLocked(const base::Context& ctx, monitorState& st) {
  // A lost core asked for the stop itself: whatever the mode, no data plane stays up without it.
  if (dataPlaneStopPending_) {
    if (pendingStopLocked(ctx) != budgetStep::restart) return true;
    return restartStageLocked(ctx, st);
  }
  if (autoSelect_ && !killSwitch_) {
    // Worked out anew on each call, so the offer is withdrawn if the stall no longer qualifies.
    recovery_.recoverySwitchReady = stallActionReadyWithinLocked(kFailedProbeAge);
    return true;
  }
  if (!stopForStallLocked(ctx, monitorStopReasonLocked())) return true;
  return restartStageLocked(ctx, st);
}

// Needs the data plane down. The first call arms the delay, later calls count it down, and the
// call that uses it up starts the engine and probes it.
bool TunnelRuntime::restartStageLocked(const base::Context& ctx, monitorState& st) {
  if (!st.delayArmed) {
    // Three attempts already made mean the long cycle delay comes first; a session restored by
    // EndRecoverySwitch arrives here with that count.
    st.cycle = recovery_.recoveryAttempt >= 3;
    st.delay = retryDelayOf(st.cycle ? kRestartCycleDelay : kRestartDelays[0]);
    st.elapsed = base::Duration::zero();
    st.delayArmed = true;
    // The delay runs from the teardown: the probe and the stops of this tick are not part
    // of it (the budget still counts them, as after a restart).
    const base::Time now = clock_.Now();
    // Charged before tickStart moves to now, so the sum at the end of this function does not count
    // the same time twice.
    if (onlineNow()) recoveryElapsed_ += atLeastZero(now.Sub(st.tickStart));
    st.reference = now;
    st.tickStart = now;
  }
  if (recoveryElapsed_ >= kRecoveryBudget) {
    exhaustLocked();
    return false;
  }
  // With a 2 s delay and 1 s ticks, the arming call leaves 2 s, the next 1 s, and the one after
  // reaches zero and restarts.
  st.delay -= st.elapsed;
  if (st.delay > base::Duration::zero()) return true;
  // A new cycle counts from zero, so the attempt below becomes number 1 again.
  if (st.cycle || recovery_.recoverySwitchReady) {
    st.cycle = false;
    recovery_.recoverySwitchReady = false;
    recovery_.recoveryAttempt = 0;
  }
  recovery_.recoveryAttempt++;
  // Kept for comparison after the start and the probe, when session_ may have moved on.
  const uint64_t session = session_;
  const engine::StartRequest req = request_;

  auto [status, err] = startLocked(ctx, req);
  const bool started = !err && status == kStatusConnected;
  bool startFailed = !started;
  bool passed = false;
  if (started) {
    dataPlaneStopped_ = false;
    // The restarted engine gets fresh stall readings, but the episode's confirmation time is
    // carried over.
    const base::Time confirmed = stall_.confirmedAt;
    stall_ = {};
    stall_.confirmedAt = confirmed;
    (void)sampleDownlinkLocked();
    passed = probeUnlockedLocked(ctx);
    // With the kill switch on, a passing probe is not enough: a failed policy check turns the
    // attempt into a failed start, and the data plane is taken down again.
    if (passed && killSwitch_ && opts_.verify_policy && !ctx.Err()) {
      recordRecoveryLocked("policy_verify_connected", "start");
      const base::Error verr = opts_.verify_policy(ctx);
      recordRecoveryLocked("policy_verify_connected", verr ? "failed" : "success");
      if (verr) {
        passed = false;
        startFailed = true;
      }
    }
  }
  // The state now belongs to another session or to none, so nothing below may write to it.
  if (ctx.Err() || session_ != session) return false;

  const base::Time now = clock_.Now();
  if (passed) {
    recovery_.recovering = false;
    dataPlaneStopped_ = false;
    stall_ = {};
    (void)sampleDownlinkLocked();
    recovery_.recoverySwitchReady = false;
    recovery_.recoveryResult = "same_node";
    recordRecoveryLocked("same_node", "success");
    st.nextProbe = now.Add(kProbeEvery);
    st.delayArmed = false;
  } else {
    if (startFailed) {
      recordRecoveryLocked("startup_cleanup", "failed");
      // The cleanup has its own time limit, independent of ctx.
      auto [stop_ctx, cancel] = base::WithTimeout(base::Background(), opts_.limits.data_plane_stop, &clock_);
      (void)stopDataPlaneLocked(stop_ctx, kReasonRestartFailed);
      cancel();
      dataPlaneStopped_ = true;
    } else {
      // An engine that runs but fails its probe is left up; stopForStallLocked has to take it down
      // before another restart.
      stall_.failedAt = now;
    }
    recordRecoveryLocked("same_node", "failed");
    // The delay chosen here precedes the next attempt: after attempt 1 comes kRestartDelays[1],
    // after attempt 2 kRestartDelays[2]. The third failure ends the cycle, offers a switch and
    // raises the generation, so a BeginRecoverySwitch with the earlier number is refused.
    if (recovery_.recoveryAttempt == 1) {
      st.delay = retryDelayOf(kRestartDelays[1]);
    } else if (recovery_.recoveryAttempt == 2) {
      st.delay = retryDelayOf(kRestartDelays[2]);
    } else {
      recovery_.recoverySwitchReady = true;
      recovery_.recoveryGeneration++;
      st.delay = retryDelayOf(kRestartCycleDelay);
      st.cycle = true;
    }
  }
  if (onlineNow()) recoveryElapsed_ += atLeastZero(now.Sub(st.tickStart));
  st.reference = now;
  refreshStatusCacheLocked();
  return true;
}

// Ends the episode for good: dropping the request leaves nothing to restart or switch, while
// recovery_ keeps the "failed" result for status readers.
void TunnelRuntime::exhaustLocked() {
  recovery_.recovering = false;
  recovery_.recoverySwitchReady = false;
  recovery_.recoveryResult = "failed";
  recordRecoveryLocked("background", "exhausted");
  request_ = {};
  cancelLocked();
  cleanupTerminalLocked(kReasonExhausted);
  refreshStatusCacheLocked();
}

bool TunnelRuntime::BeginRecoverySwitch(uint64_t generation, std::string_view node_id) {
  takeLock("begin_switch");
  // takeLock has already locked mu_; adopt_lock only hands over the unlocking, on every return
  // path.
  std::unique_lock held(mu_, std::adopt_lock);
  if (generation != recovery_.recoveryGeneration || !holdsRequest(request_) || node_id != request_.NodeID ||
      backup_ || killSwitch_) {
    return false;
  }
  // Asks for no minimum failure age and accepts a recent guard result. On failure no backup
  // exists, so the switch is not open.
  if (!stopForStallWithinLocked(base::Background(), kReasonRecoverySwitch, base::Duration::zero(), true)) {
    return false;
  }
  if (hooks_.terminalCleanupClaim && hooks_.terminalCleanupClaim(kReasonRecoverySwitch) &&
      hooks_.terminalCleanupComplete) {
    hooks_.terminalCleanupComplete({});
  }
  cancelLocked();
  // Holds what EndRecoverySwitch needs to restore the old session; startedAt lets it charge the
  // time the switch took to the budget.
  recoveryBackup b;
  b.autoSelect = autoSelect_;
  b.stall = stall_;
  b.request = request_;
  b.status = recovery_;
  b.elapsed = recoveryElapsed_;
  b.allowLAN = allowLAN_;
  b.killSwitch = killSwitch_;
  b.startedAt = clock_.Now();
  b.bypassHosts = bypassHosts_;
  backup_ = std::move(b);
  recovery_.recoverySwitchReady = false;
  refreshStatusCacheLocked();
  return true;
}

void TunnelRuntime::EndRecoverySwitch(uint64_t generation, std::string_view node_id, std::string_view connection_id,
                                      bool success) {
  takeLock("end_switch");
  std::unique_lock held(mu_, std::adopt_lock);
  // Compared with the backup, not with request_, which may by now describe the new node: the
  // caller names the node it switched away from.
  if (!backup_ || generation == 0 || generation != backup_->status.recoveryGeneration ||
      node_id != backup_->request.NodeID) {
    return;
  }
  cancelLocked();
  recoveryBackup b = std::move(*backup_);
  backup_.reset();

  // The caller's success counts only if the engine reports connected too; otherwise the switch is
  // handled as failed.
  if (success && engine_->Status(base::Background()).Status == kStatusConnected) {
    if (!connection_id.empty()) request_.ConnectionID = std::string(connection_id);
    recovery_.recoveryGeneration = b.status.recoveryGeneration;
    recovery_.recoveryTrigger = b.status.recoveryTrigger;
    recovery_.recoveryResult = "switched";
    recordRecoveryLocked("switch", "success");
    recovery_.recovering = false;
    recovery_.recoverySwitchReady = false;
  } else {
    recordRecoveryLocked("candidate_cleanup", "start");
    const base::Context stop_ctx = stopTimingContext(base::Background());
    const base::Error adapterErr = adapter_->Stop(stop_ctx);
    const base::Time from = clock_.Now();
    auto [res, engineErr] = engine_->Stop(stop_ctx, {std::string(kReasonSwitchFailed)});
    // Exactly one of the two flags ends up set: either both stops worked, or the teardown is
    // pending and will be retried.
    dataPlaneStopped_ = !adapterErr && !engineErr;
    dataPlaneStopPending_ = adapterErr || engineErr;
    recordStopTimingFields("engine_stop", clock_.Since(from), engineErr, {});
    // The old session is restored only under a new connection id. With "conn-1" backed up,
    // "conn-9" restores it, while "conn-1" or an empty id drops the request.
    if (!connection_id.empty() && connection_id != b.request.ConnectionID) {
      const base::Time now = clock_.Now();
      request_ = b.request;
      request_.ConnectionID = std::string(connection_id);
      recovery_ = b.status;
      // With 10 minutes spent before the switch and 2 online minutes during it, the episode
      // resumes at 12. Offline at this point, it resumes at 10.
      recoveryElapsed_ = b.elapsed + (onlineNow() ? atLeastZero(now.Sub(b.startedAt)) : base::Duration::zero());
      autoSelect_ = b.autoSelect;
      stall_ = b.stall;
      allowLAN_ = b.allowLAN;
      killSwitch_ = b.killSwitch;
      bypassHosts_ = b.bypassHosts;
      // A retried pending stop logs resetIdle_ without sampling the downlink, so it gets a value
      // here, at least kStallIdle.
      resetIdle_ = std::max(atLeastZero(now.Sub(b.stall.idleSince)), kStallIdle);
      recovery_.recoverySwitchReady = false;
      // The first restart then waits a cycle's delay and begins a new cycle.
      recovery_.recoveryAttempt = 3;
      recordRecoveryLocked("switch", "failed");
    } else {
      request_ = {};
      recovery_ = b.status;
      recovery_.recovering = false;
      recovery_.recoverySwitchReady = false;
      recovery_.recoveryResult = "failed";
      recordRecoveryLocked("switch", "missing_connection_identity");
      refreshStatusCacheLocked();
      return;
    }
  }
  // Reached after a successful switch and after a restore, since the monitor does not run while a
  // switch is open.
  if (holdsRequest(request_)) startMonitorLocked();
  refreshStatusCacheLocked();
}

// Applies the connected policy only for a held session whose kill switch is on and whose engine is
// up; in the other cases it does nothing and reports no error.
base::Error TunnelRuntime::connectedPolicyLocked(const base::Context& ctx) {
  if (!policy_ || !killSwitch_ || !holdsRequest(request_) || dataPlaneStopped_ || dataPlaneStopPending_) return {};
  if (engine_->Status(ctx).Status != kStatusConnected) return {};
  if (base::Error e = policy_(ctx, true, "connected", allowLAN_, policyHostsLocked(request_.ConfigJSON))) {
    return base::errors::Errorf("policy_connected: {}", e);
  }
  return {};
}

base::Error TunnelRuntime::UpdateTunnelPolicy(const base::Context& ctx, std::optional<bool> allow_lan,
                                              bool kill_switch) {
  takeLock("tunnel_policy");
  std::unique_lock held(mu_, std::adopt_lock);
  // An omitted LAN permission falls back to the stored one. The check below guarantees a value
  // wherever *lan is read.
  const std::optional<bool> lan = allow_lan ? allow_lan : allowLAN_;
  const bool session = holdsRequest(request_);
  if (!lan && (session || backup_)) return base::errors::New("current LAN policy is not set");
  const std::vector<std::string> prefixes =
      opts_.local_network_prefixes ? opts_.local_network_prefixes() : std::vector<std::string>{};
  const std::vector<std::string> domains =
      opts_.local_dns_search_domains ? opts_.local_dns_search_domains() : std::vector<std::string>{};
  if (session) {
    auto doc = config::ApplyLANToConfig(request_.ConfigJSON, *lan, kill_switch, prefixes, domains);
    if (!doc) return doc.error();
    request_.ConfigJSON = std::move(*doc);
  }
  // The backup is rewritten as well, or a failed switch would bring the old policy back with the
  // old session.
  if (backup_) {
    auto doc = config::ApplyLANToConfig(backup_->request.ConfigJSON, *lan, kill_switch, prefixes, domains);
    if (!doc) return doc.error();
    backup_->request.ConfigJSON = std::move(*doc);
    backup_->allowLAN = lan;
    backup_->killSwitch = kill_switch;
  }
  allowLAN_ = lan;
  killSwitch_ = kill_switch;

  if (recovery_.recovering || engine_->Status(ctx).Status != kStatusConnected) {
    // The caller has just put the firewall into strict mode; a data plane that keeps running
    // needs its connected policy back, or the tunnel reads as up while all traffic is blocked.
    return connectedPolicyLocked(ctx);
  }
  // The engine gets its configuration at start, so a connected session is stopped and started on
  // the rewritten document.
  const base::Error adapterErr = adapter_->Stop(ctx);
  auto [res, engineErr] = engine_->Stop(ctx, {std::string(kReasonPolicyUpdate)});
  auto [status, startErr] = startLocked(ctx, request_);
  refreshStatusCacheLocked();
  // The start is tried even after a failed stop; the earliest failure is the one reported.
  if (adapterErr) return adapterErr;
  if (engineErr) return engineErr;
  return startErr;
}

}  // namespace ormel::service
