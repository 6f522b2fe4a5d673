/*
 * Moves a stalled connection to a line that works, and tells the service how the move ended.
 * recoverySwitch claims the service's recovery generation, stops the tunnel, refreshes the
 * origin's settings and the server list, takes down the live connection, reconnects, and leaves
 * through closeSwitch on each path after the claim. Automatic switches enter through
 * startAutoSwitch; watchStall enters as manual and repeats the claim until it is granted.
 * SwitchBlockedLine is the user's own way in and makes no claim. The switch episode and the marks
 * in keep_.rec_ are shared between these tasks under keep_.lock(), which is released before calls
 * to the service or the backend.
 */
#include "internal/desktop/recovery/recovery_switch.h"

#include "internal/api/api_error.h"
#include "internal/api/server_info.h"
#include "internal/app/access_policy.h"
#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/policy.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/node_health.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/retry_loop.h"
#include "internal/ids/ids.h"

namespace ormel::desktop::recovery {

namespace errors = base::errors;
using base::Error;
using connection::ActiveConnection;
using connection::ConnectResult;
using Fields = nlohmann::json::object_t;

// Result of a pool switch whose origin has new settings but is absent from the fresh list, so
// there is no server entry to connect with.
const Error errOriginMissingFromSnapshot = errors::New("original node missing from auto-select snapshot");

namespace {

// Runs f when the scope ends, whichever return is taken. Several in one function run in reverse
// order of declaration, and recoverySwitch depends on that. It can't be disarmed, so the handlers
// test flags such as lockHeld or ownsCancel instead.
struct AtExit {
  std::function<void()> f;
  ~AtExit() {
    if (f) f();
  }
};

// The values are passed by position, so their order has to follow LadderOrigin.
LadderOrigin originOf(const ActiveConnection& c) {
  return LadderOrigin{c.NodeID, c.AutoPool, c.Category, c.CountryCode, c.Endpoint};
}

}  // namespace

// One switch's state, from the claim to the closing step, and what its steps found.
struct RecoverySwitch::Run {
  // Set for watchStall's switches, clear for startAutoSwitch's. A manual switch tolerates more
  // failed refreshes and writes its results differently.
  bool manual = false;
  // The status the switch acts on; its recoveryGeneration names both the claim and the closing
  // call to the service.
  ipc::StatusResult status;
  // Read before the connect run is locked. A different value at the end means the intent has
  // changed, and closeSwitch then neither reports nor restores the origin.
  uint64_t epoch = 0;
  // A copy, so the steps can still read the origin after the live connection is taken down.
  ActiveConnection origin;
  base::Context ctx;
  uint64_t ladderID = 0;
  // reported: the origin's disconnect has been dealt with, so closeSwitch must not repeat it.
  // handoff: a failed switch passes its run to the retry loop. changed: the origin's endpoint
  // differs from the one connected with. same: the switch ended on the origin itself.
  bool success = false, reported = false, handoff = false, changed = false, same = false;
  // Goes false when reconnect gives the connect run up early, so that the exit handler doesn't
  // unlock it a second time.
  bool lockHeld = true;
  // The origin's pool (empty for a chosen node), the fresh list and the origin in it.
  std::string pool;
  // Held for the whole switch because found points into it.
  std::shared_ptr<const ServerSnapshot> snap;
  // Null when the fresh list lacks the origin. A pool switch may go on with that, a chosen node's
  // may not.
  const api::GroupedServer* found = nullptr;
  // The connection taken down and its report.
  std::optional<ActiveConnection> taken;
  std::optional<api::DisconnectRequest> report;
  std::string connectedNode;
};

RecoverySwitch::RecoverySwitch(App& app, connection::Core& core, Recovery& recovery, KeepConnected& keep,
                               LadderRetry& retry)
    : app_(app), core_(core), recovery_(recovery), keep_(keep), retry_(retry), clock_(app.Clock()) {
  // life_ bounds the stall watchers. A switch's own time limit starts from Background instead.
  std::tie(life_, lifeCancel_) = base::WithCancel(base::Background());
}

RecoverySwitch::~RecoverySwitch() { close(); }

// The cancel comes before the task group is closed, so that watchers sleeping or waiting for a
// status can leave their loops.
void RecoverySwitch::close() {
  if (lifeCancel_) lifeCancel_();
  tasks_.Close();
}

// Expects the switching marks to be set already. If the task group refuses the task,
// recoverySwitch's own cleanup won't run, so the marks are taken back here; otherwise they would
// stand for a switch that doesn't exist.
void RecoverySwitch::startAutoSwitch(const ipc::StatusResult& st) {
  if (!tasks_.Go([this, st] { (void)recoverySwitch(false, st); })) {
    auto lk = keep_.lock();
    keep_.rec_.switching = false;
    keep_.rec_.switchingGeneration = 0;
  }
}

// The answer says whether the service granted the claim, not whether the switch worked: after the
// claim each return is true, even for a failed connect, and closeSwitch deals with the outcome.
// False means the tunnel was left as it was, so watchStall may try again.
bool RecoverySwitch::recoverySwitch(bool manual, const ipc::StatusResult& st, ipc::StatusResult* answered) {
  Run run;
  run.manual = manual;
  run.status = st;
  run.epoch = core_.control().currentEpoch();
  // An automatic switch inherits the switching mark from its starter. A manual one owns it only if
  // it finds it free below, and so can't clear another switch's mark.
  bool claimed = false, skipped = false, ownsSwitching = !manual, ownsCancel = false;
  // Declared first, so it runs last, after the closing step and the unlock. An automatic switch
  // that finds the connect run busy, for example, returns unclaimed and resets the generation to
  // 0, which lets the same generation be tried again.
  AtExit clearSwitching{[&] {
    auto lk = keep_.lock();
    if (ownsSwitching) keep_.rec_.switching = false;
    // A generation skipped as manual stays marked: the service keeps saying it is ready, and
    // every poll would start and record the same skip again.
    if (!claimed && !skipped && ownsSwitching) keep_.rec_.switchingGeneration = 0;
    // The stored cancel belongs to this call only once ownsCancel is set; an early return must
    // leave another run's cancel in place.
    if (ownsCancel) keep_.rec_.cancel = nullptr;
  }};
  if (!core_.lockConnectRun(false)) return false;
  AtExit unlock{[&] {
    if (run.lockHeld) core_.unlockConnectRun();
  }};
  if (manual) {
    auto lk = keep_.lock();
    if (!keep_.rec_.switching) {
      keep_.rec_.switching = true;
      ownsSwitching = true;
    }
  }

  const std::optional<ActiveConnection> live = core_.live().current();
  if (!live) return false;
  // With keep-connected off, a chosen node ends here without a record and its generation is reset.
  // With it on, the same node gets as far as the recorded skip below, which keeps the generation
  // marked.
  if (!manual && !keep_.keepConnectedEnabled() && live->AutoPool.empty()) return false;
  if (core_.networkUnavailable()) return false;
  if (!manual && live->AutoPool.empty()) {
    recovery_.recordStability("manual_switch_skipped", &*live, std::nullopt);
    skipped = true;
    return false;
  }

  auto [limited, cancelLimit] =
      base::WithTimeout(base::Background(), manual ? kManualSwitchLimit : kAutoSwitchLimit, &clock_);
  AtExit endLimit{cancelLimit};
  auto begun = core_.control().beginRun(limited, false, run.epoch);
  if (!begun) return false;
  AtExit releaseRun{begun->release};
  run.ctx = begun->ctx;
  {
    // Stored so that code outside this call can end the run by cancelling its limit.
    auto lk = keep_.lock();
    keep_.rec_.cancel = cancelLimit;
    ownsCancel = true;
  }
  // The last check before the service is asked: nothing has been claimed yet, so leaving here
  // needs no closing call.
  if (!keep_.stallTeardownApplies(&*live)) return false;

  auto granted = app_.IPC().BeginRecoverySwitch(
      run.ctx, ipc::BeginRecoverySwitchParams{.recoveryGeneration = st.recoveryGeneration, .nodeId = live->NodeID});
  // Filled before the claim is tested, because a refusal also carries the generation that
  // watchStall has to name next.
  if (granted && answered) *answered = *granted;
  if (!granted || !granted->recoveryActionClaimed) return false;
  claimed = true;
  run.origin = *live;
  run.handoff = true;
  run.ladderID = recovery_.ladderBegin("in_session_stall", recovery_.ladderLevelForStall(*live), originOf(*live));
  // From here the service is owed an EndRecoverySwitch. As the last handler declared, this runs
  // first, while the run is still begun and before the exit handler releases the connect run.
  AtExit closing{[&] { closeSwitch(run); }};

  run.pool = live->AutoPool;
  // A stop without a recovery stop reason would make the service drop the backup it just
  // saved, and with it the switch: EndRecoverySwitch would be ignored and nothing restored.
  if (auto stopped = app_.IPC().StopTunnel(run.ctx, ipc::StopTunnelParams{.attemptId = "", .reason = "auto-switch"});
      !stopped) {
    return true;
  }
  // Stop answers an error, so a true value is the failure here, the reverse of the result tested
  // above.
  if (app_.ProxyAdapter().Stop(run.ctx)) return true;
  if (!freshOrigin(run)) return true;
  handOver(run);
  // reconnect has two ways to fail: false means it has already settled the matter itself, true
  // with err set means a failed attempt that still has to be reported.
  Error err;
  if (!reconnect(run, err)) return true;
  if (err) {
    reportSwitchFailure(run, err);
    return true;
  }
  finishSwitched(run);
  return true;
}

// The ladder's intent ends only for errors that carry an end reason; the tunnel is stopped in
// either case.
void RecoverySwitch::endByPolicy(Run& run, const Error& err) {
  if (auto reason = ladderIntentEndReason(err)) recovery_.ladderEndIntent(*reason);
  recovery_.policyStopTunnel(run.ctx, policyDisconnectReason(err));
}

// Fetches the origin's settings and the list again while the tunnel is down, and answers whether
// the switch may go on. An automatic switch gives up on any failed query. A manual one goes on
// without the answer unless the error ends the intent, the run was cancelled, the user
// disconnected or the connection is gone.
bool RecoverySwitch::freshOrigin(Run& run) {
  const ActiveConnection& live = run.origin;
  auto [changed, usable, refreshErr] = refreshStalledOriginErr(run.ctx, live);
  run.changed = changed;
  if (!usable) {
    if (!run.manual || run.ctx.Err() || core_.control().userDisconnected() || !core_.live().current()) return false;
    if (ladderIntentEndReason(refreshErr)) {
      endByPolicy(run, refreshErr);
      return false;
    }
    recovery_.ladderEvent("quota_unknown_allowed", {{"ladder_id", run.ladderID}, {"query", "config"}});
  }
  if (run.ctx.Err() || core_.control().userDisconnected()) return false;

  auto [snap, snapErr] = app_.Servers().snapshot(run.ctx, true);
  if (snapErr) {
    if (ladderIntentEndReason(snapErr)) {
      if (run.manual) endByPolicy(run, snapErr);
      return false;
    }
    // The snapshot can come with both a list and an error. A manual switch uses such a list and
    // records that the query failed.
    if (!run.manual || !snap) return false;
    recovery_.ladderEvent("quota_unknown_allowed", {{"ladder_id", run.ladderID}, {"query", "grouped"}});
  }
  if (!snap) return false;
  if (Error e = app_.connectionBlockedByConfig()) {
    recovery_.policyStopTunnel(run.ctx, policyDisconnectReason(e));
    return false;
  }
  run.snap = snap;
  run.found = ladderFindServer(*snap, live.NodeID);
  if (!run.pool.empty()) {
    // autoAvailable is tested first because the next operand dereferences AutoSelect. The list
    // must still offer the very pool the origin came from.
    if (!recovery_.autoAvailable(*snap) || snap->response.AutoSelect->Pool != run.pool) return false;
  } else if (!run.found) {
    return false;
  }
  if (run.found) {
    // Only an error that forbids recovery stops the switch; other authorization errors let it go
    // on.
    if (Error e = core_.authorizeNode(*snap, *run.found); e && connection::prohibitedRecoveryError(e)) {
      endByPolicy(run, e);
      return false;
    }
  }
  return true;
}

// Takes the live connection down and opens the episode that carries its disconnect report until
// the backend has it.
void RecoverySwitch::handOver(Run& run) {
  const ActiveConnection& live = run.origin;
  // With a changed endpoint the stall was seen on settings no longer current, so it isn't held
  // against the node.
  if (!run.manual && !run.changed) app_.FailureMemory().Record(live.NodeID);
  const base::Time stallStart = keep_.stallStartedAt();
  if (health_) health_->reportStallObservation(stallStart, live, run.status);

  // Set even if take finds nothing, so that closeSwitch doesn't send a second report for the same
  // connection.
  run.reported = true;
  run.taken = core_.live().take();
  if (run.taken) {
    run.report = core_.disconnectRequest(*run.taken, 0, 0, "auto_switch");
    // The episode gets the report before it is sent. If sending fails, the report stays there and
    // reconnect has to settle it; if it succeeds, it is cleared just below.
    beginAutoSwitch(stallStart, run.report, *run.taken);
    if (!core_.queue().reportWithQueue(run.ctx, *run.report).err) {
      auto lk = keep_.lock();
      if (episode_) episode_->disconnect.reset();
    }
  }
}

// Chooses one of three ways: a pool origin with new settings is tried again itself, a pool origin
// with unchanged settings goes through auto-select, and a chosen node goes through the ladder's
// stall switch. False means the failure has been dealt with here, true leaves the result in err.
bool RecoverySwitch::reconnect(Run& run, Error& err) {
  const ActiveConnection& live = run.origin;
  const bool pool = !run.pool.empty();
  const base::Context switchCtx = base::WithValue<connection::AutoSwitchKey>(run.ctx, true);
  if (pool && run.changed) {
    std::optional<api::DisconnectRequest> pending;
    {
      // The report is copied under the lock and settled outside it, since settling talks to the
      // backend.
      auto lk = keep_.lock();
      if (episode_) pending = episode_->disconnect;
    }
    if (pending) {
      if (Error e = core_.queue().settle(run.ctx, *pending)) {
        // A missing network is a pause and not a failed switch: with handoff cleared, closeSwitch
        // doesn't start the retry loop and may bring the origin back instead.
        if (awaitingNetwork(e)) {
          run.handoff = false;
          (void)recovery_.ladderFinish(run.ladderID, "superseded");
          awaitNetworkForAutoSwitch(live);
          return false;
        }
        // An unconfirmed disconnect rules out the connect below, which runs only while err is
        // empty.
        err = e;
      } else {
        auto lk = keep_.lock();
        if (episode_) episode_->disconnect.reset();
      }
    }
    if (!err) {
      if (!run.found) {
        err = errOriginMissingFromSnapshot;
      } else {
        err = core_.connectSequence(switchCtx, *run.snap, {*run.found}, true).second;
      }
    }
    // Set before the result is known; it is read only by finishSwitched, which runs after a
    // success.
    run.same = run.changed;
  } else if (pool) {
    // runAutoSwitch goes without the connect-run lock, and lockHeld keeps the exit handler from
    // unlocking again.
    core_.unlockConnectRun();
    run.lockHeld = false;
    err = runAutoSwitch(run.ctx, run.pool);
  } else {
    if (core_.networkUnavailable()) {
      recovery_.recordStability("manual_switch_waiting_network", &live, std::nullopt);
      // handoff is still set, so closeSwitch passes the run to the retry loop.
      return false;
    }
    if (!settleManualSwitchDisconnect(run.ctx, run.taken, run.report)) return false;
    auto out = retry_.ladderManualStallSwitch(run.ctx, run.ladderID, *run.snap, *run.found, live, run.changed);
    err = out.second;
    run.connectedNode = out.first.NodeID;
    // Unlike the pool branch, the ladder may have ended on another node even though the origin's
    // settings changed, so the node is compared too.
    run.same = run.changed && !err && run.connectedNode == live.NodeID;
  }
  return true;
}

void RecoverySwitch::finishSwitched(Run& run) {
  const ActiveConnection& live = run.origin;
  run.success = true;
  // Without the pool the next stall would look like a chosen node's, and an automatic switch would
  // skip it.
  if (!run.pool.empty()) core_.live().update([&](ActiveConnection& c) { c.AutoPool = run.pool; });
  // ladderManualSwitched is for a real move to another node; a reconnect to the origin gets just
  // the recovery record.
  if (run.same) {
    recovery_.recordStabilityRecovered("switched");
  } else if (run.manual) {
    recovery_.ladderManualSwitched(run.ctx, live.NodeID, run.connectedNode);
  }
  {
    auto lk = keep_.lock();
    ++keep_.rec_.count;
    keep_.rec_.stableSince = clock_.Now();
    keep_.rec_.finishedGeneration = run.status.recoveryGeneration;
  }
  keep_.postRecoveryActivity("keep_connected_recovery_result", run.status.recoveryTrigger, "switched",
                             keep_.activityVariant());
  if (!run.manual) (void)finishAutoSwitch({});
}

void RecoverySwitch::reportSwitchFailure(Run& run, const Error& err) {
  // The episode is kept and no failure is recorded, because the switch is only paused until the
  // network returns.
  if (!run.manual && awaitingNetwork(err)) {
    run.handoff = false;
    (void)recovery_.ladderFinish(run.ladderID, "superseded");
    awaitNetworkForAutoSwitch(run.origin);
    return;
  }
  if (connection::prohibitedRecoveryError(err)) {
    if (auto reason = ladderIntentEndReason(err)) recovery_.ladderEndIntent(*reason);
    // On Background, so that the switch's expired limit can't cut the stop short.
    recovery_.policyStopTunnel(base::Background(), policyDisconnectReason(err));
  }
  if (!run.manual) core_.manualResult(run.ctx, err);
  app_.writeDiagnosticLog("keep_connected switch failed: " + err.Message());
  if (!run.manual) (void)finishAutoSwitch(err);
}

// Finishes a claimed switch in a fixed order: report an origin still live, restore the origin if
// the switch only waits for the network, tell the service, then settle the ladder run. It has a
// time limit of its own because run.ctx may have expired.
void RecoverySwitch::closeSwitch(Run& run) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSwitchCloseLimit, &clock_);
  AtExit end{cancel};
  bool cancelled;
  {
    auto lk = keep_.lock();
    cancelled = keep_.rec_.cancelled;
  }
  // Stays empty unless the switch succeeded or the origin is restored, so the service learns from
  // it whether a connection stands.
  std::string connectionID;
  if (run.success) {
    if (auto c = core_.live().current()) connectionID = c->ConnectionID;
  }
  const bool noPool = run.origin.AutoPool.empty();
  const bool keep = keep_.keepConnectedEnabled();
  auto sameIntent = [&] {
    return !core_.control().userDisconnected() && core_.control().currentEpoch() == run.epoch;
  };
  // The switch failed before handOver. If StopTunnel failed, for example, reported is false and
  // handoff is true: the live connection is taken and reported as "stalled", the restore below is
  // skipped, and the run goes to the retry loop.
  if (!run.success && !cancelled && !run.reported && (run.handoff || noPool || keep) && sameIntent()) {
    if (auto taken = core_.live().take()) {
      (void)core_.queue().reportWithQueue(ctx, core_.disconnectRequest(*taken, 0, 0, "stalled"));
    }
    run.reported = true;
  }
  // Only a switch paused for the network gets here, as nothing else clears handoff. A pool origin
  // also needs keep-connected on. Its disconnect was already reported, so the backend must open a
  // new connection for it.
  if (!run.success && !cancelled && run.reported && !run.handoff && (noPool || keep) && sameIntent()) {
    api::ConnectRequest req;
    req.NodeID = run.origin.NodeID;
    req.Product = app_.Identity().Product;
    req.Platform = app_.Identity().Platform;
    req.AppVersion = app_.Identity().AppVersion;
    req.DeviceID = run.origin.DeviceID;
    if (app_.AppConfig()->Flags().ConnectionOwnershipEnabled) req.RequestID = ids::NewUUID();
    std::optional<api::ConnectResponse> got;
    const Error e = app_.authed(ctx, app::EndpointClass::Write, [&](const base::Context& c) -> Error {
      auto r = app_.ConnectionAPI().ReportConnect(c, req);
      if (!r) return r.error();
      got = std::move(*r);
      return {};
    });
    // An empty status passes as connected, an empty connection id doesn't. On failure connectionID
    // stays empty and the pause remains.
    if (e || !got || (!got->Status.empty() && got->Status != "connected") || got->ConnectionID.empty()) {
      app_.writeDiagnosticLog("keep_connected original connect report unavailable; keeping tunnel blocked");
    } else {
      // The same line under a new backend connection: the ids and the start time are replaced and
      // the rest is kept.
      ActiveConnection again = run.origin;
      again.ConnectionID = got->ConnectionID;
      again.RequestID = req.RequestID;
      again.StartedAt = clock_.Now();
      if (publishRecoveryConnection(run.ctx, again, run.epoch)) {
        connectionID = again.ConnectionID;
        // The origin is live again under the service's restored session: the switch no
        // longer waits for the network, and a pause left beside the live connection would
        // keep the watchdog and the network watch from ever looking after it.
        core_.network().clearPause(run.origin.NodeID);
        dropAutoSwitch();
      } else {
        // The intent changed or the run ended while the backend answered, so the connection it
        // just opened is closed again.
        core_.queueDisconnectAsync(core_.disconnectRequest(again, 0, 0, "user"));
      }
    }
  }
  (void)app_.IPC().EndRecoverySwitch(ctx, ipc::EndRecoverySwitchParams{.recoveryGeneration = run.status.recoveryGeneration,
                                                                      .nodeId = run.origin.NodeID,
                                                                      .connectionId = connectionID,
                                                                      .success = run.success});
  // The service has been told by now; what follows concerns the ladder run of a failed switch.
  if (run.success) return;
  if (cancelled || !sameIntent()) {
    (void)recovery_.ladderFinish(run.ladderID, "superseded");
    return;
  }
  if (run.handoff) {
    // A chosen node's episode ends here, while a pool's stays for the attempts that follow.
    if (noPool) dropAutoSwitch();
    recovery_.ladderHandoffS3(run.ladderID, run.epoch, originOf(run.origin));
  }
}

