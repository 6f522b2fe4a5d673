/*
 * Turns times and durations into text and back. The time writers split the instant with ToCivil,
 * while FormatDuration fills a buffer from its end. The two date parsers move a Scan over the
 * text, collect DateFields, pass them through rangeError and only then build the instant with
 * toTime. ParseDuration works on its own, adding up number and unit pairs as an unsigned magnitude
 * and applying the sign last. Bad input comes back as a failed Result that quotes the text.
 */
#include "internal/base/timefmt.h"

#include <ctime>
#include <limits>

#include "internal/base/text.h"

namespace ormel::base {

namespace {

// Serves only the wording of parse errors; the accepted and written forms are fixed in kSteps and
// formatISO, so a change here alters no parsing.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";
// Indexed by CivilTime::weekday, so Sunday has to come first.
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, as it indexes the table.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

void appendYear(std::string& out, int64_t year) {
  // The width counts the sign, so -5 formatted directly would give -005; negated first, it gives
  // -0005.
  if (year < 0) {
    out += fmt::format("-{:04d}", -year);
  } else {
    out += fmt::format("{:04d}", year);
  }
}

// Date and time of day; frac_digits < 0 trims trailing zeros of the nanoseconds.
std::string formatISO(const Time& t, int frac_digits) {
  CivilTime c = ToCivil(t);
  std::string out;
  out.reserve(36);
  appendYear(out, c.year);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute, c.second);
  if (frac_digits < 0) {
    if (c.nanosecond != 0) {
      // The padding keeps leading zeros: 5,000,000 ns becomes 005000000 and is trimmed to 005. As
      // the value is not zero, trimming stops before the text is empty.
      std::string f = fmt::format("{:09d}", c.nanosecond);
      while (f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
  } else if (frac_digits > 0) {
    std::string f = fmt::format("{:09d}", c.nanosecond);
    out += '.';
    // Cuts instead of rounding: 999,999,999 ns gives 999 at three digits, with no carry into the
    // seconds already written.
    out.append(f, 0, static_cast<size_t>(frac_digits));
  }
  int32_t off = t.Offset();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that quotient and remainder are not negative: -12,600 s gives
    // 210 minutes, written -03:30. Odd seconds of an offset are dropped.
    int32_t m = (off < 0 ? -off : off) / 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, m / 60, m % 60);
  }
  return out;
}

// A cursor over the text being parsed.
struct Scan {
  std::string_view s;
  // Never passes s.size(), which substr requires. The matching methods advance it only on success,
  // so after a failure it still marks the text that did not fit.
  size_t i = 0;

  std::string_view rest() const { return s.substr(i); }
  bool done() const { return i >= s.size(); }
  bool digit(size_t k) const { return i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '9'; }

