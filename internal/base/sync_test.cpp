/*
 * Runs the try-lock, signals, task group and shared slot on real threads and checks what callers
 * can observe. Barriers and signals put the threads into the state under test, such as a lock
 * still held or a task still running, before a result is judged. Counters shared between threads
 * are atomic, while plain variables are touched by a single thread or handed over at a barrier.
 * Waits that must succeed are bounded by kLong in some places and otherwise simply block, so a
 * lost wake-up shows as a hang.
 */
#include "internal/base/sync.h"
#include "internal/base/testing/values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

namespace ormel::base {
namespace {

using namespace std::chrono_literals;

// Generous real-time bound for waits that must succeed; a failure means a hang, not slowness.
using testing::kLong;

TEST(TryLock, ExactlyOneWinnerPerRoundUnderContention) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  TryLock lock;
  // Sized up front because atomics cannot be moved; each round has its own counter, so a double
  // win cannot be hidden by a round nobody won.
  std::vector<std::atomic<int>> winners(kRounds);
  std::atomic<int> guard_winners_total{0};
  std::barrier start(kThreads), tried(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // A thread gets here only after giving up the lock from the round before, so each round
        // starts with the lock free.
        start.arrive_and_wait();
        bool won = false;
        // Even rounds call the lock directly and odd rounds go through the guard, which makes 150
        // guard wins in 300 rounds.
        if (r % 2 == 0) {
          won = lock.TryAcquire();
          if (won) winners[r].fetch_add(1);
          tried.arrive_and_wait();  // everyone has tried while the winner still holds it
          if (won) lock.Release();
        } else {
          TryLockGuard g(lock);
          if (g.Owns()) {
            winners[r].fetch_add(1);
            guard_winners_total.fetch_add(1);
          }
          // Waiting inside the guard's scope keeps the lock held until all 16 threads have tried;
          // otherwise a late thread could win after the release and the count would reach 2.
          tried.arrive_and_wait();
        }  // the guard releases here, before the next round starts
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(winners[r].load(), 1) << "round " << r;
  EXPECT_EQ(guard_winners_total.load(), kRounds / 2);
  EXPECT_FALSE(lock.Held());
}

TEST(TryLock, NeverFailsWhenFreeAndGuardReleases) {
  TryLock lock;
  // A try-lock that may fail spuriously would eventually fail here.
  for (int i = 0; i < 200000; ++i) {
    ASSERT_TRUE(lock.TryAcquire());
    lock.Release();
  }
  {
    TryLockGuard a(lock);
    EXPECT_TRUE(a.Owns());
    EXPECT_TRUE(lock.Held());
    TryLockGuard b(lock);
    EXPECT_FALSE(b.Owns());
  }  // b must not release what a holds; a releases
  EXPECT_FALSE(lock.Held());
  EXPECT_TRUE(lock.TryAcquire());
  // The lock is not recursive: a second try by the thread that holds it fails too.
  EXPECT_FALSE(lock.TryAcquire());
  lock.Release();
}

TEST(Signal, FiresOnceAndCopiesShareState) {
  Signal s;
  Signal copy = s;
  EXPECT_TRUE(copy == s);
  // Equality means sharing one state, not having the same status: both signals are unfired here
  // and still differ.
  EXPECT_FALSE(Signal() == s);
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_TRUE(copy.Fire());
  // The copy fired first, so firing through the original is the losing call.
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(0ns));
  s.Wait();  // returns at once
}

TEST(Signal, ConcurrentFireHasOneWinnerAndRunsCallbacksOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  Signal s;
  std::atomic<int> calls{0}, wins{0};
  std::barrier sync(kThreads + 1);  // the workers and this thread
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();  // round set up
        if (s.Fire()) wins.fetch_add(1);
        sync.arrive_and_wait();  // round done
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    // Replacing the signal and resetting the counters needs no lock: the workers are held at the
    // first barrier of the round and use s only between the two barriers.
    s = Signal();
    calls = 0;
    wins = 0;
    s.Subscribe([&] { calls.fetch_add(1); });
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    ASSERT_EQ(wins.load(), 1) << "round " << r;
    // The winner reaches the second barrier only after its Fire returned, so the callback must
    // have finished by then.
    ASSERT_EQ(calls.load(), 1) << "round " << r;
  }
  for (auto& t : threads) t.join();
}

