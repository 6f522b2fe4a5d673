/*
 * Checks instants and calendar conversion against fixed values; no test reads the system clock.
 * The cases centre on the edges: counts before 1970, leap days, carries between nanoseconds and
 * seconds, monotonic readings that disagree with the wall clock, and differences larger than a
 * Duration holds.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

namespace ormel::base {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  CivilTime c = ToCivil(z);
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.weekday, 1);  // 0001-01-01 was a Monday
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(Time, CivilRoundTripTable) {
  struct Case {
    int64_t unix;
    int64_t y;
    int m, d, hh, mm, ss, wd;
  };
  // The rows cover the epoch, a leap day in a year divisible by 400, the last second of a year,
  // the second before the epoch, and March 1 of 2100, a year divisible by 100 that has no leap
  // day.
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4},
      {951782400, 2000, 2, 29, 0, 0, 0, 2},
      {1767225599, 2025, 12, 31, 23, 59, 59, 3},
      {-1, 1969, 12, 31, 23, 59, 59, 3},
      {4107542400, 2100, 3, 1, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    CivilTime t = ToCivil(Time::FromUnix(c.unix));
    EXPECT_EQ(t.year, c.y) << c.unix;
    EXPECT_EQ(t.month, c.m) << c.unix;
    EXPECT_EQ(t.day, c.d) << c.unix;
    EXPECT_EQ(t.hour, c.hh) << c.unix;
    EXPECT_EQ(t.minute, c.mm) << c.unix;
    EXPECT_EQ(t.second, c.ss) << c.unix;
    EXPECT_EQ(t.weekday, c.wd) << c.unix;
    // The way back must rebuild the same count, also before the epoch: -1 * 86400 + 86399 = -1.
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d) * 86400 + c.hh * 3600 + c.mm * 60 + c.ss, c.unix);
  }
}

TEST(Time, OffsetChangesOnlyTheCivilView) {
  Time t = Time::FromUnix(0).In(-5 * 3600);
  CivilTime c = ToCivil(t);
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.hour, 19);
  EXPECT_TRUE(t.Equal(Time::FromUnix(0)));
}

TEST(Time, ArithmeticAndMonotonic) {
  Time a = Time::FromUnix(10, 999'999'999);
  Time b = a.Add(nanoseconds(2));
  EXPECT_EQ(b.Unix(), 11);
  EXPECT_EQ(b.Nanosecond(), 1);
  EXPECT_EQ(b.Sub(a), nanoseconds(2));
  EXPECT_EQ(Time::FromUnixNanos(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNanos(-1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::FromUnixMilli(-1500).UnixMilli(), -1500);

  // With monotonic readings on both sides, differences ignore wall-clock jumps.
  Time m1 = Time::FromUnix(100).WithMonotonic(5'000);
  Time m2 = Time::FromUnix(50).WithMonotonic(8'000);
  EXPECT_EQ(m2.Sub(m1), nanoseconds(3'000));
  EXPECT_TRUE(m2.After(m1));
  // Without its reading m2 is compared by the wall clock, 50 against 100, and the order flips.
  EXPECT_TRUE(m2.StripMonotonic().Before(m1));
  EXPECT_EQ(m1.Add(seconds(1)).MonotonicNanos(), 1'000'005'000);
}

TEST(Time, FarApartTimesSaturateInsteadOfOverflowing) {
  // About 292 years is the largest Duration; times further apart give that limit with the
  // right sign (the sanitizers catch the overflow this used to be).
  const Duration max = Duration::max(), min = Duration::min();
  Time now = Time::FromUnix(1'767'225'600);
  Time y9999 = Time::FromUnix(253'402'300'799);
  Time zero;  // 0001-01-01
  EXPECT_EQ(y9999.Sub(now), max);
  EXPECT_EQ(now.Sub(y9999), min);
  EXPECT_EQ(zero.Sub(now), min);
  EXPECT_EQ(now.Sub(zero), max);
  EXPECT_EQ(now.Add(hours(24 * 365 * 200)).Sub(now), hours(24 * 365 * 200));
  // Adding the largest Duration moves by it exactly; the monotonic reading saturates.
  Time m = now.WithMonotonic(1'000);
  Time far = m.Add(max);
  // The remaining 854,775,807 ns carry nothing, as now has no nanoseconds, so whole seconds are
  // enough.
  EXPECT_EQ(far.Unix(), now.Unix() + max.count() / 1'000'000'000);
  EXPECT_EQ(far.MonotonicNanos(), max.count());
  EXPECT_EQ(m.Add(min).MonotonicNanos(), min.count() + 1'000);
  // The reading of far stops at max, so the gap is short by the 1,000 that m started with; without
  // the reading, the wall clock shows the full move.
  EXPECT_EQ(far.Sub(m), max - nanoseconds(1'000));
  EXPECT_EQ(far.StripMonotonic().Sub(now), max);
}

}  // namespace
}  // namespace ormel::base
