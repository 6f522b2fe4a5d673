/*
 * Turns successive byte totals into a one-time alarm: Observe compares each pair with the one
 * before and times the current run of unanswered sending, while Reset returns to the state before
 * the first pair. One mutex covers the state of both.
 */
#include "internal/reachability/stall_detector.h"

namespace ormel::reachability {

bool StallDetector::Observe(base::Time now, uint64_t sent, uint64_t received) {
  std::lock_guard lock(mu_);
  if (!initialized_) {
    lastSent_ = sent;
    lastRecv_ = received;
    initialized_ = true;
    return false;
  }
  const uint64_t prevSent = lastSent_;
  const uint64_t prevRecv = lastRecv_;
  lastSent_ = sent;
  lastRecv_ = received;
  // Anything received, or nothing sent (a counter restart included), ends the episode.
  if (received > prevRecv || sent <= prevSent) {
    stallStarted_ = base::Time();
    reported_ = false;
    return false;
  }
  // The run is timed from the observation that first saw unanswered bytes: opened at 10 s with the
  // default window, it reports from 25 s on.
  if (stallStarted_.IsZero()) {
    stallStarted_ = now;
    return false;
  }
  if (reported_) return false;
  const base::Duration window = Window > base::Duration::zero() ? Window : kDefaultStallWindow;
  if (now.Sub(stallStarted_) < window) return false;
  reported_ = true;
  return true;
}

void StallDetector::Reset() {
  std::lock_guard lock(mu_);
  lastSent_ = 0;
  lastRecv_ = 0;
  stallStarted_ = base::Time();
  reported_ = false;
  initialized_ = false;
}

}  // namespace ormel::reachability
