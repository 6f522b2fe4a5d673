// What the runtime does about a confirmed stall, on injected ticks and a FakeClock with the
// restart delays taken as they are: switch readiness, the same-node restart and its cycles,
// the 30-minute budget, the recovery switch with its backup, and the tunnel policy update.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/ipc/protocol.h"
#include "internal/service/testing/monitor_fixture.h"

namespace ormel::service {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::seconds;

// A server document with a routing section, as the LAN rewrite needs one.
constexpr const char* kRoutedDoc =
    R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443}]}},)"
    R"({"tag":"direct","protocol":"freedom"}],"routing":{"domainStrategy":"AsIs","rules":[]}})";

class RecoverySwitchTest : public testing::MonitorTest {
 protected:
  // Ticks (1 s each) until pred holds; the number of ticks it took, or -1 after max.
  template <class F>
  int ticksUntil(F pred, int max = 200, base::Duration step = seconds(1)) {
    for (int i = 1; i <= max; ++i) {
      tick(step);
      if (pred()) return i;
    }
    return -1;
  }
  // Lets the probes fail until the stall is confirmed.
  void stall() {
    probePasses = false;
    ASSERT_GT(ticksUntil([&] { return status().stallConfirmed; }, 30), 0);
  }
  ipc::Response raw(std::string_view line) {
    auto req = ipc::DecodeRequestLine(line);
    EXPECT_TRUE(req) << line;
    auto resp = handler->Handle(base::Background(), *req);
    EXPECT_TRUE(resp);
    return resp ? *resp : ipc::Response{};
  }
  ipc::StatusResult begin(uint64_t generation, std::string_view node = "node-1") {
    return call<ipc::StatusResult>(fmt::format(
        R"({{"id":"b","method":"BeginRecoverySwitch","params":{{"recoveryGeneration":{},"nodeId":"{}"}}}})",
        generation, node));
  }
  ipc::StatusResult end(uint64_t generation, std::string_view conn, bool success, std::string_view node = "node-1") {
    return call<ipc::StatusResult>(fmt::format(
        R"({{"id":"e","method":"EndRecoverySwitch","params":{{"recoveryGeneration":{},"nodeId":"{}",)"
        R"("connectionId":"{}","success":{}}}}})",
        generation, node, conn, success));
  }
  size_t teardowns() { return log->Count("engine.stop:keep_connected_"); }
  size_t starts() { return log->Count("engine.start:"); }
};

TEST_F(RecoverySwitchTest, AnAutoSelectSessionWithoutKillSwitchStaysSwitchReadyAndIsNeverTornDown) {
  connect(true);
  stall();
  for (int i = 0; i < 90; ++i) {
    tick();
    ASSERT_TRUE(status().recoverySwitchReady) << "tick " << i;
  }
  auto s = status();
  EXPECT_TRUE(s.recovering);
  EXPECT_TRUE(s.recoveryActionReady);
  EXPECT_EQ(teardowns(), 0u);
  EXPECT_EQ(log->Count("adapter.stop"), 0u);
  EXPECT_EQ(starts(), 1u);
}

TEST_F(RecoverySwitchTest, WithTheKillSwitchTheSessionIsTornDownAtOnceAndRestartedTwoSecondsLater) {
  connect(true, true);
  stall();
  // The tick that confirmed the stall acted on it.
  EXPECT_EQ(log->Count("engine.stop:keep_connected_tunnel_lost"), 1u);
  EXPECT_EQ(log->Count("adapter.stop"), 1u);
  EXPECT_FALSE(status().recoverySwitchReady);
  EXPECT_THAT(recorded(), Contains(HasSubstr("reset_guard:no_downlink_seconds=15.000 generation=2")));
  tick();
  EXPECT_EQ(starts(), 1u);
  tick();
  EXPECT_EQ(starts(), 2u);
  auto s = status();
  EXPECT_EQ(s.recoveryAttempt, 1u);
  EXPECT_THAT(recorded(), Contains("same_node:failed"));
  // The restarted engine runs; a passing probe closes the episode on the same node, and the
  // connected policy is verified on the way.
  probePasses = true;
  tick();
  s = status();
  EXPECT_FALSE(s.recovering);
  EXPECT_EQ(s.recoveryResult, "same_node");
  EXPECT_EQ(s.status, "connected");
}

