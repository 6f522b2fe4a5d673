// Keep-connected on the App over the service program's pipe test mode and the fake backend, on
// a fake clock: service statuses applied generation by generation, the front end's recovery
// status, the daily stability hint with its file, and the stall episode.

#include "internal/desktop/recovery/keep_connected.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/desktop/recovery/keep_connected_fixture.h"

namespace ormel::desktop::recovery {
namespace {

using std::chrono::seconds;
using testing::KeepConnectedFixture;
namespace dt = desktop::testing;

ipc::StatusResult statusOf(std::string status, bool recovering, uint64_t generation, std::string result = "") {
  ipc::StatusResult st;
  st.status = std::move(status);
  st.recovering = recovering;
  st.recoveryGeneration = generation;
  st.recoveryResult = std::move(result);
  st.recoveryTrigger = "stalled";
  return st;
}

class KeepConnectedTest : public KeepConnectedFixture {
 protected:
  void observe(const ipc::StatusResult& st, std::optional<base::Time> episode = std::nullopt) {
    keep().observeRecoveryNow(st, false, episode);
  }
  // One recovery of the generation that ends with the result.
  void recovery(uint64_t generation, const std::string& result, int repeats = 1) {
    observe(statusOf("connected", true, generation));
    for (int i = 0; i < repeats; ++i) observe(statusOf("connected", false, generation, result));
  }
  // The activity events the backend got, once n arrived (at most 10 s).
  std::vector<std::string> activities(size_t n) {
    for (int i = 0; i < 1000 && countFor("POST", testing::kActivityPath) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> out;
    for (const auto& r : fb_.RequestsFor("POST", std::string(testing::kActivityPath))) {
      auto j = base::Parse(r.body).value();
      out.push_back(j.value("event", "") + " " + j.value("trigger", "") + " " + j.value("result", "") + " " +
                    j.value("variant", ""));
    }
    return out;
  }
  base::OrderedJson boundStatus() {
    auto r = dt::CallBound(*app_, "GetRecoveryStatus", base::Json::array());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : base::OrderedJson{};
  }
  std::string hintPath() const { return app_->DataDir() + "/" + std::string(kStabilityHintFileName); }
};

// Each generation's result is applied once; what the desktop never saw recovering is only
// noted; a cancelled recovery's failure settles nothing until a new generation.
TEST_F(KeepConnectedTest, GenerationsAreAppliedOnce) {
  publish("n1", "conn-1");
  recovery(7, "same_node", 10);
  DesktopRecovery r = keep().record();
  EXPECT_EQ(r.generation, 7u);
  EXPECT_EQ(r.finishedGeneration, 7u);
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(r.stableSince.Equal(clock_.Now()));
  EXPECT_EQ(awaitRecords("connection_recovered", 1).size(), 1u);
  EXPECT_EQ(records("connection_recovered")[0]["fields"]["method"], "same_tunnel");
  EXPECT_EQ(activities(1), std::vector<std::string>{"keep_connected_recovery_result stalled same_node independent"});

  // A result of a generation never seen recovering.
  observe(statusOf("connected", false, 9, "switched"));
  r = keep().record();
  EXPECT_EQ(r.finishedGeneration, 9u);
  EXPECT_EQ(r.count, 1);

  // A status of an older stall episode changes nothing.
  observe(statusOf("connected", true, 11), clock_.Now());
  EXPECT_EQ(keep().record().generation, 7u);

  // Cancelled: the failure neither reads as failed nor settles the connection.
  observe(statusOf("connected", true, 12));
  keep().cancelDesktopRecovery();
  observe(statusOf("failed", false, 12, "failed"));
  EXPECT_TRUE(keep().record().cancelled);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(core_->live().current());

  // A new generation clears the cancellation, and its failure goes to the ladder.
  observe(statusOf("connected", true, 13));
  EXPECT_FALSE(keep().record().cancelled);
  observe(statusOf("failed", false, 13, "failed"));
  for (int i = 0; i < 1000 && !recovery_->ladder().snapshot().Active; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(core_->live().current());
  EXPECT_EQ(recovery_->ladder().snapshot().Trigger, "service_exhausted");
  EXPECT_EQ(activities(3).size(), 3u);  // 7, the cancelled 12 and 13
}

// Applied inline (a stall's handling): the switch has run when the call returns; otherwise it
// runs on a task of its own.
TEST_F(KeepConnectedTest, AnInlineStatusRunsTheSwitchBeforeItReturns) {
  publish("n1", "conn-1");
  ipc::StatusResult ready = statusOf("connected", true, 7);
  ready.recoverySwitchReady = true;
  ready.recoveryNodeId = "n1";
  keep().observeRecoveryNow(ready, true, std::nullopt);
  // Already over when the call returns: a manual session's readiness, skipped and marked.
  EXPECT_FALSE(keep().record().switching);
  EXPECT_EQ(keep().record().switchingGeneration, 7u);
  EXPECT_EQ(awaitRecords("manual_switch_skipped", 1).size(), 1u);
}

// The front end's status: the service gone, a healthy status closing a ladder run below S3,
// a ladder at S3 reading as recovering, a switched node shown once.
TEST_F(KeepConnectedTest, RecoveryStatus) {
  startServiceTunnel("n1");
  publish("n1", "conn-1");
  EXPECT_EQ(base::Dump(boundStatus()),
            R"({"userDisconnected":false,"killSwitchBlocking":false,"trafficExceeded":false,"serviceUnavailable":false,)"
            R"("recovering":false,"stabilityHintVisible":false,"failed":false})");

  const LadderOrigin origin{.NodeID = "n1"};
  uint64_t id = recovery_->ladderBegin("in_session_stall", "S0", origin);
  recovery_->ladderAdvance(id, "S2");
  (void)keep().GetRecoveryStatus(base::Background());
  EXPECT_FALSE(recovery_->ladder().snapshot().Active);
  auto exits = records("ladder_exit");
  ASSERT_FALSE(exits.empty());
  EXPECT_EQ(exits.back()["fields"]["type"], "connected");

  id = recovery_->ladderBegin("service_exhausted", "S0", origin);
  recovery_->ladderAdvance(id, "S3");
  keep().noteSwitchedNode("n2");
  auto st = boundStatus();
  EXPECT_EQ(st["recovering"], true);
  EXPECT_EQ(st["failed"], false);
  EXPECT_EQ(base::Dump(st["ladder"]), R"({"level":"S3"})");
  EXPECT_EQ(st["switchedNodeId"], "n2");
  EXPECT_TRUE(recovery_->ladder().snapshot().Active);
  EXPECT_FALSE(boundStatus().contains("switchedNodeId"));

  stopService();
  EXPECT_EQ(base::Dump(boundStatus()),
            R"({"userDisconnected":false,"killSwitchBlocking":false,"trafficExceeded":false,"serviceUnavailable":true,)"
            R"("recovering":false,"stabilityHintVisible":false,"failed":false})");
}

TEST(StabilityHintRule, Table) {
  const base::Time now = base::Time::FromUnix(1767225600);
  const base::Time settled = now.Add(-seconds(60));
  struct Row {
    const char* name;
    std::string product;
    bool freeUser;
    int count;
    base::Time since;
    std::string lastDay;
    bool want;
  };
  const Row rows[] = {
      {"eligible", "ormel", true, 2, settled, "", true},
      {"another product", "other", true, 2, settled, "", false},
      {"a paid user", "ormel", false, 2, settled, "", false},
      {"one recovery", "ormel", true, 1, settled, "", false},
      {"settled 59 s", "ormel", true, 2, now.Add(-seconds(59)), "", false},
      {"not settled", "ormel", true, 2, base::Time{}, "", false},
      {"shown today", "ormel", true, 2, settled, singaporeDay(now), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(stabilityHintEligible(r.product, r.freeUser, true, r.count, r.since, now, r.lastDay), r.want) << r.name;
  }
  EXPECT_FALSE(stabilityHintEligible("ormel", true, false, 2, settled, now, ""));
  // 23:30 UTC is the next day in UTC+8.
  EXPECT_EQ(singaporeDay(base::Time::FromUnix(1767225600 + 23 * 3600 + 1800)), "2026-01-02");
}

// The free-user flag comes through the App's seam, as every profile load sets it: the hint shows
// only while the account is free, and a new session is not free until its profile says so.
TEST_F(KeepConnectedTest, TheAppsFreeUserSeamDecidesTheStabilityHint) {
  startServiceTunnel("n1");
  publish("n1", "conn-1");
  app_->setRecoveryFreeUser(true);
  recovery(1, "same_node");
  recovery(2, "switched");
  clock_.Advance(seconds(60));
  EXPECT_TRUE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
  app_->setRecoveryFreeUser(false);
  EXPECT_FALSE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
  app_->setRecoveryFreeUser(true);
  EXPECT_TRUE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
  ASSERT_TRUE(app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456"));
  EXPECT_FALSE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
}

// The hint after two recoveries, settled 60 s, once a UTC+8 day, written 0600 without a line
// end; a file that cannot be written shows nothing until it can.
TEST_F(KeepConnectedTest, StabilityHintOnceADay) {
  startServiceTunnel("n1");
  publish("n1", "conn-1");
  keep().setRecoveryFreeUser(true);
  recovery(1, "same_node");
  recovery(2, "switched");
  ASSERT_EQ(keep().record().count, 2);
  const size_t posted = activities(2).size();

  clock_.Advance(seconds(59));
  EXPECT_FALSE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
  clock_.Advance(seconds(1));
  ASSERT_FALSE(base::MkdirAll(hintPath(), 0700));  // in the way of the file
  EXPECT_FALSE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
  ASSERT_FALSE(base::RemoveAll(hintPath()));
  EXPECT_TRUE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
  EXPECT_TRUE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
  EXPECT_EQ(base::ReadFile(hintPath()).value_or(""), singaporeDay(clock_.Now()));
  struct stat sb {};
  ASSERT_EQ(::stat(hintPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  keep().MarkStabilityHintTapped(base::Background());
  keep().MarkStabilityHintTapped(base::Background());
  EXPECT_TRUE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
  auto events = activities(posted + 2);
  ASSERT_EQ(events.size(), posted + 2);
  std::sort(events.begin() + static_cast<ptrdiff_t>(posted), events.end());
  EXPECT_EQ(events[posted], "stability_hint_shown keep_connected  ");
  EXPECT_EQ(events[posted + 1], "stability_hint_tapped keep_connected  ");

  // Unsettled and settled again the same day: the file says it was shown.
  auto resettle = [&] {
    observe(statusOf("connecting", false, 2));
    EXPECT_FALSE(keep().GetRecoveryStatus(base::Background()).stabilityHintVisible);
    clock_.Advance(seconds(60));
    return keep().GetRecoveryStatus(base::Background()).stabilityHintVisible;
  };
  EXPECT_FALSE(resettle());
  // At 23:30 UTC a file holding that UTC day does not stop it: it is the next day in UTC+8.
  clock_.SetWall(base::Time::FromUnix(1767225600 + 23 * 3600 + 1800));
  ASSERT_FALSE(base::WriteStateFile(hintPath(), "2026-01-01", 0600));
  EXPECT_TRUE(resettle());
  EXPECT_EQ(base::ReadFile(hintPath()).value_or(""), "2026-01-02");
}

// The stall episode: one per stall, the blocked-line prompt recorded once, and the recovery
// that closes it with the ladder's method.
TEST_F(KeepConnectedTest, StallEpisode) {
  const connection::ActiveConnection c = publish("n1", "conn-1");
  clock_.Advance(seconds(5));
  const base::Time start = clock_.Now().Add(-seconds(2));
  EXPECT_TRUE(keep().markStallDetected(c, start));
  clock_.Advance(seconds(5));
  EXPECT_FALSE(keep().markStallDetected(c, base::Time{}));
  auto stalls = records("stall_confirmed");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0]["fields"]["since_connect"], 5);
  EXPECT_EQ(stalls[0]["fields"]["network_type"], "ethernet");
  EXPECT_TRUE(keep().stallEpisodeActive(start));
  EXPECT_TRUE(keep().stallStartedAt().Equal(start));

  // The prompt needs the kill switch, 30 s of stall, and is recorded once.
  EXPECT_TRUE(keep().stallTeardownApplies(&c));
  EXPECT_FALSE(keep().blockedSwitchPromptVisible());
  setSettings(true);
  EXPECT_FALSE(keep().stallTeardownApplies(&c));
  EXPECT_FALSE(keep().blockedSwitchPromptVisible());  // 7 s
  clock_.Advance(seconds(23));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(keep().blockedSwitchPromptVisible());
  auto shown = records("blocked_switch_prompt_shown");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["fields"]["stalled_ms"], 30000);
  network_->setAvailable(false);
  EXPECT_FALSE(keep().blockedSwitchPromptVisible());
  network_->setAvailable(true);
  setSettings(false);

  // The service restarted the node while a ladder run was open: "same_node", timed from the
  // stall's start.
  const uint64_t id = recovery_->ladderBegin("in_session_stall", "S0", {.NodeID = "n1"});
  recovery(30, "same_node");
  EXPECT_TRUE(keep().stallSince().IsZero());
  auto recovered = awaitRecords("connection_recovered", 1);
  EXPECT_EQ(recovered[0]["fields"]["method"], "same_node");
  EXPECT_EQ(recovered[0]["fields"]["recovery_ms"], 30000);
  EXPECT_EQ(recovered[0]["conn_id"], "conn-1");
  EXPECT_EQ(awaitRecords("reasserting_cleared", 1).size(), 1u);
  EXPECT_FALSE(recovery_->ladder().snapshot().Active);
  auto exits = records("ladder_exit");
  EXPECT_EQ(exits.back()["fields"]["ladder_id"], id);
  EXPECT_EQ(exits.back()["fields"]["type"], "connected");

  // A connect's automatic switches count only while keep-connected is on.
  keep().recordAutomaticSwitches(2);
  EXPECT_EQ(keep().record().count, 3);
  core_->control().setUserDisconnected(true);
  keep().recordAutomaticSwitches(1);
  EXPECT_EQ(keep().record().count, 3);
  EXPECT_FALSE(keep().stallTeardownApplies(&c));
}

TEST(ControlPlaneHosts, HostsOfTheBaseURLs) {
  EXPECT_EQ(connection::hostsOfBaseURLs({"https://api.example.com:8443/api/v1", "https:///api/v1",
                                         "https://api.example.com/backup", "https://[2001:db8::1]:443/x",
                                         " https://cdn.example.net "}),
            (std::vector<std::string>{"api.example.com", "api.example.com", "2001:db8::1", "cdn.example.net"}));
}

}  // namespace
}  // namespace ormel::desktop::recovery
