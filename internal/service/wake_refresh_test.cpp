// The wake refresh over the real runtime and handler, on injected ticks and a FakeClock: the
// engine alone is restarted after a sleep of at least 60 s, every decision becomes a record,
// and the flag file can switch it off.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/service/testing/monitor_fixture.h"

namespace ormel::service {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using std::chrono::seconds;

class WakeRefreshTest : public testing::MonitorTest {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(::testing::TempDir(), "wake-refresh-");
    ASSERT_TRUE(d) << d.error();
    dir = *d;
    flagPath = (std::filesystem::path(dir) / "state" / "wake_refresh_enabled").string();
    testing::MonitorTest::SetUp();
  }
  void TearDown() override {
    testing::MonitorTest::TearDown();
    (void)base::RemoveAll(dir);
  }
  // A power suspend and resume that slept for d (wall clock) before the next tick.
  void sleepFor(base::Duration d) {
    const base::Time at = clock.Now();
    wake.suspend(at);
    wake.resume(at.StripMonotonic().Add(d));
  }
  size_t refreshes() { return log->Count("engine.stop:wake_refresh"); }
  // The wake_refresh records, as "source/sleep_ms/refreshed/reason".
  std::vector<std::string> decisions() {
    std::vector<std::string> out;
    for (const auto& r : wakes()) {
      if (r.Event != "wake_refresh") continue;
      const auto& f = r.Fields;
      std::string reason = f.contains("reason") ? f.at("reason").get<std::string>() : "";
      out.push_back(fmt::format("{}/{}/{}/{}", f.at("source").get<std::string>(), f.at("sleep_ms").get<int64_t>(),
                                f.at("refreshed").get<bool>(), reason));
    }
    return out;
  }
  std::string lastDecision() {
    auto all = decisions();
    return all.empty() ? std::string("none") : all.back();
  }
  logging::Record last(std::string_view event) {
    const std::vector<logging::Record> all = wakes();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->Event == event) return *it;
    }
    return {};
  }

  std::string dir;
};

TEST_F(WakeRefreshTest, ASleepOfSixtySecondsRefreshesTheEngineAloneAndProbesAtOnce) {
  struct Case {
    std::string name;
    base::Duration slept;
    bool refreshed;
  };
  for (const auto& c : std::vector<Case>{{"59 s", seconds(59), false}, {"60 s", seconds(60), true}}) {
    SCOPED_TRACE(c.name);
    build();
    log->Clear();
    {
      std::lock_guard l(mu);
      wakeRecords.clear();
    }
    connect();
    const int probesBefore = probes.load();
    sleepFor(c.slept);
    tick();
    EXPECT_EQ(refreshes(), c.refreshed ? 1u : 0u);
    EXPECT_EQ(log->Count("engine.start:node-1"), c.refreshed ? 2u : 1u);
    EXPECT_EQ(log->Count("adapter.stop"), 0u);
    // Either way the wake is probed on this tick.
    EXPECT_EQ(probes.load(), probesBefore + 1);
    auto rec = last("wake_refresh");
    EXPECT_EQ(rec.Cat, "recovery");
    EXPECT_EQ(rec.Level, "info");
    EXPECT_EQ(rec.NodeID, "node-1");
    EXPECT_EQ(rec.Fields.at("source"), "power_event");
    EXPECT_EQ(rec.Fields.at("wait_network_ms"), 0);
    if (c.refreshed) {
      EXPECT_EQ(lastDecision(), "power_event/60000/true/");
      EXPECT_TRUE(rec.Fields.contains("refresh_ms"));
      EXPECT_EQ(last("wake_refresh_probe").Fields.at("result"), "passed");
    } else {
      EXPECT_EQ(lastDecision(), "power_event/59000/false/short_sleep");
      EXPECT_EQ(last("wake_refresh_probe").Event, "");
    }
    EXPECT_EQ(status().status, "connected");
    handler.reset();
  }
}

