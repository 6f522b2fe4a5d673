/*
 * Keeps one traffic state in memory and a map from account id to the highest version already
 * prompted for. Apply feeds the state, while ShouldPromptUpgrade raises the map entry and writes
 * the whole map to the file. The map is read once, in the constructor, so a later change to the
 * file by anyone else goes unseen. Methods ending in Locked rely on the caller holding mu_, which
 * one thread cannot take twice.
 */
#include "internal/app/traffic_state.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace ormel::app {

TrafficStateMerger::TrafficStateMerger(std::string prompt_path, std::function<void(std::string_view)> log)
    : promptPath_(std::move(prompt_path)), log_(std::move(log)) {
  std::lock_guard lock(mu_);
  loadLocked();
}

std::string TrafficStateMerger::promptKeyLocked() const { return accountID_.empty() ? "_anonymous" : accountID_; }

// Each early return leaves prompted_ empty, so one entry that does not decode drops the entire
// file's memory.
void TrafficStateMerger::loadLocked() {
  if (promptPath_.empty()) return;
  // The Conventions: readers skip a leading byte-order mark.
  auto data = base::ReadStateFile(promptPath_, {.skip_bom = true});
  if (!data) return;
  auto parsed = base::Parse(*data);
  if (!parsed) return;
  std::map<std::string, int64_t> loaded;
  if (!parsed->is_object() && !parsed->is_null()) return;
  if (base::DecodeJson(*parsed, loaded, std::string_view{})) return;
  prompted_ = std::move(loaded);
}

void TrafficStateMerger::saveLocked() const {
  if (promptPath_.empty()) return;
  std::filesystem::path path(promptPath_);
  base::Error e;
  if (path.has_parent_path()) e = base::MkdirAll(path.parent_path(), 0700);
  if (!e) {
    // Compact, keys in ascending order.
    base::Json j = base::Json::object();
    for (const auto& [k, v] : prompted_) j[k] = v;
    // Replaced whole by a rename (never through a link) rather than in place; same text.
    e = base::WriteStateFile(path, base::Dump(j), 0600);
  }
  if (e && log_) log_("traffic prompts save failed: " + e.Message());
}

void TrafficStateMerger::SetAccount(std::string_view account_id) {
  std::string id = base::TrimSpace(account_id);
  std::lock_guard lock(mu_);
  // Must come before the move below, which overwrites the id being compared.
  if (id != accountID_) current_.reset();
  accountID_ = std::move(id);
}

void TrafficStateMerger::Reset() {
  std::lock_guard lock(mu_);
  current_.reset();
  // With no account set, the _anonymous entry survives and nothing is written.
  if (!accountID_.empty()) {
    prompted_.erase(accountID_);
    saveLocked();
  }
  accountID_.clear();
}

std::pair<api::TrafficState, bool> TrafficStateMerger::Apply(const std::optional<api::TrafficState>& state) {
  // Current() takes mu_ itself, so this call has to stay above the lock.
  if (!state) return Current();
  std::lock_guard lock(mu_);
  // Versions are compared only when both are above 0: with 7 held, 5 is refused, but 0 is taken.
  if (current_ && state->StateVersion > 0 && current_->StateVersion > 0 && state->StateVersion < current_->StateVersion) {
    return {*current_, false};
  }
  api::TrafficState next = *state;
  // A reply of the same version may lack the access record; the held one is then kept.
  if (!next.NetworkAccess && current_ && current_->NetworkAccess && next.StateVersion == current_->StateVersion) {
    next.NetworkAccess = current_->NetworkAccess;
  }
  current_ = next;
  return {std::move(next), true};
}

std::pair<api::TrafficState, bool> TrafficStateMerger::Current() const {
  std::lock_guard lock(mu_);
  if (!current_) return {api::TrafficState{}, false};
  return {*current_, true};
}

bool TrafficStateMerger::ShouldPromptUpgrade(int64_t state_version) {
  std::lock_guard lock(mu_);
  std::string key = promptKeyLocked();
  auto it = prompted_.find(key);
  // A missing entry reads as 0, so version 0 or below never prompts.
  int64_t remembered = it == prompted_.end() ? 0 : it->second;
  if (remembered >= state_version) return false;
  prompted_[key] = state_version;
  // If the save fails, the raised version still holds in memory until restart.
  saveLocked();
  return true;
}

int64_t TrafficStateMerger::PromptedVersion() const {
  std::lock_guard lock(mu_);
  auto it = prompted_.find(promptKeyLocked());
  return it == prompted_.end() ? 0 : it->second;
}

}  // namespace ormel::app
