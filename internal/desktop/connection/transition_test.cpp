/*
 * Drives TunnelTransition with a fake clock to pin when busy() turns false: at exactly 3 s after
 * the last end, through overlaps, repeated ends, a wall clock set back and ends from several
 * threads. Time moves only by Advance, so the limits are tested to the millisecond without
 * sleeping.
 */
#include "internal/desktop/connection/transition.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/base/clock.h"

namespace ormel::desktop::connection {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TunnelTransitionTest, BusyWhileUnderWayAndThreeSecondsAfter) {
  base::FakeClock clock;
  TunnelTransition t(clock);
  EXPECT_FALSE(t.busy());
  auto end = t.begin();
  EXPECT_TRUE(t.busy());
  // A running transition has no time limit: the count alone keeps it busy after a minute.
  clock.Advance(seconds(60));
  EXPECT_TRUE(t.busy());
  end();
  clock.Advance(milliseconds(2900));
  EXPECT_TRUE(t.busy());
  // 2900 + 100 ms is exactly 3 s, and the comparison is strict, so the guard clears here.
  clock.Advance(milliseconds(100));
  EXPECT_FALSE(t.busy());
}

TEST(TunnelTransitionTest, OverlappingTransitionsEndWithTheLaterAndEndsCountOnce) {
  base::FakeClock clock;
  TunnelTransition t(clock);
  auto first = t.begin();
  auto second = t.begin();
  first();
  first();  // a second call of the same end changes nothing
  clock.Advance(seconds(5));
  EXPECT_TRUE(t.busy()) << "the second transition still runs";
  second();
  clock.Advance(milliseconds(2999));
  EXPECT_TRUE(t.busy());
  clock.Advance(milliseconds(1));
  EXPECT_FALSE(t.busy());
}

// The wall clock set back an hour after a transition ended: the guard still clears 3 s after
// the end, as measured on the monotonic reading.
TEST(TunnelTransitionTest, WallClockSetBackDoesNotHoldTheGuardBusy) {
  base::FakeClock clock;
  TunnelTransition t(clock);
  t.begin()();
  clock.SetWall(clock.Now().Add(-std::chrono::hours(1)));
  EXPECT_TRUE(t.busy());
  clock.Advance(seconds(3));
  EXPECT_FALSE(t.busy());
}

TEST(TunnelTransitionTest, EndsFromManyThreadsEndOneTransitionEach) {
  base::FakeClock clock;
  TunnelTransition t(clock);
  std::vector<std::function<void()>> ends;
  for (int i = 0; i < 8; ++i) ends.push_back(t.begin());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ends[i]();
      // Each end is called by two threads, its own and its neighbour's, yet must lower the count
      // once; a double decrement would leave it below zero.
      ends[(i + 1) % 8]();
      (void)t.busy();
    });
  }
  for (auto& th : threads) th.join();
  clock.Advance(seconds(3));
  EXPECT_FALSE(t.busy());
}

}  // namespace
}  // namespace ormel::desktop::connection