TEST_F(RecoverySwitchTest, TheRestartDelayRunsFromTheTeardownWhenProbesTakeTheirFullLimit) {
  // Every probe runs into its 3 s limit, as against a server that accepts and never answers.
  probeCost = seconds(3);
  connect(true, true);
  stall();
  ASSERT_EQ(teardowns(), 1u);
  // The teardown tick spent 3 s in its probe; none of that counts against the 2 s delay.
  tick();
  EXPECT_EQ(starts(), 1u) << "restarted 1 s after the teardown";
  tick();
  EXPECT_EQ(starts(), 2u);
}

TEST_F(RecoverySwitchTest, ProbesThatRunIntoTheirLimitDuringAnEpisodeAreJournaledAsFailed) {
  probeCost = seconds(3);
  connect();  // manual: the episode runs 30 s before its teardown, probing every tick
  stall();
  for (int i = 0; i < 5; ++i) tick();
  const auto steps = recorded();
  const auto started = std::count(steps.begin(), steps.end(), "probe:start");
  EXPECT_GE(started, 5);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "probe:failed"), started);
  // Each verdict comes at the probe's limit after its start.
  const auto journal = rt->journalForTest();
  for (size_t i = 0; i + 1 < journal.size(); ++i) {
    if (journal[i].step != "probe" || journal[i].result != "start") continue;
    EXPECT_EQ(journal[i + 1].step + ":" + journal[i + 1].result, "probe:failed");
    EXPECT_EQ(journal[i + 1].at.Sub(journal[i].at), seconds(3));
  }
}

TEST_F(RecoverySwitchTest, ALostCoreOpensAnEpisodeTakesTheDataPlaneDownAndIsRestarted) {
  connect();
  probePasses = false;
  eng->Kill();
  // No counter, so no idle downlink: the failed probe of an engine that reports "failed" is enough.
  tick();
  EXPECT_EQ(log->Count("engine.stop:keep_connected_tunnel_lost"), 1u);
  EXPECT_EQ(log->Count("adapter.stop"), 1u);
  auto s = status();
  EXPECT_TRUE(s.recovering);
  EXPECT_EQ(s.recoveryTrigger, "tunnel_lost");
  EXPECT_THAT(recorded(), Contains("begin:recovering"));
  probePasses = true;
  tick();
  EXPECT_EQ(starts(), 1u);
  tick();
  EXPECT_EQ(starts(), 2u);
  s = status();
  EXPECT_FALSE(s.recovering);
  EXPECT_EQ(s.recoveryResult, "same_node");
  EXPECT_EQ(s.status, "connected");
}

TEST_F(RecoverySwitchTest, AStatusReadThatCleansUpALostCoreEndsTheSessionWithTheAttemptsFailure) {
  connect();
  eng->Kill();
  auto s = status();
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error, "service tunnel is no longer connected");
  ASSERT_TRUE(s.attempt);
  EXPECT_EQ(s.attempt->state, "failed");
  EXPECT_EQ(log->Count("adapter.stop"), 1u);
  EXPECT_FALSE(rt->monitorRunningForTest());
  EXPECT_FALSE(rt->sessionOwnership().owns_session);
  // The next start is taken, not refused as busy.
  connect();
  EXPECT_EQ(starts(), 2u);
}

TEST_F(RecoverySwitchTest, ARestartThatPassesItsProbeButFailsThePolicyCheckCountsAsAFailedStart) {
  connect(true, true);
  stall();
  probePasses = true;
  verifyFails = true;
  tick();
  tick();
  EXPECT_EQ(starts(), 2u);
  EXPECT_THAT(recorded(), Contains("policy_verify_connected:failed"));
  EXPECT_THAT(recorded(), Contains("startup_cleanup:failed"));
  EXPECT_EQ(log->Count("engine.stop:keep_connected_startup_failed"), 1u);
  EXPECT_TRUE(status().recovering);
  // Once the rules are back the next restart (5 s later) closes the episode.
  verifyFails = false;
  EXPECT_EQ(ticksUntil([&] { return !status().recovering; }, 10), 5);
  EXPECT_EQ(status().recoveryResult, "same_node");
}

