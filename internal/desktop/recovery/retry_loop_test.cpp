// The ladder's retry loop and watchdog on a fake clock, over the service program's pipe test
// mode and the fake backend, with a scripted device network. A run whose origin is not in the
// server list has nothing to connect, so each round fails at once and the schedule shows in
// the records; the connects of the first manual connect run on the real clock.

#include "internal/desktop/recovery/retry_loop.h"

#include <gtest/gtest.h>

#include "internal/api/service_servers.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/recovery/keep_connected_fixture.h"

namespace ormel::desktop::recovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::KeepConnectedFixture;
namespace dt = desktop::testing;

class RetryLoopTest : public KeepConnectedFixture {
 protected:
  // A run handed to S3 for an origin the list does not hold.
  uint64_t handOff() {
    idle_ = clock_.Waiters();
    const LadderOrigin origin{.NodeID = "gone"};
    const uint64_t id = recovery_->ladderBegin("service_exhausted", "S0", origin);
    recovery_->ladderHandoffS3(id, core_->control().currentEpoch(), origin);
    return id;
  }
  // Until the loop waits on the clock.
  void parked() { clock_.BlockUntil(idle_ + 1); }
  // The k-th (from 1) schedule record: its round and delay in ms.
  std::pair<int, int64_t> scheduled(size_t k) {
    auto got = awaitRecords("ladder_retry_scheduled", k);
    if (got.size() < k) return {-1, -1};
    const auto& f = got[k - 1]["fields"];
    return {f.value("round", -1), f.value("delay_ms", int64_t{-1})};
  }
  std::string lastExit() {
    auto exits = records("ladder_exit");
    return exits.empty() ? "" : exits.back()["fields"].value("type", "");
  }
  void awaitLoopsEnded() {
    for (int i = 0; i < 2000 && retry().loopsRunning() != 0; ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(retry().loopsRunning(), 0u);
  }

  size_t idle_ = 0;
};

// A hand-off waits 30 s, 60 s, 120 s, 300 s and then 300 s before every further round.
TEST_F(RetryLoopTest, HandOffScheduleGrowsToFiveMinutes) {
  const uint64_t id = handOff();
  const int64_t want[] = {30000, 60000, 120000, 300000, 300000};
  for (size_t k = 0; k < std::size(want); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(scheduled(k + 1), std::make_pair(static_cast<int>(k), want[k]));
    // A waiter a poll away (the loop's, or the watchdog's tick of the same period): the loop's
    // wait ends at its deadline whether or not it had armed its step when the clock moved.
    clock_.BlockUntilDue(kLadderPoll);
    EXPECT_EQ(records("ladder_round").size(), k);
    clock_.Advance(milliseconds(want[k]));
    auto rounds = awaitRecords("ladder_round", k + 1);
    ASSERT_EQ(rounds.size(), k + 1);
    EXPECT_EQ(rounds.back()["fields"]["round"], k);
  }
  EXPECT_EQ(recovery_->ladder().snapshot().ID, id);
  EXPECT_EQ(recovery_->ladder().snapshot().Level, "S3");
  EXPECT_EQ(retry().loopsRunning(), 1u);
}

// Retry now ends a wait and counts it; the network's return and a busy run lock do not.
TEST_F(RetryLoopTest, RetryNowAdvancesNetworkAndBusyLockDoNot) {
  auto none = dt::CallBound(*app_, "RetryLadderNow", base::Json::array());
  ASSERT_FALSE(none);
  EXPECT_EQ(dt::AppErrorOf(none).Kind, "service_unavailable");
  EXPECT_EQ(dt::AppErrorOf(none).MessageText, "no recovery retry pending");

  network_->setAvailable(false);
  handOff();
  EXPECT_EQ(scheduled(1), std::make_pair(0, int64_t{30000}));
  parked();
  // The status shows the wait, rounded up: 29.2 s left reads 30.
  clock_.Advance(milliseconds(800));
  auto st = keep().GetRecoveryStatus(base::Background());
  ASSERT_TRUE(st.ladder);
  EXPECT_EQ(st.ladder->level, "S3");
  EXPECT_EQ(st.ladder->nextRetrySeconds, 30);
  EXPECT_TRUE(st.recovering);

  // The network comes back during the wait: a round at once, the index kept.
  parked();
  network_->setAvailable(true);
  clock_.Advance(seconds(1));
  EXPECT_EQ(awaitRecords("ladder_network_back", 1).size(), 1u);
  EXPECT_EQ(awaitRecords("ladder_round", 1).size(), 1u);
  EXPECT_EQ(scheduled(2), std::make_pair(0, int64_t{30000}));

  // Gone at the end of the wait: the loop waits for it, then runs the round, index kept. The
  // loop's own poll is waited for: any waiter would do on an idle machine, but another one
  // parked meanwhile let the clock move on before the loop slept, so it never woke.
  clock_.BlockUntilDue(kLadderPoll);
  network_->setAvailable(false);
  clock_.Advance(seconds(30));
  EXPECT_EQ(awaitRecords("ladder_waiting_network", 1).size(), 1u);
  clock_.BlockUntilDue(kLadderPoll);
  EXPECT_EQ(records("ladder_round").size(), 1u);
  network_->setAvailable(true);
  clock_.Advance(seconds(1));
  EXPECT_EQ(awaitRecords("ladder_round", 2).size(), 2u);
  EXPECT_EQ(scheduled(3), std::make_pair(0, int64_t{30000}));

  // Retry now: the round at once, and the next wait is the next step of the schedule.
  parked();
  auto now = dt::CallBound(*app_, "RetryLadderNow", base::Json::array());
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(awaitRecords("ladder_retry_now", 1).size(), 1u);
  EXPECT_EQ(awaitRecords("ladder_round", 3).size(), 3u);
  EXPECT_EQ(scheduled(4), std::make_pair(1, int64_t{60000}));

  // A user's connect holds the run lock: the due round is retried every second, not run.
  parked();
  ASSERT_TRUE(core_->lockConnectRun(false));
  clock_.Advance(seconds(60));
  for (int i = 0; i < 3; ++i) {
    parked();
    clock_.Advance(seconds(1));
  }
  parked();
  EXPECT_EQ(records("ladder_round").size(), 3u);
  core_->unlockConnectRun();
  clock_.Advance(seconds(1));
  auto rounds = awaitRecords("ladder_round", 4);
  ASSERT_EQ(rounds.size(), 4u);
  EXPECT_EQ(rounds.back()["fields"]["round"], 1);
  EXPECT_EQ(scheduled(5), std::make_pair(1, int64_t{60000}));
}

// A watchdog loop's first round runs at once and takes in the origin's region; the wait after
// it is the schedule's first.
TEST_F(RetryLoopTest, WatchdogRestartsAnUnguardedIntent) {
  recovery_->ladder().setIntent("gone", "");
  idle_ = clock_.Waiters();
  for (int i = 0; i < 400 && records("ladder_watchdog_restart").empty(); ++i) {
    clock_.Advance(seconds(1));
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto restarts = records("ladder_watchdog_restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["fields"]["origin_node"], "gone");
  EXPECT_EQ(restarts[0]["fields"]["mode"], "manual");
  EXPECT_EQ(awaitRecords("ladder_round", 1).size(), 1u);
  EXPECT_EQ(scheduled(1), std::make_pair(0, int64_t{30000}));
  const auto all = records();
  const auto at = [&](std::string_view ev) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i]["event"] == ev) return i;
    return all.size();
  };
  EXPECT_LT(at("ladder_round"), at("ladder_retry_scheduled"));
  EXPECT_EQ(recovery_->ladder().snapshot().Trigger, "watchdog");

