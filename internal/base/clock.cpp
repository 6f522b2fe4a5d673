#include "internal/base/clock.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace ormel::base {
namespace {

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A shorter period would keep the timer thread (or Advance) busy with nothing but ticks.
constexpr int64_t kMinTickPeriod = 1'000'000;

int64_t tickPeriod(Duration d) { return std::max<int64_t>(d.count(), kMinTickPeriod); }

enum class Kind { kTimer, kFunc, kTicker, kSleeper };

// One scheduled thing; every field is guarded by its queue's mutex.
struct Entry {
  explicit Entry(Kind k) : kind(k) {}
  const Kind kind;
  bool active = false;                 // in the queue
  std::pair<int64_t, uint64_t> key{};  // (due, sequence) while active
  Signal sig;                          // kTimer: the current round
  bool spent = false;                  // kTimer: sig has fired or is being fired
  std::function<void()> fn;            // kFunc; kept so that Reset can run it again
  int64_t period = 0;                  // kTicker
  std::optional<Time> slot;            // kTicker: the tick not yet taken
  bool fired = false;                  // kSleeper: woken by time
  bool ctx_ended = false;              // kSleeper: its context ended first
  std::condition_variable cv;          // ticker readers and sleepers wait here
};

// Entries ordered by due time on a monotonic timeline. The system clock's timer thread and
// the fake clock's Advance both drain it through fireLocked.
class Queue {
 public:
  virtual ~Queue() = default;

  virtual int64_t nowLocked() const = 0;
  virtual Time timeLocked() const = 0;
  // Runs an AfterFunc callback; called without the lock.
  virtual void runFunc(std::function<void()> fn) = 0;

  void scheduleLocked(const std::shared_ptr<Entry>& e, int64_t when) {
    if (e->active) q.erase(e->key);
    e->key = {when, seq++};
    q.emplace(e->key, e);
    e->active = true;
    cv.notify_all();
  }

  bool unscheduleLocked(Entry& e) {
    if (!e.active) return false;
    q.erase(e.key);
    e.active = false;
    cv.notify_all();
    return true;
  }

  // Arms a timer for d from now. When it is due already, returns the signal to fire once
  // the lock is released.
  std::optional<Signal> armTimerLocked(const std::shared_ptr<Entry>& e, Duration d) {
    if (e->spent) {
      e->sig = Signal();
      e->spent = false;
    }
    if (d <= Duration::zero()) {
      unscheduleLocked(*e);
      e->spent = true;
      return e->sig;
    }
    scheduleLocked(e, satAdd(nowLocked(), d.count()));
    return std::nullopt;
  }

  // Handles e, the earliest entry, which is due. No other entry is due before bound.
  // Signals and callbacks run with the lock released.
  void fireLocked(std::unique_lock<std::mutex>& lk, std::shared_ptr<Entry> e, int64_t bound) {
    switch (e->kind) {
      case Kind::kTimer: {
        unscheduleLocked(*e);
        e->spent = true;  // a Reset from now on starts a new round, not this one
        Signal s = e->sig;
        lk.unlock();
        s.Fire();
        lk.lock();
        break;
      }
      case Kind::kFunc: {
        unscheduleLocked(*e);
        auto fn = e->fn;
        lk.unlock();
        if (fn) runFunc(std::move(fn));
        lk.lock();
        break;
      }
      case Kind::kTicker: {
        const int64_t when = e->key.first;
        if (!e->slot) e->slot = timeLocked();  // a full slot drops the tick
        e->cv.notify_all();
        int64_t next = satAdd(when, e->period);
        // Every tick until bound would meet the same slot: go straight to the last of them.
        if (next <= bound) next = when + (bound - when) / e->period * e->period;
        scheduleLocked(e, next);
        break;
      }
      case Kind::kSleeper:
        unscheduleLocked(*e);
        e->fired = true;
        e->cv.notify_all();
        break;
    }
  }

  std::mutex mu;
  std::condition_variable cv;  // the set of entries changed
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<Entry>> q;
  uint64_t seq = 0;
};

class QueueTimer final : public Timer {
 public:
  QueueTimer(std::shared_ptr<Queue> q, std::shared_ptr<Entry> e) : q_(std::move(q)), e_(std::move(e)) {}

  Signal C() const override {
    std::lock_guard lk(q_->mu);
    return e_->sig;
  }

  bool Stop() override {
    std::lock_guard lk(q_->mu);
    return q_->unscheduleLocked(*e_);
  }

  bool Reset(Duration d) override {
    std::optional<Signal> due;
    bool was;
    {
      std::lock_guard lk(q_->mu);
      was = e_->active;
      if (e_->kind == Kind::kTimer) {
        due = q_->armTimerLocked(e_, d);
      } else {
        q_->scheduleLocked(e_, satAdd(q_->nowLocked(), std::max(d, Duration::zero()).count()));
      }
    }
    if (due) due->Fire();
    return was;
  }

 private:
  std::shared_ptr<Queue> q_;
  std::shared_ptr<Entry> e_;
};

class QueueTicker final : public Ticker {
 public:
  QueueTicker(std::shared_ptr<Queue> q, std::shared_ptr<Entry> e) : q_(std::move(q)), e_(std::move(e)) {}
  ~QueueTicker() override { Stop(); }

