/*
 * These tests run TunnelAttempts against a scripted service on a socket in a temporary directory,
 * with a fake clock in place of real time. A blocking start or stop runs on a second thread while
 * the test thread pumps the clock, so limits of many seconds pass quickly. The checks then compare
 * the returned outcome with what the service received, what the evidence record holds and how far
 * the fake clock moved. The last two tests use the evidence list and its clone function directly,
 * with no service.
 */
#include "internal/desktop/connection/attempts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "internal/base/files.h"
#include "internal/desktop/testing/scripted_service.h"

namespace ormel::desktop::connection {
namespace {

using desktop::testing::PumpClock;
using desktop::testing::ScriptedService;
using desktop::testing::ServiceReply;
using ipc::JSON;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers from a list, the last one repeated.
desktop::testing::ServiceAnswer inTurn(std::vector<JSON> replies) {
  // The counter is shared, so copies of the returned function go on from the same position instead
  // of each starting at the first reply.
  auto n = std::make_shared<std::atomic<size_t>>(0);
  return [replies, n](const base::Context&, const JSON&) {
    // With three replies the fifth call reads 4 from the counter and is cut to index 2, the last
    // one. The list must hold at least one reply, because size() - 1 wraps around on an empty
    // list.
    size_t i = std::min(n->fetch_add(1), replies.size() - 1);
    return ServiceReply{replies[i]};
  };
}

ipc::StartTunnelParams forNode(std::string node) {
  ipc::StartTunnelParams p;
  p.nodeId = std::move(node);
  return p;
}

// Holds the call until the client leaves.
ServiceReply silent(const base::Context& ctx, const JSON&) {
  // The call stays open until its context is done, so the caller meets its own time limit and not
  // an error sent by the service.
  ctx.Done().Wait();
  return ServiceReply::Fail("busy", "gone");
}

// Holds one service, one client and one TunnelAttempts for each test. Members are destroyed in
// reverse order of declaration, so attempts_ goes before the client, evidence, transition and
// clock it was built on.
class TunnelAttemptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "attempts-test-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    service_ = std::make_unique<ScriptedService>(root_ + "/svc.sock");
    // The service has to be up before the client is built on its socket. ASSERT ends SetUp here,
    // so that no test goes on with a half-built fixture.
    ASSERT_TRUE(service_->Start());
    ipc_ = std::make_unique<ipc::Client>(std::make_shared<ipc::NamedPipeTransport>(service_->Sock()));
    attempts_ = std::make_unique<TunnelAttempts>(*ipc_, clock_, transition_, evidence_,
                                                 AttemptHooks{.log = [this](std::string_view l) {
                                                   // The hook can be called on the thread that pumped()
                                                   // starts while the test thread reads the lines,
                                                   // hence the lock here and in logs().
                                                   std::lock_guard lk(logMu_);
                                                   logs_.emplace_back(l);
                                                 }});
  }
  void TearDown() override {
    // The service is closed before its directory is removed, since its socket lies in there.
    service_->Close();
    (void)base::RemoveAll(root_);
  }