// Makes c live unless the run was cancelled, the user disconnected or the epoch moved on. After
// false the caller still has to close c at the backend.
bool RecoverySwitch::publishRecoveryConnection(const base::Context& ctx, const ActiveConnection& c, uint64_t epoch) {
  if (ctx.Err() || core_.control().userDisconnected() || core_.control().currentEpoch() != epoch) return false;
  core_.live().set(c);
  return true;
}

// Answers whether the endpoint changed, whether the origin is still usable, and the error. Usable
// can be false with no error, when the user disconnected or the live connection went away.
std::tuple<bool, bool, Error> RecoverySwitch::refreshStalledOriginErr(const base::Context& parent,
                                                                      const ActiveConnection& c) {
  {
    // Held to 5 seconds and its answer is dropped. The state is checked again afterwards because
    // the user may have acted in the meantime.
    auto [tctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(5), &clock_);
    (void)core_.GetTrafficState(tctx);
    cancel();
  }
  if (parent.Err() || core_.control().userDisconnected() || !core_.live().current()) return {false, false, {}};
  auto [ctx, cancel] = base::WithTimeout(parent, kOriginRefreshLimit, &clock_);
  AtExit end{cancel};
  const api::ServerService servers(app_.APIClient());
  std::string fetched;
  Error err;
  for (;;) {
    err = app_.authed(ctx, app::EndpointClass::Write, [&](const base::Context& cc) -> Error {
      auto r = servers.FetchConfig(cc, c.NodeID);
      if (!r) return r.error();
      fetched = connection::endpointFingerprint(*r);
      return {};
    });
    // Only network errors are tried again. When the limit runs out, the sleep ends the loop and
    // the last network error is the answer.
    if (!err || !api::IsNetworkError(err) || core_.control().userDisconnected()) break;
    if (clock_.Sleep(ctx, kOriginRefreshRetry)) break;
  }
  // An origin without a recorded endpoint counts as unchanged, since there is nothing to compare
  // with.
  const bool changed = !err && !c.Endpoint.empty() && fetched != c.Endpoint;
  const bool usable = !err && !core_.control().userDisconnected() && core_.live().current().has_value();
  return {changed, usable, err};
}

