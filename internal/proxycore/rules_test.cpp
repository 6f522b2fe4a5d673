// The document loader, the geo files and the router's matching.

#include <chrono>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/proxycore/core.h"
#include "internal/proxycore/geodata.h"
#include "internal/proxycore/rules.h"
#include "internal/proxycore/testing/support.h"

namespace ormel::proxycore {
namespace {

using nlohmann::json;
using testing::WriteGeoFiles;

// A fresh folder of sample geo files for each test, removed afterwards. gtest builds a new fixture
// object per test, so one test may delete or overwrite geoip.dat and geosite.dat without
// disturbing another. The groups come from WriteGeoFiles, and the expected counts and addresses
// below depend on what it writes.
class GeoDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("proxycore-geo-");
    WriteGeoFiles(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(GeoDir, ListsRoundTripAndGroupsAreFound) {
  auto ip = LoadGeoIP(dir_, "cn");  // codes compare without regard to case
  ASSERT_TRUE(ip) << ip.error();
  ASSERT_EQ(ip->cidrs.size(), 1u);
  EXPECT_EQ(ip->cidrs[0].prefix, 24u);
  auto all = LoadGeoSite(dir_, "cn");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 3u);
  // The part after @ keeps only the domains carrying that attribute: of the three in the group one
  // is left. The group code is upper case here and lower case above, and both find the same group.
  auto ads = LoadGeoSite(dir_, "CN@ads");
  ASSERT_TRUE(ads);
  ASSERT_EQ(ads->size(), 1u);
  EXPECT_EQ((*ads)[0].value, "ads.cn-site.test");

  // The error code tells a missing group (the file was read, the code or attribute has no entry)
  // from a file that could not be read at all.
  struct Case {
    std::function<base::Error()> load;
    const char* code;
  } cases[] = {
      {[&] { return LoadGeoIP(dir_, "zz").error(); }, "geoip_group_unavailable"},
      {[&] { return LoadGeoSite(dir_, "cn@nothing").error(); }, "geosite_group_unavailable"},
      {[&] { return LoadGeoIP(dir_ / "missing", "cn").error(); }, "geoip_unavailable"},
      {[&] { return LoadGeoSite(dir_ / "missing", "cn").error(); }, "geosite_unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.load().Message(), c.code);
}

TEST_F(GeoDir, MalformedFilesAreRefused) {
  // A length that runs past the end, and a truncated varint.
  for (std::string bad : {std::string("\x0a\x10\x0a\x02", 4), std::string("\x0a\xff", 2)}) {
    // In the first input 0x0a opens field 1 as length-delimited and 0x10 announces 16 bytes, but
    // only two follow. In the second, 0xff has its continuation bit set and nothing comes after
    // it. Both parsers must stop there instead of reading on.
    EXPECT_FALSE(ParseGeoIPList(bad));
    EXPECT_FALSE(ParseGeoSiteList(bad));
  }
  // WriteFileAtomic returns an error value that is false on success, so ASSERT_FALSE means the
  // file was written. The file exists but does not parse, which must give geoip_invalid and not
  // the geoip_unavailable of an absent file.
  ASSERT_FALSE(base::WriteFileAtomic(dir_ / "geoip.dat", std::string("\x0a\x10", 2)));
  EXPECT_EQ(LoadGeoIP(dir_, "cn").error().Message(), "geoip_invalid");
  // Unknown fields are skipped, as protocol buffers require.
  std::string withExtra = EncodeGeoIPList({{"US", {{testing::IPv4Bytes("203.0.113.0"), 24}}, false}});
  // The extra field is appended beside the list entry, not inside it. The key 0x10 is field 2
  // shifted left by three with wire type 0, so a parser has to read one varint to get past it.
  withExtra += std::string("\x10\x05", 2);  // field 2, varint 5
  auto l = ParseGeoIPList(withExtra);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)[0].countryCode, "US");
}

// A source reads each file once: after the first reference the files may go, and later
// references still resolve from what was read.
TEST_F(GeoDir, EachFileIsReadOncePerSource) {
  GeoSource geo(dir_);
  ASSERT_TRUE(geo.IP("cn"));
  ASSERT_TRUE(geo.Site("cn"));
  std::filesystem::remove(dir_ / "geoip.dat");
  std::filesystem::remove(dir_ / "geosite.dat");
  // "private" was not asked for while the file existed, so finding it now shows that the source
  // kept the whole parsed list and not just the group it returned first.
  auto ip = geo.IP("private");
  ASSERT_TRUE(ip) << ip.error();
  EXPECT_EQ(ip->cidrs.size(), 3u);
  auto ads = geo.Site("cn@ads");
  ASSERT_TRUE(ads) << ads.error();
  EXPECT_EQ(ads->size(), 1u);
  // A failure is kept too: the file that appears later is not read by this source.
  GeoSource missing(dir_);
  // Both files were removed above, so this first read fails.
  EXPECT_EQ(missing.IP("cn").error().Message(), "geoip_unavailable");
  // With the files back in place, only the remembered failure can explain the second refusal. The
  // new source in the last line reads the same folder successfully.
  WriteGeoFiles(dir_);
  EXPECT_EQ(missing.IP("cn").error().Message(), "geoip_unavailable");
  EXPECT_TRUE(GeoSource(dir_).IP("cn"));
}

// Declared ahead because the tests that follow use it before its definition further down.
json minimalDoc();

// The loader shares one source over all rules: a document with forty references to a large
// file costs about what one reference does.
TEST_F(GeoDir, ManyReferencesParseTheFileOnce) {
  std::vector<GeoIPEntry> big;
  for (int i = 0; i < 20000; ++i) {
    GeoIPEntry e{fmt::format("Z{:05}", i), {}, false};
    // The remainder keeps the second octet between 0 and 249, so each address is valid: i = 251
    // with k = 3 gives 10.1.3.0. Networks repeat across groups, which does no harm because groups
    // are looked up by code.
    for (int k = 0; k < 4; ++k) e.cidrs.push_back({testing::IPv4Bytes(fmt::format("10.{}.{}.0", i % 250, k).c_str()), 24});
    big.push_back(std::move(e));
  }
  // The group the rules ask for stands last, behind 20,000 others, so a search from the front has
  // to pass them all.
  big.push_back({"CN", {{testing::IPv4Bytes("198.51.100.0"), 24}}, false});
  ASSERT_FALSE(base::WriteFileAtomic(dir_ / "geoip.dat", EncodeGeoIPList(big), 0644));
  // Returns the seconds one load takes with the given number of identical geoip rules. Building
  // the document stays outside the measurement, while dumping it to text falls inside. The check
  // is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  auto timed = [&](int references) {
    json doc = minimalDoc();
    doc["routing"]["rules"] = json::array();
    for (int i = 0; i < references; ++i) {
      doc["routing"]["rules"].push_back({{"type", "field"}, {"ip", {"geoip:cn"}}, {"outboundTag", "direct"}});
    }
    auto start = std::chrono::steady_clock::now();
    auto cfg = LoadConfig(doc.dump(), {dir_});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(cfg) << cfg.error();
    return std::chrono::duration<double>(took).count();
  };
  double one = timed(1);
  double forty = timed(40);
  // Comparing two loads on the same machine avoids a fixed time limit. Parsing the file once per
  // rule would bring the ratio near 40, while a shared source keeps it close to 1, so a bound of
  // 10 leaves room for noise.
  EXPECT_LT(forty, one * 10) << "one reference " << one << " s, forty " << forty << " s";
}

// A geosite value that is not UTF-8 could not reach the router as it was read: refused.
TEST_F(GeoDir, NonUTF8GeositeValueIsRefused) {
  // The byte 0xff cannot occur in UTF-8. The damaged value sits next to a valid one and carries an
  // attribute, so it can be reached through the whole group or through the attribute alone.
  std::vector<GeoSiteEntry> site = {
      {"BAD", {{DomainType::kDomain, "ok.test", {}}, {DomainType::kFull, "bad\xff.test", {"ads"}}}},
      {"CN", {{DomainType::kDomain, "cn-site.test", {}}}},
  };
  ASSERT_FALSE(base::WriteFileAtomic(dir_ / "geosite.dat", EncodeGeoSiteList(site), 0644));
  auto load = [&](const char* ref) {
    json doc = minimalDoc();
    // The braces make a JSON array with one string, replacing the domain list of the document's
    // only rule.
    doc["routing"]["rules"][0]["domain"] = {ref};
    return LoadConfig(doc.dump(), {dir_});
  };
  for (const char* ref : {"geosite:bad", "geosite:BAD@ads"}) {
    auto cfg = load(ref);
    ASSERT_FALSE(cfg) << ref;
    EXPECT_NE(cfg.error().Message().find("geosite_invalid"), std::string::npos) << cfg.error();
    EXPECT_NE(cfg.error().Message().find("not UTF-8"), std::string::npos) << cfg.error();
  }
  // The same file still serves its intact group, so a bad value refuses the references that select
  // it and not the whole file.
  EXPECT_TRUE(load("geosite:cn"));
}

// The builder's own document (the golden file of the configuration package) loads.
TEST_F(GeoDir, LoadsTheBuiltDocument) {
  std::filesystem::path golden = std::filesystem::path(ORMEL_SOURCE_DIR) / "internal/config/testdata/vless_rules_lan-true_ks-off.json";
  auto text = base::ReadFile(golden);
  if (!text) GTEST_SKIP() << "no golden document: " << text.error();
  auto cfg = LoadConfig(*text, {dir_});
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->inbounds.size(), 3u);
  EXPECT_EQ(cfg->inbounds[2].tag, "quality-probe");
  EXPECT_EQ(cfg->inbounds[2].port, 10810);
  ASSERT_EQ(cfg->outbounds.size(), 4u);
  EXPECT_EQ(cfg->outbounds[0].stream.security, "reality");
  EXPECT_EQ(cfg->outbounds[0].vnext[0].users[0].flow, "xtls-rprx-vision");
  EXPECT_EQ(cfg->outbounds[1].sendThrough, "192.168.1.23");
  EXPECT_TRUE(cfg->stats);
  EXPECT_TRUE(cfg->policy.statsOutboundDownlink);
  ASSERT_EQ(cfg->app.size(), 1u);
  // The routing section ends up as serialised bytes in the single app entry, so its strategy and
  // rules have to be parsed back before they can be compared.
  auto rc = ParseRouterConfig(cfg->app[0].value);
  ASSERT_TRUE(rc) << rc.error();
  EXPECT_EQ(rc->domainStrategy, "IPIfNonMatch");
  EXPECT_EQ(rc->rules[0].tag, "ormel-quality-probe");
  // The same document without geo files fails on the geo reference.
  auto none = LoadConfig(*text, {dir_ / "missing"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("geosite_unavailable"), std::string::npos) << none.error();
}

// A document that loads as it stands and serves as the base for edits. Other tests reach into it
// by position: outbound 0 is the vless one with reality settings, outbound 1 is "direct", and rule
// 0 has a domain condition and a target. Reordering these makes the edits hit the wrong member.
json minimalDoc() {
  return json::parse(R"({
    "inbounds": [{"tag": "in", "protocol": "socks", "listen": "127.0.0.1", "port": 0, "settings": {"auth": "noauth"}}],
    "outbounds": [{"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": 443,
        "users": [{"id": "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
        "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {"serverName": "cdn.example",
        "fingerprint": "chrome", "publicKey": "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8", "shortId": "a1b2c3d4", "spiderX": "/"}}},
      {"tag": "direct", "protocol": "freedom"}],
    "routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "domain": ["full:x.test"], "outboundTag": "direct"}]}
  })");
}