  Result<Time> Next(const Context& ctx) override {
    if (Error err = ctx.Err()) return Fail(err);
    Signal done = ctx.Done();
    uint64_t id = done.Subscribe([q = q_, e = e_] {
      std::lock_guard lk(q->mu);
      e->cv.notify_all();
    });
    std::optional<Time> tick;
    {
      std::unique_lock lk(q_->mu);
      e_->cv.wait(lk, [&] { return e_->slot.has_value() || done.Fired(); });
      if (!done.Fired()) {
        tick = e_->slot;
        e_->slot.reset();
      }
    }
    done.Unsubscribe(id);
    if (tick) return *tick;
    Error err = ctx.Err();
    return Fail(err ? err : Canceled);
  }

  void Stop() override {
    std::lock_guard lk(q_->mu);
    q_->unscheduleLocked(*e_);
    e_->slot.reset();
  }

  void Reset(Duration d) override {
    std::lock_guard lk(q_->mu);
    e_->period = tickPeriod(d);
    e_->slot.reset();
    q_->scheduleLocked(e_, satAdd(q_->nowLocked(), e_->period));
  }

 private:
  std::shared_ptr<Queue> q_;
  std::shared_ptr<Entry> e_;
};

std::unique_ptr<Timer> newTimer(const std::shared_ptr<Queue>& q, Duration d) {
  auto e = std::make_shared<Entry>(Kind::kTimer);
  std::optional<Signal> due;
  {
    std::lock_guard lk(q->mu);
    due = q->armTimerLocked(e, d);
  }
  if (due) due->Fire();
  return std::make_unique<QueueTimer>(q, std::move(e));
}

std::unique_ptr<Ticker> newTicker(const std::shared_ptr<Queue>& q, Duration d) {
  auto e = std::make_shared<Entry>(Kind::kTicker);
  {
    std::lock_guard lk(q->mu);
    e->period = tickPeriod(d);
    q->scheduleLocked(e, satAdd(q->nowLocked(), e->period));
  }
  return std::make_unique<QueueTicker>(q, std::move(e));
}

std::unique_ptr<Timer> afterFunc(const std::shared_ptr<Queue>& q, Duration d, std::function<void()> fn) {
  auto e = std::make_shared<Entry>(Kind::kFunc);
  e->fn = std::move(fn);
  {
    std::lock_guard lk(q->mu);
    q->scheduleLocked(e, satAdd(q->nowLocked(), std::max(d, Duration::zero()).count()));
  }
  return std::make_unique<QueueTimer>(q, std::move(e));
}

// The timer service behind every SystemClock: one thread waits for the earliest entry.
// AfterFunc callbacks get threads of their own, so a slow one delays no other timer; the
// service thread joins each of them once it has finished. It lives as long as the process,
// so nothing outlives it at exit.
class SystemQueue final : public Queue {
 public:
  SystemQueue() { thread_ = std::thread([this] { loop(); }); }

  int64_t nowLocked() const override { return steadyNanos(); }
  Time timeLocked() const override { return RealClock().Now(); }

  void runFunc(std::function<void()> fn) override {
    auto f = std::make_shared<std::function<void()>>(std::move(fn));
    std::unique_lock lk(mu);
    const uint64_t id = next_task_++;
    try {
      // It cannot report itself finished before we release mu, so it is in tasks_ by then.
      tasks_.emplace(id, std::thread([this, f, id] {
        (*f)();
        *f = nullptr;
        std::lock_guard lk(mu);
        finished_.push_back(id);
        cv.notify_all();
      }));
    } catch (const std::system_error&) {
      lk.unlock();  // no thread to be had: run it here, late rather than never
      (*f)();
    }
  }

 private:
  void loop() {
    std::unique_lock lk(mu);
    for (;;) {
      if (!finished_.empty()) {
        std::vector<std::thread> done;
        for (uint64_t id : finished_) {
          auto it = tasks_.find(id);
          done.push_back(std::move(it->second));
          tasks_.erase(it);
        }
        finished_.clear();
        lk.unlock();
        for (auto& t : done) t.join();
        lk.lock();
        continue;
      }
      if (q.empty()) {
        cv.wait(lk);
        continue;
      }
      auto first = q.begin()->second;
      const int64_t now = nowLocked();
      if (first->key.first > now) {
        cv.wait_until(lk, std::chrono::steady_clock::time_point(
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  nanoseconds(first->key.first))));
        continue;
      }
      fireLocked(lk, std::move(first), now);
    }
  }

  uint64_t next_task_ = 0;
  std::map<uint64_t, std::thread> tasks_;
  std::vector<uint64_t> finished_;
  std::thread thread_;
};

const std::shared_ptr<Queue>& systemQueue() {
  static const auto* q = new std::shared_ptr<Queue>(std::make_shared<SystemQueue>());
  return *q;
}

// An arbitrary start for the fake monotonic reading.
constexpr int64_t kFakeMonoStart = 1'000'000'000;

}  // namespace

