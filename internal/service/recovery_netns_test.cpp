// The recovery switch and the wake refresh on the real proxy-core data path: the namespaces of
// testing/netns.h with two VLESS servers on the far side, a handler over the proxy-core engine
// and the forwarder-driven adapter with the production monitor values (the real recovery
// probe through 10810), its monitor on injected ticks and a FakeClock, and a pipe client that
// drives the switch as the desktop program does. Needs root, /dev/net/tun, ip and curl; under
// CI=true a machine without them fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/environment.h"
#include "internal/ipc/client.h"
#include "internal/reachability/prober.h"
#include "internal/reachability/socks5.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/served_pipe.h"

namespace ormel::service {
namespace {

using std::chrono::seconds;

constexpr int kSecondPort = 4444;

TEST(RecoveryNetns, TheSwitchMovesToTheSecondNodeAFailedOneRestoresAndAWakeRestartsTheCoreAlone) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  testing::TunnelNamespaces net("r");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto second = net.AddVlessServer(ORMEL_VLESSSERVER_BIN, kSecondPort);
  ASSERT_TRUE(second) << second.error();
  auto child = net.RunOnClientSide({"--gtest_filter=RecoveryNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_RECOVERY_CHILD=1", "ORMEL_VLESS_CONTROL=" + net.control_path,
                                    "ORMEL_VLESS_CONTROL_2=" + *second});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  for (const char* key : {"wake refresh_ms ", "same-node restart "}) {
    if (auto at = child->std_out.find(key); at != std::string::npos) {
      std::cout << child->std_out.substr(at, child->std_out.find('\n', at) - at) << "\n";
    }
  }
}

TEST(RecoveryNetnsChild, DISABLED_SwitchAndWake) {
  ASSERT_TRUE(std::getenv("ORMEL_RECOVERY_CHILD")) << "runs only inside the test's namespace";
  const std::string control1 = std::getenv("ORMEL_VLESS_CONTROL");
  const std::string control2 = std::getenv("ORMEL_VLESS_CONTROL_2");
  base::FakeClock clock;
  auto ticks = std::make_shared<testing::ManualTicker>();
  testing::TickCounter handled;
  wakeState wake;
  std::mutex mu;
  std::vector<logging::Record> wakeRecords;
  RuntimeOptions ro = testing::HandDrivenMonitorOptions(clock, ticks, handled, wake);
  // The real probe through the quality-probe inbound, without the real clock's pause between
  // its rounds (the monitor runs on a FakeClock).
  ro.recovery_probe = [](std::vector<std::string> targets) {
    reachability::Prober prober;
    prober.Targets = std::move(targets);
    prober.Dial = reachability::SOCKS5Dialer(kQualityProbeProxy);
    prober.Sleep = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
    return std::function<bool(const base::Context&)>(
        [prober](const base::Context& ctx) { return prober.Run(ctx).Passed; });
  };
  ro.wake_sink = [&](const logging::Record& r) {
    std::lock_guard l(mu);
    wakeRecords.push_back(r);
  };
  testing::RealTunnel t;
  ASSERT_FALSE(t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN, std::move(ro)));
  auto doc1 = testing::vlessDocumentForWeb();
  auto doc2 = testing::vlessDocumentForWeb(kSecondPort);
  ASSERT_TRUE(doc1 && doc2);

