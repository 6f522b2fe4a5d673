/*
 * Checks the build identity rules over chosen raw values passed to the detail functions, then
 * checks the public functions against the exact values this build is expected to carry.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace ormel::version {
namespace {

TEST(Version, ChannelNormalisation) {
  struct Case {
    const char* raw;
    const char* want;
    bool override_allowed;
  };
  // The last five rows read as dev but refuse the override, since none of them names dev or test.
  // "testing" and "release-candidate" show that the whole trimmed word must match, not its start.
  const Case cases[] = {
      {"release", "release", false}, {" Release ", "release", false}, {"test", "test", true},
      {"  TeSt\t", "test", true},    {"dev", "dev", true},            {"DEV ", "dev", true},
      {"", "dev", false},            {"   ", "dev", false},          {"prod", "dev", false},
      {"testing", "dev", false},     {"release-candidate", "dev", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(detail::appChannel(c.raw), c.want);
    EXPECT_EQ(detail::allowsOverride(c.raw), c.override_allowed);
  }
}

TEST(Version, UserAgentAndDefaults) {
  EXPECT_EQ(detail::userAgent("1.1.6", "1145.7042e7c", "release"),
            "Ormel-Windows/1.1.6 (release; build 1145.7042e7c)");
  EXPECT_EQ(detail::userAgent("1.1.6", "", "release"), "Ormel-Windows/1.1.6 (release)");
  EXPECT_EQ(detail::userAgent("1.1.6", " \t ", "release"), "Ormel-Windows/1.1.6 (release)");
  EXPECT_EQ(detail::userAgent("", " 7 ", "bogus"), "Ormel-Windows/1.1.6 (dev; build 7)");
  EXPECT_EQ(detail::appVersion(""), "1.1.6");
  EXPECT_EQ(detail::appVersion("2.0.0"), "2.0.0");
  EXPECT_EQ(detail::buildNumber("  12.ab \n"), "12.ab");
}

// These strings must change together with the build's version, build number or channel, or the
// test fails.
TEST(Version, ThisBuild) {
  EXPECT_EQ(AppVersion(), "1.1.6");
  EXPECT_EQ(BuildNumber(), "1145.7042e7c");
  EXPECT_EQ(AppChannel(), "release");
  EXPECT_FALSE(IsTest());
  EXPECT_FALSE(AllowsAPIBaseURLOverride());
  EXPECT_EQ(UserAgent(), "Ormel-Windows/1.1.6 (release; build 1145.7042e7c)");
}

}  // namespace
}  // namespace ormel::version
