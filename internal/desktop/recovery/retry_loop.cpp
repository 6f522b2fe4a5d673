/*
 * Restores a lost or failed connection by repeating rounds of connect attempts in the background.
 * A loop belongs to one run id and one connection epoch: it waits out a growing delay, takes the
 * connect-run lock, runs a round, and leaves once the round says stop or the run is no longer its
 * own. Loops are started by a handoff after a failed first connect, or by a watchdog that looks
 * for an intent to stay connected which nothing is serving. The run's level, round, tried nodes
 * and next retry time live in the ladder object held by Recovery, which status queries read and
 * through which a manual retry wakes the waiting loop.
 */
#include "internal/desktop/recovery/retry_loop.h"

#include "internal/api/server_info.h"
#include "internal/api/service_servers.h"
#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/policy.h"

namespace ormel::desktop::recovery {

namespace errors = base::errors;
using base::Error;
using connection::ActiveConnection;
using Fields = nlohmann::json::object_t;

// The result points into snap, so it is valid only as long as that snapshot lives. The first match
// wins, and null means the node is not listed.
const api::GroupedServer* ladderFindServer(const ServerSnapshot& snap, std::string_view nodeID) {
  for (const auto& s : snap.response.Servers) {
    if (app::NodeID(s) == nodeID) return &s;
  }
  return nullptr;
}

namespace {

// Indexed by round, with the last entry repeating: round 0 waits 30 seconds, round 3 and later
// ones 300.
const base::Duration kSchedule[] = {std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120),
                                    std::chrono::seconds(300)};

// Releases the connect-run lock when the scope ends.
struct RunLockRelease {
  // The lock must already be held when this is built, because the destructor unlocks without
  // checking.
  connection::Core& core;
  ~RunLockRelease() { core.unlockConnectRun(); }
};

}  // namespace

// A probe failure can arrive as the sentinel error or as an AppError of that kind; both get the
// same label.
std::string ladderResultLabel(const Error& err) {
  if (!err) return "connected";
  if (errors::Is(err, connection::ErrProbeFailed)) return "probe_failed";
  const auto* a = errors::As<AppError>(err);
  return a && a->Kind == "probe_failed" ? "probe_failed" : "failed";
}

LadderRetry::LadderRetry(App& app, connection::Core& core, Recovery& recovery, KeepConnected& keep)
    : app_(app), core_(core), recovery_(recovery), keep_(keep), clock_(app.Clock()) {
  // Parent of the loop contexts and of the watchdog's wait, so one cancel reaches them all.
  std::tie(life_, lifeCancel_) = base::WithCancel(base::Background());
}

LadderRetry::~LadderRetry() { close(); }

void LadderRetry::close() {
  // Cancelled before the task group is closed, so that waiting loops and the watchdog see the end
  // and leave. The destructor comes through here too, so an explicit close() is followed by a
  // second one.
  lifeCancel_();
  tasks_.Close();
}

// Counts loops whose task is already executing; one that was queued but has not begun is not
// included yet.
size_t LadderRetry::loopsRunning() const { return loops_.load(); }

// An empty optional brings back the built-in schedule and poll. The mutex is needed because
// running loops read the timing from their own tasks.
void LadderRetry::setTimingOverride(std::optional<LadderTiming> t) {
  std::lock_guard lk(timingMu_);
  timing_ = std::move(t);
}

// Clamps n at both ends: with the built-in schedule -1 gives 30 seconds and 7 becomes index 3, 300
// seconds. An override with an empty retry list falls back to that schedule.
base::Duration LadderRetry::ladderDelay(int n) const {
  std::lock_guard lk(timingMu_);
  if (n < 0) n = 0;
  if (timing_ && !timing_->retry.empty()) {
    const auto& r = timing_->retry;
    return r[std::min<size_t>(static_cast<size_t>(n), r.size() - 1)];
  }
  return kSchedule[std::min<size_t>(static_cast<size_t>(n), std::size(kSchedule) - 1)];
}

