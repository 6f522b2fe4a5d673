/*
 * Checks server records, connection settings and the finished proxy-core document, from whole
 * pinned documents down to single rules. vlessConn and routingFor make the inputs, build runs the
 * builder and parses its text, and ruleTags and outbounds reduce a rule list to strings in the
 * same order. The golden tests compare the full document and skip when the build has other backend
 * hosts; the tests after them check single members and have no such skip.
 */
#include "internal/config/proxycore.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "internal/api/server_info.h"
#include "internal/config/testing/golden.h"
#include "internal/routing/policy.h"
#include "internal/routing/templates.h"

namespace ormel::config {
namespace {

using base::Json;
using testing::desktopBuilder;

using testing::loadServer;

// ASSERT would not compile here, as it can only stand in a function returning void. On failure the
// test goes on with an empty config, which Build refuses.
ProxyCoreConnectionConfig vlessConn() {
  auto c = FromServerInfo(loadServer("server_vless.json"));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c.value_or(ProxyCoreConnectionConfig{});
}

// The routing section as connection preparation makes it: no LAN permission, the user's rules,
// the built-in templates; the builder adds the LAN step.
Json routingFor(std::string_view mode) {
  routing::ConfigBuilder rb;
  rb.Mode = std::string(mode);
  // One "direct" and one "block" rule, since the kill switch treats them differently: the first is
  // rewritten to "proxy", the second stays.
  rb.UserRules = {
      routing::Rule{.Type = "field", .Domain = {"domain:intranet.example"}, .OutboundTag = "direct"},
      routing::Rule{.Type = "field", .IP = {"203.0.113.0/24"}, .Port = "25", .Network = "tcp", .OutboundTag = "block"},
  };
  rb.Templates = routing::BuiltInTemplates();
  rb.SelectedTemplateID = "bypass-cn";
  return rb.Build();
}


// A rule without a tag gives "-" instead of being left out, so an index here is also the index in
// the document's rule list.
std::vector<std::string> ruleTags(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& r : doc["routing"]["rules"]) out.push_back(r.value("ruleTag", std::string("-")));
  return out;
}

std::vector<std::string> outbounds(const Json& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.value("outboundTag", std::string("?")));
  return out;
}

// Parsing the text back lets the tests compare members whatever their order. A failed Build is
// recorded and gives a null value.
Json build(const ProxyCoreBuilder& b, const ProxyCoreConnectionConfig& c, const std::optional<Json>& routing) {
  auto doc = b.Build(c, routing);
  EXPECT_TRUE(doc.has_value()) << doc.error().Message();
  return doc ? base::Parse(*doc).value() : Json();
}

// The goldens name the default backend hosts of the build settings.
using testing::defaultHosts;

// Every routing mode, every LAN permission and both kill-switch states, pinned whole.
TEST(ProxyCoreGolden, EveryModeLANAndKillSwitch) {
  if (!defaultHosts()) GTEST_SKIP() << "the goldens are pinned to the default backend hosts";
  const ProxyCoreConnectionConfig conn = vlessConn();
  for (std::string_view mode : {"global", "rules", "direct"}) {
    // Unset is a case of its own: it writes no LAN rules, while false still writes the four head
    // rules. With three modes and two kill-switch states that makes 18 documents.
    for (std::optional<bool> lan : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
      for (bool ks : {false, true}) {
        // The names are shared with apply_lan_test.cpp, which reads the files for LAN true and
        // false as the result it expects, so a new name pattern or a changed document affects
        // both.
        std::string name = fmt::format("vless_{}_lan-{}_ks-{}.json", mode,
                                       lan ? (*lan ? "true" : "false") : "unset", ks ? "on" : "off");
        SCOPED_TRACE(name);
        auto doc = desktopBuilder(lan, ks).Build(conn, routingFor(mode));
        ASSERT_TRUE(doc.has_value()) << doc.error().Message();
        testing::expectGolden(name, *doc);
      }
    }
  }
}

// The default routing and the console tool's defaults, pinned in the compact form itself.
TEST(ProxyCoreGolden, DefaultsCompactBytes) {
  if (!defaultHosts()) GTEST_SKIP() << "the goldens are pinned to the default backend hosts";
  ProxyCoreBuilder b;
  auto doc = b.Build(vlessConn());
  ASSERT_TRUE(doc.has_value());
  testing::expectGolden("vless_default_routing.json", *doc);
  const std::string want = testing::readFile(testing::testdataPath("vless_default_routing.compact.json"));
  // In update mode the compact file is replaced by the fresh document and not compared; binary
  // mode keeps the bytes as they are on every platform.
  if (testing::updatingGoldens()) {
    std::ofstream(testing::testdataPath("vless_default_routing.compact.json"), std::ios::binary | std::ios::trunc)
        << *doc;
  } else {
    EXPECT_EQ(*doc, want);
  }
  EXPECT_EQ(doc->find_first_of("\n\t"), std::string::npos);
  // Build sets "log" first, but members are written in byte order, so "dns" comes before
  // "inbounds" and "log".
  EXPECT_EQ(doc->substr(0, 8), "{\"dns\":{");
}

