#include "internal/desktop/connection/mode.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/desktop/app_error.h"

namespace ormel::desktop::connection {

std::string ConnectionModeStore::path() const {
  return (std::filesystem::path(dataDir_) / kConnectionModeFileName).string();
}

ConnectionSelection ConnectionModeStore::loadLocked() const {
  ConnectionSelection s;
  auto data = base::ReadFile(path());
  if (!data) return s;
  auto j = base::Parse(*data);
  if (!j) return s;
  ConnectionSelection read;
  read.Mode.clear();
  if (base::ObjectReader(*j).Get("mode", read.Mode).Get("nodeId", read.NodeID).Get("suppressUntil", read.SuppressUntil).Err()) {
    return s;
  }
  if (read.Mode != "manual") {
    read.Mode = "auto";
    read.NodeID.clear();
  }
  return read;
}

base::Error ConnectionModeStore::saveLocked(const ConnectionSelection& s) const {
  if (base::Error e = base::MkdirAll(dataDir_, 0700)) return e;
  std::string body = base::ObjectWriter()
                         .Set("mode", s.Mode)
                         .SetOmitEmpty("nodeId", s.NodeID)
                         .Set("suppressUntil", s.SuppressUntil)
                         .Dump();
  return base::WriteFileInPlace(path(), body, 0600);
}

ConnectionSelection ConnectionModeStore::load() const {
  std::lock_guard lk(mu_);
  return loadLocked();
}

ConnectionModeOutput ConnectionModeStore::get() const {
  std::lock_guard lk(mu_);
  ConnectionSelection s = loadLocked();
  ConnectionModeOutput o{.Mode = s.Mode, .NodeID = s.NodeID, .AutoSelectAvailable = false};
  if (s.Mode == "manual" && !selectedManualNode_.empty()) o.NodeID = selectedManualNode_;
  return o;
}

ServerListMode ConnectionModeStore::serverListMode() const {
  ConnectionModeOutput o = get();
  return {.mode = o.Mode, .nodeID = o.NodeID, .autoSelectAvailable = o.AutoSelectAvailable};
}

base::Error ConnectionModeStore::set(std::string_view mode, std::string_view nodeID) {
  if (mode != "auto" && mode != "manual") return NewAppError("validation", "invalid connection mode");
  if (mode == "manual" && nodeID.empty()) return NewAppError("validation", "manual selection requires node");
  std::string stored(nodeID);
  if (freeShared_ && !stored.empty() && freeShared_(stored)) stored.clear();
  std::lock_guard lk(mu_);
  ConnectionSelection old = loadLocked();
  ConnectionSelection next{.Mode = std::string(mode), .NodeID = stored, .SuppressUntil = old.SuppressUntil};
  selectedManualNode_ = std::string(nodeID);
  if (mode == "auto") {
    next.NodeID.clear();
    manualFailures_ = 0;
  }
  return saveLocked(next);
}

}  // namespace ormel::desktop::connection
