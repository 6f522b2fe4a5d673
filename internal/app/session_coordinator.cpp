/*
 * Keeps the account session in memory in step with the stored one and finds a way back to a usable
 * session when it is missing or refused. EnsureSession answers from memory or goes on to a guest
 * rebuild; failed backend calls enter through HandleAuthError, which picks renewal, rebuild or a
 * login demand. Changes to the session are made under lifecycleMu_ and published under mu_. Login
 * and clear raise generation_ before they wait for lifecycleMu_, so work already holding that lock
 * finds itself outdated and drops its result.
 */
#include "internal/app/session_coordinator.h"

#include <array>

#include "internal/api/api_error.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace ormel::app {

namespace errors = base::errors;
using auth::Session;
using base::Error;
using base::Fail;
using base::Result;

// Told apart with errors::Is, not by text: Rebuild adds the retry time to the back-off error, and
// it still has to match.
const Error ErrLoginRequired = errors::New("login required");
const Error ErrSessionRebuildBackingOff = errors::New("session rebuild is backing off");
const Error ErrSessionRebuildNeedsManualRetry = errors::New("session rebuild needs manual retry");

namespace {
// A renewal leaves the generation as it was, so the generation check in HandleAuthError cannot
// tell that one has just happened. This window does it instead: a 401 handled less than 5 s after
// a successful renewal counts as answered by it.
constexpr base::Duration kRenewFreshFor = std::chrono::seconds(5);
}  // namespace

std::string_view PhaseName(SessionPhase p) {
  switch (p) {
    case SessionPhase::LoginRequired: return "login_required";
    case SessionPhase::Ready: return "ready";
    case SessionPhase::Rebuilding: return "rebuilding";
    case SessionPhase::Error: return "error";
  }
  return "";
}

std::string_view ActionName(AuthAction a) {
  switch (a) {
    case AuthAction::Stale: return "stale";
    case AuthAction::None: return "none";
    case AuthAction::Rebuilt: return "rebuilt";
    case AuthAction::RebuildFailed: return "rebuild_failed";
    case AuthAction::LoginRequired: return "login_required";
    case AuthAction::Diagnose: return "diagnose";
  }
  return "";
}

// nextRetryAt is written even when no retry is pending, as the zero time 0001-01-01T00:00:00Z, so
// readers must test for that value and not for a missing key.
void to_json(base::OrderedJson& j, const SessionState& s) {
  base::OrderedJson session = s.session;
  j = base::ObjectWriter()
          .Set("phase", std::string(PhaseName(s.phase)))
          .Set("session", session)
          .Set("generation", s.generation)
          .Set("failures", s.failures)
          .Set("nextRetryAt", s.nextRetryAt)
          .SetOmitEmpty("lastError", s.lastError)
          .SetOmitEmpty("loginReason", s.loginReason)
          .SetOmitEmpty("lastEmail", s.lastEmail)
          .Take();
}

// The count less one is the index, and the last entry serves for higher counts: 3 gives index 2
// and 5 s, 9 is capped to 5 and gives index 4, 60 s. A count of 0 must return early, or the
// unsigned subtraction would wrap to a huge index.
base::Duration backoffFor(int failures) {
  static constexpr std::array<int, 5> kSeconds = {1, 2, 5, 15, 60};
  if (failures <= 0) return base::Duration{0};
  size_t i = std::min<size_t>(static_cast<size_t>(failures), kSeconds.size()) - 1;
  return std::chrono::seconds(kSeconds[i]);
}

// One guest rebuild. result is the outcome for the caller that started it; joined the one
// for callers that waited on it. Both are written before done fires.
struct SessionCoordinator::Flight {
  base::Signal done;
  base::Context ctx;
  base::CancelFunc cancel;
  uint64_t generation = 0;
  Result<Session> result;
  Result<Session> joined;
};

SessionCoordinator::SessionCoordinator(std::shared_ptr<LoginManager> login, std::shared_ptr<auth::SessionStore> store,
                                       std::shared_ptr<const auth::TokenPresence> tokens, OnCleared on_cleared,
                                       OnRebuilt on_rebuilt, Diagnose diagnose)
    : login_(std::move(login)),
      store_(std::move(store)),
      tokens_(std::move(tokens)),
      onCleared_(std::move(on_cleared)),
      onRebuilt_(std::move(on_rebuilt)),
      diagnose_(std::move(diagnose)),
      clock_(&base::RealClock()) {}

SessionCoordinator::~SessionCoordinator() {
  {
    std::lock_guard lk(mu_);
    cancelRebuildLocked();
  }
  // Done after mu_ is released, because a rebuild that is still running needs that mutex to record
  // its outcome.
  tasks_.Close();
}

