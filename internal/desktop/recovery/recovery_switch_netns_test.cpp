// The automatic switch through the real service: in network namespaces the test makes, the
// service's tunnel handler runs over the proxy core and the forwarder with the production
// monitor on the test's FakeClock and injected ticks, served on a pipe of the test's own; the
// App (real clock, keep-connected on, a plan of two) connects automatically to the first VLESS
// server, which is then told to stall. The service stops its data plane and marks it ready, the
// desktop claims, connects the second server and closes the switch. Needs root, /dev/net/tun,
// ip and curl; under CI=true a machine without them fails.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/testing/environment.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/recovery/counting_handler.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/keep_connected_fixture.h"
#include "internal/desktop/recovery/netns_monitor.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/recovery_switch.h"
#include "internal/desktop/recovery/retry_loop.h"
#include "internal/desktop/recovery/test_support.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/testing/tunnel_probe.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/served_pipe.h"
#include "internal/service/testing/service_machine.h"

namespace ormel::desktop::recovery {
namespace {

namespace dt = desktop::testing;
namespace st = service::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kSecondPort = 4446;

// Runs the child test of the filter in the client namespace beside two VLESS servers.
void runChild(const std::string& filter) {
  testing::RunNetnsChild({.tag = "w",
                          .filter = filter,
                          .childFlag = "ORMEL_SWITCH_NETNS_CHILD=1",
                          .programs = {"/usr/bin/curl"},
                          .morePorts = {kSecondPort},
                          .echoed = {" ms"}});
}

TEST(RecoverySwitchNetns, AStalledAutomaticConnectionMovesToThePlansSecondServer) {
  runChild("RecoverySwitchNetnsChild.DISABLED_AutomaticSwitch");
}

TEST(RecoverySwitchNetns, AStalledChosenServerMovesToItsRegionsAlternateOnceTheServiceGrants) {
  runChild("RecoverySwitchNetnsChild.DISABLED_ManualSwitch");
}

TEST(RecoverySwitchNetns, WithTheKillSwitchOnThePromptComesAfter30sAndATapMovesTheLineUnderTheBlock) {
  runChild("RecoverySwitchNetnsChild.DISABLED_BlockedLine");
}

TEST(RecoverySwitchNetns, ARefusedClaimTearsNothingDownAndTheNextStatusSwitches) {
  runChild("RecoverySwitchNetnsChild.DISABLED_RefusedClaim");
}

TEST(RecoverySwitchNetns, AUserDisconnectMidSwitchEndsItWithoutAStalledReportOrHandOff) {
  runChild("RecoverySwitchNetnsChild.DISABLED_UserDisconnect");
}

TEST(RecoverySwitchNetns, ANetworkLostAfterTheTakeDownParksAndHandsTheOriginBack) {
  runChild("RecoverySwitchNetnsChild.DISABLED_NetworkLost");
}

// The service (the production monitor on a FakeClock, lag behind the real one, with injected
// ticks; its probe fetches the far page through the quality inbound), the backend with A at the
// first server and B at the second, and the App on the real clock with keep-connected on.
class SwitchMachine {
 public:
  explicit SwitchMachine(base::Duration lag) : clock_(base::RealClock().Now().StripMonotonic().Add(-lag)) {}
  ~SwitchMachine() {
    // A backend handler that calls into the App ends before the App does.
    if (backendFirst) fb.Stop();
    app.reset();
    pipe_.reset();
  }

  void start(bool plan, bool killSwitch = false) {
    service::RuntimeOptions ro = testing::NetnsMonitorOptions(clock_, ticks_, handled_, wake_, farPage);
    ASSERT_FALSE(t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN, std::move(ro)));
    counting = std::make_shared<testing::CountingHandler>(*t.handler);
    pipe_ = std::make_unique<st::ServedPipe>(*counting, t.dir + "/pipe.sock");

