/*
 * Checks when contexts end, with which error, what they inherit and what they leave registered.
 * Most timing tests use a FakeClock moved by Advance, so exact instants are asserted without
 * sleeping; where another thread or the real clock is involved, the test waits on a Signal with
 * kLong as limit. Leftovers show up in two counts: Subscribers() on a Done signal and Waiters() on
 * the fake clock. Cancelling an ended context changes nothing, so several tests call their cancel
 * functions last without affecting the results.
 */
#include "internal/base/context.h"
#include "internal/base/testing/values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

namespace ormel::base {
namespace {

using namespace std::chrono_literals;

using testing::kLong;

// Values are found by the tag's type, so UserKey and AttemptKey cannot collide; the alias `type`
// fixes what Value returns.
struct UserKey {
  using type = std::string;
};
struct AttemptKey {
  using type = int;
};

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Done().Fired());
  EXPECT_FALSE(bg.Value<UserKey>().has_value());
  EXPECT_EQ(&bg.GetClock(), &RealClock());
  EXPECT_FALSE(Context(nullptr).Err()) << "a null node is Background";
}

TEST(Context, ErrorsTextAndIdentity) {
  EXPECT_EQ(Canceled.Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded.Message(), "context deadline exceeded");
  EXPECT_FALSE(errors::Is(Canceled, DeadlineExceeded));
  EXPECT_FALSE(errors::Is(DeadlineExceeded, Canceled));
  EXPECT_FALSE(errors::Is(errors::New("context canceled"), Canceled)) << "identity, not text";

  FakeClock clock;
  auto [dctx, dcancel] = WithTimeout(Background(), 1s, &clock);
  auto [cctx, ccancel] = WithCancel(Background());
  // Both contexts must end before Err() is wrapped below: a nil Error would print as "<nil>" and
  // would not be kept as a cause.
  clock.Advance(1s);
  ccancel();
  Error wrapped = errors::Errorf("dial relay: {}", dctx.Err());
  EXPECT_EQ(wrapped.Message(), "dial relay: context deadline exceeded");
  EXPECT_TRUE(errors::Is(wrapped, DeadlineExceeded));
  EXPECT_FALSE(errors::Is(wrapped, Canceled));
  EXPECT_TRUE(errors::Is(cctx.Err(), Canceled));
  EXPECT_FALSE(errors::Is(cctx.Err(), DeadlineExceeded));

  // The first ending stays: a cancel after the deadline, a deadline after the cancel.
  dcancel();
  EXPECT_TRUE(dctx.Err() == DeadlineExceeded);
  auto [ctx2, cancel2] = WithTimeout(Background(), 1s, &clock);
  // Cancelling stops the 1s timer, so the 2s step that follows passes the deadline without
  // changing the error.
  cancel2();
  clock.Advance(2s);
  EXPECT_TRUE(ctx2.Err() == Canceled);
}

TEST(Context, SeventySecondDeadlineOnFakeClock) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Background(), 70s, &clock);
  // The child copies the deadline and clock but arms no timer of its own, which is why two
  // contexts make one waiter below.
  auto [child, child_cancel] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(ctx.Deadline()->Sub(start), 70s);
  EXPECT_EQ(child.Deadline()->Sub(start), 70s) << "inherited";
  EXPECT_EQ(&child.GetClock(), &clock);
  EXPECT_EQ(clock.Waiters(), 1u) << "the deadline is a timer on the clock";

  // 69.999s is 1ms short of the deadline; the next step lands exactly on 70s, which already counts
  // as passed.
  clock.Advance(69s + 999ms);
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Done().Fired());
  clock.Advance(1ms);
  // Synchronous with Advance: ended by the time it returns.
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
  EXPECT_TRUE(ctx.Done().Fired());
  // The child takes over the parent's error rather than a plain Canceled, because the parent
  // stores its error before firing Done.
  EXPECT_TRUE(child.Err() == DeadlineExceeded);
  EXPECT_EQ(clock.Waiters(), 0u);
  cancel();
  child_cancel();
}

