#pragma once
// Small text helpers shared by the App's operations.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace ormel::desktop {

// The first entry that is not empty after trimming white space, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
std::string firstNonEmpty(const std::vector<std::string>& values);
// The trimmed, non-empty entries in their order (duplicates stay).
std::vector<std::string> compactStrings(const std::vector<std::string>& values);
// Trimmed of white space and lower- or upper-cased (ASCII).
std::string lowerTrimmed(std::string_view s);
std::string upperTrimmed(std::string_view s);
// "" for the zero time, else UTC RFC 3339 with whole seconds.
std::string formatTime(const base::Time& t);

}  // namespace ormel::desktop
