#pragma once
// The text forms of times and durations used on the wire, in files and in logs.
// Times are written in their own zone offset; call .UTC() first where UTC is wanted.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace ormel::base {

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for a zero offset, else "+hh:mm"/"-hh:mm".
// The zero Time is "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Time& t);
// As FormatRFC3339 with the fraction of the second in up to nine digits, trailing zeros
// dropped and no fraction at all when it is zero ("2026-01-05T10:00:00.123Z").
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05.000Z07:00": exactly three fraction digits, truncated (the diagnostics
// log's `ts`, written in UTC).
std::string FormatRFC3339Milli(const Time& t);

// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)". A fraction of any length is
// accepted (digits past the ninth are dropped); the result keeps the text's offset.
// Refuses out-of-range fields (month 13, February 30, hour 24, second 60) and trailing text.
Result<Time> ParseRFC3339(std::string_view s);

// IMF-fixdate in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(const Time& t);
// Accepts the three forms of HTTP/1.1, tried in this order: IMF-fixdate, the obsolete
// RFC 850 form "Monday, 02-Jan-06 15:04:05 GMT" (two-digit years 69..99 are 19xx) and the
// asctime form "Mon Jan  2 15:04:05 2006". Day and month names ignore letter case; the
// weekday is not checked against the date. The result is in UTC.
Result<Time> ParseHTTPDate(std::string_view s);

// The short duration notation: "0s", "1ns", "1.5µs", "850ms", "1m2.5s", "2h0m0s", "-1.5s".
std::string FormatDuration(Duration d);
// Parses a sequence of decimal numbers with optional fraction and a unit each ("300ms",
// "-1.5h", "2h45m"); units ns, us, µs, μs, ms, s, m, h. "0" needs no unit.
Result<Duration> ParseDuration(std::string_view s);

// Whole milliseconds, truncated toward zero.
inline int64_t DurationMillis(Duration d) { return d.count() / 1'000'000; }
// A count of milliseconds or seconds (from a record, a plan, a setting) as a Duration, saturating
// at the largest or smallest one (about 292 years) instead of wrapping.
Duration MillisDuration(int64_t ms);
Duration SecondsDuration(int64_t s);
// d rounded to a multiple of m, halves away from zero, saturating; d itself when m <= 0.
Duration RoundDuration(Duration d, Duration m);
// d rounded toward zero to a multiple of m; d itself when m <= 0.
Duration TruncateDuration(Duration d, Duration m);

// The machine's local zone offset at t, in seconds east of UTC.
int32_t LocalOffset(const Time& t);
// t in the machine's local zone.
inline Time InLocal(const Time& t) { return t.In(LocalOffset(t)); }

}  // namespace ormel::base