  // The pipe as the desktop program reaches it.
  testing::ServedPipe pipe(*t.handler, t.dir + "/pipe.sock");
  ipc::Client client(std::make_shared<ipc::NamedPipeTransport>(pipe.name()));
  auto status = [&] {
    auto s = client.GetStatus(base::Background());
    EXPECT_TRUE(s) << s.error();
    return s ? *s : ipc::StatusResult{};
  };
  auto attemptState = [&] {
    auto s = status();
    return s.attempt ? s.attempt->state : std::string();
  };
  auto waitAttempt = [&](const std::string& want) {
    const base::Time until = base::RealClock().Now().Add(seconds(70));
    while (attemptState() != want && base::RealClock().Now().Before(until)) {
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(5));
    }
    return attemptState() == want;
  };
  auto tick = [&](base::Duration d) {
    clock.Advance(d);
    const uint64_t want = handled.Count() + 1;
    ticks->Tick();
    ASSERT_TRUE(handled.WaitFor(want)) << "the monitor did not handle its tick";
  };
  const std::string web = fmt::format("http://{}:{}/", testing::kWebAddr, testing::kWebPort);
  const std::string body = t.dir + "/body";
  auto download = [&] {
    return testing::runChecked({"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0",
                                "--max-time", "10", "-o", body, web + std::to_string(64 << 10)});
  };
  auto startParams = [&](const std::string& doc, const std::string& node, const std::string& conn) {
    ipc::StartTunnelParams p;
    p.configJson = doc;
    p.nodeId = node;
    p.connectionId = conn;
    p.autoSelect = true;
    p.probeTargets = {web + "64"};
    return p;
  };
  // Refuses the node's server until the service marks the session ready for a switch (the
  // first tick takes in the payload so far).
  auto stallUntilSwitchReady = [&](const std::string& control) {
    tick(seconds(1));
    ASSERT_FALSE(testing::tellVlessServer(control, "refuse"));
    for (int i = 0; i < 30 && !status().recoverySwitchReady; ++i) tick(seconds(1));
    ASSERT_TRUE(status().recoverySwitchReady) << "no switch-ready session after a stall";
  };

  ASSERT_TRUE(client.StartTunnel(base::Background(), startParams(*doc1, "node-1", "conn-1")));
  ASSERT_TRUE(waitAttempt("connected"));
  ASSERT_FALSE(t.adapter->RepairRoutes(base::Background()));
  ASSERT_TRUE(download()) << "no download through the first node";

  // The first node stalls: the switch is claimed, the second node connects and the switch
  // closes as "switched" with traffic through the tunnel.
  stallUntilSwitchReady(control1);
  const uint64_t gen1 = status().recoveryGeneration;
  auto claimed = client.BeginRecoverySwitch(base::Background(), {gen1, "node-1"});
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_TRUE(claimed->recoveryActionClaimed);
  ASSERT_TRUE(waitAttempt("stopped"));
  ASSERT_TRUE(client.StartTunnel(base::Background(), startParams(*doc2, "node-2", "conn-2")));
  ASSERT_TRUE(waitAttempt("connected"));
  auto ended = client.EndRecoverySwitch(base::Background(), {gen1, "node-1", "conn-2", true});
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->recoveryResult, "switched");
  EXPECT_EQ(ended->status, "connected");
  ASSERT_FALSE(t.adapter->RepairRoutes(base::Background()));
  auto through = download();
  EXPECT_TRUE(through) << "no download after the switch: " << through.error();

  // The second node stalls too and the switch to elsewhere fails: the second node comes back
  // under a new connection id and the service restarts it itself a cycle later.
  stallUntilSwitchReady(control2);
  const uint64_t gen2 = status().recoveryGeneration;
  ASSERT_GT(gen2, gen1);
  claimed = client.BeginRecoverySwitch(base::Background(), {gen2, "node-2"});
  ASSERT_TRUE(claimed && claimed->recoveryActionClaimed);
  ASSERT_FALSE(testing::tellVlessServer(control2, "normal"));
  ended = client.EndRecoverySwitch(base::Background(), {gen2, "node-2", "conn-3", false});
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(ended->recovering);
  // 29 s ticks stay below the wake gap and run the cycle's 60 s down in three; the tick
  // that restarts is timed on the real clock, from the engine start to the passing probe.
  int64_t restartMs = -1;
  for (int i = 0; i < 10 && status().recovering; ++i) {
    const base::Time from = base::RealClock().Now();
    tick(seconds(29));
    restartMs = std::chrono::duration_cast<std::chrono::milliseconds>(base::RealClock().Since(from)).count();
  }
  auto s = status();
  EXPECT_FALSE(s.recovering);
  EXPECT_EQ(s.recoveryResult, "same_node");
  EXPECT_EQ(s.status, "connected");
  std::cout << "same-node restart " << restartMs << " ms on the real clock, from the start to the passing probe\n";
  ASSERT_FALSE(t.adapter->RepairRoutes(base::Background()));
  through = download();
  EXPECT_TRUE(through) << "no download after the restore: " << through.error();

  // A wake after two minutes of sleep restarts the core in place; the forwarder stays.
  const int forwarder = t.adapter->Pid();
  ASSERT_GT(forwarder, 0);
  const base::Time at = clock.Now();
  wake.suspend(at);
  wake.resume(at.StripMonotonic().Add(seconds(120)));
  const base::Time tickFrom = base::RealClock().Now();
  tick(seconds(1));
  const auto tickMs = std::chrono::duration_cast<std::chrono::milliseconds>(base::RealClock().Since(tickFrom)).count();
  logging::Record refresh;
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(wakeRecords.empty());
    refresh = wakeRecords.front();
  }
  EXPECT_EQ(refresh.Event, "wake_refresh");
  EXPECT_EQ(refresh.Fields.at("refreshed"), true) << base::Dump(base::Json(refresh.Fields));
  EXPECT_EQ(t.adapter->Pid(), forwarder);
  // refresh_ms is on the FakeClock; the real time is that of the whole tick (with its probe).
  EXPECT_LT(tickMs, 5000);
  std::cout << "wake refresh_ms " << tickMs << " on the real clock, the engine restart and its probe\n";
  EXPECT_EQ(status().status, "connected");
  through = download();
  EXPECT_TRUE(through) << "no download after the wake refresh: " << through.error();

  ASSERT_TRUE(client.StopTunnel(base::Background(), {"", "user"}));
}

}  // namespace
}  // namespace ormel::service
