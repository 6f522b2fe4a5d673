// Live routing into a real tunnel: the App over ormeld installed as the service, the real
// proxy-core engine, ormel-tun2socks and ormel-vlessserver in namespaces the test makes. Needs
// root, /dev/net/tun, ip and curl; under CI=true a machine without them fails.

#include <gtest/gtest.h>

#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/desktop/connection/routing_live.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/service_netns.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
// A page server of the far side at a public address: a private one meets the LAN rules, which
// come before the user's.
constexpr const char* kPageAddr = "203.0.113.80";

std::string pageURL(size_t n) { return fmt::format("http://{}:{}/{}", kPageAddr, service::testing::kWebPort, n); }

TEST(AppRoutingNetns, LiveRoutingIntoTheInstalledServicesTunnel) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  service::testing::TunnelNamespaces net("rt");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  ASSERT_FALSE(net.AddPageServer(kPageAddr)) << "set-up";
  auto child = net.RunOnClientSide({"--gtest_filter=AppRoutingNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_APP_SERVICE_CHILD=1"});
  EXPECT_EQ(base::testing::ChildRunFailure(child), "");
}

base::Json rule(const char* outbound) {
  return base::Json{{"ip", {std::string(kPageAddr) + "/32"}}, {"outboundTag", outbound}};
}

class RoutingChild {
 public:
  base::Error Start() {
    if (auto e = s.Start({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN})) return e;
    s.fb.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{"routing_enabled":true}})"));
    (void)s.app->RefreshAppConfig(base::Background());
    if (!s.app->AppConfig()->Flags().RoutingEnabled) return base::errors::New("routing is not enabled");
    return {};
  }
  base::Result<base::OrderedJson> call(std::string_view op, const base::Json& args) { return dt::CallBound(*s.app, op, args); }
  base::Result<base::OrderedJson> save(const base::Json& rules) {
    return call("SaveRoutingPreferences",
                base::Json::array({{{"mode", "rules"}, {"selectedTemplateId", "bypass-cn"}, {"userRules", rules}}}));
  }
  // The digest of the rules-mode choice with these front-end rules.
  static std::string digestOf(const base::Json& rules) {
    std::vector<RoutingRuleOutput> in;
    for (const auto& r : rules) {
      RoutingRuleOutput o;
      EXPECT_FALSE(DecodeJson(r, o, "rule"));
      in.push_back(o);
    }
    const auto stored = routingRulesInput(in);
    return routingPreferencesDigest("rules", "bypass-cn", stored.empty() ? nullptr : &stored);
  }
  // A page of n bytes by curl; through the TUN, or straight through the proxy core's inbound.
  base::Result<std::string> fetch(size_t n, bool viaSocks = false) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-o", s.machine.dir + "/page"};
    if (viaSocks) argv.insert(argv.end(), {"--socks5", "127.0.0.1:10808"});
    argv.push_back(pageURL(n));
    if (auto r = service::testing::runChecked(argv); !r) return base::Fail(r.error());
    return base::ReadFile(s.machine.dir + "/page").value_or("");
  }
  uint64_t proxied() {
    auto t = s.app->IPC().GetTrafficStats(base::Background());
    return t ? t->bytesRecv : 0;
  }
  ipc::StatusResult status() { return s.app->IPC().GetStatus(base::Background()).value_or(ipc::StatusResult{}); }
  base::Error setKillSwitch(bool on) {
    auto settings = s.app->GetDesktopSettings(base::Background());
    if (!settings) return settings.error();
    settings->KillSwitchEnabled = on;
    auto saved = s.app->SaveDesktopSettings(base::Background(), *settings);
    return saved ? base::Error{} : saved.error();
  }

  dt::ServiceNetnsApp s;
};

void expectApplied(const base::Result<base::OrderedJson>& out, const std::string& digest) {
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->contains("pendingReason")) << *out;
  ASSERT_TRUE(out->contains("applied")) << *out;
  EXPECT_EQ((*out)["applied"]["preferencesDigest"], digest);
}

