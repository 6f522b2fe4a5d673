// A manual connect through the real service: in a network namespace the test makes, ormeld runs
// as the installed service with the proxy core and the forwarder, the fake backend and the App
// beside it; on the far side two VLESS servers, the first told to refuse. The requested node's
// settings point at the refusing server, so its probe fails and the ladder connects the
// alternate, through which curl fetches a page. Needs root, /dev/net/tun, ip and curl; under
// CI=true a machine without them fails.

#include <gtest/gtest.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/testing/environment.h"
#include "internal/base/text.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/test_support.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/testing/tunnel_probe.h"
#include "internal/api/contract.h"
#include "internal/reachability/socks5.h"
#include "tools/testcerts/testcerts.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/service_machine.h"

namespace ormel::desktop::recovery {
namespace {

namespace dt = desktop::testing;
namespace st = service::testing;

constexpr int kAlternatePort = 4444;

TEST(RecoveryNetns, ManualConnectMovesFromARefusingServerToItsAlternate) {
  testing::RunNetnsChild({.tag = "l",
                          .filter = "RecoveryNetnsChild.*ManualConnect",
                          .childFlag = "ORMEL_RECOVERY_NETNS_CHILD=1",
                          .programs = {"/usr/bin/curl"},
                          .morePorts = {kAlternatePort},
                          .refuseFirst = true});
}

// The probe fetches the far page through the tunnel's SOCKS5 inbound.
ProbeRunner farPageProbe() {
  return dt::ProbeThroughLocalProxy({fmt::format("http://{}:{}/64", st::kWebAddr, st::kWebPort)}, std::chrono::seconds(3), 1);
}

TEST(RecoveryNetnsChild, DISABLED_ManualConnect) {
  ASSERT_TRUE(std::getenv("ORMEL_RECOVERY_NETNS_CHILD")) << "runs only inside the test's namespace";
  auth::testing::TempDir dir;
  st::ServiceMachine svc;
  ASSERT_FALSE(svc.Make({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN}));
  ASSERT_FALSE(svc.InstallAndStart());

  tools::FakeBackend fb;
  auto url = fb.AddListener();
  ASSERT_TRUE(url) << url.error();
  std::atomic<int> registered{0}, connects{0};
  dt::ServeConnect(fb, registered, connects, {"A", "B"});
  fb.On("GET", dt::configPathOf("A"), tools::Reply::Json(200, dt::connectConfigBody("A", st::kVlessAddr, st::kVlessPort)));
  fb.On("GET", dt::configPathOf("B"), tools::Reply::Json(200, dt::connectConfigBody("B", st::kVlessAddr, kAlternatePort)));

  Recovery* recovery = nullptr;
  dt::TestAppOptions o = testing::InstalledServiceAppOptions(dir.root() + "/data", *url);
  o.probeRunner = farPageProbe();
  o.install = testing::InstallRecovery(recovery);
  auto app = dt::NewAppForTests(std::move(o));
  ASSERT_NE(recovery, nullptr);
  auto saved = testing::SaveWithoutLANAccess(*app);
  ASSERT_TRUE(saved) << saved.error();

  {
    auto read = app->loadDesktopSettings();
    ASSERT_TRUE(read) << read.error();
    ASSERT_FALSE(read->AllowLANEnabled);
  }
  // Only the tunnel reaches the far page: the far servers stay on the shared link.
  ASSERT_TRUE(st::runChecked({"ip", "route", "del", "default"}));
  auto connected = dt::CallBound(*app, "ConnectNode", {"A"});
  ASSERT_TRUE(connected) << connected.error() << "\n"
                         << base::ReadFile(svc.bin + "/logs/koravi-proxycore.log").value_or("");
  EXPECT_EQ((*connected)["nodeId"], "B");

  std::vector<std::string> ladder;
  auto text = base::ReadFile(app->Diagnostics().Path());
  ASSERT_TRUE(text);
  for (const auto& j : testing::RecoveryRecords(*app)) {
    // The ladder's own records: the stability records of the switch's close come from tasks of
    // their own, in any order.
    const std::string event = j.value("event", "");
    if (!(event.starts_with("ladder_") || event.starts_with("candidate_"))) continue;
    ladder.push_back(testing::RecordLine(j, {"trigger", "origin_node", "level", "node_id", "result", "type"}));
  }
  EXPECT_EQ(ladder, (std::vector<std::string>{"ladder_start initial_connect A", "ladder_level S1", "candidate_pick B",
                                              "candidate_result B connected", "ladder_exit S1 connected"}))
      << *text;

  ASSERT_FALSE(st::RouteThroughTUN());
  auto whole = testing::FetchFarPage(dir.root() + "/page");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(*whole) << "the page differs";

  auto stopped = dt::CallBound(*app, "StopTunnel", {"user"});
  EXPECT_TRUE(stopped) << stopped.error();
  app.reset();
  EXPECT_EQ(svc.ormeld({"--stop-service"}).exit_code, 0);
  EXPECT_EQ(svc.ormeld({"--uninstall-service"}).exit_code, 0);
}

// Node health over the real service: the backend over HTTPS on the client side's uplink
// address; a first connect that fails its probe while the backend's listener is stopped queues
// its observation; the next connect's quality-probe report reaches the backend from the far
// side's address (so through the node), and the queued observation goes out after it.
TEST(RecoveryNetns, QualityProbeGoesThroughTheNodeAndTheQueuedObservationFollows) {
  testing::RunNetnsChild(
      {.tag = "q", .filter = "RecoveryNetnsChild.*QualityProbe*", .childFlag = "ORMEL_RECOVERY_NETNS_CHILD=1"});
}

constexpr const char* kUplinkAddr = "10.201.0.2";
constexpr const char* kNodeProbe = "/api/v1/client/node-probe";
constexpr const char* kObservations = "/api/v1/client/node-observations";

TEST(RecoveryNetnsChild, DISABLED_QualityProbe) {
  ASSERT_TRUE(std::getenv("ORMEL_RECOVERY_NETNS_CHILD")) << "runs only inside the test's namespace";
  auth::testing::TempDir dir;
  st::ServiceMachine svc;
  ASSERT_FALSE(svc.Make({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN}));
  ASSERT_FALSE(svc.InstallAndStart());

  auto ca = tools::TestCA::New();
  ASSERT_TRUE(ca) << ca.error();
  tools::CertOptions co;
  co.ip_addresses = {kUplinkAddr};
  auto leaf = ca->Issue(co);
  ASSERT_TRUE(leaf) << leaf.error();
  tools::FakeBackend fb;
  tools::ListenerOptions lo;
  lo.bind_host = kUplinkAddr;
  lo.cert_chain_pem = leaf->cert_pem;
  lo.key_pem = leaf->key_pem;
  auto url = fb.AddListener(lo);
  ASSERT_TRUE(url) << url.error();
  lo.port = fb.Port(0);
  std::atomic<int> registered{0}, connects{0};
  dt::ServeConnect(fb, registered, connects, {"A"});
  fb.On("GET", dt::configPathOf("A"), tools::Reply::Json(200, dt::connectConfigBody("A", st::kVlessAddr, st::kVlessPort)));
  fb.OnRequest("POST", std::string(dt::kConnectPath), [&connects](const tools::LoggedRequest&) {
    const std::string id = "conn-" + std::to_string(++connects);
    base::Json probe = {{"endpoint", kNodeProbe}, {"token", "tok-" + id}, {"connection_id", id}, {"node_id", "A"},
                        {"config_fingerprint", "fp-A"}, {"expires_at", "2099-01-01T00:00:00Z"}};
    return tools::Reply::Json(200, base::Dump(base::Json{{"connection_id", id}, {"status", "connected"},
                                                         {"quality_probe", probe}}));
  });
  fb.On("POST", kNodeProbe, tools::Reply::Json(200, R"({"verified":true})"));
  fb.On("POST", kObservations, tools::Reply::Json(200, R"({"message":"ok"})"));

  // The first probe stops the backend's listener and fails with one target reached; the
  // others fetch the far page through the tunnel.
  std::atomic<int> probes{0};
  Recovery* recovery = nullptr;
  dt::TestAppOptions o = testing::InstalledServiceAppOptions(dir.root() + "/data", *url);
  o.probeRunner = [&, far = farPageProbe()](const base::Context& ctx, const std::vector<std::string>& targets) {
    if (++probes == 1) {
      fb.StopListener(0);
      reachability::Result failed;
      failed.DistinctSuccess = 1;
      return failed;
    }
    return far(ctx, targets);
  };
  o.install = [&](AppDeps& d) {
    // The backend is on the uplink, not on loopback: this client dials it and trusts the CA.
    platform::HTTPClientOptions ho;
    ho.ca_pem = ca->CertPEM();
    ho.dial = [](const base::Context& ctx, const platform::DialTarget& t) -> base::Result<int> {
      return platform::DialTCP(ctx, t.host, t.port, std::chrono::seconds(5));
    };
    d.apiOptions.push_back(api::WithHTTPClient(std::make_shared<platform::HTTPClient>(ho)));
    testing::InstallRecovery(recovery)(d);
  };
  auto app = dt::NewAppForTests(std::move(o));
  ASSERT_NE(recovery, nullptr);
  auto* core = dynamic_cast<connection::Core*>(app->Connection());
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(testing::SaveWithoutLANAccess(*app));
  ASSERT_TRUE(st::runChecked({"ip", "route", "del", "default"}));

  // Not a manual connect: no ladder run follows the failure.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto failed = core->connectRequestedNode(ctx, "A", false);
  cancel();
  ASSERT_TRUE(failed.second) << "the first probe fails";
  const std::string queueFile = app->DataDir() + "/pending-node-observations.json";
  ASSERT_TRUE(testing::WaitOnRealClock([&] { return base::Exists(queueFile); }, std::chrono::seconds(10)))
      << "the observation waits in the queue";
  EXPECT_EQ(fb.CountFor("POST", kObservations), 0u);

  auto again = fb.AddListener(lo);
  ASSERT_TRUE(again) << again.error();
  auto connected = dt::CallBound(*app, "ConnectNode", {"A"});
  ASSERT_TRUE(connected) << connected.error() << "\n"
                         << base::ReadFile(svc.bin + "/logs/koravi-proxycore.log").value_or("");
  EXPECT_EQ((*connected)["nodeId"], "A");

  auto reports = fb.RequestsFor("POST", kNodeProbe);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].remote_addr, st::kVlessAddr) << "the report came through the node";
  EXPECT_TRUE(reports[0].tls);
  auto connectBody = base::Parse(fb.RequestsFor("POST", dt::kConnectPath).back().body);
  ASSERT_TRUE(connectBody);
  const std::string device = connectBody->value("device_id", "");
  const std::string conn = "conn-" + std::to_string(connects.load());
  EXPECT_EQ(reports[0].body, fmt::format(R"({{"token":"tok-{}","connection_id":"{}","node_id":"A","device_id":"{}",)"
                                         R"("config_fingerprint":"fp-A"}})",
                                         conn, conn, device));
  EXPECT_EQ(reports[0].Header("X-Device-ID"), device);
  EXPECT_EQ(reports[0].Header("X-Device-Anchor"), api::DeviceAnchor(device));
  EXPECT_EQ(reports[0].Header("X-Client-Channel"), "direct");
  EXPECT_EQ(reports[0].Header("Authorization").rfind("Bearer ", 0), 0u);

  EXPECT_TRUE(testing::WaitOnRealClock([&] { return !base::Exists(queueFile); }, std::chrono::seconds(10)));
  auto observations = fb.RequestsFor("POST", kObservations);
  ASSERT_EQ(observations.size(), 1u);
  EXPECT_EQ(observations[0].remote_addr, kUplinkAddr) << "observations go straight to the backend";
  auto obs = base::Parse(observations[0].body);
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->value("phase", ""), "initial_connect");
  EXPECT_EQ(obs->value("node_id", ""), "A");
  EXPECT_EQ(obs->value("failure_stage", ""), "https_probe_failed");
  EXPECT_FALSE(obs->contains("connection_id"));

  auto stopped = dt::CallBound(*app, "StopTunnel", {"user"});
  EXPECT_TRUE(stopped) << stopped.error();
  app.reset();
  EXPECT_EQ(svc.ormeld({"--stop-service"}).exit_code, 0);
  EXPECT_EQ(svc.ormeld({"--uninstall-service"}).exit_code, 0);
}

}  // namespace
}  // namespace ormel::desktop::recovery