std::unique_ptr<SessionCoordinator> NewSessionCoordinator(std::shared_ptr<LoginManager> login,
                                                          std::shared_ptr<auth::SessionStore> store,
                                                          std::shared_ptr<const auth::TokenPresence> tokens,
                                                          SessionCoordinator::OnCleared on_cleared,
                                                          SessionCoordinator::OnRebuilt on_rebuilt,
                                                          SessionCoordinator::Diagnose diagnose) {
  return std::make_unique<SessionCoordinator>(std::move(login), std::move(store), std::move(tokens),
                                              std::move(on_cleared), std::move(on_rebuilt), std::move(diagnose));
}

void SessionCoordinator::diag(const std::string& line) const {
  if (diagnose_) diagnose_(line);
}

// The caller holds mu_. This only signals: inflight_ stays set until runRebuild takes it down, so
// a Rebuild call in between still joins the cancelled flight. With no flight running,
// rebuildCancel_ is empty and nothing happens.
void SessionCoordinator::cancelRebuildLocked() {
  if (rebuildCancel_) rebuildCancel_();
}

Session SessionCoordinator::Current() const {
  std::lock_guard lk(mu_);
  return session_;
}

SessionState SessionCoordinator::State() const {
  SessionState s;
  s.lastEmail = login_->LastEmail();
  std::lock_guard lk(mu_);
  s.phase = phase_;
  s.session = session_;
  s.generation = generation_.load();
  s.failures = failures_;
  s.nextRetryAt = nextRetryAt_;
  s.lastError = lastError_;
  s.loginReason = loginReason_;
  return s;
}

// Loads the stored session into memory without raising the generation. An error from the store
// returns before memory or phase is touched.
Result<Session> SessionCoordinator::Restore(const base::Context& ctx) {
  std::lock_guard life(lifecycleMu_);
  auto s = store_->Load(ctx);
  if (!s) return s;
  if (s->Dirty) {
    diag("dirty session recovery: token present without metadata; clearing");
    if (Error e = store_->Clear(ctx)) return Fail(e);
    s = Session{};
  }
  std::lock_guard lk(mu_);
  session_ = *s;
  phase_ = s->IsLoggedIn ? SessionPhase::Ready : SessionPhase::LoginRequired;
  return *s;
}

Result<Session> SessionCoordinator::EnsureSession(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (session_.IsLoggedIn) return session_;
    // Ends here when a login was demanded earlier or the record must not be replaced by a guest,
    // such as one that still names an e-mail account.
    if (!session_.CanRepairAsGuest() || loginRequired_) {
      phase_ = SessionPhase::LoginRequired;
      return Fail(ErrLoginRequired);
    }
  }
  return Rebuild(ctx);
}

