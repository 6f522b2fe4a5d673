/*
 * Checks how a locale name becomes a two-letter region and which environment variable supplies
 * that name. The parser is tested alone on a table, then behind a source fed from a map, and last
 * through the system source, for which the process environment is changed and put back.
 */
#include "internal/platform/region.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace ormel::platform {
namespace {

TEST(RegionOfLocaleTest, TerritoryOfTheLocaleName) {
  struct Row {
    const char* locale;
    const char* want;
  };
  // What follows the first underscore, up to a dot or at sign, must be exactly two ASCII letters:
  // "zh_Hant_TW" leaves "Hant_TW" and gives nothing, while "_DE" passes without a language.
  const Row rows[] = {
      {"de_DE.UTF-8", "DE"}, {"en_GB", "GB"},   {"fr_ca.utf8", "CA"},      {"sr_RS@latin", "RS"},
      {"C", ""},             {"POSIX", ""},     {"C.UTF-8", ""},           {"en", ""},
      {"", ""},              {"en_USA", ""},    {"en_1A", ""},             {"zh_Hant_TW", ""},
      {"_DE", "DE"},         {"de_.UTF-8", ""}, {"de_DE.ISO-8859-1", "DE"}};
  for (const Row& r : rows) EXPECT_EQ(RegionOfLocale(r.locale), r.want) << r.locale;
}

TEST(LocaleRegionSourceTest, FirstSetVariableOfTheMessagesCategoryWins) {
  struct Row {
    std::map<std::string, std::string> env;
    const char* want;
  };
  const Row rows[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "DE"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, "US"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LC_ALL", "fr_FR"}}, "FR"},
      // An empty variable counts as unset; a set "C" names no region and ends the search.
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, "DE"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, ""},
      {{}, ""},
  };
  for (const Row& r : rows) {
    auto src = NewLocaleRegionSource([&](const char* name) -> const char* {
      auto it = r.env.find(name);
      // The pointer leads into the row's own string, which outlives the source made in this turn
      // of the loop.
      return it == r.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(src->UserRegion(), r.want);
  }
}

// The system source reads the real process environment (each test runs in its own process).
TEST(LocaleRegionSourceTest, SystemSourceReadsTheEnvironment) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  Saved saved[] = {{"LC_ALL", {}}, {"LC_MESSAGES", {}}, {"LANG", {}}};
  for (Saved& s : saved) {
    // Copied, since the pointer from getenv may not survive the unsetenv below; a variable that
    // was not set stays nullopt.
    if (const char* v = std::getenv(s.name)) s.value = v;
    ::unsetenv(s.name);
  }
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(SystemRegionSource()->UserRegion(), "DE");
  ::setenv("LANG", "C", 1);
  EXPECT_EQ(SystemRegionSource()->UserRegion(), "");
  for (Saved& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace ormel::platform