// Replaces any earlier episode, along with a report still waiting in it.
void RecoverySwitch::beginAutoSwitch(base::Time since, std::optional<api::DisconnectRequest> report,
                                     const ActiveConnection& old) {
  auto lk = keep_.lock();
  episode_ = AutoSwitchEpisode{.old = old, .since = since, .disconnect = std::move(report)};
}

bool RecoverySwitch::autoSwitchPending() {
  auto lk = keep_.lock();
  return episode_.has_value();
}

void RecoverySwitch::dropAutoSwitch() {
  auto lk = keep_.lock();
  episode_.reset();
}

// Returns a copy, so the caller can read it without the lock.
std::optional<AutoSwitchEpisode> RecoverySwitch::episode() {
  auto lk = keep_.lock();
  return episode_;
}

// Confirms the old connection's disconnect before a new one is asked for. If that fails, the
// report stays in the episode for a later attempt.
Error RecoverySwitch::runAutoSwitch(const base::Context& ctx, const std::string& pool) {
  std::optional<api::DisconnectRequest> pending;
  std::optional<ActiveConnection> old;
  {
    auto lk = keep_.lock();
    if (episode_) {
      pending = episode_->disconnect;
      old = episode_->old;
    }
  }
  if (pending) {
    if (Error e = core_.queue().settle(ctx, *pending)) {
      app_.writeDiagnosticLog("auto_switch disconnect unconfirmed: " + e.Message());
      return e;
    }
    auto lk = keep_.lock();
    // Tested again because the episode may have been dropped while the lock was free.
    if (episode_) episode_->disconnect.reset();
  }
  // Also recorded when nothing was pending, as handOver then got the report through at once.
  if (old) {
    recovery_.recordStability("backend_disconnect_confirmed", &*old, Fields{{"disconnect_reason", "auto_switch"}});
  }
  return recovery_.autoSelect()
      .connectAutoPool(base::WithValue<connection::AutoSwitchKey>(ctx, true), kAutoTriggerReconnect, pool)
      .second;
}