// Each case with an edit spoils one part of the accepted document and names a fragment the error
// must contain. Several values lie just past a limit: prefix 33 exceeds the 32 bits of an IPv4
// address, and port range 80-70 ends before it starts.
TEST_F(GeoDir, RefusesWhatItCannotRun) {
  struct Case {
    const char* name;
    // Null for the case that is not a JSON document and so cannot be made by editing one.
    std::function<void(json&)> edit;
    const char* fragment;
  } cases[] = {
      {"not json", nullptr, "not valid JSON"},
      {"unknown inbound", [](json& d) { d["inbounds"][0]["protocol"] = "vmess"; }, "unknown protocol"},
      {"socks password", [](json& d) { d["inbounds"][0]["settings"]["auth"] = "password"; }, "unsupported socks auth"},
      {"port range", [](json& d) { d["inbounds"][0]["port"] = 70000; }, "port out of range"},
      {"short public key", [](json& d) { d["outbounds"][0]["streamSettings"]["realitySettings"]["publicKey"] = "abc"; }, "invalid publicKey"},
      {"odd short id", [](json& d) { d["outbounds"][0]["streamSettings"]["realitySettings"]["shortId"] = "abc"; }, "invalid shortId"},
      {"unknown fingerprint", [](json& d) { d["outbounds"][0]["streamSettings"]["realitySettings"]["fingerprint"] = "netscape"; }, "unknown fingerprint"},
      {"tls", [](json& d) { d["outbounds"][0]["streamSettings"]["security"] = "tls"; }, "unsupported security"},
      {"websocket", [](json& d) { d["outbounds"][0]["streamSettings"]["network"] = "ws"; }, "unsupported network"},
      {"bad uuid", [](json& d) { d["outbounds"][0]["settings"]["vnext"][0]["users"][0]["id"] = "nope"; }, "invalid user id"},
      {"unknown flow", [](json& d) { d["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"] = "xtls-rprx-direct"; }, "unsupported flow"},
      {"duplicate tag", [](json& d) { d["outbounds"][1]["tag"] = "proxy"; }, "duplicate tag"},
      {"send through", [](json& d) { d["outbounds"][1]["sendThrough"] = "eth0"; }, "sendThrough"},
      {"balancer", [](json& d) { d["routing"]["balancers"] = json::array({{{"tag", "b"}}}); }, "balancers are not supported"},
      {"rule without fields", [](json& d) { d["routing"]["rules"][0] = {{"type", "field"}, {"outboundTag", "direct"}}; }, "no effective fields"},
      {"rule without target", [](json& d) { d["routing"]["rules"][0].erase("outboundTag"); }, "neither outboundTag"},
      {"external list", [](json& d) { d["routing"]["rules"][0]["domain"] = {"ext:custom.dat:x"}; }, "external resource"},
      {"bad regexp", [](json& d) { d["routing"]["rules"][0]["domain"] = {"regexp:("}; }, "invalid regexp"},
      {"bad cidr", [](json& d) { d["routing"]["rules"][0]["ip"] = {"10.0.0.0/33"}; }, "invalid IP"},
      {"geosite in ip", [](json& d) { d["routing"]["rules"][0]["ip"] = {"geosite:cn"}; }, "invalid IP"},
      {"missing geoip group", [](json& d) { d["routing"]["rules"][0]["ip"] = {"geoip:zz"}; }, "geoip_group_unavailable"},
      {"bad port", [](json& d) { d["routing"]["rules"][0]["port"] = "80-70"; }, "invalid port"},
      {"bad network", [](json& d) { d["routing"]["rules"][0]["network"] = "sctp"; }, "unknown network"},
      {"bad attrs", [](json& d) { d["routing"]["rules"][0]["attrs"] = {{":path", "("}}; }, "invalid attrs"},
  };
  // The unedited document has to load first; otherwise the refusals below could come from the base
  // and not from the edit.
  auto ok = LoadConfig(minimalDoc().dump(), {dir_});
  ASSERT_TRUE(ok) << ok.error();
  for (const auto& c : cases) {
    std::string text = "{not json";
    if (c.edit) {
      // A new copy for each case, so edits do not add up.
      json d = minimalDoc();
      c.edit(d);
      text = d.dump();
    }
    auto r = LoadConfig(text, {dir_});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.fragment), std::string::npos) << c.name << ": " << r.error();
  }
}

