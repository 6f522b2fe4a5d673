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
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/named_pipe_server.h"
#include "internal/reachability/socks5.h"
#include "internal/service/monitor.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/service_machine.h"

namespace ormel::desktop::recovery {
namespace {

namespace dt = desktop::testing;
namespace st = service::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kSecondServerPort = 4444;

TEST(KeepConnectedNetns, AStallRecoversOnTheSameNodeASpentBudgetMovesToTheSecondNodeAndEndsUnderTheKillSwitch) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  st::TunnelNamespaces net("k");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto second = net.AddVlessServer(ORMEL_VLESSSERVER_BIN, kSecondServerPort);
  ASSERT_TRUE(second) << second.error();
  auto child = net.RunOnClientSide({"--gtest_filter=KeepConnectedNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_KEEP_CONNECTED_CHILD=1", "ORMEL_VLESS_CONTROL=" + net.control_path,
                                    "ORMEL_VLESS_CONTROL_2=" + *second});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  for (const auto& line : base::Split(child->std_out, "\n")) {
    if (line.ends_with(" ms") || line.ends_with(" ms on the real clock")) std::cout << line << "\n";
  }
}

// Waits on the real clock, polling.
bool waitOnRealClock(const std::function<bool()>& done, base::Duration limit = seconds(60)) {
  const base::Time until = base::RealClock().Now().Add(limit);
  while (!done()) {
    if (base::RealClock().Now().After(until)) return false;
    (void)base::RealClock().Sleep(base::Background(), milliseconds(10));
  }
  return true;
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
  ipc::NamedPipeServer server;
  server.PipeName = t.dir + "/pipe.sock";
  server.Handler = std::shared_ptr<ipc::Handler>(t.handler.get(), [](ipc::Handler*) {});
  base::Signal listening;
  server.OnListening = [&](const std::string&) { listening.Fire(); };
  auto [serveCtx, stopServing] = base::WithCancel(base::Background());
  std::thread serving([&, ctx = serveCtx] { (void)server.Serve(ctx); });
  struct joiner {
    std::function<void()> stop;
    std::thread& t;
    ~joiner() {
      stop();
      if (t.joinable()) t.join();
    }
  } join{stopServing, serving};
  listening.Wait();
  auto serviceStatus = [&] { return t.handler->GetStatus(base::Background()); };
  // One monitor tick; false once the monitor has ended (a spent budget ends it). A loaded
  // machine may take a while over a tick that restarts the core.
  auto tick = [&](base::Duration d) {
    clock.Advance(d);
    const uint64_t want = handled.Count() + 1;
    ticks->Tick();
    for (int i = 0; i < 4; ++i) {
      if (handled.WaitFor(want)) return true;
      if (serviceStatus().recoveryResult == "failed") return false;
    }
    return false;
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
  o.transport = std::make_shared<ipc::NamedPipeTransport>(server.PipeName);
  // The device's network stays up: the namespace has no operating-system status to read.
  o.networkSource = std::make_shared<testing::ScriptedNetwork>();
  o.probeRunner = [farPage](const base::Context& ctx, const std::vector<std::string>&) {
    reachability::Prober p;
    p.Targets = {farPage + "64"};
    p.Dial = reachability::SOCKS5Dialer(fmt::format("{}:{}", connection::kLocalProxyHost, connection::kLocalProxyPort));
    p.TargetTimeout = seconds(3);
    p.Rounds = 1;
    return p.Run(ctx);
  };
  o.install = [&recovery](AppDeps& d) {
    connection::Install(d);
    Install(d, [&recovery](Recovery& r) { recovery = &r; });
  };
  ASSERT_FALSE(testing::WriteNetnsSettings(o.dataDir));
  auto app = dt::NewAppForTests(std::move(o));
  ASSERT_NE(recovery, nullptr);
  ASSERT_TRUE(app->RefreshAppConfig(base::Background()).Error.empty());
  ASSERT_TRUE(recovery->keepConnected().keepConnectedEnabled());
  auto* core = dynamic_cast<connection::Core*>(app->Connection());
  ASSERT_NE(core, nullptr);

  auto recoveryStatus = [&] {
    auto s = dt::CallBound(*app, "GetRecoveryStatus", base::Json::array());
    EXPECT_TRUE(s) << s.error();
    return s ? *s : base::OrderedJson::object();
  };
  auto records = [&](std::string_view event) {
    std::vector<std::string> out;
    auto text = base::ReadFile(app->Diagnostics().Path());
    for (const auto& line : base::Split(text.value_or(""), "\n")) {
      auto j = base::Parse(line);
      if (!j || j->value("cat", "") != "recovery" || j->value("event", "") != event) continue;
      std::string l = (*j)["event"].get<std::string>();
      for (const char* k : {"trigger", "level", "node_id", "result", "type"}) {
        if ((*j)["fields"].contains(k)) l += " " + (*j)["fields"][k].get<std::string>();
      }
      out.push_back(l);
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
  auto liveNode = [&] {
    auto c = core->live().current();
    return c ? c->NodeID : std::string();
  };
  const std::string page = dir.root() + "/page";
  auto download = [&] {
    constexpr size_t kBody = 64 << 10;
    (void)base::RemoveAll(page);
    auto curl = st::runChecked({"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0",
                                "--max-time", "10", "-o", page, farPage + std::to_string(kBody)});
    if (!curl) return curl.error().Message();
    return base::ReadFile(page).value_or("") == proxycore::testing::Pattern(kBody) ? std::string() : "the page differs";
  };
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
  for (int i = 0; i < 40 && serviceStatus().recovering; ++i) ASSERT_TRUE(tick(seconds(1)));
  ASSERT_EQ(serviceStatus().recoveryResult, "same_node");
  for (int i = 0; i < 3; ++i) {
    auto s = recoveryStatus();
    EXPECT_EQ(s["recovering"], false) << s;
    EXPECT_EQ(s["failed"], false) << s;
  }
  EXPECT_EQ(recovery->keepConnected().record().count, 1);
  EXPECT_TRUE(waitOnRealClock([&] { return activities("same_node") >= 1; })) << "no activity for the recovery";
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
  ASSERT_TRUE(waitOnRealClock([&] { return recovery->ladder().snapshot().Level == kLevelS3; }, seconds(10)))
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
  ASSERT_TRUE(waitOnRealClock([&] { return liveNode() == "B" && !recovery->ladder().snapshot().Active; }, seconds(90)))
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
  ASSERT_TRUE(waitOnRealClock([&] { return !recovery->ladder().intentSnapshot(); })) << "the intent stayed";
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
