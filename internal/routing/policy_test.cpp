/*
 * Pins the routing output by comparing JSON values and, for the records, serialised text, so a
 * changed key, order or default shows up as a failure. The helpers at the top rebuild the expected
 * control-plane, catch-all and private-range rules without calling the production builders, and
 * the tests place them where each mode should have them. Later tests cover the LAN head rules,
 * template merging and conversion, and the JSON round trip of the stored and backend records.
 */
#include "internal/routing/policy.h"

#include <gtest/gtest.h>

#include "internal/routing/templates.h"

namespace ormel::routing {
namespace {

using base::Json;

// Adds the prefix here rather than calling controlPlaneDomains, so that a wrong prefix in the code
// under test cannot hide in the expected value.
Json controlPlane() {
  Json domains = Json::array();
  for (const auto& h : ControlPlaneHosts()) domains.push_back("domain:" + h);
  return Json{{"type", "field"}, {"domain", domains}, {"outboundTag", "direct"}};
}

Json catchAll(const char* outbound) {
  return Json{{"type", "field"}, {"outboundTag", outbound}, {"network", "tcp,udp"}};
}

// Spelled out as a literal so that an edit to the range table, its order included, must be made
// here as well.
Json privateRanges() {
  return Json::parse(R"({"type":"field","outboundTag":"direct","ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16",
      "127.0.0.0/8","169.254.0.0/16","100.64.0.0/10","224.0.0.0/4","255.255.255.255/32","::1/128","fc00::/7",
      "fd00::/8","fe80::/10","ff00::/8"]})");
}

// Starting point for the rules-mode tests: no user rules and the LAN permission unset, so Build
// yields control plane, two template rules, private ranges and catch-all.
ConfigBuilder rulesBuilder() {
  ConfigBuilder b;
  b.Mode = "rules";
  b.Templates = BuiltInTemplates();
  b.SelectedTemplateID = "bypass-cn";
  return b;
}

TEST(RoutingPolicy, GlobalIsTheFallbackMode) {
  // Modes are compared exactly, so "GLOBAL" and "Rules" take the same path as the empty string.
  for (const char* mode : {"", "global", "GLOBAL", "Rules", "anything"}) {
    ConfigBuilder b;
    b.Mode = mode;
    EXPECT_EQ(b.Build(), Json({{"domainStrategy", "IPIfNonMatch"}, {"rules", {controlPlane(), catchAll("proxy")}}}))
        << mode;
  }
  ASSERT_EQ(ControlPlaneHosts().size(), 3u);
}

TEST(RoutingPolicy, DirectMode) {
  ConfigBuilder b;
  b.Mode = "direct";
  b.UserRules = {Rule{.Type = "field", .Domain = {"domain:x.example"}, .OutboundTag = "proxy"}};
  // Json::array is written out because braces around a single value can be taken for that value
  // instead of a one-element list.
  EXPECT_EQ(b.Build(), Json({{"domainStrategy", "IPIfNonMatch"}, {"rules", Json::array({catchAll("direct")})}}));
}

TEST(RoutingPolicy, RulesModeOrder) {
  ConfigBuilder b = rulesBuilder();
  b.UserRules = {
      Rule{.Type = "field", .Domain = {"domain:a.example"}, .OutboundTag = "block"},
      Rule{.Type = "field", .IP = {"198.51.100.0/24"}, .Port = "443", .Network = "tcp", .OutboundTag = "direct"},
  };
  Json want = {
      {"domainStrategy", "IPIfNonMatch"},
      {"rules",
       {controlPlane(),
        Json::parse(R"({"type":"field","domain":["domain:a.example"],"outboundTag":"block"})"),
        Json::parse(R"({"type":"field","ip":["198.51.100.0/24"],"port":"443","network":"tcp","outboundTag":"direct"})"),
        Json::parse(R"({"type":"field","domain":["geosite:cn"],"outboundTag":"direct"})"),
        Json::parse(R"({"type":"field","ip":["geoip:cn","geoip:private"],"outboundTag":"direct"})"), privateRanges(),
        catchAll("proxy")}},
  };
  EXPECT_EQ(b.Build(), want);
}

