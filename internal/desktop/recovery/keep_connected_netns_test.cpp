// Keep-connected through the real service: in network namespaces the test makes, the service's
// tunnel handler runs over the proxy core and the forwarder with the production monitor on the
// test's FakeClock and injected ticks, served on a pipe of the test's own; the App (on the real
// clock, keep-connected on) talks to it and to the fake backend. On the far side two VLESS
// servers: the first one stalls and comes back, then refuses until the service's budget is
// spent; the retry loop then moves to the second one. Needs root, /dev/net/tun, ip and curl;
// under CI=true a machine without them fails.

#include <gtest/gtest.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/testing/environment.h"
#include "internal/base/text.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/keep_connected_fixture.h"
#include "internal/desktop/recovery/netns_monitor.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/test_support.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/testing/tunnel_probe.h"
#include "internal/service/monitor.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/served_pipe.h"
#include "internal/service/testing/service_machine.h"

namespace ormel::desktop::recovery {
namespace {

namespace dt = desktop::testing;
namespace st = service::testing;
using std::chrono::seconds;

constexpr int kSecondServerPort = 4444;

TEST(KeepConnectedNetns, AStallRecoversOnTheSameNodeASpentBudgetMovesToTheSecondNodeAndEndsUnderTheKillSwitch) {
  testing::RunNetnsChild({.tag = "k",
                          .filter = "KeepConnectedNetnsChild.*",
                          .childFlag = "ORMEL_KEEP_CONNECTED_CHILD=1",
                          .programs = {"/usr/bin/curl"},
                          .morePorts = {kSecondServerPort},
                          .echoed = {" ms", " ms on the real clock"}});
}

TEST(KeepConnectedNetnsChild, DISABLED_KeepConnected) {
  ASSERT_TRUE(std::getenv("ORMEL_KEEP_CONNECTED_CHILD")) << "runs only inside the test's namespace";
  const std::string control1 = std::getenv("ORMEL_VLESS_CONTROL");
  const std::string control2 = std::getenv("ORMEL_VLESS_CONTROL_2");
  const std::string farPage = fmt::format("http://{}:{}/", st::kWebAddr, st::kWebPort);

  // The service: the production monitor on the FakeClock and injected ticks.
  base::FakeClock clock(base::RealClock().Now().StripMonotonic());
  auto ticks = std::make_shared<st::ManualTicker>();
  st::TickCounter handled;
  service::wakeState wake;
  service::RuntimeOptions ro = testing::NetnsMonitorOptions(clock, ticks, handled, wake, farPage);
  st::RealTunnel t;
  ASSERT_FALSE(t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN, std::move(ro)));
  st::ServedPipe pipe(*t.handler, t.dir + "/pipe.sock");
  auto serviceStatus = [&] { return t.handler->GetStatus(base::Background()); };
  // One monitor tick; false once the monitor has ended (a spent budget ends it). A loaded
  // machine may take a while over a tick that restarts the core.
  auto tick = [&](base::Duration d) {
    return testing::TickMonitor(clock, *ticks, handled, d, 4, [&] { return serviceStatus().recoveryResult == "failed"; });
  };