// Joins the running flight if there is one; otherwise checks the failure limit and the waiting
// time and starts one. A joining caller skips both checks, since it causes no new request.
Result<Session> SessionCoordinator::Rebuild(const base::Context& ctx) {
  std::shared_ptr<Flight> f;
  bool started = false;
  {
    std::lock_guard lk(mu_);
    if (loginRequired_) return Fail(ErrLoginRequired);
    if (inflight_) {
      f = inflight_;
    } else {
      // Checked before the waiting time, so after the sixth failure no passing of time allows
      // another attempt; the count has to be reset first, as RetryNow does.
      if (failures_ >= kMaxRebuildFailures) {
        phase_ = SessionPhase::Error;
        return Fail(ErrSessionRebuildNeedsManualRetry);
      }
      if (!nextRetryAt_.IsZero() && now().Before(nextRetryAt_)) {
        return Fail(errors::Errorf("{}: retry at {}", ErrSessionRebuildBackingOff,
                                   base::FormatRFC3339(base::InLocal(nextRetryAt_))));
      }
      f = std::make_shared<Flight>();
      // Keeps the caller's values, not its cancellation: the rebuild is everyone's.
      auto [rctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
      f->ctx = rctx;
      f->cancel = cancel;
      // Read in the same mu_ section that publishes the flight, so runRebuild can tell whether a
      // login or clear has come since.
      f->generation = generation_.load();
      inflight_ = f;
      rebuildCancel_ = cancel;
      phase_ = SessionPhase::Rebuilding;
      started = true;
    }
  }
  // If the task group does not take the work, the caller runs it itself; otherwise done would
  // never fire and inflight_ would stay set.
  if (started && !tasks_.Go([this, f] { runRebuild(f); })) runRebuild(f);
  return waitFlight(ctx, f, !started);
}

Result<Session> SessionCoordinator::waitFlight(const base::Context& ctx, const std::shared_ptr<Flight>& f,
                                               bool joined) {
  base::Signal::WaitAny({f->done, ctx.Done()});
  // done is asked first, so a finished flight wins over a context cancelled at the same moment.
  if (!f->done.Fired()) return Fail(ctx.Err() ? ctx.Err() : base::Canceled);
  return joined ? f->joined : f->result;
}

// Registers a guest under lifecycleMu_, then under mu_ sorts the answer into outdated, login
// demanded, adopted or failed. Only the last counts towards the back-off.
void SessionCoordinator::runRebuild(const std::shared_ptr<Flight>& f) {
  Result<Session> res = Fail(api::ErrStaleSession);
  bool rebuilt = false;
  Session adopted;
  std::unique_lock life(lifecycleMu_);
  bool fresh;
  {
    std::lock_guard lk(mu_);
    // A login or clear may have come while this waited for lifecycleMu_; the registration is then
    // not sent at all.
    fresh = generation_.load() == f->generation && !loginRequired_ && !f->ctx.Err();
  }
  if (fresh) res = login_->RegisterGuest(f->ctx);
  {
    std::lock_guard lk(mu_);
    if (inflight_ == f) {
      inflight_.reset();
      rebuildCancel_ = nullptr;
    }
    // Asked again because Login, clear and Logout change these values under mu_ alone while the
    // request runs. A guest that arrives too late must not replace the session.
    const bool stale = !fresh || generation_.load() != f->generation || loginRequired_ || f->ctx.Err();
    if (stale) {
      f->result = Fail(loginRequired_ ? ErrLoginRequired : f->ctx.Err() ? f->ctx.Err() : api::ErrStaleSession);
    } else if (!res && api::IsEmailLoginRequired(res.error())) {
      // Flag and reason work together: Rebuild refuses on the flag, and ContinueAsGuest will not
      // lift it while this reason stands.
      loginRequired_ = true;
      loginReason_ = LoginReasonEmailLoginRequired;
      failures_ = 0;
      lastError_.clear();
      nextRetryAt_ = base::Time();
      phase_ = SessionPhase::LoginRequired;
      f->result = Fail(ErrLoginRequired);
    } else if (res) {
      failures_ = 0;
      lastError_.clear();
      nextRetryAt_ = base::Time();
      loginReason_.clear();
      session_ = *res;
      phase_ = SessionPhase::Ready;
      generation_.fetch_add(1);
      rebuilt = true;
      adopted = *res;
      f->result = *res;
    } else {
      ++failures_;
      lastError_ = res.error().Message();
      // The count is raised first, so the first failure waits 1 s and the fifth 60 s. The sixth
      // sets a time too, but the limit in Rebuild is what then decides.
      nextRetryAt_ = now().Add(backoffFor(failures_));
      phase_ = failures_ < kMaxRebuildFailures ? SessionPhase::Rebuilding : SessionPhase::Error;
      f->result = Fail(res.error());
    }
    // Joined callers are answered from the state as it stands now, not from this flight's own
    // outcome: if the flight is outdated but a session is in force, they get that session.
    if (loginRequired_) {
      f->joined = Fail(ErrLoginRequired);
    } else if (session_.IsLoggedIn) {
      f->joined = session_;
    } else {
      f->joined = Fail(errors::Wrap(fmt::format("session rebuild failed ({}): {}", failures_, lastError_),
                                    {f->result ? Error() : f->result.error()}));
    }
  }
  f->cancel();
  // Released before the hook runs: the mutex is not recursive, so a hook that called Login or
  // Clear with it held would deadlock.
  life.unlock();
  // The flight's context has just been cancelled: the hook gets the caller's values without
  // that cancellation, so its backend calls run.
  if (rebuilt && onRebuilt_) onRebuilt_(base::WithoutCancel(f->ctx), adopted);
  // Comes after the hook, so waiters resume only once the hook has returned.
  f->done.Fire();
}

// Forgets the failures, so neither the limit nor the waiting time blocks a rebuild. A login that
// is required stays required.
Result<Session> SessionCoordinator::RetryNow(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    failures_ = 0;
    nextRetryAt_ = base::Time();
    lastError_.clear();
  }
  return EnsureSession(ctx);
}

