// Keeping the program's idea of the connection and of the account's traffic in line with the
// service and the backend: the reconcile, the traffic state and counters, the stall handler,
// the account policy's stop, and what settles a connection the service no longer holds.

#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/server_catalogue.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

namespace {

constexpr base::Duration kReplayBeforeConnected = std::chrono::seconds(5);
constexpr base::Duration kOrphanedSettleLimit = std::chrono::seconds(15);
constexpr base::Duration kStallStatusLimit = std::chrono::seconds(5);
constexpr base::Duration kPolicyReleaseLimit = std::chrono::seconds(10);

}  // namespace

// The first match wins: an exhausted recovery outranks a reason noted earlier, and that outranks a
// "system" step in the diagnostics. So a failed recovery on a connection whose EndReason is
// "quota_exceeded" still reports "stalled". A default status, as left by a failed query, falls
// through to the recorded reason or to "other". The suffix goes into the activity trigger, the
// reason into the disconnect report.
TunnelEnd tunnelEndReason(const ipc::StatusResult& status, const ActiveConnection& c) {
  if (status.recoveryResult == "failed") return {"recovery_exhausted", "stalled"};
  if (!c.EndReason.empty()) return {"recorded_end_reason", c.EndReason};
  for (const auto& d : status.recoveryDiagnostics) {
    if (d.step == "system") return {"system_disconnect", "system_revoked"};
  }
  return {"service_not_connected", "other"};
}

base::OrderedJson trafficStateOutput(app::TrafficStateMerger& merger, const api::TrafficState& s, bool fresh) {
  base::ObjectWriter w;
  w.Set("isUnlimited", s.IsUnlimited)
      .Set("isExhausted", s.IsExhausted)
      .Set("trafficUsed", s.TrafficUsed)
      .Set("trafficLimit", s.TrafficLimit)
      .Set("trafficRemaining", s.TrafficRemaining)
      .Set("stateVersion", s.StateVersion)
      .SetOmitEmpty("quotaCycleId", s.QuotaCycleID)
      .SetOmitEmpty("planName", s.Plan ? s.Plan->Name : std::string());
  if (s.NetworkAccess) w.Set("networkAccess", networkAccessOutput(s.NetworkAccess));
  // The merger is asked last, so a state that is stale, unlimited or not exhausted never reaches
  // it and cannot use up the prompt for its version.
  const bool prompt = fresh && !s.IsUnlimited && s.IsExhausted && s.NetworkAccess &&
                      s.NetworkAccess->UpgradePromptRequired.value_or(false) &&
                      merger.ShouldPromptUpgrade(s.StateVersion);
  w.Set("shouldPromptUpgrade", prompt);
  return w.Take();
}

void Core::setRecoveryHooks(RecoveryHooks h) {
  std::lock_guard lk(hooksMu_);
  recovery_ = std::move(h);
}

// Returns a copy, so callers run the hooks without holding hooksMu_ and a hook may itself read or
// replace them.
RecoveryHooks Core::recoveryHooks() const {
  std::lock_guard lk(hooksMu_);
  return recovery_;
}

// The status is recorded before the hook runs, so a hook that looks at the recorded truth sees
// this status. The false marks an ordinary observation; handleStall passes true for a confirmed
// stall.
void Core::observeStatus(const ipc::StatusResult& s) {
  truth_.observe(s);
  if (auto observe = recoveryHooks().observeRecoveryNow) observe(false, s);
}

int Core::pendingDisconnectCount() const {
  auto list = queue_.load();
  return list ? static_cast<int>(list->size()) : 0;
}

bool Core::deviceNetworkUnavailable() const { return network_.deviceNetworkUnavailable(); }

// A failed or timed-out replay is only logged, so old reports can delay a connect by five seconds
// at most and cannot stop it.
void Core::replayBeforeConnected(const base::Context& ctx) {
  auto [rctx, cancel] = base::WithTimeout(ctx, kReplayBeforeConnected, &clock_);
  DeliveryOutcome got = queue_.replay(rctx);
  cancel();
  if (got.err) app_.writeDiagnosticLog("disconnect report queued: " + got.err.Message());
}

// The report enters the queue before delivery is tried, so a failed delivery or an ended context
// leaves it there for a later replay.
void Core::settleConnection(const base::Context& ctx, const api::DisconnectRequest& req) {
  queue_.enqueue(req);
  if (DeliveryOutcome got = queue_.replay(ctx); got.err) {
    app_.writeDiagnosticLog("disconnect report queued: " + got.err.Message());
  }
}