TEST(Context, ChildTimeoutNeverExtendsParentDeadline) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [parent, pcancel] = WithTimeout(Background(), 10s, &clock);
  // 1h lies after the parent's 10s on the same clock, so WithDeadline falls back to WithCancel and
  // the 10s is inherited. The 3s of the next context is earlier, so it gets its own timer.
  auto [longer, lcancel] = WithTimeout(parent, 1h);  // the parent's clock, as none is given
  auto [shorter, scancel] = WithTimeout(parent, 3s);
  EXPECT_EQ(longer.Deadline()->Sub(start), 10s);
  EXPECT_EQ(shorter.Deadline()->Sub(start), 3s);
  EXPECT_EQ(&shorter.GetClock(), &clock);

  clock.Advance(3s);
  EXPECT_TRUE(shorter.Err() == DeadlineExceeded);
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(longer.Err());
  // 3s + 7s reaches the parent's 10s; longer then ends through its link to the parent.
  clock.Advance(7s);
  EXPECT_TRUE(parent.Err() == DeadlineExceeded);
  EXPECT_TRUE(longer.Err() == DeadlineExceeded) << "ended at the parent's deadline, not its own";
  pcancel();
  lcancel();
  scancel();
}

TEST(Context, DeadlineAlreadyPassedOrParentAlreadyEnded) {
  FakeClock clock;
  // The time left is -1s, so the context is cancelled during construction and no timer is made.
  auto [past, c1] = WithDeadline(Background(), clock.Now().Add(-1s), &clock);
  EXPECT_TRUE(past.Err() == DeadlineExceeded);
  EXPECT_EQ(clock.Waiters(), 0u);

  auto [parent, pcancel] = WithCancel(Background());
  pcancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Err() == Canceled);
  EXPECT_TRUE(child.Done().Fired());
  // Linking to the ended parent comes before the deadline is looked at, so Canceled is already set
  // when the timer would be armed.
  auto [timed, c3] = WithTimeout(parent, 1s, &clock);
  EXPECT_TRUE(timed.Err() == Canceled) << "the parent's error, not a deadline";
  EXPECT_EQ(clock.Waiters(), 0u) << "no timer armed for an ended context";
  EXPECT_EQ(parent.Done().Subscribers(), 0u);
  c1();
  c2();
  c3();
}

TEST(Context, CancelPropagatesThroughTheTreeAndWithoutCancelDetaches) {
  // Shape of the tree: root has valued and b; valued has a; a has a1, a2 (through a value node)
  // and detached, which has under_detached. Cancelling a must end a, a1 and a2 and leave the other
  // five alive.
  auto [root, root_cancel] = WithCancel(Background());
  Context valued = WithValue<UserKey>(root, "alice");
  auto [a, a_cancel] = WithCancel(valued);
  auto [a1, a1_cancel] = WithCancel(a);
  auto [a2, a2_cancel] = WithCancel(WithValue<AttemptKey>(a, 2));
  auto [b, b_cancel] = WithCancel(root);
  Context detached = WithoutCancel(a);
  auto [under_detached, ud_cancel] = WithCancel(detached);

  a_cancel();
  for (const Context* c : {&a, &a1, &a2}) {
    EXPECT_TRUE(c->Err() == Canceled);
    EXPECT_TRUE(c->Done().Fired());
  }
  for (const Context* c : {&root, &valued, &b, &detached, &under_detached}) EXPECT_FALSE(c->Err());
  EXPECT_TRUE(valued.Err().IsNil()) << "a value node ends with its parent only";

  root_cancel();
  EXPECT_TRUE(b.Err() == Canceled);
  EXPECT_TRUE(valued.Err() == Canceled);
  EXPECT_FALSE(detached.Err()) << "WithoutCancel drops cancellation";
  EXPECT_FALSE(detached.Done().Fired());
  EXPECT_FALSE(under_detached.Err());
  // Lookup follows parent pointers, which WithoutCancel leaves in place; it clears just the ending
  // and the deadline.
  EXPECT_EQ(detached.Value<UserKey>(), "alice") << "WithoutCancel keeps values";
  EXPECT_EQ(a2.Value<UserKey>(), "alice");
  EXPECT_EQ(a2.Value<AttemptKey>(), 2);
  // The attempt value sits on the branch to a2. Lookup goes towards the root, so the sibling a1
  // doesn't see it.
  EXPECT_FALSE(a1.Value<AttemptKey>().has_value());

  ud_cancel();
  // With no ending above it to link to, under_detached ends by its own CancelFunc.
  EXPECT_TRUE(under_detached.Err() == Canceled);
  a1_cancel();
  a2_cancel();
  b_cancel();
}