    auto url = fb.AddListener();
    ASSERT_TRUE(url) << url.error();
    dt::ServeConnect(fb, registered_, connects_, {"A", "B"});
    fb.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, testing::SwitchServerList({"A", "B"}, plan, 2)));
    fb.On("GET", dt::configPathOf("A"), tools::Reply::Json(200, dt::connectConfigBody("A", st::kVlessAddr, st::kVlessPort)));
    fb.On("GET", dt::configPathOf("B"), tools::Reply::Json(200, dt::connectConfigBody("B", st::kVlessAddr, kSecondPort)));
    fb.On("GET", "/api/v1/client/config",
          tools::Reply::Json(200, R"({"feature_flags":{"keep_connected_enabled":true,"auto_select_enabled":true}})"));
    fb.On("POST", "/api/v1/client/activity", tools::Reply::Json(200, "{}"));
    fb.On("POST", "/api/v1/client/node-observations", tools::Reply::Json(200, "{}"));

    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    o.transport = std::make_shared<ipc::NamedPipeTransport>(pipe_->name());
    o.networkSource = network;
    o.probeRunner = dt::ProbeThroughLocalProxy({farPage + "64"}, seconds(3), 1);
    o.install = testing::InstallRecovery(recovery);
    ASSERT_FALSE(testing::WriteNetnsSettings(o.dataDir, killSwitch));
    app = dt::NewAppForTests(std::move(o));
    ASSERT_NE(recovery, nullptr);
    ASSERT_TRUE(app->RefreshAppConfig(base::Background()).Error.empty());
    core = dynamic_cast<connection::Core*>(app->Connection());
    ASSERT_NE(core, nullptr);
    // Only the tunnel reaches the far page: the far servers stay on the shared link.
    ASSERT_TRUE(st::runChecked({"ip", "route", "del", "default"}));
  }

  ipc::StatusResult serviceStatus() { return t.handler->GetStatus(base::Background()); }
  // ConnectAuto over the plan; A answers the pre-probe and B does not, so the run takes A.
  void connectAutoToA() {
    recovery->autoSelect().setPreprobe([](const base::Context&, const std::string&, int port) {
      return port == kSecondPort ? base::errors::New("no answer") : base::Error{};
    });
    auto connected = dt::CallBound(*app, "ConnectAuto", {"list"});
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_EQ(liveNode(), "A");
  }
  // A stalls until the service marks its session ready.
  void stallUntilReady() {
    ASSERT_NO_FATAL_FAILURE(stall());
    for (int i = 0; i < 40 && !serviceStatus().recoverySwitchReady; ++i) ASSERT_TRUE(tick());
    ASSERT_TRUE(serviceStatus().recoverySwitchReady) << "the service did not mark the session ready";
  }
  // From now on (the connect has fetched them), A's settings are answered at port and f runs
  // on each fetch first: the switch's refresh of the origin.
  void onOriginRefresh(int port, std::function<void()> f) {
    backendFirst = true;
    fb.OnRequest("GET", dt::configPathOf("A"), [port, f](const tools::LoggedRequest&) {
      if (f) f();
      return tools::Reply::Json(200, dt::connectConfigBody("A", st::kVlessAddr, port));
    });
  }
  std::vector<std::string> ladderExits() {
    std::vector<std::string> out;
    for (const auto& r : recordsOf("ladder_exit")) out.push_back(r["fields"].value("type", ""));
    return out;
  }
  std::vector<std::string> disconnectReasons() { return testing::DisconnectReasons(fb); }
  base::OrderedJson recoveryStatus() { return testing::RecoveryStatus(*app); }
  // The user's tap on the blocked-line prompt: its answer or its error.
  std::pair<base::OrderedJson, AppError> tap() { return testing::TapBlockedLine(*app); }
  // Neither the service's firewall nor its pipe was asked to lift the block.
  void expectBlockKept() {
    EXPECT_EQ(t.log->Count("policy:false"), 0u) << base::Join(t.log->Calls(), "\n");
    testing::ExpectNoBlockReleaseAsked(*counting);
  }
  bool tick() { return testing::TickMonitor(clock_, *ticks_, handled_, seconds(1), 4); }
  std::string liveNode() { return testing::LiveNode(*core); }
  std::string download() { return testing::DownloadFarPage(dir_.root() + "/page"); }
  std::vector<base::Json> recordsOf(std::string_view event) { return testing::RecoveryRecords(*app, event); }
  size_t records(std::string_view event) { return recordsOf(event).size(); }
  std::string log() { return testing::AppLog(*app); }
  static bool waitReal(const std::function<bool()>& done, base::Duration limit) {
    return testing::WaitOnRealClock(done, limit, milliseconds(20));
  }
  // The server's answer to the far page stops; one tick first takes in the payload so far.
  void stall() {
    ASSERT_TRUE(tick());
    ASSERT_FALSE(st::tellVlessServer(std::getenv("ORMEL_VLESS_CONTROL"), "stall"));
  }

  // The service's clock, ticks and wake state outlive its runtime (in t).
 private:
  base::FakeClock clock_;
  std::shared_ptr<st::ManualTicker> ticks_ = std::make_shared<st::ManualTicker>();
  st::TickCounter handled_;
  service::wakeState wake_;

 public:
  const std::string farPage = fmt::format("http://{}:{}/", st::kWebAddr, st::kWebPort);
  st::RealTunnel t;
  std::shared_ptr<testing::CountingHandler> counting;
  std::shared_ptr<testing::ScriptedNetwork> network = std::make_shared<testing::ScriptedNetwork>();
  bool backendFirst = false;
  tools::FakeBackend fb;
  std::shared_ptr<App> app;
  Recovery* recovery = nullptr;
  connection::Core* core = nullptr;

 private:
  std::unique_ptr<st::ServedPipe> pipe_;
  auth::testing::TempDir dir_;
  std::atomic<int> registered_{0}, connects_{0};
};