  bool lit(std::string_view l) {
    if (s.substr(i, l.size()) != l) return false;
    i += l.size();
    return true;
  }
  // Exactly n digits.
  bool num(size_t n, int64_t& v) {
    // v is overwritten even when the match then fails, so it means something only after true.
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!digit(k)) return false;
      v = v * 10 + (s[i + k] - '0');
    }
    i += n;
    return true;
  }
  // One or two digits.
  bool num12(int64_t& v) {
    if (!digit(0)) return false;
    return num(digit(1) ? 2 : 1, v);
  }
  // One of the names, ignoring ASCII letter case; v is its index.
  template <size_t N>
  bool name(const char* const (&names)[N], int& v) {
    for (size_t k = 0; k < N; ++k) {
      std::string_view n = names[k];
      // Matches a prefix, so the literal that follows must reject longer words: "Mon" matches the
      // start of "Monday", and then ", " fails.
      if (s.size() - i >= n.size() && ToLowerASCII(s.substr(i, n.size())) == ToLowerASCII(n)) {
        i += n.size();
        v = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
};

struct DateFields {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0;
  int32_t offset = 0;
};

// The name of the first field out of range, or "".
std::string_view rangeError(const DateFields& f) {
  // The month goes first because daysIn uses it as an index. The clock fields need only an upper
  // limit, as the parsers read them from bare digits and they cannot be negative.
  if (f.month < 1 || f.month > 12) return "month";
  if (f.day < 1 || f.day > daysIn(static_cast<int>(f.month), f.year)) return "day";
  if (f.hour > 23) return "hour";
  if (f.minute > 59) return "minute";
  if (f.second > 59) return "second";
  return "";
}

Time toTime(const DateFields& f) {
  int64_t days = DaysFromCivil(f.year, static_cast<int>(f.month), static_cast<int>(f.day));
  // Subtracting the offset turns local time into UTC: 10:00 at +02:00 is 36,000 - 7,200 s, or
  // 08:00. The offset is still handed to FromUnix so that the time is written back in its own
  // zone.
  int64_t sec = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  return Time::FromUnix(sec, f.nsec, f.offset);
}

Error cannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return errors::New(fmt::format("parsing time {} as {}: cannot parse {} as {}", Quote(value),
                                 Quote(kRFC3339Layout), Quote(rest), Quote(elem)));
}

// Digits after a decimal point, as nanoseconds; digits past the ninth are dropped.
int64_t fraction(Scan& sc) {
  int64_t ns = 0;
  int n = 0;
  while (sc.digit(0)) {
    if (n < 9) {
      ns = ns * 10 + (sc.s[sc.i] - '0');
      ++n;
    }
    // Moves past dropped digits too; otherwise they would be taken for a malformed zone.
    ++sc.i;
  }
  // Scales a short fraction up: "123" is read as 123, and six more factors of ten make
  // 123,000,000.
  for (; n < 9; ++n) ns *= 10;
  return ns;
}

bool clock(Scan& sc, DateFields& f) {
  return sc.num(2, f.hour) && sc.lit(":") && sc.num(2, f.minute) && sc.lit(":") && sc.num(2, f.second);
}

// The usual pivot for RFC 850's two-digit years.
int64_t twoDigitYear(int64_t yy) { return yy >= 69 ? 1900 + yy : 2000 + yy; }

bool imfFixdate(Scan sc, DateFields& f) {
  int wd, mon;
  if (!(sc.name(kShortDays, wd) && sc.lit(", ") && sc.num(2, f.day) && sc.lit(" ") && sc.name(kShortMonths, mon) &&
        sc.lit(" ") && sc.num(4, f.year) && sc.lit(" ") && clock(sc, f) && sc.lit(" GMT") && sc.done())) {
    return false;
  }
  f.month = mon + 1;
  return true;
}

bool rfc850(Scan sc, DateFields& f) {
  int wd, mon;
  if (!(sc.name(kLongDays, wd) && sc.lit(", ") && sc.num(2, f.day) && sc.lit("-") && sc.name(kShortMonths, mon) &&
        sc.lit("-") && sc.num(2, f.year) && sc.lit(" ") && clock(sc, f) && (sc.lit(" GMT") || sc.lit(" UTC")) &&
        sc.done())) {
    return false;
  }
  f.month = mon + 1;
  // 69 becomes 1969 and 68 becomes 2068. This has to happen before rangeError, since whether
  // February 29 exists depends on the full year.
  f.year = twoDigitYear(f.year);
  return true;
}

// This form has its year last and names no zone; f.offset stays 0, so the text is read as UTC.
bool asctime(Scan sc, DateFields& f) {
  int wd, mon;
  if (!(sc.name(kShortDays, wd) && sc.lit(" ") && sc.name(kShortMonths, mon) && sc.lit(" "))) return false;
  sc.lit(" ");  // a one-digit day is padded with a blank
  if (!(sc.num12(f.day) && sc.lit(" ") && clock(sc, f) && sc.lit(" ") && sc.num(4, f.year) && sc.done())) {
    return false;
  }
  f.month = mon + 1;
  return true;
}

Error invalidDuration(std::string_view orig) { return errors::New("time: invalid duration " + Quote(orig)); }

int64_t durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different characters, hence two
  // spellings.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  // Zero stands for an unknown unit; ParseDuration must test for it before dividing by the unit.
  return 0;
}

// Writes v's decimal digits backwards ending at w; returns the new start.
size_t putInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write no digit at all for zero.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the fraction of v's last prec digits (trailing zeros dropped, with the point when
// anything is left) backwards ending at w; v becomes the integer part.
size_t putFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int k = 0; k < prec; ++k) {
    uint64_t digit = v % 10;
    // Once a nonzero digit is seen, zeros to its left count: 1,050,000 with prec 6 writes ".05"
    // and leaves v = 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

}  // namespace

