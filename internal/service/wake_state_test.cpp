#include <gtest/gtest.h>

#include "internal/platform/service_manager.h"
#include "internal/service/wake_state.h"

namespace ormel::service {
namespace {

using namespace std::chrono_literals;

TEST(WakeState, SuspendResumeAndGapBookkeeping) {
  base::FakeClock clock;
  wakeState w;
  // A resume without a suspend leaves nothing pending.
  handlePowerBroadcast(platform::kPowerResumeAutomatic, w, clock);
  EXPECT_FALSE(w.peek());
  // Two suspends (both sources) and one resume: one wake from the first suspend.
  handlePowerBroadcast(platform::kPowerSuspend, w, clock);
  clock.Advance(30s);
  handlePowerBroadcast(platform::kPowerSuspend, w, clock);
  clock.Advance(40s);
  handlePowerBroadcast(99, w, clock);
  handlePowerBroadcast(platform::kPowerResumeSuspend, w, clock);
  ASSERT_TRUE(w.peek());
  EXPECT_EQ(w.peek()->slept, 70s);
  EXPECT_EQ(w.peek()->source, "power_event");
  EXPECT_EQ(w.suspendCount(), 1u);
  // A monitor gap does not replace a pending power wake; after take it makes one.
  w.noteGap(31s);
  EXPECT_EQ(w.peek()->source, "power_event");
  EXPECT_EQ(w.take()->slept, 70s);
  EXPECT_FALSE(w.peek());
  w.noteGap(31s);
  EXPECT_EQ(w.peek()->source, "monitor_gap");
  w.reset();
  EXPECT_FALSE(w.peek());
}

TEST(WakeState, SleptDuringCountsSuspendsAndClockJumps) {
  base::FakeClock clock;
  wakeState w;
  const base::Time start = clock.Now();
  const uint64_t n = w.suspendCount();
  clock.Advance(10s);
  EXPECT_FALSE(w.sleptDuring(start, n, clock.Now()));
  clock.SetWall(clock.Now().Add(31s));
  EXPECT_TRUE(w.sleptDuring(start, n, clock.Now()));
  handlePowerBroadcast(platform::kPowerSuspend, w, clock);
  EXPECT_TRUE(w.sleptDuring(clock.Now(), n, clock.Now()));
}

}  // namespace
}  // namespace ormel::service