  // Runs op on a thread while the clock is pumped in 250 ms steps.
  template <class F>
  auto pumped(F op, size_t parked) {
    // A second thread is needed because op blocks until the fake clock moves, and the test thread
    // is the one that moves it.
    auto fut = std::async(std::launch::async, op);
    // EXPECT is used because gtest's ASSERT cannot stand in a function that returns a value. The
    // zero wait only asks whether op has finished, without blocking the pump.
    EXPECT_TRUE(PumpClock(
        clock_, [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, milliseconds(250),
        parked, service_.get()));
    // Waits for op and passes on its result or exception. Because of this wait the lambdas in
    // start() and stop() can capture their locals by reference.
    return fut.get();
  }
  StartOutcome start(uint64_t index, ipc::StartTunnelParams p = forNode("n1")) {
    return pumped([&] { return attempts_->startTunnelAttempt(base::Background(), index, p); }, 2);
  }
  std::pair<ipc::StopTunnelResult, base::Error> stop() {
    return pumped([&] { return attempts_->stopTunnelAttempt(base::Background(), "user"); }, 2);
  }
  std::vector<std::string> logs() {
    // Returns a copy made under the lock, so a test can compare it without holding logMu_.
    std::lock_guard lk(logMu_);
    return logs_;
  }

  std::string root_;
  base::FakeClock clock_;
  TunnelTransition transition_{clock_};
  AttemptEvidence evidence_;
  std::unique_ptr<ScriptedService> service_;
  std::unique_ptr<ipc::Client> ipc_;
  std::unique_ptr<TunnelAttempts> attempts_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// The start's answer is lost to its 2 s limit: the status read after it still learns the
// service's attempt, so the stop that follows names it.
TEST_F(TunnelAttemptsTest, StartTimeoutStillLearnsTheAttemptForTheStop) {
  // The service gets the request but gives no answer, so the attempt id can reach the client only
  // through GetStatus.
  service_->On("StartTunnel", silent);
  service_->Always("GetStatus", JSON{{"status", "connecting"}, {"attempt_id", "att-7"}});
  const uint64_t idx = evidence_.beginConnectionAttempt("n1", "manual", clock_.Now());
  StartOutcome out = start(idx);
  ASSERT_TRUE(out.err);
  auto rec = evidence_.get(idx);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->StartResult, "ipc_timeout");
  EXPECT_EQ(rec->AttemptID, "att-7");
  EXPECT_EQ(attempts_->currentAttemptID(), "att-7");

  // From here the service reports the same attempt as stopped, which lets the stop below come to
  // an end.
  service_->Always("GetStatus", JSON{{"status", "disconnected"}, {"attempt_id", "att-7"},
                                     {"attempt", {{"state", "stopped"}}}});
  auto [res, err] = stop();
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(service_->Params("StopTunnel").size(), 1u);
  EXPECT_EQ(service_->Params("StopTunnel")[0].value("attempt_id", ""), "att-7");
  rec = evidence_.get(idx);
  ASSERT_TRUE(rec);
  // The record opened for the start also receives the end time of the stop, although the start
  // itself returned an error.
  EXPECT_FALSE(rec->StopTerminalAt.IsZero());
}

TEST_F(TunnelAttemptsTest, StartOutcomesWhilePolling) {
  const JSON ack = {{"attempt_id", "att-1"}, {"status", "connecting"}};
  const JSON connecting = {{"status", "connecting"}, {"attempt_id", "att-1"}};
  // The service says "connecting" while its attempt is already "connected", as it does when it
  // recovers a tunnel by itself. Whether the start waits on depends on the node: start() asks for
  // n1, so n1 ends the polling and n2 does not.
  auto recovering = [](std::string node) {
    return JSON{{"status", "connecting"},
                {"attempt_id", "att-1"},
                {"recovering", true},
                {"recoveryNodeId", node},
                {"attempt", {{"state", "connected"}}}};
  };
  struct Row {
    const char* name;
    std::vector<JSON> statuses;
    std::string wantStatus;  // empty: an error
    std::string wantError;
  };
  const Row rows[] = {
      {"connected after two polls", {connecting, connecting, {{"status", "connected"}, {"attempt_id", "att-1"}}},
       "connected", ""},
      {"another attempt appears", {connecting, {{"status", "connecting"}, {"attempt_id", "att-2"}}}, "",
       "tunnel attempt identity changed"},
      {"the service restarts this very tunnel", {recovering("n1")}, "connecting", ""},
      {"recovery of another node goes on polling",
       {recovering("n2"), recovering("n2"), {{"status", "connected"}, {"attempt_id", "att-1"}}}, "connected", ""},
      {"startup fails", {connecting, {{"status", "failed"}, {"attempt_id", "att-1"}, {"error", "no route"}}}, "",
       "tunnel startup failed: no route"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    service_->Always("StartTunnel", ack);
    // The last status repeats, so the single-entry row for n1 would poll until the time limit if
    // the start did not accept that status at once.
    service_->On("GetStatus", inTurn(r.statuses));
    StartOutcome out = start(evidence_.beginConnectionAttempt("n1", "manual", clock_.Now()));
    // The id is the acknowledged one in the failing rows too: when att-2 shows up, the outcome
    // still names att-1.
    EXPECT_EQ(out.attemptID, "att-1");
    EXPECT_EQ(out.status, r.wantStatus);
    EXPECT_EQ(out.err ? out.err.Message() : "", r.wantError);
    // The transition outlasts the start itself. The clock has not moved since the start returned,
    // so this looks at the very moment after it.
    EXPECT_TRUE(transition_.busy()) << "a start just ended";
  }
}

// A service that keeps saying "connecting" no longer holds the start for ever, nor does one
// that stops answering.
TEST_F(TunnelAttemptsTest, StartIsBoundedWhenTheServiceNeverFinishesOrFallsSilent) {
  service_->Always("StartTunnel", JSON{{"attempt_id", "att-1"}, {"status", "connecting"}});
  service_->Always("GetStatus", JSON{{"status", "connecting"}, {"attempt_id", "att-1"}});
  const base::Time t0 = clock_.Now();
  StartOutcome out = start(evidence_.beginConnectionAttempt("n1", "manual", t0));
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.Message().find("did not finish within 75s"), std::string::npos) << out.err;
  EXPECT_TRUE(base::errors::Is(out.err, base::DeadlineExceeded));
  // The clock moves in 250 ms steps and a last read may be under way at the limit, so the end is
  // checked as a range from 75 s to 80 s.
  EXPECT_GE(clock_.Since(t0), seconds(75));
  EXPECT_LT(clock_.Since(t0), seconds(80));
  // More than 100 reads in about 75 s means that the start polled on average more often than every
  // 0.8 s, and did not just sleep until its limit.
  EXPECT_GT(service_->Count("GetStatus"), 100u);

  // StartTunnel still answers as before and only the status read hangs, so this part measures the
  // limit of the read alone.
  service_->On("GetStatus", silent);
  const base::Time t1 = clock_.Now();
  out = start(evidence_.beginConnectionAttempt("n1", "manual", t1));
  ASSERT_TRUE(out.err);
  EXPECT_GE(clock_.Since(t1), seconds(4));
  EXPECT_LT(clock_.Since(t1), seconds(10)) << "one silent status read ends the start, not the 75 s bound";
}

TEST_F(TunnelAttemptsTest, StopThatFailsThreeTimesRetriesTwiceThenPollsToItsLimit) {
  // Makes att-1 the current attempt without running a start, so that the stop has something to
  // name.
  attempts_->setTunnelAttempt("att-1", 0);
  service_->On("StopTunnel",
               [](const base::Context&, const JSON&) { return ServiceReply::Fail("stop_failed", "engine stuck"); });
  service_->Always("GetStatus", JSON{{"status", "connected"}, {"attempt_id", "att-1"}});
  const base::Time t0 = clock_.Now();
  auto [res, err] = stop();
  ASSERT_TRUE(err);
  // The error must match the deadline and still carry the service's own words, so a caller can
  // tell the timeout and also show why the stop failed.
  EXPECT_TRUE(base::errors::Is(err, base::DeadlineExceeded)) << err;
  EXPECT_NE(err.Message().find("engine stuck"), std::string::npos) << err;
  // One first call and two retries make three, and only the retries are logged, as 1/2 and 2/2.
  EXPECT_EQ(service_->Count("StopTunnel"), 3u);
  EXPECT_EQ(logs(), (std::vector<std::string>{"disconnect cleanup_retry=1/2", "disconnect cleanup_retry=2/2"}));
  EXPECT_GE(clock_.Since(t0), seconds(9));
}

// The status read after the stop decides the result, not the answer to the stop call: a refused
// stop can succeed and an accepted one can fail.
TEST_F(TunnelAttemptsTest, StopEndsByWhatTheStatusShows) {
  struct Row {
    const char* name;
    bool stopAnswers;
    JSON status;
    std::string wantError;  // empty: success
  };
  const Row rows[] = {
      {"failed stop but the attempt stopped", false,
       {{"status", "disconnected"}, {"attempt_id", "att-1"}, {"attempt", {{"state", "stopped"}}}}, ""},
      {"clean-up failed", true,
       {{"status", "failed"}, {"attempt_id", "att-1"},
        {"attempt", {{"state", "failed"}, {"failure_reason", "cleanup_failed"}}}},
       "tunnel cleanup incomplete"},
      {"another attempt runs", true, {{"status", "connected"}, {"attempt_id", "att-9"}},
       "stopped tunnel attempt identity changed"},
      {"idle service after the stop", true, {{"status", "disconnected"}}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    attempts_->setTunnelAttempt("att-1", 0);
    if (r.stopAnswers) {
      service_->Always("StopTunnel", JSON{{"attempt_id", "att-1"},
                                          {"status", "disconnecting"},
                                          {"stats", {{"bytesSent", 5}, {"bytesRecv", 7}}}});
    } else {
      service_->On("StopTunnel", [](const base::Context&, const JSON&) { return ServiceReply::Fail("stop_failed", "x"); });
    }
    service_->Always("GetStatus", r.status);
    auto [res, err] = stop();
    if (r.wantError.empty()) {
      EXPECT_FALSE(err) << err;
      // The acknowledgement said "disconnecting", so a match with the row's status shows that the
      // final status replaced it.
      EXPECT_EQ(res.status, r.status.value("status", ""));
      // The statuses carry no traffic numbers. The 5 bytes can come only from the stop's answer,
      // and a refused stop leaves them at 0.
      EXPECT_EQ(res.stats.bytesSent, r.stopAnswers ? 5u : 0u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(r.wantError), std::string::npos) << err;
      // Callers tell an incomplete clean-up apart by this error value, so the changed-identity row
      // must not match it.
      EXPECT_EQ(base::errors::Is(err, ErrCleanupIncomplete), r.wantError == "tunnel cleanup incomplete");
    }
  }
}

TEST_F(TunnelAttemptsTest, IdleChecksAndSettledCleanUp) {
  int stops = 0;
  auto stopper = [&](const base::Context&) {
    ++stops;
    return base::Error{};
  };
  // Already stopped: the stopper is not called, and the settled callback gets the status exactly
  // once.
  service_->Always("GetStatus", JSON{{"status", "disconnected"}, {"attempt", {{"state", "stopped"}}}});
  int settled = 0;
  EXPECT_FALSE(attempts_->ensureTunnelIdle(base::Background(), stopper, [&](const ipc::StatusResult&) { ++settled; }));
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(settled, 1);

  // The stopper reports success while the scripted status stays "connected", so the result here
  // rests on the stopper's answer.
  service_->Always("GetStatus", JSON{{"status", "connected"}, {"attempt_id", "att-4"}});
  EXPECT_FALSE(attempts_->ensureTunnelIdle(base::Background(), stopper));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(attempts_->currentAttemptID(), "att-4") << "the stop targets the running attempt";

  const JSON cleanupFailed = {{"status", "failed"},
                              {"attempt", {{"state", "failed"}, {"failure_reason", "cleanup_failed"}}}};
  service_->Always("GetStatus", cleanupFailed);
  // A failed clean-up is reported without another stop, so the count stays at 1 from the step
  // before.
  EXPECT_EQ(attempts_->ensureTunnelIdle(base::Background(), stopper), ErrCleanupIncomplete);
  EXPECT_EQ(stops, 1);
  const base::Time t0 = clock_.Now();
  // Called directly and not through pumped(), so nothing moves the clock during the call. The 30 s
  // are an upper limit, not a fixed wait.
  EXPECT_FALSE(attempts_->serviceCleanupSettled(base::Background(), seconds(30)));
  EXPECT_EQ(clock_.Since(t0), base::Duration(0)) << "answered without waiting";
}

// Indexes that name no record change nothing; the list keeps the newest records only.
TEST(AttemptEvidenceTest, UpdatesOnlyNamedRecordsAndKeepsTheNewest) {
  AttemptEvidence ev;
  const uint64_t first = ev.beginConnectionAttempt("n1", "manual", base::Time::FromUnix(100));
  const uint64_t last = ev.beginConnectionAttempt("n2", "auto", base::Time::FromUnix(200));
  // The largest 64-bit value, the next index not yet handed out, and zero: none of them names a
  // record.
  for (uint64_t index : {uint64_t(-1), last + 1, uint64_t(0)})
    ev.updateConnectionAttempt(index, [](AttemptRecord& r) { r.FailureReason = "changed"; });
  // An empty update function is accepted and leaves the record as it is.
  ev.updateConnectionAttempt(last, nullptr);
  ev.updateConnectionAttempt(last, [](AttemptRecord& r) { r.TerminalState = "connected"; });
  auto all = ev.records();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) EXPECT_EQ(r.FailureReason, "") << r.NodeID;
  EXPECT_EQ(all[0].Mode, "manual");
  EXPECT_EQ(all[1].TerminalState, "connected");

  // Adding as many records as the list can hold pushes out both earlier ones. Indexes rise by one
  // with each record, so the oldest one left is last + 1.
  for (size_t i = 0; i < kEvidenceRecords; ++i) ev.beginConnectionAttempt("n3", "auto", base::Time::FromUnix(300));
  all = ev.records();
  ASSERT_EQ(all.size(), kEvidenceRecords);
  EXPECT_FALSE(ev.get(first));
  EXPECT_FALSE(ev.get(last));
  EXPECT_EQ(all.front().Index, last + 1);
  // A pushed-out index stays dead: it never names a newer record.
  ev.updateConnectionAttempt(first, [](AttemptRecord& r) { r.FailureReason = "changed"; });
  for (const auto& r : ev.records()) EXPECT_EQ(r.FailureReason, "");
}

TEST(AttemptEvidenceTest, CloneSharesNothingWithTheRecord) {
  AttemptRecord r;
  r.NodeID = "n1";
  r.ServiceAttempt.emplace();
  r.ServiceAttempt->phaseMs = {{"config", 12}};
  reachability::TargetResult t;
  t.Target = "https://a.example/";
  t.OK = true;
  r.ProbeRounds.resize(1);
  r.ProbeRounds[0].Results = {t};
  // The changes below reach each nested level: the map inside the service attempt, a result inside
  // a probe round, and the list of rounds. A shallow copy at one of them would show up in r.
  AttemptRecord c = cloneConnectionAttemptRecord(r);
  c.ServiceAttempt->phaseMs["config"] = 99;
  c.ServiceAttempt->phaseMs["start"] = 1;
  c.ProbeRounds[0].Results[0].Error = "changed";
  c.ProbeRounds.push_back({});
  EXPECT_EQ(r.ServiceAttempt->phaseMs, (std::map<std::string, int64_t>{{"config", 12}}));
  ASSERT_EQ(r.ProbeRounds.size(), 1u);
  EXPECT_EQ(r.ProbeRounds[0].Results[0].Error, "");
  EXPECT_EQ(c.NodeID, "n1");
}

}  // namespace
}  // namespace ormel::desktop::connection
