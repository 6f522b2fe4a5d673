/*
 * Counts running transitions and notes when one last ended, so that busy() covers overlaps and the
 * settle time after them. The function from begin() captures this and must not outlive the object.
 */
#include "internal/desktop/connection/transition.h"

#include <atomic>
#include <memory>

namespace ormel::desktop::connection {

std::function<void()> TunnelTransition::begin() {
  {
    std::lock_guard lk(mu_);
    ++active_;
  }
  // Shared, so that copies of the returned function still end the transition once between them.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [this, done] {
    if (done->exchange(true)) return;
    std::lock_guard lk(mu_);
    --active_;
    endedAt_ = clock_.Now();
  };
}

bool TunnelTransition::busy() const {
  std::lock_guard lk(mu_);
  if (active_ > 0) return true;
  if (endedAt_.IsZero()) return false;
  return clock_.Now().Sub(endedAt_) < kTransitionSettle;
}

}  // namespace ormel::desktop::connection