TEST(ProxyCore, PortsAndListenAddresses) {
  const auto conn = vlessConn();
  struct Case {
    int base;
    std::string listen;
    int want[3];
    std::string wantListen;
  };
  // The first case takes the defaults for 0 and "", the second sets both; in each the HTTP and
  // probe ports follow the base by 1 and 2.
  for (const Case& c : {Case{0, "", {10808, 10809, 10810}, "127.0.0.1"},
                        Case{20000, "0.0.0.0", {20000, 20001, 20002}, "0.0.0.0"}}) {
    ProxyCoreBuilder b;
    b.LocalProxyPort = c.base;
    b.LocalProxyListen = c.listen;
    Json doc = build(b, conn, std::nullopt);
    const Json& in = doc["inbounds"];
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in[0]["tag"], "local-socks-proxy");
    EXPECT_EQ(in[1]["tag"], "local-http-proxy");
    EXPECT_EQ(in[2]["tag"], "quality-probe");
    for (int i = 0; i < 3; ++i) {
      // Checked apart from the value because the JSON comparison would also accept 10808.0.
      EXPECT_TRUE(in[i]["port"].is_number_integer());
      EXPECT_EQ(in[i]["port"], c.want[i]);
    }
    EXPECT_EQ(in[0]["listen"], c.wantListen);
    EXPECT_EQ(in[1]["listen"], c.wantListen);
    EXPECT_EQ(in[2]["listen"], "127.0.0.1");  // the probe never listens elsewhere
    EXPECT_FALSE(in[2].contains("sniffing"));
  }
}

TEST(ProxyCore, DNSServers) {
  ProxyCoreBuilder b;
  b.DNSServers = {"", ""};
  EXPECT_EQ(b.dnsServers(), Json::parse(R"(["8.8.8.8","1.1.1.1"])"));
  b.AllowLAN = false;
  b.DNSServers = {" 1.1.1.1", ""};  // entries are not trimmed
  EXPECT_EQ(b.dnsServers(), Json::parse(R"([" 1.1.1.1"])"));

  b.AllowLAN = true;
  b.DNSServers = {};
  // The filled name is added as "domain:corp" after the three fixed ones and the empty one is
  // dropped; a bare "domain:" must not appear.
  b.LocalDNSSearchDomains = {"corp", ""};
  EXPECT_EQ(b.dnsServers(), Json::parse(R"([
      {"address":"localhost","domains":["domain:local","domain:lan","domain:home.arpa","domain:corp"],"skipFallback":true},
      "8.8.8.8","1.1.1.1"])"));
  Json doc = build(b, vlessConn(), std::nullopt);
  EXPECT_EQ(doc["dns"]["disableFallbackIfMatch"], true);
  EXPECT_EQ(doc["dns"]["servers"], b.dnsServers());
  // Unset counts as false for DNS, although the routing step tells the two apart.
  b.AllowLAN.reset();
  EXPECT_EQ(build(b, vlessConn(), std::nullopt)["dns"]["disableFallbackIfMatch"], false);
}

TEST(ProxyCore, DefaultRoutingIsRulesModeWithBypassCN) {
  Json doc = build(ProxyCoreBuilder{}, vlessConn(), std::nullopt);
  routing::ConfigBuilder rb;
  rb.Mode = "rules";
  rb.Templates = routing::BuiltInTemplates();
  rb.SelectedTemplateID = "bypass-cn";
  Json want = rb.Build()["rules"];
  const Json& rules = doc["routing"]["rules"];
  // A default builder leaves LAN unset and the kill switch off, so the routing step changes no
  // rule and the three service rules are the only addition.
  ASSERT_EQ(rules.size(), want.size() + 3);
  EXPECT_EQ(rules[0]["ruleTag"], "ormel-quality-probe");
  EXPECT_EQ(rules[1]["ruleTag"], "ormel-internal-dns");
  EXPECT_EQ(rules[2]["ruleTag"], "ormel-dns");
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rules[i + 3], want[i]) << i;
  EXPECT_EQ(doc["routing"]["domainStrategy"], "IPIfNonMatch");
  // A JSON null is "no routing section" too.
  EXPECT_EQ(build(ProxyCoreBuilder{}, vlessConn(), Json()), doc);
}

