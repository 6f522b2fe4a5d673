// The automatic switch through the real service: in network namespaces the test makes, the
// service's tunnel handler runs over the proxy core and the forwarder with the production
// monitor on the test's FakeClock and injected ticks, served on a pipe of the test's own; the
// App (real clock, keep-connected on, a plan of two) connects automatically to the first VLESS
// server, which is then told to stall. The service stops its data plane and marks it ready, the
// desktop claims, connects the second server and closes the switch. Needs root, /dev/net/tun,
// ip and curl; under CI=true a machine without them fails.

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

constexpr int kSecondPort = 4446;

// Runs the child test of the filter in the client namespace beside two VLESS servers.
void runChild(const std::string& filter) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  st::TunnelNamespaces net("w");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto second = net.AddVlessServer(ORMEL_VLESSSERVER_BIN, kSecondPort);
  ASSERT_TRUE(second) << second.error();
  auto child = net.RunOnClientSide({"--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_SWITCH_NETNS_CHILD=1", "ORMEL_VLESS_CONTROL=" + net.control_path});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  for (const auto& line : base::Split(child->std_out, "\n")) {
    if (line.ends_with(" ms")) std::cout << line << "\n";
  }
}

TEST(RecoverySwitchNetns, AStalledAutomaticConnectionMovesToThePlansSecondServer) {
  runChild("RecoverySwitchNetnsChild.DISABLED_AutomaticSwitch");
}

TEST(RecoverySwitchNetns, AStalledChosenServerMovesToItsRegionsAlternateOnceTheServiceGrants) {
  runChild("RecoverySwitchNetnsChild.DISABLED_ManualSwitch");
}

std::string serverList(bool plan) {
  base::Json servers = base::Json::array(), candidates = base::Json::array();
  for (std::string id : {"A", "B"}) {
    servers.push_back({{"id", id},
                       {"name", id},
                       {"country_code", "DE"},
                       {"protocols", {{{"protocol", "vless"}, {"node_id", id}, {"port", 443}, {"status", "online"}}}},
                       {"display", {{"schema_version", 1}, {"category", "independent_pro"}, {"section_key", "independent_nodes"}}}});
    candidates.push_back({{"node_id", id}, {"server_id", id}, {"country_code", "DE"}, {"display_name", id}});
  }
  base::Json body = {{"servers", servers},
                     {"network_access", {{"allowed", true}, {"mode", "full"}, {"shared_nodes_allowed", true}}}};
  if (!plan) return base::Dump(body);
  body["auto_select"] = {{"schema_version", 1},
        {"pool", "independent"},
        {"total_budget_ms", 60000},
        {"soft_notice_ms", 8000},
        {"per_attempt_timeout_ms", 20000},
        {"min_remaining_to_start_ms", 1000},
        {"parallel_probe", {{"count", 2}, {"timeout_ms", 1500}}},
        {"candidates", candidates}};
  return base::Dump(body);
}

// The service (the production monitor on a FakeClock, lag behind the real one, with injected
// ticks; its probe fetches the far page through the quality inbound), the backend with A at the
// first server and B at the second, and the App on the real clock with keep-connected on.
class SwitchMachine {
 public:
  explicit SwitchMachine(base::Duration lag) : clock_(base::RealClock().Now().StripMonotonic().Add(-lag)) {}
  ~SwitchMachine() {
    app.reset();
    if (stopServing_) stopServing_();
    if (serving_.joinable()) serving_.join();
  }

  void start(bool plan) {
    service::RuntimeOptions ro = testing::NetnsMonitorOptions(clock_, ticks_, handled_, wake_, farPage);
    ASSERT_FALSE(t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN, std::move(ro)));
    server_.PipeName = t.dir + "/pipe.sock";
    server_.Handler = std::shared_ptr<ipc::Handler>(t.handler.get(), [](ipc::Handler*) {});
    base::Signal listening;
    server_.OnListening = [&](const std::string&) { listening.Fire(); };
    std::tie(serveCtx_, stopServing_) = base::WithCancel(base::Background());
    serving_ = std::thread([this] { (void)server_.Serve(serveCtx_); });
    listening.Wait();