TEST_F(RecoverySwitchTest, AManualSessionIsTornDownThirtySecondsAfterConfirmationAndRefusesASwitchBefore) {
  connect(false);
  stall();
  const uint64_t generation = status().recoveryGeneration;
  auto s = begin(generation);
  EXPECT_FALSE(s.recoveryActionClaimed);
  for (int i = 0; i < 29; ++i) tick();
  EXPECT_EQ(teardowns(), 0u);
  EXPECT_FALSE(begin(generation).recoveryActionClaimed);
  tick();
  EXPECT_EQ(teardowns(), 1u);
  // With the data plane down the switch can be claimed; a stale generation or another node
  // cannot.
  EXPECT_FALSE(begin(generation + 1).recoveryActionClaimed);
  EXPECT_FALSE(begin(generation, "node-9").recoveryActionClaimed);
  s = begin(generation);
  EXPECT_TRUE(s.recoveryActionClaimed);
  EXPECT_FALSE(s.recoverySwitchReady);
  EXPECT_FALSE(rt->monitorRunningForTest());
  EXPECT_TRUE(eventually([&] { return status().attempt->state == "stopped"; }));
  // A second claim while the switch is open is refused.
  EXPECT_FALSE(begin(generation).recoveryActionClaimed);
}

TEST_F(RecoverySwitchTest, TheFourthRestartComesAfterSixtySecondsAsTheFirstOfANewCycle) {
  connect(true, true);
  eng->failStart = true;
  stall();
  const uint64_t generation = status().recoveryGeneration;
  // Delays 2, 5 and 10 s before attempts 1 to 3.
  EXPECT_EQ(ticksUntil([&] { return starts() == 2; }), 2);
  EXPECT_EQ(ticksUntil([&] { return starts() == 3; }), 5);
  EXPECT_EQ(ticksUntil([&] { return starts() == 4; }), 10);
  auto s = status();
  EXPECT_EQ(s.recoveryAttempt, 3u);
  EXPECT_TRUE(s.recoverySwitchReady);
  EXPECT_EQ(s.recoveryGeneration, generation + 1);
  EXPECT_EQ(log->Count("engine.stop:keep_connected_startup_failed"), 3u);
  EXPECT_EQ(ticksUntil([&] { return starts() == 5; }, 100), 60);
  s = status();
  EXPECT_EQ(s.recoveryAttempt, 1u);
  EXPECT_FALSE(s.recoverySwitchReady);
  EXPECT_EQ(s.recoveryGeneration, generation + 1);
}

TEST_F(RecoverySwitchTest, ASuccessfulSwitchKeepsTheNewSessionUnderTheOldGeneration) {
  connect(true);
  stall();
  const uint64_t generation = status().recoveryGeneration;
  ASSERT_TRUE(begin(generation).recoveryActionClaimed);
  EXPECT_EQ(log->Count("engine.stop:recovery_switch"), 1u);
  ASSERT_TRUE(eventually([&] { return status().attempt->state == "stopped"; }));

  ipc::StartTunnelParams p = testing::startParams();
  p.nodeId = "node-2";
  p.connectionId = "conn-2";
  p.autoSelect = true;
  ASSERT_TRUE(handler->StartTunnel(base::Background(), p));
  ASSERT_TRUE(eventually([&] { return status().attempt->state == "connected"; }));
  // The open switch keeps the episode's fields and starts no monitor.
  EXPECT_EQ(status().recoveryNodeId, "node-2");
  EXPECT_FALSE(rt->monitorRunningForTest());

  // An end for another node or generation is ignored.
  EXPECT_EQ(end(generation, "conn-2", true, "node-2").recoveryResult, "");
  EXPECT_EQ(end(generation + 5, "conn-2", true).recoveryResult, "");
  auto s = end(generation, "conn-2", true);
  EXPECT_EQ(s.recoveryResult, "switched");
  EXPECT_FALSE(s.recovering);
  EXPECT_EQ(s.recoveryGeneration, generation);
  EXPECT_EQ(s.status, "connected");
  EXPECT_TRUE(rt->monitorRunningForTest());
  EXPECT_THAT(recorded(), Contains("switch:success"));
}

