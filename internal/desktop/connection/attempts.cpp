/*
 * Starts and stops tunnels in the service and follows each one by polling its status until the
 * outcome is known. A connect run first calls ensureTunnelIdle, then startTunnelAttempt, which
 * sends the start and hands over to pollStart. The attempt identifier and the index of its
 * evidence record are shared under one mutex, so a stop on another thread can target what a start
 * has just begun. Each status read is checked against that identifier before it is copied into the
 * record. Waits use the injected clock and are bounded by contexts, and errors are returned as
 * values.
 */
#include "internal/desktop/connection/attempts.h"

#include <fmt/format.h>

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

const Error ErrCleanupIncomplete = errors::New("tunnel cleanup incomplete");
const Error ErrAttemptIdentityChanged = errors::New("tunnel attempt identity changed");
const Error ErrStoppedIdentityChanged = errors::New("stopped tunnel attempt identity changed");

namespace {

bool terminalState(std::string_view s) { return s == "stopped" || s == "failed"; }

// Runs fn when the scope ends.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() {
    if (fn) fn();
  }
};

}  // namespace

// The attempt's own state outranks the overall status: with an attempt present, "disconnected"
// does not count as ended until the attempt itself is "stopped" or "failed".
bool statusEnded(const ipc::StatusResult& s) {
  if (s.attempt) return terminalState(s.attempt->state);
  return s.status == ipc::StatusDisconnected || s.status == ipc::StatusFailed;
}

bool cleanupFailed(const ipc::StatusResult& s) { return s.attempt && s.attempt->failureReason == "cleanup_failed"; }

// Stricter than statusEnded: no identifier, no attempt, disconnected and no recovery under way. A
// failed status is ended but not idle.
bool serviceIdle(const ipc::StatusResult& s) {
  return s.attemptId.empty() && !s.attempt && s.status == ipc::StatusDisconnected && !s.recovering;
}

// Sets both values under one lock, so a stop never pairs a new identifier with an older record.
void TunnelAttempts::setTunnelAttempt(std::string id, uint64_t index) {
  std::lock_guard lk(mu_);
  attemptID_ = std::move(id);
  evidenceIndex_ = index;
}

// Leaves the record index alone, so a stop that follows writes its evidence to the record set
// last.
void TunnelAttempts::setTunnelAttemptID(std::string id) {
  std::lock_guard lk(mu_);
  attemptID_ = std::move(id);
}

std::string TunnelAttempts::currentAttemptID() const {
  std::lock_guard lk(mu_);
  return attemptID_;
}

// Merges one status read into the record. An empty identifier or failure reason does not erase one
// recorded earlier, while the state follows each read and so is final only once the attempt has
// ended.
void TunnelAttempts::recordServiceAttempt(uint64_t index, const ipc::StatusResult& s) {
  evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) {
    if (!s.attemptId.empty()) r.AttemptID = s.attemptId;
    if (s.attempt) {
      r.ServiceAttempt = s.attempt;
      r.TerminalState = s.attempt->state;
      if (!s.attempt->failureReason.empty()) r.FailureReason = s.attempt->failureReason;
      r.CleanupTrigger = s.attempt->cleanupTrigger;
    }
  });
}

Error TunnelAttempts::ensureTunnelIdle(const base::Context& ctx, const StopFunc& stop,
                                       const std::function<void(const ipc::StatusResult&)>& settle) {
  auto [sctx, cancel] = base::WithTimeout(ctx, kStatusPollLimit, &clock_);
  auto st = ipc_.GetStatus(sctx);
  cancel();
  if (!st) return st.error();
  // Tested before the down check, because an attempt can have ended with its clean-up failed, and
  // a new start must not follow that.
  if (cleanupFailed(*st)) return ErrCleanupIncomplete;
  const bool down = st->status == ipc::StatusDisconnected || st->status == ipc::StatusFailed;
  if (down && (!st->attempt || terminalState(st->attempt->state))) {
    if (settle) settle(*st);
    return {};
  }
  // The stop reads its target from the shared identifier, so the running attempt must be adopted
  // before stop is called.
  setTunnelAttemptID(st->attemptId);
  // Joined so that callers can still recognise ErrCleanupIncomplete while the cause of the failed
  // stop is kept.
  if (Error e = stop(ctx)) return errors::Join(ErrCleanupIncomplete, e);
  // The stop may have succeeded after the caller gave up; returning the context's error keeps a
  // new start from following.
  return ctx.Err();
}