    auto url = fb.AddListener();
    ASSERT_TRUE(url) << url.error();
    dt::ServeConnect(fb, registered_, connects_, {"A", "B"});
    fb.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, serverList(plan)));
    fb.On("GET", dt::configPathOf("A"), tools::Reply::Json(200, dt::connectConfigBody("A", st::kVlessAddr, st::kVlessPort)));
    fb.On("GET", dt::configPathOf("B"), tools::Reply::Json(200, dt::connectConfigBody("B", st::kVlessAddr, kSecondPort)));
    fb.On("GET", "/api/v1/client/config",
          tools::Reply::Json(200, R"({"feature_flags":{"keep_connected_enabled":true,"auto_select_enabled":true}})"));
    fb.On("POST", "/api/v1/client/activity", tools::Reply::Json(200, "{}"));
    fb.On("POST", "/api/v1/client/node-observations", tools::Reply::Json(200, "{}"));

    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    o.transport = std::make_shared<ipc::NamedPipeTransport>(server_.PipeName);
    o.networkSource = std::make_shared<testing::ScriptedNetwork>();
    o.probeRunner = [page = farPage](const base::Context& ctx, const std::vector<std::string>&) {
      reachability::Prober p;
      p.Targets = {page + "64"};
      p.Dial = reachability::SOCKS5Dialer(fmt::format("{}:{}", connection::kLocalProxyHost, connection::kLocalProxyPort));
      p.TargetTimeout = seconds(3);
      p.Rounds = 1;
      return p.Run(ctx);
    };
    o.install = [this](AppDeps& d) {
      connection::Install(d);
      Install(d, [this](Recovery& r) { recovery = &r; });
    };
    ASSERT_FALSE(testing::WriteNetnsSettings(o.dataDir));
    app = dt::NewAppForTests(std::move(o));
    ASSERT_NE(recovery, nullptr);
    ASSERT_TRUE(app->RefreshAppConfig(base::Background()).Error.empty());
    core = dynamic_cast<connection::Core*>(app->Connection());
    ASSERT_NE(core, nullptr);
    // Only the tunnel reaches the far page: the far servers stay on the shared link.
    ASSERT_TRUE(st::runChecked({"ip", "route", "del", "default"}));
  }

  ipc::StatusResult serviceStatus() { return t.handler->GetStatus(base::Background()); }
  bool tick() {
    clock_.Advance(seconds(1));
    const uint64_t want = handled_.Count() + 1;
    ticks_->Tick();
    for (int i = 0; i < 4; ++i) {
      if (handled_.WaitFor(want)) return true;
    }
    return false;
  }
  std::string liveNode() {
    auto c = core->live().current();
    return c ? c->NodeID : std::string();
  }
  std::string download() {
    constexpr size_t kBody = 64 << 10;
    const std::string page = dir_.root() + "/page";
    (void)base::RemoveAll(page);
    auto curl = st::runChecked({"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0",
                                "--max-time", "10", "-o", page, farPage + std::to_string(kBody)});
    if (!curl) return curl.error().Message();
    return base::ReadFile(page).value_or("") == proxycore::testing::Pattern(kBody) ? std::string() : "the page differs";
  }
  size_t records(std::string_view event) {
    size_t n = 0;
    for (const auto& line : base::Split(base::ReadFile(app->Diagnostics().Path()).value_or(""), "\n")) {
      auto j = base::Parse(line);
      if (j && j->value("cat", "") == "recovery" && j->value("event", "") == event) ++n;
    }
    return n;
  }
  std::string log() {
    return base::ReadFile(app->Diagnostics().Path()).value_or("") + "\n" +
           base::ReadFile(app->SupportLogPath()).value_or("");
  }
  static bool waitReal(const std::function<bool()>& done, base::Duration limit) {
    const base::Time until = base::RealClock().Now().Add(limit);
    while (!done()) {
      if (base::RealClock().Now().After(until)) return false;
      (void)base::RealClock().Sleep(base::Background(), milliseconds(20));
    }
    return true;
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
  tools::FakeBackend fb;
  std::shared_ptr<App> app;
  Recovery* recovery = nullptr;
  connection::Core* core = nullptr;

 private:
  ipc::NamedPipeServer server_;
  base::Context serveCtx_;
  base::CancelFunc stopServing_;
  std::thread serving_;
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

}  // namespace
}  // namespace ormel::desktop::recovery
