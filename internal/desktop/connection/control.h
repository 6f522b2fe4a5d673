#pragma once
// The user's control over everything that runs on its own: the disconnect intent (in memory
// and in a marker file, so that it survives a restart), the connection epoch that every user
// disconnect raises so that runs begun earlier give up, the cancel function of the current
// connect run, and the control tasks that outlive a front-end call.
//
// Lock order: autoMu_ before controlMu_.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"

namespace ormel::desktop::connection {

inline constexpr std::string_view kUserDisconnectedFileName = "user-disconnected";
inline constexpr base::Duration kControlTaskLimit = std::chrono::seconds(15);
inline constexpr base::Duration kFirewallAnswerLife = std::chrono::seconds(3);

// The epoch under which a run's chain of work began.
struct ConnectionEpochKey {
  using type = uint64_t;
};

struct ConnectionRun {
  base::Context ctx;
  base::CancelFunc release;
};

class UserControl {
 public:
  UserControl(std::string dataDir, const base::Clock& clock, std::function<void(std::string_view)> log);
  ~UserControl();

  uint64_t currentEpoch() const;
  // The run's own context (cancelled by release or a user disconnect); the "cancelled"
  // AppError when the epoch is stale or a non-manual run follows a user disconnect.
  base::Result<ConnectionRun> beginRun(const base::Context& ctx, bool manual, uint64_t epoch);
  // The in-process side of a user disconnect: raises the epoch, sets the intent, cancels the
  // running connect run.
  void cancelRuns();
  // Runs after every cancelRuns, without a lock held. Set once, before the control is used.
  void setCancelHook(std::function<void()> hook) { cancelHook_ = std::move(hook); }
  bool userDisconnected() const;
  void setUserDisconnected(bool on);
  // The account's allowance ran out (cleared by the user's next connect).
  void setTrafficExceeded(bool on);
  bool trafficExceeded() const;

  // Runs op on a thread of its own under the control context with a 15 s limit; dropped once
  // closing has begun.
  void runControlTask(std::function<void(const base::Context&)> op);
  // The same with a limit of its own, for a wait known to take longer; false when refused.
  bool runControlTaskFor(base::Duration limit, std::function<void(const base::Context&)> op);
  // No task starts afterwards; waits for the running ones.
  void close();

  // Forgets the cached firewall answer.
  void markNetworkBlockReleased();
  uint64_t firewallRevision() const;
  // Whether the firewall blocks traffic: the cached answer, asked anew through query (run
  // without a lock) once it is 3 s old and no query runs; only the cached one when hostNetwork
  // is false. A query that a release overtook is discarded; a failed one keeps the answer.
  bool networkBlocking(const base::Context& ctx, bool hostNetwork,
                       const std::function<base::Result<bool>(const base::Context&)>& query);
  // The next networkBlocking asks again, keeping the answer until then.
  void forgetFirewallAnswer();

 private:
  std::string markerPath() const;
  void setUserDisconnectedLocked(bool on);
  bool userDisconnectedLocked() const;

  const std::string dataDir_;
  const base::Clock& clock_;
  const std::function<void(std::string_view)> log_;

  mutable std::mutex autoMu_;
  uint64_t epoch_ = 0;              // guarded by autoMu_
  base::CancelFunc autoCancel_;     // guarded by autoMu_
  uint64_t runSerial_ = 0;          // guarded by autoMu_; which run autoCancel_ belongs to

  mutable std::mutex controlMu_;
  bool disconnected_ = false;        // guarded by controlMu_
  bool trafficExceeded_ = false;     // guarded by controlMu_
  bool firewallBlocked_ = false;     // guarded by controlMu_
  base::Time firewallChecked_{};     // guarded by controlMu_
  uint64_t firewallRevision_ = 0;    // guarded by controlMu_
  bool firewallQuerying_ = false;    // guarded by controlMu_
  bool closed_ = false;              // guarded by controlMu_
  base::Context controlCtx_;
  base::CancelFunc controlCancel_;
  base::TaskGroup tasks_;
  std::function<void()> cancelHook_;
};

}  // namespace ormel::desktop::connection
