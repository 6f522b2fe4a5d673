/*
 * Tests a change of routing on a running proxy, without a restart. The engine tests start a
 * loopback document, pass UpdateRouting the same document with another routing section, and judge
 * the outcome by connections at the VLESS server, byte counters and RoutingState. The remaining
 * tests start no engine and check the routing summary, the wrapper message with its router, and
 * the comparison of two documents apart from their routing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/service/engine/swappable_router.h"
#include "internal/service/engine/testing/fixture.h"
#include "internal/base/testing/values.h"

namespace ormel::service::engine {
namespace {

using testing::EngineFixture;
using testing::eventually;
using testing::json;
using testing::Sock;
using testing::SourceServer;

using base::testing::kBg;

class RoutingUpdateTest : public EngineFixture {
 protected:
  // The running document with the routing of the same-named golden of another mode.
  std::string withRoutingOf(const json& running, const std::string& golden) {
    // Replacing nothing but the routing keeps the candidate within the scope that UpdateRouting
    // accepts.
    json d = running;
    d["routing"] = testing::goldenDocument(golden)["routing"];
    return d.dump();
  }
  // Whether a new connection to the source goes through the VLESS server.
  bool proxied() {
    // The count is compared exactly, so no other client may use the VLESS server during the call;
    // the swap test joins its traffic thread first. A failed download also gives false, so that
    // test follows its negative check with a download of its own.
    uint64_t before = vless_->Accepted();
    if (download("local-socks-proxy", 64) != 64) return false;
    return vless_->Accepted() == before + 1;
  }
};

// Under traffic: a target goes through the proxy before and directly after, no inbound is
// bound again, an open connection keeps its route, and the routing summary changes.
TEST_F(RoutingUpdateTest, SwapsRoutingUnderTraffic) {
  json running = loopbackDocument();
  auto& e = newEngine();
  ASSERT_FALSE(e.Start(kBg, {running.dump(), "n", ""}).second);
  proxycore::Instance* inst = e.instanceForTest();
  uint16_t socks = inboundPort("local-socks-proxy");
  auto before = e.RoutingState(kBg);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->ConfigDigest, base::Sha256Hex(running.dump()));
  EXPECT_EQ(before->DefaultOutbound, "proxy");
  EXPECT_TRUE(before->Sniffing);
  EXPECT_TRUE(proxied());

  // The inbound answers the SOCKS request before it routes the connection, so the open
  // connection has its route only once the VLESS server has its request; a route picked later
  // would also count as a proxied connection made after the swap.
  const uint64_t acceptedBefore = vless_->Accepted();
  Sock open = proxycore::testing::SocksConnect(socks, testing::kSourceHost, source_.Port());
  ASSERT_TRUE(open.Ok());
  ASSERT_TRUE(eventually([&] { return vless_->Accepted() == acceptedBefore + 1; }));

  // Traffic on other connections while the routing changes.
  std::atomic<bool> stop{false};
  // A download of any other length than 4,096 bytes is a failure, so a connection cut short by the
  // swap shows up here.
  std::atomic<int> failures{0};
  std::thread traffic([&] {
    while (!stop) {
      if (download("local-socks-proxy", 4'096) != 4'096) ++failures;
    }
  });
  ASSERT_TRUE(eventually([&] { return e.ProxyDownlink(kBg).value_or(0) > 0; }));

  std::string candidate = withRoutingOf(running, "vless_direct_lan-true_ks-off.json");
  ASSERT_FALSE(e.UpdateRouting(kBg, candidate));
  stop = true;
  traffic.join();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_FALSE(proxied());
  EXPECT_EQ(download("local-socks-proxy", 1'000), 1'000u);
  EXPECT_EQ(e.instanceForTest(), inst);
  EXPECT_EQ(inboundPort("local-socks-proxy"), socks);
  auto after = e.RoutingState(kBg);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->ConfigDigest, base::Sha256Hex(candidate));
  EXPECT_EQ(after->DefaultOutbound, "direct");
  EXPECT_EQ(after->RuleCount, static_cast<int>(json::parse(candidate)["routing"]["rules"].size()));

  // The connection opened before the swap still goes through the proxy.
  uint64_t payload = e.ProxyDownlink(kBg).value_or(0);
  // The traffic thread has ended and new connections go direct, so this reply is the one proxied
  // transfer. ProxyDownlink must grow by exactly 20,000, which it would not if the open connection
  // had changed its route.
  ASSERT_TRUE(open.Write(SourceServer::Request(20'000)));
  EXPECT_EQ(open.Read(20'000).size(), 20'000u);
  EXPECT_TRUE(eventually([&] { return e.ProxyDownlink(kBg).value_or(0) == payload + 20'000; }));

  // And back: the probe rule still points at the probe outbound after a swap.
  ASSERT_FALSE(e.UpdateRouting(kBg, running.dump()));
  EXPECT_TRUE(proxied());
  // Since payload was read, the proxy carried 20,000 bytes on the open connection and 64 in
  // proxied() after the swap back. Waiting for this sum lets the counter settle before recv is
  // taken.
  const uint64_t payloadNow = payload + 20'000 + 64;
  ASSERT_TRUE(eventually([&] { return e.ProxyDownlink(kBg).value_or(0) == payloadNow; }));
  const uint64_t recv = e.Stats(kBg).BytesRecv;
  // Probe bytes add 2,000 to the overall BytesRecv but must stay out of ProxyDownlink.
  ASSERT_EQ(download("quality-probe", 2'000), 2'000u);
  EXPECT_TRUE(eventually([&] { return e.Stats(kBg).BytesRecv == recv + 2'000; }));
  EXPECT_EQ(e.ProxyDownlink(kBg).value_or(0), payloadNow);
}

// Every refusal of an update leaves the old routing answering.
TEST_F(RoutingUpdateTest, RefusalsKeepTheOldRouting) {
  json running = loopbackDocument();
  const std::string direct = withRoutingOf(running, "vless_direct_lan-true_ks-off.json");
  auto& e = newEngine();
  // Before Start there is no routing to replace, so even a good candidate is refused.
  EXPECT_EQ(e.UpdateRouting(kBg, direct), ErrNotConnected);
  ASSERT_FALSE(e.Start(kBg, {running.dump(), "n", ""}).second);
  const auto state = e.RoutingState(kBg);

  json port = json::parse(direct);
  port["inbounds"][0]["port"] = 12345;
  json target = running;
  // This differs from the running document in routing alone, so it passes the scope check and
  // fails later, because the rule's target tag matches no outbound.
  target["routing"]["rules"] = json::array({{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "nowhere"}}});
  json geo = running;
  geo["routing"]["rules"].push_back({{"type", "field"}, {"geoip", "cn"}, {"ip", json::array({"geoip:zz"})}, {"outboundTag", "direct"}});
  json listRouting = running;
  // sameExceptRouting wants an object on both sides, so an array is a scope mismatch and not an
  // invalid candidate.
  listRouting["routing"] = json::array();
  json reordered = json::parse(direct);  // members in another order and with white space: same scope
  std::string spaced = " " + reordered.dump(2) + "\n";

  struct Case {
    const char* name;
    std::string candidate;
    base::Error want;
    std::string text;  // the whole text, when checked
  };
  // want is matched by kind through errors::Is, while text pins the full message; an empty text
  // leaves the message unchecked.
  const std::vector<Case> cases = {
      {"inbound port changed", port.dump(), ErrCandidateScopeMismatch, "candidate_scope_mismatch"},
      {"routing not an object", listRouting.dump(), ErrCandidateScopeMismatch, "candidate_scope_mismatch"},
      {"not JSON", "{broken", ErrCandidateScopeMismatch, "candidate_scope_mismatch"},
      {"unknown outbound", target.dump(), ErrCandidateInvalid, "candidate_invalid: routing_target_invalid"},
      {"unknown geo group", geo.dump(), ErrCandidateInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = e.UpdateRouting(kBg, c.candidate);
    EXPECT_TRUE(base::errors::Is(err, c.want)) << err;
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text);
    }
    // The state was captured right after Start, so a change left behind by an earlier case would
    // show up as well.
    EXPECT_EQ(e.RoutingState(kBg), state);
  }
  {
    auto [ctx, cancel] = base::WithCancel(kBg);
    cancel();
    EXPECT_EQ(e.UpdateRouting(ctx, direct), base::Canceled);
  }
  base::Error refused = base::errors::New("refused by test");
  // The second hook makes the commit step fail. Its error comes back wrapped: errors::Is finds
  // ErrCommitFailed, and the hook's own text follows the prefix.
  e.WithUpdateHooks(nullptr, [&] { return refused; });
  base::Error err = e.UpdateRouting(kBg, direct);
  EXPECT_TRUE(base::errors::Is(err, ErrCommitFailed)) << err;
  EXPECT_EQ(err.Message(), "commit_failed: refused by test");
  EXPECT_EQ(e.RoutingState(kBg), state);
  EXPECT_TRUE(proxied());

  // White space and member order alone are no scope change.
  e.WithUpdateHooks(nullptr, nullptr);
  // The hooks had to be cleared first, or the refusing one would turn this update down too.
  EXPECT_FALSE(e.UpdateRouting(kBg, spaced));
  EXPECT_EQ(e.RoutingState(kBg)->DefaultOutbound, "direct");
  EXPECT_FALSE(proxied());
}

// A stop while the candidate router is built makes the update stale.
TEST_F(RoutingUpdateTest, StopDuringUpdateIsStale) {
  json running = loopbackDocument();
  auto& e = newEngine();
  ASSERT_FALSE(e.Start(kBg, {running.dump(), "n", ""}).second);
  // The first hook ends the session while UpdateRouting is still at work. The update must then
  // give up instead of bringing routing back for a session that is gone.
  e.WithUpdateHooks([&] { (void)e.Stop(kBg, {"user"}); }, nullptr);
  EXPECT_EQ(e.UpdateRouting(kBg, withRoutingOf(running, "vless_direct_lan-true_ks-off.json")), ErrStaleSession);
  EXPECT_EQ(e.Status(kBg).Status, "disconnected");
  EXPECT_FALSE(e.RoutingState(kBg).has_value());
}

TEST(RoutingExecution, Summary) {
  struct Case {
    const char* name;
    json doc;
    std::string defaultOutbound;
    int rules;
    bool sniffing;
  };
  json sniff = {{"enabled", true}, {"routeOnly", true}};
  json noRoute = {{"enabled", true}, {"routeOnly", false}};
  // In the catch-all row the first rule has a port and is passed over, the second sets direct
  // ahead of outbound a, and the third is not considered, yet RuleCount is 3. Sniffing needs both
  // flags on each local inbound, so routeOnly false on the HTTP one gives false. The quality-probe
  // inbound is ignored: it neither spoils the sniffing row nor makes the last row true.
  const std::vector<Case> cases = {
      {"empty", json::object(), "", 0, false},
      {"first outbound", {{"outbounds", json::array({{{"tag", "a"}}, {{"tag", "b"}}})}}, "a", 0, false},
      {"catch-all",
       {{"outbounds", json::array({{{"tag", "a"}}})},
        {"routing",
         {{"rules", json::array({{{"type", "field"}, {"network", "tcp,udp"}, {"port", "53"}, {"outboundTag", "x"}},
                                 {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "direct"}},
                                 {{"network", "tcp,udp"}, {"outboundTag", "proxy"}}})}}}},
       "direct", 3, false},
      {"catch-all without outbounds",
       {{"routing", {{"rules", json::array({{{"network", "tcp,udp"}, {"ruleTag", "t"}, {"outboundTag", "block"}}})}}}},
       "block", 1, false},
      {"sniffing", {{"inbounds", json::array({{{"tag", "local-socks-proxy"}, {"sniffing", sniff}}, {{"tag", "quality-probe"}}})}}, "", 0, true},
      {"http not route-only",
       {{"inbounds", json::array({{{"tag", "local-socks-proxy"}, {"sniffing", sniff}},
                                  {{"tag", "local-http-proxy"}, {"sniffing", noRoute}}})}},
       "", 0, false},
      {"no local inbound", {{"inbounds", json::array({{{"tag", "quality-probe"}, {"sniffing", sniff}}})}}, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = routingExecution(c.doc.dump());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->DefaultOutbound, c.defaultOutbound);
    EXPECT_EQ(r->RuleCount, c.rules);
    EXPECT_EQ(r->Sniffing, c.sniffing);
    EXPECT_EQ(r->ConfigDigest, base::Sha256Hex(c.doc.dump()));
  }
  EXPECT_FALSE(routingExecution("{broken").has_value());
}

TEST(SwappableRouter, WrapperMessageAndRefusals) {
  ASSERT_FALSE(RegisterSwappableRouter());
  EXPECT_FALSE(RegisterSwappableRouter());  // once per process; later calls only report
  proxycore::Config cfg;
  // Having no router settings is a plain false for the installer, but an error for the function
  // that must return them.
  EXPECT_EQ(installSwappableRouter(cfg), false);
  EXPECT_EQ(nativeRouterConfig(cfg).error().Message(), "routing config missing");
  proxycore::RouterConfig rc;
  rc.domainStrategy = "AsIs";
  cfg.app.push_back(proxycore::RouterConfigMessage(rc));
  ASSERT_EQ(installSwappableRouter(cfg), true);
  ASSERT_EQ(cfg.app.size(), 1u);
  EXPECT_EQ(cfg.app[0].type, "ormel.engine.SwappableRouterConfig");
  // Field 1 (bytes) holds the core's settings untouched: tag 0x0a, length, bytes.
  const std::string inner = proxycore::SerializeRouterConfig(rc);
  ASSERT_GT(cfg.app[0].value.size(), inner.size());
  // The tag is the field number shifted left by three, joined with wire type 2 for
  // length-delimited data: (1 << 3) | 2 = 10 = 0x0a.
  EXPECT_EQ(cfg.app[0].value[0], '\x0a');
  EXPECT_TRUE(cfg.app[0].value.ends_with(inner));

  // Stores the callbacks that ask for the core's features and never runs them, so the router under
  // test has neither dependencies nor an active router.
  class NoDeps final : public proxycore::InstanceContext {
   public:
    void RequireFeatures(Dependencies fn) override { fns.push_back(std::move(fn)); }
    std::vector<Dependencies> fns;
  } ctx;
  EXPECT_EQ(createSwappableRouter(ctx, {"other.Type", ""}).error().Message(), "unsupported dynamic config");
  auto made = createSwappableRouter(ctx, cfg.app[0]);
  ASSERT_TRUE(made.has_value());
  auto router = std::dynamic_pointer_cast<swappableRouter>(*made);
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(ctx.fns.size(), 1u);
  EXPECT_EQ(router->build(rc).error().Message(), "router dependencies are not ready");
  EXPECT_EQ(router->AddRule(cfg.app[0], true), ErrNonDestructiveUpdateUnavailable);
  EXPECT_EQ(router->RemoveRule("x"), ErrNonDestructiveUpdateUnavailable);
  proxycore::RoutingContext rctx;
  // PickRoute is a coroutine, so RunSync drives it to its result; with nothing committed, there is
  // no router to ask.
  auto pick = proxycore::testing::RunSync(router->PickRoute(rctx));
  ASSERT_FALSE(pick.has_value());
  EXPECT_EQ(pick.error(), proxycore::ErrNoRoute);
}

// The first pair differs in spacing, member order, routing content and the spelling of 1, and
// still matches. The third and fourth pairs are equal texts, refused because routing is missing or
// an array; the last fails because the top level is no object.
TEST(SameExceptRouting, Table) {
  EXPECT_TRUE(sameExceptRouting(R"({"a":1,"routing":{}})", R"({ "routing" : {"rules":[]}, "a" : 1.0 })"));
  EXPECT_FALSE(sameExceptRouting(R"({"a":1,"routing":{}})", R"({"a":2,"routing":{}})"));
  EXPECT_FALSE(sameExceptRouting(R"({"a":1})", R"({"a":1})"));
  EXPECT_FALSE(sameExceptRouting(R"({"routing":[]})", R"({"routing":[]})"));
  EXPECT_FALSE(sameExceptRouting("[]", "[]"));
}

}  // namespace
}  // namespace ormel::service::engine
