#pragma once
// One merged view of the signed-in account's traffic allowance. Replies that carry a traffic
// state arrive out of order; a newer state replaces an older one and an older one is
// refused. The merger also remembers, per account and across restarts (traffic-prompts.json),
// up to which state version the user was already asked to upgrade.
//
// Lock: mu_ is held for the whole of every operation, the prompt file's write included, so
// the file is only ever written under it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/records_traffic.h"

namespace ormel::app {

inline constexpr std::string_view kTrafficPromptsFileName = "traffic-prompts.json";

class TrafficStateMerger {
 public:
  // An empty path keeps the prompt memory in memory only. log gets a failed save of the
  // prompt file (under the lock: it must not call back into the merger); it may be empty.
  explicit TrafficStateMerger(std::string prompt_path, std::function<void(std::string_view)> log = {});
  TrafficStateMerger(const TrafficStateMerger&) = delete;
  TrafficStateMerger& operator=(const TrafficStateMerger&) = delete;

  // A different account (after trimming) drops the held state; the same one keeps it.
  void SetAccount(std::string_view account_id);
  // Drops the state and the prompt memory of the account that was set, then forgets it.
  void Reset();
  // The merged state and whether the given one was taken; with no state, Current().
  std::pair<api::TrafficState, bool> Apply(const std::optional<api::TrafficState>& state);
  // A copy of the merged state, or an empty state and false.
  std::pair<api::TrafficState, bool> Current() const;
  // True exactly once per account and version above the one remembered.
  bool ShouldPromptUpgrade(int64_t state_version);
  int64_t PromptedVersion() const;

 private:
  std::string promptKeyLocked() const;
  void loadLocked();
  void saveLocked() const;

  const std::string promptPath_;
  const std::function<void(std::string_view)> log_;
  mutable std::mutex mu_;
  std::string accountID_;                     // guarded by mu_
  std::optional<api::TrafficState> current_;  // guarded by mu_
  std::map<std::string, int64_t> prompted_;   // guarded by mu_
};

}  // namespace ormel::app