// A zero or negative override is ignored: ladderWait would otherwise compute a due time of now and
// spin without sleeping.
base::Duration LadderRetry::ladderPoll() const {
  std::lock_guard lk(timingMu_);
  return timing_ && timing_->poll > base::Duration(0) ? timing_->poll : kLadderPoll;
}

// The origin is moved into the task because the loop outlives the caller's copy.
void LadderRetry::startLoop(uint64_t id, uint64_t epoch, bool first, LadderOrigin origin) {
  (void)tasks_.Go([this, id, epoch, first, origin = std::move(origin)] {
    ++loops_;
    runLadderRetryLoop(id, epoch, first, origin);
    --loops_;
  });
}

// When the run cannot advance to S3, no loop is started. Passing first as false makes the loop
// begin with the round 0 delay and leave S1 out of its rounds.
void LadderRetry::ladderHandoffS3(uint64_t id, uint64_t epoch, LadderOrigin origin) {
  if (!recovery_.ladderAdvance(id, kLevelS3)) return;
  startLoop(id, epoch, false, std::move(origin));
}

void LadderRetry::runLadderRetryLoop(uint64_t id, uint64_t epoch, bool first, LadderOrigin origin) {
  auto [ctx, cancel] = base::WithCancel(life_);
  // Attaching ties this loop's cancel function to the run and yields the signal for a manual
  // retry. If it is refused, the loop ends before any round.
  auto [retryNow, attached] = recovery_.ladder().attach(id, cancel);
  if (!attached) {
    cancel();
    return;
  }
  int n = 0;
  bool skipDelay = first;
  for (;;) {
    const base::Duration delay = skipDelay ? base::Duration(0) : ladderDelay(n);
    const base::Time deadline = clock_.Now().Add(delay);
    // Published before the wait, so that ladderStatusOutput can report the time left while the
    // loop sleeps.
    recovery_.ladder().setRetry(id, n, deadline);
    if (delay > base::Duration(0)) {
      recovery_.ladderEvent("ladder_retry_scheduled", {{"ladder_id", id}, {"round", n}, {"delay_ms", recoveryMs(delay)}});
    }
    auto [networkBack, alive] = ladderWait(ctx, id, epoch, deadline, retryNow);
    if (!alive) break;
    // Something else connected during the wait, so a round now would disturb a working connection.
    if (core_.live().current()) {
      (void)recovery_.ladderFinish(id, "superseded");
      break;
    }
    // Tells whether this round moves the schedule on. A delay of 60 seconds at n = 1 that is
    // served, or cut short by a manual retry, leads to n = 2; if the network came back during it,
    // n stays 1. An immediate round does not count either.
    bool advance;
    if (!core_.networkUnavailable()) {
      advance = !skipDelay && !networkBack;
    } else {
      // No round is spent while the network is down. The loop holds here until it returns and then
      // keeps the same delay step.
      if (!ladderWaitNetwork(ctx, id, epoch)) break;
      advance = false;
    }
    // Taken before the lock attempt, so the poll below is measured from the attempt itself.
    const base::Time tried = clock_.Now();
    if (core_.lockConnectRun(false)) {
      bool stop;
      {
        // The inner scope gives the lock back as soon as the round ends, before the loop goes on
        // to its next long wait.
        RunLockRelease release{core_};
        stop = ladderRetryRound(ctx, id, epoch, first, origin);
      }
      if (stop) break;
      // The round may have ended the run or seen another take its place; without this check the
      // loop would go on to work on a run that is not its own.
      const RunSnapshot run = recovery_.ladder().snapshot();
      if (!run.Active || run.ID != id) break;
      // Lets the next round try nodes that failed in this one.
      recovery_.ladder().resetTried(id);
      first = false;
      if (advance) ++n;
      skipDelay = false;
    } else {
      // Another connect holds the lock. Look again one poll later, without serving the whole delay
      // a second time.
      if (!ladderSleepUntil(ctx, tried.Add(ladderPoll()))) break;
      skipDelay = true;
    }
  }
  cancel();
}