// A router over rules given as JSON, with a resolver that knows a few test names.
struct RouterFixture {
  std::unique_ptr<Instance> inst;
  // Declared after the instance it comes from, so it is released first.
  std::shared_ptr<Router> router;

  // Loads a document with the three outbounds the rules may name, then builds an instance from it
  // without inbounds. Only the chosen tag is compared, so "proxy" can be a blackhole. Failures are
  // thrown because a gtest ASSERT cannot be used in a constructor; the exception fails the test.
  RouterFixture(const std::filesystem::path& geo, const std::string& strategy, json rules) {
    json doc = {{"outbounds", json::array({{{"tag", "proxy"}, {"protocol", "blackhole"}},
                                           {{"tag", "direct"}, {"protocol", "freedom"}},
                                           {{"tag", "block"}, {"protocol", "blackhole"}}})},
                {"routing", {{"domainStrategy", strategy}, {"rules", rules}}}};
    auto cfg = LoadConfig(doc.dump(), {geo});
    if (!cfg) throw std::runtime_error(cfg.error().Message());
    InstanceOptions o;
    o.threads = 1;
    // Fixed answers keep the lookups off the network. One name leads to an address in the sample
    // "cn" group, one to a private address, and any other name fails like an unknown host.
    o.resolver = [](const std::string& host) -> base::Result<std::vector<base::Addr>> {
      if (host == "cn-resolved.test") return std::vector<base::Addr>{*base::ParseAddr("198.51.100.9")};
      if (host == "private-resolved.test") return std::vector<base::Addr>{*base::ParseAddr("10.1.2.3")};
      return base::Fail(base::errors::New("no such host"));
    };
    auto i = Instance::New(*cfg, o);
    if (!i) throw std::runtime_error(i.error().Message());
    inst = std::move(*i);
    router = inst->GetRouter();
  }

