/*
 * Checks the conversions between Time or Duration values and their text: RFC 3339 stamps, HTTP
 * dates, duration strings, counts of milliseconds and seconds, and the local zone. Most tests walk
 * a table that pairs an input with its expected result, then add a few single checks for full
 * error texts or round trips. Instants are written as Unix seconds plus nanoseconds, so the
 * expected values stand apart from the civil-date code under test. The tests share no state except
 * the process environment, which the last one changes through TZ and puts back before it ends.
 */
#include "internal/base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ormel::base {
namespace {

// One second less falls in 2025, so a borrow has to run through the minute, hour, day, month and
// year, and a mistake in any of them shows in the expected text.
constexpr int64_t kNewYear2026 = 1767225600;  // 2026-01-01T00:00:00Z

// Writes each instant with all three formatters. The plain form drops the fraction, the nano form
// drops only its trailing zeros, and the milli form has exactly three digits: 120000000 ns gives
// nothing, ".12" and ".120" in turn.
TEST(TimeFormat, RFC3339Forms) {
  struct Case {
    Time t;
    std::string secs, nano, milli;
  };
  // The nanoseconds count forward from the given second, also before 1970: second -1 plus
  // 500000000 ns is half a second before the epoch and reads 23:59:59.5. The last row is the final
  // second that a four-digit year can hold.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {Time::FromUnix(kNewYear2026), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.000Z"},
      {Time::FromUnix(kNewYear2026, 123456789), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.123456789Z",
       "2026-01-01T00:00:00.123Z"},
      {Time::FromUnix(kNewYear2026, 120000000), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.12Z",
       "2026-01-01T00:00:00.120Z"},
      {Time::FromUnix(kNewYear2026, 1), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.000000001Z",
       "2026-01-01T00:00:00.000Z"},
      // milliseconds are cut, never rounded up into the next second
      {Time::FromUnix(kNewYear2026 - 1, 999999999), "2025-12-31T23:59:59Z", "2025-12-31T23:59:59.999999999Z",
       "2025-12-31T23:59:59.999Z"},
      // offsets move the civil fields across the year boundary
      {Time::FromUnix(kNewYear2026).In(-(3 * 3600 + 30 * 60)), "2025-12-31T20:30:00-03:30",
       "2025-12-31T20:30:00-03:30", "2025-12-31T20:30:00.000-03:30"},
      {Time::FromUnix(kNewYear2026 - 1).In(3600), "2026-01-01T00:59:59+01:00", "2026-01-01T00:59:59+01:00",
       "2026-01-01T00:59:59.000+01:00"},
      {Time::FromUnix(kNewYear2026).In(5 * 3600 + 45 * 60), "2026-01-01T05:45:00+05:45",
       "2026-01-01T05:45:00+05:45", "2026-01-01T05:45:00.000+05:45"},
      {Time::FromUnix(1709208000), "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z", "2024-02-29T12:00:00.000Z"},
      {Time::FromUnix(-1, 500000000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59.500Z"},
      {Time::FromUnix(253402300799), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339Milli(c.t), c.milli);
  }
  // The diagnostics form is written in UTC whatever zone the time carries.
  EXPECT_EQ(FormatRFC3339Milli(Time::FromUnix(kNewYear2026, 7'500'000).In(7200).UTC()), "2026-01-01T00:00:00.007Z");
}

// Reads a stamp and checks three things apart: the instant in UTC, the fraction, and the offset
// that was written. 20:30 at -03:30 is 3h30 behind UTC, so it is midnight of the next day, and the
// offset of -12600 seconds stays with the result.
TEST(TimeParse, RFC3339Accepts) {
  struct Case {
    std::string in;
    int64_t unix;
    int32_t nsec;
    int32_t offset;
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", kNewYear2026, 0, 0},
      {"2026-01-01T00:00:00+00:00", kNewYear2026, 0, 0},
      {"2025-12-31T20:30:00-03:30", kNewYear2026, 0, -(3 * 3600 + 30 * 60)},
      {"2026-01-01T05:45:00+05:45", kNewYear2026, 0, 5 * 3600 + 45 * 60},
      {"2026-01-01T00:00:00.5Z", kNewYear2026, 500000000, 0},
      {"2026-01-01T00:00:00.123456789Z", kNewYear2026, 123456789, 0},
      {"2026-01-01T00:00:00.1234567891234Z", kNewYear2026, 123456789, 0},  // digits past nine dropped
      {"2025-12-31T23:59:59.999999999Z", kNewYear2026 - 1, 999999999, 0},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // ASSERT leaves the test on a failure, so the lines below dereference t only when it holds a
    // time.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
  }
  // The year 1 stamp has to give the same instant as a default Time, which is what IsZero tests
  // for.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // Only strings already in their shortest form can come back unchanged: the nano form drops
  // trailing zeros, so ".250" would return as ".25".
  for (std::string s :
       {"2025-12-31T20:30:00.000000001-03:30", "2026-07-01T12:00:00.25+02:00", "2026-01-01T00:00:00Z"}) {
    EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339(s)), s);
  }
}