StartOutcome TunnelAttempts::startTunnelAttempt(const base::Context& ctx, uint64_t index,
                                                const ipc::StartTunnelParams& p) {
  // begin returns the function that ends the transition. Held by a guard, it runs on every return
  // path, after the cancel guard declared below it.
  AtExit end{transition_.begin()};
  // The bound starts before the call to the service, so the polls get what is left: a start
  // answered after 2 s leaves them 73 s.
  auto [bctx, cancelBound] = base::WithTimeout(ctx, kStartBound, &clock_);
  AtExit cancelAtEnd{cancelBound};

  evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) { r.StartSentAt = clock_.Now(); });
  // Clears the previous identifier, so that a stop arriving before the answer does not name the
  // old attempt.
  setTunnelAttempt("", index);

  // The start keeps its own limit whatever ends the run meanwhile: a user's stop during it
  // must still learn the attempt's id, or the clean-up could not stop what the service began.
  auto [sctx, cancelStart] = base::WithTimeout(base::WithoutCancel(ctx), kStartCallLimit, &clock_);
  auto started = ipc_.StartTunnel(sctx, p);
  // Must be read before cancelStart, because a cancelled context reports an error too. The
  // caller's cancellation is detached here, so an error at this point can only be the deadline.
  const bool timedOut = static_cast<bool>(sctx.Err());
  cancelStart();
  if (!started) {
    evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) { r.StartResult = timedOut ? "ipc_timeout" : "ipc_error"; });
    // The service may have begun the attempt before the answer was lost, or begin it a little
    // later (it waits for its runtime first): learn its id so that the stop that follows
    // targets it.
    const bool begun = adoptLateAttempt(ctx, index, timedOut);
    // Checked only after the late attempt was looked for. The identifier is then already stored
    // for the stop, even though the returned outcome leaves it empty.
    if (ctx.Err()) return {"", "", ctx.Err()};
    if (timedOut) {
      // A slow service is a time-out, not a missing one.
      return {"", "", errors::Errorf("tunnel start not answered within {}s{}: {}",
                                     std::chrono::duration_cast<std::chrono::seconds>(kStartCallLimit).count(),
                                     begun ? " (the service began it)" : "", base::DeadlineExceeded)};
    }
    return {"", "", started.error()};
  }
  evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) {
    r.StartResult = "ack";
    r.StartAckAt = clock_.Now();
    r.AttemptID = started->attemptId;
  });
  setTunnelAttempt(started->attemptId, index);
  if (ctx.Err()) return {started->attemptId, "", ctx.Err()};
  StartOutcome out = pollStart(bctx, index, p, started->attemptId);
  // bctx also ends when ctx does, so only an ended bctx with a live ctx means that the 75 s ran
  // out. When the caller's context has ended, its error replaces whatever the poll reported.
  if (out.err && bctx.Err() && !ctx.Err()) {
    out.err = errors::Errorf("tunnel start did not finish within {}s: {}",
                             std::chrono::duration_cast<std::chrono::seconds>(kStartBound).count(), bctx.Err());
  } else if (out.err && ctx.Err()) {
    out.err = ctx.Err();
  }
  return out;
}

bool TunnelAttempts::adoptLateAttempt(const base::Context& ctx, uint64_t index, bool timedOut) {
  // Before the start the service held no live attempt (the run made sure of it), so a live one
  // now is this start's. Without an answer it may still come: the reads go on for as long again
  // as the start was given.
  const base::Time until = clock_.Now().Add(timedOut ? kStartCallLimit : base::Duration::zero());
  // Detached so that a user's stop does not cut the search short; that stop is what needs the
  // identifier.
  const base::Context detached = base::WithoutCancel(ctx);
  for (;;) {
    auto [rctx, cancelRead] = base::WithTimeout(detached, kStartCallLimit, &clock_);
    auto st = ipc_.GetStatus(rctx);
    cancelRead();
    if (st && !st->attemptId.empty() && !statusEnded(*st)) {
      setTunnelAttempt(st->attemptId, index);
      recordServiceAttempt(index, *st);
      return true;
    }
    if (!clock_.Now().Before(until) || clock_.Sleep(detached, kPollInterval)) return false;
  }
}