// Writes the episode's closing records and forgets it. False means nothing was written: the
// network is missing, there is no episode, or another call is already finishing it.
bool RecoverySwitch::finishAutoSwitch(const Error& err) {
  if (awaitingNetwork(err)) return false;
  std::optional<AutoSwitchEpisode> ep;
  {
    auto lk = keep_.lock();
    if (!episode_ || episode_->finishing) return false;
    // Set under the lock, so that of two calls at once one writes the records.
    episode_->finishing = true;
    ep = episode_;
  }
  AtExit forget{[&] {
    auto lk = keep_.lock();
    // An episode begun meanwhile has another start or connection and must survive this cleanup.
    if (episode_ && episode_->finishing && episode_->since.Equal(ep->since) &&
        episode_->old.ConnectionID == ep->old.ConnectionID) {
      episode_.reset();
    }
  }};
  // The stall start is the service's; a clock read a little ahead of ours counts as no time.
  const int64_t elapsed = std::max<int64_t>(0, recoveryMs(clock_.Since(ep->since)));
  // The failure is recorded against the old connection, the recovery further down against the one
  // now live. The stall start is cleared only after a success.
  if (err) {
    recovery_.recordStability("connection_recovery_failed", &ep->old,
                              Fields{{"elapsed_ms", elapsed},
                                     {"disconnect_reason", "auto_switch"},
                                     {"network_type", recovery_.currentNetworkType()}});
    recovery_.trackStability("connection_recovery_failed", &ep->old,
                             {{"elapsed_ms", elapsed}, {"disconnect_reason", "auto_switch"}});
    return true;
  }
  {
    auto lk = keep_.lock();
    keep_.stallSince_ = {};
  }
  std::string method = recovery_.ladderConnectedMethod();
  if (method.empty()) method = "auto_switch";
  const std::optional<ActiveConnection> now = core_.live().current();
  const ActiveConnection* c = now ? &*now : nullptr;
  recovery_.recordStability("connection_recovered", c, Fields{{"recovery_ms", elapsed}, {"method", method}});
  recovery_.trackStability("connection_recovered", c, {{"recovery_ms", elapsed}, {"method", method}});
  return true;
}

