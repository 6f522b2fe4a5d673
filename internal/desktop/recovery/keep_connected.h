#pragma once
// Keep-connected on the desktop side. The service recovers a stalled tunnel on its own and says
// so only in its status; this follows its recovery generations (counting recoveries, settling
// what the service gave up, marking one switch per ready generation), opens and closes the
// desktop's stall episode, and answers the front end's recovery status with the daily
// stability hint.
//
// Lock: mu_ (the App's recoveryMu) guards everything below it. It comes after the connect-run
// lock and before the ladder's own; it is never held with the connection core's control lock,
// nor across a pipe or backend call. The hint file is read and written under it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/desktop/connection/core.h"
#include "internal/ipc/records.h"

namespace ormel::desktop {
class App;
}

namespace ormel::desktop::recovery {

class Recovery;

inline constexpr std::string_view kStabilityHintFileName = "stability-hint-day";
inline constexpr base::Duration kStabilityHintSettled = std::chrono::seconds(60);
inline constexpr base::Duration kBlockedPromptAfter = std::chrono::seconds(30);
inline constexpr base::Duration kRecoveryActivityLimit = std::chrono::seconds(3);

// The keep-connected record of the App; all under the recovery lock.
struct DesktopRecovery {
  uint64_t generation = 0;           // last generation seen recovering
  uint64_t finishedGeneration = 0;   // last generation whose result was applied
  uint64_t switchingGeneration = 0;  // generation a switch was started for; 0 after an unclaimed one
  bool switching = false;
  int count = 0;  // recoveries since the program started; only raised
  base::Time stableSince;
  bool hintVisible = false;
  bool hintTapped = false;
  bool cancelled = false;  // until the service starts a new generation
  base::CancelFunc cancel{};
};

struct LadderStatusOutput {
  std::string level;
  int64_t nextRetrySeconds = 0;  // omitted when 0
};
void to_json(base::OrderedJson& j, const LadderStatusOutput& o);

struct RecoveryStatusOutput {
  bool userDisconnected = false;
  bool killSwitchBlocking = false;
  bool trafficExceeded = false;
  bool serviceUnavailable = false;
  bool recovering = false;
  bool stabilityHintVisible = false;
  bool failed = false;
  std::string switchedNodeId{};       // omitted when empty
  bool blockedSwitchPrompt = false;   // omitted when false
  std::optional<LadderStatusOutput> ladder{};
};
void to_json(base::OrderedJson& j, const RecoveryStatusOutput& o);

// Whole milliseconds, as the recovery records count durations.
inline int64_t recoveryMs(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The calendar day of t in UTC+8, "YYYY-MM-DD".
std::string singaporeDay(base::Time t);
// The hint shows at most once a UTC+8 day, after the second recovery, once the connection has
// stayed settled for a minute, to free users of the one product.
bool stabilityHintEligible(std::string_view product, bool freeUser, bool keepConnected, int count,
                           base::Time stableSince, base::Time now, std::string_view lastShownDay);

class KeepConnected {
 public:
  KeepConnected(App& app, connection::Core& core, Recovery& recovery);
  ~KeepConnected();
  KeepConnected(const KeepConnected&) = delete;
  KeepConnected& operator=(const KeepConnected&) = delete;

  bool keepConnectedConfigured() const;
  bool keepConnectedEnabled() const;

  // Applies one service status; inline: the settle of a teardown runs in the calling task.
  // With an episode start, a status of an older episode is dropped.
  void observeRecoveryNow(const ipc::StatusResult& st, bool inlineCall, std::optional<base::Time> episodeStart);
  RecoveryStatusOutput GetRecoveryStatus(const base::Context& ctx);
  void MarkStabilityHintTapped(const base::Context& ctx);
  void cancelDesktopRecovery();
  void recordAutomaticSwitches(int n);
  // Sends the activity event, bounded by 3 s; only for a logged-in session. The outcome is
  // not looked at.
  void recoveryActivity(const std::string& event, const std::string& trigger, const std::string& result,
                        const std::string& variant);
  // The same in a task of its own.
  void postRecoveryActivity(std::string event, std::string trigger, std::string result, std::string variant);
  // "free_shared" for a free shared live connection, else "independent".
  std::string activityVariant() const;

  // The stall episode.
  bool markStallDetected(const connection::ActiveConnection& c, base::Time start);
  // Closes the episode after a recovery with the service's result; the caller holds the lock.
  void recordStabilityRecovered(const std::unique_lock<std::mutex>& held, std::string_view result);
  base::Time stallStartedAt();
  bool stallEpisodeActive(base::Time start);
  bool stallEpisodeOpen() const;
  // Ends the episode without a recovery: its tunnel is gone.
  void clearStallEpisode();
  bool stallTeardownApplies(const connection::ActiveConnection* c) const;
  bool blockedSwitchPromptVisible();
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // Set by the profile load; false until then and after a session change.
  void setRecoveryFreeUser(bool free);
  // A finished manual stall switch's node, shown once by the status.
  void noteSwitchedNode(std::string nodeID);
  // Tests.
  DesktopRecovery record() const;
  base::Time stallSince() const;

  // No task starts afterwards; waits for the running ones.
  void close();

 private:
  // The switch works on the record and the episode under this object's lock.
  friend class RecoverySwitch;
  // Runs fn in a task of the recovery's own; dropped once closing.
  void spawn(std::function<void()> fn);

  App& app_;
  connection::Core& core_;
  Recovery& recovery_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  DesktopRecovery rec_;            // guarded by mu_
  bool freeUser_ = false;          // guarded by mu_
  std::string switchNoticeNode_;   // guarded by mu_
  base::Time stallSince_;          // guarded by mu_
  base::Time blockedPromptSince_;  // guarded by mu_

  base::TaskGroup tasks_;
};

}  // namespace ormel::desktop::recovery
