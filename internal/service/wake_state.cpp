/*
 * Turns power broadcasts and monitor gaps into at most one pending wake, which the monitor edits
 * while offline and takes once it can act. A suspend stores its wall time and the matching resume
 * makes the wake from the difference. The suspend count lets sleptDuring notice a sleep even after
 * its wake was taken.
 */
#include "internal/service/wake_state.h"

#include "internal/platform/service_manager.h"

namespace ormel::service {

namespace {
constexpr base::Duration kClockSkewAllowance = std::chrono::seconds(30);
}

void wakeState::suspend(base::Time t) {
  std::lock_guard l(mu_);
  if (suspended_) return;
  suspendAt_ = t.StripMonotonic();
  suspended_ = true;
  ++suspends_;
}

void wakeState::resume(base::Time t) {
  std::lock_guard l(mu_);
  if (!suspended_) return;
  pendingWake w;
  // Wall time is used because the monotonic clock may stand still during sleep. A wall clock set
  // back meanwhile gives 0, not a negative sleep.
  w.slept = std::max(base::Duration::zero(), t.StripMonotonic().Sub(suspendAt_));
  w.source = kWakeSourcePowerEvent;
  pending_ = w;
  // A second resume broadcast for the same sleep now finds no suspend and changes nothing.
  suspended_ = false;
  suspendAt_ = {};
}

void wakeState::noteGap(base::Duration gap) {
  std::lock_guard l(mu_);
  if (pending_) return;
  pendingWake w;
  w.slept = gap;
  w.source = kWakeSourceMonitorGap;
  pending_ = w;
}

std::optional<pendingWake> wakeState::peek() const {
  std::lock_guard l(mu_);
  return pending_;
}

std::optional<pendingWake> wakeState::take() {
  std::lock_guard l(mu_);
  auto w = std::move(pending_);
  // A moved-from optional still holds a value, so the slot must be emptied explicitly.
  pending_.reset();
  return w;
}

void wakeState::reset() {
  std::lock_guard l(mu_);
  pending_.reset();
}

bool wakeState::change(const std::function<void(pendingWake&)>& fn) {
  std::lock_guard l(mu_);
  if (!pending_) return false;
  // Runs with mu_ held: fn must not call back into this object.
  fn(*pending_);
  return true;
}

uint64_t wakeState::suspendCount() const {
  std::lock_guard l(mu_);
  return suspends_;
}

bool wakeState::suspended() const {
  std::lock_guard l(mu_);
  return suspended_;
}

bool wakeState::sleptDuring(base::Time start, uint64_t count, base::Time end) const {
  if (suspendCount() != count) return true;
  const base::Duration wall = end.StripMonotonic().Sub(start.StripMonotonic());
  const base::Duration mono = end.Sub(start);
  // With the wall clock 41 s on and the monotonic one 10 s, the difference of 31 s counts as
  // sleep; exactly 30 s would not.
  return wall - mono > kClockSkewAllowance;
}

wakeState& processWakeState() {
  static wakeState* s = new wakeState();  // never destroyed: the power callback may run at exit
  return *s;
}

void handlePowerBroadcast(uint32_t event_type, wakeState& wake, const base::Clock& clock) {
  switch (event_type) {
    case platform::kPowerSuspend:
      wake.suspend(clock.Now());
      break;
    case platform::kPowerResumeSuspend:
    case platform::kPowerResumeAutomatic:
      wake.resume(clock.Now());
      break;
    default:
      break;
  }
}

}  // namespace ormel::service
