/*
 * Keeps the time of each server's last failure and judges its age only when asked, so an expired
 * entry stays until it is looked up, replaced or cleared.
 */
#include "internal/reachability/failure_memory.h"

namespace ormel::reachability {

base::Time FailureMemory::now() const { return (Now ? *Now : base::RealClock()).Now(); }

void FailureMemory::Record(const std::string& serverID) {
  if (serverID.empty()) return;
  base::Time t = now();
  std::lock_guard lock(mu_);
  // A repeated failure overwrites the time and restarts the period.
  entries_[serverID] = t;
}

bool FailureMemory::IsRecent(const std::string& serverID) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(serverID);
  if (it == entries_.end()) return false;
  if (now().Sub(it->second) <= ttl()) return true;
  entries_.erase(it);
  return false;
}

void FailureMemory::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace ormel::reachability
