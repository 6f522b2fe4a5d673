/*
 * Checks the text helpers with blank, duplicate and Unicode-space entries, and with a time outside
 * UTC.
 */
#include "internal/desktop/text_utils.h"

#include <gtest/gtest.h>

namespace ormel::desktop {
namespace {

TEST(TextUtilsTest, FirstNonEmptyCompactAndTime) {
  EXPECT_EQ(firstNonEmpty({"", " \t", "  two ", "three"}), "two");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(firstNonEmpty(std::vector<std::string>{"\u3000", "x"}), "x");  // Unicode white space
  EXPECT_EQ(compactStrings({" a ", "", "b", "  ", "a"}), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(formatTime(base::Time()), "");
  // The one-hour offset is undone and the .999 s fraction is cut, not rounded up.
  EXPECT_EQ(formatTime(base::Time::FromUnix(1767225600, 999'000'000).In(3600)), "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ormel::desktop
