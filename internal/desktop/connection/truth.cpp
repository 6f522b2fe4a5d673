/*
 * Turns each service status into two words, one for the system's tunnel and one for the program's
 * view, and stamps them with the time. Readers get those words while they are at most 15 s old and
 * a fallback afterwards. The orphan check throttle and the clean-up flag share the lock but not
 * the ageing.
 */
#include "internal/desktop/connection/truth.h"

namespace ormel::desktop::connection {

bool attemptStillRuns(const ipc::StatusResult& s) {
  return s.attempt && s.attempt->state != "stopped" && s.attempt->state != "failed";
}

void TunnelTruth::observe(const ipc::StatusResult& s) {
  std::string sys = "absent", app = "disconnected";
  // Tested first because recovering outweighs the status word, even "disconnected".
  if (s.recovering) {
    sys = "present";
    app = "reasserting";
  } else if (s.status == ipc::StatusConnected || s.status == ipc::StatusConnecting ||
             s.status == ipc::StatusDisconnecting) {
    sys = "present";
    app = s.status;
  } else if (s.status == ipc::StatusFailed && attemptStillRuns(s)) {
    sys = "present";
    app = "reasserting";
  }
  std::lock_guard lk(mu_);
  sys_ = std::move(sys);
  app_ = std::move(app);
  observedAt_ = clock_.Now();
}

bool TunnelTruth::freshLocked() const {
  return !observedAt_.IsZero() && clock_.Since(observedAt_) <= kTruthMaxAge;
}

std::string TunnelTruth::systemTunnelState() const {
  std::lock_guard lk(mu_);
  return freshLocked() ? sys_ : "unknown";
}

std::string TunnelTruth::appTunnelState(bool live) const {
  std::lock_guard lk(mu_);
  if (!freshLocked()) return live ? "connected" : "disconnected";
  // Without a live record the program cannot claim a working tunnel, but "connecting" and
  // "disconnecting" pass through, as a record need not exist then.
  if (!live && (app_ == "connected" || app_ == "reasserting")) return "disconnected";
  return app_;
}

bool TunnelTruth::beginOrphanCheck(bool forced) {
  std::lock_guard lk(mu_);
  const base::Time now = clock_.Now();
  // A refused check leaves the time alone, so repeated calls cannot extend the wait.
  if (!forced && !orphanCheck_.IsZero() && now.Sub(orphanCheck_) < kOrphanCheckThrottle) return false;
  orphanCheck_ = now;
  return true;
}

bool TunnelTruth::orphanCleanupFailed() const {
  std::lock_guard lk(mu_);
  return cleanupFailed_;
}

void TunnelTruth::setOrphanCleanupFailed(bool failed) {
  std::lock_guard lk(mu_);
  cleanupFailed_ = failed;
}

}  // namespace ormel::desktop::connection
