/*
 * Runs whole documents through ValidateRoutingCandidate and compares the error text with the
 * expected code, where an empty text means the document passed. The fixture writes small geo files
 * into a temporary folder before each test, and the helpers wrap rules into a document with four
 * known outbounds. Table tests cover single faults and the order in which competing faults are
 * reported. The last test runs the stored builder documents against the same geo files.
 */
#include "internal/config/routing_candidate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/geoassets/testing/geo_fixtures.h"

namespace ormel::config {
namespace {

namespace fs = std::filesystem;
using geoassets::testing::IPv4;
using geoassets::testing::IPv6Prefix;
using nlohmann::json;
using proxycore::DomainType;

// Geo files holding the groups the builder's documents name (geoip cn and private, geosite
// cn), and a few more.
class RoutingCandidateTest : public ::testing::Test {
 protected:
  // Each test gets a folder of its own, so one that writes geo files cannot affect another. The
  // ASSERT stops the setup when no folder could be made, before dir_ is used.
  void SetUp() override {
    auto d = base::MkdirTemp(fs::temp_directory_path(), "candidate-");
    ASSERT_TRUE(d);
    dir_ = *d;
    // CN, PRIVATE and US are the only codes here, so a rule naming "zz" must fail. The rules write
    // the codes in lower case, which also exercises the lookup's handling of case.
    geoassets::testing::WriteFile(
        dir_ / "geoip.dat",
        proxycore::EncodeGeoIPList({
            {"CN", {{IPv4(1, 0, 1, 0), 24}, {IPv6Prefix(0x2400), 16}}, false},
            {"PRIVATE", {{IPv4(10, 0, 0, 0), 8}, {IPv4(192, 168, 0, 0), 16}, {IPv6Prefix(0xfc00), 7}}, false},
            {"US", {{IPv4(8, 8, 8, 0), 24}}, false},
        }));
    // Only ads.cn-site.test carries the "ads" attribute. So "geosite:CN@ads" finds one entry,
    // while "geosite:cn@nothing" finds none and must be reported as a missing group.
    geoassets::testing::WriteFile(
        dir_ / "geosite.dat",
        proxycore::EncodeGeoSiteList({
            {"CN",
             {{DomainType::kDomain, "cn-site.test", {}},
              {DomainType::kFull, "ads.cn-site.test", {"ads"}},
              {DomainType::kRegex, "^cdn[0-9]+\\.cn\\.test$", {}}}},
        }));
    // This folder gets no geo files here, for tests that need them absent. MkdirAll returns an
    // error value, which is why success is asserted as false.
    ASSERT_FALSE(base::MkdirAll(dir_ / "empty"));
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A document with the builder's four outbounds and these rules.
  static std::string doc(json rules) {
    // The outbounds are listed explicitly, so rules built this way are checked against these tags
    // and not against the validator's built-in set. The cases for that set write their documents
    // out by hand.
    json d = {{"outbounds", json::array({{{"tag", "proxy"}}, {{"tag", "direct"}}, {{"tag", "block"}}, {{"tag", "dns-out"}}})},
              {"routing", {{"rules", std::move(rules)}}}};
    return d.dump();
  }
  static std::string oneRule(json rule) { return doc(json::array({std::move(rule)})); }
  // An empty path selects the fixture's folder. It is the path that is tested, not the folder's
  // content, so dir_ / "empty" is used as given.
  std::string check(const std::string& document, const fs::path& geo = {}) {
    base::Error e = ValidateRoutingCandidate(document, geo.empty() ? dir_ : geo);
    return e ? e.Message() : "";
  }
  fs::path dir_;
};

TEST_F(RoutingCandidateTest, EdgeCases) {
  // Adds the given members to a rule that already has an allowed target, so a failure comes from
  // those members.
  auto proxy = [](json members) {
    json r = {{"type", "field"}, {"outboundTag", "proxy"}};
    // Calling proxy({}) passes a null value, not an empty object, and update accepts objects only.
    // The guard leaves the rule with just its type and target, which is what the "no condition"
    // case needs.
    if (members.is_object()) r.update(members);
    return oneRule(r);
  };
  // Cases are independent of each other: each holds a full document, and all of them use the
  // fixture's unchanged geo files.
  struct Case {
    std::string name, document, want;  // want "" for a valid candidate
  } cases[] = {
      // The document's shape.
      {"not JSON", "{", "routing_candidate_invalid"},
      {"no routing", R"({"outbounds":[]})", "routing_candidate_invalid"},
      {"empty rule list", doc(json::array()), "routing_candidate_invalid"},
      {"rules not a list", R"({"routing":{"rules":{}}})", "routing_candidate_invalid"},
      {"outbound tag not text", R"({"outbounds":[{"tag":1}],"routing":{"rules":[{"outboundTag":"proxy","ip":["1.1.1.1"]}]}})",
       "routing_candidate_invalid"},
      {"balancer", R"({"routing":{"rules":[{"outboundTag":"proxy","ip":["1.1.1.1"]}],"balancers":[{"tag":"b"}]}})",
       "routing_balancer_unsupported"},
      // Targets.
      {"proxy target", proxy({{"domain", {"a.test"}}}), ""},
      {"unknown target", oneRule({{"outboundTag", "missing"}, {"domain", {"a.test"}}}), "routing_target_invalid"},
      {"no target", oneRule({{"domain", {"a.test"}}}), "routing_target_invalid"},
      {"target not text", oneRule({{"outboundTag", 1}, {"domain", {"a.test"}}}), "routing_target_invalid"},
      {"balancer target", oneRule({{"balancerTag", "b"}, {"domain", {"a.test"}}}), "routing_target_invalid"},
      {"both targets", oneRule({{"outboundTag", "proxy"}, {"balancerTag", "b"}, {"domain", {"a.test"}}}),
       "routing_target_invalid"},
      {"no outbounds allow the fixed four", R"({"routing":{"rules":[{"outboundTag":"dns-out","port":53}]}})", ""},
      {"no outbounds refuse others", R"({"routing":{"rules":[{"outboundTag":"other","port":53}]}})",
       "routing_target_invalid"},
      {"an untagged outbound allows the empty tag, which the core refuses",
       R"({"outbounds":[{"protocol":"freedom"}],"routing":{"rules":[{"outboundTag":"","port":53}]}})",
       "routing_rule_invalid"},
      // Geo references.
      {"geosite and a plain name", proxy({{"domain", {"geosite:cn", "plain.test"}}}), ""},
      {"geosite with an attribute", proxy({{"domains", {"geosite:CN@ads"}}}), ""},
      {"geosite attribute nobody has", proxy({{"domain", {"geosite:cn@nothing"}}}), "geosite_group_unavailable"},
      {"geosite list missing", proxy({{"domain", {"geosite:zz"}}}), "geosite_group_unavailable"},
      {"reverse geoip", proxy({{"ip", {"geoip:!cn"}}}), ""},
      {"geoip in every address member",
       proxy({{"ip", {"geoip:us"}}, {"sourceIP", {"geoip:private"}}, {"source", {"geoip:cn"}}, {"localIP", {"geoip:private"}}}),
       ""},
      {"geoip code missing", proxy({{"ip", {"geoip:zz"}}}), "geoip_group_unavailable"},
      {"only geo references", proxy({{"ip", {"geoip:cn", "geoip:private"}}}), ""},
      {"comma text list", proxy({{"domain", "geosite:cn, full:a.test"}}), ""},
      {"null member", proxy({{"domain", nullptr}, {"port", 443}}), ""},
      {"geoip in a domain member stays a name", proxy({{"domain", {"geoip:cn"}}}), ""},
      {"geosite in an address member reaches the core's parser", proxy({{"ip", {"geosite:cn"}}}),
       "routing_rule_invalid"},
      // External resources, lists and attributes.
      {"ext domain", proxy({{"domain", {"ext:custom.dat:tag"}}}), "routing_external_resource_unsupported"},
      {"ext-ip", proxy({{"ip", {"ext-ip:custom.dat:tag"}}}), "routing_external_resource_unsupported"},
      {"ext-domain", proxy({{"domains", {"ext-domain:x"}}}), "routing_external_resource_unsupported"},
      {"list of numbers", proxy({{"domain", {1, 2}}}), "routing_rule_invalid"},
      {"rule not an object", doc(json::array({"rule"})), "routing_rule_invalid"},
      {"attrs plain word", proxy({{"attrs", {{":method", "GET"}}}}), ""},
      {"attrs lone parenthesis", proxy({{"attrs", {{":path", "("}}}}), "routing_rule_invalid"},
      {"attrs not strings", proxy({{"attrs", {{":path", 1}}}}), "routing_rule_invalid"},
      {"attrs not an object", proxy({{"attrs", {"x"}}}), "routing_rule_invalid"},
      {"bad address", proxy({{"ip", {"300.1.1.1"}}}), "routing_rule_invalid"},
      {"no condition", proxy({}), "routing_rule_invalid"},
      {"bad pattern", proxy({{"domain", {"regexp:("}}}), "routing_condition_invalid"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all failing cases, told apart by
  // name.
  for (const auto& c : cases) EXPECT_EQ(check(c.document), c.want) << c.name;
}

// The same two rules are checked twice against one folder, first with no geo files and then with
// unusable ones, to tell the "unavailable" codes from the "invalid" ones. Both rules are sound in
// themselves, so only the files can cause the failure.
TEST_F(RoutingCandidateTest, GeoCodesComeBackUnchanged) {
  const std::string ipRule = oneRule({{"outboundTag", "direct"}, {"ip", {"geoip:cn"}}});
  const std::string siteRule = oneRule({{"outboundTag", "direct"}, {"domain", {"geosite:cn"}}});
  EXPECT_EQ(check(ipRule, dir_ / "empty"), "geoip_unavailable");
  EXPECT_EQ(check(siteRule, dir_ / "empty"), "geosite_unavailable");
  // These writes have to follow the first two checks, which rely on the files being absent. A site
  // list that is encoded properly but holds no group counts as invalid too.
  geoassets::testing::WriteFile(dir_ / "empty" / "geoip.dat", "\x0a\x10");
  geoassets::testing::WriteFile(dir_ / "empty" / "geosite.dat", proxycore::EncodeGeoSiteList({}));
  EXPECT_EQ(check(ipRule, dir_ / "empty"), "geoip_invalid");
  EXPECT_EQ(check(siteRule, dir_ / "empty"), "geosite_invalid");
}

// Each case holds two faults with different codes, so the returned code shows which check ran
// first. With a single fault per case, a change in the order of checks would go unnoticed.
TEST_F(RoutingCandidateTest, TheFirstFailureInDocumentAndMemberOrder) {
  struct Case {
    std::string name;
    json rules;
    std::string want;
  } cases[] = {
      {"earlier rule wins",
       json::array({{{"outboundTag", "direct"}, {"ip", {"geoip:zz"}}},
                    {{"outboundTag", "direct"}, {"domain", {"ext:x"}}}}),
       "geoip_group_unavailable"},
      {"target before members",
       json::array({{{"outboundTag", "nowhere"}, {"ip", {"geoip:zz"}}}}), "routing_target_invalid"},
      // Domain members come before address members whatever the order in the rule.
      {"member order",
       json::array({{{"outboundTag", "direct"}, {"ip", {"geoip:zz"}}, {"domain", {"geosite:zz"}}}}),
       "geosite_group_unavailable"},
      {"entry order",
       json::array({{{"outboundTag", "direct"}, {"domain", {"ext:first", "geosite:zz"}}}}),
       "routing_external_resource_unsupported"},
      {"members before attrs",
       json::array({{{"outboundTag", "direct"}, {"attrs", {{"a", "("}}}, {"ip", {"geoip:zz"}}}}),
       "geoip_group_unavailable"},
  };
  // The wrapper supplies the "direct" outbound that most of these rules name; "nowhere" is not
  // among its tags.
  for (const auto& c : cases) EXPECT_EQ(check(doc(c.rules)), c.want) << c.name;
}

// Ties the validator to the documents stored for the builder: a rule form that the builder writes
// and the validator refuses shows up here under its file name.
TEST_F(RoutingCandidateTest, TheBuildersGoldenDocumentsPass) {
  size_t checked = 0;
  for (const auto& entry : fs::directory_iterator(ORMEL_CONFIG_TESTDATA)) {
    std::string name = entry.path().filename().string();
    // Other files in the test data folder are passed over, as it holds more than these documents.
    if (!name.starts_with("vless_")) continue;
    auto text = base::ReadFile(entry.path());
    ASSERT_TRUE(text);
    EXPECT_EQ(check(*text), "") << name;
    ++checked;
  }
  // Without a lower bound the test would pass on a folder where no name matches, having checked
  // nothing.
  EXPECT_GE(checked, 19u);
  // The rules mode names geo groups: without the files its documents fail.
  auto rules = base::ReadFile(fs::path(ORMEL_CONFIG_TESTDATA) / "vless_rules_lan-true_ks-off.json");
  ASSERT_TRUE(rules);
  // Only a failure is demanded, not a certain code, since that depends on which geo reference the
  // document names first.
  EXPECT_NE(check(*rules, dir_ / "empty"), "");
}

}  // namespace
}  // namespace ormel::config
