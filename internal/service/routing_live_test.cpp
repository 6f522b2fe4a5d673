// A live routing update on the real proxy core: a handler over the tunnel runtime, the
// proxy-core engine and the no-op adapter, traffic through the core's SOCKS5 inbound (on an
// ephemeral port, so that parallel runs never collide) to loopback servers, the "proxy"
// outbound going to the VLESS test server.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/timefmt.h"
#include "internal/config/apply_lan.h"
#include "internal/routing/policy.h"
#include "internal/service/engine/testing/fixture.h"
#include "internal/service/handler.h"
#include "internal/service/network/adapter.h"
#include "internal/service/testing/monitor.h"
#include "internal/base/testing/values.h"

namespace ormel::service {
namespace {

using engine::testing::json;
using proxycore::testing::CurlGet;
using proxycore::testing::HTTPServer;
using proxycore::testing::Pattern;
using proxycore::testing::Sock;
using proxycore::testing::SourceServer;

using base::testing::kBg;
constexpr const char* kTemplate = "test-template";

// A rules-mode routing section whose template sends the test host to outbound.
json routingSection(std::string_view outbound) {
  routing::Template t;
  t.ID = kTemplate;
  t.Rules = {{"field", {"full:" + std::string(engine::testing::kSourceHost)}, {}, "", "", std::string(outbound)}};
  routing::ConfigBuilder b;
  b.AllowLAN = true;
  b.Mode = std::string(routing::ModeRules);
  b.Templates = {t};
  b.SelectedTemplateID = kTemplate;
  return b.Build();
}

ipc::RoutingSelection selection(uint64_t version) {
  ipc::RoutingSelection s;
  s.mode = "rules";
  s.templateId = kTemplate;
  s.version = version;
  s.requestId = "routing-" + std::to_string(version);
  return s;
}

class LiveRoutingCore : public engine::testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    core = std::make_shared<engine::EmbeddedProxyCoreEngine>();
    core->WithResolver(engine::testing::loopbackResolver());
    RuntimeOptions ro;
    ro.limits.status_lock_wait = std::chrono::milliseconds(500);
    // No monitor ticks: on a loaded machine its probe on the real clock could time out and
    // restart the tunnel, which drops the routing snapshot these checks read.
    ro.ticks = std::make_shared<testing::ManualTicker>();
    auto rt = std::make_shared<TunnelRuntime>(core, std::make_shared<network::NoopAdapter>(), ro);
    runtime = rt.get();
    handler = NewTunnelHandler(rt);
    handler->WithKillSwitch([](const base::Context&, bool, std::string_view) { return base::Error{}; });
  }
  void TearDown() override {
    if (handler) (void)handler->StopTunnel(kBg, {"", "user"});
    handler.reset();
    core.reset();
    EngineFixture::TearDown();
  }

  // The builder's document towards the loopback VLESS server with the routing that blocks
  // the test host, as the desktop program would send it.
  std::string blockingDocument() {
    json doc = loopbackDocument();
    doc["routing"] = routingSection("block");
    auto text = config::ApplyLANToConfig(doc.dump(), true, false, {}, {});
    EXPECT_TRUE(text) << text.error();
    return text ? *text : "";
  }
  uint16_t socksPort() {
    auto* inst = core->instanceForTest();
    auto a = inst ? inst->InboundAddress("local-socks-proxy") : std::nullopt;
    return a ? a->second : 0;
  }
  std::string deadlineIn(base::Duration d) { return base::FormatRFC3339Nano(base::RealClock().Now().Add(d).UTC()); }
  proxycore::testing::CurlResult fetchTestHost(size_t n) {
    return CurlGet(fmt::format("http://{}:{}/bytes?n={}", engine::testing::kSourceHost, web.Port(), n),
                   fmt::format("socks5h://127.0.0.1:{}", socksPort()));
  }

  std::shared_ptr<engine::EmbeddedProxyCoreEngine> core;
  TunnelRuntime* runtime = nullptr;
  std::unique_ptr<TunnelHandler> handler;
  HTTPServer web;
};