TEST(Signal, WaitWakesAcrossThreads) {
  Signal s;
  // Each thread holds its own copy of the signal. Either may run first, since Wait also returns
  // when the signal has already fired.
  std::thread waiter([s] { s.Wait(); });
  std::thread firer([s] { s.Fire(); });
  waiter.join();
  firer.join();
  EXPECT_TRUE(s.Fired());
}

TEST(Signal, SubscribeAndUnsubscribe) {
  Signal s;
  std::vector<int> order;
  uint64_t a = s.Subscribe([&] { order.push_back(1); });
  uint64_t b = s.Subscribe([&] { order.push_back(2); });
  uint64_t c = s.Subscribe([&] { order.push_back(3); });
  EXPECT_NE(a, b);
  EXPECT_EQ(s.Subscribers(), 3u);
  EXPECT_TRUE(s.Unsubscribe(b));
  EXPECT_FALSE(s.Unsubscribe(b));
  EXPECT_EQ(s.Subscribers(), 2u);
  s.Fire();
  // The remaining callbacks run in the order they were subscribed.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(s.Unsubscribe(a)) << "ran already";
  EXPECT_FALSE(s.Unsubscribe(c));
  EXPECT_EQ(s.Subscribers(), 0u);
  // Already fired: runs at once, here.
  bool ran = false;
  // Id 0 means that nothing was stored, which is why unsubscribing 0 below finds nothing.
  EXPECT_EQ(s.Subscribe([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(s.Unsubscribe(0));
}

TEST(Signal, CallbackMayUseTheSignal) {
  Signal s;
  bool fired_inside = false;
  // The callback calls back into the signal that is running it, so this hangs if Fire holds a
  // non-recursive lock around callbacks that Fired or Fire also takes.
  s.Subscribe([&] { fired_inside = s.Fired() && !s.Fire(); });
  s.Fire();
  EXPECT_TRUE(fired_inside);
}

TEST(Signal, WaitAny) {
  Signal a, b, c;
  b.Fire();
  c.Fire();
  EXPECT_EQ(Signal::WaitAny({a, b, c}), 1u) << "lowest fired index";
  // An empty list returns 0 at once instead of blocking, the same value as index 0, so the caller
  // has to tell the two apart.
  EXPECT_EQ(Signal::WaitAny({}), 0u);

  Signal x, y;
  std::thread t([y] {
    // The delay gives WaitAny time to block before y fires; the result is 1 in either order.
    std::this_thread::sleep_for(5ms);
    y.Fire();
  });
  EXPECT_EQ(Signal::WaitAny({x, y}), 1u);
  t.join();
  // Its callbacks are gone from the signal that did not fire: waiting often on a
  // long-lived signal does not pile them up.
  EXPECT_EQ(x.Subscribers(), 0u);
  for (int i = 0; i < 100; ++i) {
    Signal z;
    z.Fire();
    Signal::WaitAny({x, z});
  }
  EXPECT_EQ(x.Subscribers(), 0u);
}

TEST(RearmableSignal, RoundsAreSeparate) {
  RearmableSignal r;
  Signal first = r.Current();
  r.Rearm();
  EXPECT_TRUE(r.Current() == first) << "rearming an unfired round keeps its waiters";
  EXPECT_TRUE(r.Fire());
  EXPECT_FALSE(r.Fire());
  EXPECT_TRUE(r.Fired());
  EXPECT_TRUE(first.Fired());
  r.Rearm();
  EXPECT_FALSE(r.Fired());
  Signal second = r.Current();
  // Rearming after a fire starts a new state, and holders of the old signal keep one that stays
  // fired.
  EXPECT_FALSE(second == first);
  std::thread waiter([second] { second.Wait(); });
  EXPECT_TRUE(r.Fire());
  waiter.join();
}

TEST(TaskGroup, WaitJoinsAllAndRunningCounts) {
  TaskGroup g;
  Signal release;
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    // The tasks block on release, so all eight are still running when they are counted.
    ASSERT_TRUE(g.Go([&] {
      release.Wait();
      done.fetch_add(1);
    }));
  }
  EXPECT_EQ(g.Running(), 8u);
  release.Fire();
  g.Wait();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(g.Running(), 0u);
  // Still open after Wait.
  EXPECT_TRUE(g.Go([&] { done.fetch_add(1); }));
  g.Wait();
  EXPECT_EQ(done.load(), 9);
}

TEST(TaskGroup, CloseWaitsForRunningTasksAndRefusesNewOnes) {
  TaskGroup g;
  Signal started, release, closed;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(g.Go([&] {
    started.Fire();
    release.Wait();
    finished = true;
  }));
  // Makes sure the task is running before Close is called.
  started.Wait();
  std::thread closer([&] {
    g.Close();
    closed.Fire();
  });
  EXPECT_FALSE(closed.WaitFor(20ms)) << "Close returned while a task was running";
  release.Fire();
  ASSERT_TRUE(closed.WaitFor(kLong));
  closer.join();
  EXPECT_TRUE(finished.load());
  bool ran = false;
  EXPECT_FALSE(g.Go([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, DestructorWaits) {
  // Declared outside the group's scope so that it outlives the tasks that refer to it.
  std::atomic<int> done{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      g.Go([&] {
        std::this_thread::sleep_for(5ms);
        done.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(done.load(), 4);
}

TEST(TaskGroup, ManyShortTasksAndTasksStartingTasks) {
  TaskGroup g;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(g.Go([&, i] {
      done.fetch_add(1);
      // True for i = 0, 25, ..., 175, which is 8 extra tasks and 208 in total. They start inside a
      // running task, so the final Wait has to cover them as well.
      if (i % 25 == 0) g.Go([&] { done.fetch_add(1); });
    }));
  }
  g.Wait();
  EXPECT_EQ(done.load(), 208);
}

TEST(TaskGroup, CloseFromOwnTaskDoesNotHang) {
  TaskGroup g;
  Signal other_started, release_other, self_closed;
  g.Go([&] {
    other_started.Fire();
    release_other.Wait();
  });
  other_started.Wait();
  g.Go([&] {
    // Must come before Close, which would otherwise wait for a task that is itself waiting for
    // this signal.
    release_other.Fire();
    g.Close();  // waits for the other task, not for itself
    self_closed.Fire();
  });
  ASSERT_TRUE(self_closed.WaitFor(kLong));
  EXPECT_FALSE(g.Go([] {}));
  g.Wait();
  EXPECT_EQ(g.Running(), 0u);
}

// Readers that keep the pointer they loaded must see the whole value a writer built before
// storing it, and never a value a later store already dropped (the sanitizer run checks the
// ordering; this checks the values).
TEST(SharedSlot, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
  // b is twice a in each value, so fields mixed from two values would break the relation.
  struct Value {
    explicit Value(int n) : a(n), b(n * 2) {}
    int a;
    int b;
  };
  SharedSlot<Value> slot(std::make_shared<Value>(0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<Value> v = slot.load();
        if (!v || v->b != v->a * 2) bad.fetch_add(1);
      }
    });
  }
  for (int n = 1; n <= 20000; ++n) slot.store(std::make_shared<Value>(n));
  stop.store(true);
  // The readers must be gone before the exchange: one still holding a pointer would raise the use
  // count above 1.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(slot.load()->a, 20000);
  std::shared_ptr<Value> old = slot.exchange(nullptr);
  ASSERT_TRUE(old);
  EXPECT_EQ(old.use_count(), 1);  // the slot no longer holds it
  EXPECT_EQ(slot.load(), nullptr);
}

}  // namespace
}  // namespace ormel::base
