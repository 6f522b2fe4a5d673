#pragma once
// The user's choice between a picked server ("manual") and the backend's auto-select plan
// ("auto"), kept in connection-mode.json. Automatic selection is not offered yet, so the mode
// never says it is available.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/desktop/connection_feature.h"

namespace ormel::desktop::connection {

inline constexpr std::string_view kConnectionModeFileName = "connection-mode.json";

struct ConnectionSelection {
  std::string Mode = "auto";
  std::string NodeID;
  base::Time SuppressUntil;
};

class ConnectionModeStore {
 public:
  // freeShared tells whether the cached server list holds the node as a free shared server.
  ConnectionModeStore(std::string dataDir, std::function<bool(std::string_view nodeID)> freeShared)
      : dataDir_(std::move(dataDir)), freeShared_(std::move(freeShared)) {}

  ConnectionModeOutput get() const;
  base::Error set(std::string_view mode, std::string_view nodeID);
  ServerListMode serverListMode() const;
  // The stored selection, normalised; never fails.
  ConnectionSelection load() const;

 private:
  ConnectionSelection loadLocked() const;
  base::Error saveLocked(const ConnectionSelection& s) const;
  std::string path() const;

  const std::string dataDir_;
  const std::function<bool(std::string_view)> freeShared_;
  mutable std::mutex mu_;
  std::string selectedManualNode_;  // guarded by mu_
  int manualFailures_ = 0;          // guarded by mu_
};

}  // namespace ormel::desktop::connection
