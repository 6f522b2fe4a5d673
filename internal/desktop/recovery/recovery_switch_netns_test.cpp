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

TEST(RecoverySwitchNetns, AStalledAutomaticConnectionMovesToThePlansSecondServer) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  st::TunnelNamespaces net("w");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto second = net.AddVlessServer(ORMEL_VLESSSERVER_BIN, kSecondPort);
  ASSERT_TRUE(second) << second.error();
  auto child = net.RunOnClientSide({"--gtest_filter=RecoverySwitchNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_SWITCH_NETNS_CHILD=1", "ORMEL_VLESS_CONTROL=" + net.control_path});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  for (const auto& line : base::Split(child->std_out, "\n")) {
    if (line.ends_with(" ms")) std::cout << line << "\n";
  }
}

std::string planList() {
  base::Json servers = base::Json::array(), candidates = base::Json::array();
  for (std::string id : {"A", "B"}) {
    servers.push_back({{"id", id},
                       {"name", id},
                       {"country_code", "DE"},
                       {"protocols", {{{"protocol", "vless"}, {"node_id", id}, {"port", 443}, {"status", "online"}}}},
                       {"display", {{"schema_version", 1}, {"category", "independent_pro"}, {"section_key", "independent_nodes"}}}});
    candidates.push_back({{"node_id", id}, {"server_id", id}, {"country_code", "DE"}, {"display_name", id}});
  }
  return base::Dump(base::Json{
      {"servers", servers},
      {"network_access", {{"allowed", true}, {"mode", "full"}, {"shared_nodes_allowed", true}}},
      {"auto_select",
       {{"schema_version", 1},
        {"pool", "independent"},
        {"total_budget_ms", 60000},
        {"soft_notice_ms", 8000},
        {"per_attempt_timeout_ms", 20000},
        {"min_remaining_to_start_ms", 1000},
        {"parallel_probe", {{"count", 2}, {"timeout_ms", 1500}}},
        {"candidates", candidates}}}});
}

