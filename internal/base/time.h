#pragma once
// An instant with an optional monotonic reading and a zone offset, in the manner of the
// system's wall + monotonic times. The zero Time is 0001-01-01T00:00:00Z.

#include <chrono>
#include <cstdint>

namespace ormel::base {

using Duration = std::chrono::nanoseconds;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class Time {
 public:
  // Seconds from 0001-01-01 to 1970-01-01.
  static constexpr int64_t kZeroUnixSeconds = -62135596800LL;

  Time() = default;
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset_seconds = 0);
  static Time FromUnixNanos(int64_t ns, int32_t offset_seconds = 0);
  static Time FromUnixMilli(int64_t ms, int32_t offset_seconds = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixNanos() const { return sec_ * 1'000'000'000LL + nsec_; }
  int64_t UnixMilli() const;
  // Zone offset east of UTC in seconds; only changes how the time is written.
  int32_t Offset() const { return offset_; }
  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;

  bool HasMonotonic() const { return has_mono_; }
  int64_t MonotonicNanos() const { return mono_; }
  Time WithMonotonic(int64_t mono_ns) const;
  Time StripMonotonic() const;

  Time Add(Duration d) const;
  // Uses the monotonic readings when both times have one, like the wall clock otherwise.
  Duration Sub(const Time& o) const;
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool Equal(const Time& o) const { return Compare(o) == 0; }
  // The same in every field, its offset and monotonic reading included, as a copy is (Equal
  // compares the instants).
  friend bool operator==(const Time&, const Time&) = default;
  int Compare(const Time& o) const;

  std::chrono::system_clock::time_point ToSys() const;

 private:
  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool has_mono_ = false;
  int64_t mono_ = 0;
};

// Civil date and time fields (proleptic Gregorian) of a time in its own offset.
struct CivilTime {
  int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour, minute, second;
  int32_t nanosecond;
  int weekday;  // 0 = Sunday
  int yearday;  // 1..366
};
CivilTime ToCivil(const Time& t);
// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d);
void CivilFromDays(int64_t days, int64_t& y, int& m, int& d);

}  // namespace ormel::base
