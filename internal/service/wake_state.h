#pragma once
// The process-wide wake state: suspends and resumes of the machine, from the power
// notification and the service manager's power events, and the gaps the monitor notices
// between its ticks. One suspend may arrive twice (from both sources); only the first counts.
// Safe for concurrent use: every operation takes the state's own lock only.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/time.h"

namespace ormel::service {

inline constexpr const char* kWakeSourcePowerEvent = "power_event";
inline constexpr const char* kWakeSourceMonitorGap = "monitor_gap";

// A wake the monitor has not yet handled.
struct pendingWake {
  base::Duration slept{};
  std::string source;
  // When the monitor first saw it while offline; zero until then.
  base::Time at;
  bool offline = false;
  base::Time gaveUpAt;
};

class wakeState {
 public:
  // Begins a suspend at t (wall clock); a second suspend before a resume is ignored.
  void suspend(base::Time t);
  // Ends the current suspend at t: a pending power wake of the time slept (at least 0),
  // replacing an earlier one. Without a suspend nothing happens.
  void resume(base::Time t);
  // A gap between monitor ticks counts as a wake when none is pending.
  void noteGap(base::Duration gap);
  std::optional<pendingWake> peek() const;
  // Returns and clears the pending wake.
  std::optional<pendingWake> take();
  void reset();
  // Changes the pending wake in place under the lock (the monitor's offline bookkeeping), so
  // that a resume arriving meanwhile is not overwritten; false when none is pending.
  bool change(const std::function<void(pendingWake&)>& fn);
  uint64_t suspendCount() const;
  bool suspended() const;
  // Whether the machine slept between start and end: a suspend was counted since the count
  // given, or the wall clock moved more than 30 s further than the monotonic one.
  bool sleptDuring(base::Time start, uint64_t count, base::Time end) const;

 private:
  mutable std::mutex mu_;
  std::optional<pendingWake> pending_;
  base::Time suspendAt_;
  bool suspended_ = false;
  uint64_t suspends_ = 0;
};

// The one wake state of this process.
wakeState& processWakeState();

// A power broadcast of the given type (4 suspend; 7 and 18 resume) recorded in wake at the
// clock's time; other types are ignored.
void handlePowerBroadcast(uint32_t event_type, wakeState& wake = processWakeState(),
                          const base::Clock& clock = base::RealClock());

}  // namespace ormel::service
