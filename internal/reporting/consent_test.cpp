/*
 * Tests the region tables first and the answer built on them second. The table checks guard what
 * the binary search depends on, and the rows run raw text, with white space and lower case in it,
 * through requiresConsent.
 */
#include "internal/reporting/consent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace ormel::reporting {
namespace {

TEST(ConsentTest, TablesHoldTheKnownAndTheConsentRegions) {
  auto known = detail::knownRegions();
  auto consent = detail::consentRegions();
  EXPECT_EQ(known.size(), 250u);
  EXPECT_EQ(consent.size(), 32u);
  // Sorted without repeats (the lookup is a binary search), two upper-case letters each.
  EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
  EXPECT_TRUE(std::is_sorted(consent.begin(), consent.end()));
  // is_sorted lets equal neighbours pass; a set drops them, so equal sizes prove there are no
  // repeats.
  EXPECT_EQ(std::set<std::string_view>(known.begin(), known.end()).size(), known.size());
  EXPECT_EQ(std::set<std::string_view>(consent.begin(), consent.end()).size(), consent.size());
  for (std::string_view c : known) {
    EXPECT_TRUE(c.size() == 2 && std::isupper(c[0]) && std::isupper(c[1])) << c;
  }
  for (std::string_view c : consent) {
    // A consent code missing from the known table would still get true as an unknown region, so
    // the loop over consentRegions in the next test would not notice.
    EXPECT_TRUE(std::binary_search(known.begin(), known.end(), c)) << c;
  }
}

TEST(ConsentTest, RegionDecidesWhetherToAskFirst) {
  struct Row {
    const char* region;
    bool consent;
  };
  const Row rows[] = {
      {"DE", true},  {" gb ", true}, {"uk", true},   {"NO", true},  {"IS", true},  {"LI", true},
      {"US", false}, {"us", false},  {"\tCH\n", false}, {"JP", false}, {"ZW", false}, {"AD", false},
      // Unknown or undetermined: ask.
      {"", true},    {"XK", true},   {"EU", true},   {"D E", true}, {"DEU", true}, {"  ", true},
  };
  for (const Row& r : rows) EXPECT_EQ(requiresConsent(r.region), r.consent) << '"' << r.region << '"';
  for (std::string_view c : detail::consentRegions()) EXPECT_TRUE(requiresConsent(c)) << c;
}

}  // namespace
}  // namespace ormel::reporting
