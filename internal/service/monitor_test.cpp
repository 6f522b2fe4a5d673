// The keep-connected monitor over the real runtime and handler: an engine with a payload
// counter the test moves, an adapter whose takeover verdict, health and route repair the test
// scripts, a probe that answers what the test says, and ticks the test gives one by one on a
// FakeClock.

#include "internal/service/monitor.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/handler.h"
#include "internal/service/physical_network.h"
#include "internal/service/testing/fakes.h"
#include "internal/service/testing/handler_fixture.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/monitor_fixture.h"

namespace ormel::service {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::MonitorTest;
using testing::ScriptedAdapter;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::pair<bool, bool> flags(const ipc::ProbeTunnelResult& r) { return {r.passed, r.checked}; }

TEST_F(MonitorTest, AFlatCounterWithPassingProbesIsNeverAStall) {
  connect();
  for (int i = 0; i < 40; ++i) tick();
  auto s = status();
  EXPECT_FALSE(s.stallConfirmed);
  EXPECT_FALSE(s.stallSuspected);
  EXPECT_FALSE(s.recovering);
  EXPECT_GE(probes.load(), 2);
  // Each passed probe restarted the idle time: it never reached the 15 s of a stall.
  EXPECT_LT(s.downlinkIdleSeconds, 15);
  EXPECT_FALSE(s.lastProbeOkAt.IsZero());
  EXPECT_EQ(s.status, "connected");
}

TEST_F(MonitorTest, AFailedProbeConfirmsOnlyAfterFifteenSecondsOfIdleDownlink) {
  connect();
  probePasses = false;
  // Payload flows: a failing probe (the 15 s one) confirms nothing while the counter moves.
  for (int i = 0; i < 16; ++i) {
    eng->downlink += 1000;
    tick();
  }
  auto s = status();
  EXPECT_TRUE(s.stallSuspected);
  EXPECT_FALSE(s.stallConfirmed);
  EXPECT_FALSE(s.lastPayloadAt.IsZero());

  // The counter stands still: probes start at 12 s of idle and the one at 15 s confirms.
  int confirmedAfter = 0;
  for (int i = 1; i <= 20 && !status().stallConfirmed; ++i) {
    tick();
    confirmedAfter = i;
  }
  s = status();
  ASSERT_TRUE(s.stallConfirmed);
  EXPECT_EQ(confirmedAfter, 15);
  EXPECT_TRUE(s.recovering);
  EXPECT_EQ(s.recoveryTrigger, "tunnel_lost");
  EXPECT_EQ(s.recoveryGeneration, 2u);  // the start's, then the episode's
  EXPECT_EQ(s.status, "connecting");
  EXPECT_EQ(s.stallConfirmedAt.Sub(s.lastPayloadAt), seconds(15));
  EXPECT_THAT(recorded(), Contains("begin:recovering"));
}

TEST_F(MonitorTest, TheSamplerConfirmsWithinThreeSecondsOfTheFailureAndAGuardsTimeDoesNotCount) {
  struct Case {
    std::string name;
    base::Duration guardTakes;
    base::Duration sampleAfter;  // from the failed probe's tick
    bool confirmed;
  };
  for (const auto& c : std::vector<Case>{{"sampler 3 s later", {}, seconds(3), true},
                                         {"sampler 4 s later", {}, seconds(4), false},
                                         {"a 4 s guard, then 1 s", seconds(4), seconds(1), true}}) {
    SCOPED_TRACE(c.name);
    build();
    connect();
    probePasses = false;
    // No probe is due in the first 11 s; the one at 12 s of idle downlink fails.
    for (int i = 0; i < 11; ++i) tick();
    // The tick's own guard (before the probe) answers at once; the one after the failed
    // probe takes its time.
    std::atomic<int> guards{0};
    adapter->OnGuard([&](const base::Context&) {
      if (guards++ == 1 && c.guardTakes > base::Duration::zero()) clock.Advance(c.guardTakes);
      return ScriptedAdapter::Verdict{network::kRecoveryClear, ""};
    });
    tick();
    ASSERT_TRUE(status().stallSuspected);
    ASSERT_FALSE(status().stallConfirmed);
    sample(c.sampleAfter);
    EXPECT_EQ(status().stallConfirmed, c.confirmed);
    adapter->OnGuard(nullptr);
    handler.reset();
  }
}

TEST_F(MonitorTest, PayloadDuringAnEpisodeEndsItOnTheSameNode) {
  connect();
  probePasses = false;
  for (int i = 0; i < 15; ++i) tick();
  ASSERT_TRUE(status().recovering);
  eng->downlink += 4096;
  sample();
  auto s = status();
  EXPECT_FALSE(s.recovering);
  EXPECT_FALSE(s.stallConfirmed);
  EXPECT_EQ(s.recoveryResult, "same_node");
  EXPECT_EQ(s.status, "connected");
  EXPECT_THAT(recorded(), Contains("same_node:success"));

  // A passed probe ends an episode the same way.
  for (int i = 0; i < 15; ++i) tick();
  ASSERT_TRUE(status().recovering);
  probePasses = true;
  tick();
  EXPECT_FALSE(status().recovering);
  EXPECT_EQ(status().recoveryResult, "same_node");
}

TEST_F(MonitorTest, UncertainGuardsAreCountedThreeTimesAndTheFourthReleasesTheTunnel) {
  connect();
  eng->downlink += 10;
  tick();
  // While payload flows an uncertain verdict counts for nothing.
  adapter->OnGuard([](const base::Context&) {
    return ScriptedAdapter::Verdict{network::kRecoveryUncertain, "takeover:timeout"};
  });
  for (int i = 0; i < 5; ++i) {
    eng->downlink += 10;
    tick();
  }
  EXPECT_THAT(recorded(), Not(Contains(HasSubstr("uncertain"))));
  // From 15 s without payload on, each tick's guard counts; the fourth releases.
  for (int i = 0; i < 18; ++i) tick();
  auto j = rt->journalForTest();
  std::vector<std::string> cycles;
  for (const auto& d : j) {
    if (d.step == "guard") cycles.push_back(d.result);
  }
  EXPECT_THAT(cycles, ElementsAre("uncertain cycle=1/3 takeover:timeout", "uncertain cycle=2/3 takeover:timeout",
                                  "uncertain cycle=3/3 takeover:timeout", "uncertain cycle=4/3 takeover:timeout"));
  auto s = status();
  EXPECT_EQ(s.recoveryResult, "cancelled");
  EXPECT_FALSE(s.recovering);
  EXPECT_THAT(recorded(), Contains("system:cancelled"));
  EXPECT_EQ(log->Count("engine.stop:system_disconnect"), 1u);
  EXPECT_TRUE(eventually([&] { return status().attempt->state == "stopped"; }));
  EXPECT_FALSE(rt->monitorRunningForTest());
}

TEST_F(MonitorTest, ABlockedVerdictReleasesAtOnce) {
  connect();
  adapter->OnGuard([](const base::Context&) { return ScriptedAdapter::Verdict{network::kRecoveryBlocked, "windows_vpn"}; });
  tick();
  EXPECT_EQ(log->Count("engine.stop:system_disconnect"), 1u);
  EXPECT_EQ(status().recoveryResult, "cancelled");
}

TEST_F(MonitorTest, OnItsOwnTickersTheGuardRunsInATaskAndItsVerdictCountsAtTheNextTick) {
  build(true, false);
  connect();
  base::Signal guardRan;
  adapter->OnGuard([&](const base::Context&) {
    guardRan.Fire();
    return ScriptedAdapter::Verdict{network::kRecoveryBlocked, "windows_vpn"};
  });
  // The first tick only starts the check; the verdict waits in the queue for the next one.
  uint64_t want = handled.Count() + 1;
  clock.Advance(seconds(1));
  ASSERT_TRUE(handled.WaitFor(want));
  ASSERT_TRUE(guardRan.WaitFor(seconds(10)));
  EXPECT_EQ(log->Count("engine.stop:system_disconnect"), 0u);
  // A later tick (the next one, unless the task has not posted yet) applies it.
  for (int i = 0; i < 5 && log->Count("engine.stop:system_disconnect") == 0; ++i) {
    want = handled.Count() + 1;
    clock.Advance(seconds(1));
    ASSERT_TRUE(handled.WaitFor(want));
  }
  EXPECT_EQ(log->Count("engine.stop:system_disconnect"), 1u);
  EXPECT_EQ(status().recoveryResult, "cancelled");
}

TEST_F(MonitorTest, NotifyRecoveryWithoutASessionChangesNothingAndATerminalWordReleases) {
  rt->NotifyRecovery("network_back");
  auto idle = rt->RecoveryStatus(base::Background());
  EXPECT_EQ(idle.recoveryResult, "");
  EXPECT_EQ(idle.recoveryGeneration, 0u);
  EXPECT_TRUE(idle.recoveryDiagnostics.empty());

  connect();
  // A recovery word asks the next tick for a probe with that trigger.
  probePasses = false;
  rt->NotifyRecovery("network_back");
  const int before = probes.load();
  tick();
  EXPECT_EQ(probes.load(), before + 1);
  EXPECT_TRUE(status().stallSuspected);
  rt->NotifyRecovery("not_a_trigger");

  // Through the pipe's method: the answer is the status after the release.
  auto s = call<ipc::StatusResult>(R"({"id":"n","method":"NotifyTunnelRecovery","params":{"trigger":"maintenance"}})");
  EXPECT_EQ(s.recoveryResult, "cancelled");
  EXPECT_EQ(log->Count("engine.stop:maintenance"), 1u);
  EXPECT_TRUE(eventually([&] { return status().attempt->state == "stopped"; }));
  EXPECT_FALSE(rt->monitorRunningForTest());
}

TEST_F(MonitorTest, OfflineShowsRecoveringWithoutAStallAndConfirmsNothing) {
  connect();
  probePasses = false;
  online = false;
  const int before = probes.load();
  for (int i = 0; i < 20; ++i) tick();
  auto s = status();
  EXPECT_TRUE(s.recovering);
  EXPECT_FALSE(s.stallConfirmed);
  EXPECT_FALSE(s.recoverySwitchReady);
  EXPECT_FALSE(s.recoveryActionReady);
  EXPECT_EQ(probes.load(), before);
  // The network's return is a network change: a probe with that trigger, and the idle time
  // starts afresh.
  online = true;
  tick();
  EXPECT_EQ(probes.load(), before + 1);
  s = status();
  EXPECT_FALSE(s.recovering);
  EXPECT_TRUE(s.stallSuspected);
  // Idle starts afresh after the gap, so the failed probe of the return confirms nothing.
  EXPECT_FALSE(s.stallConfirmed);
  EXPECT_THAT(recorded(), Contains("route_repair:start"));
}

TEST_F(MonitorTest, ProbeTunnelAndSetKeepConnected) {
  // Nothing runs: nothing is checked.
  auto nothing = call<ipc::ProbeTunnelResult>(R"({"id":"p","method":"ProbeTunnel"})");
  EXPECT_FALSE(nothing.passed);
  EXPECT_FALSE(nothing.checked);
  connect();
  auto passed = call<ipc::ProbeTunnelResult>(R"({"id":"p","method":"ProbeTunnel"})");
  EXPECT_TRUE(passed.passed);
  EXPECT_TRUE(passed.checked);
  EXPECT_EQ(flags(rt->ProbeNow(base::Background())), std::make_pair(true, true));
  probePasses = false;
  EXPECT_EQ(flags(rt->ProbeNow(base::Background())), std::make_pair(false, true));
  EXPECT_TRUE(status().stallSuspected);

  // Switching keep-connected off while a session runs stops neither the monitor nor recovery.
  for (int i = 0; i < 15; ++i) tick();
  ASSERT_TRUE(status().recovering);
  EXPECT_TRUE(call<ipc::StatusResult>(R"({"id":"k","method":"SetKeepConnected","params":{"enabled":false}})").recovering);
  EXPECT_TRUE(rt->monitorRunningForTest());
  EXPECT_TRUE(status().recovering);

  ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));
  EXPECT_EQ(flags(rt->ProbeNow(base::Background())), std::make_pair(false, false));
  rt->SetKeepConnected(false);
  EXPECT_EQ(rt->RecoveryStatus(base::Background()).recoveryResult, "cancelled");
}

