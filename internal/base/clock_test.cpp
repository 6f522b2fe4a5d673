/*
 * Drives a fake clock by hand and checks what its timers, tickers, sleeps and callbacks do at
 * exact times, then checks the real clock against loose bounds. A test that needs a blocked Sleep
 * starts it on a second thread, waits until that sleep is queued on the clock, and only then calls
 * Advance. An Advance made too early would move time before the sleep has worked out its due time,
 * and the sleep would stay parked. Plain variables written by the second thread are read only
 * after join.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/testing/values.h"

namespace ormel::base {
namespace {

using namespace std::chrono_literals;

using testing::kLong;

TEST(FakeClock, AdvanceMovesWallAndMonotonicSetWallOnlyWall) {
  const Time start = Time::FromUnix(1767225600);
  FakeClock clock(start);
  Time t0 = clock.Now();
  EXPECT_TRUE(t0.HasMonotonic());
  EXPECT_EQ(t0.Unix(), start.Unix());
  clock.Advance(90s);
  EXPECT_EQ(clock.Now().Unix(), start.Unix() + 90);
  EXPECT_EQ(clock.Since(t0), 90s);
  clock.Advance(-5s);  // never backwards
  EXPECT_EQ(clock.Since(t0), 90s);

  // A wall jump: the wall reading moves, elapsed time (monotonic) does not.
  clock.SetWall(Time::FromUnix(1767225600 - 3600));
  EXPECT_EQ(clock.Now().Unix(), start.Unix() - 3600);
  EXPECT_EQ(clock.Since(t0), 90s);
  // Without monotonic readings Sub has only the wall times. SetWall replaced the wall reading, the
  // 90 s advance included, so the result is -3600 s and not -3510 s.
  EXPECT_EQ(clock.Now().StripMonotonic().Sub(t0.StripMonotonic()), -3600s + 0s);
}

TEST(FakeClock, SleepWakesWhenAdvancedPastAndBlockUntilSeesIt) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  // Starts as an error, so that a Sleep result never stored cannot pass for success. It is plain
  // and read after join, while woke is atomic because it is read with the sleeper still running.
  Error got = errors::New("not set");
  std::thread sleeper([&] {
    got = clock.Sleep(Background(), 70s);
    woke = true;
  });
  clock.BlockUntil(1);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(69s + 999ms);
  EXPECT_EQ(clock.Waiters(), 1u) << "still parked 1 ms before its time";
  EXPECT_FALSE(woke.load());
  clock.Advance(1ms);
  sleeper.join();
  EXPECT_FALSE(got) << got.Message();
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(Clock, SleepWithEndedContextReturnsAtOnce) {
  FakeClock fake;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  const Clock* clocks[] = {&fake, &RealClock()};
  for (const Clock* c : clocks) {
    Time before = RealClock().Now();
    Error err = c->Sleep(ctx, 1h);
    EXPECT_TRUE(errors::Is(err, Canceled)) << err.Message();
    EXPECT_LT(RealClock().Since(before), 1s);
    // The context is looked at before the duration, so an ended context gives Canceled even when
    // there is nothing to wait for.
    EXPECT_TRUE(errors::Is(c->Sleep(ctx, 0s), Canceled));
  }
  EXPECT_EQ(fake.Waiters(), 0u);
  EXPECT_FALSE(fake.Sleep(Background(), 0s)) << "nothing to wait for";
  EXPECT_FALSE(fake.Sleep(Background(), -1s));
}

TEST(FakeClock, SleepEndsWithItsContextAndLeavesTheClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Error got;
  // The init capture gives the thread its own copy of the context; before C++20 a lambda could not
  // capture a structured binding directly.
  std::thread sleeper([&, ctx = ctx] { got = clock.Sleep(ctx, 1h); });
  clock.BlockUntil(1);
  // No Advance is needed: ending the context takes the sleeper out of the queue and wakes it.
  cancel();
  sleeper.join();
  EXPECT_TRUE(errors::Is(got, Canceled)) << got.Message();
  EXPECT_EQ(clock.Waiters(), 0u);
}

// Within one Advance, the context's deadline and the sleep end in the order of their times.
TEST(FakeClock, SleepAgainstDeadlineOnTheSameClock) {
  struct Case {
    Duration deadline, sleep;
    bool want_deadline_error;
  };
  // In the first case the deadline at 5 s ends the context and removes the sleeper due at 10 s. In
  // the second the sleeper is marked as fired at 5 s, so the deadline at 10 s, passed in the same
  // Advance, can no longer change its result.
  for (const Case& c : {Case{5s, 10s, true}, Case{10s, 5s, false}}) {
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Background(), c.deadline, &clock);
    Error got = errors::New("unset");
    std::thread sleeper([&, ctx = ctx] { got = clock.Sleep(ctx, c.sleep); });
    clock.BlockUntil(2);  // the deadline's timer and the sleeper
    clock.Advance(20s);
    sleeper.join();
    if (c.want_deadline_error) {
      EXPECT_TRUE(errors::Is(got, DeadlineExceeded)) << got.Message();
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
    cancel();
  }
}

TEST(FakeClock, TimerStopAndResetSemantics) {
  FakeClock clock;
  auto t = clock.NewTimer(5s);
  Signal c = t->C();
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(4s);
  EXPECT_FALSE(c.Fired());
  clock.Advance(1s);
  EXPECT_TRUE(c.Fired()) << "fires when Advance reaches its time";
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_FALSE(t->Stop()) << "expired already";

  // Reset of an expired timer: a new round on a new signal; false, it was not active.
  EXPECT_FALSE(t->Reset(3s));
  Signal c2 = t->C();
  EXPECT_FALSE(c2 == c);
  EXPECT_FALSE(c2.Fired());
  // Reset of an active timer: true, same round, new time.
  clock.Advance(2s);
  // The clock reads 7 s and the round was due at 8 s. The reset makes it 10 s, so nothing fires at
  // 9 s.
  EXPECT_TRUE(t->Reset(3s));
  EXPECT_TRUE(t->C() == c2);
  clock.Advance(2s);
  EXPECT_FALSE(c2.Fired()) << "the reset moved it from 3 s to 5 s";
  clock.Advance(1s);
  EXPECT_TRUE(c2.Fired());

  // Stop before expiry: true once, and it never fires.
  auto s = clock.NewTimer(1s);
  EXPECT_TRUE(s->Stop());
  EXPECT_FALSE(s->Stop());
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(1h);
  EXPECT_FALSE(s->C().Fired());
  // Stopping does not use up the round, so this Reset arms the signal the timer already had.
  EXPECT_FALSE(s->Reset(1s)) << "stopped is not active";
  EXPECT_FALSE(s->C().Fired());
  clock.Advance(1s);
  EXPECT_TRUE(s->C().Fired());

  // Due at once.
  EXPECT_TRUE(clock.NewTimer(0s)->C().Fired());
  EXPECT_TRUE(clock.NewTimer(-1s)->C().Fired());
}

TEST(FakeClock, DroppedTimerHandleStillFires) {
  FakeClock clock;
  // The handle is a temporary, gone at the end of this statement. The queue holds its own
  // reference to the entry, and c is a copy of its signal.
  Signal c = clock.NewTimer(1s)->C();
  clock.Advance(1s);
  EXPECT_TRUE(c.Fired());
}

TEST(FakeClock, AfterFuncRunsInTimeOrderDuringAdvance) {
  FakeClock clock;
  const Time t0 = clock.Now();
  std::vector<std::pair<int, Duration>> ran;
  // id is copied because the parameter is gone by the time the callback runs; the locals captured
  // by reference outlive each Advance.
  auto record = [&](int id) { return [&, id] { ran.emplace_back(id, clock.Since(t0)); }; };
  auto a = clock.AfterFunc(3s, record(3));
  auto b = clock.AfterFunc(1s, record(1));
  auto c = clock.AfterFunc(2s, record(2));
  auto d = clock.AfterFunc(2500ms, record(99));
  EXPECT_EQ(clock.Waiters(), 4u);
  EXPECT_TRUE(d->Stop());
  EXPECT_FALSE(a->C().Fired()) << "an AfterFunc timer's signal never fires";
  clock.Advance(10s);
  ASSERT_EQ(ran.size(), 3u);
  // Each callback sees its own due time rather than 10 s, because Advance moves the clock to an
  // entry's time before running it and to the target only at the end.
  EXPECT_EQ(ran[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(ran[1], std::make_pair(2, Duration(2s)));
  EXPECT_EQ(ran[2], std::make_pair(3, Duration(3s)));
  EXPECT_FALSE(a->Stop());
  EXPECT_FALSE(a->C().Fired());
  EXPECT_EQ(clock.Since(t0), 10s);

  // Reset runs it again.
  EXPECT_FALSE(b->Reset(1s));
  clock.Advance(1s);
  ASSERT_EQ(ran.size(), 4u);
  // The entry keeps its function after a run, so the rearmed timer calls the same one.
  EXPECT_EQ(ran[3].first, 1);
}

TEST(FakeClock, AfterFuncMayRearmItselfWithinOneAdvance) {
  FakeClock clock;
  int runs = 0;
  std::unique_ptr<Timer> t;
  // The callback uses t, which is safely assigned by then: on this clock AfterFunc only queues,
  // and the first run comes inside Advance.
  t = clock.AfterFunc(1s, [&] {
    if (++runs < 5) t->Reset(1s);
  });
  clock.Advance(3s);
  // Runs at 1, 2 and 3 s. Each Reset queues an entry that the same Advance still reaches, until
  // the one for 4 s lies past the target.
  EXPECT_EQ(runs, 3);
  clock.Advance(10s);
  // The runs at 4 and 5 s follow; the fifth does not rearm, which leaves the queue empty.
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(clock.Waiters(), 0u);

  // Due at once: runs at the next Advance, not inside AfterFunc.
  bool now = false;
  auto z = clock.AfterFunc(0s, [&] { now = true; });
  EXPECT_FALSE(now);
  clock.Advance(0s);
  EXPECT_TRUE(now);
}

TEST(FakeClock, TickerDropsMissedTicks) {
  FakeClock clock;
  const Time t0 = clock.Now();
  auto tk = clock.NewTicker(1s);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(3500ms);  // ticks at 1, 2, 3: the slot keeps the first, drops the others
  auto first = tk->Next(Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Sub(t0), 1s);
  // After the tick at 1 s the ticker jumped straight to 3 s, found the slot full and set its next
  // tick for 4 s, just where this Advance ends.
  clock.Advance(500ms);
  auto next = tk->Next(Background());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Sub(t0), 4s) << "no stale tick was kept";

  // A parked reader is woken by the tick.
  Result<Time> got = Fail(errors::New("unset"));
  std::thread reader([&] { got = tk->Next(Background()); });
  // The reader parks on the ticker, which is already counted; give it a moment, then tick.
  std::this_thread::sleep_for(5ms);
  // A reader that is late still finds this tick in the slot, so the pause above affects which path
  // is exercised and not the result.
  clock.Advance(1s);
  reader.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Sub(t0), 5s);

  // A day in 1 ms ticks beside another ticker: missed ticks are skipped, not walked through.
  auto fast = clock.NewTicker(1ms);
  // A day holds 86.4 million ticks of 1 ms. Only tickers are queued, so neither limits the other's
  // jump: each is handled at its first tick and again at the last one due.
  clock.Advance(24h);
  auto f = fast->Next(Background());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Sub(t0), 5s + 1ms);
}

TEST(FakeClock, TickerStopResetAndContext) {
  FakeClock clock;
  const Time t0 = clock.Now();
  auto tk = clock.NewTicker(1s);
  clock.Advance(1s);  // one tick waiting
  tk->Reset(2s);      // drops it, next at 1 + 2 s
  clock.Advance(1s);
  {
    auto [ctx, cancel] = WithTimeout(Background(), 500ms, &clock);
    Result<Time> got = Fail(errors::New("unset"));
    std::thread reader([&, ctx = ctx] { got = tk->Next(ctx); });
    // Both entries were queued by this thread, so the reader may not have reached Next yet. If it
    // arrives after the deadline, Next's opening check of the context returns the same error.
    clock.BlockUntil(2);  // the ticker and the reader's deadline
    clock.Advance(500ms);
    reader.join();
    ASSERT_FALSE(got.has_value()) << "no tick before 3 s; the reader ends with its deadline";
    EXPECT_TRUE(errors::Is(got.error(), DeadlineExceeded));
    cancel();
  }
  clock.Advance(500ms);
  auto r = tk->Next(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Sub(t0), 3s);

  clock.Advance(2s);  // a tick waiting, then Stop drops it
  tk->Stop();
  EXPECT_EQ(clock.Waiters(), 0u);
  // A stopped ticker delivers nothing, so Next gets a context that has already ended; with a live
  // one it would block.
  auto [done_ctx, cancel] = WithCancel(Background());
  cancel();
  auto after = tk->Next(done_ctx);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(errors::Is(after.error(), Canceled));

  {
    auto dropped = clock.NewTicker(1s);
    EXPECT_EQ(clock.Waiters(), 1u);
  }
  EXPECT_EQ(clock.Waiters(), 0u) << "destroying a ticker stops it";
}

TEST(FakeClock, BlockUntilWaitsForEveryKindOfWaiter) {
  FakeClock clock;
  std::atomic<int> stage{0};
  std::thread worker([&] {
    auto t = clock.NewTimer(10s);
    auto tk = clock.NewTicker(10s);
    stage = 1;
    clock.Sleep(Background(), 10s);
    stage = 2;
  });
  // The sleep is the last of the worker's three entries, so a count of three also means that stage
  // has been set to 1.
  clock.BlockUntil(3);
  EXPECT_EQ(stage.load(), 1);
  clock.Advance(10s);  // timer fires, ticker reschedules, sleeper wakes
  worker.join();
  EXPECT_EQ(stage.load(), 2);
  // The ticker had moved on to 20 s and left the queue only when the worker's handle was
  // destroyed, so this count holds only after join.
  EXPECT_EQ(clock.Waiters(), 0u) << "the worker's ticker was destroyed, its timer had fired";
}

TEST(FakeClock, BlockUntilDueWaitsForTheWaiterDueThen) {
  FakeClock clock;
  auto other = clock.NewTimer(3s);
  std::atomic<bool> slept{false};
  std::thread worker([&] {
    clock.Sleep(Background(), 30s);
    slept = true;
  });
  // BlockUntil(1) would return at once because of the other timer; only the sleeper is due in
  // exactly 30 s.
  clock.BlockUntilDue(30s);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(3s);  // the other timer only
  EXPECT_FALSE(slept.load());
  // The distance is measured from the present reading: 30 s less the 3 s already passed.
  clock.BlockUntilDue(27s);
  clock.Advance(27s);
  worker.join();
  EXPECT_TRUE(slept.load());
}

TEST(FakeClock, SleepersCountOnlySleepCallsAndLeaveWhenTheirContextEnds) {
  FakeClock clock;
  auto timer = clock.NewTimer(1s);
  auto ticker = clock.NewTicker(1s);
  auto [ctx, cancel] = WithTimeout(Background(), 5s, &clock);
  // The context's deadline is the third waiter, though no Sleep call is parked yet.
  EXPECT_EQ(clock.Waiters(), 3u);
  EXPECT_EQ(clock.Sleepers(), 0u);
  std::atomic<bool> woke{false};
  std::thread worker([&, ctx = ctx] {
    EXPECT_TRUE(errors::Is(clock.Sleep(ctx, 1h), DeadlineExceeded));
    woke = true;
  });
  clock.BlockUntilSleepers(1);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(2s);  // the timer and the ticker only
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_FALSE(woke.load());
  clock.Advance(3s);  // the sleeper's deadline takes it off the clock before it wakes
  // Advance runs the deadline's callback on this thread, so the sleeper is already off the queue
  // before the worker is joined.
  EXPECT_EQ(clock.Sleepers(), 0u);
  worker.join();
  EXPECT_TRUE(woke.load());
  cancel();
}

TEST(SystemClock, NowAndSleep) {
  const Clock& c = RealClock();
  Time a = c.Now();
  EXPECT_TRUE(a.HasMonotonic());
  auto sys = std::chrono::system_clock::now();
  EXPECT_LT(std::abs(a.UnixMilli() - std::chrono::duration_cast<milliseconds>(sys.time_since_epoch()).count()), 1000);
  EXPECT_FALSE(c.Sleep(Background(), 20ms));
  EXPECT_GE(c.Since(a), 20ms);

  // Cancelled from elsewhere while sleeping.
  auto [ctx, cancel] = WithCancel(Background());
  auto t = c.AfterFunc(10ms, cancel);
  Time before = c.Now();
  // The hour is far beyond the bound checked next, so only the cancellation from the callback's
  // thread can end this sleep in time.
  EXPECT_TRUE(errors::Is(c.Sleep(ctx, 1h), Canceled));
  EXPECT_LT(c.Since(before), kLong);
}

TEST(SystemClock, TimersTickersAndAfterFunc) {
  const Clock& c = RealClock();
  auto t = c.NewTimer(10ms);
  ASSERT_TRUE(t->C().WaitFor(kLong));
  EXPECT_FALSE(t->Stop());

  auto never = c.NewTimer(1h);
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(never->Reset(5ms));
  ASSERT_TRUE(never->C().WaitFor(kLong));

  // AfterFunc runs on a thread of its own; a stopped one never runs.
  Signal ran;
  std::thread::id where;
  auto f = c.AfterFunc(5ms, [&] {
    where = std::this_thread::get_id();
    // Firing must come last, since the main thread reads where as soon as its wait returns.
    ran.Fire();
  });
  auto stopped = c.AfterFunc(1h, [] { ADD_FAILURE() << "stopped AfterFunc ran"; });
  EXPECT_TRUE(stopped->Stop());
  ASSERT_TRUE(ran.WaitFor(kLong));
  EXPECT_NE(where, std::this_thread::get_id());

  // A blocked callback does not hold up other timers.
  Signal release;
  // The callback holds its own copy of the signal, because nothing here joins its thread and the
  // local may be gone before it finishes.
  auto blocker = c.AfterFunc(0s, [release] { release.WaitFor(kLong); });
  auto after = c.NewTimer(5ms);
  EXPECT_TRUE(after->C().WaitFor(kLong));
  release.Fire();

  Time prev = c.Now();
  auto tk = c.NewTicker(2ms);
  for (int i = 0; i < 3; ++i) {
    auto r = tk->Next(Background());
    ASSERT_TRUE(r.has_value());
    // Equal is accepted because two readings of the clock may coincide; a tick must only never be
    // earlier than the one before.
    EXPECT_TRUE(r->After(prev) || r->Equal(prev));
    prev = *r;
  }
  tk->Stop();
  // The wait spans ten of the former 2 ms periods, long enough for a ticker still running to show
  // itself.
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto r = tk->Next(ctx);
  ASSERT_FALSE(r.has_value()) << "no tick after Stop";
  EXPECT_TRUE(errors::Is(r.error(), DeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace ormel::base
