/*
 * Builds instants from Unix counts, moves and compares them, and converts between day numbers and
 * calendar dates. The factories all end in FromUnix, which keeps the nanoseconds in 0..999,999,999
 * even before 1970; Compare, UnixMilli and ToCivil rely on that, and Add goes back through
 * FromUnix to restore it. ToCivil shifts by the zone offset first and only then splits the count
 * into days and seconds of the day.
 */
#include "internal/base/time.h"

#include <limits>

namespace ormel::base {

namespace {
constexpr int64_t kNs = 1'000'000'000LL;

// Floor division that stays right for negative values.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset_seconds) {
  Time t;
  sec += floorDiv(nsec, kNs);
  // Must follow the carry into sec, which needs nsec as passed in. For nsec = -1 the floor is -1,
  // so sec drops by one and nsec becomes 999,999,999.
  nsec -= floorDiv(nsec, kNs) * kNs;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNanos(int64_t ns, int32_t offset_seconds) { return FromUnix(0, ns, offset_seconds); }

Time Time::FromUnixMilli(int64_t ms, int32_t offset_seconds) {
  // For -1500 ms the floor is -2 s and the remainder 500 ms, so the nanoseconds stay below one
  // second.
  return FromUnix(floorDiv(ms, 1000), (ms - floorDiv(ms, 1000) * 1000) * 1'000'000, offset_seconds);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(std::chrono::duration_cast<nanoseconds>(tp.time_since_epoch()).count());
}

int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::WithMonotonic(int64_t mono_ns) const {
  Time t = *this;
  t.has_mono_ = true;
  t.mono_ = mono_ns;
  return t;
}

Time Time::StripMonotonic() const {
  Time t = *this;
  t.has_mono_ = false;
  // Cleared as well because the defaulted operator== compares it: a stripped time must match one
  // that never had a reading.
  t.mono_ = 0;
  return t;
}

namespace {
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  // Only operands of the same sign can overflow, so the sign of b gives the direction.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxNs : kMinNs;
  return r;
}
}  // namespace

Time Time::Add(Duration d) const {
  // Whole seconds and the rest apart, so that no sum of nanoseconds can overflow.
  const int64_t ds = d.count() / kNs;
  const int64_t dn = d.count() % kNs;
  Time t = FromUnix(saturatingAdd(sec_, ds), static_cast<int64_t>(nsec_) + dn, offset_);
  if (has_mono_) t = t.WithMonotonic(saturatingAdd(mono_, d.count()));
  return t;
}

Duration Time::Sub(const Time& o) const {
  // Saturates at the largest (or smallest) Duration, about 292 years, as the system's
  // times do: two times further apart give that limit, never a wrapped value.
  int64_t diff = 0;
  if (has_mono_ && o.has_mono_) {
    if (__builtin_sub_overflow(mono_, o.mono_, &diff)) return Duration(mono_ > o.mono_ ? kMaxNs : kMinNs);
    return Duration(diff);
  }
  int64_t secs = 0, ns = 0;
  if (__builtin_sub_overflow(sec_, o.sec_, &secs) || __builtin_mul_overflow(secs, kNs, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nsec_) - o.nsec_, &diff)) {
    // At least one reading is absent here, so Compare goes by the wall clock too and its sign
    // fits.
    return Duration(Compare(o) < 0 ? kMinNs : kMaxNs);
  }
  return Duration(diff);
}

int Time::Compare(const Time& o) const {
  if (has_mono_ && o.has_mono_) return mono_ < o.mono_ ? -1 : (mono_ > o.mono_ ? 1 : 0);
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(UnixNanos())));
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Months count from March, which puts the leap day at the end of the year. For 1970-01-01, y is
  // 1969, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing: the era's last day, doe = 146096, gives 145999 / 365
  // = 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

CivilTime ToCivil(const Time& t) {
  int64_t local = t.Unix() + t.Offset();
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs % 3600) / 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = t.Nanosecond();
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder takes the sign of days: day -5 gives -1, hence 6, a Saturday.
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

}  // namespace ormel::base