StartOutcome TunnelAttempts::pollStart(const base::Context& ctx, uint64_t index, const ipc::StartTunnelParams& p,
                                       const std::string& answered) {
  while (!ctx.Err()) {
    auto [pctx, cancel] = base::WithTimeout(ctx, kStatusPollLimit, &clock_);
    auto st = ipc_.GetStatus(pctx);
    cancel();
    if (!st) return {answered, "", st.error()};
    // Comes before recording, so evidence of a different attempt is never written into this one's
    // record.
    if (!answered.empty() && st->attemptId != answered) return {answered, "", ErrAttemptIdentityChanged};
    recordServiceAttempt(index, *st);
    // The service may be restoring a tunnel that had already connected. When the recovery is for
    // the requested node, this counts as a successful start, and the returned status is then
    // "connecting".
    const bool sameTunnelRecovering = st->status == ipc::StatusConnecting && st->recovering && st->attempt &&
                                      st->attempt->state == "connected" && !p.nodeId.empty() &&
                                      st->recoveryNodeId == p.nodeId;
    if (st->status == ipc::StatusConnected || sameTunnelRecovering) {
      if (p.routing && hooks_.established) hooks_.established(ctx);
      return {answered, st->status, {}};
    }
    if (st->status == ipc::StatusFailed || st->status == ipc::StatusDisconnected) {
      return {answered, "", errors::Errorf("tunnel startup failed: {}", st->error)};
    }
    // Sleep reports an ended context; leaving the loop returns that error together with the
    // identifier.
    if (clock_.Sleep(ctx, kPollInterval)) break;
  }
  return {answered, "", ctx.Err()};
}

// Works in two phases within nine seconds: send the stop up to three times, then poll until the
// attempt has ended. The polled status decides the result, so a stop whose answer was lost still
// succeeds when the tunnel is seen to end.
std::pair<ipc::StopTunnelResult, Error> TunnelAttempts::stopTunnelAttempt(const base::Context& ctx,
                                                                          const std::string& reason) {
  auto [lctx, cancelLimit] = base::WithTimeout(ctx, kStopBound, &clock_);
  AtExit cancelAtEnd{cancelLimit};
  std::string id;
  uint64_t index = 0;
  {
    // The pair is copied once and used throughout, so a start on another thread cannot redirect
    // this stop halfway.
    std::lock_guard lk(mu_);
    id = attemptID_;
    index = evidenceIndex_;
  }
  AtExit end{transition_.begin()};
  evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) { r.StopSentAt = clock_.Now(); });

  ipc::StopTunnelResult kept;
  Error stopErr;
  for (int n = 1; n <= kStopTries; ++n) {
    auto [cctx, cancel] = base::WithTimeout(lctx, kStopCallLimit, &clock_);
    auto r = ipc_.StopTunnel(cctx, {.attemptId = id, .reason = reason});
    if (r) {
      kept = *r;
      stopErr = {};
      cancel();
      break;
    }
    stopErr = r.error();
    auto st = ipc_.GetStatus(cctx);
    cancel();
    // Another try is made only when the status could be read and shows the attempt still running;
    // otherwise the polling below settles the outcome.
    if (!st || statusEnded(*st)) break;
    if (n < kStopTries && hooks_.log) hooks_.log(fmt::format("disconnect cleanup_retry={}/{}", n, kStopTries - 1));
  }

  for (;;) {
    auto st = ipc_.GetStatus(lctx);
    if (!st) return {kept, errors::Join(stopErr, st.error())};
    // An idle service shows no identifier, so an empty one is accepted there as the end of this
    // attempt. With no known identifier there is nothing to compare.
    if (!id.empty() && st->attemptId != id && !serviceIdle(*st)) return {kept, ErrStoppedIdentityChanged};
    recordServiceAttempt(index, *st);
    if (statusEnded(*st)) {
      if (cleanupFailed(*st)) return {kept, errors::Join(ErrCleanupIncomplete, stopErr)};
      if (hooks_.observe) hooks_.observe(*st);
      evidence_.updateConnectionAttempt(index, [&](AttemptRecord& r) { r.StopTerminalAt = clock_.Now(); });
      ipc::StopTunnelResult out;
      out.attemptId = st->attemptId;
      out.status = st->status;
      // Identifier and status come from the final read, but the statistics come from the stop's
      // own answer and stay at their defaults if none arrived.
      out.stats = kept.stats;
      return {out, {}};
    }
    if (lctx.Err() || clock_.Sleep(lctx, kPollInterval)) return {kept, errors::Join(stopErr, lctx.Err())};
  }
}

// Waits until the service has ended its attempt and is not recovering. A failed clean-up returns
// false at once, while a failed read is simply tried again after 500 ms until the limit ends the
// sleep.
bool TunnelAttempts::serviceCleanupSettled(const base::Context& ctx, base::Duration limit) {
  auto [lctx, cancel] = base::WithTimeout(ctx, limit, &clock_);
  AtExit cancelAtEnd{cancel};
  for (;;) {
    auto st = ipc_.GetStatus(lctx);
    if (st) {
      if (cleanupFailed(*st)) return false;
      if (statusEnded(*st) && !st->recovering) return true;
    }
    if (clock_.Sleep(lctx, std::chrono::milliseconds(500))) return false;
  }
}

}  // namespace ormel::desktop::connection