TEST_F(WakeRefreshTest, TickGapsAndWallClockJumpsCountAsSleep) {
  connect();
  // The monitor notes its first reference when its task begins: one tick makes sure it has.
  tick();
  // 31 s between two ticks with no power notice: a monitor-gap wake, too short to refresh.
  tick(seconds(31));
  EXPECT_EQ(lastDecision(), "monitor_gap/31000/false/short_sleep");
  // A pending power wake is not replaced by the gap of the same tick.
  sleepFor(seconds(120));
  tick(seconds(45));
  EXPECT_EQ(lastDecision(), "power_event/120000/true/");
  // The wall clock jumps while the monotonic one does not move: a sleep it did not count.
  clock.SetWall(clock.Now().StripMonotonic().Add(seconds(90)));
  tick();
  EXPECT_EQ(lastDecision(), "monitor_gap/91000/true/");
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(WakeRefreshTest, AWakeDuringAnEpisodeIsRecoveryInFlight) {
  connect();
  probePasses = false;
  for (int i = 0; i < 15 && !status().recovering; ++i) tick();
  ASSERT_TRUE(status().recovering);
  sleepFor(seconds(300));
  tick();
  EXPECT_EQ(lastDecision(), "power_event/300000/false/recovery_in_flight");
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(WakeRefreshTest, OnlyTheFlagFileTextFalseSwitchesTheRefreshOff) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool refreshed;
  };
  for (const auto& c : std::vector<Case>{{"false", "false", false},
                                         {"false with white space", " false\n", false},
                                         {"False", "False", true},
                                         {"empty", "", true},
                                         {"true", "true", true},
                                         {"missing", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(std::filesystem::path(flagPath).parent_path());
    if (c.content) {
      ASSERT_FALSE(base::MkdirAll(std::filesystem::path(flagPath).parent_path()));
      ASSERT_FALSE(base::WriteFileAtomic(flagPath, *c.content));
    }
    build();
    log->Clear();
    connect();
    sleepFor(seconds(61));
    tick();
    EXPECT_EQ(refreshes(), c.refreshed ? 1u : 0u);
    if (!c.refreshed) {
      EXPECT_EQ(lastDecision(), "power_event/61000/false/flag_disabled");
    }
    handler.reset();
  }
}

TEST_F(WakeRefreshTest, SetKeepConnectedWritesTheFlagFileAndItsValueHolds) {
  connect();
  auto s = call<ipc::StatusResult>(
      R"({"id":"k","method":"SetKeepConnected","params":{"enabled":true,"wake_refresh_enabled":false}})");
  EXPECT_EQ(s.status, "connected");
  auto content = base::ReadFile(flagPath);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, "false");
  EXPECT_EQ(std::filesystem::status(flagPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  sleepFor(seconds(90));
  tick();
  EXPECT_EQ(refreshes(), 0u);
  // Without the field nothing changes; true switches it back on.
  (void)call<ipc::StatusResult>(R"({"id":"k","method":"SetKeepConnected","params":{"enabled":true}})");
  EXPECT_EQ(*base::ReadFile(flagPath), "false");
  (void)call<ipc::StatusResult>(
      R"({"id":"k","method":"SetKeepConnected","params":{"enabled":true,"wake_refresh_enabled":true}})");
  EXPECT_EQ(*base::ReadFile(flagPath), "true");
  sleepFor(seconds(90));
  tick();
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(WakeRefreshTest, AWakeThatFindsNoNetworkIsRecordedOnceEachWayAndRefreshedOnItsReturn) {
  connect();
  online = false;
  sleepFor(seconds(200));
  tick();
  EXPECT_EQ(decisions(), (std::vector<std::string>{"power_event/200000/false/no_network"}));
  for (int i = 0; i < 29; ++i) tick();
  EXPECT_EQ(decisions().size(), 1u);
  tick();
  ASSERT_EQ(decisions().size(), 2u);
  EXPECT_EQ(lastDecision(), "power_event/200000/false/network_wait_exceeded");
  EXPECT_EQ(last("wake_refresh").Fields.at("wait_network_ms"), 30000);
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(decisions().size(), 2u);
  EXPECT_EQ(refreshes(), 0u);
  online = true;
  tick();
  EXPECT_EQ(lastDecision(), "power_event/200000/true/");
  EXPECT_EQ(last("wake_refresh").Fields.at("wait_network_ms"), 41000);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(WakeRefreshTest, AFailingEngineStartIsRefreshFailedAndAWakeProbe) {
  connect();
  eng->failStart = true;
  probePasses = false;
  const int probesBefore = probes.load();
  sleepFor(seconds(75));
  tick();
  EXPECT_EQ(lastDecision(), "power_event/75000/false/refresh_failed");
  auto rec = last("wake_refresh");
  EXPECT_THAT(rec.Fields.at("error").get<std::string>(), HasSubstr("core refused the document"));
  EXPECT_TRUE(rec.Fields.contains("refresh_ms"));
  EXPECT_EQ(probes.load(), probesBefore + 1);
  // No refresh probe is reported. The engine is down, so its failed wake probe opens an
  // episode at once: no routes stay without a core behind them.
  EXPECT_EQ(last("wake_refresh_probe").Event, "");
  EXPECT_EQ(log->Count("engine.stop:keep_connected_wake"), 1u);
  EXPECT_EQ(log->Count("adapter.stop"), 1u);
  auto s = status();
  EXPECT_TRUE(s.recovering);
  EXPECT_EQ(s.recoveryTrigger, "wake");
  // Once the core starts again, the restart closes the episode on the same node.
  eng->failStart = false;
  probePasses = true;
  for (int i = 0; i < 10 && status().recovering; ++i) tick();
  s = status();
  EXPECT_FALSE(s.recovering);
  EXPECT_EQ(s.recoveryResult, "same_node");
}

}  // namespace
}  // namespace ormel::service
