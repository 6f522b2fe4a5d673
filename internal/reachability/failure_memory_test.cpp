/*
 * Moves a fake clock by hand to find the moment a failure stops being recent, and uses the real
 * clock once to cover the default.
 */
#include "internal/reachability/failure_memory.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"

namespace ormel::reachability {
namespace {

using namespace std::chrono_literals;

TEST(FailureMemoryTest, FailureIsRecentForTheTTLBoundIncluded) {
  base::FakeClock clock;
  FailureMemory m;
  m.Now = &clock;
  m.Record("node-a");
  clock.Advance(5min);
  m.Record("node-b");
  clock.Advance(5min);
  EXPECT_TRUE(m.IsRecent("node-a"));  // exactly 10 minutes ago
  EXPECT_TRUE(m.IsRecent("node-b"));
  // The smallest step past the bound expires node-a, while node-b is just over five minutes old.
  clock.Advance(1ns);
  EXPECT_FALSE(m.IsRecent("node-a"));
  // The expired entry is gone: a longer TTL does not bring it back.
  m.TTL = 1h;
  EXPECT_FALSE(m.IsRecent("node-a"));
  EXPECT_TRUE(m.IsRecent("node-b"));
  // A new failure starts the time again.
  m.Record("node-a");
  EXPECT_TRUE(m.IsRecent("node-a"));
}

TEST(FailureMemoryTest, OwnTTLEmptyAndUnknownIdentifiersAndClear) {
  base::FakeClock clock;
  FailureMemory m;
  m.Now = &clock;
  m.TTL = 30s;
  EXPECT_FALSE(m.IsRecent("never"));
  m.Record("");
  // Record stored nothing for the empty identifier, so it is as unknown as one never recorded.
  EXPECT_FALSE(m.IsRecent(""));
  m.Record("node-a");
  m.Record("node-b");
  clock.Advance(30s);
  EXPECT_TRUE(m.IsRecent("node-a"));
  clock.Advance(1ms);
  EXPECT_FALSE(m.IsRecent("node-a"));
  // Recorded afresh so that the entry is still recent when Clear runs; its absence afterwards then
  // comes from Clear and not from age.
  m.Record("node-a");
  m.Clear();
  EXPECT_FALSE(m.IsRecent("node-a"));
  EXPECT_FALSE(m.IsRecent("node-b"));
}

TEST(FailureMemoryTest, RealClockWhenNoneIsGiven) {
  FailureMemory m;
  m.Record("node-a");
  EXPECT_TRUE(m.IsRecent("node-a"));
}

}  // namespace
}  // namespace ormel::reachability