  // Returns the outbound tag the router picks for one connection, or "(none)" when PickRoute gives
  // no route, whatever the reason.
  std::string Pick(std::string host, uint16_t port = 443, std::string inbound = "local-socks-proxy", Network net = Network::kTCP) {
    RoutingContext ctx;
    ctx.inboundTag = std::move(inbound);
    ctx.target.network = net;
    ctx.target.port = port;
    // A host that parses as an address fills only the IP, any other only the domain, so domain
    // rules and address rules each see the kind of target they are meant for.
    if (auto a = base::ParseAddr(host)) {
      ctx.target.ip = *a;
    } else {
      ctx.target.domain = host;
    }
    auto r = testing::RunSync(router->PickRoute(ctx));
    return r ? r->outboundTag : "(none)";
  }
};

TEST_F(GeoDir, RulesMatchInOrder) {
  json rules = json::parse(R"([
    {"type": "field", "inboundTag": ["quality-probe"], "outboundTag": "proxy", "ruleTag": "probe"},
    {"type": "field", "port": "53", "outboundTag": "block"},
    {"type": "field", "domain": ["full:exact.test"], "outboundTag": "direct"},
    {"type": "field", "domain": ["domain:suffix.test"], "outboundTag": "direct"},
    {"type": "field", "domain": ["keyword:kw-"], "outboundTag": "block"},
    {"type": "field", "domain": ["regexp:^r[0-9]+\\.rx\\.test$"], "outboundTag": "direct"},
    {"type": "field", "domain": ["plainsub"], "outboundTag": "block"},
    {"type": "field", "domain": ["geosite:cn@ads"], "outboundTag": "block"},
    {"type": "field", "domain": ["geosite:cn"], "outboundTag": "direct"},
    {"type": "field", "ip": ["geoip:private", "203.0.113.7"], "outboundTag": "direct"},
    {"type": "field", "ip": ["geoip:cn"], "outboundTag": "direct"},
    {"type": "field", "port": "8000-8100,9999", "network": "tcp", "outboundTag": "block"},
    {"type": "field", "network": "udp", "outboundTag": "block"}
  ])");
  RouterFixture f(dir_, "IPIfNonMatch", rules);
  struct Case {
    std::string host;
    uint16_t port;
    const char* want;
  } cases[] = {
      {"exact.test", 443, "direct"},
      {"sub.exact.test", 443, "(none)"},  // full: is not a suffix
      {"suffix.test", 443, "direct"},
      {"a.b.suffix.test", 443, "direct"},
      {"notsuffix.test", 443, "(none)"},  // a suffix matches at a label boundary only
      {"EXACT.test", 443, "direct"},      // names compare without regard to case
      {"my-kw-site.example", 443, "block"},
      {"r42.rx.test", 443, "direct"},
      {"www.plainsub.example", 443, "block"},
      {"ads.cn-site.test", 443, "block"},
      {"www.cn-site.test", 443, "direct"},
      {"re7.test", 443, "direct"},  // the geosite regex entry
      {"10.9.9.9", 443, "direct"},
      {"127.0.0.1", 443, "direct"},
      {"::1", 443, "direct"},
      {"203.0.113.7", 443, "direct"},
      {"203.0.113.8", 443, "(none)"},
      {"198.51.100.200", 443, "direct"},
      {"cn-resolved.test", 443, "direct"},       // IPIfNonMatch: resolved, then the geoip rule
      {"private-resolved.test", 443, "direct"},  // geoip:private after the lookup
      {"unknown.test", 443, "(none)"},
      {"anything.test", 53, "block"},
      {"anything.test", 8050, "block"},
      {"anything.test", 9999, "block"},
      {"anything.test", 8101, "(none)"},
  };
  // These run with Pick's default inbound and TCP, so neither the inbound rule at the top nor the
  // UDP rule at the end can decide them. The two checks after the loop cover those.
  for (const auto& c : cases) EXPECT_EQ(f.Pick(c.host, c.port), c.want) << c.host << ":" << c.port;
  EXPECT_EQ(f.Pick("x.test", 443, "quality-probe"), "proxy");
  EXPECT_EQ(f.Pick("x.test", 443, "local-socks-proxy", Network::kUDP), "block");

  // AsIs never looks a name up.
  RouterFixture asIs(dir_, "AsIs", rules);
  // The same rules and resolver gave "direct" for this name under IPIfNonMatch, so the different
  // result comes from the strategy alone.
  EXPECT_EQ(asIs.Pick("cn-resolved.test"), "(none)");
}