void Core::recordDisconnect(const ActiveConnection& c, const std::string& trigger, const std::string& reason) {
  record("info", "recovery", "disconnect", c.NodeID, c.ConnectionID,
         {{"trigger", base::TrimSpace(trigger)},
          {"disconnect_reason", api::NormalizeDisconnectReason(reason)},
          {"network_type", currentNetworkType()},
          {"mode", c.AutoPool.empty() ? "manual" : "auto"}});
}

// Taking the record is the claim to settle it: a second caller finds nothing and returns, so one
// connection is not reported twice.
void Core::settleOrphanedConnection(const base::Context& ctx, const ipc::StatusResult& st) {
  std::optional<ActiveConnection> taken = live_.take();
  if (!taken) return;
  const TunnelEnd end = tunnelEndReason(st, *taken);
  recordDisconnect(*taken, "orphaned:" + end.suffix, end.reason);
  // Within the caller's context: a user's stop ends the wait, and the report stays queued.
  auto [sctx, cancel] = base::WithTimeout(ctx, kOrphanedSettleLimit, &clock_);
  settleConnection(sctx, disconnectRequest(*taken, 0, 0, end.reason));
  cancel();
}

// Returns the state as it was read, even when the call also settles a connection. While the
// service is connected or connecting the record is left alone; otherwise it is taken, reported
// with its end reason, and older queued reports are tried again.
base::Result<std::string> Core::ReconcileConnection(const base::Context& ctx) {
  auto state = app_.GetConnectionState(ctx);
  if (!state) return state;
  if (*state == ipc::StatusConnected || *state == ipc::StatusConnecting) return state;
  ipc::StatusResult st;
  // A failed status query is not an error here: st stays at its defaults, and the end reason then
  // comes from the record or is "other".
  if (auto r = app_.IPC().GetStatus(ctx)) st = *r;
  // "failed" while the attempt still runs is the service's monitor repairing it: not ended.
  if (attemptStillRuns(st)) return std::string(ipc::StatusConnecting);
  if (std::optional<ActiveConnection> taken = live_.take()) {
    const TunnelEnd end = tunnelEndReason(st, *taken);
    recordDisconnect(*taken, "reconcile:" + end.suffix, end.reason);
    if (DeliveryOutcome got = queue_.reportWithQueue(ctx, disconnectRequest(*taken, 0, 0, end.reason)); got.err) {
      app_.writeDiagnosticLog("reconcile disconnect report queued: " + got.err.Message());
    }
  }
  (void)queue_.replay(ctx);
  return state;
}

// On failure the caller gets both values: the error and the last merged state, or an empty one
// when none was ever fetched. That state is marked as not fresh, so it cannot raise the upgrade
// prompt.
std::pair<base::OrderedJson, Error> Core::GetTrafficState(const base::Context& ctx) {
  std::optional<api::TrafficState> got;
  Error err = app_.authed(ctx, app::EndpointClass::Read, [&](const base::Context& c) -> Error {
    auto r = app_.TrafficAPI().FetchTrafficState(c);
    if (!r) return r.error();
    got = std::move(*r);
    return {};
  });
  if (err) {
    auto [cached, present] = app_.Traffic().Current();
    return {trafficStateOutput(app_.Traffic(), present ? cached : api::TrafficState{}, false), wrapError(err)};
  }
  auto [merged, taken] = app_.Traffic().Apply(*got);
  (void)taken;
  // The merged state decides, not the raw reply. A live free shared connection is exempt from the
  // quota; with no live connection the exceeded flag is still set, but there is no tunnel to stop.
  if (!merged.IsUnlimited && merged.IsExhausted) {
    auto live = live_.current();
    if (!live || live->Category != app::kCategoryFreeShared) {
      control_.setTrafficExceeded(true);
      if (live) policyStopTunnel(ctx, "quota_exceeded");
    }
  }
  return {trafficStateOutput(app_.Traffic(), merged, true), {}};
}

