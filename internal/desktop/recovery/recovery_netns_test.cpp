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
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/reachability/socks5.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/service_machine.h"

namespace ormel::desktop::recovery {
namespace {

namespace dt = desktop::testing;
namespace st = service::testing;

constexpr int kAlternatePort = 4444;

TEST(RecoveryNetns, ManualConnectMovesFromARefusingServerToItsAlternate) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  st::TunnelNamespaces net("l");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto second = net.AddVlessServer(ORMEL_VLESSSERVER_BIN, kAlternatePort);
  ASSERT_TRUE(second) << second.error();
  ASSERT_FALSE(st::tellVlessServer(net.control_path, "refuse"));
  auto child = net.RunOnClientSide({"--gtest_filter=RecoveryNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_RECOVERY_NETNS_CHILD=1"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
}

// One server's settings: VLESS over REALITY with the test servers' key, at the far address.
std::string farServerBody(std::string_view id, int port) {
  base::Json body = base::Parse(dt::connectConfigBody(id)).value();
  body["host"] = st::kVlessAddr;
  body["port"] = port;
  return base::Dump(body);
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
  fb.On("GET", dt::configPathOf("A"), tools::Reply::Json(200, farServerBody("A", st::kVlessPort)));
  fb.On("GET", dt::configPathOf("B"), tools::Reply::Json(200, farServerBody("B", kAlternatePort)));

  Recovery* recovery = nullptr;
  dt::TestAppOptions o;
  o.dataDir = dir.root() + "/data";
  o.baseURLs = {*url};
  o.transport = std::make_shared<ipc::NamedPipeTransport>();
  // The device has a network: a failed probe is the server's, not the network's.
  auto os = std::make_shared<platform::FakeNetworkStatusOS>();
  os->SetConnectivity({.connected = true, .internet = true});
  o.networkSource = std::make_shared<networkstatus::SystemSource>(os, base::RealClock());
  // The probe fetches the far page through the tunnel's SOCKS5 inbound.
  o.probeRunner = [](const base::Context& ctx, const std::vector<std::string>&) {
    reachability::Prober p;
    p.Targets = {fmt::format("http://{}:{}/64", st::kWebAddr, st::kWebPort)};
    p.Dial = reachability::SOCKS5Dialer(fmt::format("{}:{}", connection::kLocalProxyHost, connection::kLocalProxyPort));
    p.TargetTimeout = std::chrono::seconds(3);
    p.Rounds = 1;
    return p.Run(ctx);
  };
  o.install = [&recovery](AppDeps& d) {
    connection::Install(d);
    Install(d, [&recovery](Recovery& r) { recovery = &r; });
  };
  auto app = dt::NewAppForTests(std::move(o));
  ASSERT_NE(recovery, nullptr);
  // Without LAN access the far page's private address goes through the tunnel, as the probe
  // must.
  DesktopSettingsOutput settings = app->loadDesktopSettings().value();
  settings.AllowLANEnabled = false;
  settings.AllowLANExplicit = true;
  auto saved = app->SaveDesktopSettings(base::Background(), settings);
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
  for (const auto& line : base::Split(*text, "\n")) {
    auto j = base::Parse(line);
    // The ladder's own records: the stability records of the switch's close come from tasks of
    // their own, in any order.
    const std::string event = j ? j->value("event", "") : "";
    if (!j || j->value("cat", "") != "recovery" || !(event.starts_with("ladder_") || event.starts_with("candidate_"))) {
      continue;
    }
    std::string l = (*j)["event"].get<std::string>();
    for (const char* k : {"trigger", "origin_node", "level", "node_id", "result", "type"}) {
      if ((*j)["fields"].contains(k)) l += " " + (*j)["fields"][k].get<std::string>();
    }
    ladder.push_back(l);
  }
  EXPECT_EQ(ladder, (std::vector<std::string>{"ladder_start initial_connect A", "ladder_level S1", "candidate_pick B",
                                              "candidate_result B connected", "ladder_exit S1 connected"}))
      << *text;

  ASSERT_FALSE(st::RouteThroughTUN());
  constexpr size_t kBody = 64 << 10;
  const std::string out = dir.root() + "/page";
  auto curl = st::runChecked({"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0",
                              "--max-time", "10", "-o", out,
                              fmt::format("http://{}:{}/{}", st::kWebAddr, st::kWebPort, kBody)});
  ASSERT_TRUE(curl) << curl.error();
  EXPECT_TRUE(base::ReadFile(out).value_or("") == proxycore::testing::Pattern(kBody)) << "the page differs";

  auto stopped = dt::CallBound(*app, "StopTunnel", {"user"});
  EXPECT_TRUE(stopped) << stopped.error();
  app.reset();
  EXPECT_EQ(svc.ormeld({"--stop-service"}).exit_code, 0);
  EXPECT_EQ(svc.ormeld({"--uninstall-service"}).exit_code, 0);
}

}  // namespace
}  // namespace ormel::desktop::recovery