TEST(RecoverySwitchNetnsChild, DISABLED_AutomaticSwitch) {
  ASSERT_TRUE(std::getenv("ORMEL_SWITCH_NETNS_CHILD")) << "runs only inside the test's namespace";
  SwitchMachine m(base::Duration::zero());
  ASSERT_NO_FATAL_FAILURE(m.start(true));
  // A answers the pre-probe, B does not: the run tries A first.
  m.recovery->autoSelect().setPreprobe([](const base::Context&, const std::string&, int port) {
    return port == kSecondPort ? base::errors::New("no answer") : base::Error{};
  });
  auto connected = dt::CallBound(*m.app, "ConnectAuto", {"list"});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(m.liveNode(), "A");
  ASSERT_FALSE(st::RouteThroughTUN());
  ASSERT_EQ(m.download(), "") << "no page through the first server";
  const std::string oldConnection = m.core->live().current()->ConnectionID;

  // A stalls: the service stops the data plane and marks the session ready.
  ASSERT_NO_FATAL_FAILURE(m.stall());
  for (int i = 0; i < 40 && !m.serviceStatus().recoverySwitchReady; ++i) ASSERT_TRUE(m.tick());
  ASSERT_TRUE(m.serviceStatus().recoverySwitchReady) << "the service did not mark the session ready";
  const base::Time confirmed = base::RealClock().Now();
  ASSERT_TRUE(dt::CallBound(*m.app, "GetRecoveryStatus", base::Json::array()));
  ASSERT_TRUE(m.waitReal([&] { return m.serviceStatus().recoveryResult == "switched"; }, seconds(90))) << m.log();
  ASSERT_TRUE(m.waitReal([&] { return m.liveNode() == "B"; }, seconds(10)));
  std::cout << "automatic form: stall confirmation to connected on the second server "
            << recoveryMs(base::RealClock().Since(confirmed)) << " ms\n";
  EXPECT_EQ(m.serviceStatus().status, "connected");
  ASSERT_FALSE(m.t.adapter->RepairRoutes(base::Background()));
  ASSERT_FALSE(st::RouteThroughTUN());
  EXPECT_EQ(m.download(), "") << "no page through the second server";
  EXPECT_TRUE(m.waitReal([&] { return m.records("connection_recovered") >= 1; }, seconds(10)));
  bool reported = false;
  for (const auto& r : m.fb.RequestsFor("POST", std::string(dt::kDisconnectPath))) {
    auto j = base::Parse(r.body);
    reported |= j && j->value("connection_id", "") == oldConnection && j->value("disconnect_reason", "") == "auto_switch";
  }
  EXPECT_TRUE(reported) << "no auto_switch report of the old connection";
  EXPECT_TRUE(m.waitReal(
      [&] {
        for (const auto& r : m.fb.RequestsFor("POST", "/api/v1/client/node-observations")) {
          auto j = base::Parse(r.body);
          if (j && j->value("phase", "") == "in_session_stall" && j->value("node_id", "") == "A") return true;
        }
        return false;
      },
      seconds(10)))
      << "no stall observation";
}