TEST_F(GeoDir, ReverseGeoIPAndRuleEditing) {
  json rules = json::parse(R"([
    {"type": "field", "ruleTag": "not-cn", "ip": ["geoip:!cn"], "outboundTag": "proxy"},
    {"type": "field", "ruleTag": "rest", "network": "tcp,udp", "outboundTag": "direct"}
  ])");
  RouterFixture f(dir_, "AsIs", rules);
  EXPECT_EQ(f.Pick("8.8.8.8"), "proxy");
  EXPECT_EQ(f.Pick("198.51.100.1"), "direct");
  ASSERT_FALSE(f.router->RemoveRule("not-cn"));
  EXPECT_EQ(f.Pick("8.8.8.8"), "direct");
  EXPECT_TRUE(f.router->RemoveRule("not-cn"));  // gone already
  RouterConfig extra;
  GeoSource geo(dir_);
  // The explicit string_view picks the text overload of ParseRule; a bare literal would convert
  // equally well to a json value and make the call ambiguous.
  extra.rules.push_back(*ParseRule(std::string_view(R"({"type":"field","ip":["8.8.8.8"],"outboundTag":"block"})"), geo));
  ASSERT_FALSE(f.router->AddRule(RouterConfigMessage(extra), false));
  // "rest" takes both TCP and UDP, so a rule placed behind it would never be reached. Getting
  // "block" shows that AddRule with false does not leave the new rule behind the old one.
  EXPECT_EQ(f.Pick("8.8.8.8"), "block");
}