  // Guarded while the kill switch is on, or while a connect holds the run lock.
  setSettings(true);
  EXPECT_FALSE(retry().ladderUnguarded());
  setSettings(false);
  (void)recovery_->ladderFinish(0, "superseded");
  awaitLoopsEnded();
  EXPECT_TRUE(retry().ladderUnguarded());
  ASSERT_TRUE(core_->lockConnectRun(false));
  EXPECT_FALSE(retry().ladderUnguarded());
  core_->unlockConnectRun();
}

// A run begun after the watchdog found the intent unguarded (a stall) is not given a second
// loop, and a loop that attaches to a run cancels the one it replaces.
TEST_F(RetryLoopTest, OneLoopPerRun) {
  recovery_->ladder().setIntent("gone", "");
  const LadderOrigin origin{.NodeID = "gone"};
  const uint64_t id = recovery_->ladderBegin("in_session_stall", "S0", origin);
  EXPECT_FALSE(retry().ladderWatchdogStart());
  EXPECT_EQ(retry().loopsRunning(), 0u);
  auto merged = records("ladder_merged");
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0]["fields"]["trigger"], "watchdog");

  int cancelled = 0;
  ASSERT_TRUE(recovery_->ladder().attach(id, [&] { ++cancelled; }).second);
  ASSERT_TRUE(recovery_->ladder().attach(id, [] {}).second);
  EXPECT_EQ(cancelled, 1);
}

