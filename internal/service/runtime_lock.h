#pragma once
// The tunnel runtime's main lock: a plain lock that can also be tried (never failing
// spuriously) and waited for within a limit on a replaceable clock. A bounded waiter is woken
// when the lock is released, when its limit passes or when its context ends, so a FakeClock
// test moves past a 2 s wait with one Advance.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace ormel::service {

class runtimeLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // True when taken before limit passed on clock and before ctx ended.
  bool lockWithin(const base::Context& ctx, base::Duration limit, const base::Clock& clock);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Waits until sig fires, limit passes on clock or ctx ends; true when sig fired.
bool waitSignal(const base::Signal& sig, const base::Context& ctx, base::Duration limit, const base::Clock& clock);

}  // namespace ormel::service