// Rules survive their serialised form: the router built from the bytes decides the same.
TEST_F(GeoDir, RouterConfigRoundTrips) {
  GeoSource geo(dir_);
  // The members use different accepted spellings: a port range as text, a port as a number,
  // networks as an array and inbound tags as one comma-separated string.
  auto r = ParseRule(std::string_view(R"({"type":"field","ruleTag":"t","domain":["domain:a.test","geosite:cn"],
      "ip":["10.0.0.0/8","::1","geoip:!cn"],"sourceIP":["127.0.0.1"],"port":"1-100","sourcePort":7,"network":["udp"],
      "inboundTag":"a,b","user":["u"],"protocol":["tls"],"attrs":{":method":"GET"},"outboundTag":"direct"})"), geo);
  ASSERT_TRUE(r) << r.error();
  RouterConfig cfg;
  cfg.domainStrategy = "IPOnDemand";
  cfg.rules.push_back(*r);
  auto back = ParseRouterConfig(SerializeRouterConfig(cfg));
  ASSERT_TRUE(back) << back.error();
  // RoutingRule has no equality operator, so the two serialised forms are compared. A member lost
  // while parsing the bytes would be missing from the second form.
  EXPECT_EQ(SerializeRouterConfig(*back), SerializeRouterConfig(cfg));
  ASSERT_EQ(back->rules.size(), 1u);
  EXPECT_EQ(back->rules[0].inboundTags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back->rules[0].ip.size(), 2u);
  EXPECT_TRUE(back->rules[0].ip[0].reverseMatch);  // the geoip group, then the plain CIDRs
  EXPECT_FALSE(ParseRouterConfig("{}"));
}

}  // namespace
}  // namespace ormel::proxycore