// A live connection, a user's disconnect or a new epoch end a waiting run "superseded".
TEST_F(RetryLoopTest, WaitsEndSuperseded) {
  struct Row {
    const char* name;
    std::function<void()> act;
  };
  const Row rows[] = {
      {"a live connection", [&] { publish("n1", "conn-live"); }},
      {"the user's disconnect", [&] { core_->control().setUserDisconnected(true); }},
      {"a new epoch", [&] { core_->control().cancelRuns(); }},
  };
  size_t k = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)core_->live().take();
    core_->control().setUserDisconnected(false);
    handOff();
    ASSERT_EQ(scheduled(++k).second, 30000);
    parked();
    r.act();
    clock_.Advance(seconds(30));
    awaitLoopsEnded();
    EXPECT_EQ(lastExit(), "superseded");
    EXPECT_FALSE(recovery_->ladder().snapshot().Active);
  }
  EXPECT_TRUE(records("ladder_round").empty());
}

// A round whose backend says the login is gone ends the intent and stops the tunnel by policy.
TEST_F(RetryLoopTest, LoginRequiredEndsTheIntentWithAPolicyStop) {
  auto s = app_->Session().Login(base::Background(), "ann@example.com", "123456");
  ASSERT_TRUE(s) << s.error();
  fb_.On("POST", "/api/v1/client/session/renew", tools::Reply::Json(401, R"({"error":"invalid or expired token"})"));
  fb_.On("GET", std::string(dt::kServersPath), tools::Reply::Json(401, R"({"error":"invalid or expired token"})"));
  startServiceTunnel("n1");
  handOff();
  ASSERT_EQ(scheduled(1).second, 30000);
  parked();
  clock_.Advance(seconds(30));
  awaitLoopsEnded();
  EXPECT_EQ(lastExit(), "intent_ended:unauthorized");
  EXPECT_FALSE(recovery_->ladder().intentSnapshot());
  EXPECT_TRUE(core_->control().userDisconnected());
  EXPECT_EQ(serviceStatus(), "disconnected");
}

// An earlier disconnect that cannot be reported holds every round before any tunnel starts.
TEST_F(RetryLoopTest, UndeliveredDisconnectHoldsTheRound) {
  fb_.On("POST", std::string(dt::kDisconnectPath), tools::Reply::Json(500, R"({"error":"down"})"));
  connection::ActiveConnection ended = publish("n1", "conn-old");
  (void)core_->live().take();
  core_->queue().enqueue(core_->disconnectRequest(ended, 0, 0, "stalled"));
  const LadderOrigin origin{.NodeID = "n1"};
  idle_ = clock_.Waiters();
  const uint64_t id = recovery_->ladderBegin("service_exhausted", "S0", origin);
  recovery_->ladderHandoffS3(id, core_->control().currentEpoch(), origin);
  for (size_t k = 1; k <= 2; ++k) {
    ASSERT_GT(scheduled(k).second, 0);
    clock_.BlockUntilDue(kLadderPoll);
    clock_.Advance(milliseconds(scheduled(k).second));
    EXPECT_EQ(awaitRecords("ladder_disconnect_pending", k).size(), k);
  }
  EXPECT_TRUE(records("candidate_pick").empty());
  EXPECT_EQ(countFor("POST", dt::kConnectPath), 0u);
  EXPECT_EQ(serviceStatus(), "disconnected");
}

// A round's one fetch of the origin's settings: changed only when the backend's fingerprint
// differs from the one the origin connected with.
TEST_F(RetryLoopTest, OriginSettingsComparedWithTheBackend) {
  auto fetched = api::ServerService(app_->APIClient()).FetchConfig(base::Background(), "n1");
  ASSERT_TRUE(fetched) << fetched.error();
  const std::string current = connection::endpointFingerprint(*fetched);
  struct Row {
    const char* name;
    std::string node, endpoint;
    bool want;
  };
  const Row rows[] = {
      {"unchanged", "n1", current, false},
      {"moved", "n1", "198.51.100.7|443|vless|old", true},
      {"no endpoint", "n1", "", false},
      {"fetch fails", "unknown", current, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(retry().refreshedOriginEndpoint(base::Background(), r.node, r.endpoint), r.want) << r.name;
  }
  EXPECT_EQ(countFor("GET", dt::configPathOf("n1")), 3u) << "one fetch a question, none without an endpoint";
}

// The bounded wait for the run lock gets a lock freed after 1 s and gives up on one held 5 s.
TEST_F(RetryLoopTest, LockConnectRunWaitsAtMostFiveSeconds) {
  struct Row {
    const char* name;
    base::Duration releaseAfter;
    bool want;
  };
  for (const Row& r : {Row{"freed at 1 s", seconds(1), true}, Row{"held 5 s", seconds(6), false}}) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(core_->lockConnectRun(false));
    const size_t idle = clock_.Waiters();
    std::atomic<int> got{-1};
    std::thread waiter([&] { got = core_->lockConnectRun(true) ? 1 : 0; });
    base::Duration passed{};
    while (got.load() < 0 && passed < seconds(7)) {
      clock_.BlockUntil(idle + 1);
      if (passed >= r.releaseAfter) core_->unlockConnectRun();
      clock_.Advance(milliseconds(50));
      passed += milliseconds(50);
      for (int i = 0; i < 200 && got.load() < 0 && clock_.Waiters() <= idle; ++i) std::this_thread::sleep_for(milliseconds(1));
    }
    waiter.join();
    EXPECT_EQ(got.load(), r.want ? 1 : 0);
    if (r.want) {
      EXPECT_LE(passed, seconds(1) + milliseconds(100));
    } else {
      EXPECT_GE(passed, seconds(5));
    }
    core_->unlockConnectRun();
  }
  // And once on the real clock.
  ASSERT_TRUE(core_->lockConnectRun(false));
  std::thread holder([&] {
    std::this_thread::sleep_for(milliseconds(100));
    core_->unlockConnectRun();
  });
  holder.join();
  EXPECT_TRUE(core_->lockConnectRun(false));
  core_->unlockConnectRun();
}

