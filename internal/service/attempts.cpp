// Tunnel attempts: start, the start task, stop with its clean-ups and retries, status and
// shutdown.

#include <chrono>

#include "internal/service/attempt.h"
#include "internal/service/handler.h"
#include "internal/service/stop_reasons.h"

namespace ormel::service {
namespace {

// Retries that follow the first failed clean-up, so an engine that never stops is asked three
// times, once at first and twice from the timer, before the attempt is marked failed.
constexpr int kCleanupRetries = 2;

std::string statusWord(std::string_view state) {
  if (state == kStateStarting) return std::string(ipc::StatusConnecting);
  if (state == kStateConnected) return std::string(ipc::StatusConnected);
  if (state == kStateStopping) return std::string(ipc::StatusDisconnecting);
  if (state == kStateFailed) return std::string(ipc::StatusFailed);
  return std::string(ipc::StatusDisconnected);
}

// The word StopTunnel answers from a record.
std::string stopWord(std::string_view state) {
  if (state == kStateFailed) return std::string(ipc::StatusFailed);
  if (state == kStateStopping) return std::string(ipc::StatusDisconnecting);
  return std::string(ipc::StatusDisconnected);
}

bool endedByDeadline(const base::Context& ctx) { return ctx.Err() == base::DeadlineExceeded; }

}  // namespace

// Checks, waits for the runtime's session lock without holding lifecycleMu_, checks again, then
// records the attempt and posts startAttempt. "connecting" is answered before the engine has been
// asked for anything; progress is read through GetStatus.
base::Result<ipc::StartTunnelResult> TunnelHandler::StartTunnel(const base::Context& ctx,
                                                                const ipc::StartTunnelParams& params) {
  // With lifecycleMu_ held.
  auto refusal = [this]() -> base::Error {
    if (geoUpdating_) return ErrGeoUpdateInProgress;
    if (shuttingDown_) return ErrShuttingDown;
    if (attempt_ && attempt_->evidence.state != kStateStopped && attempt_->evidence.state != kStateFailed) {
      return ErrPreviousAttemptActive;
    }
    return {};
  };
  {
    // An attempt still active is refused "busy" whatever the runtime's lock says, so it is
    // refused at once; a geo update or a shutdown is answered only after the session check.
    std::lock_guard l(lifecycleMu_);
    if (!geoUpdating_ && !shuttingDown_ && refusal()) return base::Fail(ErrPreviousAttemptActive);
  }
  // A status read holds the runtime's lock for a moment; only a lock that stays taken counts
  // as a held session. The wait runs outside lifecycleMu_.
  if (runtime_) {
    const SessionOwnership own = runtime_->sessionOwnershipWithin(ctx, opts_.session_lock_wait);
    if (own.owns_session && !own.switch_open) return base::Fail(ErrPreviousAttemptActive);
  }
  const ipc::StartTunnelParams request = params;

  std::lock_guard l(lifecycleMu_);
  // The lock was free during the wait, so another start, a geo update or a shutdown may have come
  // in. The conditions are read again before attempt_ is replaced.
  if (base::Error e = refusal()) return base::Fail(e);
  sequence_++;
  const base::Time now = clock_.Now();
  const base::Time deadline = now.Add(opts_.startup_limit);
  // Derived from serviceCtx_ and not from the caller's ctx: the start outlives the request that
  // asked for it, while Shutdown's serviceCancel_ still reaches it.
  auto [start_ctx, cancel] = base::WithDeadline(serviceCtx_, deadline, &clock_);

  auto a = std::make_shared<tunnelAttempt>();
  a->id = std::to_string(sequence_);
  a->evidence.state = kStateStarting;
  a->evidence.startedAt = now.UTC().StripMonotonic();
  a->evidence.startupDeadline = deadline.UTC().StripMonotonic();
  a->cancel = cancel;
  if (request.protocol == "wireguard") {
    if (!wireguard_) {
      cancel();
      return base::Fail(ErrWireGuardUnavailable);
    }
    a->eng = wireguard_;
  }
  attempt_ = a;
  attempts_[a->id] = a;
  order_.push_back(a->id);
  pruneAttemptsLocked();

  if (!tasks_.Go([this, a, start_ctx, request] { startAttempt(a, start_ctx, request); })) {
    // Only while the handler is being destroyed.
    cancel();
    a->evidence.state = kStateFailed;
    a->done.Fire();
  }
  return ipc::StartTunnelResult{a->id, std::string(ipc::StatusConnecting)};
}

// order_ holds the ids oldest first. With recent_attempts = 2 three records may stay, and a fourth
// start drops the first. The current attempt is moved to the back instead of being erased. A
// dropped record lives on while a task or hook holds its pointer, but StopTunnel no longer knows
// its id.
void TunnelHandler::pruneAttemptsLocked() {
  while (order_.size() > opts_.recent_attempts + 1) {
    const std::string oldest = order_.front();
    order_.pop_front();
    if (attempt_ && attempt_->id == oldest) {
      order_.push_back(oldest);
      continue;
    }
    attempts_.erase(oldest);
  }
}

// The runtime reads and updates the attempt through these callbacks. They take lifecycleMu_
// themselves, so they must be called without it. The two claim hooks succeed only for a connected
// attempt with no clean-up started, and set cleanupStarted under the same lock, so a lost tunnel,
// a terminal stop and StopTunnel cannot each start one.
AttemptHooks TunnelHandler::hooksFor(const attemptPtr& a, const base::Context& start_ctx) {
  AttemptHooks h;
  h.startupStopRequested = [this, a] {
    std::lock_guard l(lifecycleMu_);
    return a->stopRequested;
  };
  h.terminalStopRequested = [this, a] {
    std::lock_guard l(lifecycleMu_);
    return isUserStopReason(a->stopReason);
  };
  h.phaseObserver = [this, a](std::string_view phase, base::Duration elapsed) {
    std::lock_guard l(lifecycleMu_);
    a->evidence.phaseMs[std::string(phase)] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  };
  h.cleanupObserver = [this, a, start_ctx] {
    std::lock_guard l(lifecycleMu_);
    markCleanupLocked(*a, start_ctx);
  };
  h.healthCleanupClaim = [this, a] {
    std::lock_guard l(lifecycleMu_);
    if (a->evidence.state != kStateConnected || a->cleanupStarted) return false;
    a->cleanupStarted = true;
    a->evidence.state = kStateStopping;
    a->evidence.terminalAt = {};
    a->evidence.cleanupTrigger = "startup_failed";
    return true;
  };
  h.healthCleanupComplete = [this, a](const base::Error& loss, const base::Error& cleanup) {
    finishAttempt(a, loss, cleanup, kReasonStartupFailed);
  };
  h.terminalCleanupClaim = [this, a](std::string_view) {
    std::lock_guard l(lifecycleMu_);
    if (a->evidence.state != kStateConnected || a->cleanupStarted) return false;
    a->cleanupStarted = true;
    a->stopRequested = true;
    a->evidence.state = kStateStopping;
    a->evidence.terminalAt = {};
    a->evidence.cleanupTrigger = "client_stop";
    return true;
  };
  h.terminalCleanupComplete = [this, a](const base::Error& cleanup) { finishAttempt(a, {}, cleanup, ""); };
  return h;
}

// Ends either connected, with done left open, or through finishAttempt, which fires done. The gate
// and the engine run outside lifecycleMu_, so a stop can come in meanwhile; it is looked for once
// Start has returned.
void TunnelHandler::startAttempt(const attemptPtr& a, const base::Context& start_ctx,
                                 const ipc::StartTunnelParams& params) {
  std::function<base::Error(const base::Context&)> gate;
  {
    std::lock_guard l(lifecycleMu_);
    gate = beforeStart_;
  }
  if (gate) {
    if (base::Error err = gate(start_ctx)) {
      {
        std::lock_guard l(lifecycleMu_);
        // Nothing was started, so no engine stop is run. With both flags set, a StopTunnel that
        // arrives now posts no clean-up of its own and just waits for done.
        a->startupDone = true;
        a->cleanupStarted = true;
      }
      finishAttempt(a, err, {}, kReasonStartupFailed);
      a->cancel();
      return;
    }
  }
  const bool wireguard = a->eng != nullptr;
  std::vector<std::string> hosts = params.bypassHosts;
  if (!wireguard) {
    for (auto& h : proxyCoreServerHosts(params.configJson)) hosts.push_back(std::move(h));
  }
  setPolicyHosts(hosts);
  if (!wireguard && runtime_) {
    runtime_->ConfigureRecovery(params.keepConnected, params.allowLAN, params.killSwitch, params.probeTargets);
    runtime_->ConfigureBypassHosts(params.bypassHosts);
    std::function<bool(const base::Context&)> probe;
    if (mock_) probe = [](const base::Context&) { return true; };
    runtime_->ConfigureAttempt(params.autoSelect, hooksFor(a, start_ctx), std::move(probe));
  }
  engine::TunnelEngine& eng = wireguard ? *a->eng : *engine_;
  auto [status, err] = eng.Start(start_ctx, {params.configJson, params.nodeId, params.connectionId});
  std::optional<ipc::RoutingSnapshot> confirmed;
  if (!err && !wireguard) confirmed = confirmedRouting(start_ctx, a->id, params);

  {
    std::lock_guard l(lifecycleMu_);
    a->startupDone = true;
    if (!err && !a->stopRequested && !start_ctx.Err()) {
      a->routing = std::move(confirmed);
      if (params.routing) {
        a->routingVersion = params.routing->version;
        a->routingRequestID = params.routing->requestId;
      }
      a->evidence.state = kStateConnected;
      a->evidence.terminalAt = clock_.Now().UTC().StripMonotonic();
      // done stays open: it closes when the clean-up of this tunnel ends.
      a->cancel();
      return;
    }
    // Set under the same lock as the check above, so a stop arriving from here on waits for this
    // clean-up and posts no second one.
    a->cleanupStarted = true;
  }
  const std::string_view reason = endedByDeadline(start_ctx) ? "startup_timeout" : kReasonStartupFailed;
  // With this error the start has already tried to clean up after itself. Its cleanupErr is the
  // result, and the engine is not stopped again here.
  if (const auto* f = base::errors::As<startupCleanupFailure>(err)) {
    finishAttempt(a, err, f->cleanupErr, reason);
  } else {
    {
      std::lock_guard l(lifecycleMu_);
      markCleanupLocked(*a, start_ctx);
    }
    base::Error cleanup = cleanupAttempt(a, reason);
    finishAttempt(a, err, cleanup, reason);
  }
  a->cancel();
}

// The first trigger is kept: a client's stop during the start has already written "client_stop",
// and the failing start must not replace it.
void TunnelHandler::markCleanupLocked(tunnelAttempt& a, const base::Context& ctx) {
  a.evidence.state = kStateStopping;
  a.evidence.terminalAt = {};
  a.cleanupStarted = true;
  if (a.evidence.cleanupTrigger.empty()) {
    a.evidence.cleanupTrigger = endedByDeadline(ctx) ? "startup_timeout" : "startup_failed";
  }
}

// Uses a background context with its own stop_wait limit, because the attempt's context may
// already be cancelled and would cut the stop short. Call it without lifecycleMu_, which it takes
// to store the traffic counts, even after a failed stop.
base::Error TunnelHandler::cleanupAttempt(const attemptPtr& a, std::string_view reason) {
  engine::TunnelEngine& eng = a->eng ? *a->eng : *engine_;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), opts_.stop_wait, &clock_);
  auto [res, err] = eng.Stop(ctx, {std::string(reason)});
  cancel();
  std::lock_guard l(lifecycleMu_);
  a->stats = res.Stats;
  return err;
}