Result<Session> SessionCoordinator::ContinueAsGuest(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // The backend itself demanded an e-mail login, so no guest request is made. With other
    // reasons, or none as after a logout, the flag may be lifted.
    if (loginReason_ == LoginReasonEmailLoginRequired) {
      phase_ = SessionPhase::LoginRequired;
      return Fail(ErrLoginRequired);
    }
    loginRequired_ = false;
    failures_ = 0;
    nextRetryAt_ = base::Time();
    lastError_.clear();
  }
  return EnsureSession(ctx);
}

// Raises the generation twice on success: from 2 to 3 when the attempt starts, which outdates the
// old session's replies, and to 4 when the new session is adopted. A refused code keeps the old
// session but leaves the generation at 3.
Result<Session> SessionCoordinator::Login(const base::Context& ctx, std::string_view email, std::string_view code) {
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    gen = generation_.fetch_add(1) + 1;
    cancelRebuildLocked();
  }
  Session s;
  {
    std::lock_guard life(lifecycleMu_);
    // Another login or a clear came while this one waited, and the later call wins. The same check
    // after VerifyCode covers the time of the backend call.
    if (generation_.load() != gen) return Fail(api::ErrStaleSession);
    auto res = login_->VerifyCode(ctx, email, code);
    if (!res) return res;
    std::lock_guard lk(mu_);
    if (generation_.load() != gen) return Fail(api::ErrStaleSession);
    session_ = *res;
    loginRequired_ = false;
    loginReason_.clear();
    phase_ = SessionPhase::Ready;
    failures_ = 0;
    lastError_.clear();
    nextRetryAt_ = base::Time();
    generation_.fetch_add(1);
    s = *res;
  }
  if (onRebuilt_) onRebuilt_(ctx, s);
  return s;
}

Error SessionCoordinator::clear(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // Raised before waiting for lifecycleMu_: a rebuild, login or renewal holding that lock then
    // sees a changed number and does not adopt its result.
    generation_.fetch_add(1);
    cancelRebuildLocked();
  }
  {
    std::lock_guard life(lifecycleMu_);
    // On failure the session in memory stays and onCleared_ is not called, though the generation
    // has already gone up.
    if (Error e = store_->Clear(ctx)) return e;
    std::lock_guard lk(mu_);
    session_ = Session{};
    phase_ = SessionPhase::LoginRequired;
  }
  if (onCleared_) onCleared_(ctx);
  return {};
}

Error SessionCoordinator::Clear(const base::Context& ctx) { return clear(ctx); }

Result<Session> SessionCoordinator::Logout(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // Set before clear, so that no new rebuild starts while the store is being emptied.
    loginRequired_ = true;
    cancelRebuildLocked();
  }
  if (Error e = clear(ctx)) return Fail(e);
  std::lock_guard lk(mu_);
  // Set again because mu_ was free during clear, when a login or ContinueAsGuest could have reset
  // it.
  loginRequired_ = true;
  loginReason_.clear();
  failures_ = 0;
  nextRetryAt_ = base::Time();
  lastError_.clear();
  return Session{};
}

// Returns false, not an error, when there is nothing to adopt. lifecycleMu_ spans the check and
// the store write, so the session checked is the one marked. The generation stays, as the account
// is the same.
Result<bool> SessionCoordinator::AdoptPaymentBoundEmail(const base::Context& ctx, std::string_view user_id,
                                                        std::string_view email) {
  std::lock_guard life(lifecycleMu_);
  Session cur = Current();
  if (!cur.IsLoggedIn || !cur.IsGuest || cur.HasVerifiedEmail()) return false;
  std::string uid = base::TrimSpace(user_id);
  // The ids are compared only when both are known; an empty one on either side lets the adoption
  // through.
  if (!uid.empty() && !cur.UserID.empty() && uid != cur.UserID) return false;
  auto s = store_->MarkPaymentBound(ctx, email);
  if (!s) return Fail(s.error());
  std::lock_guard lk(mu_);
  session_ = *s;
  return true;
}

// ---- repairs

void SessionCoordinator::clearForRepair(const base::Context& ctx) {
  // A failed clear is only reported; the repair goes on to its next step.
  if (Error e = clear(ctx)) diag("session clear failed: " + e.Message());
}