// The first manual connect on the real clock: a WireGuard node's failure ends the intent; a
// node whose probe fails goes to the section and then to the retry loop, counting every node
// tried.
class InitialFailureTest : public KeepConnectedFixture {
 protected:
  InitialFailureTest() {
    realClock_ = true;
    base::Json servers = base::Json::array();
    auto add = [&](std::string id, std::string country, std::string protocol) {
      servers.push_back({{"id", id},
                         {"name", id},
                         {"country_code", country},
                         {"protocols", {{{"protocol", protocol}, {"node_id", id}, {"port", 443}, {"status", "online"}}}},
                         {"display", {{"schema_version", 1}, {"category", "independent_free"},
                                      {"section_key", "independent_nodes"}}}});
    };
    add("n1", "DE", "vless");
    add("n2", "DE", "vless");
    add("n3", "FR", "vless");
    add("wg", "DE", "wireguard");
    serverIDs_ = {"n1", "n2", "n3", "wg"};
    serversBody_ = base::Dump(base::Json{{"servers", servers}});
  }
};

TEST_F(InitialFailureTest, ProbeFailureGoesToS2ThenS3WithEveryNodeCounted) {
  auto failed = dt::CallBound(*app_, "ConnectNode", {"n1"});
  ASSERT_FALSE(failed);
  const AppError e = dt::AppErrorOf(failed);
  EXPECT_EQ(e.Kind, "probe_failed");
  EXPECT_EQ(e.TriedNodes, 3);
  EXPECT_EQ(core_->GetConnectProgress()["phase"], "failed");
  EXPECT_EQ(core_->GetConnectProgress()["triedNodes"], 3);
  const RunSnapshot run = recovery_->ladder().snapshot();
  ASSERT_TRUE(run.Active);
  EXPECT_EQ(run.Level, "S3");
  EXPECT_EQ(run.Trigger, "initial_connect");
  auto picks = records("candidate_pick");
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0]["fields"]["node_id"], "n2");
  EXPECT_EQ(picks[1]["fields"]["node_id"], "n3");
  EXPECT_EQ(awaitRecords("ladder_retry_scheduled", 1)[0]["fields"]["delay_ms"], 30000);
  EXPECT_EQ(retry().loopsRunning(), 1u);
  EXPECT_EQ(serviceStatus(), "disconnected");
}

TEST_F(InitialFailureTest, WireGuardNodeEndsTheIntent) {
  auto snap = app_->Servers().snapshot(base::Background(), true).first;
  ASSERT_TRUE(snap);
  const LadderOrigin origin{.NodeID = "wg"};
  const uint64_t id = recovery_->ladderBegin("initial_connect", "S1", origin);
  LadderTrace trace(*recovery_, id, {}, true, origin);
  AppError probe;
  probe.Kind = "probe_failed";
  probe.TriedNodes = 1;
  auto out = recovery_->ladderInitialFailure(base::Background(), trace, "wg", {{}, probe.Err()});
  EXPECT_EQ(translate(out.second).Kind, "probe_failed");
  auto exits = records("ladder_exit");
  ASSERT_FALSE(exits.empty());
  EXPECT_EQ(exits.back()["fields"]["type"], "intent_ended:wireguard_failed");
  EXPECT_FALSE(recovery_->ladder().intentSnapshot());
  EXPECT_TRUE(records("candidate_pick").empty());
  EXPECT_EQ(retry().loopsRunning(), 0u);
}

}  // namespace
}  // namespace ormel::desktop::recovery