TEST(RoutingPolicy, TemplateSelection) {
  ConfigBuilder b = rulesBuilder();
  b.SelectedTemplateID = "builtin.smart-routing";
  Json rules = b.Build()["rules"];
  // This template has one rule, so the count is control plane, template rule, private ranges and
  // catch-all.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[1]["domain"], Json::array({"domain:local"}));

  // An unknown identifier falls back to "bypass-cn": the list's own when it has one.
  Template remote{.ID = "bypass-cn",
                  .Rules = {Rule{.Type = "field", .Domain = {"geosite:private"}, .OutboundTag = "direct"}},
                  .DefaultOutbound = "direct"};
  b.Templates = {remote};
  b.SelectedTemplateID = "gone";
  rules = b.Build()["rules"];
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[1]["domain"], Json::array({"geosite:private"}));
  // The list's template sets its own default outbound, which replaces "proxy" in the catch-all.
  EXPECT_EQ(rules[3], catchAll("direct"));

  // No templates at all: the built-in "bypass-cn".
  b.Templates.clear();
  EXPECT_EQ(b.Build()["rules"].size(), 5u);

  // An exact identifier match wins, also for the empty identifier.
  b.Templates = {Template{.ID = "", .DefaultOutbound = ""}};
  b.SelectedTemplateID = "";
  rules = b.Build()["rules"];
  // Without template rules only control plane, private ranges and catch-all remain, and the empty
  // default outbound leaves the fallback at "proxy".
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[2], catchAll("proxy"));
}

TEST(RoutingPolicy, RuleToMapCopiesAsGiven) {
  // Type and outbound tag are written even when empty, while the four conditions disappear.
  EXPECT_EQ(ruleToMap(Rule{}), Json({{"type", ""}, {"outboundTag", ""}}));
  EXPECT_EQ(ruleToMap(Rule{.Type = "field", .Port = "1000-2000", .OutboundTag = "nowhere"}),
            Json({{"type", "field"}, {"port", "1000-2000"}, {"outboundTag", "nowhere"}}));
}

TEST(RoutingPolicy, LANHeadRules) {
  ConfigBuilder b = rulesBuilder();
  Json section = b.Build();
  // An unset permission returns the input as it is, and the search domain passed with it has no
  // effect.
  EXPECT_EQ(ApplyLANPolicy(section, std::nullopt, {"corp"}), section);

  for (bool allow : {false, true}) {
    const char* lan = allow ? "direct" : "proxy";
    // The empty entry between the two search domains must be skipped, which leaves 3 + 2 = 5 local
    // domains.
    Json out = ApplyLANPolicy(section, allow, {"corp.example", "", "home"});
    Json control = controlPlane();
    control["ruleTag"] = "ormel-lan-control";
    const Json& rules = out["rules"];
    // The base section has five rules, so nine are expected.
    ASSERT_EQ(rules.size(), 4 + section["rules"].size());
    EXPECT_EQ(rules[0], control);
    EXPECT_EQ(rules[1], Json::parse(R"({"ruleTag":"ormel-lan-loopback","type":"field","ip":["127.0.0.0/8","::1/128"],
        "outboundTag":"direct"})"));
    // Eleven of the thirteen ranges: the two loopback ones sit in the rule before, which stays
    // direct for both permissions.
    Json priv = Json::parse(R"({"ruleTag":"ormel-lan-private","type":"field","ip":["10.0.0.0/8","172.16.0.0/12",
        "192.168.0.0/16","169.254.0.0/16","100.64.0.0/10","224.0.0.0/4","255.255.255.255/32","fc00::/7","fd00::/8",
        "fe80::/10","ff00::/8"]})");
    priv["outboundTag"] = lan;
    EXPECT_EQ(rules[2], priv);
    Json domain = Json::parse(R"({"ruleTag":"ormel-lan-domain","type":"field","domain":["domain:local","domain:lan",
        "domain:home.arpa","domain:corp.example","domain:home"]})");
    domain["outboundTag"] = lan;
    EXPECT_EQ(rules[3], domain);
    for (size_t i = 0; i < section["rules"].size(); ++i) EXPECT_EQ(rules[4 + i], section["rules"][i]);
    EXPECT_EQ(out["domainStrategy"], "IPIfNonMatch");

    // Applied again (also with the other permission) it replaces its own rules.
    EXPECT_EQ(ApplyLANPolicy(out, allow, {"corp.example", "", "home"}), out);
    // The inner call flips the permission and drops the search domains, so equality shows that
    // nothing of an earlier policy survives a new one.
    EXPECT_EQ(ApplyLANPolicy(ApplyLANPolicy(out, !allow, {}), allow, {"corp.example", "", "home"}), out);
  }
  // Build passes no search domains.
  b.AllowLAN = true;
  EXPECT_EQ(b.Build()["rules"][3]["domain"].size(), 3u);
}