// True when there was nothing to take down or the disconnect is confirmed; false stops the switch
// before it connects anew.
bool RecoverySwitch::settleManualSwitchDisconnect(const base::Context& ctx, const std::optional<ActiveConnection>& old,
                                                  const std::optional<api::DisconnectRequest>& report) {
  if (!old || !report) return true;
  // The episode is dropped on success and failure alike, since a chosen node's switch needs it
  // just for this settlement.
  AtExit forget{[this] { dropAutoSwitch(); }};
  bool pending;
  {
    auto lk = keep_.lock();
    pending = episode_ && episode_->disconnect;
  }
  if (pending) {
    if (Error e = core_.queue().settle(ctx, *report)) {
      if (awaitingNetwork(e)) {
        recovery_.recordStability("manual_switch_waiting_network", &*old, std::nullopt);
      } else {
        app_.writeDiagnosticLog("manual switch disconnect unconfirmed: " + e.Message());
      }
      return false;
    }
  }
  recovery_.recordStability("backend_disconnect_confirmed", &*old, Fields{{"disconnect_reason", "auto_switch"}});
  return true;
}

// The pool is parked with the node, so the pause still shows whether auto-select or a chosen node
// was waiting.
void RecoverySwitch::awaitNetworkForAutoSwitch(const ActiveConnection& c) {
  app_.writeDiagnosticLog("auto_switch waiting for network");
  core_.network().parkForNetwork(c.NodeID, c.AutoPool);
}