  // The backend: A at the first server, B at the second, keep-connected on remotely.
  auth::testing::TempDir dir;
  tools::FakeBackend fb;
  auto url = fb.AddListener();
  ASSERT_TRUE(url) << url.error();
  std::atomic<int> registered{0}, connects{0};
  dt::ServeConnect(fb, registered, connects, {"A", "B"});
  fb.On("GET", dt::configPathOf("A"), tools::Reply::Json(200, dt::connectConfigBody("A", st::kVlessAddr, st::kVlessPort)));
  fb.On("GET", dt::configPathOf("B"), tools::Reply::Json(200, dt::connectConfigBody("B", st::kVlessAddr, kSecondServerPort)));
  fb.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{"keep_connected_enabled":true}})"));
  fb.On("POST", "/api/v1/client/activity", tools::Reply::Json(200, "{}"));

  Recovery* recovery = nullptr;
  dt::TestAppOptions o;
  o.dataDir = dir.root() + "/data";
  o.baseURLs = {*url};
  o.transport = std::make_shared<ipc::NamedPipeTransport>(pipe.name());
  // The device's network stays up: the namespace has no operating-system status to read.
  o.networkSource = std::make_shared<testing::ScriptedNetwork>();
  o.probeRunner = dt::ProbeThroughLocalProxy({farPage + "64"}, seconds(3), 1);
  o.install = testing::InstallRecovery(recovery);
  ASSERT_FALSE(testing::WriteNetnsSettings(o.dataDir));
  auto app = dt::NewAppForTests(std::move(o));
  ASSERT_NE(recovery, nullptr);
  ASSERT_TRUE(app->RefreshAppConfig(base::Background()).Error.empty());
  ASSERT_TRUE(recovery->keepConnected().keepConnectedEnabled());
  auto* core = dynamic_cast<connection::Core*>(app->Connection());
  ASSERT_NE(core, nullptr);

  auto recoveryStatus = [&] { return testing::RecoveryStatus(*app); };
  auto records = [&](std::string_view event) {
    std::vector<std::string> out;
    for (const auto& j : testing::RecoveryRecords(*app, event)) {
      out.push_back(testing::RecordLine(j, {"trigger", "level", "node_id", "result", "type"}));
    }
    return out;
  };
  auto activities = [&](std::string_view result) {
    int n = 0;
    for (const auto& r : fb.RequestsFor("POST", "/api/v1/client/activity")) {
      auto j = base::Parse(r.body);
      if (j && j->value("event", "") == "keep_connected_recovery_result" && j->value("result", "") == result) ++n;
    }
    return n;
  };
  auto liveNode = [&] { return testing::LiveNode(*core); };
  auto download = [&] { return testing::DownloadFarPage(dir.root() + "/page"); };
  // Stalls the node's server the service's way: one tick takes in the payload so far, then
  // 1 s ticks until the service says it is recovering.
  auto stallUntilRecovering = [&](const std::string& control, const std::string& mode) {
    ASSERT_TRUE(tick(seconds(1)));
    ASSERT_FALSE(st::tellVlessServer(control, mode));
    for (int i = 0; i < 40 && !serviceStatus().recovering; ++i) ASSERT_TRUE(tick(seconds(1)));
    ASSERT_TRUE(serviceStatus().recovering) << "no recovery after the server was told " << mode;
    // The front end's poll: the desktop sees the generation recovering.
    EXPECT_EQ(recoveryStatus()["recovering"], true);
  };
  auto spendBudget = [&] {
    const base::Time from = base::RealClock().Now();
    for (int i = 0; i < 20 && serviceStatus().recoveryResult != "failed"; ++i) {
      if (!tick(std::chrono::minutes(5))) break;
      // The front end polls on: a new generation of the same recovery is seen too.
      if (serviceStatus().recovering) (void)recoveryStatus();
    }
    auto left = serviceStatus();
    ASSERT_EQ(left.recoveryResult, "failed") << "status " << left.status << ", recovering " << left.recovering
                                             << ", generation " << left.recoveryGeneration;
    std::cout << "budget spent in " << recoveryMs(base::RealClock().Since(from)) << " ms on the real clock\n";
  };

  // Only the tunnel reaches the far page: the far servers stay on the shared link.
  ASSERT_TRUE(st::runChecked({"ip", "route", "del", "default"}));
  auto connected = dt::CallBound(*app, "ConnectNode", {"A"});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ((*connected)["nodeId"], "A");
  ASSERT_FALSE(st::RouteThroughTUN());
  ASSERT_EQ(download(), "") << "no page through the first node";

  // A stall that ends: the desktop shows the service recovering, then counts one recovery of
  // the same node and reports it once.
  base::Time phase = base::RealClock().Now();
  stallUntilRecovering(control1, "stall");
  ASSERT_FALSE(st::tellVlessServer(control1, "normal"));
  // The front end polls on, as it does every 500 ms: the desktop counts a recovery only for a
  // generation it saw recovering, and a restart that fails on a loaded machine raises the
  // generation before the same node comes back.
  for (int i = 0; i < 40 && serviceStatus().recovering; ++i) {
    ASSERT_TRUE(tick(seconds(1)));
    if (serviceStatus().recovering) (void)recoveryStatus();
  }
  ASSERT_EQ(serviceStatus().recoveryResult, "same_node");
  for (int i = 0; i < 3; ++i) {
    auto s = recoveryStatus();
    EXPECT_EQ(s["recovering"], false) << s;
    EXPECT_EQ(s["failed"], false) << s;
  }
  EXPECT_EQ(recovery->keepConnected().record().count, 1);
  EXPECT_TRUE(testing::WaitOnRealClock([&] { return activities("same_node") >= 1; }, seconds(60))) << "no activity for the recovery";
  EXPECT_EQ(activities("same_node"), 1);
  EXPECT_EQ(liveNode(), "A");
  ASSERT_FALSE(t.adapter->RepairRoutes(base::Background()));
  EXPECT_EQ(download(), "") << "no page after the same-node recovery";
  std::cout << "stall to same-node recovery " << recoveryMs(base::RealClock().Since(phase)) << " ms\n";
  phase = base::RealClock().Now();

  // The first server refuses until the service's budget is spent: the desktop takes the
  // connection down and its retry loop searches at S3; the round it is told to run now
  // connects the second node.
  // The service's clock moves well ahead of the App's (less than its wake gap): the desktop's
  // stall watcher keeps its 30 s window open through this phase, so the spent budget, not a
  // manual switch claimed by the watcher, is what moves the connection.
  clock.Advance(std::chrono::minutes(50));
  stallUntilRecovering(control1, "refuse");
  spendBudget();
  auto failed = recoveryStatus();
  EXPECT_TRUE(failed["failed"] == true || failed.contains("ladder")) << failed;
  ASSERT_TRUE(testing::WaitOnRealClock([&] { return recovery->ladder().snapshot().Level == kLevelS3; }, seconds(10)))
      << "no run at S3: " << recoveryStatus() << "\n"
      << base::ReadFile(app->Diagnostics().Path()).value_or("") << "\n"
      << base::ReadFile(app->SupportLogPath()).value_or("");
  auto atS3 = recoveryStatus();
  EXPECT_EQ(atS3["recovering"], true) << atS3;
  EXPECT_EQ(atS3["failed"], false) << atS3;
  EXPECT_EQ(atS3["ladder"]["level"], "S3") << atS3;
  const auto begun = records("ladder_start");
  const auto merged = records("ladder_merged");
  auto ofExhaustion = [](const std::string& l) { return l.find(" service_exhausted") != std::string::npos; };
  EXPECT_EQ(std::count_if(begun.begin(), begun.end(), ofExhaustion) +
                std::count_if(merged.begin(), merged.end(), ofExhaustion),
            1)
      << base::Join(begun, "\n") << "\n" << base::Join(merged, "\n");
  EXPECT_EQ(liveNode(), "");
  ASSERT_TRUE(dt::CallBound(*app, "RetryLadderNow", base::Json::array()));
  ASSERT_TRUE(testing::WaitOnRealClock([&] { return liveNode() == "B" && !recovery->ladder().snapshot().Active; }, seconds(90)))
      << "the round did not connect the second node: " << base::ReadFile(app->Diagnostics().Path()).value_or("");
  const auto results = records("candidate_result");
  EXPECT_NE(std::find(results.begin(), results.end(), "candidate_result B connected"), results.end())
      << base::Join(results, "\n");
  EXPECT_EQ(serviceStatus().status, "connected");
  ASSERT_FALSE(st::RouteThroughTUN());
  EXPECT_EQ(download(), "") << "no page through the second node";
  std::cout << "spent budget to the second node " << recoveryMs(base::RealClock().Since(phase)) << " ms\n";

  // With the kill switch on, a spent budget ends the intent.
  DesktopSettingsOutput ks = app->loadDesktopSettings().value();
  ks.KillSwitchEnabled = true;
  ASSERT_FALSE(base::WriteFileInPlace(app->SettingsPath(), base::Dump(base::OrderedJson(ks)), 0600));
  stallUntilRecovering(control2, "refuse");
  spendBudget();
  (void)recoveryStatus();
  ASSERT_TRUE(testing::WaitOnRealClock([&] { return !recovery->ladder().intentSnapshot(); }, seconds(60))) << "the intent stayed";
  // Taken down as in the first spent budget, and nothing searches on.
  const auto downs = records("disconnect");
  EXPECT_EQ(std::count(downs.begin(), downs.end(), "disconnect recovery-exhausted"), 2) << base::Join(downs, "\n");
  EXPECT_EQ(liveNode(), "");
  EXPECT_EQ(recovery->retry().loopsRunning(), 0u);
  EXPECT_FALSE(recovery->ladder().snapshot().Active);

  app.reset();
}

}  // namespace
}  // namespace ormel::desktop::recovery