// A chosen server keeps stalling. The service's clock runs a minute behind, so the desktop's
// 30 s window has passed when the stall is confirmed: its watcher claims at once and is refused
// until the service's own 30 s have passed too, then moves to the region's alternate.
TEST(RecoverySwitchNetnsChild, DISABLED_ManualSwitch) {
  ASSERT_TRUE(std::getenv("ORMEL_SWITCH_NETNS_CHILD")) << "runs only inside the test's namespace";
  SwitchMachine m(std::chrono::minutes(1));
  ASSERT_NO_FATAL_FAILURE(m.start(false));
  auto connected = dt::CallBound(*m.app, "ConnectNode", {"A"});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(m.liveNode(), "A");
  ASSERT_FALSE(st::RouteThroughTUN());

  ASSERT_NO_FATAL_FAILURE(m.stall());
  for (int i = 0; i < 40 && !m.serviceStatus().stallConfirmed; ++i) ASSERT_TRUE(m.tick());
  ASSERT_TRUE(m.serviceStatus().stallConfirmed);
  const base::Time confirmed = base::RealClock().Now();
  ASSERT_TRUE(dt::CallBound(*m.app, "GetRecoveryStatus", base::Json::array()));
  ASSERT_TRUE(m.waitReal([&] { return m.records("manual_switch_unclaimed") == 1; }, seconds(10))) << m.log();
  for (int i = 0; i < 60 && m.liveNode() != "B"; ++i) {
    ASSERT_TRUE(m.tick());
    (void)m.waitReal([&] { return m.liveNode() == "B"; }, milliseconds(400));
  }
  ASSERT_TRUE(m.waitReal([&] { return m.serviceStatus().recoveryResult == "switched"; }, seconds(60))) << m.log();
  std::cout << "manual form: stall confirmation to connected on the alternate "
            << recoveryMs(base::RealClock().Since(confirmed)) << " ms\n";
  EXPECT_EQ(m.liveNode(), "B");
  EXPECT_EQ(m.records("manual_switch_begin"), 1u);
  EXPECT_EQ(m.records("manual_switch_unclaimed"), 1u);
  auto shown = dt::CallBound(*m.app, "GetRecoveryStatus", base::Json::array());
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["switchedNodeId"], "B") << *shown;
  auto again = dt::CallBound(*m.app, "GetRecoveryStatus", base::Json::array());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->contains("switchedNodeId"));
  auto mode = dt::CallBound(*m.app, "GetConnectionMode", base::Json::array());
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["nodeId"], "B");
  ASSERT_FALSE(m.t.adapter->RepairRoutes(base::Background()));
  ASSERT_FALSE(st::RouteThroughTUN());
  EXPECT_EQ(m.download(), "") << "no page through the alternate";
}

