/*
 * Keeps the chosen connection mode in a small JSON file and decides when failed manual connects
 * should offer automatic selection. Reads go back to the file through loadLocked and writes go
 * through saveLocked, both under mu_, so a change is a load, an edit and a save within one lock.
 * The node picked in this run, the failure count and the prompt state live in memory and end with
 * the store. declinePrompt stores the time that manualResult later compares with its own clock
 * value.
 */
#include "internal/desktop/connection/mode.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/desktop/app_error.h"

namespace ormel::desktop::connection {

std::string ConnectionModeStore::path() const {
  return (std::filesystem::path(dataDir_) / kConnectionModeFileName).string();
}

// The soft notice may fall on the budget's end but not after it: with a budget of 30000, a notice
// of 30000 passes and 30001 does not. The minimum remaining time is the one limit that may be
// zero.
bool autoSelectPlanUsable(bool flagOn, const ServerSnapshot* snap) {
  if (!flagOn || !snap || !snap->response.AutoSelect) return false;
  const api::AutoSelectPlan& p = *snap->response.AutoSelect;
  if (p.SchemaVersion != 1 || p.Candidates.empty()) return false;
  if (p.Pool != "independent" && p.Pool != "free_shared") return false;
  if (p.TotalBudgetMs <= 0 || p.SoftNoticeMs <= 0 || p.SoftNoticeMs > p.TotalBudgetMs) return false;
  if (p.PerAttemptTimeoutMs <= 0 || p.MinRemainingToStartMs < 0) return false;
  return p.ParallelProbe.Count > 0 && p.ParallelProbe.TimeoutMs > 0;
}

// The caller holds mu_. A file that cannot be read, parsed or decoded gives the defaults: auto, no
// node, zero suppression time.
ConnectionSelection ConnectionModeStore::loadLocked() const {
  ConnectionSelection s;
  auto data = base::ReadStateFile(path(), {.skip_bom = true});
  if (!data) return s;
  auto j = base::Parse(*data);
  if (!j) return s;
  // Decoded into a second object, so a field read before a later one fails cannot leak into the
  // defaults returned.
  ConnectionSelection read;
  read.Mode.clear();
  if (base::ObjectReader(*j).Get("mode", read.Mode).Get("nodeId", read.NodeID).Get("suppressUntil", read.SuppressUntil).Err()) {
    return s;
  }
  // The match is exact, so "Manual" becomes auto and loses its node; suppressUntil survives.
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
  return base::WriteStateFile(path(), body, 0600);
}

ConnectionSelection ConnectionModeStore::load() const {
  std::lock_guard lk(mu_);
  return loadLocked();
}

ConnectionModeOutput ConnectionModeStore::get() const {
  ConnectionModeOutput o;
  {
    std::lock_guard lk(mu_);
    ConnectionSelection s = loadLocked();
    o = {.Mode = s.Mode, .NodeID = s.NodeID, .AutoSelectAvailable = false};
    // The node picked in this run wins, because set() stores a free shared node as empty.
    if (s.Mode == "manual" && !selectedManualNode_.empty()) o.NodeID = selectedManualNode_;
  }
  // The server cache is read only once the mode's lock is released.
  o.AutoSelectAvailable = autoAvailable_ && autoAvailable_();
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
  // Asked before mu_ is taken, so the callback never runs under the store's lock.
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

namespace ormel::desktop::connection {

// The count rises before the prompt's conditions are checked, so failures during a ladder run
// still count towards a later prompt.
void ConnectionModeStore::manualResult(const base::Error& err, const ManualResultFacts& f) {
  std::lock_guard lk(mu_);
  if (!err) {
    manualFailures_ = 0;
    return;
  }
  if (f.ignored) return;
  const AppError a = translate(err);
  // Only a node that could not carry traffic counts; account and policy refusals, and every
  // other failure, leave the count as it is.
  const bool counted = a.Kind == "probe_failed" || (a.Kind == "network" && a.NetworkCode == "V1");
  if (!counted) return;
  ++manualFailures_;
  if (f.ladderRunning && f.ladderRunning()) return;
  if (manualFailures_ < 2 || autoPromptShown_) return;
  // Strictly after: at exactly suppressUntil the prompt is still held back, while a zero time lets
  // it through.
  if (!f.now.After(loadLocked().SuppressUntil)) return;
  std::optional<std::string> pool = f.usablePool ? f.usablePool() : std::nullopt;
  if (!pool) return;
  autoPromptShown_ = true;
  autoPromptPool_ = *pool;
  // Like ladderRunning and usablePool, this callback must not call back into the store: mu_ is not
  // recursive.
  if (f.raise) f.raise(*pool);
}

base::Error ConnectionModeStore::declinePrompt(base::Time now) {
  std::lock_guard lk(mu_);
  ConnectionSelection s = loadLocked();
  s.SuppressUntil = now.Add(kAutoPromptSuppress);
  return saveLocked(s);
}

void ConnectionModeStore::resetManualFailures() {
  std::lock_guard lk(mu_);
  manualFailures_ = 0;
}

int ConnectionModeStore::manualFailures() const {
  std::lock_guard lk(mu_);
  return manualFailures_;
}

std::string ConnectionModeStore::autoPromptPool() const {
  std::lock_guard lk(mu_);
  return autoPromptPool_;
}

bool ConnectionModeStore::autoPromptShown() const {
  std::lock_guard lk(mu_);
  return autoPromptShown_;
}

}  // namespace ormel::desktop::connection