TEST_F(RecoverySwitchTest, AFailedSwitchRestoresTheOldNodeUnderANewIdOrForgetsItWithout) {
  struct Case {
    std::string name;
    std::string connection;
    bool restored;
  };
  for (const auto& c : std::vector<Case>{{"new connection id", "conn-9", true},
                                         {"same connection id", "conn-1", false},
                                         {"no connection id", "", false}}) {
    SCOPED_TRACE(c.name);
    build();
    log->Clear();
    connect(true);
    stall();
    const uint64_t generation = status().recoveryGeneration;
    ASSERT_TRUE(begin(generation).recoveryActionClaimed);
    auto s = end(generation, c.connection, false);
    EXPECT_EQ(log->Count("engine.stop:recovery_switch_failed"), 1u);
    if (!c.restored) {
      EXPECT_EQ(s.recoveryResult, "failed");
      EXPECT_FALSE(s.recovering);
      EXPECT_FALSE(rt->sessionOwnership().owns_session);
      EXPECT_FALSE(rt->monitorRunningForTest());
      EXPECT_THAT(recorded(), Contains("switch:missing_connection_identity"));
      handler.reset();
      continue;
    }
    EXPECT_TRUE(s.recovering);
    EXPECT_FALSE(s.recoverySwitchReady);
    EXPECT_EQ(s.recoveryAttempt, 3u);
    EXPECT_THAT(recorded(), Contains("switch:failed"));
    ASSERT_TRUE(rt->monitorRunningForTest());
    // Restored with its data plane stopped, the old node is restarted by the service after a
    // cycle's delay, as attempt 1, under the new connection id (the monitor's first tick arms
    // the delay and counts zero).
    EXPECT_EQ(ticksUntil([&] { return starts() == 2; }, 100), 61);
    EXPECT_EQ(eng->lastStart().NodeID, "node-1");
    EXPECT_EQ(eng->lastStart().ConnectionID, "conn-9");
    EXPECT_EQ(status().recoveryAttempt, 1u);
    probePasses = true;
    tick();
    EXPECT_EQ(status().recoveryResult, "same_node");
    handler.reset();
  }
}

TEST_F(RecoverySwitchTest, ThirtyMinutesOfOnlineTimeExhaustTheEpisodeAndOfflineTimeIsNotSpent) {
  connect(true, true);
  eng->failStart = true;
  stall();
  ASSERT_EQ(teardowns(), 1u);
  // 29 s ticks stay below the wake gap; 62 of them spend 1798 s.
  for (int i = 0; i < 62; ++i) tick(seconds(29));
  EXPECT_THAT(recorded(), Not(Contains("background:exhausted")));
  online = false;
  for (int i = 0; i < 20; ++i) tick(seconds(29));
  online = true;
  // The network's return counts zero; the next online tick reaches the budget.
  tick(seconds(29));
  EXPECT_THAT(recorded(), Not(Contains("background:exhausted")));
  tick(seconds(29));
  EXPECT_THAT(recorded(), Contains("background:exhausted"));
  auto s = status();
  EXPECT_EQ(s.recoveryResult, "failed");
  EXPECT_FALSE(s.recovering);
  EXPECT_EQ(log->Count("engine.stop:recovery_exhausted"), 1u);
  EXPECT_FALSE(rt->monitorRunningForTest());
  EXPECT_FALSE(rt->sessionOwnership().owns_session);
  EXPECT_TRUE(eventually([&] { return status().attempt->state == "stopped"; }));
}