TEST_F(LiveRoutingCore, SwapsTheRunningRouterUnderTraffic) {
  const std::string running = blockingDocument();
  ipc::StartTunnelParams p;
  p.configJson = running;
  p.nodeId = "node-live";
  p.allowLAN = true;
  p.routing = selection(1);
  auto started = handler->StartTunnel(kBg, p);
  ASSERT_TRUE(started) << started.error();
  ipc::StatusResult s;
  for (int i = 0; i < 5000 && (s = handler->GetStatus(kBg)).status == "connecting"; ++i) {
    (void)base::RealClock().Sleep(kBg, std::chrono::milliseconds(2));
  }
  ASSERT_EQ(s.status, "connected") << s.error;
  ASSERT_TRUE(s.routing);
  EXPECT_EQ(s.routing->configDigest, base::Sha256Hex(running));
  ASSERT_NE(socksPort(), 0);
  proxycore::Instance* inst = core->instanceForTest();

  // Blocked: nothing reaches the VLESS server.
  const uint64_t accepted = vless_->Accepted();
  EXPECT_NE(fetchTestHost(1000).code, CURLE_OK);
  EXPECT_EQ(vless_->Accepted(), accepted);

  // A download to a loopback address (direct in both routings) runs across the swap.
  constexpr uint64_t kDownload = 16u << 20;
  Sock open = proxycore::testing::SocksConnect(socksPort(), "127.0.0.1", source_.Port());
  ASSERT_TRUE(open.Ok());
  ASSERT_TRUE(open.Write(SourceServer::Request(kDownload)));
  std::string got = open.Read(1u << 20);
  ASSERT_EQ(got.size(), 1u << 20);

  const json candidate = {{"routing", routingSection("proxy")}};
  auto r = handler->UpdateRouting(kBg, started->attemptId, selection(2), candidate.dump(), deadlineIn(std::chrono::seconds(20)));
  ASSERT_TRUE(r.applied) << r.reason;
  ASSERT_TRUE(r.current);

  // The digest is that of the running document with the new routing and the LAN rules again.
  json expected = json::parse(running);
  expected["routing"] = candidate["routing"];
  auto lan = config::ApplyLANToConfig(expected.dump(), true, false, {}, {});
  ASSERT_TRUE(lan);
  expected["routing"] = json::parse(*lan)["routing"];
  EXPECT_EQ(r.current->configDigest, base::Sha256Hex(base::Dump(expected)));
  EXPECT_NE(r.current->configDigest, base::Sha256Hex(candidate.dump()));
  EXPECT_EQ(r.current->version, 2u);
  EXPECT_EQ(r.current->defaultOutbound, "proxy");
  // The fixture's geo files hold the groups the rules need but are smaller than a real list.
  EXPECT_FALSE(r.current->geoReady);
  EXPECT_EQ(r.current->geoVersion, "");

  got += open.Read(kDownload - got.size());
  EXPECT_TRUE(got == Pattern(kDownload)) << "the download across the swap differs (" << got.size() << " bytes)";
  EXPECT_EQ(core->instanceForTest(), inst) << "the core was not restarted";

  // Now the host is reached, through the VLESS server.
  auto fetched = fetchTestHost(1000);
  EXPECT_EQ(fetched.code, CURLE_OK);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_TRUE(fetched.body == Pattern(1000));
  EXPECT_GT(vless_->Accepted(), accepted);

  const auto status = handler->GetStatus(kBg);
  ASSERT_TRUE(status.routing) << status.status << " " << status.error;
  EXPECT_EQ(status.routing->configDigest, r.current->configDigest);
  const auto state = handler->GetRoutingState(kBg);
  ASSERT_TRUE(state.current);
  EXPECT_EQ(state.current->configDigest, r.current->configDigest);

  // While an update waits for a held runtime lock, status is still answered in time.
  auto release = runtime->holdLockForTest("test");
  ipc::RoutingUpdateResult waited;
  std::thread updater([&] {
    waited = handler->UpdateRouting(kBg, started->attemptId, selection(3), json{{"routing", routingSection("block")}}.dump(),
                                    deadlineIn(std::chrono::seconds(20)));
  });
  (void)base::RealClock().Sleep(kBg, std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  const auto during = handler->GetStatus(kBg);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(during.status, "connected");
  release();
  updater.join();
  EXPECT_TRUE(waited.applied) << waited.reason;
  EXPECT_NE(fetchTestHost(1000).code, CURLE_OK);

  // The running document changes behind the snapshot: every answer drops it.
  ASSERT_FALSE(runtime->UpdateRouting(kBg, candidate.dump()));
  EXPECT_FALSE(handler->GetStatus(kBg).routing);
  EXPECT_FALSE(handler->GetRoutingState(kBg).current);
}

}  // namespace
}  // namespace ormel::service