TEST(RecoverySwitchNetnsChild, DISABLED_AutomaticSwitch) {
  ASSERT_TRUE(std::getenv("ORMEL_SWITCH_NETNS_CHILD")) << "runs only inside the test's namespace";
  const std::string control = std::getenv("ORMEL_VLESS_CONTROL");
  const std::string farPage = fmt::format("http://{}:{}/", st::kWebAddr, st::kWebPort);

  base::FakeClock clock(base::RealClock().Now().StripMonotonic());
  auto ticks = std::make_shared<st::ManualTicker>();
  st::TickCounter handled;
  service::wakeState wake;
  service::RuntimeOptions ro = service::ProductionMonitorOptions();
  ro.clock = &clock;
  ro.ticks = ticks;
  ro.tick_handled = [&] { handled.Handled(); };
  ro.retry_delay = [](base::Duration d) { return d; };
  ro.recovery_probe = [farPage](std::vector<std::string>) {
    reachability::Prober prober;
    prober.Targets = {farPage + "64"};
    prober.Dial = reachability::SOCKS5Dialer(service::kQualityProbeProxy);
    prober.TargetTimeout = milliseconds(500);
    prober.Rounds = 1;
    prober.Sleep = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
    return std::function<bool(const base::Context&)>(
        [prober](const base::Context& ctx) { return prober.Run(ctx).Passed; });
  };
  ro.diagnostics = nullptr;
  ro.diagnostic_sink = nullptr;
  ro.wake_gap = std::chrono::hours(1);
  ro.wake = &wake;
  ro.wake_flag_path = [] { return std::string(); };
  ro.wake_sink = [](const logging::Record&) {};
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
  auto tick = [&] {
    clock.Advance(seconds(1));
    const uint64_t want = handled.Count() + 1;
    ticks->Tick();
    for (int i = 0; i < 4; ++i) {
      if (handled.WaitFor(want)) return true;
    }
    return false;
  };

  auth::testing::TempDir dir;
  tools::FakeBackend fb;
  auto url = fb.AddListener();
  ASSERT_TRUE(url) << url.error();
  std::atomic<int> registered{0}, connects{0};
  dt::ServeConnect(fb, registered, connects, {"A", "B"});
  fb.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, planList()));
  fb.On("GET", dt::configPathOf("A"), tools::Reply::Json(200, dt::connectConfigBody("A", st::kVlessAddr, st::kVlessPort)));
  fb.On("GET", dt::configPathOf("B"), tools::Reply::Json(200, dt::connectConfigBody("B", st::kVlessAddr, kSecondPort)));
  fb.On("GET", "/api/v1/client/config",
        tools::Reply::Json(200, R"({"feature_flags":{"keep_connected_enabled":true,"auto_select_enabled":true}})"));
  fb.On("POST", "/api/v1/client/activity", tools::Reply::Json(200, "{}"));
  fb.On("POST", "/api/v1/client/node-observations", tools::Reply::Json(200, "{}"));

  Recovery* recovery = nullptr;
  dt::TestAppOptions o;
  o.dataDir = dir.root() + "/data";
  o.baseURLs = {*url};
  o.transport = std::make_shared<ipc::NamedPipeTransport>(server.PipeName);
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
  DesktopSettingsOutput settings;
  settings.KeepConnectedEnabled = true;
  settings.AllowLANEnabled = false;
  settings.AllowLANExplicit = true;
  ASSERT_FALSE(base::MkdirAll(o.dataDir, 0700));
  ASSERT_FALSE(base::WriteFileInPlace(o.dataDir + "/" + std::string(kDesktopSettingsFileName),
                                      base::Dump(base::OrderedJson(settings)), 0600));
  auto app = dt::NewAppForTests(std::move(o));
  ASSERT_NE(recovery, nullptr);
  ASSERT_TRUE(app->RefreshAppConfig(base::Background()).Error.empty());
  auto* core = dynamic_cast<connection::Core*>(app->Connection());
  ASSERT_NE(core, nullptr);
  // A answers the pre-probe, B does not: the run tries A first.
  recovery->autoSelect().setPreprobe([](const base::Context&, const std::string&, int port) {
    return port == kSecondPort ? base::errors::New("no answer") : base::Error{};
  });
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
  auto records = [&](std::string_view event) {
    size_t n = 0;
    for (const auto& line : base::Split(base::ReadFile(app->Diagnostics().Path()).value_or(""), "\n")) {
      auto j = base::Parse(line);
      if (j && j->value("cat", "") == "recovery" && j->value("event", "") == event) ++n;
    }
    return n;
  };
  auto waitReal = [](const std::function<bool()>& done, base::Duration limit) {
    const base::Time until = base::RealClock().Now().Add(limit);
    while (!done()) {
      if (base::RealClock().Now().After(until)) return false;
      (void)base::RealClock().Sleep(base::Background(), milliseconds(20));
    }
    return true;
  };

  ASSERT_TRUE(st::runChecked({"ip", "route", "del", "default"}));
  auto connected = dt::CallBound(*app, "ConnectAuto", {"list"});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_EQ(liveNode(), "A");
  ASSERT_FALSE(st::RouteThroughTUN());
  ASSERT_EQ(download(), "") << "no page through the first server";
  const std::string oldConnection = core->live().current()->ConnectionID;

  // A stalls: the service stops the data plane and marks the session ready.
  ASSERT_TRUE(tick());
  ASSERT_FALSE(st::tellVlessServer(control, "stall"));
  for (int i = 0; i < 40 && !serviceStatus().recoverySwitchReady; ++i) ASSERT_TRUE(tick());
  ASSERT_TRUE(serviceStatus().recoverySwitchReady) << "the service did not mark the session ready";
  const base::Time confirmed = base::RealClock().Now();
  ASSERT_TRUE(dt::CallBound(*app, "GetRecoveryStatus", base::Json::array()));
  ASSERT_TRUE(waitReal([&] { return serviceStatus().recoveryResult == "switched"; }, seconds(90)))
      << base::ReadFile(app->Diagnostics().Path()).value_or("") << "\n"
      << base::ReadFile(app->SupportLogPath()).value_or("");
  ASSERT_TRUE(waitReal([&] { return liveNode() == "B"; }, seconds(10)));
  std::cout << "automatic form: stall confirmation to connected on the second server "
            << recoveryMs(base::RealClock().Since(confirmed)) << " ms\n";
  EXPECT_EQ(serviceStatus().status, "connected");
  ASSERT_FALSE(t.adapter->RepairRoutes(base::Background()));
  ASSERT_FALSE(st::RouteThroughTUN());
  EXPECT_EQ(download(), "") << "no page through the second server";
  EXPECT_TRUE(waitReal([&] { return records("connection_recovered") >= 1; }, seconds(10)));
  bool reported = false;
  for (const auto& r : fb.RequestsFor("POST", std::string(dt::kDisconnectPath))) {
    auto j = base::Parse(r.body);
    reported |= j && j->value("connection_id", "") == oldConnection && j->value("disconnect_reason", "") == "auto_switch";
  }
  EXPECT_TRUE(reported) << "no auto_switch report of the old connection";
  EXPECT_TRUE(waitReal(
      [&] {
        for (const auto& r : fb.RequestsFor("POST", "/api/v1/client/node-observations")) {
          auto j = base::Parse(r.body);
          if (j && j->value("phase", "") == "in_session_stall" && j->value("node_id", "") == "A") return true;
        }
        return false;
      },
      seconds(10)))
      << "no stall observation";
  app.reset();
}

}  // namespace
}  // namespace ormel::desktop::recovery