// The wanted text shows where reading stopped: first the input still unread, then the layout piece
// expected there. For "2026-01-01" the date is used up, so the rest is "" and the piece is "T".
// Fields that have the right shape but an impossible value get an "out of range" message instead.
TEST(TimeParse, RFC3339Refuses) {
  struct Case {
    std::string in, want;  // want: a piece of the error text
  };
  // A fraction needs at least one digit, so ".Z" is refused as a zone. An offset needs its colon,
  // the letters T and Z have to be capitals, and second 60 is refused, which leaves no room for
  // leap seconds.
  const Case cases[] = {
      {"", R"(cannot parse "" as "2006")"},
      {"26-01-01T00:00:00Z", R"(cannot parse "26-01-01T00:00:00Z" as "2006")"},
      {"2026-01-01", R"(cannot parse "" as "T")"},
      {"2026-01-01 00:00:00Z", R"(cannot parse " 00:00:00Z" as "T")"},
      {"2026-01-01t00:00:00Z", R"(as "T")"},
      {"2026-01-01T00:00:00", R"(cannot parse "" as "Z07:00")"},
      {"2026-01-01T00:00:00z", R"(as "Z07:00")"},
      {"2026-01-01T00:00:00+0100", R"(cannot parse "+0100" as "Z07:00")"},
      {"2026-01-01T00:00:00.Z", R"(cannot parse ".Z" as "Z07:00")"},
      {"2026-01-01T0:00:00Z", R"(as "15")"},
      {"2026-01-01T00:00:00Zjunk", R"(extra text: "junk")"},
      {"2026-01-01T00:00:00Z ", R"(extra text: " ")"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2025-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-01-01T24:00:00Z", "hour out of range"},
      {"2026-01-01T00:60:00Z", "minute out of range"},
      {"2026-01-01T00:00:60Z", "second out of range"},
      {"2026-01-01T00:00:00+24:00", "time zone offset out of range"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_NE(t.error().Message().find(c.want), std::string::npos) << c.in << " -> " << t.error().Message();
  }
  // The table compares pieces only, so this checks one whole message, with the input and the full
  // layout in front.
  EXPECT_EQ(ParseRFC3339("abc").error().Message(),
            R"(parsing time "abc" as "2006-01-02T15:04:05Z07:00": cannot parse "abc" as "2006")");
}

// The second line carries an offset of -8 hours and a fraction of 999999999 ns. Neither may show:
// the text stays in GMT, and the second stays 37 instead of rounding up to 38.
TEST(HTTPDate, FormatIsIMFFixdateInGMT) {
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(784111777, 999999999).In(-8 * 3600)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(Time::FromUnix(kNewYear2026)), "Thu, 01 Jan 2026 00:00:00 GMT");
}

// The three forms are the fixed-length one with a four-digit year, the older one with a full
// weekday and a two-digit year, and the C asctime layout, whose day may be padded with a space.
// All name the same instant in the first rows.
TEST(HTTPDate, ParsesTheThreeForms) {
  struct Case {
    std::string in;
    int64_t unix;
  };
  // Ten days of 86400 seconds turn 6 November into the 16th, which covers a two-digit day in the
  // asctime form. Year 68 is read as 2068: 35794 days after the epoch, or 3092601600 seconds.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", 784111777},
      {"Wed Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"sun, 06 NOV 1994 08:49:37 GMT", 784111777},     // names ignore letter case
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},     // the weekday is not checked
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},           // 69..99 are 19xx
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},    // 00..68 are 20xx
      {"  Thu, 01 Jan 2026 00:00:00 GMT ", kNewYear2026},  // header white space
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
  };
  for (const auto& c : cases) {
    auto t = ParseHTTPDate(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Offset(), 0);
  }
  // Many of these are near misses that mix the forms: a one-digit day or a two-digit year in the
  // first form, a four-digit year in the second. The zone has to be GMT, and nothing but white
  // space may follow it.
  for (std::string bad : {"", "garbage", "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 06 Nov 1994 08:49:37",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT extra", "Thu, 29 Feb 2025 12:00:00 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sunday, 06-Nov-1994 08:49:37 GMT",
                          "1994-11-06T08:49:37Z"}) {
    auto t = ParseHTTPDate(bad);
    EXPECT_FALSE(t.has_value()) << bad;
  }
  // The two messages keep apart a text that fits none of the forms and one that fits but names a
  // day its month does not have.
  EXPECT_EQ(ParseHTTPDate("garbage").error().Message(), R"(parsing time "garbage": not an HTTP date)");
  EXPECT_EQ(ParseHTTPDate("Thu, 29 Feb 2025 12:00:00 GMT").error().Message(),
            R"(parsing time "Thu, 29 Feb 2025 12:00:00 GMT": day out of range)");
}

