// The switch of a stalled tunnel agreed with the real service: the production tunnel handler
// over its runtime (an engine whose payload counter stands still, a probe the test answers, the
// monitor on the service's own FakeClock and ticks the test gives), served on a pipe of the
// test's own, and the App on the real clock with keep-connected on. The service's clock runs
// minutes behind the App's, so a stall it confirms is already past the desktop's 30 s window.

#include <gtest/gtest.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/recovery/counting_handler.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/keep_connected_fixture.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/recovery_switch.h"
#include "internal/desktop/recovery/retry_loop.h"
#include "internal/desktop/recovery/test_support.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/service/testing/monitor_fixture.h"
#include "internal/service/testing/served_pipe.h"

namespace ormel::desktop::recovery {
namespace {

namespace dt = desktop::testing;
namespace st = service::testing;
using std::chrono::seconds;

constexpr std::string_view kObservationsPath = "/api/v1/client/node-observations";

using testing::CountingHandler;

class DesktopSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service.
    service::RuntimeOptions ro;
    ro.clock = &svcClock_;
    ro.online = [] { return true; };
    ro.network_id = [] { return std::string("net-1"); };
    ro.recovery_probe = [this](std::vector<std::string>) {
      return std::function<bool(const base::Context&)>([this](const base::Context&) { return servicePasses_.load(); });
    };
    ro.ticks = ticks_;
    ro.tick_handled = [this] { handled_.Handled(); };
    ro.retry_delay = [](base::Duration d) { return d; };
    ro.wake = &wake_;
    ro.wake_flag_path = [] { return std::string(); };
    ro.wake_sink = [](const logging::Record&) {};
    ro.verify_policy = [](const base::Context&) { return base::Error{}; };
    ro.diagnostic_sink = [](const ipc::RecoveryDiagnostic&) {};
    service::HandlerOptions ho;
    ho.clock = &svcClock_;
    handler_ = service::NewTunnelHandler(std::make_shared<service::TunnelRuntime>(eng_, adapter_, ro), ho);
    handler_->WithPolicyKillSwitch(
        [](const base::Context&, bool, std::string_view, bool, const std::vector<std::string>&) { return base::Error{}; });
    counting_ = std::make_shared<CountingHandler>(*handler_);
    pipe_ = std::make_unique<st::ServedPipe>(*counting_, dir_.root() + "/pipe.sock");

    // The backend.
    auto url = fb_.AddListener();
    ASSERT_TRUE(url) << url.error();
    dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2"});
    serveServers({"n1", "n2"});
    fb_.On("GET", "/api/v1/client/config",
           tools::Reply::Json(200, R"({"feature_flags":{"keep_connected_enabled":true,"auto_select_enabled":true}})"));
    fb_.On("POST", "/api/v1/client/activity", tools::Reply::Json(200, "{}"));
    fb_.On("POST", std::string(kObservationsPath), tools::Reply::Json(200, "{}"));

    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    o.transport = std::make_shared<ipc::NamedPipeTransport>(pipe_->name());
    o.networkSource = network_;
    o.probeRunner = [this](const base::Context&, const std::vector<std::string>&) {
      reachability::Result r;
      r.Passed = desktopPasses_.load();
      r.DistinctSuccess = r.Passed ? 2 : 0;
      return r;
    };
    o.install = testing::InstallRecovery(recovery_);
    DesktopSettingsOutput settings;
    settings.KeepConnectedEnabled = true;
    settings.KillSwitchEnabled = killSwitch_;
    settings.DiagnosticLogsEnabled = true;
    ASSERT_FALSE(base::MkdirAll(o.dataDir, 0700));
    ASSERT_FALSE(base::WriteFileInPlace(o.dataDir + "/" + std::string(kDesktopSettingsFileName),
                                        base::Dump(base::OrderedJson(settings)), 0600));
    app_ = dt::NewAppForTests(std::move(o));
    ASSERT_NE(recovery_, nullptr);
    core_ = dynamic_cast<connection::Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
    recovery_->autoSelect().setPreprobe([](const base::Context&, const std::string&, int) { return base::Error{}; });
    auto [session, err] = app_->EnsureSession(base::Background());
    ASSERT_FALSE(err) << err;
    ASSERT_TRUE(app_->RefreshAppConfig(base::Background()).Error.empty());
  }
  void TearDown() override {
    if (core_) core_->Close();
    app_.reset();
    pipe_.reset();
    handler_.reset();
    fb_.Stop();
  }