TEST(Context, WithoutCancelDropsDeadlineKeepsClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(WithValue<AttemptKey>(Background(), 7), 5s, &clock);
  Context d = WithoutCancel(ctx);
  EXPECT_FALSE(d.Deadline().has_value());
  EXPECT_EQ(&d.GetClock(), &clock);
  clock.Advance(5s);
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
  EXPECT_FALSE(d.Err());
  EXPECT_EQ(d.Value<AttemptKey>(), 7);
  cancel();
}

TEST(Context, ValuesNearestWins) {
  Context c1 = WithValue<UserKey>(Background(), "outer");
  auto [mid, cancel] = WithCancel(c1);
  Context c2 = WithValue<UserKey>(mid, "inner");
  // The search starts at the context itself and stops at the first match. Adding "inner" made a
  // new node, so mid and c1 still find "outer".
  EXPECT_EQ(c2.Value<UserKey>(), "inner");
  EXPECT_EQ(mid.Value<UserKey>(), "outer");
  EXPECT_EQ(c1.Value<UserKey>(), "outer");
  EXPECT_FALSE(c2.Value<AttemptKey>().has_value());
  cancel();
}

TEST(Context, EndedChildrenLeaveLongLivedParent) {
  FakeClock clock;
  auto [parent, pcancel] = WithCancel(Background());
  // A value node shares its parent's ending, so children of valued subscribe to parent's own Done
  // signal.
  Context valued = WithValue<AttemptKey>(parent, 1);
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = WithCancel(valued);
    auto [t, tcancel] = WithTimeout(c, 1h, &clock);
    // Even rounds end t through its link to c, which must also stop t's 1h timer. Odd rounds end t
    // first, so it has to unsubscribe from c by itself.
    if (i % 2 == 0) {
      cancel();  // ends t through c
    } else {
      tcancel();
      cancel();
    }
  }
  EXPECT_EQ(parent.Done().Subscribers(), 0u);
  EXPECT_EQ(clock.Waiters(), 0u) << "deadline timers of ended contexts are stopped";

  // A child whose deadline passes leaves too.
  {
    auto [t, tcancel] = WithTimeout(parent, 1s, &clock);
    EXPECT_EQ(parent.Done().Subscribers(), 1u);
    clock.Advance(1s);
    EXPECT_TRUE(t.Err() == DeadlineExceeded);
    EXPECT_EQ(parent.Done().Subscribers(), 0u);
  }
  pcancel();
}