TEST_F(MonitorTest, AStatusReadAnswersWhileAProbeBlocks) {
  connect();
  base::Signal inProbe, release;
  holdProbe(inProbe, release, true);
  std::thread prober([&] { (void)rt->ProbeNow(base::Background()); });
  ASSERT_TRUE(inProbe.WaitFor(seconds(10)));
  EXPECT_EQ(status().status, "connected");
  EXPECT_EQ(rt->lastLockSite(), "status");
  release.Fire();
  prober.join();
  EXPECT_EQ(rt->lastLockSite(), "probe_return");
}

TEST_F(MonitorTest, AProbeAcrossAStopAndStartEndsTheMonitor) {
  connect();
  base::Signal inProbe, release;
  holdProbe(inProbe, release, false);
  rt->NotifyRecovery("stalled");
  clock.Advance(seconds(1));
  ticks->Tick();
  ASSERT_TRUE(inProbe.WaitFor(seconds(10)));
  const uint64_t session = rt->sessionForTest();
  std::thread restart([&] {
    (void)rt->Stop(base::Background(), {"switching"});
    (void)rt->Start(base::Background(), {testing::kServerDoc, "node-2", "conn-2"});
  });
  ASSERT_TRUE(eventually([&] { return rt->sessionForTest() >= session + 2; }));
  {
    std::lock_guard l(mu);
    probeHook = nullptr;
  }
  release.Fire();
  restart.join();
  // The old monitor found a new session and ended without counting its failed probe.
  EXPECT_FALSE(status().stallSuspected);
}