base::Result<base::OrderedJson> Core::GetTrafficStats(const base::Context& ctx) {
  auto stats = app_.IPC().GetTrafficStats(ctx);
  if (!stats) return base::Fail(stats.error());
  // The detector gets a sample only while the tunnel is active, because the check before it
  // short-circuits. The stall is handled in a control task, so the caller has its counters without
  // waiting for the status query.
  if (tunnelActive(ctx) && app_.StallDetector().Observe(clock_.Now(), stats->bytesSent, stats->bytesRecv)) {
    control_.runControlTask([this](const base::Context&) { handleStall(); });
  }
  return base::ObjectWriter().Set("bytesSent", stats->bytesSent).Set("bytesRecv", stats->bytesRecv).Take();
}

// The counters only suggest a stall; the service has to confirm it for the same node and attempt
// before recovery hears of it. The epoch and connection are noted first and compared again after
// the query, since the user may disconnect or switch meanwhile.
void Core::handleStall() {
  if (deviceNetworkUnavailable()) return;
  const uint64_t epoch = control_.currentEpoch();
  const std::optional<ActiveConnection> noted = live_.current();
  if (!noted) return;
  auto stillCurrent = [&] {
    if (control_.userDisconnected() || control_.currentEpoch() != epoch) return false;
    auto now = live_.current();
    // The start time is compared as well as the id, so a later connection that carries the same id
    // does not pass for the one noted.
    return now && now->ConnectionID == noted->ConnectionID && now->StartedAt.Equal(noted->StartedAt);
  };
  if (!stillCurrent()) return;
  auto [sctx, cancel] =
      base::WithTimeout(base::WithValue<ConnectionEpochKey>(base::Background(), epoch), kStallStatusLimit, &clock_);
  auto st = app_.IPC().GetStatus(sctx);
  cancel();
  if (!st || !stillCurrent()) return;
  if (st->status != ipc::StatusConnected || !st->stallConfirmed || st->recoveryNodeId != noted->NodeID ||
      !serviceStatusMatchesAttempt(*st)) {
    return;
  }
  if (auto observe = recoveryHooks().observeRecoveryNow) observe(true, *st);
}

// The runs are cancelled before the tunnel stops, so that no connect in progress brings it back
// up. A ladder hook, when set, takes over the whole stop and none of the steps below run.
void Core::policyStopTunnel(const base::Context& ctx, const std::string& reason) {
  if (ladder_.policyStop) return ladder_.policyStop(ctx, reason);
  const RecoveryHooks hooks = recoveryHooks();
  if (hooks.ladderEndIntent) hooks.ladderEndIntent(reason);
  control_.cancelRuns();
  if (reason == "quota_exceeded") control_.setTrafficExceeded(true);
  // Written before the stop, so if another path settles the record first, tunnelEndReason still
  // finds the policy's reason instead of "other".
  live_.update([&](ActiveConnection& c) { c.EndReason = reason; });
  if (hooks.cancelDesktopRecovery) hooks.cancelDesktopRecovery();
  (void)stopTunnel(ctx, "policy", reason);
  // The release drops the caller's cancellation, because a network block left behind by an ended
  // context would outlast the stop. It has its own limit of ten seconds.
  auto [rctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kPolicyReleaseLimit, &clock_);
  if (Error e = releaseNetworkBlock(rctx)) app_.writeDiagnosticLog("policy stop release failed: " + e.Message());
  cancel();
}

void Core::applyDisconnectResponse(const base::Context& ctx, StopOutput& out, const api::DisconnectResponse& resp) {
  // The flag is only ever raised here, so a value already set in the output survives a reply that
  // lacks it.
  if (resp.TrafficExceeded.value_or(false)) out.TrafficExceeded = true;
  const std::string mode = base::ToLowerASCII(base::TrimSpace(resp.DisconnectTrafficMode));
  api::TrafficState state;
  // The mode is trimmed and lowercased first, so " Shadow " counts as "shadow". In those two
  // modes, or when the reply holds no state, a fetched state is used instead; if that fetch fails,
  // the output keeps whatever traffic state it had.
  if (!resp.TrafficState || mode == "shadow" || mode == "ignore") {
    auto fetched = app_.TrafficAPI().FetchTrafficState(ctx);
    if (!fetched) return;
    state = std::move(*fetched);
  } else {
    state = *resp.TrafficState;
  }
  auto [merged, taken] = app_.Traffic().Apply(state);
  (void)taken;
  // Not fresh: nobody shows this record, and the upgrade prompt is asked for only once.
  out.TrafficState = trafficStateOutput(app_.Traffic(), merged, false);
}

}  // namespace ormel::desktop::connection