// Children made while the parent is being cancelled end all the same, and none stays
// registered with it.
TEST(Context, ConcurrentChildrenAndCancel) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  Context parent;
  CancelFunc pcancel;
  std::barrier sync(kThreads + 1);  // the workers and this thread
  // Each worker appends to its own list, so the lists need no lock.
  std::vector<std::vector<std::pair<Context, CancelFunc>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();  // round set up
        for (int i = 0; i < 20; ++i) made[t].push_back(WithCancel(parent));
        sync.arrive_and_wait();  // round done
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    // parent and the lists are written while the workers wait at the barrier for the round to be
    // set up. Both loops must keep the same number of rounds and two waits per round, or one side
    // would block forever.
    std::tie(parent, pcancel) = WithCancel(Background());
    for (auto& list : made) list.clear();
    sync.arrive_and_wait();
    // Races with the workers' WithCancel calls, so a child may link before, during or after the
    // cancel; each order must give the same result.
    pcancel();
    sync.arrive_and_wait();
    for (auto& list : made) {
      for (auto& [c, cancel] : list) {
        ASSERT_TRUE(c.Err() == Canceled) << "round " << r;
        cancel();
      }
    }
    ASSERT_EQ(parent.Done().Subscribers(), 0u);
  }
  for (auto& th : threads) th.join();
}

TEST(Context, RealClockDeadline) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ASSERT_TRUE(ctx.Done().WaitFor(kLong));
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
  cancel();
  // A caller that keeps only Done() is still woken.
  Signal done = WithTimeout(Background(), 5ms).first.Done();
  // The context and its CancelFunc are already destroyed here. The timer callback owns the shared
  // state, so the signal still fires after 5ms.
  EXPECT_TRUE(done.WaitFor(kLong));
}

TEST(AfterDone, RunsOnceOnItsOwnThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  Signal ran;
  std::thread::id where;
  std::mutex held_by_canceller;
  auto stop = AfterDone(ctx, [&, ran] {
    {
      std::lock_guard lk(held_by_canceller);  // would deadlock if run inside cancel()
      where = std::this_thread::get_id();
      runs.fetch_add(1);
    }
    // Fired last, after the lock is released: the test may return while Fire() is finishing, so
    // ran is captured by copy and nothing held by reference is touched afterwards.
    ran.Fire();
  });
  {
    std::lock_guard lk(held_by_canceller);
    cancel();
    cancel();
  }
  // This wait also orders the threads: where is a plain variable, written before ran fires.
  ASSERT_TRUE(ran.WaitFor(kLong));
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_FALSE(stop()) << "fn has run";
  EXPECT_EQ(runs.load(), 1);
}

TEST(AfterDone, StopPreventsAndLeavesNothingBehind) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> stopped_runs{0};
  auto stop = AfterDone(ctx, [&] { stopped_runs.fetch_add(1); });
  EXPECT_EQ(ctx.Done().Subscribers(), 1u);
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop()) << "a second stop stops nothing";
  EXPECT_EQ(ctx.Done().Subscribers(), 0u);
  Signal later;
  // This second watcher shows that the cancel reached the subscribers, so the zero count below
  // isn't merely a missing cancel.
  auto stop2 = AfterDone(ctx, [later] { later.Fire(); });
  cancel();
  ASSERT_TRUE(later.WaitFor(kLong));
  EXPECT_EQ(stopped_runs.load(), 0);

  // Ended already: runs at once (on its own thread).
  Signal again;
  auto stop3 = AfterDone(ctx, [again] { again.Fire(); });
  EXPECT_TRUE(again.WaitFor(kLong));
  EXPECT_FALSE(stop3());

  // Never ends: nothing runs, stop reports it stopped fn.
  auto stop4 = AfterDone(Background(), [] { ADD_FAILURE() << "ran on Background"; });
  // Without an ending there is no subscription, just the pending state: the first stop claims it,
  // the second finds it taken.
  EXPECT_TRUE(stop4());
  EXPECT_FALSE(stop4());
}

TEST(AfterDone, FiresWhenFakeDeadlinePasses) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 30min, &clock);
  Signal ran;
  auto stop = AfterDone(ctx, [ran] { ran.Fire(); });
  clock.Advance(30min);
  // The fake deadline ends ctx inside Advance, but fn is started through the real clock on another
  // thread, so its run must be waited for.
  ASSERT_TRUE(ran.WaitFor(kLong));
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
  cancel();
}

}  // namespace
}  // namespace ormel::base
