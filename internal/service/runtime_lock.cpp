/*
 * One mutex guards one flag, and the flag is the lock, so m_ is held only briefly while held_ may
 * stay set for long. Lockers sleep on one condition variable, and unlock clears the flag and wakes
 * them to compete again. The bounded wait adds a timer and a context as further wake-ups.
 */
#include "internal/service/runtime_lock.h"

namespace ormel::service {

void runtimeLock::lock() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !held_; });
  held_ = true;
}

void runtimeLock::unlock() {
  {
    std::lock_guard l(m_);
    held_ = false;
  }
  // All waiters are woken, since a single wake-up could go to a bounded waiter that is giving up.
  cv_.notify_all();
}

bool runtimeLock::try_lock() {
  std::lock_guard l(m_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool runtimeLock::lockWithin(const base::Context& ctx, base::Duration limit, const base::Clock& clock) {
  if (try_lock()) return true;
  if (ctx.Err() || limit <= base::Duration::zero()) return false;
  auto timer = clock.NewTimer(limit);
  const base::Signal expired = timer->C();
  const base::Signal done = ctx.Done();
  // The wake-ups take m_ so that a firing between the predicate test and the wait is not lost.
  auto wake = [this] {
    { std::lock_guard l(m_); }
    cv_.notify_all();
  };
  const uint64_t s1 = expired.Subscribe(wake);
  const uint64_t s2 = done.Subscribe(wake);
  bool taken = false;
  {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !held_ || expired.Fired() || done.Fired(); });
    // An ended context wins over a free lock, but a passed limit does not: a lock found free then
    // is still taken.
    if (!held_ && !done.Fired()) {
      held_ = true;
      taken = true;
    }
  }
  expired.Unsubscribe(s1);
  done.Unsubscribe(s2);
  timer->Stop();
  return taken;
}

bool waitSignal(const base::Signal& sig, const base::Context& ctx, base::Duration limit, const base::Clock& clock) {
  if (sig.Fired()) return true;
  auto timer = clock.NewTimer(limit);
  const size_t i = base::Signal::WaitAny({sig, timer->C(), ctx.Done()});
  timer->Stop();
  return i == 0 || sig.Fired();
}

}  // namespace ormel::service
