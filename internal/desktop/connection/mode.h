#pragma once
// The user's choice between a picked server ("manual") and the backend's auto-select plan
// ("auto"), kept in connection-mode.json, and the count of failed node connects that offers
// automatic selection once per run of the program (a decline holds it back for 24 h, across
// runs).
//
// The store's lock is the App's autoMu for the mode: held across the file and the prompt
// fields; the raise callback of manualResult runs under it (it takes the progress lock).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/desktop/connection_feature.h"
#include "internal/desktop/server_catalogue.h"

namespace ormel::desktop::connection {

inline constexpr std::string_view kConnectionModeFileName = "connection-mode.json";

struct ConnectionSelection {
  std::string Mode = "auto";
  std::string NodeID;
  base::Time SuppressUntil;
};

// A decline keeps the prompt away this long.
inline constexpr base::Duration kAutoPromptSuppress = std::chrono::hours(24);

// Whether the list's auto-select plan can drive a run, with the feature flag on.
bool autoSelectPlanUsable(bool flagOn, const ServerSnapshot* snap);

// What manualResult reads of the rest of the App.
struct ManualResultFacts {
  // The connect's context ended or the device network is known to be down: nothing counts.
  bool ignored = false;
  base::Time now{};
  std::function<bool()> ladderRunning{};
  // The plan's pool when auto-select is available; none otherwise.
  std::function<std::optional<std::string>()> usablePool{};
  // The prompt is raised for the pool (under the store's lock).
  std::function<void(const std::string& pool)> raise{};
};

class ConnectionModeStore {
 public:
  // freeShared tells whether the cached server list holds the node as a free shared server;
  // autoAvailable whether auto-select can be offered now.
  ConnectionModeStore(std::string dataDir, std::function<bool(std::string_view nodeID)> freeShared,
                      std::function<bool()> autoAvailable = {})
      : dataDir_(std::move(dataDir)), freeShared_(std::move(freeShared)), autoAvailable_(std::move(autoAvailable)) {}

  ConnectionModeOutput get() const;
  base::Error set(std::string_view mode, std::string_view nodeID);
  ServerListMode serverListMode() const;
  // The stored selection, normalised; never fails.
  ConnectionSelection load() const;

  // Counts one node connect's outcome (none on success) and raises the prompt when due.
  void manualResult(const base::Error& err, const ManualResultFacts& facts);
  // The prompt's decline: suppressUntil = now + 24 h, written back.
  base::Error declinePrompt(base::Time now);
  // An auto-select connect succeeded.
  void resetManualFailures();
  int manualFailures() const;
  std::string autoPromptPool() const;
  bool autoPromptShown() const;

 private:
  ConnectionSelection loadLocked() const;
  base::Error saveLocked(const ConnectionSelection& s) const;
  std::string path() const;

  const std::string dataDir_;
  const std::function<bool(std::string_view)> freeShared_;
  const std::function<bool()> autoAvailable_;
  mutable std::mutex mu_;
  std::string selectedManualNode_;  // guarded by mu_
  int manualFailures_ = 0;          // guarded by mu_
  bool autoPromptShown_ = false;    // guarded by mu_; set once per run of the program
  std::string autoPromptPool_;      // guarded by mu_
};

}  // namespace ormel::desktop::connection