  void serveServers(const std::vector<std::string>& ids, bool plan = true) {
    fb_.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, testing::SwitchServerList(ids, plan, 1)));
  }
  ipc::StatusResult serviceStatus() { return handler_->GetStatus(base::Background()); }
  // The service's clock catches up with the App's: a stall it confirms now leaves the desktop
  // its whole window, so the automatic form is not raced by a manual claim.
  void catchUp() { svcClock_.Advance(kLag); }
  // One monitor tick after d on the service's clock.
  void tick(base::Duration d = seconds(1)) {
    ASSERT_TRUE(testing::TickMonitor(svcClock_, *ticks_, handled_, d)) << "the monitor did not handle its tick";
  }
  // The engine's counter stands still and the service's probe fails: ticks until the service
  // confirms the stall.
  void stallUntilConfirmed() {
    servicePasses_ = false;
    for (int i = 0; i < 60 && !serviceStatus().stallConfirmed; ++i) ASSERT_NO_FATAL_FAILURE(tick());
    ASSERT_TRUE(serviceStatus().stallConfirmed) << "no stall confirmed";
  }
  base::OrderedJson recoveryStatus() { return testing::RecoveryStatus(*app_); }
  std::vector<base::Json> records(std::string_view event) { return testing::RecoveryRecords(*app_, event); }
  std::string liveNode() { return testing::LiveNode(*core_); }
  std::vector<std::string> disconnectReasons() { return testing::DisconnectReasons(fb_); }
  std::string log() { return testing::AppLog(*app_); }
  bool eventually(const std::function<bool()>& pred, base::Duration limit = seconds(30)) {
    return testing::WaitOnRealClock(pred, limit);
  }

  bool killSwitch_ = false;
  auth::testing::TempDir dir_;
  static constexpr base::Duration kLag = std::chrono::minutes(3);
  base::FakeClock svcClock_{base::RealClock().Now().StripMonotonic().Add(-kLag)};
  std::shared_ptr<st::CallLog> calls_ = std::make_shared<st::CallLog>();
  std::shared_ptr<st::CounterEngine> eng_ = std::make_shared<st::CounterEngine>(calls_);
  std::shared_ptr<st::ScriptedAdapter> adapter_ = std::make_shared<st::ScriptedAdapter>(calls_);
  std::shared_ptr<st::ManualTicker> ticks_ = std::make_shared<st::ManualTicker>();
  st::TickCounter handled_;
  service::wakeState wake_;
  std::atomic<bool> servicePasses_{true}, desktopPasses_{true};
  std::unique_ptr<service::TunnelHandler> handler_;
  std::shared_ptr<CountingHandler> counting_;
  std::unique_ptr<st::ServedPipe> pipe_;

  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::shared_ptr<testing::ScriptedNetwork> network_ = std::make_shared<testing::ScriptedNetwork>();
  std::shared_ptr<App> app_;
  connection::Core* core_ = nullptr;
  Recovery* recovery_ = nullptr;
};

