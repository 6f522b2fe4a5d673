#include "internal/desktop/connection/evidence.h"

namespace ormel::desktop::connection {

AttemptRecord cloneConnectionAttemptRecord(const AttemptRecord& r) {
  // Every member is a value type, so the copy owns all it holds; what a record may gain that
  // shares (a pointer, a view) must be copied here.
  return r;
}

uint64_t AttemptEvidence::beginConnectionAttempt(std::string nodeID, std::string mode, base::Time configStartedAt) {
  std::lock_guard lk(mu_);
  AttemptRecord r;
  r.Index = next_++;
  r.NodeID = std::move(nodeID);
  r.Mode = std::move(mode);
  r.ConfigStartedAt = configStartedAt;
  list_.push_back(std::move(r));
  while (list_.size() > kEvidenceRecords) list_.pop_front();
  return list_.back().Index;
}

void AttemptEvidence::updateConnectionAttempt(uint64_t index, const std::function<void(AttemptRecord&)>& change) {
  if (!change) return;
  std::lock_guard lk(mu_);
  for (auto& r : list_) {
    if (r.Index == index) {
      change(r);
      return;
    }
  }
}

std::optional<AttemptRecord> AttemptEvidence::get(uint64_t index) const {
  std::lock_guard lk(mu_);
  for (const auto& r : list_)
    if (r.Index == index) return r;
  return std::nullopt;
}

std::vector<AttemptRecord> AttemptEvidence::records() const {
  std::lock_guard lk(mu_);
  return {list_.begin(), list_.end()};
}

}  // namespace ormel::desktop::connection