void RecoverySwitch::finishManualStallSwitch(const base::Context&, const std::string& nodeID) {
  std::string node = nodeID;
  if (node.empty()) {
    if (auto c = core_.live().current()) node = c->NodeID;
  }
  // The store's own setter, not the front end's: the switch is recovery's, and analytics must not
  // count it as the user turning auto-select off.
  if (!node.empty()) {
    // A failure is only logged, as the connection has already moved.
    if (Error e = core_.mode().set("manual", node)) {
      app_.writeDiagnosticLog("manual switch selection not updated: " + e.Message());
    }
  }
  auto lk = keep_.lock();
  keep_.switchNoticeNode_ = node;
  // This form takes the lock already held; Recovery's method of the same name takes the lock
  // itself.
  keep_.recordStabilityRecovered(lk, "switched");
}

void RecoverySwitch::startWatchStall(base::Time start, base::Duration window, base::Duration poll,
                                     const ActiveConnection& watched, const ipc::StatusResult& first) {
  // Counted before the task starts, so a watcher still waiting to run is included; a refused task
  // is taken off again.
  ++watchers_;
  if (!tasks_.Go([this, start, window, poll, watched, first] {
        watchStall(start, window, poll, watched, first);
        --watchers_;
      })) {
    --watchers_;
  }
}

