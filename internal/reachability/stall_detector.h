#pragma once
// Notices a tunnel that sends but no longer receives, from its byte counters.

#include <cstdint>
#include <mutex>

#include "internal/base/time.h"

namespace ormel::reachability {

inline constexpr base::Duration kDefaultStallWindow = std::chrono::seconds(15);

class StallDetector {
 public:
  // How long sending without receiving must last; zero or negative: 15 s.
  base::Duration Window{0};

  // True exactly once per episode: when bytes have gone out, with nothing coming back, at
  // every observation for the window. The first observation (after construction or Reset)
  // only takes the counters.
  bool Observe(base::Time now, uint64_t sent, uint64_t received);
  // Forgets the counters and the episode; Window stays.
  void Reset();

 private:
  std::mutex mu_;
  uint64_t lastSent_ = 0;
  uint64_t lastRecv_ = 0;
  base::Time stallStarted_;  // zero: no episode open
  bool reported_ = false;
  bool initialized_ = false;
};

}  // namespace ormel::reachability