TEST(ProxyCore, KillSwitchWithLANAndOnLinkPrefixes) {
  ProxyCoreBuilder b = desktopBuilder(true, true);
  Json doc = build(b, vlessConn(), routingFor("rules"));
  const Json& rules = doc["routing"]["rules"];
  std::vector<std::string> tags = ruleTags(doc);
  ASSERT_GE(tags.size(), 8u);
  // Three service rules, then five LAN rules. The on-link rule, at index 5, must stand before the
  // private one, or the block would catch the machine's own network first.
  EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + 8),
            (std::vector<std::string>{"ormel-quality-probe", "ormel-internal-dns", "ormel-dns", "ormel-lan-control",
                                      "ormel-lan-loopback", "ormel-lan-onlink", "ormel-lan-private",
                                      "ormel-lan-domain"}));
  EXPECT_EQ(rules[5]["ip"], Json::parse(R"(["192.168.1.0/24","fe80::/64"])"));
  std::vector<std::string> obs = outbounds(rules);
  EXPECT_EQ(std::vector<std::string>(obs.begin(), obs.begin() + 8),
            (std::vector<std::string>{"proxy", "proxy", "dns-out", "direct", "direct", "direct", "block", "proxy"}));
  // Nothing after the head rules leaves directly, but the mode's block rule stays.
  for (size_t i = 8; i < obs.size(); ++i) EXPECT_NE(obs[i], "direct") << i;
  EXPECT_NE(std::find(obs.begin() + 8, obs.end(), "block"), obs.end());

  // Without on-link prefixes there is no on-link rule.
  b.LocalNetworkPrefixes.clear();
  tags = ruleTags(build(b, vlessConn(), routingFor("rules")));
  EXPECT_EQ(std::find(tags.begin(), tags.end(), "ormel-lan-onlink"), tags.end());
}

// Each row of the outbound table after the LAN and kill-switch step.
TEST(ProxyCore, LANAndKillSwitchOutboundTable) {
  struct Row {
    bool ks;
    std::optional<bool> lan;
    const char* control;   // "" when absent
    const char* loopback;
    const char* onlink;
    const char* priv;
    const char* domain;
    const char* otherDirect;  // the control-plane rule of the mode itself
  };
  // Only the last row has an on-link rule, as it needs the kill switch and LAN together. With LAN
  // false, private addresses go to the proxy in both kill-switch states, not to "block". The last
  // column shows the kill switch reaching the mode's own direct rule even with LAN unset.
  const Row rows[] = {
      {false, std::nullopt, "", "", "", "", "", "direct"},
      {false, false, "direct", "direct", "", "proxy", "proxy", "direct"},
      {false, true, "direct", "direct", "", "direct", "direct", "direct"},
      {true, std::nullopt, "", "", "", "", "", "proxy"},
      {true, false, "direct", "direct", "", "proxy", "proxy", "proxy"},
      {true, true, "direct", "direct", "direct", "block", "proxy", "proxy"},
  };
  for (const Row& row : rows) {
    ProxyCoreBuilder b = desktopBuilder(row.lan, row.ks);
    // Calling the step directly leaves out the service rules, so the list starts with the LAN
    // rules, when there are any, and ends with the mode's two rules.
    Json rules = b.applyLANRouting(routingFor("global"))["rules"];
    auto outboundOf = [&](std::string_view tag) -> std::string {
      for (const auto& r : rules) {
        if (r.value("ruleTag", "") == tag) return r["outboundTag"];
      }
      return "";
    };
    SCOPED_TRACE(fmt::format("ks={} lan={}", row.ks, row.lan ? (*row.lan ? "true" : "false") : "unset"));
    EXPECT_EQ(outboundOf("ormel-lan-control"), row.control);
    EXPECT_EQ(outboundOf("ormel-lan-loopback"), row.loopback);
    EXPECT_EQ(outboundOf("ormel-lan-onlink"), row.onlink);
    EXPECT_EQ(outboundOf("ormel-lan-private"), row.priv);
    EXPECT_EQ(outboundOf("ormel-lan-domain"), row.domain);
    // The global mode's own rules: the control plane (direct) and the catch-all (proxy).
    ASSERT_GE(rules.size(), 2u);
    // Counted from the end because the number of LAN rules in front varies: none, four or five.
    EXPECT_EQ(rules[rules.size() - 2]["outboundTag"], row.otherDirect);
    EXPECT_EQ(rules[rules.size() - 1]["outboundTag"], "proxy");
  }
}

