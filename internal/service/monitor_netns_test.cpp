// The keep-connected monitor on the real proxy-core data path: the two namespaces of
// testing/netns.h, a handler built like the service's (the proxy-core engine, the
// forwarder-driven adapter, the production monitor values with the real recovery probe
// through 10810), its monitor on injected ticks and a FakeClock. Needs root, /dev/net/tun, ip
// and curl; under CI=true a machine without them fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/testing/environment.h"
#include "internal/service/recovery_log.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/netns.h"

namespace ormel::service {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Runs the child tests of suite in the client's namespace of fresh namespaces tagged tag, and
// prints the child's line that begins with measure, for the record.
void runChild(const std::string& tag, const std::string& suite, const std::string& measure) {
  testing::TunnelNamespaces net(tag);
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto child = net.RunOnClientSide({"--gtest_filter=" + suite + ".*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_MONITOR_CHILD=1", "ORMEL_VLESS_CONTROL=" + net.control_path});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  if (auto at = child->std_out.find(measure); at != std::string::npos) {
    std::cout << child->std_out.substr(at, child->std_out.find('\n', at) - at) << "\n";
  }
}

// Makes t over the forwarder and the script host with ro and starts a tunnel to the test's VLESS
// server whose probe fetches a page of the web server; ends the test unless it connects.
void startWebTunnel(testing::RealTunnel& t, RuntimeOptions ro, const std::string& node) {
  ASSERT_FALSE(t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN, std::move(ro)));
  auto doc = testing::vlessDocumentForWeb();
  ASSERT_TRUE(doc) << doc.error();
  ipc::StartTunnelParams p;
  p.configJson = *doc;
  p.nodeId = "node-" + node;
  p.connectionId = "conn-" + node;
  p.probeTargets = {fmt::format("http://{}:{}/64", testing::kWebAddr, testing::kWebPort)};
  ASSERT_TRUE(t.handler->StartTunnel(base::Background(), p));
  auto s = t.settle();
  ASSERT_EQ(s.status, "connected") << s.error;
}

TEST(MonitorNetns, RealProbesFailWhileTheServerRefusesAndTheStallEndsOnTheSameNode) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  runChild("m", "MonitorNetnsChild", "detection ");
}