// Returns {networkBack, alive}. Reaching the deadline or a manual retry gives {false, true}, a
// network that came back gives {true, true}, and a cancelled or superseded run gives {false,
// false}.
std::pair<bool, bool> LadderRetry::ladderWait(const base::Context& ctx, uint64_t id, uint64_t epoch,
                                             base::Time deadline, const RetrySignal& retryNow) {
  bool wasDown = core_.networkUnavailable();
  for (;;) {
    if (!ladderAlive(ctx, id, epoch)) return {false, false};
    const base::Time now = clock_.Now();
    if (!now.Before(deadline)) return {false, true};
    // Sleeps in slices so that liveness and the network are looked at in between. With a poll of 5
    // seconds and 12 left, the slices are 5, 5 and 2.
    const base::Time due = now.Add(std::min(ladderPoll(), deadline.Sub(now)));
    const size_t which = ladderWaitUntil(ctx, due, retryNow ? retryNow->Current() : base::Signal());
    if (which == 2 || ctx.Err()) return {false, false};
    if (which == 1) {
      // Rearmed so that this one request does not also cut short the next wait.
      retryNow->Rearm();
      recovery_.ladderEvent("ladder_retry_now", {{"ladder_id", id}});
      return {false, true};
    }
    const bool down = core_.networkUnavailable();
    // Only the change from down to up ends the wait early; a network that was up all along leaves
    // the delay untouched.
    if (wasDown && !down) {
      recovery_.ladderEvent("ladder_network_back", {{"ladder_id", id}});
      return {true, true};
    }
    wasDown = down;
  }
}

// Has no time limit of its own: it ends when the network is back or the run is no longer alive. A
// manual retry does not wake it.
bool LadderRetry::ladderWaitNetwork(const base::Context& ctx, uint64_t id, uint64_t epoch) {
  recovery_.ladderEvent("ladder_waiting_network", {{"ladder_id", id}});
  for (;;) {
    const base::Time looked = clock_.Now();
    if (!core_.networkUnavailable()) break;
    if (!ladderAlive(ctx, id, epoch)) return false;
    if (!ladderSleepUntil(ctx, looked.Add(ladderPoll()))) return false;
  }
  // Asked again because the loop above leaves on a working network without checking the run first.
  return ladderAlive(ctx, id, epoch);
}

// Returns the index of what fired: 0 for the due time, 1 for the nudge, 2 for the context. A due
// time already past gives 0 without a look at the context, which is why callers check ctx.Err() as
// well.
size_t LadderRetry::ladderWaitUntil(const base::Context& ctx, base::Time due, const base::Signal& nudged) const {
  const base::Duration left = due.Sub(clock_.Now());
  if (left <= base::Duration::zero()) return 0;
  auto timer = clock_.NewTimer(left);
  // A timer is armed from the time it is made: a clock that passed due meanwhile (a fake one
  // moved by another thread) would leave the wait a whole step past its end.
  if (!clock_.Now().Before(due)) {
    timer->Stop();
    return 0;
  }
  const size_t which = base::Signal::WaitAny({timer->C(), nudged, ctx.Done()});
  timer->Stop();
  return which;
}

bool LadderRetry::ladderSleepUntil(const base::Context& ctx, base::Time due) const {
  return ladderWaitUntil(ctx, due, base::Signal()) != 2 && !ctx.Err();
}

// More than a query: if the user disconnected or the epoch moved on, it also finishes the run as
// superseded. A cancelled context or a foreign run id returns false and leaves the ladder's state
// alone.
bool LadderRetry::ladderAlive(const base::Context& ctx, uint64_t id, uint64_t epoch) {
  if (ctx.Err()) return false;
  const RunSnapshot run = recovery_.ladder().snapshot();
  if (!run.Active || run.ID != id) return false;
  if (!core_.control().userDisconnected() && core_.control().currentEpoch() == epoch) return true;
  (void)recovery_.ladderFinish(id, "superseded");
  return false;
}

// Returns true in every case, so a round can pass it straight on as its stop result. The tunnel is
// stopped under a background context, since the round's own may be cancelled or out of time.
bool LadderRetry::endIntentAndStop(const Error& err) {
  recovery_.ladderEndIntent(ladderIntentEndReason(err).value_or("other"));
  recovery_.policyStopTunnel(base::Background(), policyDisconnectReason(err));
  return true;
}