// Follows one stall in two phases: until start plus window it polls whether the service recovers
// by itself, after that it claims a switch again and again. It ends when the connection or the
// episode changes, the service recovers, a claim is granted or close is called.
void RecoverySwitch::watchStall(base::Time start, base::Duration window, base::Duration poll,
                                const ActiveConnection& watched, ipc::StatusResult last) {
  // Counted from the stall, not from now: with a 30-second window, a watcher started 10 seconds
  // into the stall polls for 20.
  const base::Time deadline = start.Add(window);
  bool seenRecovering = false, wroteBegin = false, wroteUnclaimed = false;
  auto watching = [&] {
    auto c = core_.live().current();
    return c && c->ConnectionID == watched.ConnectionID && keep_.stallEpisodeActive(start);
  };
  while (!life_.Err()) {
    if (!watching()) return;
    const base::Time now = clock_.Now();
    if (now.Before(deadline)) {
      // The shorter of the two limits, so that a slow answer can't hold the watcher past the
      // deadline.
      auto [ctx, cancel] = base::WithTimeout(life_, std::min(deadline.Sub(now), kStallStatusLimit), &clock_);
      auto st = app_.IPC().GetStatus(ctx);
      cancel();
      // The status call took time; an answer for a connection no longer watched must not be used.
      if (!watching()) return;
      if (st) {
        last = *st;
        keep_.observeRecoveryNow(*st, false, start);
        // Connected alone proves nothing, since the service may not have noticed the stall yet.
        // Only connected after recovering counts as recovered.
        if (st->recovering) {
          seenRecovering = true;
        } else if (seenRecovering && st->status == ipc::StatusConnected) {
          return;
        }
      }
    } else if (!core_.networkUnavailable()) {
      const std::optional<ActiveConnection> c = core_.live().current();
      if (!keep_.stallTeardownApplies(c ? &*c : nullptr)) return;
      if (!wroteBegin) {
        wroteBegin = true;
        Fields f{{"stalled_ms", recoveryMs(clock_.Since(start))}};
        if (const auto& src = app_.NetworkSource()) {
          const networkstatus::State s = src->Snapshot();
          f["net_known"] = s.Known;
          f["net_available"] = s.Available;
          f["net_internet"] = s.Internet;
        }
        recovery_.recordStability("manual_switch_begin", &*c, std::move(f));
      }
      ipc::StatusResult answered;
      // Keeps the known generation if recoverySwitch returns before the service has answered.
      answered.recoveryGeneration = last.recoveryGeneration;
      if (recoverySwitch(true, last, &answered)) return;
      // The service raises its generation after failed restarts and grants only the current
      // one: the next claim names the generation it just answered with.
      last.recoveryGeneration = answered.recoveryGeneration;
      if (!wroteUnclaimed) {
        wroteUnclaimed = true;
        recovery_.recordStability("manual_switch_unclaimed", &*c, std::nullopt);
      }
      if (clock_.Sleep(life_, kStallClaimEvery)) return;
      continue;
    }
    if (clock_.Sleep(life_, poll)) return;
  }
}

