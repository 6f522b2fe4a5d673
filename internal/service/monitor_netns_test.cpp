// The keep-connected monitor on the real proxy-core data path: the two namespaces of
// testing/netns.h, a handler built like the service's (the proxy-core engine, the
// forwarder-driven adapter, the production monitor values with the real recovery probe
// through 10810), its monitor on injected ticks and a FakeClock. Needs root, /dev/net/tun, ip
// and curl; under CI=true a machine without them fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/environment.h"
#include "internal/service/recovery_log.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/netns.h"

namespace ormel::service {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

TEST(MonitorNetns, RealProbesFailWhileTheServerRefusesAndTheStallEndsOnTheSameNode) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  testing::TunnelNamespaces net("m");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto child = net.RunOnClientSide({"--gtest_filter=MonitorNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_MONITOR_CHILD=1", "ORMEL_VLESS_CONTROL=" + net.control_path});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  // The child's measurement, for the record.
  if (auto at = child->std_out.find("detection "); at != std::string::npos) {
    std::cout << child->std_out.substr(at, child->std_out.find('\n', at) - at) << "\n";
  }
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
  ASSERT_FALSE(t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN, std::move(ro)));
  auto doc = testing::vlessDocumentForWeb();
  ASSERT_TRUE(doc) << doc.error();

  const std::string web = fmt::format("http://{}:{}/", testing::kWebAddr, testing::kWebPort);
  ipc::StartTunnelParams p;
  p.configJson = *doc;
  p.nodeId = "node-monitor";
  p.connectionId = "conn-monitor";
  p.probeTargets = {web + "64"};
  ASSERT_TRUE(t.handler->StartTunnel(base::Background(), p));
  auto s = t.settle();
  ASSERT_EQ(s.status, "connected") << s.error;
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

}  // namespace
}  // namespace ormel::service