// Returns true when the loop must stop: connected, superseded, or intent ended. False asks for
// another round. The caller must hold the connect-run lock.
bool LadderRetry::ladderRetryRound(const base::Context& loopCtx, uint64_t id, uint64_t epoch, bool first,
                                   const LadderOrigin& origin) {
  // The budget covers the whole round. When it runs out only the round's context ends, not
  // loopCtx.
  auto [roundCtx, cancelRound] = base::WithTimeout(loopCtx, kLadderRoundBudget, &clock_);
  struct CancelAtEnd {
    base::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancelRound};
  auto begun = core_.control().beginRun(base::WithValue<connection::ConnectionEpochKey>(roundCtx, epoch), false, epoch);
  if (!begun) {
    (void)recovery_.ladderFinish(id, "superseded");
    return true;
  }
  // Declared after cancelAtEnd and so destroyed before it: the run is released first, then the
  // round's context is cancelled.
  struct ReleaseRun {
    base::CancelFunc f;
    ~ReleaseRun() { f(); }
  } releaseRun{begun->release};
  const base::Context& ctx = begun->ctx;
  recovery_.ladderEvent("ladder_round", {{"ladder_id", id}, {"round", recovery_.ladder().snapshot().Round}});

  if (app_.APIClient()->CheckNetwork(ctx)) return false;
  if (Error e = app_.connectionBlockedByConfig()) return endIntentAndStop(e);
  if (auto s = app_.Session().EnsureSession(ctx); !s) {
    // Only an error that names an end reason gives up for good; other session failures wait for
    // the next round.
    if (ladderIntentEndReason(s.error())) return endIntentAndStop(s.error());
    return false;
  }
  // Queued disconnects are replayed before a new connect. The round is put off only if the replay
  // failed and the queue is still filled or cannot be read; a failure that left it empty does not
  // hold things up.
  if (auto pending = core_.queue().load(); pending && !pending->empty()) {
    const connection::DeliveryOutcome sent = core_.queue().replay(ctx);
    auto left = core_.queue().load();
    if (sent.err && (!left || !left->empty())) {
      recovery_.ladderEvent("ladder_disconnect_pending", {{"ladder_id", id}});
      return false;
    }
  }
  // A snapshot and an error can come together. Unless the error ends the intent, the round then
  // goes on with the snapshot it has.
  auto [snap, snapErr] = app_.Servers().snapshot(ctx, true);
  if (snapErr) {
    if (ladderIntentEndReason(snapErr)) return endIntentAndStop(snapErr);
    if (!snap) return false;
    recovery_.ladderEvent("quota_unknown_allowed", {{"ladder_id", id}, {"query", "grouped"}});
  }
  if (!snap) return false;

  const api::GroupedServer* found = ladderFindServer(*snap, origin.NodeID);
  const api::GroupedServer originServer = found ? *found : api::GroupedServer{};
  // Starts as a failure, so that if the origin is skipped or not authorized the later steps still
  // run.
  ConnectOutcome out{{}, errRecoveryLadderNoCandidate};
  const base::Context switchCtx = base::WithValue<connection::AutoSwitchKey>(ctx, true);

  // The origin node is tried first only for a manual choice that is still listed; a run with a
  // pool goes straight to the pool.
  if (origin.AutoPool.empty() && found) {
    if (Error e = core_.authorizeNode(*snap, originServer)) {
      if (ladderIntentEndReason(e)) return endIntentAndStop(e);
    } else {
      if (!origin.Endpoint.empty()) {
        // The comparison is only reported. The origin is tried whether or not its endpoint
        // changed.
        const bool changed = refreshedOriginEndpoint(ctx, origin.NodeID, origin.Endpoint);
        recovery_.ladderEvent("fresh_config_changed", {{"ladder_id", id}, {"changed", changed}});
      }
      recovery_.ladderEvent("candidate_pick", {{"ladder_id", id}, {"node_id", origin.NodeID}, {"source", "origin"}});
      out = core_.connectSequence(switchCtx, *snap, {originServer}, true);
      recovery_.ladderEvent("candidate_result",
                            {{"ladder_id", id}, {"node_id", origin.NodeID}, {"result", ladderResultLabel(out.second)}});
    }
  }
  // S1 belongs to the loop's first round; later rounds go from the origin directly to S2.
  if (first && out.second && !ladderTerminal(ctx, out.second) && origin.AutoPool.empty() && found) {
    out = recovery_.ladderS1(ctx, id, *snap, true, originServer);
  }
  if (out.second && !ladderTerminal(ctx, out.second)) {
    if (!origin.AutoPool.empty()) {
      (void)recovery_.ladderAdvance(id, kLevelS2);
      recovery_.ladderEvent("candidate_pick", {{"ladder_id", id}, {"source", "auto_select"}, {"pool", origin.AutoPool}});
      // The callback is optional; when it is unset the pool counts as having no candidate.
      out = runAutoPool ? runAutoPool(switchCtx, "auto_reconnect", origin.AutoPool)
                        : ConnectOutcome{{}, errRecoveryLadderNoCandidate};
    } else {
      out = recovery_.ladderS2(ctx, id, *snap, found != nullptr,
                               origin.Category == app::kCategoryFreeShared ? "free_shared" : "", originServer);
    }
  }

  if (out.second) {
    if (ladderIntentEndReason(out.second)) return endIntentAndStop(out.second);
    (void)recovery_.ladderAdvance(id, kLevelS3);
    // Checked with loopCtx on purpose: a round that used up its budget has a dead ctx, yet must
    // lead to another round instead of ending the loop.
    if (!ladderAlive(loopCtx, id, epoch)) return true;
    app_.writeDiagnosticLog("recovery ladder retry round failed: " + out.second.Message());
    return false;
  }
  if (!origin.AutoPool.empty()) {
    // Held only for this block, so the lock is released before the activity is posted below.
    auto lk = keep_.lock();
    keep_.recordStabilityRecovered(lk, "switched");
  } else {
    recovery_.ladderManualSwitched(ctx, origin.NodeID, out.first.NodeID);
  }
  keep_.postRecoveryActivity("keep_connected_recovery_result", "ladder", "switched", keep_.activityVariant());
  return true;
}