TEST(MonitorNetnsChild, DISABLED_StallAndRecovery) {
  ASSERT_TRUE(std::getenv("ORMEL_MONITOR_CHILD")) << "runs only inside the test's namespace";
  const std::string control = std::getenv("ORMEL_VLESS_CONTROL");
  base::FakeClock clock;
  auto ticks = std::make_shared<testing::ManualTicker>();
  testing::TickCounter handled;
  RuntimeOptions ro = ProductionMonitorOptions();
  ro.clock = &clock;
  ro.ticks = ticks;
  ro.tick_handled = [&] { handled.Handled(); };
  auto logDir = base::MkdirTemp(::testing::TempDir(), "monitor-netns-");
  ASSERT_TRUE(logDir);
  logging::DiagnosticStore store(*logDir + "/diagnostics.jsonl", base::RealClock());
  const RecoveryLogTargets targets{&store, *logDir + "/logs/koravi-recovery.log"};
  ro.diagnostics = &store;
  ro.diagnostic_sink = [targets](const ipc::RecoveryDiagnostic& d) { productionRecoveryDiagnostic(targets, d); };
  testing::RealTunnel t;
  startWebTunnel(t, std::move(ro), "monitor");
  if (HasFatalFailure()) return;
  const std::string web = fmt::format("http://{}:{}/", testing::kWebAddr, testing::kWebPort);
  ipc::StatusResult s;
  // The configure script answered from the host's plan; the routes come from the native repair.
  ASSERT_FALSE(t.adapter->RepairRoutes(base::Background()));

  auto tick = [&](base::Duration d) {
    clock.Advance(d);
    const uint64_t want = handled.Count() + 1;
    ticks->Tick();
    ASSERT_TRUE(handled.WaitFor(want)) << "the monitor did not handle its tick";
  };
  const std::string body = t.dir + "/body";
  auto download = [&] {
    return testing::runChecked({"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0",
                                "--max-time", "10", "-o", body, web + std::to_string(64 << 10)});
  };

  // A download every second keeps the real payload counter moving: 20 s without a stall,
  // and the 15 s probe through the quality-probe inbound passes.
  for (int i = 0; i < 20; ++i) {
    auto r = download();
    ASSERT_TRUE(r) << r.error();
    tick(std::chrono::seconds(1));
  }
  s = t.handler->GetStatus(base::Background());
  EXPECT_FALSE(s.stallConfirmed);
  EXPECT_FALSE(s.stallSuspected);
  EXPECT_FALSE(s.recovering);
  ASSERT_FALSE(s.lastPayloadAt.IsZero()) << "counter " << t.core->ProxyDownlink(base::Background()).value_or(0)
                                          << " idle " << s.downlinkIdleSeconds << " status " << s.status;
  EXPECT_FALSE(s.lastProbeOkAt.IsZero()) << "the real probe never passed";

  // The server refuses from now on: the probe at 12 s of idle fails, the one at 15 s
  // confirms the stall.
  ASSERT_FALSE(testing::tellVlessServer(control, "refuse"));
  tick(std::chrono::seconds(12));
  s = t.handler->GetStatus(base::Background());
  EXPECT_TRUE(s.stallSuspected);
  EXPECT_FALSE(s.stallConfirmed);
  tick(std::chrono::seconds(3));
  s = t.handler->GetStatus(base::Background());
  ASSERT_TRUE(s.stallConfirmed) << "no stall after 15 s of idle downlink and failed probes";
  EXPECT_TRUE(s.recovering);
  EXPECT_EQ(s.status, "connecting");
  EXPECT_EQ(s.recoveryTrigger, "tunnel_lost");
  EXPECT_GE(s.downlinkIdleSeconds, 15);
  std::vector<std::string> steps;
  for (const auto& d : s.recoveryDiagnostics) steps.push_back(d.step + ":" + d.result);
  EXPECT_THAT(steps, Contains("begin:recovering"));
  const base::Duration detection = s.stallConfirmedAt.Sub(s.lastPayloadAt);
  EXPECT_EQ(detection, std::chrono::seconds(15));
  std::cout << "detection " << std::chrono::duration_cast<std::chrono::milliseconds>(detection).count()
            << " ms from the last payload to the confirmed stall\n";

  // Served again: the next probe passes and the episode ends on the same node.
  ASSERT_FALSE(testing::tellVlessServer(control, "normal"));
  tick(std::chrono::seconds(1));
  s = t.handler->GetStatus(base::Background());
  EXPECT_FALSE(s.recovering);
  EXPECT_FALSE(s.stallConfirmed);
  EXPECT_EQ(s.recoveryResult, "same_node");
  EXPECT_EQ(s.status, "connected");

  // The recovery log holds the episode in fixed words, nothing of the server.
  const std::string text = base::ReadFile(targets.recoveryLogPath).value_or("");
  EXPECT_THAT(text, HasSubstr("step=begin attempt=0 result=recovering"));
  EXPECT_THAT(text, HasSubstr("step=same_node attempt=0 result=success"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(testing::kVlessAddr)));

  ASSERT_TRUE(t.handler->StopTunnel(base::Background(), {"", "user"}));
  (void)base::RemoveAll(*logDir);
}

// The same data path with the monitor on the real clock and its own 1 s tickers: a server that
// stalls (accepts and never answers) makes every probe run into its 3 s limit.
TEST(MonitorNetns, OnTheRealClockAStalledServerIsRestartedAfterItsDelayAndALostCoreIsTakenDown) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  runChild("r", "MonitorNetnsRealClockChild", "restart delay ");
}