TEST_F(MonitorTest, AdapterHealthAnswersWithinHalfASecondAndDropsAStaleCheck) {
  connect();
  base::Signal release;
  adapter->OnHealth([&](const base::Context&) {
    release.Wait();
    return base::errors::New("forwarder exited");
  });
  // A verdict is reused for the health wait: the one of the start is no longer fresh.
  clock.Advance(milliseconds(500));
  // The first check of the session needs longer than 500 ms: healthy until it ends.
  std::atomic<bool> read{false};
  std::thread reader([&] {
    EXPECT_EQ(rt->Status(base::Background()).Status, "connected");
    read = true;
  });
  advanceUntil(read);
  reader.join();
  release.Fire();
  // The next reader sees the ended check's verdict (the monitor then probes first).
  EXPECT_TRUE(eventually([&] {
    auto snap = rt->Status(base::Background());
    return snap.Status == "failed" && snap.Error == "forwarder exited";
  }));
  EXPECT_EQ(log->Count("engine.stop"), 0u);

  // A check of an earlier session that ends late is dropped: the new session starts healthy.
  base::Signal release2;
  std::atomic<bool> oldEnded{false};
  adapter->OnHealth([&](const base::Context&) {
    release2.Wait();
    oldEnded = true;
    return base::errors::New("old session's verdict");
  });
  clock.Advance(milliseconds(500));
  std::atomic<bool> read2{false};
  std::thread reader2([&] {
    (void)rt->Status(base::Background());
    read2 = true;
  });
  advanceUntil(read2);
  reader2.join();
  ASSERT_FALSE(rt->Stop(base::Background(), {"switching"}).second);
  adapter->OnHealth(nullptr);
  ASSERT_FALSE(rt->Start(base::Background(), {testing::kServerDoc, "node-2", "conn-2"}).second);
  release2.Fire();
  // Its verdict is given, and its thread is done with release2 before the test ends.
  EXPECT_TRUE(eventually([&] { return oldEnded.load(); }));
  EXPECT_TRUE(eventually([&] { return rt->Status(base::Background()).Status == "connected"; }, 50));
  EXPECT_EQ(rt->Status(base::Background()).Status, "connected");
}