// Settles the record after a clean-up and wakes the waiters. A clean-up error comes first and
// leads to a retry or to "cleanup_failed"; without one, stopRequested decides between stopped and
// failed.
void TunnelHandler::finishAttempt(const attemptPtr& a, const base::Error& start_err, const base::Error& cleanup_err,
                                  std::string_view reason) {
  bool retry = false;
  {
    std::lock_guard l(lifecycleMu_);
    auto& ev = a->evidence;
    a->cleanupErr = cleanup_err;
    if (start_err) {
      ev.failureReason = std::string(reason);
      a->failureError = start_err.Message();
    }
    if (cleanup_err) {
      a->failureError = base::errors::Join(start_err, cleanup_err).Message();
      ev.state = kStateStopping;
      ev.terminalAt = {};
      // With an engine that never stops, the first failure finds 0 and schedules, the first retry
      // finds 1 and schedules again, the second finds 2 and the attempt fails.
      if (a->cleanupRetries < kCleanupRetries) {
        retry = true;
      } else {
        ev.state = kStateFailed;
        ev.failureReason = "cleanup_failed";
        ev.terminalAt = clock_.Now().UTC().StripMonotonic();
      }
    } else {
      if (a->stopRequested) {
        ev.state = kStateStopped;
        ev.failureReason.clear();
        a->failureError.clear();
      } else {
        ev.state = kStateFailed;
      }
      ev.terminalAt = clock_.Now().UTC().StripMonotonic();
    }
    // A waiter woken by done finds the retry already scheduled.
    if (retry) scheduleCleanupRetryLocked(a);
    a->done.Fire();
  }
}

