#pragma once
// What the service reported last about its tunnel (the tunnel truth): the service owns the
// tunnel, which may outlive this program. Every status read refreshes it; after 15 s it ages
// out and the program's own connection record decides.
//
// mu_ guards the truth, the time of the last orphan check and the failed clean-up flag; it is
// held only for short reads and writes, never across a pipe call, and no other lock is taken
// inside it (callers pass whether a live connection exists). confirm_ is only ever tried.

#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/ipc/records.h"

namespace ormel::desktop::connection {

inline constexpr base::Duration kTruthMaxAge = std::chrono::seconds(15);
inline constexpr base::Duration kOrphanCheckThrottle = std::chrono::seconds(10);

// The service's "failed" while its attempt still runs: the monitor is repairing it.
bool attemptStillRuns(const ipc::StatusResult& s);

class TunnelTruth {
 public:
  explicit TunnelTruth(const base::Clock& clock) : clock_(clock) {}

  void observe(const ipc::StatusResult& s);
  // "present", "absent", or "unknown" when nothing fresh was observed.
  std::string systemTunnelState() const;
  // The program's view of the tunnel, given whether a live connection is recorded.
  std::string appTunnelState(bool live) const;

  // Unless forced, false when the last check began less than 10 s ago; else notes now.
  bool beginOrphanCheck(bool forced);
  bool orphanCleanupFailed() const;
  void setOrphanCleanupFailed(bool failed);

  base::TryLock& confirmLock() { return confirm_; }

 private:
  bool freshLocked() const;

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::string sys_, app_;       // guarded by mu_
  base::Time observedAt_{};     // guarded by mu_
  base::Time orphanCheck_{};    // guarded by mu_
  bool cleanupFailed_ = false;  // guarded by mu_
  base::TryLock confirm_;
};

}  // namespace ormel::desktop::connection