// The kill switch on, a chosen server stalls: nothing is torn down on its own and no watcher
// claims. The desktop's 30 s since the confirmed stall pass on the real clock after the
// confirmation; then the prompt is offered,
// recorded once however often it is polled, and a tap moves the line to the region's alternate
// with the block kept in force.
TEST(RecoverySwitchNetnsChild, DISABLED_BlockedLine) {
  ASSERT_TRUE(std::getenv("ORMEL_SWITCH_NETNS_CHILD")) << "runs only inside the test's namespace";
  SwitchMachine m(base::Duration::zero());
  ASSERT_NO_FATAL_FAILURE(m.start(false, true));
  auto connected = dt::CallBound(*m.app, "ConnectNode", {"A"});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(m.liveNode(), "A");
  ASSERT_GE(m.t.log->Count("policy:true"), 1u) << "the block is not in force: " << base::Join(m.t.log->Calls(), "\n");
  ASSERT_FALSE(st::RouteThroughTUN());
  EXPECT_EQ(m.tap().second.MessageText, "no blocked line to switch");

  ASSERT_NO_FATAL_FAILURE(m.stall());
  for (int i = 0; i < 40 && !m.serviceStatus().stallConfirmed; ++i) ASSERT_TRUE(m.tick());
  const ipc::StatusResult stalled = m.serviceStatus();
  ASSERT_TRUE(stalled.stallConfirmed);
  const base::Time confirmed = base::RealClock().Now();
  const base::Time promptDue = stalled.stallConfirmedAt.Add(seconds(30));
  ASSERT_TRUE(confirmed.Before(promptDue)) << "no time left before the prompt";
  EXPECT_FALSE(m.recoveryStatus().contains("blockedSwitchPrompt")) << "a prompt before 30 s";
  // Polled as the front end does, twice a second.
  for (int i = 0; i < 180 && !m.recoveryStatus().contains("blockedSwitchPrompt"); ++i) {
    (void)base::RealClock().Sleep(base::Background(), milliseconds(500));
  }
  ASSERT_TRUE(m.recoveryStatus().contains("blockedSwitchPrompt")) << m.log();
  const base::Time shown = base::RealClock().Now();
  EXPECT_FALSE(shown.Before(promptDue));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.recoveryStatus()["blockedSwitchPrompt"], true);
  const auto prompts = m.recordsOf("blocked_switch_prompt_shown");
  ASSERT_EQ(prompts.size(), 1u) << m.log();
  EXPECT_GE(prompts[0]["fields"]["stalled_ms"].get<int64_t>(), 30000) << prompts[0];
  EXPECT_EQ(m.recovery->recoverySwitch().watchersRunning(), 0u);
  EXPECT_TRUE(m.counting->params("BeginRecoverySwitch").empty()) << m.counting->methods();
  EXPECT_TRUE(m.counting->params("StopTunnel").empty()) << m.counting->methods();
  EXPECT_EQ(m.liveNode(), "A");

  auto [out, err] = m.tap();
  ASSERT_TRUE(err.Kind.empty()) << err.Error() << "\n" << m.log();
  std::cout << "blocked line: prompt shown to connected on the alternate "
            << recoveryMs(base::RealClock().Since(shown)) << " ms\n";
  EXPECT_EQ(out["nodeId"], "B") << out;
  EXPECT_EQ(m.liveNode(), "B");
  EXPECT_EQ(m.serviceStatus().status, "connected");
  EXPECT_EQ(m.records("blocked_switch_tapped"), 1u);
  EXPECT_EQ(m.counting->params("StopTunnel").size(), 1u) << m.counting->methods();
  m.expectBlockKept();
  ASSERT_FALSE(m.t.adapter->RepairRoutes(base::Background()));
  ASSERT_FALSE(st::RouteThroughTUN());
  EXPECT_EQ(m.download(), "") << "no page through the alternate";
  EXPECT_TRUE(m.waitReal([&] { return m.records("connection_recovered") >= 1; }, seconds(10)));
}