Time SystemClock::Now() const {
  return Time::FromSys(std::chrono::system_clock::now()).WithMonotonic(steadyNanos());
}

Error SystemClock::Sleep(const Context& ctx, Duration d) const {
  if (Error err = ctx.Err()) return err;
  if (d <= Duration::zero()) return {};
  if (!ctx.Done().WaitFor(d)) return {};
  Error err = ctx.Err();
  return err ? err : Canceled;
}

std::unique_ptr<Timer> SystemClock::NewTimer(Duration d) const { return newTimer(systemQueue(), d); }

std::unique_ptr<Ticker> SystemClock::NewTicker(Duration d) const { return newTicker(systemQueue(), d); }

std::unique_ptr<Timer> SystemClock::AfterFunc(Duration d, std::function<void()> fn) const {
  return afterFunc(systemQueue(), d, std::move(fn));
}

const Clock& RealClock() {
  static const SystemClock* c = new SystemClock();
  return *c;
}

struct FakeClock::State final : Queue {
  int64_t nowLocked() const override { return mono; }
  Time timeLocked() const override { return wall.WithMonotonic(mono); }
  void runFunc(std::function<void()> fn) override { fn(); }

  // Never backwards: a callback may have advanced the clock past m meanwhile.
  void moveToLocked(int64_t m) {
    if (m <= mono) return;
    wall = wall.Add(Duration(m - mono));
    mono = m;
  }

  Time wall;
  int64_t mono = kFakeMonoStart;
};

FakeClock::FakeClock(Time start) : s_(std::make_shared<State>()) { s_->wall = start.StripMonotonic(); }

FakeClock::~FakeClock() {
  // Callbacks may hold timers of this clock; dropping them breaks such cycles.
  std::lock_guard lk(s_->mu);
  for (auto& [key, e] : s_->q) {
    e->fn = nullptr;
    e->active = false;
  }
  s_->q.clear();
}

Time FakeClock::Now() const {
  std::lock_guard lk(s_->mu);
  return s_->timeLocked();
}

Error FakeClock::Sleep(const Context& ctx, Duration d) const {
  if (Error err = ctx.Err()) return err;
  if (d <= Duration::zero()) return {};
  auto s = s_;
  auto e = std::make_shared<Entry>(Kind::kSleeper);
  Signal done = ctx.Done();
  uint64_t id = done.Subscribe([s, e] {
    std::lock_guard lk(s->mu);
    if (!e->fired) {
      e->ctx_ended = true;
      s->unscheduleLocked(*e);
    }
    e->cv.notify_all();
  });
  bool ended;
  {
    std::unique_lock lk(s->mu);
    if (!e->ctx_ended) {
      s->scheduleLocked(e, satAdd(s->mono, d.count()));
      e->cv.wait(lk, [&] { return e->fired || e->ctx_ended; });
    }
    ended = e->ctx_ended;
  }
  done.Unsubscribe(id);
  if (!ended) return {};
  Error err = ctx.Err();
  return err ? err : Canceled;
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) const { return newTimer(s_, d); }

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration d) const { return newTicker(s_, d); }

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) const {
  return afterFunc(s_, d, std::move(fn));
}

void FakeClock::Advance(Duration d) {
  auto s = s_;
  std::unique_lock lk(s->mu);
  const int64_t target = satAdd(s->mono, std::max(d, Duration::zero()).count());
  while (!s->q.empty()) {
    auto it = s->q.begin();
    if (it->first.first > target) break;
    // Ticks between here and the next sleeper, timer or callback change nothing but the
    // tickers' slots, so a ticker may skip to the last of them.
    int64_t bound = target;
    for (auto nx = std::next(it); nx != s->q.end() && nx->first.first < bound; ++nx) {
      if (nx->second->kind != Kind::kTicker) {
        bound = nx->first.first;
        break;
      }
    }
    auto e = it->second;
    s->moveToLocked(it->first.first);
    s->fireLocked(lk, std::move(e), bound);
  }
  s->moveToLocked(target);
}

void FakeClock::SetWall(Time t) {
  std::lock_guard lk(s_->mu);
  s_->wall = t.StripMonotonic();
}

void FakeClock::BlockUntil(size_t n) const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->q.size() >= n; });
}

void FakeClock::BlockUntilDue(Duration d) const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] {
    const int64_t when = satAdd(s_->mono, d.count());
    return std::any_of(s_->q.begin(), s_->q.end(), [&](const auto& kv) { return kv.first.first == when; });
  });
}

size_t FakeClock::Waiters() const {
  std::lock_guard lk(s_->mu);
  return s_->q.size();
}

namespace {

size_t sleepersIn(const std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<Entry>>& q) {
  return static_cast<size_t>(
      std::count_if(q.begin(), q.end(), [](const auto& kv) { return kv.second->kind == Kind::kSleeper; }));
}

}  // namespace

size_t FakeClock::Sleepers() const {
  std::lock_guard lk(s_->mu);
  return sleepersIn(s_->q);
}

void FakeClock::BlockUntilSleepers(size_t n) const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return sleepersIn(s_->q) >= n; });
}

}  // namespace ormel::base