std::string FormatRFC3339(const Time& t) { return formatISO(t, 0); }
std::string FormatRFC3339Nano(const Time& t) { return formatISO(t, -1); }
std::string FormatRFC3339Milli(const Time& t) { return formatISO(t, 3); }

Result<Time> ParseRFC3339(std::string_view s) {
  Scan sc{s};
  DateFields f;
  struct Step {
    std::string_view elem;
    bool (*parse)(Scan&, DateFields&);
  };
  // The steps run in order, and the first to fail puts its elem in the error: "2026-1-05" stops at
  // "01" with "1-05" left, because fields have a fixed width.
  static constexpr Step kSteps[] = {
      {"2006", [](Scan& c, DateFields& x) { return c.num(4, x.year); }},
      {"-", [](Scan& c, DateFields&) { return c.lit("-"); }},
      {"01", [](Scan& c, DateFields& x) { return c.num(2, x.month); }},
      {"-", [](Scan& c, DateFields&) { return c.lit("-"); }},
      {"02", [](Scan& c, DateFields& x) { return c.num(2, x.day); }},
      {"T", [](Scan& c, DateFields&) { return c.lit("T"); }},
      {"15", [](Scan& c, DateFields& x) { return c.num(2, x.hour); }},
      {":", [](Scan& c, DateFields&) { return c.lit(":"); }},
      {"04", [](Scan& c, DateFields& x) { return c.num(2, x.minute); }},
      {":", [](Scan& c, DateFields&) { return c.lit(":"); }},
      {"05", [](Scan& c, DateFields& x) { return c.num(2, x.second); }},
  };
  for (const Step& st : kSteps) {
    size_t at = sc.i;
    if (!st.parse(sc, f)) return Fail(cannotParse(s, s.substr(at), st.elem));
  }
  // A point starts a fraction only if a digit follows; otherwise it stays in place and the zone
  // check refuses it.
  if (sc.i + 1 < s.size() && s[sc.i] == '.' && sc.digit(1)) {
    ++sc.i;
    f.nsec = fraction(sc);
  }
  size_t zoneAt = sc.i;
  if (!sc.lit("Z")) {
    int64_t oh, om;
    // Noted before lit moves past the sign.
    bool neg = !sc.done() && s[sc.i] == '-';
    if (!((sc.lit("+") || sc.lit("-")) && sc.num(2, oh) && sc.lit(":") && sc.num(2, om))) {
      return Fail(cannotParse(s, s.substr(zoneAt), "Z07:00"));
    }
    if (oh > 23 || om > 59) {
      return Fail(errors::New(fmt::format("parsing time {}: time zone offset out of range", Quote(s))));
    }
    // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19,800.
    f.offset = static_cast<int32_t>((oh * 60 + om) * 60 * (neg ? -1 : 1));
  }
  if (!sc.done()) {
    return Fail(errors::New(fmt::format("parsing time {}: extra text: {}", Quote(s), Quote(sc.rest()))));
  }
  // DaysFromCivil does not check its input: February 30 of 2026 would quietly become March 2.
  if (std::string_view field = rangeError(f); !field.empty()) {
    return Fail(errors::New(fmt::format("parsing time {}: {} out of range", Quote(s), field)));
  }
  return toTime(f);
}

std::string FormatHTTPDate(const Time& t) {
  // ToCivil applies the time's offset, so it is set to zero first to agree with the literal GMT.
  CivilTime c = ToCivil(t.UTC());
  std::string out = fmt::format("{}, {:02d} {} ", kShortDays[c.weekday], c.day, kShortMonths[c.month - 1]);
  appendYear(out, c.year);
  out += fmt::format(" {:02d}:{:02d}:{:02d} GMT", c.hour, c.minute, c.second);
  return out;
}

Result<Time> ParseHTTPDate(std::string_view s) {
  // sc only views this string, so it has to live as long as the cursor; the errors quote the
  // untrimmed s.
  std::string trimmed = Trim(s, " \t");
  Scan sc{trimmed};
  DateFields f;
  // Each form gets its own copy of the cursor and so starts at the beginning. A failed form may
  // leave values in f, but the one that succeeds sets the date and the time of day itself.
  if (!imfFixdate(sc, f) && !rfc850(sc, f) && !asctime(sc, f)) {
    return Fail(errors::New(fmt::format("parsing time {}: not an HTTP date", Quote(s))));
  }
  if (std::string_view field = rangeError(f); !field.empty()) {
    return Fail(errors::New(fmt::format("parsing time {}: {} out of range", Quote(s), field)));
  }
  return toTime(f);
}

