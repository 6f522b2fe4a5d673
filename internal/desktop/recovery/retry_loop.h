#pragma once
// The top of the recovery ladder: the retry loop of a run at S3 (a growing schedule of waits,
// each followed by a round that tries the origin, its region and then the section or the
// pool), the watchdog that restarts the ladder for a kept connection left unguarded, and the
// hand-offs into S3.
//
// Tasks: the watchdog for the life of the App and one loop per run at S3, in a group of this
// object's own that close() cancels and joins. A loop's round holds the connect-run lock; the
// loop and the watchdog only ever try it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/ladder.h"
#include "internal/desktop/recovery/recovery.h"

namespace ormel::desktop::recovery {

inline constexpr base::Duration kLadderPoll = std::chrono::seconds(1);
inline constexpr base::Duration kLadderRoundBudget = std::chrono::seconds(360);
inline constexpr base::Duration kLadderWatchdogTick = std::chrono::seconds(1);

// Replaces the schedule or the poll interval when set (a non-empty list, a positive poll).
struct LadderTiming {
  std::vector<base::Duration> retry{};
  base::Duration poll{};
};

class LadderRetry {
 public:
  LadderRetry(App& app, connection::Core& core, Recovery& recovery, KeepConnected& keep);
  ~LadderRetry();
  LadderRetry(const LadderRetry&) = delete;
  LadderRetry& operator=(const LadderRetry&) = delete;

  // Raises the run to S3 and starts its loop.
  void ladderHandoffS3(uint64_t id, uint64_t epoch, LadderOrigin origin);
  // A manual connect failed after its trace began a run; the connect still holds the run lock.
  ConnectOutcome ladderInitialFailure(const base::Context& ctx, LadderTrace& trace, const std::string& requested,
                                      ConnectOutcome outcome);
  // A "probe_failed" error counting every node the run tried.
  base::Error ladderTriedError(uint64_t id, const base::Error& err);
  std::optional<LadderStatusOutput> ladderStatusOutput(base::Time now) const;
  // Cuts the wait of a run at S3 short.
  base::Error RetryLadderNow();

  // Starts the watchdog (once).
  void watchLadder();
  bool ladderWatchdogTick(base::Time now);
  // The watchdog found the kept connection unguarded long enough: begins a run from the
  // intent and starts its loop, only when this call began the run.
  bool ladderWatchdogStart();
  bool ladderUnguarded();

  // Moves a stalled connection of a node the user chose: the origin again when its settings
  // changed, then its region, then its section. The caller holds the run lock.
  ConnectOutcome ladderManualStallSwitch(const base::Context& ctx, uint64_t id, const ServerSnapshot& snap,
                                         const api::GroupedServer& origin, const connection::ActiveConnection& c,
                                         bool changed);

  // One fetch of the node's settings: whether they differ from the endpoint the origin
  // connected with. False without an endpoint or when the fetch fails.
  bool refreshedOriginEndpoint(const base::Context& ctx, const std::string& nodeID, const std::string& endpoint);

  base::Duration ladderDelay(int n) const;
  base::Duration ladderPoll() const;
  void setTimingOverride(std::optional<LadderTiming> t);

  // Runs the auto-select pool for a pool origin; none until auto-select exists (the round has
  // no candidate then).
  std::function<ConnectOutcome(const base::Context&, std::string_view trigger, std::string_view pool)> runAutoPool{};

  // An automatic switch episode is open: it guards the kept connection.
  std::function<bool()> pendingAutoSwitch{};

  // Loops that run now (tests).
  size_t loopsRunning() const;

  void close();

 private:
  void runLadderRetryLoop(uint64_t id, uint64_t epoch, bool first, LadderOrigin origin);
  void startLoop(uint64_t id, uint64_t epoch, bool first, LadderOrigin origin);
  // (network back, alive)
  std::pair<bool, bool> ladderWait(const base::Context& ctx, uint64_t id, uint64_t epoch, base::Time deadline,
                                   const RetrySignal& retryNow);
  bool ladderWaitNetwork(const base::Context& ctx, uint64_t id, uint64_t epoch);
  // Until the clock reads due, nudged fires or ctx ends: 0, 1 or 2, in WaitAny's order.
  size_t ladderWaitUntil(const base::Context& ctx, base::Time due, const base::Signal& nudged) const;
  // Until the clock reads due; false when ctx ended first.
  bool ladderSleepUntil(const base::Context& ctx, base::Time due) const;
  bool ladderAlive(const base::Context& ctx, uint64_t id, uint64_t epoch);
  // True: the loop stops.
  bool ladderRetryRound(const base::Context& loopCtx, uint64_t id, uint64_t epoch, bool first,
                        const LadderOrigin& origin);
  bool endIntentAndStop(const base::Error& err);

  App& app_;
  connection::Core& core_;
  Recovery& recovery_;
  KeepConnected& keep_;
  const base::Clock& clock_;

  mutable std::mutex timingMu_;
  std::optional<LadderTiming> timing_;  // guarded by timingMu_

  std::atomic<size_t> loops_{0};
  std::atomic<bool> watching_{false};
  base::Context life_;
  base::CancelFunc lifeCancel_;
  base::TaskGroup tasks_;
};

// The server of the node id in the snapshot's list; null when it is not there.
const api::GroupedServer* ladderFindServer(const ServerSnapshot& snap, std::string_view nodeID);

// "connected", "probe_failed" or "failed".
std::string ladderResultLabel(const base::Error& err);

}  // namespace ormel::desktop::recovery
