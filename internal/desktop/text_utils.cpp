/*
 * Cleans up text values and formats times for callers. The trimming helpers all call
 * base::TrimSpace before they test for emptiness, so an entry of nothing but white space counts as
 * absent. The functions share no state and return new strings.
 */
#include "internal/desktop/text_utils.h"

#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace ormel::desktop {

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string t = base::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

std::vector<std::string> compactStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t = base::TrimSpace(v);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string lowerTrimmed(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }
std::string upperTrimmed(std::string_view s) { return base::ToUpperASCII(base::TrimSpace(s)); }

// The zero time is caught first, as it would otherwise be printed as a real date.
std::string formatTime(const base::Time& t) {
  if (t.IsZero()) return {};
  return base::FormatRFC3339(t.UTC());
}

}  // namespace ormel::desktop