// A fired done means the last clean-up has ended. Without that test a retry could overlap one that
// is still inside the engine.
bool TunnelHandler::cleanupRetryableLocked(const tunnelAttempt& a) const {
  return a.evidence.state == kStateStopping && a.cleanupStarted && a.cleanupErr && a.cleanupRetries < kCleanupRetries &&
         a.done.Fired();
}

void TunnelHandler::scheduleCleanupRetryLocked(const attemptPtr& a) {
  // The timer only hands the retry to a task, so a fake clock's Advance never runs a stop.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The alive state is captured on its own, so a timer that fires late can check it without
  // touching the handler. tasks_ is used only when it is set.
  auto timer = clock_.AfterFunc(opts_.cleanup_retry, [this, a, fired, alive = alive_] {
    fired->store(true);
    std::lock_guard l(alive->mu);
    if (alive->alive) tasks_.Go([this, a] { runCleanupRetry(a); });
  });
  // Timers that have fired are dropped as new ones come.
  std::erase_if(retryTimers_, [](const pendingRetry& p) { return p.fired->load(); });
  retryTimers_.push_back({std::move(timer), fired});
}

// Checked again here, because a StopTunnel may have repeated the clean-up, or a shutdown begun,
// since the timer was set. Clearing the error and re-arming done in one locked step makes later
// callers wait for this run.
void TunnelHandler::runCleanupRetry(const attemptPtr& a) {
  {
    std::lock_guard l(lifecycleMu_);
    if (shuttingDown_ || !cleanupRetryableLocked(*a)) return;
    a->cleanupRetries++;
    a->cleanupErr = {};
    a->done.Rearm();
  }
  base::Error cleanup = cleanupAttempt(a, kReasonCleanupRetry);
  finishAttempt(a, {}, cleanup, "");
}