// True only when a config was fetched and its fingerprint differs. Missing input or a failed fetch
// counts as unchanged.
bool LadderRetry::refreshedOriginEndpoint(const base::Context& ctx, const std::string& nodeID,
                                          const std::string& endpoint) {
  if (nodeID.empty() || endpoint.empty()) return false;
  const api::ServerService servers(app_.APIClient());
  std::string fetched;
  const Error err = app_.authed(ctx, app::EndpointClass::Write, [&](const base::Context& c) -> Error {
    auto r = servers.FetchConfig(c, nodeID);
    if (!r) return r.error();
    fetched = connection::endpointFingerprint(*r);
    return {};
  });
  return !err && fetched != endpoint;
}

// Decides what follows a failed first connect: end the intent, finish the run, switch nodes
// through S2 now, or hand over to the background loop. The caller gets the outcome to show, which
// may be a success on another node.
ConnectOutcome LadderRetry::ladderInitialFailure(const base::Context& ctx, LadderTrace& trace,
                                                 const std::string& requested, ConnectOutcome outcome) {
  const uint64_t id = trace.id();
  const Error err = outcome.second;
  // The epoch carried by the context is preferred, so that a newer connect or disconnect shows up
  // as a mismatch further down.
  const auto carried = ctx.Value<connection::ConnectionEpochKey>();
  const uint64_t epoch = carried ? *carried : core_.control().currentEpoch();
  LadderOrigin origin = trace.origin();
  if (auto reason = ladderIntentEndReason(err)) {
    recovery_.ladderEndIntent(*reason);
    return outcome;
  }
  // A missing network is exempt even if terminal for this attempt, because the loop can wait for
  // it to return.
  if (ladderTerminal(ctx, err) && !awaitingNetwork(err)) {
    (void)recovery_.ladderFinish(id, "superseded");
    return outcome;
  }
  auto [snap, snapErr] = app_.Servers().snapshot(ctx, false);
  (void)snapErr;
  if (!snap) {
    ladderHandoffS3(id, epoch, origin);
    return outcome;
  }
  const api::GroupedServer* found = ladderFindServer(*snap, requested);
  if (found && app::IsWireGuardServer(*found)) {
    recovery_.ladderEndIntent("wireguard_failed");
    return outcome;
  }
  if (found) {
    // Kept for the loop, whose S2 step narrows its choice when the category is free shared.
    origin.Category = app::categoryOfDisplay(found->Display);
    origin.CountryCode = ladderServerCountry(*found);
  }
  // Trying other nodes without a network would fail as well, so S2 is skipped.
  if (awaitingNetwork(err)) {
    ladderHandoffS3(id, epoch, origin);
    return outcome;
  }
  auto s2 = recovery_.ladderS2(ctx, id, *snap, found != nullptr, "", found ? *found : api::GroupedServer{});
  if (!s2.second) {
    const int tried = static_cast<int>(recovery_.ladder().triedSet(id).size());
    // Raised to the size of the tried set if that is larger: a count of 1 with 3 nodes tried
    // becomes 3.
    s2.first.TriedNodes = std::max(s2.first.TriedNodes, tried);
    if (!s2.first.NodeID.empty() && s2.first.NodeID != requested) s2.first.Switched = true;
    recovery_.ladderManualSwitched(ctx, requested, s2.first.NodeID);
    return s2;
  }
  if (auto reason = ladderIntentEndReason(s2.second)) {
    recovery_.ladderEndIntent(*reason);
    return s2;
  }
  // Checked before the handoff, so that no loop is started for an epoch that has passed.
  if (ctx.Err() || core_.control().userDisconnected() || core_.control().currentEpoch() != epoch) {
    (void)recovery_.ladderFinish(id, "superseded");
    return outcome;
  }
  // Done before the handoff, since the loop started there clears the tried set after a failed
  // round.
  outcome.second = ladderTriedError(id, err);
  if (const auto* a = errors::As<AppError>(outcome.second)) outcome.first.TriedNodes = std::max(outcome.first.TriedNodes, a->TriedNodes);
  ladderHandoffS3(id, epoch, origin);
  return outcome;
}