TEST_F(MonitorTest, OneStallRepairPerGenerationAndARepairAcrossARestartIsAbandoned) {
  connect();
  probePasses = false;
  for (int i = 0; i < 15; ++i) tick();
  ASSERT_TRUE(status().recovering);
  tick();
  tick();
  EXPECT_EQ(log->Count("adapter.repair"), 1u);
  EXPECT_THAT(recorded(), Contains("route_repair:complete"));

  // A new episode asks once more; a repair during which the tunnel is restarted gives up.
  probePasses = true;
  tick();
  ASSERT_FALSE(status().recovering);
  probePasses = false;
  base::Signal inRepair, release;
  adapter->OnRepair([&](const base::Context&) {
    inRepair.Fire();
    release.Wait();
    return base::Error{};
  });
  uint64_t want = 0;
  for (int i = 0; i < 30 && !inRepair.Fired(); ++i) {
    clock.Advance(seconds(1));
    want = handled.Count() + 1;
    ticks->Tick();
    ASSERT_TRUE(eventually([&] { return inRepair.Fired() || handled.Count() >= want; }));
  }
  ASSERT_TRUE(inRepair.Fired());
  const uint64_t session = rt->sessionForTest();
  std::thread restart([&] {
    (void)rt->Stop(base::Background(), {"switching"});
    (void)rt->Start(base::Background(), {testing::kServerDoc, "node-2", "conn-2"});
  });
  ASSERT_TRUE(eventually([&] { return rt->sessionForTest() >= session + 2; }));
  release.Fire();
  restart.join();
  ASSERT_TRUE(handled.WaitFor(want));
  EXPECT_EQ(log->Count("adapter.repair"), 2u);
  size_t completes = 0;
  for (const auto& s : recorded()) completes += s == "route_repair:complete" ? 1 : 0;
  EXPECT_EQ(completes, 1u);
}

