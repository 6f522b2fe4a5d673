#include "internal/config/apply_lan.h"

#include <gtest/gtest.h>

#include "internal/config/testing/golden.h"
#include "internal/routing/rules.h"

namespace ormel::config {
namespace {

using base::Json;

const std::vector<std::string> kPrefixes = {"192.168.1.0/24", "fe80::/64"};
const std::vector<std::string> kDomains = {"corp.example"};

std::string golden(const std::string& name) {
  auto tree = base::Parse(testing::readFile(testing::testdataPath(name)));
  EXPECT_TRUE(tree.has_value()) << name;
  return tree ? base::Dump(*tree) : std::string();
}

void expectSameDocument(const std::string& want, const std::string& got) {
  if (want == got) return;
  ADD_FAILURE() << testing::lineDiff(testing::splitLines(base::DumpIndent(*base::Parse(want))),
                                     testing::splitLines(base::DumpIndent(*base::Parse(got))));
}

std::string goldenName(std::string_view mode, bool lan, bool ks) {
  return fmt::format("vless_{}_lan-{}_ks-{}.json", mode, lan ? "true" : "false", ks ? "on" : "off");
}

using testing::defaultHosts;

// From a document built without the kill switch, every LAN and kill-switch setting gives the
// document the builder writes with that setting, and a second pass changes nothing.
TEST(ApplyLANToConfig, MatchesAFreshBuilderDocumentAndIsStable) {
  if (!defaultHosts()) GTEST_SKIP() << "the goldens are pinned to the default backend hosts";
  for (std::string_view mode : {"global", "rules", "direct"}) {
    for (bool fromLAN : {false, true}) {
      const std::string start = golden(goldenName(mode, fromLAN, false));
      for (bool lan : {false, true}) {
        for (bool ks : {false, true}) {
          SCOPED_TRACE(fmt::format("{} from lan {} to lan {} ks {}", mode, fromLAN, lan, ks));
          auto once = ApplyLANToConfig(start, lan, ks, kPrefixes, kDomains);
          ASSERT_TRUE(once.has_value()) << once.error().Message();
          expectSameDocument(golden(goldenName(mode, lan, ks)), *once);
          auto twice = ApplyLANToConfig(*once, lan, ks, kPrefixes, kDomains);
          ASSERT_TRUE(twice.has_value());
          EXPECT_EQ(*once, *twice);
        }
      }
    }
  }
}

TEST(ApplyLANToConfig, LANOffDropsTheLocalDomainServer) {
  if (!defaultHosts()) GTEST_SKIP() << "the goldens are pinned to the default backend hosts";
  auto on = ApplyLANToConfig(golden(goldenName("global", false, false)), true, false, kPrefixes, kDomains);
  ASSERT_TRUE(on.has_value());
  Json dns = base::Parse(*on)->at("dns");
  EXPECT_TRUE(dns["servers"][0].is_object());
  EXPECT_EQ(dns["disableFallbackIfMatch"], true);
  auto off = ApplyLANToConfig(*on, false, false, kPrefixes, kDomains);
  ASSERT_TRUE(off.has_value());
  dns = base::Parse(*off)->at("dns");
  EXPECT_EQ(dns["servers"], Json::array({"9.9.9.9", "149.112.112.112"}));
  EXPECT_EQ(dns["disableFallbackIfMatch"], false);
  EXPECT_EQ(dns["queryStrategy"], "UseIP");
}

// A document without "dns" gets one; members of "dns" other than the three it sets stay.
TEST(ApplyLANToConfig, DNSSectionIsMadeOrKept) {
  auto made = ApplyLANToConfig(R"({"routing":{"rules":[]}})", false, false, {}, {});
  ASSERT_TRUE(made.has_value());
  Json doc = *base::Parse(*made);
  EXPECT_EQ(doc["dns"], (Json{{"disableFallbackIfMatch", false},
                              {"servers", Json::array({"8.8.8.8", "1.1.1.1"})},
                              {"tag", "ormel-internal-dns"}}));
  // The service's three rules, then the LAN head rules of the permission.
  ASSERT_EQ(doc["routing"]["rules"].size(), 7u);
  EXPECT_EQ(doc["routing"]["rules"][0]["ruleTag"], "ormel-quality-probe");
  EXPECT_EQ(doc["routing"]["rules"][1]["ruleTag"], "ormel-internal-dns");
  EXPECT_EQ(doc["routing"]["rules"][2]["ruleTag"], "ormel-dns");
  auto kept = ApplyLANToConfig(R"({"dns":{"servers":["1.0.0.1"],"x":1},"routing":{}})", false, false, {}, {});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(base::Parse(*kept)->at("dns")["x"], 1);
  EXPECT_EQ(base::Parse(*kept)->at("dns")["servers"], Json::array({"1.0.0.1"}));
}

TEST(ApplyLANToConfig, RoutingIsRequired) {
  for (const char* doc : {R"({"routing":[]})", R"({"inbounds":[]})", R"({"routing":null})", "[1]"}) {
    SCOPED_TRACE(doc);
    auto r = ApplyLANToConfig(doc, true, false, {}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "routing is required");
    EXPECT_TRUE(IsInvalidConfig(r.error()));
  }
  EXPECT_FALSE(ApplyLANToConfig("{broken", true, false, {}, {}).has_value());
}

// The kill switch turned the mode's "direct" rules into "proxy"; switching it off again cannot
// know which they were. A caller splices the routing built without the kill switch back in
// first, and then gets the builder's document again.
TEST(ApplyLANToConfig, KillSwitchOffNeedsTheOriginalRouting) {
  if (!defaultHosts()) GTEST_SKIP() << "the goldens are pinned to the default backend hosts";
  const std::string want = golden(goldenName("direct", true, false));
  auto lossy = ApplyLANToConfig(golden(goldenName("direct", true, true)), true, false, kPrefixes, kDomains);
  ASSERT_TRUE(lossy.has_value());
  EXPECT_NE(*lossy, want);
  Json doc = *base::Parse(golden(goldenName("direct", true, true)));
  doc["routing"] = base::Parse(want)->at("routing");
  auto spliced = ApplyLANToConfig(base::Dump(doc), true, false, kPrefixes, kDomains);
  ASSERT_TRUE(spliced.has_value());
  expectSameDocument(want, *spliced);
}

}  // namespace
}  // namespace ormel::config