TEST_F(DesktopSwitchTest, TheAutomaticFormSwitchesToThePoolsOtherNodeInAgreementWithTheService) {
  catchUp();
  auto connected = dt::CallBound(*app_, "ConnectAuto", {"list"});
  ASSERT_TRUE(connected) << connected.error();
  const std::string origin = liveNode();
  ASSERT_FALSE(origin.empty());
  const std::string other = origin == "n1" ? "n2" : "n1";
  const std::string oldConnection = core_->live().current()->ConnectionID;
  ASSERT_EQ(core_->live().current()->AutoPool, "independent");

  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  ASSERT_TRUE(serviceStatus().recoverySwitchReady);
  const uint64_t generation = serviceStatus().recoveryGeneration;
  // The front end's poll sees the ready generation; a second poll of it starts nothing more.
  const base::Time seen = base::RealClock().Now();
  (void)recoveryStatus();
  (void)recoveryStatus();
  ASSERT_TRUE(eventually([&] { return serviceStatus().recoveryResult == "switched"; }))
      << "status " << serviceStatus().status << " " << base::Dump(base::Json(counting_->params("EndRecoverySwitch")))
      << " generation " << generation << "\n" << counting_->methods() << "\n" << "result " << serviceStatus().recoveryResult << " recovering " << serviceStatus().recovering;

  std::cout << "automatic form: stall seen to connected on the second node "
            << recoveryMs(base::RealClock().Since(seen)) << " ms\n";
  EXPECT_EQ(counting_->params("BeginRecoverySwitch").size(), 1u);
  EXPECT_EQ(liveNode(), other);
  EXPECT_EQ(core_->live().current()->AutoPool, "independent");
  const auto ends = counting_->params("EndRecoverySwitch");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["recoveryGeneration"], generation);
  EXPECT_EQ(ends[0]["nodeId"], origin);
  EXPECT_EQ(ends[0]["success"], true);
  EXPECT_EQ(ends[0]["connectionId"], core_->live().current()->ConnectionID);
  EXPECT_EQ(serviceStatus().status, "connected");
  EXPECT_FALSE(serviceStatus().recovering);
  // The old connection ended as an automatic switch, with the backend told.
  const auto reasons = disconnectReasons();
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), oldConnection + ":auto_switch"), reasons.end())
      << base::Join(reasons, "\n");
  ASSERT_TRUE(eventually([&] { return !records("connection_recovered").empty(); })) << log();
  // The stall's ladder run at the pool's level names the method.
  EXPECT_EQ(records("connection_recovered")[0]["fields"]["method"], "auto_select");
  EXPECT_FALSE(recovery_->recoverySwitch().autoSwitchPending());
  EXPECT_FALSE(recovery_->ladder().snapshot().Active);
  EXPECT_EQ(recovery_->keepConnected().record().count, 1);
  // The stall's observation of the node that was left.
  ASSERT_TRUE(eventually([&] { return !fb_.RequestsFor("POST", std::string(kObservationsPath)).empty(); }));
  auto observation = base::Parse(fb_.RequestsFor("POST", std::string(kObservationsPath))[0].body).value();
  EXPECT_EQ(observation["phase"], "in_session_stall") << observation;
  EXPECT_EQ(observation["node_id"], origin);
  EXPECT_EQ(observation["connection_id"], oldConnection);
}

TEST_F(DesktopSwitchTest, ARefusedClaimTearsNothingDownAndTheNextStatusMayTryAgain) {
  auto connected = dt::CallBound(*app_, "ConnectAuto", {"list"});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  ipc::StatusResult stale = serviceStatus();
  stale.recoveryGeneration += 5;
  ipc::StatusResult answered;
  EXPECT_FALSE(recovery_->recoverySwitch().recoverySwitch(false, stale, &answered));
  EXPECT_EQ(answered.recoveryGeneration, serviceStatus().recoveryGeneration);
  EXPECT_TRUE(counting_->params("StopTunnel").empty());
  EXPECT_TRUE(counting_->params("EndRecoverySwitch").empty());
  EXPECT_TRUE(records("ladder_start").empty() || records("ladder_start").size() == 1u);
  for (const auto& r : records("ladder_start")) EXPECT_EQ(r["fields"]["trigger"], "in_session_stall");
  EXPECT_EQ(records("ladder_merged").size(), 0u);
  EXPECT_EQ(calls_->Count("adapter.stop"), 0u);
  // Still the service's to switch: ready and unclaimed.
  EXPECT_TRUE(serviceStatus().recoverySwitchReady);
  EXPECT_EQ(recovery_->keepConnected().record().switchingGeneration, 0u);
  EXPECT_FALSE(liveNode().empty());
}