TEST(RoutingPolicy, LANPolicyOnGenericValues) {
  // Mixes several odd inputs: rules that are not objects, an unknown tag with the LAN prefix, a
  // tag that only resembles it and a numeric tag.
  Json section = Json::parse(R"({"domainStrategy":"AsIs","extra":1,"rules":[
      {"type":"field","outboundTag":"proxy"}, "text", 5,
      {"ruleTag":"ormel-lan-onlink","type":"field","ip":["192.168.1.0/24"],"outboundTag":"direct"},
      {"ruleTag":"ormel-lan","type":"field","outboundTag":"block"},
      {"ruleTag":7,"type":"field","outboundTag":"direct"}]})");
  Json out = ApplyLANPolicy(section, false, {});
  const Json& rules = out["rules"];
  // Four head rules plus three survivors: the text, the number and the "ormel-lan-onlink" rule are
  // left out.
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_EQ(rules[4], Json::parse(R"({"type":"field","outboundTag":"proxy"})"));
  EXPECT_EQ(rules[5]["ruleTag"], "ormel-lan");  // not the "ormel-lan-" prefix
  EXPECT_EQ(rules[6]["ruleTag"], 7);
  EXPECT_EQ(out["domainStrategy"], "AsIs");
  EXPECT_EQ(out["extra"], 1);

  // Without a rule list, or without a section, only the head rules remain.
  EXPECT_EQ(ApplyLANPolicy(Json::parse(R"({"rules":"x"})"), true, {})["rules"].size(), 4u);
  EXPECT_EQ(ApplyLANPolicy(Json(), true, {})["rules"].size(), 4u);
}

TEST(RoutingTemplates, BuiltIns) {
  auto t = BuiltInTemplates();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].ID, "bypass-cn");
  EXPECT_EQ(t[0].Name, "China Direct");
  EXPECT_EQ(t[0].Description, "Direct China and private networks; all other traffic uses VPN.");
  EXPECT_EQ(t[1].ID, "builtin.smart-routing");
  EXPECT_EQ(t[1].Name, "Local Network");
  EXPECT_EQ(t[1].Description, "Direct LAN, loopback, link-local and .local traffic; all other traffic uses VPN.");
  for (const auto& x : t) {
    EXPECT_EQ(x.Icon, "compass");
    EXPECT_EQ(x.DefaultOutbound, "proxy");
    EXPECT_FALSE(x.Recommended || x.DisplayHidden || x.DisplayFromCache);
    EXPECT_TRUE(x.DisplayName.empty());
  }
  EXPECT_EQ(t[1].Rules.at(0).IP.size(), 13u);
  // Fresh values on each call.
  t[0].Rules.clear();
  EXPECT_EQ(BuiltInTemplates()[0].Rules.size(), 2u);
}

TEST(RoutingTemplates, Merge) {
  auto ids = [](const std::vector<Template>& ts) {
    std::vector<std::string> out;
    // Joins identifier and name so that equal identifiers from different sources can be told apart
    // in the expected lists.
    for (const auto& t : ts) out.push_back(t.ID + (t.Name.empty() ? "" : "/" + t.Name));
    return out;
  };
  EXPECT_EQ(ids(MergeTemplates({})), (std::vector<std::string>{"bypass-cn/China Direct", "builtin.smart-routing/Local Network"}));
  std::vector<Template> list = {Template{.ID = "builtin.smart-routing", .Name = "Remote"}, Template{.ID = "work"},
                                Template{.ID = "work", .Name = "dup"}};
  // The list's entry takes the place of the built-in with its identifier, but both "work" entries
  // stay, since only built-ins are filtered: 1 + 3 = 4.
  EXPECT_EQ(ids(MergeTemplates(list)),
            (std::vector<std::string>{"bypass-cn/China Direct", "builtin.smart-routing/Remote", "work", "work/dup"}));
}