TEST(ProxyCore, DirectModeWithKillSwitchGoesThroughTheProxy) {
  Json doc = build(desktopBuilder(false, true), vlessConn(), routingFor("direct"));
  const Json& rules = doc["routing"]["rules"];
  // The rule is compared whole, so the kill switch may change its outbound and nothing else.
  EXPECT_EQ(rules.back(), Json::parse(R"({"type":"field","outboundTag":"proxy","network":"tcp,udp"})"));
}

TEST(ProxyCore, ApplyLANRoutingIsIdempotent) {
  for (bool ks : {false, true}) {
    for (std::optional<bool> lan : {std::optional<bool>(false), std::optional<bool>(true)}) {
      ProxyCoreBuilder b = desktopBuilder(lan, ks);
      // The second pass finds the LAN rules of the first already in the list and must replace
      // them, not add another set. With kill switch and LAN on, that includes the on-link rule the
      // builder inserts itself.
      Json once = b.applyLANRouting(routingFor("rules"));
      Json twice = b.applyLANRouting(once);
      EXPECT_EQ(twice, once) << "ks=" << ks << " lan=" << *lan;
    }
  }
}

// The service re-applies the step to a document it parsed from text, where every list is a
// list of generic values; the kill switch must still reach every direct rule.
TEST(ProxyCore, KillSwitchReachesRulesOfAParsedSection) {
  // AllowLAN stays unset, so no LAN rules are put in front and the entries keep their indices 0 to
  // 2. "junk" at index 1 has to be passed over without an error.
  ProxyCoreBuilder b;
  b.KillSwitch = true;
  Json section = Json::parse(R"({"domainStrategy":"IPIfNonMatch","rules":[
      {"type":"field","domain":["geosite:cn"],"outboundTag":"direct"}, "junk",
      {"type":"field","outboundTag":"direct","ruleTag":"ormel-lan-loopback"}]})");
  Json out = b.applyLANRouting(section);
  EXPECT_EQ(out["rules"][0]["outboundTag"], "proxy");
  EXPECT_EQ(out["rules"][2]["outboundTag"], "direct");
  EXPECT_EQ(out["domainStrategy"], "IPIfNonMatch");
}

TEST(ProxyCore, PrependDNSRule) {
  Json mixed = Json::parse(R"([{"type":"field","outboundTag":"proxy"},"text",{"type":"field","outboundTag":"direct"}])");
  Json got = prependDNSRule(mixed);
  // Two new rules and the two objects of the input; "text" is dropped, so the last input rule is
  // at index 3.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], Json::parse(
                        R"({"ruleTag":"ormel-internal-dns","type":"field","inboundTag":["ormel-internal-dns"],"outboundTag":"proxy"})"));
  EXPECT_EQ(got[1], Json::parse(R"({"ruleTag":"ormel-dns","type":"field","port":"53","outboundTag":"dns-out"})"));
  EXPECT_EQ(got[3]["outboundTag"], "direct");
  EXPECT_EQ(prependDNSRule(Json()).size(), 2u);
  EXPECT_EQ(prependDNSRule(Json("rules")).size(), 2u);
  EXPECT_EQ(prependDNSRule(got).size(), 6u);  // earlier copies are not looked for
}

TEST(ProxyCore, ProxyOutboundKeepsEmptyValues) {
  // With security "none" Validate asks for no public key, so a config with just address, port and
  // uuid builds and its empty strings reach the document.
  ProxyCoreConnectionConfig c{.ServerAddress = "198.51.100.4", .ServerPort = 8443, .UUID = "u", .Security = "none"};
  Json doc = build(ProxyCoreBuilder{}, c, std::nullopt);
  EXPECT_EQ(doc["outbounds"][0], Json::parse(R"({"tag":"proxy","protocol":"vless",
      "settings":{"vnext":[{"address":"198.51.100.4","port":8443,"users":[{"id":"u","encryption":"none","flow":""}]}]},
      "streamSettings":{"network":"tcp","security":"none","realitySettings":
        {"serverName":"","fingerprint":"","publicKey":"","shortId":"","spiderX":"/"}}})"));
  EXPECT_FALSE(doc["outbounds"][1].contains("sendThrough"));
  // These objects have "tag" and no "outboundTag", so the helper gives "?" for each and only the
  // count of four is tested.
  EXPECT_EQ(outbounds(doc["outbounds"]).size(), 4u);
}