AuthAction SessionCoordinator::HandleAuthError(const base::Context& ctx, const Error& err, EndpointClass cls,
                                               std::optional<uint64_t> call_generation) {
  // Read before waiting for renewMu_. Read afterwards, it would already include the repair this
  // call waited for, and the check below would see no change.
  const uint64_t seen = call_generation.value_or(generation_.load());
  if (!err) return AuthAction::None;
  if (errors::Is(err, api::ErrStaleSession)) return AuthAction::Stale;
  if (cls == EndpointClass::Auth) return AuthAction::None;

  const bool noToken = errors::Is(err, api::ErrNoLocalToken);
  const bool invalid = !noToken && api::IsSessionInvalid(err);
  const bool headerMissing = !noToken && !invalid && api::IsAuthHeaderRequired(err);
  if (!noToken && !invalid && !headerMissing) return AuthAction::None;
  // A token exists but the request went out without it, so a new session would not help; the
  // session is left alone and the case reported.
  if (headerMissing && tokens_ && tokens_->HasToken()) {
    diag("401 authorization header required while a local token exists: request construction defect");
    return AuthAction::Diagnose;
  }

  std::lock_guard repair(renewMu_);
  if (generation_.load() != seen) {
    // The session changed after this call was made (most often: another failing call's
    // repair finished while this one waited). Repairing again would undo that repair.
    std::lock_guard lk(mu_);
    if (session_.IsLoggedIn) return AuthAction::Rebuilt;
    return loginRequired_ ? AuthAction::LoginRequired : AuthAction::Stale;
  }
  if (invalid) {
    Session cur = Current();
    // A guest can be replaced by a new one, but an e-mail account would be lost that way, so it is
    // renewed first.
    if (cur.HasVerifiedEmail()) return renewEmailSession(ctx, cur.PaymentBoundEmail);
    return repairGuest(ctx);
  }
  return repairWithoutToken(ctx);
}

AuthAction SessionCoordinator::repairWithoutToken(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (session_.HasVerifiedEmail() || loginRequired_) {
      phase_ = SessionPhase::LoginRequired;
      return AuthAction::LoginRequired;
    }
  }
  // No clear comes first here, so a successful repair raises the generation once, against twice in
  // repairGuest.
  return Rebuild(ctx) ? AuthAction::Rebuilt : AuthAction::RebuildFailed;
}

AuthAction SessionCoordinator::repairGuest(const base::Context& ctx) {
  clearForRepair(ctx);
  return Rebuild(ctx) ? AuthAction::Rebuilt : AuthAction::RebuildFailed;
}

AuthAction SessionCoordinator::renewEmailSession(const base::Context& ctx, bool payment_bound) {
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    if (!lastRenewOK_.IsZero() && now().Sub(lastRenewOK_) < kRenewFreshFor) return AuthAction::Rebuilt;
    gen = generation_.load();
  }
  Result<Session> res = Fail(api::ErrStaleSession);
  {
    std::lock_guard life(lifecycleMu_);
    if (generation_.load() != gen) return AuthAction::Stale;
    res = login_->RenewSession(ctx);
    // A network error says nothing about the session itself, so it gets one more try.
    if (!res && api::IsNetworkError(res.error())) res = login_->RenewSession(ctx);
    std::lock_guard lk(mu_);
    if (generation_.load() != gen) return AuthAction::Stale;
    if (res) {
      // The generation is not raised: the account is the same, and replies to calls under way
      // still belong to it.
      session_ = *res;
      phase_ = SessionPhase::Ready;
      lastRenewOK_ = now();
    }
  }
  if (res) return AuthAction::Rebuilt;

  const Error& e = res.error();
  // The backend has ruled against the session, so only the login demand remains; no guest is
  // registered in its place.
  if (api::IsSessionRenewNotAllowed(e) || api::IsSessionInvalid(e)) {
    clearForRepair(ctx);
    std::lock_guard lk(mu_);
    loginRequired_ = true;
    loginReason_ = payment_bound ? LoginReasonPaymentEmailConfirmedElsewhere : LoginReasonSessionExpired;
    return AuthAction::LoginRequired;
  }
  if (api::IsSessionRenewUnavailable(e)) {
    clearForRepair(ctx);
    auto rb = Rebuild(ctx);
    if (rb) return AuthAction::Rebuilt;
    // The rebuild can itself end in a login demand. For a payment-bound account the general reason
    // is then replaced by the more exact one.
    if (!errors::Is(rb.error(), ErrLoginRequired)) return AuthAction::RebuildFailed;
    if (payment_bound) {
      std::lock_guard lk(mu_);
      if (loginReason_ == LoginReasonEmailLoginRequired) loginReason_ = LoginReasonPaymentEmailConfirmedElsewhere;
    }
    return AuthAction::LoginRequired;
  }
  // Neither renewed nor refused, for example when the network failed twice: nothing is cleared and
  // lastRenewOK_ stays, so the next 401 tries again.
  diag("session renew failed without a verdict; keeping the local session");
  return AuthAction::None;
}

}  // namespace ormel::app