std::string FormatDuration(Duration d) {
  // The most negative duration, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  // Through unsigned so that the most negative duration has a magnitude too.
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  if (neg) u = ~u + 1;
  // Below a second the unit is chosen so that the integer part is not zero: 1,500 ns has prec 3
  // and gives 1.5µs.
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last one first, as the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFrac(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Also turns u from nanoseconds into whole seconds for the steps below: 62,500,000,000 writes
    // ".5" and leaves 62, which splits into 2 s and 1 min, "1m2.5s".
    w = putFrac(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  // The magnitude of the smallest Duration, one more than that of the largest, so it is let
  // through until the sign is applied.
  constexpr uint64_t kLimit = 1ULL << 63;
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a single 0, signed or not, may go without a unit; "00" fails below for lack of one.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalidDuration(orig));
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalidDuration(orig));
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit still fits in 64 bits and the
      // second test sees the true value.
      if (v > kLimit / 10) return Fail(invalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(invalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction, kept as digits and scale; digits that would overflow are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows only with digits that were kept, so ignored ones cut the fraction short without
        // shifting it.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(invalidDuration(orig));
    // The unit runs to the next digit or point, so a sign inside the text becomes part of it:
    // "1h-30m" fails with the unknown unit "h-".
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || isDigit(s[k]))) ++k;
    if (k == 0) return Fail(errors::New("time: missing unit in duration " + Quote(orig)));
    std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = static_cast<uint64_t>(durationUnit(unitText));
    if (unit == 0) {
      return Fail(errors::New("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig)));
    }
    if (v > kLimit / unit) return Fail(invalidDuration(orig));
    v *= unit;
    // For "1.5h", v is already 3,600,000,000,000 ns, f is 5 and scale 10, so 5 * 360,000,000,000
    // is added.
    if (f > 0) {
      // A double holds the fraction of an hour to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(invalidDuration(orig));
    }
    total += v;
    if (total > kLimit) return Fail(invalidDuration(orig));
  }
  // Negated as unsigned because 2^63 has no positive int64_t; it maps to the smallest Duration,
  // while the same total without a minus is refused below.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return Fail(invalidDuration(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {

Duration scaledDuration(int64_t n, int64_t nanosPerUnit) {
  int64_t ns = 0;
  // The unit is positive, so the sign of n tells which limit was passed.
  if (__builtin_mul_overflow(n, nanosPerUnit, &ns)) return n < 0 ? Duration::min() : Duration::max();
  return Duration(ns);
}

}  // namespace

Duration MillisDuration(int64_t ms) { return scaledDuration(ms, 1'000'000); }
Duration SecondsDuration(int64_t s) { return scaledDuration(s, 1'000'000'000); }

Duration RoundDuration(Duration d, Duration m) {
  int64_t dv = d.count(), mv = m.count();
  if (mv <= 0) return d;
  auto lessThanHalf = [](int64_t x, int64_t y) {
    // Unsigned because twice x can exceed the largest int64_t.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = dv % mv;
  if (dv < 0) {
    // Now the distance to the multiple nearer zero. For -15 and m = 10 it is 5, which is not less
    // than half, so the result is -20; for -14 it is 4 and the result -10.
    r = -r;
    if (lessThanHalf(r, mv)) return Duration(dv + r);
    if (dv >= std::numeric_limits<int64_t>::min() + mv - r) return Duration(dv - mv + r);
    return Duration(std::numeric_limits<int64_t>::min());
  }
  if (lessThanHalf(r, mv)) return Duration(dv - r);
  if (dv <= std::numeric_limits<int64_t>::max() - (mv - r)) return Duration(dv + mv - r);
  return Duration(std::numeric_limits<int64_t>::max());
}

Duration TruncateDuration(Duration d, Duration m) {
  if (m.count() <= 0) return d;
  // The remainder has the sign of d, so taking it off moves toward zero: -1500 with m = 1000 gives
  // -1000.
  return Duration(d.count() - d.count() % m.count());
}

int32_t LocalOffset(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  // The offset is looked up for this instant, as daylight saving can change it within a year. If
  // the conversion fails, the result is 0, the same as UTC.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace ormel::base