// A chosen node keeps stalling: the service restarts it itself and fails, raises its generation
// after the third failure and marks even this manual session ready. The watcher claims with
// the generation the service last answered and moves to the same-region alternate.
TEST_F(DesktopSwitchTest, TheManualFormClaimsTheCurrentGenerationAndMovesToTheRegionsAlternate) {
  auto connected = dt::CallBound(*app_, "ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(liveNode(), "n1");
  // The desktop cannot claim while it has no network: the service goes on alone.
  network_->setAvailable(false);
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  const uint64_t first = serviceStatus().recoveryGeneration;
  (void)recoveryStatus();
  ASSERT_TRUE(eventually([&] { return recovery_->recoverySwitch().watchersRunning() == 1; }));
  eng_->failStart = true;
  for (int i = 0; i < 120 && serviceStatus().recoveryGeneration == first; ++i) {
    ASSERT_NO_FATAL_FAILURE(tick());
    if (i % 10 == 0) (void)recoveryStatus();
  }
  ASSERT_GT(serviceStatus().recoveryGeneration, first);
  ASSERT_TRUE(serviceStatus().recoverySwitchReady);

  eng_->failStart = false;
  const base::Time back = base::RealClock().Now();
  network_->setAvailable(true);
  ASSERT_TRUE(eventually([&] { return serviceStatus().recoveryResult == "switched"; }))
      << "status " << serviceStatus().status << " generation " << serviceStatus().recoveryGeneration << "\n" << log();
  std::cout << "manual form: first claim to connected on the alternate " << recoveryMs(base::RealClock().Since(back))
            << " ms\n";
  EXPECT_EQ(liveNode(), "n2");
  EXPECT_EQ(records("manual_switch_begin").size(), 1u);
  const auto begins = counting_->params("BeginRecoverySwitch");
  ASSERT_FALSE(begins.empty());
  EXPECT_EQ(begins.back()["recoveryGeneration"], serviceStatus().recoveryGeneration);
  auto mode = dt::CallBound(*app_, "GetConnectionMode", base::Json::array());
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["mode"], "manual");
  EXPECT_EQ((*mode)["nodeId"], "n2");
  auto shown = recoveryStatus();
  EXPECT_EQ(shown["switchedNodeId"], "n2") << shown;
  EXPECT_FALSE(recoveryStatus().contains("switchedNodeId"));
  // The watcher's task counts itself out after its claim returns, beside the switch's end.
  EXPECT_TRUE(eventually([&] { return recovery_->recoverySwitch().watchersRunning() == 0; }));
}

// A stall, the user's stop, a connect to another node: the episode ended with its tunnel, so
// the next connection's stall is an episode of its own, with its own ladder run. (The device
// has no network while a stall lasts, so that no switch is claimed meanwhile.)
TEST_F(DesktopSwitchTest, AStallEpisodeEndsWithItsTunnelAndTheNextStallOpensItsOwn) {
  const std::string trafficPath = "/api/v1/client/traffic-state";
  ASSERT_TRUE(dt::CallBound(*app_, "ConnectNode", {"n1"}));
  network_->setAvailable(false);
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  (void)recoveryStatus();
  ASSERT_EQ(records("stall_confirmed").size(), 1u) << log();
  ASSERT_FALSE(recovery_->keepConnected().stallSince().IsZero());

  const size_t trafficBefore = fb_.CountFor("GET", trafficPath);
  ASSERT_TRUE(dt::CallBound(*app_, "StopTunnel", {"user"}));
  EXPECT_TRUE(recovery_->keepConnected().stallSince().IsZero()) << "the episode outlived its tunnel";
  EXPECT_TRUE(eventually([&] { return fb_.CountFor("GET", trafficPath) > trafficBefore; }))
      << "a stalled connection's traffic state is read again after the stop";

  network_->setAvailable(true);
  servicePasses_ = true;
  auto second = dt::CallBound(*app_, "ConnectNode", {"n2"});
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(liveNode(), "n2");
  (void)recoveryStatus();
  EXPECT_EQ(records("stall_confirmed").size(), 1u) << "a healthy connection has no episode";

  network_->setAvailable(false);
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  (void)recoveryStatus();
  const auto confirmed = records("stall_confirmed");
  ASSERT_EQ(confirmed.size(), 2u) << log();
  EXPECT_EQ(confirmed[1]["node_id"], "n2");
  EXPECT_FALSE(recovery_->keepConnected().stallSince().IsZero());
  std::vector<std::string> origins;
  for (const auto& r : records("ladder_start")) {
    if (r["fields"]["trigger"] == "in_session_stall") origins.push_back(r["fields"]["origin_node"]);
  }
  EXPECT_EQ(origins, (std::vector<std::string>{"n1", "n2"})) << "the second stall runs the ladder";
  EXPECT_TRUE(recovery_->ladder().snapshot().Active);
}