// Only raises the count, and only on probe failures: 1 with 4 nodes tried becomes 4, while 5 stays
// 5. The error is copied, leaving the one passed in unchanged.
Error LadderRetry::ladderTriedError(uint64_t id, const Error& err) {
  const auto* a = errors::As<AppError>(err);
  if (!a || a->Kind != "probe_failed") return err;
  const int tried = static_cast<int>(recovery_.ladder().triedSet(id).size());
  if (a->TriedNodes >= tried) return err;
  AppError raised = *a;
  raised.TriedNodes = tried;
  core_.raiseFailedTriedNodes(tried);
  return raised.Err();
}

std::optional<LadderStatusOutput> LadderRetry::ladderStatusOutput(base::Time now) const {
  const RunSnapshot run = recovery_.ladder().snapshot();
  if (!run.Active) return std::nullopt;
  LadderStatusOutput out;
  out.level = run.Level;
  if (run.Level == kLevelS3 && !run.NextRetryAt.IsZero() && run.NextRetryAt.After(now)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(run.NextRetryAt.Sub(now)).count();
    // Rounds up, so a pending retry does not show as 0: 1 ms gives 1, 1000 gives 1 and 1001 gives
    // 2.
    out.nextRetrySeconds = (ms + 999) / 1000;
  }
  return out;
}

// Success means that the request was accepted, not that a connection exists; the waiting loop
// starts its round on its own task.
Error LadderRetry::RetryLadderNow() {
  if (recovery_.ladder().requestRetryNow()) return {};
  return NewAppError("service_unavailable", "no recovery retry pending");
}