void TunnelHandler::goCleanup(const attemptPtr& a, std::string reason) {
  auto run = [this, a, reason] {
    base::Error cleanup = cleanupAttempt(a, reason);
    finishAttempt(a, {}, cleanup, "");
  };
  if (!tasks_.Go(run)) {
    std::lock_guard l(lifecycleMu_);
    a->done.Fire();
  }
}

ipc::StopTunnelResult TunnelHandler::answerFromRecordLocked(const tunnelAttempt& a) const {
  return {a.id, stopWord(a.evidence.state), {a.stats.BytesSent, a.stats.BytesRecv}};
}

// An attempt that has ended is answered from its record, unless the runtime still holds a session
// or is busy. Any other must be the current one: a clean-up is posted for it or the one in
// progress is joined, and the call waits for done.
base::Result<ipc::StopTunnelResult> TunnelHandler::StopTunnel(const base::Context& ctx,
                                                              const ipc::StopTunnelParams& params) {
  std::unique_lock l(lifecycleMu_);
  attemptPtr a;
  if (!params.attemptId.empty()) {
    auto it = attempts_.find(params.attemptId);
    if (it == attempts_.end()) return base::Fail(ErrUnknownAttempt);
    a = it->second;
  } else {
    a = attempt_;
    if (!a) return ipc::StopTunnelResult{"", std::string(ipc::StatusDisconnected), {}};
  }
  const std::string& reason = params.reason;
  const bool current = a == attempt_;
  const bool proxy = !a->eng;
  const auto& state = a->evidence.state;
  // A failed attempt with a clean-up error left over does not count as ended, so a stop tries the
  // engine again.
  const bool ended = state == kStateStopped || (state == kStateFailed && !a->cleanupErr);
  bool recovering = false;
  if (ended && current && proxy && runtime_ && !isRecoveryStopReason(reason)) {
    recovering = runtime_->recoveringOrBusy();
  }
  if (ended && !recovering) {
    l.unlock();
    if (current && proxy && runtime_ && runtime_->holdsSessionOrBusy()) {
      auto [res, err] = runtime_->Stop(base::WithoutCancel(ctx), {reason});
      if (err) return base::Fail(err);
      return ipc::StopTunnelResult{a->id, res.Status, {res.Stats.BytesSent, res.Stats.BytesRecv}};
    }
    l.lock();
    return answerFromRecordLocked(*a);
  }
  if (!current) return base::Fail(ErrSupersededAttempt);

  // "probe-failed" then "user" gives "user", and "user" then "probe-failed" stays "user".
  // terminalStopRequested reads this field.
  if (isUserStopReason(reason) || a->stopReason.empty()) a->stopReason = reason;
  // A fresh clean-up is needed when the runtime is recovering or busy, when a retry waits for its
  // timer, or when the retries ran out. It counts towards kCleanupRetries, so a stop after the
  // final failure goes straight back to failed if the engine refuses again.
  if (recovering || cleanupRetryableLocked(*a) || (state == kStateFailed && a->cleanupErr)) {
    a->cleanupRetries++;
    a->cleanupErr = {};
    a->done.Rearm();
    a->evidence.state = kStateStopping;
    a->evidence.terminalAt = {};
    goCleanup(a, reason);
  }
  if (isServiceStopReason(reason)) a->evidence.cleanupTrigger = "service_shutdown";
  a->cancel();
  if (!a->stopRequested) {
    a->stopRequested = true;
    if (!isServiceStopReason(reason)) a->evidence.cleanupTrigger = "client_stop";
    a->evidence.state = kStateStopping;
    a->evidence.terminalAt = {};
    // While the start is still running only the flag is set and the context cancelled;
    // startAttempt sees this when the engine returns and cleans up itself.
    if (a->startupDone && !a->cleanupStarted) {
      a->cleanupStarted = true;
      a->done.Rearm();
      goCleanup(a, reason);
    }
  }
  // Taken under the lock and after any re-arm, so it belongs to the clean-up just posted or in
  // progress. The wait runs unlocked because finishAttempt needs the lock. If the wait gives up,
  // the clean-up goes on and a later call can read its result.
  const base::Signal done = a->done.Current();
  l.unlock();
  if (!waitSignal(done, ctx, opts_.stop_wait, clock_)) return base::Fail(ErrCleanupNotCompleted);
  l.lock();
  if (a->cleanupErr) return base::Fail(a->cleanupErr);
  return answerFromRecordLocked(*a);
}

