#pragma once
// Every time read, sleep, timer and ticker goes through a Clock, so that tests can use a
// FakeClock and cover minutes of waiting in milliseconds.

#include <functional>
#include <memory>

#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace ormel::base {

class Context;

// A timer: fires once after its duration, or runs a function then (AfterFunc).
class Timer {
 public:
  virtual ~Timer() = default;
  // Fired when the timer expires (never, for an AfterFunc timer).
  virtual Signal C() const = 0;
  // True when the call stopped the timer before it fired.
  virtual bool Stop() = 0;
  // Rearms the timer for d from now; true when it had been active.
  virtual bool Reset(Duration d) = 0;
};

// A ticker: Next blocks until the next tick (ticks that are missed are dropped, as a
// channel of one would), or until the context ends.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // The tick time, or the context's error.
  virtual Result<Time> Next(const Context& ctx) = 0;
  virtual void Stop() = 0;
  virtual void Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time with a monotonic reading.
  virtual Time Now() const = 0;
  // Sleeps d or until the context ends; the context's error in that case.
  virtual Error Sleep(const Context& ctx, Duration d) const = 0;
  virtual std::unique_ptr<Timer> NewTimer(Duration d) const = 0;
  virtual std::unique_ptr<Ticker> NewTicker(Duration d) const = 0;
  // Runs fn on a thread of its own after d, unless the returned timer is stopped first.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const = 0;

  Duration Since(const Time& t) const { return Now().Sub(t); }
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
  Error Sleep(const Context& ctx, Duration d) const override;
  std::unique_ptr<Timer> NewTimer(Duration d) const override;
  std::unique_ptr<Ticker> NewTicker(Duration d) const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const override;
};

// The process-wide system clock.
const Clock& RealClock();

// A clock that moves only when told. Sleepers, timers and tickers wake as Advance passes
// their times; BlockUntil lets a test wait until the code under test is parked.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1767225600));  // 2026-01-01T00:00:00Z
  ~FakeClock() override;

  Time Now() const override;
  Error Sleep(const Context& ctx, Duration d) const override;
  std::unique_ptr<Timer> NewTimer(Duration d) const override;
  std::unique_ptr<Ticker> NewTicker(Duration d) const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const override;

  // Moves time forward by d, firing in order everything due on the way.
  void Advance(Duration d);
  // Sets the wall time without moving the monotonic reading (a clock jump).
  void SetWall(Time t);
  // Blocks until at least n sleepers, timers or tickers are waiting on this clock.
  void BlockUntil(size_t n) const;
  // Waiters (sleepers, active timers and tickers) parked now.
  size_t Waiters() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace ormel::base
