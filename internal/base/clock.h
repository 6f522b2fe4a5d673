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
// Dropping the handle does not stop it: a timer still fires, an AfterFunc still runs.
class Timer {
 public:
  virtual ~Timer() = default;
  // Fired when the timer expires (never, for an AfterFunc timer). A signal fires only once,
  // so after Reset of an expired timer this is a new signal: take C() again after Reset.
  virtual Signal C() const = 0;
  // True when the call stopped the timer before it fired.
  virtual bool Stop() = 0;
  // Rearms the timer for d from now; true when it had been active. A timer (not an
  // AfterFunc) with d <= 0 fires at once.
  virtual bool Reset(Duration d) = 0;
};

// A ticker: Next blocks until the next tick (ticks that are missed are dropped, as a
// channel of one would), or until the context ends. Stop and Reset drop a tick not yet
// taken; destroying the ticker stops it. A period <= 0 is taken as 1 ms.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // The tick time, or the context's error (the error wins when both are ready).
  virtual Result<Time> Next(const Context& ctx) = 0;
  virtual void Stop() = 0;
  virtual void Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time with a monotonic reading.
  virtual Time Now() const = 0;
  // Sleeps d or until the context ends; the context's error in that case (at once when
  // the context has already ended, whatever d is).
  virtual Error Sleep(const Context& ctx, Duration d) const = 0;
  virtual std::unique_ptr<Timer> NewTimer(Duration d) const = 0;
  virtual std::unique_ptr<Ticker> NewTicker(Duration d) const = 0;
  // Runs fn on a thread of its own after d, unless the returned timer is stopped first.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const = 0;

  Duration Since(const Time& t) const { return Now().Sub(t); }
};

// Timers, tickers and AfterFunc calls of every SystemClock share one process-wide timer
// thread; each AfterFunc call runs on a thread of its own, owned by that service.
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
//
// AfterFunc callbacks run synchronously inside Advance, on the caller's thread, in time
// order, with Now() reading their due time; so when Advance returns every callback due has
// finished (a deadline on this clock has ended its context). They run without the clock's
// lock held and may use the clock (Reset their own timer, start new ones): what becomes due
// within the same Advance runs in it too. An AfterFunc with d <= 0 runs at the next Advance
// (Advance(0) included); a timer with d <= 0 fires at once.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1767225600));  // 2026-01-01T00:00:00Z
  ~FakeClock() override;

  Time Now() const override;
  Error Sleep(const Context& ctx, Duration d) const override;
  std::unique_ptr<Timer> NewTimer(Duration d) const override;
  std::unique_ptr<Ticker> NewTicker(Duration d) const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const override;

  // Moves time forward by d (wall and monotonic), firing in order everything due on the
  // way. A negative d counts as 0.
  void Advance(Duration d);
  // Sets the wall time without moving the monotonic reading (a clock jump).
  void SetWall(Time t);
  // Blocks until at least n sleepers, timers or tickers are waiting on this clock. A
  // context's deadline on this clock is an AfterFunc timer and counts as one.
  void BlockUntil(size_t n) const;
  // Blocks until a sleeper, timer or ticker is due exactly d from now: a waiter of one's own,
  // told from others that come and go meanwhile (a call's deadline, say).
  void BlockUntilDue(Duration d) const;
  // Waiters (sleepers, active timers and tickers) parked now.
  size_t Waiters() const;
  // Sleep calls parked now, and a wait until at least n are: a loop's own pause, told from the
  // timers and deadlines of the calls it makes between pauses.
  size_t Sleepers() const;
  void BlockUntilSleepers(size_t n) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace ormel::base