TEST(RoutingTemplates, FromRemote) {
  RemoteTemplate r{.DisplayName = "Streaming", .Recommended = true, .DisplayLocale = "de", .ID = "stream",
                   .Name = "Streaming", .Icon = "tv",
                   .Rules = {RemoteRule{.Type = "field", .Domain = {"geosite:netflix"}, .IP = {"1.2.3.4/32"},
                                        .Port = "443", .Network = "tcp", .OutboundTag = "proxy"}},
                   .DefaultOutbound = "direct"};
  RemoteTemplate empty{.ID = "empty"};
  auto ts = FromRemoteTemplates({r, empty});
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0], (Template{.DisplayName = "Streaming", .Recommended = true, .DisplayLocale = "de", .ID = "stream",
                             .Name = "Streaming", .Icon = "tv",
                             .Rules = {Rule{.Type = "field", .Domain = {"geosite:netflix"}, .IP = {"1.2.3.4/32"},
                                            .Port = "443", .Network = "tcp", .OutboundTag = "proxy"}},
                             .DefaultOutbound = "direct"}));
  EXPECT_TRUE(ts[1].Rules.empty());
}

TEST(RoutingRecords, JSONForms) {
  // The unqualified to_json call is resolved by the argument's type, so one lambda serves each
  // record.
  auto dump = [](const auto& v) {
    base::OrderedJson j;
    to_json(j, v);
    return base::Dump(j);
  };
  Template t = BuiltInTemplates()[0];
  t.DisplayFromCache = true;  // never written
  // Compared as text, so key order counts too; the empty display fields and false flags must be
  // missing.
  EXPECT_EQ(dump(t),
            R"({"id":"bypass-cn","name":"China Direct","description":"Direct China and private networks; all other )"
            R"(traffic uses VPN.","icon":"compass","rules":[{"type":"field","domain":["geosite:cn"],"outboundTag":)"
            R"("direct"},{"type":"field","ip":["geoip:cn","geoip:private"],"outboundTag":"direct"}],)"
            R"("defaultOutbound":"proxy"})");
  auto back = base::DecodeAs<Template>(base::Parse(dump(t)).value());
  ASSERT_TRUE(back.has_value());
  // The flag is not in the JSON, so the decoded copy has it false and the original must be reset
  // before comparing.
  t.DisplayFromCache = false;
  EXPECT_EQ(*back, t);

  RemoteTemplate rt{.EffectSummary = "s", .DisplayHidden = true, .ID = "x",
                    .Rules = {RemoteRule{.Type = "field", .OutboundTag = "block"}}};
  // In the backend form the keys are snake case, and name, description and icon appear even when
  // empty, unlike the display fields.
  EXPECT_EQ(dump(rt), R"({"effect_summary":"s","display_hidden":true,"id":"x","name":"","description":"","icon":"",)"
                      R"("rules":[{"type":"field","outbound_tag":"block"}],"default_outbound":""})");
  auto rtBack = base::DecodeAs<RemoteTemplate>(base::Parse(dump(rt)).value());
  ASSERT_TRUE(rtBack.has_value());
  EXPECT_EQ(*rtBack, rt);

  RoutingPreferences p{.Mode = "rules", .SelectedTemplateID = "bypass-cn", .TemplateFallbackReason = "template_unavailable"};
  // Empty user rules are written as null rather than as an empty list, and the fallback reason is
  // left out.
  EXPECT_EQ(dump(p), R"({"mode":"rules","selectedTemplateId":"bypass-cn","userRules":null})");
  p.UserRules = {Rule{.Type = "field", .Domain = {"domain:a"}, .OutboundTag = "direct"}};
  EXPECT_EQ(dump(p), R"({"mode":"rules","selectedTemplateId":"bypass-cn","userRules":[{"type":"field","domain":)"
                     R"(["domain:a"],"outboundTag":"direct"}]})");
  auto pBack = base::DecodeAs<RoutingPreferences>(base::Parse(dump(p)).value());
  ASSERT_TRUE(pBack.has_value());
  // Cleared because decoding cannot restore a reason that was never written.
  p.TemplateFallbackReason.clear();
  EXPECT_EQ(*pBack, p);

  // Strict values: a numeric port or a text list is refused.
  EXPECT_FALSE(base::DecodeAs<Rule>(base::Parse(R"({"port":443})").value()).has_value());
  EXPECT_FALSE(base::DecodeAs<Rule>(base::Parse(R"({"domain":"geosite:cn"})").value()).has_value());
  EXPECT_FALSE(base::DecodeAs<RoutingPreferences>(base::Parse(R"({"userRules":{}})").value()).has_value());
}

}  // namespace
}  // namespace ormel::routing
