#pragma once
// Whether a tunnel start or stop is under way or ended less than 3 s ago: while the service
// brings a tunnel up or down, routes and DNS change under the program and the failures seen
// then are expected.
//
// Measured on the clock's monotonic reading, so that setting the wall clock back does not hold
// the guard busy.

#include <functional>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/time.h"

namespace ormel::desktop::connection {

inline constexpr base::Duration kTransitionSettle = std::chrono::seconds(3);

class TunnelTransition {
 public:
  explicit TunnelTransition(const base::Clock& clock) : clock_(clock) {}

  // Counts a transition as under way; the returned function ends it, on its first call only.
  std::function<void()> begin();
  bool busy() const;

 private:
  const base::Clock& clock_;
  mutable std::mutex mu_;
  int active_ = 0;        // guarded by mu_
  base::Time endedAt_{};  // guarded by mu_; zero before the first end
};

}  // namespace ormel::desktop::connection