// The kill switch on: nothing is torn down on its own; after 30 s of stall the prompt offers
// the user to move, and the move keeps the block in force.
class BlockedLineTest : public DesktopSwitchTest {
 protected:
  BlockedLineTest() { killSwitch_ = true; }
  // Without a plan the section is the last level, and it holds no third server.
  void SetUp() override {
    DesktopSwitchTest::SetUp();
    serveServers({"n1", "n2"}, false);
  }
  std::pair<base::OrderedJson, AppError> tap() { return testing::TapBlockedLine(*app_); }
  void expectBlockKept() { testing::ExpectNoBlockReleaseAsked(*counting_); }
};

TEST_F(BlockedLineTest, ThePromptAndTheErrorsOfTheSwitch) {
  auto connected = dt::CallBound(*app_, "ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(tap().second.MessageText, "no blocked line to switch");

  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(recoveryStatus()["blockedSwitchPrompt"], true);
  EXPECT_EQ(records("blocked_switch_prompt_shown").size(), 1u);
  EXPECT_EQ(recovery_->recoverySwitch().watchersRunning(), 0u);

  ASSERT_TRUE(core_->lockConnectRun(false));
  auto [busyOut, busy] = tap();
  core_->unlockConnectRun();
  EXPECT_EQ(busy.Kind, "service_unavailable");
  EXPECT_EQ(busy.MessageText, "connection already in progress");
  EXPECT_TRUE(counting_->params("StopTunnel").empty());

  // Neither the origin's settings, its region nor its section connect.
  desktopPasses_ = false;
  auto [out, failed] = tap();
  EXPECT_EQ(failed.Kind, "probe_failed") << log();
  EXPECT_EQ(failed.NetworkCode, "V1");
  EXPECT_EQ(failed.HelpID, 47);
  EXPECT_EQ(failed.MessageText, "节点暂时无法连接");
  EXPECT_EQ(failed.TriedNodes, 1);
  EXPECT_TRUE(failed.Retryable);
  std::vector<std::string> exits;
  for (const auto& r : records("ladder_exit")) exits.push_back(r["fields"]["type"]);
  ASSERT_FALSE(exits.empty());
  EXPECT_EQ(exits.back(), "intent_ended:killswitch_switch_failed") << base::Join(exits, "\n");
  EXPECT_EQ(records("blocked_switch_tapped").size(), 1u);
  expectBlockKept();
}

TEST_F(BlockedLineTest, ATapMovesTheLineAndAGoneOriginIsNotFound) {
  auto connected = dt::CallBound(*app_, "ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  ASSERT_EQ(recoveryStatus()["blockedSwitchPrompt"], true);
  auto [out, err] = tap();
  ASSERT_TRUE(err.Kind.empty()) << err.Error() << "\n" << log();
  EXPECT_EQ(out["nodeId"], "n2");
  EXPECT_EQ(liveNode(), "n2");
  EXPECT_EQ(serviceStatus().status, "connected");
  ASSERT_TRUE(eventually([&] { return !records("connection_recovered").empty(); }));
  EXPECT_GE(records("connection_recovered")[0]["fields"]["recovery_ms"].get<int64_t>(), 30000);
  expectBlockKept();

  // The second node stalls too, and the list no longer holds it.
  servicePasses_ = true;
  ASSERT_NO_FATAL_FAILURE(tick());
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  ASSERT_EQ(recoveryStatus()["blockedSwitchPrompt"], true) << log();
  serveServers({"n1"}, false);
  auto [gone, missing] = tap();
  EXPECT_EQ(missing.Kind, "node_not_found");
  EXPECT_EQ(missing.MessageText, "node not found");
  EXPECT_EQ(missing.NodeID, "n2");
  expectBlockKept();
}

// With the kill switch on, the prompt of a stalled connection's line is gone once the user
// stopped it: the next connection, healthy, shows none however often the status is polled.
TEST_F(BlockedLineTest, NoPromptForTheNextHealthyConnectionAfterAStop) {
  ASSERT_TRUE(dt::CallBound(*app_, "ConnectNode", {"n1"}));
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  ASSERT_EQ(recoveryStatus()["blockedSwitchPrompt"], true);
  ASSERT_TRUE(dt::CallBound(*app_, "StopTunnel", {"user"}));
  servicePasses_ = true;
  auto second = dt::CallBound(*app_, "ConnectNode", {"n2"});
  ASSERT_TRUE(second) << second.error();
  for (int i = 0; i < 3; ++i) {
    const auto shown = recoveryStatus();
    EXPECT_FALSE(shown.value("blockedSwitchPrompt", false)) << shown;
  }
  auto [out, none] = tap();
  EXPECT_EQ(none.MessageText, "no blocked line to switch");
  EXPECT_EQ(liveNode(), "n2") << "a tap tore the healthy connection down";
  EXPECT_EQ(serviceStatus().status, "connected");

  // Its own stall shows the prompt again.
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  EXPECT_EQ(recoveryStatus()["blockedSwitchPrompt"], true);
  EXPECT_EQ(records("stall_confirmed").size(), 2u);
}

// The origin's settings are fetched again once the switch is claimed: onRefresh runs on that
// fetch (not the connect's own), and the answer may move the server to another port.
class RefreshedOriginTest : public DesktopSwitchTest {
 protected:
  void SetUp() override {
    DesktopSwitchTest::SetUp();
    for (std::string id : {"n1", "n2"}) fetches_[id] = 0;
    for (std::string id : {"n1", "n2"}) {
      fb_.OnRequest("GET", dt::configPathOf(id), [this, id](const tools::LoggedRequest&) {
        const bool refresh = ++fetches_[id] > 1;
        if (refresh && onRefresh_) onRefresh_();
        return tools::Reply::Json(200, dt::connectConfigBody(id, "127.0.0.1", refresh && movePort_ ? 8443 : 443));
      });
    }
  }
  // The backend's handlers end first: they call into the App and read the test's flags.
  void TearDown() override {
    fb_.Stop();
    DesktopSwitchTest::TearDown();
  }
  std::map<std::string, std::atomic<int>> fetches_;
  std::atomic<bool> once_{false}, failReports_{false};
  std::function<void()> onRefresh_;
  bool movePort_ = false;
};

TEST_F(RefreshedOriginTest, AUserDisconnectMidSwitchEndsItWithoutAStalledReportOrHandOff) {
  catchUp();
  auto connected = dt::CallBound(*app_, "ConnectAuto", {"list"});
  ASSERT_TRUE(connected) << connected.error();
  const std::string origin = liveNode();
  onRefresh_ = [this] {
    if (once_.exchange(true)) return;
    std::thread([this] { (void)dt::CallBound(*app_, "StopTunnel", {"user"}); }).join();
  };
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  (void)recoveryStatus();
  ASSERT_TRUE(eventually([&] { return counting_->params("EndRecoverySwitch").size() == 1; })) << log();
  const auto end = counting_->params("EndRecoverySwitch")[0];
  EXPECT_EQ(end["success"], false);
  EXPECT_FALSE(end.contains("connectionId")) << end;
  // The user's disconnect ended the kept connection's intent, and with it the stall's run,
  // once; nothing hands it to the retry loop.
  std::vector<std::string> exits;
  for (const auto& r : records("ladder_exit")) exits.push_back(r["fields"]["type"]);
  EXPECT_EQ(exits, std::vector<std::string>{"intent_ended:user"});
  for (const auto& r : disconnectReasons()) EXPECT_EQ(r.find(":stalled"), std::string::npos) << r;
  EXPECT_EQ(liveNode(), "");
  EXPECT_EQ(recovery_->retry().loopsRunning(), 0u);
  EXPECT_FALSE(recovery_->recoverySwitch().autoSwitchPending());
}

// The settings moved, the backend cannot take the old connection's report and the device has
// lost its network: the switch parks, the origin is announced again and handed back to the
// service's restored session, and nothing is left paused beside the live connection.
TEST_F(RefreshedOriginTest, ANetworkLostAfterTheTakeDownParksAndHandsTheOriginBack) {
  catchUp();
  auto connected = dt::CallBound(*app_, "ConnectAuto", {"list"});
  ASSERT_TRUE(connected) << connected.error();
  const std::string origin = liveNode();
  movePort_ = true;
  fb_.OnRequest("POST", std::string(dt::kDisconnectPath), [this](const tools::LoggedRequest&) {
    return failReports_ ? tools::Reply::Json(503, R"({"message":"busy"})") : tools::Reply::Json(200, R"({"message":"ok"})");
  });
  onRefresh_ = [this] {
    failReports_ = true;
    network_->setAvailable(false);
  };
  ASSERT_NO_FATAL_FAILURE(stallUntilConfirmed());
  const uint64_t generation = serviceStatus().recoveryGeneration;
  (void)recoveryStatus();
  ASSERT_TRUE(eventually([&] { return counting_->params("EndRecoverySwitch").size() == 1; })) << log();
  const auto end = counting_->params("EndRecoverySwitch")[0];
  EXPECT_EQ(end["success"], false);
  EXPECT_EQ(end["recoveryGeneration"], generation);
  ASSERT_TRUE(end.contains("connectionId")) << end;
  ASSERT_TRUE(core_->live().current());
  EXPECT_EQ(liveNode(), origin);
  EXPECT_EQ(end["connectionId"], core_->live().current()->ConnectionID);
  std::vector<std::string> exits;
  for (const auto& r : records("ladder_exit")) exits.push_back(r["fields"]["type"]);
  EXPECT_NE(std::find(exits.begin(), exits.end(), "superseded"), exits.end()) << base::Join(exits, "\n");
  EXPECT_EQ(recovery_->retry().loopsRunning(), 0u);
  EXPECT_FALSE(recovery_->ladder().snapshot().Active);
  EXPECT_EQ(core_->network().pausedNode(), "") << "a pause beside the live connection";
  EXPECT_FALSE(recovery_->recoverySwitch().autoSwitchPending());
  // The service keeps the origin's session under the new connection.
  EXPECT_EQ(serviceStatus().recoveryNodeId, origin);
}

// The service marks a manual session ready too; the automatic form leaves it to the watcher,
// once per generation however often the status is polled.
TEST_F(DesktopSwitchTest, AManualSessionsReadinessIsSkippedOncePerGeneration) {
  auto connected = dt::CallBound(*app_, "ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error();
  ipc::StatusResult ready = serviceStatus();
  ready.recovering = true;
  ready.recoverySwitchReady = true;
  ready.recoveryGeneration = 7;
  ready.recoveryNodeId = "n1";
  for (int i = 0; i < 5; ++i) {
    recovery_->keepConnected().observeRecoveryNow(ready, false, std::nullopt);
    ASSERT_TRUE(eventually([&] { return !recovery_->keepConnected().record().switching; }));
  }
  EXPECT_EQ(records("manual_switch_skipped").size(), 1u);
  EXPECT_EQ(recovery_->keepConnected().record().switchingGeneration, 7u);
  ready.recoveryGeneration = 8;
  recovery_->keepConnected().observeRecoveryNow(ready, false, std::nullopt);
  ASSERT_TRUE(eventually([&] { return records("manual_switch_skipped").size() == 2; }));
  EXPECT_TRUE(counting_->params("BeginRecoverySwitch").empty());
}

TEST(EndpointFingerprint, TenSegmentsEvenWhenFieldsAreEmpty) {
  api::ServerInfo s;
  s.Host = "203.0.113.7";
  s.Port = 443;
  s.Protocol = "vless";
  s.Config.UUID = "u";
  s.Config.Security = "reality";
  const auto parts = base::Split(connection::endpointFingerprint(s), "|");
  ASSERT_EQ(parts.size(), 10u);
  EXPECT_EQ(parts[1], "443");
  EXPECT_EQ(parts[4], "");
  EXPECT_EQ(base::Split(connection::endpointFingerprint(api::ServerInfo{}), "|").size(), 10u);
}

}  // namespace
}  // namespace ormel::desktop::recovery