// The user's tap on a blocked line: stops the tunnel but keeps the kill switch's block, then
// connects anew. The origin is tried first if its settings changed, then the S1 and S2 levels.
std::pair<ConnectResult, Error> RecoverySwitch::SwitchBlockedLine(const base::Context& parent) {
  if (!core_.lockConnectRun(false)) {
    AppError busy;
    busy.Kind = "service_unavailable";
    busy.MessageText = "connection already in progress";
    return {{}, busy.Err()};
  }
  AtExit unlock{[this] { core_.unlockConnectRun(); }};
  const std::optional<ActiveConnection> live = core_.live().current();
  if (!keep_.blockedSwitchPromptVisible() || !live) {
    AppError none;
    none.Kind = "service_unavailable";
    none.MessageText = "no blocked line to switch";
    return {{}, none.Err()};
  }
  const ActiveConnection origin = *live;
  // Saved before the stop and put back after a success, so the stall keeps its true start whatever
  // happens to it between.
  const base::Time episodeStart = keep_.stallStartedAt();
  recovery_.recordStability("blocked_switch_tapped", &origin, Fields{{"stalled_ms", recoveryMs(clock_.Since(episodeStart))}});

  // A running climb is taken out of the ladder before the stop, so that it can be reattached
  // afterwards and go on under its id.
  std::optional<LadderRun> detached;
  if (recovery_.ladder().snapshot().Active) {
    const uint64_t active = recovery_.ladder().snapshot().ID;
    (void)recovery_.ladderAdvance(active, kLevelS1);
    detached = recovery_.ladder().finish(active).first;
  }
  Error finalErr;
  // Writes the exit record of a detached run that was not reattached. An end reason that is blank
  // after trimming becomes "intent_ended:other".
  AtExit exitDetached{[&] {
    if (!detached) return;
    auto reason = ladderIntentEndReason(finalErr);
    if (reason) {
      std::string r = base::TrimSpace(*reason);
      recovery_.recordLadderExit(*detached, "intent_ended:" + (r.empty() ? std::string("other") : r));
    } else {
      recovery_.recordLadderExit(*detached, "superseded");
    }
  }};
  // Failures go through here because the exit handlers read finalErr; a plain return would leave
  // them without the cause.
  auto fail = [&](Error e) -> std::pair<ConnectResult, Error> {
    finalErr = e;
    return {{}, e};
  };

  const uint64_t epoch = core_.control().currentEpoch();
  // The user's stop, without the release of the kill switch's block: this is the one case
  // the block is on for, and the line must stay closed while it moves and after a failed move.
  if (auto stopped = core_.stopTunnelAsUser(parent, "user", false); !stopped) return fail(stopped.error());
  // The user's stop is expected to have raised the epoch by one: if it was 7 before, the run is
  // begun for 8.
  auto begun = core_.control().beginRun(parent, true, epoch + 1);
  if (!begun) return fail(begun.error());
  AtExit releaseRun{begun->release};
  // Always a record of its own: the tap is the user's choice of a new connect.
  std::shared_ptr<connection::ReportingConnect> reporting;
  const base::Context ctx = core_.beginReportingConnect(begun->ctx, "manual", &reporting);
  AtExit reportFailure{[&] { core_.reportingConnectFailed(ctx, reporting, finalErr); }};

  if (Error e = app_.APIClient()->CheckNetwork(ctx)) return fail(core_.network().networkFailure(e).Err());
  if (auto s = app_.Session().EnsureSession(ctx); !s) return fail(wrapError(core_.classifyFailure(ctx, s.error())));
  auto [snap, snapErr] = app_.Servers().snapshot(ctx, true);
  // An error counts here even when a list came with it, unlike in freshOrigin.
  if (snapErr || !snap) {
    return fail(wrapError(core_.classifyFailure(ctx, snapErr ? snapErr : errors::New("server list unavailable"))));
  }
  const api::GroupedServer* found = ladderFindServer(*snap, origin.NodeID);
  if (!found) {
    AppError missing;
    missing.Kind = "node_not_found";
    missing.MessageText = "node not found";
    missing.NodeID = origin.NodeID;
    return fail(missing.Err());
  }
  const api::GroupedServer originServer = *found;

  uint64_t id = 0;
  if (detached && recovery_.ladder().reattach(detached)) {
    id = detached->ID;
    // Emptied so that exitDetached doesn't also record an exit for the run that now goes on.
    detached.reset();
    recovery_.ladderEvent("ladder_merged", {{"ladder_id", id}, {"trigger", "blocked_switch_tap"}});
  } else {
    id = recovery_.ladderBegin("blocked_switch_tap", kLevelS1, originOf(origin));
  }
  const bool changed = retry_.refreshedOriginEndpoint(ctx, origin.NodeID, origin.Endpoint);
  recovery_.ladderEvent("fresh_config_changed", {{"ladder_id", id}, {"changed", changed}});

  // Starting from "no candidate", which isn't terminal, sends an origin with unchanged settings
  // straight to S1.
  ConnectOutcome out{{}, errRecoveryLadderNoCandidate};
  if (changed) {
    recovery_.recordStability("blocked_switch_reconfigure_origin", &origin, std::nullopt);
    out = core_.connectSequence(ctx, *snap, {originServer}, false);
  }
  if (out.second && !ladderTerminal(ctx, out.second)) {
    // With unchanged settings the stall counts against the node before S1 looks for candidates.
    if (!changed) app_.FailureMemory().Record(origin.NodeID);
    out = recovery_.ladderS1(ctx, id, *snap, false, originServer);
    if (out.second && !ladderTerminal(ctx, out.second)) {
      out = recovery_.ladderS2(ctx, id, *snap, true, "", originServer);
    }
  }
  if (!out.second) {
    {
      auto lk = keep_.lock();
      keep_.stallSince_ = episodeStart;
    }
    recovery_.ladderManualSwitched(ctx, origin.NodeID, out.first.NodeID);
    return out;
  }
  finalErr = out.second;
  if (auto reason = ladderIntentEndReason(out.second)) {
    recovery_.ladderEndIntent(*reason);
  } else if (ctx.Err() || core_.control().userDisconnected()) {
    (void)recovery_.ladderFinish(id, "superseded");
  } else {
    (void)recovery_.ladderFinish(id, "intent_ended:killswitch_switch_failed");
  }
  // The ladder's internal result becomes an error the front end can show and retry; other errors
  // pass unchanged.
  if (out.second == errRecoveryLadderNoCandidate || errors::Is(out.second, errRecoveryLadderNoCandidate)) {
    AppError failed;
    failed.Kind = "probe_failed";
    failed.NetworkCode = "V1";
    failed.HelpID = 47;
    failed.MessageText = "节点暂时无法连接";
    failed.TriedNodes = 1;
    failed.Retryable = true;
    return {{}, failed.Err()};
  }
  return {{}, out.second};
}

}  // namespace ormel::desktop::recovery
