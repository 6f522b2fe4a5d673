#pragma once
// The recovery ladder's state: the connection the user wants kept (the intent) and at most one
// run up the ladder, with the pure helpers that pick servers near a run's origin.
//
// RecoveryLadder's lock is the App's innermost: no operation takes another lock while holding
// it, and the only call made under it is a run's cancel function, which only cancels a context.
// Every operation is atomic; a sequence of them is not, so a caller that works for one run
// passes its id and stale ids are ignored.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/server_info.h"
#include "internal/app/access_policy.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace ormel::desktop::recovery {

// "S0" same node < "S1" same region < "S2" auto select < "S3" retry loop.
using LadderLevel = std::string;
inline constexpr std::string_view kLevelS0 = "S0", kLevelS1 = "S1", kLevelS2 = "S2", kLevelS3 = "S3";
// -1 for anything but the four levels.
int ladderLevelRank(std::string_view level);
// "same_node", "same_region", "auto_select", "retry_loop"; empty for anything else.
std::string ladderLevelMethod(std::string_view level);

struct LadderIntent {
  std::string NodeID{};
  std::string Pool{};
};

// What a run started from.
struct LadderOrigin {
  std::string NodeID{}, AutoPool{}, Category{}, CountryCode{}, Endpoint{};
};

// Wakes a retry loop's wait early; one pending signal at most (a second offer is dropped).
using RetrySignal = std::shared_ptr<base::RearmableSignal>;

struct LadderRun {
  uint64_t ID = 0;
  std::string Trigger, Origin, Pool;
  LadderLevel Level;
  base::Time StartedAt;
  int Round = 0;
  base::Time NextRetryAt;
  std::set<std::string> tried;
  base::CancelFunc cancel;
  RetrySignal retryNow;
};

// A copy of a run without its tried set, cancel function and signal.
struct RunSnapshot {
  bool Active = false;
  uint64_t ID = 0;
  std::string Trigger, Origin, Pool;
  LadderLevel Level;
  base::Time StartedAt;
  int Round = 0;
  base::Time NextRetryAt;
};

class RecoveryLadder {
 public:
  void setIntent(std::string_view nodeID, std::string_view pool);
  std::optional<LadderIntent> intentSnapshot() const;
  // The run that was active (its cancel called) and whether an intent existed.
  std::pair<std::optional<LadderRun>, bool> endIntent();
  // The new run's id and true, or the active run's id and false (nothing changed then).
  std::pair<uint64_t, bool> begin(std::string_view trigger, std::string_view origin, std::string_view pool,
                                  std::string_view level, base::Time now);
  RunSnapshot snapshot() const;
  // Raises the level only; the level held before and whether the id matched.
  std::pair<LadderLevel, bool> setLevel(uint64_t id, std::string_view level);
  void markTried(uint64_t id, std::string_view nodeID);
  std::set<std::string> triedSet(uint64_t id) const;
  void resetTried(uint64_t id);
  void setRetry(uint64_t id, int round, base::Time at);
  // A fresh signal for the run's retry loop, whose context cancel the run now holds; the
  // cancel it replaces is called.
  std::pair<RetrySignal, bool> attach(uint64_t id, base::CancelFunc cancel);
  bool requestRetryNow();
  // Puts back a run that finish removed, without its cancel function.
  bool reattach(std::optional<LadderRun> run);
  // Removes the run with the id (any run for 0) and cancels its retry loop.
  std::pair<std::optional<LadderRun>, bool> finish(uint64_t id);
  // True once the kept connection has gone unguarded for 10 s.
  bool watchdogDue(bool unguarded, base::Time now);

 private:
  LadderRun* runLocked(uint64_t id);
  const LadderRun* runLocked(uint64_t id) const;

  mutable std::mutex mu_;
  std::optional<LadderIntent> intent_;  // guarded by mu_
  std::optional<LadderRun> run_;        // guarded by mu_
  uint64_t nextID_ = 0;                 // guarded by mu_
  base::Time unguardedSince_;           // guarded by mu_
};

inline constexpr base::Duration kWatchdogUnguardedLimit = std::chrono::seconds(10);

bool validLadderExit(std::string_view exitType);
// The reason an error ends the kept-connection intent; none when it does not.
std::optional<std::string> ladderIntentEndReason(const base::Error& err);

struct LadderCandidate {
  api::GroupedServer Server;
  std::string Source;  // "alternates" or "list_order"
};

using EligibilityTest = std::function<bool(const api::GroupedServer&)>;

std::string ladderServerCountry(const api::GroupedServer& server);
std::string ladderServerCity(const api::GroupedServer& server);
const app::Section* ladderSectionOf(const std::vector<app::Section>& sections, std::string_view nodeID);
// Other servers of the origin's section and country: its alternates, then its city, then the
// rest, in the section's order.
std::vector<LadderCandidate> ladderSameRegionCandidates(const std::vector<app::Section>& sections,
                                                        const EligibilityTest& eligible,
                                                        const std::set<std::string>* tried, int limit,
                                                        const api::GroupedServer& origin);
// Other servers of the origin's section, in its order, whatever their country.
std::vector<LadderCandidate> ladderSectionFallback(const std::vector<app::Section>& sections,
                                                   const EligibilityTest& eligible,
                                                   const std::set<std::string>* tried, int limit,
                                                   const api::GroupedServer& origin);

}  // namespace ormel::desktop::recovery