// An automatic connection stalls and the service marks it ready; a claim naming a generation
// the service does not hold is refused and tears nothing down: no StopTunnel, no
// EndRecoverySwitch, no ladder run of the switch, the session still the service's and ready.
// The next status then claims its own generation and switches.
TEST(RecoverySwitchNetnsChild, DISABLED_RefusedClaim) {
  ASSERT_TRUE(std::getenv("ORMEL_SWITCH_NETNS_CHILD")) << "runs only inside the test's namespace";
  SwitchMachine m(base::Duration::zero());
  ASSERT_NO_FATAL_FAILURE(m.start(true));
  ASSERT_NO_FATAL_FAILURE(m.connectAutoToA());
  const std::string oldConnection = m.core->live().current()->ConnectionID;
  ASSERT_NO_FATAL_FAILURE(m.stallUntilReady());
  ipc::StatusResult stale = m.serviceStatus();
  stale.recoveryGeneration += 5;
  ipc::StatusResult answered;
  EXPECT_FALSE(m.recovery->recoverySwitch().recoverySwitch(false, stale, &answered));
  EXPECT_EQ(answered.recoveryGeneration, m.serviceStatus().recoveryGeneration);
  EXPECT_EQ(m.counting->params("BeginRecoverySwitch").size(), 1u) << m.counting->methods();
  EXPECT_TRUE(m.counting->params("StopTunnel").empty()) << m.counting->methods();
  EXPECT_TRUE(m.counting->params("EndRecoverySwitch").empty()) << m.counting->methods();
  // At most the core's own run of the stall it saw; the switch began none and merged none.
  EXPECT_LE(m.records("ladder_start"), 1u);
  EXPECT_EQ(m.records("ladder_merged"), 0u);
  ASSERT_TRUE(m.core->live().current());
  EXPECT_EQ(m.core->live().current()->ConnectionID, oldConnection);
  EXPECT_TRUE(m.serviceStatus().recoverySwitchReady);
  EXPECT_EQ(m.serviceStatus().recoveryNodeId, "A");
  EXPECT_EQ(m.recovery->keepConnected().record().switchingGeneration, 0u);

  ASSERT_TRUE(dt::CallBound(*m.app, "GetRecoveryStatus", base::Json::array()));
  ASSERT_TRUE(m.waitReal([&] { return m.serviceStatus().recoveryResult == "switched"; }, seconds(90))) << m.log();
  EXPECT_TRUE(m.waitReal([&] { return m.liveNode() == "B"; }, seconds(10)));
  const auto ends = m.counting->params("EndRecoverySwitch");
  ASSERT_EQ(ends.size(), 1u) << m.counting->methods();
  EXPECT_EQ(ends[0]["success"], true);
  EXPECT_EQ(ends[0]["recoveryGeneration"], answered.recoveryGeneration);
}

// The user disconnects while the claimed switch refreshes the origin's settings: the switch
// ends unsuccessfully with no connection for the service, no "stalled" report and no hand-off.
TEST(RecoverySwitchNetnsChild, DISABLED_UserDisconnect) {
  ASSERT_TRUE(std::getenv("ORMEL_SWITCH_NETNS_CHILD")) << "runs only inside the test's namespace";
  SwitchMachine m(base::Duration::zero());
  ASSERT_NO_FATAL_FAILURE(m.start(true));
  ASSERT_NO_FATAL_FAILURE(m.connectAutoToA());
  std::atomic<bool> once{false};
  m.onOriginRefresh(st::kVlessPort, [&] {
    if (once.exchange(true)) return;
    std::thread([&] { (void)dt::CallBound(*m.app, "StopTunnel", {"user"}); }).join();
  });
  ASSERT_NO_FATAL_FAILURE(m.stallUntilReady());
  ASSERT_TRUE(dt::CallBound(*m.app, "GetRecoveryStatus", base::Json::array()));
  ASSERT_TRUE(m.waitReal([&] { return m.counting->params("EndRecoverySwitch").size() == 1; }, seconds(60))) << m.log();
  const auto end = m.counting->params("EndRecoverySwitch")[0];
  EXPECT_EQ(end["success"], false) << end;
  EXPECT_FALSE(end.contains("connectionId")) << end;
  // The user's disconnect ended the intent and with it the stall's run, once.
  EXPECT_EQ(m.ladderExits(), std::vector<std::string>{"intent_ended:user"});
  for (const auto& r : m.disconnectReasons()) EXPECT_EQ(r.find(":stalled"), std::string::npos) << r;
  EXPECT_EQ(m.liveNode(), "");
  EXPECT_EQ(m.recovery->retry().loopsRunning(), 0u);
  EXPECT_FALSE(m.recovery->recoverySwitch().autoSwitchPending());
  EXPECT_NE(m.serviceStatus().status, "connected");
  EXPECT_FALSE(m.serviceStatus().recovering);
}