void LadderRetry::watchLadder() {
  // The exchange lets just one caller start the ticker, even if several arrive together.
  if (watching_.exchange(true)) return;
  (void)tasks_.Go([this] {
    auto ticker = clock_.NewTicker(kLadderWatchdogTick);
    for (;;) {
      auto tick = ticker->Next(life_);
      if (!tick) return;
      (void)ladderWatchdogTick(*tick);
    }
  });
}

// True only if an intent exists, the user is logged in and has not disconnected, and nothing else
// is connecting, guarding or blocking the connection. A network that is down counts as a reason to
// hold back.
bool LadderRetry::ladderUnguarded() {
  if (!recovery_.ladder().intentSnapshot()) return false;
  if (!app_.Session().Current().IsLoggedIn || core_.control().userDisconnected()) return false;
  if (core_.live().current()) return false;
  if (pendingAutoSwitch && pendingAutoSwitch()) return false;
  if (core_.connectInProgress()) return false;
  if (core_.networkUnavailable()) return false;
  if (core_.network().guardsConnection()) return false;
  auto s = app_.loadDesktopSettings();
  // Settings that cannot be read are treated like an enabled kill switch: the watchdog stays out.
  if (!s || s->KillSwitchEnabled) return false;
  // Looked at, never taken: a watchdog tick that took the lock for a moment made a due round
  // of a running loop find it held and wait a poll.
  return !core_.connectRunLock().Held();
}

bool LadderRetry::ladderWatchdogTick(base::Time now) {
  // Asked on ticks with a false result too, so the ladder sees when the unguarded state ends.
  if (!recovery_.ladder().watchdogDue(ladderUnguarded(), now)) return false;
  return ladderWatchdogStart();
}

bool LadderRetry::ladderWatchdogStart() {
  const std::optional<LadderIntent> intent = recovery_.ladder().intentSnapshot();
  if (!intent) return false;
  recovery_.ladderEvent("ladder_watchdog_restart",
                        {{"origin_node", intent->NodeID}, {"mode", intent->Pool.empty() ? "manual" : "auto"}});
  LadderOrigin origin{.NodeID = intent->NodeID, .AutoPool = intent->Pool};
  // A run begun meanwhile (a stall) has its own guard: a second loop would serve it twice.
  auto [id, started] = recovery_.ladderBeginRun("watchdog", kLevelS0, origin);
  if (!started) return false;
  // Starting with first set to true means a round without delay that includes S1. The epoch is
  // read here, so a later change of epoch ends the loop as superseded.
  startLoop(id, core_.control().currentEpoch(), true, std::move(origin));
  return true;
}

// Handles a stalled manual connection, returning at the first success or terminal error. The
// origin is reconnected only if its config changed, since the same config has just stalled; after
// that come S1 and then S2.
ConnectOutcome LadderRetry::ladderManualStallSwitch(const base::Context& ctx, uint64_t id, const ServerSnapshot& snap,
                                                    const api::GroupedServer& origin, const ActiveConnection& c,
                                                    bool changed) {
  recovery_.ladderEvent("fresh_config_changed", {{"ladder_id", id}, {"changed", changed}});
  const base::Context marked = base::WithValue<connection::AutoSwitchKey>(ctx, true);
  if (changed) {
    recovery_.recordStability("manual_switch_reconfigure_origin", &c, std::nullopt);
    recovery_.ladderEvent("candidate_pick", {{"ladder_id", id}, {"node_id", c.NodeID}, {"source", "origin"}});
    auto out = core_.connectSequence(marked, snap, {origin}, true);
    recovery_.ladderEvent("candidate_result",
                          {{"ladder_id", id}, {"node_id", c.NodeID}, {"result", ladderResultLabel(out.second)}});
    if (!out.second || ladderTerminal(ctx, out.second)) return out;
  }
  // Recorded before other candidates are sought, so the failure is already known when S1 and S2
  // run.
  app_.FailureMemory().Record(c.NodeID);
  auto s1 = recovery_.ladderS1(marked, id, snap, true, origin);
  if (!s1.second || ladderTerminal(ctx, s1.second)) return s1;
  return recovery_.ladderS2(ctx, id, snap, true, "", origin);
}

}  // namespace ormel::desktop::recovery
