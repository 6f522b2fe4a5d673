#pragma once
// The one account session of the desktop program: kept in memory, moved through its
// phases, repaired when the backend rejects the token (renewing an e-mail session or
// registering a fresh guest), and numbered with a generation that the backend client uses
// to refuse replies that belong to an earlier session.
//
// Locks, always in this order: renewMu_, then lifecycleMu_, then mu_. mu_ is never held
// while waiting for another lock or for the backend. renewMu_ is held across one repair of
// HandleAuthError (a renewal with the clear and rebuild it may start, or a guest repair),
// so repairs run one at a time. The generation is atomic and read without a lock.
//
// A guest rebuild is shared: it runs on a task of its own, under a context that keeps the
// first caller's values but not its cancellation, and every caller (the first included)
// waits for it or for its own context. So a caller that gives up returns at once without
// taking the rebuild away from the others. Login, logout and clear cancel it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/login_manager.h"
#include "internal/auth/session.h"
#include "internal/auth/session_store.h"
#include "internal/auth/token_store.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace ormel::app {

extern const base::Error ErrLoginRequired;                   // "login required"
extern const base::Error ErrSessionRebuildBackingOff;        // "session rebuild is backing off"
extern const base::Error ErrSessionRebuildNeedsManualRetry;  // "session rebuild needs manual retry"

enum class SessionPhase { LoginRequired, Ready, Rebuilding, Error };
// "login_required", "ready", "rebuilding", "error".
std::string_view PhaseName(SessionPhase p);

inline constexpr std::string_view LoginReasonEmailLoginRequired = "email_login_required";
inline constexpr std::string_view LoginReasonSessionExpired = "session_expired";
inline constexpr std::string_view LoginReasonPaymentEmailConfirmedElsewhere = "payment_email_confirmed_elsewhere";

enum class AuthAction { Stale, None, Rebuilt, RebuildFailed, LoginRequired, Diagnose };
// "stale", "none", "rebuilt", "rebuild_failed", "login_required", "diagnose".
std::string_view ActionName(AuthAction a);

enum class EndpointClass { Read, Write, Auth };

struct SessionState {
  SessionPhase phase = SessionPhase::LoginRequired;
  auth::Session session;
  uint64_t generation = 0;
  int failures = 0;
  base::Time nextRetryAt;  // zero: none
  std::string lastError;
  std::string loginReason;
  std::string lastEmail;
};
// Keys phase, session, generation, failures, nextRetryAt (RFC 3339), lastError, loginReason,
// lastEmail (the last three left out when empty).
void to_json(base::OrderedJson& j, const SessionState& s);

// Delay before the next guest rebuild after the n-th consecutive failure.
base::Duration backoffFor(int failures);
inline constexpr int kMaxRebuildFailures = 6;

class SessionCoordinator {
 public:
  using OnCleared = std::function<void(const base::Context&)>;
  using OnRebuilt = std::function<void(const base::Context&, const auth::Session&)>;
  using Diagnose = std::function<void(const std::string&)>;

  // Starts in phase "login_required" with generation 1 on the system clock.
  SessionCoordinator(std::shared_ptr<LoginManager> login, std::shared_ptr<auth::SessionStore> store,
                     std::shared_ptr<const auth::TokenPresence> tokens, OnCleared on_cleared, OnRebuilt on_rebuilt,
                     Diagnose diagnose);
  // Cancels a running rebuild and waits for it.
  ~SessionCoordinator();
  SessionCoordinator(const SessionCoordinator&) = delete;
  SessionCoordinator& operator=(const SessionCoordinator&) = delete;

  // Replaces the clock (tests); it must outlive the coordinator.
  void SetClock(const base::Clock& clock) { clock_.store(&clock); }

  uint64_t Generation() const { return generation_.load(); }
  auth::Session Current() const;
  SessionState State() const;

  base::Result<auth::Session> Restore(const base::Context& ctx);
  base::Result<auth::Session> EnsureSession(const base::Context& ctx);
  base::Result<auth::Session> Rebuild(const base::Context& ctx);
  base::Result<auth::Session> RetryNow(const base::Context& ctx);
  base::Result<auth::Session> ContinueAsGuest(const base::Context& ctx);
  base::Result<auth::Session> Login(const base::Context& ctx, std::string_view email, std::string_view code);
  // The returned session is always empty.
  base::Result<auth::Session> Logout(const base::Context& ctx);
  base::Error Clear(const base::Context& ctx);
  base::Result<bool> AdoptPaymentBoundEmail(const base::Context& ctx, std::string_view user_id,
                                            std::string_view email);

  // Decides what to do about the error of an authenticated backend call and does it.
  // call_generation is the generation the call ran under (Generation() before it started);
  // a 401 of an earlier generation never undoes the repair that followed it. Without it the
  // generation on entry stands in, which still keeps concurrent failures from repeating a
  // repair that ran while they waited.
  AuthAction HandleAuthError(const base::Context& ctx, const base::Error& err, EndpointClass cls,
                             std::optional<uint64_t> call_generation = std::nullopt);

 private:
  struct Flight;

  base::Error clear(const base::Context& ctx);
  void cancelRebuildLocked();
  void runRebuild(const std::shared_ptr<Flight>& f);
  base::Result<auth::Session> waitFlight(const base::Context& ctx, const std::shared_ptr<Flight>& f, bool joined);
  AuthAction repairWithoutToken(const base::Context& ctx);
  AuthAction repairGuest(const base::Context& ctx);
  AuthAction renewEmailSession(const base::Context& ctx, bool payment_bound);
  void clearForRepair(const base::Context& ctx);
  void diag(const std::string& line) const;
  base::Time now() const { return clock_.load()->Now(); }

  const std::shared_ptr<LoginManager> login_;
  const std::shared_ptr<auth::SessionStore> store_;
  const std::shared_ptr<const auth::TokenPresence> tokens_;
  const OnCleared onCleared_;
  const OnRebuilt onRebuilt_;
  const Diagnose diagnose_;
  std::atomic<const base::Clock*> clock_;
  std::atomic<uint64_t> generation_{1};

  std::mutex renewMu_;
  std::mutex lifecycleMu_;
  mutable std::mutex mu_;
  auth::Session session_;                        // guarded by mu_
  SessionPhase phase_ = SessionPhase::LoginRequired;  // guarded by mu_
  bool loginRequired_ = false;                   // guarded by mu_
  std::string loginReason_;                      // guarded by mu_
  base::Time lastRenewOK_;                       // guarded by mu_
  int failures_ = 0;                             // guarded by mu_
  base::Time nextRetryAt_;                       // guarded by mu_
  std::string lastError_;                        // guarded by mu_
  std::shared_ptr<Flight> inflight_;             // guarded by mu_
  base::CancelFunc rebuildCancel_;               // guarded by mu_

  base::TaskGroup tasks_;  // last: joined before the fields above go
};

std::unique_ptr<SessionCoordinator> NewSessionCoordinator(std::shared_ptr<LoginManager> login,
                                                          std::shared_ptr<auth::SessionStore> store,
                                                          std::shared_ptr<const auth::TokenPresence> tokens,
                                                          SessionCoordinator::OnCleared on_cleared,
                                                          SessionCoordinator::OnRebuilt on_rebuilt,
                                                          SessionCoordinator::Diagnose diagnose);

}  // namespace ormel::app