ipc::StatusResult TunnelHandler::GetStatus(const base::Context& ctx) {
  for (int round = 0;; ++round) {
    attemptPtr a;
    ipc::TunnelAttemptEvidence evidence;
    std::string failure;
    std::optional<ipc::RoutingSnapshot> routing;
    {
      std::lock_guard l(lifecycleMu_);
      a = attempt_;
      if (!a) {
        ipc::StatusResult out;
        out.status = std::string(ipc::StatusDisconnected);
        return out;
      }
      evidence = a->evidence;
      failure = a->failureError;
      if (evidence.state == kStateConnected) routing = a->routing;
    }
    std::string status = statusWord(evidence.state);
    std::string error = failure;
    // status and error are captured by reference, so what the engine or runtime puts in them
    // further down is what gets returned.
    auto assemble = [&](ipc::StatusResult out) {
      out.attemptId = a->id;
      out.attempt = evidence;
      out.status = status;
      out.error = error;
      return out;
    };
    if (a->eng) {
      if (evidence.state == kStateConnected) {
        auto snap = a->eng->Status(ctx);
        status = snap.Status;
        error = snap.Error;
      }
      return assemble({});
    }
    if (!runtime_) return assemble({});

    std::optional<ipc::StatusResult> recovery;
    if (evidence.state == kStateConnected) {
      auto [st, er, rec] = runtime_->statusAndRecovery(ctx);
      bool still = false;
      {
        std::lock_guard l(lifecycleMu_);
        // Rounds 0 to 2 may read again; round 3 takes what it has, so the loop ends even if the
        // attempt keeps changing.
        still = a == attempt_ && a->evidence.state == kStateConnected;
      }
      // The runtime's read may itself have ended the attempt (a lost tunnel): read it again.
      if (!still && round < 3) continue;
      status = st;
      error = er;
      recovery = std::move(rec);
    } else if (evidence.state != kStateStarting) {
      if ((evidence.state == kStateStopped || evidence.state == kStateFailed) && runtime_->holdsSessionOrBusy()) {
        auto snap = runtime_->Status(ctx);
        status = snap.Status;
        error = snap.Error;
      }
      recovery = runtime_->tryRecoveryStatus();
    }
    ipc::StatusResult out = assemble(recovery.value_or(ipc::StatusResult{}));
    if (out.status == ipc::StatusConnected && routing) {
      auto running = runtime_->RoutingState(ctx);
      // The confirmed routing is reported only while the running configuration has the same
      // digest; otherwise it is left out.
      if (running && running->ConfigDigest == routing->configDigest) out.routing = routing;
    }
    out.coreFailure = runtime_->CoreFailure();
    return out;
  }
}

// The flag is set first, so no new start or timed retry begins while the current attempt is being
// stopped. The service context is cancelled after that stop, whose error is the result; with no
// attempt it is empty.
base::Error TunnelHandler::Shutdown() {
  {
    std::lock_guard l(lifecycleMu_);
    shuttingDown_ = true;
  }
  auto r = StopTunnel(base::Background(), {"", std::string(kReasonServiceShutdown)});
  serviceCancel_();
  return r ? base::Error{} : r.error();
}

}  // namespace ormel::service