TEST(MonitorNetnsRealClockChild, DISABLED_StallRestartAndLostCore) {
  ASSERT_TRUE(std::getenv("ORMEL_MONITOR_CHILD")) << "runs only inside the test's namespace";
  const std::string control = std::getenv("ORMEL_VLESS_CONTROL");
  RuntimeOptions ro = ProductionMonitorOptions();
  ro.verify_policy = nullptr;
  auto logDir = base::MkdirTemp(::testing::TempDir(), "monitor-realclock-");
  ASSERT_TRUE(logDir);
  logging::DiagnosticStore store(*logDir + "/diagnostics.jsonl", base::RealClock());
  ro.diagnostics = &store;
  // Every step as it happens (the journal keeps only the last 20).
  std::mutex mu;
  std::vector<ipc::RecoveryDiagnostic> steps;
  ro.diagnostic_sink = [&](const ipc::RecoveryDiagnostic& d) {
    std::lock_guard l(mu);
    steps.push_back(d);
  };
  auto stepsNow = [&] {
    std::lock_guard l(mu);
    return steps;
  };
  // The index of the first step named word ("step:result") at or after from, or -1.
  auto find = [](const std::vector<ipc::RecoveryDiagnostic>& all, std::string_view word, size_t from = 0) {
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].step + ":" + all[i].result == word) return static_cast<long>(i);
    }
    return -1L;
  };
  auto waitFor = [&](std::string_view word, size_t from, base::Duration limit) {
    const base::Time until = base::RealClock().Now().Add(limit);
    while (find(stepsNow(), word, from) < 0 && base::RealClock().Now().Before(until)) {
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(20));
    }
    return find(stepsNow(), word, from);
  };
  testing::RealTunnel t;
  startWebTunnel(t, std::move(ro), "realclock");
  if (HasFatalFailure()) return;
  ipc::StatusResult s;

  // A manual session: confirmed after 15 s of idle downlink, torn down 30 s later, restarted
  // after 2 to 3 s.
  ASSERT_FALSE(testing::tellVlessServer(control, "stall"));
  const long begun = waitFor("begin:recovering", 0, std::chrono::seconds(60));
  ASSERT_GE(begun, 0) << "no episode";
  const long teardown = waitFor("engine_stop:complete", size_t(begun), std::chrono::seconds(60));
  ASSERT_GE(teardown, 0) << "no teardown";
  ASSERT_FALSE(testing::tellVlessServer(control, "normal"));
  const long restart = waitFor("engine:start", size_t(teardown), std::chrono::seconds(30));
  ASSERT_GE(restart, 0) << "no restart";
  auto all = stepsNow();
  const base::Duration delay = all[size_t(restart)].at.Sub(all[size_t(teardown)].at);
  std::cout << "restart delay " << base::DurationMillis(delay) << " ms after the teardown\n";
  EXPECT_GE(delay, std::chrono::milliseconds(1900));
  // The first restart waits 2 to 3 s and then the next tick; a second one would come 5 s or
  // more after it.
  EXPECT_LT(delay, std::chrono::seconds(6));
  // Every probe of the episode before the teardown ran into its limit and says so.
  int timedOut = 0;
  for (long i = begun; i < teardown; ++i) {
    if (all[size_t(i)].step != "probe" || all[size_t(i)].result != "start") continue;
    const long verdict = find(all, "probe:failed", size_t(i));
    ASSERT_GE(verdict, 0) << "a probe without its verdict";
    const long next = find(all, "probe:start", size_t(i) + 1);
    ASSERT_TRUE(next < 0 || next > verdict) << "a probe without its verdict";
    const base::Duration took = all[size_t(verdict)].at.Sub(all[size_t(i)].at);
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(8));
    timedOut++;
  }
  EXPECT_GE(timedOut, 3);
  ASSERT_GE(waitFor("same_node:success", size_t(restart), std::chrono::seconds(60)), 0);
  s = t.handler->GetStatus(base::Background());
  EXPECT_EQ(s.recoveryResult, "same_node");
  EXPECT_EQ(s.status, "connected");

  // The core goes away under the session, and nothing but the monitor notices.
  ASSERT_FALSE(t.adapter->RepairRoutes(base::Background()));
  ASSERT_NE(testing::runChecked({"ip", "route", "show"}).value_or("").find("KoraviTUN"), std::string::npos);
  const size_t before = stepsNow().size();
  const base::Time killed = base::RealClock().Now();
  (void)t.core->Stop(base::Background(), {"test"});
  (void)t.core->Start(base::Background(), {"{", "node-realclock", ""});
  ASSERT_EQ(t.core->Status(base::Background()).Status, engine::kStatusFailed);
  const long lost = waitFor("begin:recovering", before, std::chrono::seconds(20));
  ASSERT_GE(lost, 0) << "a lost core opened no episode";
  EXPECT_LT(stepsNow()[size_t(lost)].at.Sub(killed), std::chrono::seconds(15));
  ASSERT_GE(waitFor("adapter_stop:complete", size_t(lost), std::chrono::seconds(20)), 0);
  EXPECT_EQ(testing::runChecked({"ip", "route", "show"}).value_or("").find("KoraviTUN"), std::string::npos)
      << "routes into the device without a core";
  // The restart brings the core back on the same node.
  ASSERT_GE(waitFor("same_node:success", size_t(lost), std::chrono::seconds(60)), 0);
  EXPECT_EQ(t.core->Status(base::Background()).Status, engine::kStatusConnected);

  ASSERT_TRUE(t.handler->StopTunnel(base::Background(), {"", "user"}));
  (void)base::RemoveAll(*logDir);
}

}  // namespace
}  // namespace ormel::service