TEST_F(RecoverySwitchTest, ThePolicyUpdateNeedsALANPermissionOnlyWithASession) {
  // No session and no switch: the values are only stored.
  auto stored = raw(R"({"id":"u","method":"UpdateTunnelPolicy","params":{"killSwitch":true}})");
  EXPECT_TRUE(stored.ok);
  EXPECT_TRUE(rt->killSwitchForTest());

  build();
  connect(false, false, std::nullopt, kRoutedDoc);
  auto refused = raw(R"({"id":"u","method":"UpdateTunnelPolicy","params":{"killSwitch":false}})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error->code, "policy_failed");
  EXPECT_EQ(refused.error->message, "policy_update/runtime: current LAN policy is not set");

  // With a permission a connected session restarts its data plane on the rewritten document.
  auto updated = raw(R"({"id":"u","method":"UpdateTunnelPolicy","params":{"allowLAN":true,"killSwitch":false}})");
  ASSERT_TRUE(updated.ok) << updated.error->message;
  EXPECT_EQ(log->Count("engine.stop:policy_update"), 1u);
  EXPECT_EQ(starts(), 2u);
  EXPECT_NE(eng->lastStart().ConfigJSON, kRoutedDoc);
  EXPECT_EQ(status().status, "connected");
}

TEST_F(RecoverySwitchTest, APolicyUpdateDuringAnEpisodeWithTheKillSwitchLeavesTheConnectedPolicyApplied) {
  connect(false, true, true, kRoutedDoc);
  stall();
  ASSERT_EQ(teardowns(), 0u);
  auto updated = raw(R"({"id":"u","method":"UpdateTunnelPolicy","params":{"allowLAN":false,"killSwitch":true}})");
  ASSERT_TRUE(updated.ok) << updated.error->message;
  // The firewall step applied strict (blocking the tunnel adapter too); the runtime did not
  // restart during the episode, so it put the connected policy back.
  auto calls = policyCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "strict:on");
  EXPECT_EQ(calls.back(), "connected:on");
  EXPECT_EQ(log->Count("engine.stop:policy_update"), 0u);
  // A passing probe ends the episode with the data plane as it ran.
  probePasses = true;
  tick();
  EXPECT_EQ(status().recoveryResult, "same_node");
  EXPECT_EQ(status().status, "connected");
  EXPECT_EQ(policyCalls().back(), "connected:on");
}

TEST_F(RecoverySwitchTest, SessionOwnershipAndPolicyBypassHosts) {
  EXPECT_FALSE(rt->sessionOwnership().owns_session);
  connect(true);
  auto own = rt->sessionOwnership();
  EXPECT_TRUE(own.owns_session);
  EXPECT_FALSE(own.switch_open);
  EXPECT_THAT(rt->PolicyBypassHosts(), ::testing::ElementsAre("api.example", "203.0.113.7"));
  stall();
  ASSERT_TRUE(begin(status().recoveryGeneration).recoveryActionClaimed);
  own = rt->sessionOwnership();
  EXPECT_TRUE(own.switch_open);
  auto release = rt->holdLockForTest("test");
  own = rt->sessionOwnership();
  release();
  EXPECT_TRUE(own.owns_session);
  EXPECT_FALSE(own.switch_open);
}

TEST(RecoveryDelay, AddsUpToHalfTheDelay) {
  for (base::Duration d : {base::Duration(seconds(2)), base::Duration(seconds(60)), base::Duration(1)}) {
    base::Duration lo = d * 2, hi{0};
    for (int i = 0; i < 2000; ++i) {
      const base::Duration got = recoveryDelay(d);
      ASSERT_GE(got, d);
      ASSERT_LE(got, d + d / 2);
      lo = std::min(lo, got);
      hi = std::max(hi, got);
    }
    // The whole range is used (a 1 ns delay has nothing to add).
    if (d > base::Duration(1)) {
      EXPECT_LT(lo, d + d / 10);
      EXPECT_GT(hi, d + d * 4 / 10);
    }
  }
}

}  // namespace
}  // namespace ormel::service