TEST(AppRoutingNetnsChild, DISABLED_SwapsUnderTrafficAndFollowsTheKillSwitch) {
  ASSERT_TRUE(std::getenv("ORMEL_APP_SERVICE_CHILD")) << "runs only inside the test's namespace";
  RoutingChild c;
  ASSERT_FALSE(c.Start());

  // Rules mode before the connect: the start carries the selection, the first of the run.
  const base::Json none = base::Json::array();
  ASSERT_TRUE(c.save(none));
  auto connected = c.call("ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error() << c.s.machine.serviceLog();
  ipc::StatusResult st = c.status();
  ASSERT_TRUE(st.routing) << "the service confirmed the start's routing";
  EXPECT_EQ(st.routing->version, 1u);
  EXPECT_EQ(st.routing->requestId, "routing-1");
  EXPECT_EQ(st.routing->preferencesDigest, RoutingChild::digestOf(none));
  ASSERT_FALSE(service::testing::RouteThroughTUN());
  ASSERT_TRUE(c.fetch(1000));

  // A rule that blocks the page host, live: the page is gone, the tunnel is not.
  const base::Json blocking = base::Json::array({rule("block")});
  expectApplied(c.save(blocking), RoutingChild::digestOf(blocking));
  EXPECT_FALSE(c.fetch(1000)) << "the page host is blocked";
  // Sent to the proxy instead: curl gets the page again.
  const base::Json proxied = base::Json::array({rule("proxy")});
  auto out = c.save(proxied);
  expectApplied(out, RoutingChild::digestOf(proxied));
  EXPECT_EQ((*out)["applied"]["sessionId"], st.attemptId);
  auto page = c.fetch(1000);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(*page == proxycore::testing::Pattern(1000));

  // A download running across a swap ends byte-exact: its reader holds it open over the swap.
  constexpr size_t kDownload = 16u << 20;
  auto sock = proxycore::testing::Sock::Connect(service::testing::kWebPort, kPageAddr, 20000);
  ASSERT_TRUE(sock.Ok());
  ASSERT_TRUE(sock.Write(fmt::format("GET /{} HTTP/1.1\r\nHost: page\r\n\r\n", kDownload)));
  std::string got = sock.Read(1u << 20);
  ASSERT_EQ(got.size(), 1u << 20);
  const base::Json more = base::Json::array({rule("proxy"), {{"domain", {"full:other.example"}}, {"outboundTag", "block"}}});
  expectApplied(c.save(more), RoutingChild::digestOf(more));
  got += sock.ReadAll();
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(got.substr(body + 4) == proxycore::testing::Pattern(kDownload))
      << "the download across the swap differs (" << got.size() - body - 4 << " bytes)";

  // The kill switch sends "direct" through the tunnel; once it is off, the service cannot know
  // which rules were direct: the App sends its routing again, and direct is direct once more.
  const base::Json direct = base::Json::array({rule("direct")});
  expectApplied(c.save(direct), RoutingChild::digestOf(direct));
  ASSERT_FALSE(c.setKillSwitch(true));
  EXPECT_EQ(c.status().status, "connected");
  uint64_t before = c.proxied();
  page = c.fetch(256u << 10, true);
  ASSERT_TRUE(page) << page.error();
  EXPECT_GE(c.proxied() - before, 256u << 10) << "with the kill switch on, the page came through the VLESS server";

  ASSERT_FALSE(c.setKillSwitch(false));
  st = c.status();
  EXPECT_EQ(st.status, "connected");
  ASSERT_TRUE(st.routing) << "the routing was sent again after the policy change";
  EXPECT_EQ(st.routing->preferencesDigest, RoutingChild::digestOf(direct));
  before = c.proxied();
  page = c.fetch(256u << 10, true);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(*page == proxycore::testing::Pattern(256u << 10));
  EXPECT_LT(c.proxied() - before, 64u << 10) << "with the kill switch off, the page came direct";

  ASSERT_TRUE(c.call("StopTunnel", {"user"}));
}

}  // namespace
}  // namespace ormel::desktop::connection