TEST(Duration, FormatLikeTheSystem) {
  struct Case {
    Duration d;
    std::string want;
  };
  // Below one second the text uses a single unit with a fraction; from one second on it is split
  // into hours, minutes and seconds. Once a larger unit appears the smaller ones are written even
  // when zero, as in "1m0s" and "2h0m0s". The smallest int64 has no positive counterpart, so its
  // text ends in 808 where the largest value ends in 807, and a plain negation could not produce
  // it.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(999), "999ns"},
      {Duration(1000), "1µs"},
      {Duration(1100), "1.1µs"},
      {Duration(1500), "1.5µs"},
      {Duration(2'200'000), "2.2ms"},
      {milliseconds(850), "850ms"},
      {Duration(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1234), "1.234s"},
      {milliseconds(3300), "3.3s"},
      {minutes(1), "1m0s"},
      {milliseconds(62'500), "1m2.5s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(1) + minutes(1) + milliseconds(1001), "1h1m1.001s"},
      {hours(2), "2h0m0s"},
      {minutes(8) + Duration(1), "8m0.000000001s"},
      {Duration(-1), "-1ns"},
      {Duration(-1500), "-1.5µs"},
      {milliseconds(-1500), "-1.5s"},
      {-hours(2), "-2h0m0s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParseLikeTheSystem) {
  struct Case {
    std::string in;
    int64_t ns;
  };
  // Units may come in any order and are added up: "10.5s4m" is 10.5 + 240 = 250.5 seconds.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers must not pass
  // through floating point. The magnitude 2^63 is accepted only with a minus sign.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"5.0s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},  // micro sign
      {"12\u03bcs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"3h30m", 12'600'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 360'000'000'000},
      {"1m2.5s", 62'500'000'000},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  // The literal "\xff" "ff" is split because a hex escape would swallow the letters after it. In
  // "9223372036854ms775us808ns" each part fits in int64 and only the sum, 2^63, does not, so the
  // range has to be checked after each addition too.
  for (std::string bad : {"", "3", "-", "s", ".", "-.", ".s", "+.s", "1d", "1.5", "\x85\x85", "\xff" "ff",
                          "5s ", " 5s", "9223372036854775808ns", "9223372036854775.808us",
                          "9223372036854ms775us808ns", "-9223372036854775809ns", "99999999999999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  // Three kinds of failure have their own text: no duration at all, a number without a unit, and a
  // unit that is not known.
  EXPECT_EQ(ParseDuration("").error().Message(), R"(time: invalid duration "")");
  EXPECT_EQ(ParseDuration("3").error().Message(), R"(time: missing unit in duration "3")");
  EXPECT_EQ(ParseDuration("1d").error().Message(), R"(time: unknown unit "d" in duration "1d")");
  const std::vector<Duration> roundTrip = {Duration(1), milliseconds(850),
                                           hours(1) + minutes(1) + milliseconds(1001), -Duration(1500)};
  // Formatting keeps every nanosecond, so reading the text back has to give the same count: -1500
  // ns goes out as "-1.5µs" and returns as -1500.
  for (Duration d : roundTrip) {
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d);
  }
}

TEST(Duration, MillisRoundTruncate) {
  // Milliseconds are cut toward zero on both sides, so -1'999'999 ns gives -1, where rounding down
  // would give -2.
  EXPECT_EQ(DurationMillis(Duration(1'999'999)), 1);
  EXPECT_EQ(DurationMillis(Duration(-1'999'999)), -1);
  EXPECT_EQ(DurationMillis(seconds(70)), 70'000);

  struct Case {
    Duration d, m, want;
  };
  // A unit of zero returns the value unchanged instead of dividing by it. The largest duration is
  // about 2562047h47m, so the nearest full hour lies outside the range and the result stays at the
  // limit; the smallest behaves the same way.
  const Case cases[] = {
      {Duration(1'234'400'000), milliseconds(1), milliseconds(1234)},
      {Duration(1'234'500'000), milliseconds(1), milliseconds(1235)},  // halves away from zero
      {Duration(-1'234'500'000), milliseconds(1), milliseconds(-1235)},
      {Duration(-1'234'400'000), milliseconds(1), milliseconds(-1234)},
      {milliseconds(1234), Duration(0), milliseconds(1234)},
      {Duration(std::numeric_limits<int64_t>::max()), hours(1), Duration(std::numeric_limits<int64_t>::max())},
      {Duration(std::numeric_limits<int64_t>::min()), hours(1), Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundDuration(c.d, c.m), c.want) << c.d.count();
  EXPECT_EQ(FormatDuration(RoundDuration(Duration(1'234'567'890), milliseconds(1))), "1.235s");
  // Truncation also goes toward zero: -1.5s becomes -1s, not -2s.
  EXPECT_EQ(TruncateDuration(milliseconds(-1500), seconds(1)), seconds(-1));
  EXPECT_EQ(TruncateDuration(milliseconds(1999), seconds(1)), seconds(1));
}

// Counts from outside (a backend's plan, a plan file) saturate instead of wrapping.
TEST(Duration, CountsSaturate) {
  EXPECT_EQ(MillisDuration(6000), seconds(6));
  EXPECT_EQ(MillisDuration(-5), milliseconds(-5));
  EXPECT_EQ(SecondsDuration(90), seconds(90));
  // 9.3e12 ms times 10^6 is 9.3e18 ns, just over the int64 limit of about 9.22e18.
  EXPECT_EQ(MillisDuration(9'300'000'000'000), Duration::max()) << "about 9.2e12 ms is the limit";
  EXPECT_EQ(MillisDuration(std::numeric_limits<int64_t>::max()), Duration::max());
  EXPECT_EQ(MillisDuration(std::numeric_limits<int64_t>::min()), Duration::min());
  // In seconds the limit is a thousand times lower, near 9.2e9, and the sign of the count decides
  // which end is returned.
  EXPECT_EQ(SecondsDuration(9'300'000'000'000), Duration::max());
  EXPECT_EQ(SecondsDuration(-9'300'000'000'000), Duration::min());
}

// The zone belongs to the whole process, so the old setting has to be back before another test
// runs. The checks use EXPECT because a failing ASSERT would return early and skip that step.
TEST(LocalZone, FollowsTheMachineZone) {
  const char* old = std::getenv("TZ");
  // The text is copied because getenv points into the environment, and the setenv below may
  // overwrite or release it.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", "XST-5:30", 1);  // POSIX: 5h30 east of UTC
  // Makes the C library read TZ again; without this it may go on using the zone it loaded earlier.
  tzset();
  Time t = Time::FromUnix(kNewYear2026);
  EXPECT_EQ(LocalOffset(t), 5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatRFC3339(InLocal(t)), "2026-01-01T05:30:00+05:30");
  // An unset TZ and an empty one do not mean the same, so a variable that was absent is removed
  // rather than set to "".
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace ormel::base