TEST(TickElapsed, IsTheLargerOfMonotonicAndWallTime) {
  base::FakeClock clock;
  const base::Time a = clock.Now();
  clock.Advance(seconds(1));
  EXPECT_EQ(tickElapsed(a, clock.Now()), seconds(1));
  // The wall clock jumps (a sleep the monotonic reading did not count).
  const base::Time b = clock.Now();
  clock.SetWall(b.StripMonotonic().Add(seconds(90)));
  EXPECT_EQ(tickElapsed(b, clock.Now()), seconds(90));
  // A wall clock set back counts the monotonic time.
  const base::Time c = clock.Now();
  clock.SetWall(c.StripMonotonic().Add(-seconds(600)));
  clock.Advance(seconds(1));
  EXPECT_EQ(tickElapsed(c, clock.Now()), seconds(1));
}

platform::InterfaceAddress iface(std::string name, std::string prefix, bool up = true, bool loopback = false) {
  platform::InterfaceAddress a;
  a.name = std::move(name);
  a.up = up;
  a.running = up;
  a.loopback = loopback;
  if (!prefix.empty()) a.address = *base::ParsePrefix(prefix);
  return a;
}

TEST(PhysicalNetwork, OnlyUpNonTunnelInterfacesWithAUsableAddressCount) {
  struct Case {
    std::string name;
    std::vector<platform::InterfaceAddress> list;
    bool online;
    std::string fingerprint;
  };
  const std::vector<Case> cases = {
      {"ethernet", {iface("eth0", "192.168.1.20/24")}, true, "eth0:192.168.1.20/24"},
      {"loopback only", {iface("lo", "127.0.0.1/8", true, true)}, false, ""},
      {"down", {iface("eth0", "192.168.1.20/24", false)}, false, ""},
      {"link-local only", {iface("eth0", "169.254.3.4/16"), iface("eth0", "fe80::1/64")}, false,
       "eth0:169.254.3.4/16|eth0:fe80::1/64"},
      {"tunnels and VPNs", {iface("KoraviTUN", "10.0.85.2/24"), iface("OrmelWireGuard", "10.7.0.2/32"),
                            iface("myvpn0", "10.8.0.2/24"), iface("WinTun9", "10.9.0.2/24")}, false, ""},
      {"unspecified", {iface("eth0", "0.0.0.0/0")}, false, "eth0:0.0.0.0/0"},
      {"sorted", {iface("wlan0", "2001:db8::5/64"), iface("eth0", "10.1.1.1/24"), iface("eth1", "")}, true,
       "eth0:10.1.1.1/24|wlan0:2001:db8::5/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(physicalNetworkOnline(c.list), c.online);
    EXPECT_EQ(physicalNetworkFingerprint(c.list), c.fingerprint);
  }
  // The machine's own reader answers (the test host always has some interface).
  EXPECT_EQ(PhysicalNetworkID(), physicalNetworkFingerprint(*platform::ReadInterfaceAddresses()));
}

}  // namespace
}  // namespace ormel::service