// The origin's settings moved, the backend cannot take the old connection's report and the
// device lost its network once the service's tunnel was taken down: the switch parks, the
// origin is announced again under a new connection and handed back to the service's restored
// session, and nothing is left paused beside it.
TEST(RecoverySwitchNetnsChild, DISABLED_NetworkLost) {
  ASSERT_TRUE(std::getenv("ORMEL_SWITCH_NETNS_CHILD")) << "runs only inside the test's namespace";
  SwitchMachine m(base::Duration::zero());
  ASSERT_NO_FATAL_FAILURE(m.start(true));
  ASSERT_NO_FATAL_FAILURE(m.connectAutoToA());
  const std::string oldConnection = m.core->live().current()->ConnectionID;
  std::atomic<bool> failReports{false};
  m.fb.OnRequest("POST", std::string(dt::kDisconnectPath), [&](const tools::LoggedRequest&) {
    return failReports ? tools::Reply::Json(503, R"({"message":"busy"})") : tools::Reply::Json(200, R"({"message":"ok"})");
  });
  m.onOriginRefresh(8443, [&] {
    failReports = true;
    m.network->setAvailable(false);
  });
  ASSERT_NO_FATAL_FAILURE(m.stallUntilReady());
  const uint64_t generation = m.serviceStatus().recoveryGeneration;
  ASSERT_TRUE(dt::CallBound(*m.app, "GetRecoveryStatus", base::Json::array()));
  ASSERT_TRUE(m.waitReal([&] { return m.counting->params("EndRecoverySwitch").size() == 1; }, seconds(60))) << m.log();
  EXPECT_EQ(m.counting->params("StopTunnel").size(), 1u) << m.counting->methods();
  const auto end = m.counting->params("EndRecoverySwitch")[0];
  EXPECT_EQ(end["success"], false) << end;
  EXPECT_EQ(end["recoveryGeneration"], generation);
  ASSERT_TRUE(m.core->live().current());
  EXPECT_EQ(m.liveNode(), "A");
  const std::string announced = m.core->live().current()->ConnectionID;
  EXPECT_NE(announced, oldConnection) << "the origin was not announced again";
  EXPECT_EQ(end.value("connectionId", ""), announced) << end;
  const auto exits = m.ladderExits();
  EXPECT_NE(std::find(exits.begin(), exits.end(), "superseded"), exits.end()) << base::Join(exits, "\n");
  EXPECT_EQ(m.recovery->retry().loopsRunning(), 0u);
  EXPECT_FALSE(m.recovery->ladder().snapshot().Active);
  EXPECT_EQ(m.core->network().pausedNode(), "") << "a pause beside the live connection";
  EXPECT_FALSE(m.recovery->recoverySwitch().autoSwitchPending());
  // The service keeps the origin's session: its recovery is on A again.
  EXPECT_EQ(m.serviceStatus().recoveryNodeId, "A");
  EXPECT_NE(m.serviceStatus().recoveryResult, "switched");
}

}  // namespace
}  // namespace ormel::desktop::recovery