TEST(ProxyCore, ValidateAndBuildRefuseBadSettings) {
  const ProxyCoreConnectionConfig good = vlessConn();
  struct Case {
    const char* name;
    std::function<void(ProxyCoreConnectionConfig&)> mutate;
    const char* err;  // "" when valid
  };
  // Each case changes a fresh copy of valid settings. The ports 65535 and 65536 test both sides of
  // the upper limit.
  const Case cases[] = {
      {"good", [](auto&) {}, ""},
      {"no address", [](auto& c) { c.ServerAddress = ""; }, "server address is required"},
      {"port 0", [](auto& c) { c.ServerPort = 0; }, "server port is out of range"},
      {"port 65536", [](auto& c) { c.ServerPort = 65536; }, "server port is out of range"},
      {"port 65535", [](auto& c) { c.ServerPort = 65535; }, ""},
      {"no uuid", [](auto& c) { c.UUID = ""; }, "uuid is required"},
      {"reality without key", [](auto& c) { c.PublicKey = ""; }, "reality public key is required"},
      {"REALITY without key",
       [](auto& c) {
         // Validate compares Security with "reality" exactly, so this spelling does not lead to
         // the key check.
         c.Security = "REALITY";
         c.PublicKey = "";
       },
       ""},
      {"first failure wins",
       [](auto& c) {
         c.ServerAddress = "";
         c.UUID = "";
       },
       "server address is required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProxyCoreConnectionConfig c = good;
    tc.mutate(c);
    base::Error v = c.Validate();
    auto doc = desktopBuilder(true, true).Build(c, routingFor("rules"));
    if (std::string(tc.err).empty()) {
      EXPECT_FALSE(v) << v.Message();
      EXPECT_TRUE(doc.has_value());
      continue;
    }
    ASSERT_TRUE(v);
    EXPECT_EQ(v.Message(), tc.err);
    EXPECT_TRUE(IsInvalidConfig(v));
    ASSERT_FALSE(doc.has_value()) << "a document was built";
    EXPECT_EQ(doc.error().Message(), tc.err);
    EXPECT_TRUE(IsInvalidConfig(doc.error()));
  }
}

TEST(ProxyCore, FromServerInfo) {
  api::ServerInfo s = loadServer("server_vless.json");
  auto c = FromServerInfo(s);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->ServerAddress, "ams1.nodes.example");
  EXPECT_EQ(c->ServerPort, 443);
  EXPECT_EQ(c->UUID, "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90");
  EXPECT_EQ(c->Flow, "xtls-rprx-vision");
  EXPECT_EQ(c->Security, "reality");
  EXPECT_EQ(c->Fingerprint, "chrome");
  EXPECT_EQ(c->SNI, "www.cdn-front.example");
  EXPECT_EQ(c->ShortID, "a1b2c3d4");

  // Blank security falls back to the default, while "none" is trimmed and kept since it is not
  // empty.
  s.Config.Security = " ";
  s.Config.Flow = " none ";
  s.Config.Fingerprint = "firefox";
  s.Config.SNI = "";
  c = FromServerInfo(s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Security, "reality");
  EXPECT_EQ(c->Flow, "none");
  EXPECT_EQ(c->Fingerprint, "firefox");
  EXPECT_EQ(c->SNI, "");  // no default

  struct Case {
    const char* name;
    std::function<void(api::ServerInfo&)> mutate;
    const char* err;
  };
  // The first message has two blanks after the colon: one from the format text and one from the
  // untrimmed protocol. A host or uuid of blanks alone counts as missing.
  const Case bad[] = {
      {"wireguard", [](auto& x) { x.Protocol = " WireGuard"; }, "unsupported protocol:  WireGuard"},
      {"empty protocol", [](auto& x) { x.Protocol = ""; }, "unsupported protocol: "},
      {"blank host", [](auto& x) { x.Host = " \t"; }, "server host is required"},
      {"port 0", [](auto& x) { x.Port = 0; }, "server port out of range: 0"},
      {"port 70000", [](auto& x) { x.Port = 70000; }, "server port out of range: 70000"},
      {"blank uuid", [](auto& x) { x.Config.UUID = "  "; }, "vless uuid is required"},
  };
  for (const Case& tc : bad) {
    SCOPED_TRACE(tc.name);
    // Loaded anew for each case, since s was changed above and one case must not carry over into
    // the next.
    api::ServerInfo x = loadServer("server_vless.json");
    tc.mutate(x);
    auto r = FromServerInfo(x);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), tc.err);
  }
}

}  // namespace
}  // namespace ormel::config
