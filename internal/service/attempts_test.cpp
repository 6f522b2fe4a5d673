/*
 * Drives a tunnel handler through starts, stops, status reads and a shutdown, with a clock the
 * tests move by hand and an engine whose start and stop they can replace. Blocking calls run on
 * their own threads. A test first waits until the engine has been called or a waiter sits on the
 * clock, and then fires a gate or advances time, because an earlier step could be missed. Results
 * are checked in the returned values, the attempt's evidence and a log of engine and policy calls.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/handler.h"
#include "internal/service/testing/handler_fixture.h"

namespace ormel::service {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::seconds;

class Attempts : public testing::HandlerFixture {};

TEST_F(Attempts, IdentifiersCountFromTheConstructionTime) {
  const uint64_t base = static_cast<uint64_t>(clock.Now().UnixNanos());
  // With no attempt on record, a stop and a status read both answer "disconnected" and give no
  // error.
  EXPECT_EQ(handler->StopTunnel(base::Background(), {}).value().status, "disconnected");
  EXPECT_EQ(handler->GetStatus(base::Background()).status, "disconnected");

  EXPECT_EQ(start(), std::to_string(base + 1));
  ASSERT_TRUE(waitState("connected"));
  ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));
  auto wg = params();
  wg.protocol = "wireguard";
  // Takes number base + 2 although no attempt is recorded, because the sequence moves on before
  // the protocol is looked at.
  EXPECT_EQ(handler->StartTunnel(base::Background(), wg).error(), ErrWireGuardUnavailable);
  // The refused start used up a number.
  EXPECT_EQ(start(), std::to_string(base + 3));
}

TEST_F(Attempts, ASecondStartIsBusyWhileStartingConnectedOrStopping) {
  base::Signal gate;
  eng->OnStart([&](const base::Context&) {
    gate.WaitFor(seconds(10));
    return base::Error{};
  });
  start();
  // Waits until the start is inside the engine, so the refusal below meets an attempt in
  // "starting".
  ASSERT_TRUE(eventually([&] { return log->Count("engine.start") == 1; }));
  EXPECT_EQ(handler->StartTunnel(base::Background(), params()).error(), ErrPreviousAttemptActive);
  gate.Fire();
  eng->OnStart(nullptr);
  ASSERT_TRUE(waitState("connected"));
  EXPECT_EQ(handler->StartTunnel(base::Background(), params()).error(), ErrPreviousAttemptActive);

  base::Signal stopGate;
  eng->OnStop([&](const base::Context&) {
    stopGate.WaitFor(seconds(10));
    return base::Error{};
  });
  // StopTunnel returns only when the clean-up has ended or its wait is over, so it needs its own
  // thread while the gate is shut.
  std::thread stopper([&] { EXPECT_TRUE(handler->StopTunnel(base::Background(), {"", "user"})); });
  ASSERT_TRUE(eventually([&] { return log->Count("engine.stop") == 1; }));
  EXPECT_EQ(state(), "stopping");
  EXPECT_EQ(handler->StartTunnel(base::Background(), params()).error(), ErrPreviousAttemptActive);
  stopGate.Fire();
  stopper.join();
  eng->OnStop(nullptr);
  EXPECT_EQ(state(), "stopped");
  EXPECT_TRUE(handler->StartTunnel(base::Background(), params()));
}

TEST_F(Attempts, AStartRacingAStatusReadIsNotBusy) {
  // A status read holds the runtime's lock for a moment; the start waits for it.
  auto release = rt->holdLockForTest("status");
  base::Result<ipc::StartTunnelResult> r;
  std::thread t([&] { r = handler->StartTunnel(base::Background(), params()); });
  // The start has to be waiting on the clock before time moves; an earlier advance would not count
  // towards its wait.
  clock.BlockUntil(1);
  // One millisecond under the two-second lock wait, so the lock comes free just in time.
  clock.Advance(std::chrono::milliseconds(1999));
  release();
  t.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(waitState("connected"));
  ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));

  // A lock that stays taken for 2 s counts as a held session.
  release = rt->holdLockForTest("monitor_tick");
  std::thread t2([&] { r = handler->StartTunnel(base::Background(), params()); });
  clock.BlockUntil(1);
  clock.Advance(seconds(2));
  // Joined before the lock is released, so the refusal can only come from the wait running out.
  t2.join();
  release();
  EXPECT_EQ(r.error(), ErrPreviousAttemptActive);
}

// The session check comes first: a held session is "busy" even while a geo update runs or the
// service shuts down; without one those are the answers.
TEST_F(Attempts, AHeldSessionIsBusyBeforeAGeoUpdateOrAShutdown) {
  auto startWhileHeld = [&] {
    auto release = rt->holdLockForTest("monitor_tick");
    base::Result<ipc::StartTunnelResult> r;
    std::thread t([&] { r = handler->StartTunnel(base::Background(), params()); });
    clock.BlockUntil(1);
    clock.Advance(seconds(2));
    t.join();
    release();
    return r;
  };
  handler->setGeoUpdating(true);
  // The flag is set for both calls: with the lock held the answer is busy, with it free the geo
  // update is named.
  EXPECT_EQ(startWhileHeld().error(), ErrPreviousAttemptActive);
  EXPECT_EQ(handler->StartTunnel(base::Background(), params()).error(), ErrGeoUpdateInProgress);
  handler->setGeoUpdating(false);

  // No start has been accepted so far, so the stop inside Shutdown finds no attempt and the error
  // is empty.
  EXPECT_FALSE(handler->Shutdown());
  EXPECT_EQ(startWhileHeld().error(), ErrPreviousAttemptActive);
  EXPECT_EQ(handler->StartTunnel(base::Background(), params()).error(), ErrShuttingDown);
}

TEST_F(Attempts, AStopWhileStartingEndsStoppedByTheClient) {
  eng->OnStart([](const base::Context& ctx) {
    // Returns only once the context ends, which StopTunnel brings about through the attempt's
    // cancel.
    ctx.Done().Wait();
    return ctx.Err();
  });
  const std::string id = start();
  ASSERT_TRUE(eventually([&] { return log->Count("engine.start") == 1; }));
  auto r = handler->StopTunnel(base::Background(), {id, "user"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->attemptId, id);
  EXPECT_EQ(r->status, "disconnected");
  auto s = handler->GetStatus(base::Background());
  EXPECT_EQ(s.status, "disconnected");
  EXPECT_EQ(s.attempt->state, "stopped");
  // Written by StopTunnel before the start returned; the failing start's own trigger does not
  // replace it.
  EXPECT_EQ(s.attempt->cleanupTrigger, "client_stop");
  EXPECT_EQ(s.attempt->failureReason, "");
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(s.attempt->terminalAt.IsZero());
  // One clean-up only, run on behalf of the failing start, which is why the engine hears that
  // reason and not "user".
  EXPECT_EQ(log->Count("engine.stop:startup_failed"), 1u);
}

TEST_F(Attempts, ACleanupThatAlwaysFailsIsRetriedTwiceThenFailsAndAStopRunsAFourth) {
  eng->OnStop([](const base::Context&) { return base::errors::New("core stuck"); });
  start();
  ASSERT_TRUE(waitState("connected"));
  auto r = handler->StopTunnel(base::Background(), {"", "user"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tunnel_stop/engine_stop: cleanup_context=active: core stuck");
  EXPECT_EQ(eng->Stops(), 1);
  auto s = handler->GetStatus(base::Background());
  EXPECT_EQ(s.status, "disconnecting");
  EXPECT_EQ(s.attempt->state, "stopping");

  // The retry was scheduled before the stop was answered: the only waiter now.
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(eng->Stops(), 1);
  // Completes the two-second delay. The timer hands the retry to a task, so the count is polled.
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return eng->Stops() == 2; }));
  // The second retry, 2 s after the first one ended.
  for (int i = 0; i < 40 && eng->Stops() < 3; ++i) {
    // The second timer exists only once the first retry has finished on its task, and the test
    // cannot tell when that is. Small steps with a short poll after each reach it whenever it is
    // set.
    clock.Advance(std::chrono::milliseconds(250));
    (void)eventually([&] { return eng->Stops() == 3; }, 5);
  }
  EXPECT_EQ(eng->Stops(), 3);
  ASSERT_TRUE(waitState("failed"));
  s = handler->GetStatus(base::Background());
  EXPECT_EQ(s.attempt->failureReason, "cleanup_failed");
  EXPECT_THAT(s.error, HasSubstr("core stuck"));
  EXPECT_EQ(log->Count("engine.stop:cleanup-retry"), 2u);
  clock.Advance(seconds(10));
  EXPECT_EQ(eng->Stops(), 3);

  r = handler->StopTunnel(base::Background(), {"", "user"});
  EXPECT_FALSE(r);
  // Four in all: the first clean-up, two timed retries and this one. The retry count is past its
  // limit, so the failure leads back to "failed" with no new timer.
  EXPECT_EQ(eng->Stops(), 4);
  EXPECT_EQ(state(), "failed");
  // A failed clean-up does not block a new start once the runtime holds no session.
  EXPECT_TRUE(handler->StartTunnel(base::Background(), params()));
}

TEST_F(Attempts, ACleanupOverTenSecondsIsAnsweredAndFinishesLater) {
  base::Signal release;
  eng->OnStop([&](const base::Context&) {
    // Ignores its context, so the clean-up outlasts the ten-second limit.
    release.WaitFor(seconds(30));
    return base::Error{};
  });
  const std::string id = start();
  ASSERT_TRUE(waitState("connected"));
  base::Result<ipc::StopTunnelResult> r;
  std::thread t([&] { r = handler->StopTunnel(base::Background(), {id, "user"}); });
  ASSERT_TRUE(eventually([&] { return log->Count("engine.stop") == 1; }));
  clock.BlockUntil(3);  // the clean-up's limit, the restore's and the stop's wait
  clock.Advance(seconds(10));
  t.join();
  // Only the wait has ended; the clean-up still runs and the record stays "stopping" until the
  // release.
  EXPECT_EQ(r.error(), ErrCleanupNotCompleted);
  EXPECT_EQ(handler->GetStatus(base::Background()).status, "disconnecting");
  release.Fire();
  eng->OnStop(nullptr);
  ASSERT_TRUE(waitState("stopped"));
  EXPECT_EQ(handler->GetStatus(base::Background()).status, "disconnected");
  auto again = handler->StopTunnel(base::Background(), {id, "user"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "disconnected");
  // Read from the record, where the late clean-up stored the engine's counts.
  EXPECT_EQ(again->stats.bytesRecv, 1010u);
}

TEST_F(Attempts, AUserStopReasonWinsWhicheverCameFirst) {
  struct Case {
    std::vector<std::string> reasons;
    bool killSwitchStays;
  };
  for (const auto& c : std::vector<Case>{{{"probe-failed", "user"}, false},
                                         {{"user", "probe-failed"}, false},
                                         {{"probe-failed"}, true}}) {
    SCOPED_TRACE(c.reasons.front());
    log->Clear();
    build();
    base::Signal gate;
    eng->OnStart([&](const base::Context&) {
      gate.WaitFor(seconds(10));
      return base::Error{};
    });
    start(true);
    ASSERT_TRUE(eventually([&] { return log->Count("engine.start") == 1; }));
    std::vector<std::thread> stops;
    for (const auto& reason : c.reasons) {
      stops.emplace_back([&, reason] { EXPECT_TRUE(handler->StopTunnel(base::Background(), {"", reason})); });
      // Each stop cancels the start (its deadline goes) and then waits: its reason is stored.
      ASSERT_TRUE(eventually([&] { return state() == "stopping"; }));
      // One waiter for each stop: 1 after the first, 2 after the second. The second needs this
      // check, as the state already reads "stopping" from the first.
      clock.BlockUntil(stops.size());
    }
    gate.Fire();
    for (auto& t : stops) t.join();
    eng->OnStart(nullptr);
    // The reason makes no difference to the end state. It shows in the kill switch, which a user's
    // stop releases and "probe-failed" alone leaves on.
    EXPECT_EQ(state(), "stopped");
    const auto calls = log->Calls();
    EXPECT_THAT(calls, Contains(c.killSwitchStays ? "policy:true:strict:lan=false" : "policy:false:strict:lan=true"));
    EXPECT_EQ(rt->killSwitchForTest(), c.killSwitchStays);
    eng->OnStart(nullptr);
  }
}

TEST_F(Attempts, NothingStartsOrRetriesAfterShutdown) {
  eng->OnStop([](const base::Context&) { return base::errors::New("core stuck"); });
  start();
  ASSERT_TRUE(waitState("connected"));
  EXPECT_THAT(handler->Shutdown().Message(), HasSubstr("core stuck"));
  auto s = handler->GetStatus(base::Background());
  EXPECT_EQ(s.attempt->cleanupTrigger, "service_shutdown");
  EXPECT_EQ(handler->StartTunnel(base::Background(), params()).error(), ErrShuttingDown);
  // The failed clean-up has still set its two-second timer. When it fires, runCleanupRetry finds
  // shuttingDown_ and returns before touching the engine.
  clock.BlockUntil(1);
  clock.Advance(seconds(2));
  (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(50));
  EXPECT_EQ(eng->Stops(), 1);
  EXPECT_EQ(state(), "stopping");
}

TEST_F(Attempts, StatusComesFromTheRuntimesCacheAfterTwoSeconds) {
  start();
  ASSERT_TRUE(waitState("connected"));
  auto release = rt->holdLockForTest("monitor_tick");
  // The engine now reports something else; seeing it in the answer would mean the read had got
  // past the held lock.
  eng->SetStatus({"failed", "not seen"});
  ipc::StatusResult s;
  std::thread t([&] { s = handler->GetStatus(base::Background()); });
  clock.BlockUntil(1);
  clock.Advance(seconds(2));
  t.join();
  release();
  EXPECT_EQ(s.status, "connected");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.recoveryNodeId, "node-1");
  EXPECT_EQ(s.recoveryGeneration, 1u);
}

TEST_F(Attempts, AFailedFirewallRestoreNamesItsPhaseAndContext) {
  build({}, testing::noRestoreDelay());
  start(true);
  ASSERT_TRUE(waitState("connected"));
  // Set only after the connect, so the start's own policy call succeeds and just the restore is
  // refused.
  policy->OnCall([](const base::Context&, bool, std::string_view) { return base::errors::New("rule refused"); });
  auto r = handler->StopTunnel(base::Background(), {"", "probe-failed"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tunnel_stop/firewall_restore: cleanup_context=active: rule refused");
  EXPECT_EQ(log->Count("policy:true:strict"), 4u);  // the start's one and three tries
  // A failed restore counts as a failed clean-up, so the record waits for its retry and is not
  // "stopped".
  EXPECT_EQ(handler->GetStatus(base::Background()).attempt->state, "stopping");
}

TEST_F(Attempts, StartFailuresShowInTheStatus) {
  // The start gate.
  handler->WithBeforeStart([](const base::Context&) { return base::errors::New("residue cleanup failed"); });
  start();
  ASSERT_TRUE(waitState("failed"));
  auto s = handler->GetStatus(base::Background());
  EXPECT_EQ(s.attempt->failureReason, "startup_failed");
  EXPECT_EQ(s.error, "residue cleanup failed");
  // The gate comes ahead of the engine, so its failure leaves nothing started.
  EXPECT_EQ(log->Count("engine.start"), 0u);
  handler->WithBeforeStart(nullptr);

  // A start past its 70 s.
  eng->OnStart([](const base::Context& ctx) {
    ctx.Done().Wait();
    return ctx.Err();
  });
  start();
  ASSERT_TRUE(eventually([&] { return log->Count("engine.start") == 1; }));
  // That waiter is the start's deadline. The engine waits on the context, which the advance then
  // ends with a deadline error.
  clock.BlockUntil(1);
  clock.Advance(seconds(70));
  ASSERT_TRUE(waitState("failed"));
  s = handler->GetStatus(base::Background());
  EXPECT_EQ(s.attempt->failureReason, "startup_timeout");
  EXPECT_EQ(s.attempt->cleanupTrigger, "startup_timeout");
  EXPECT_EQ(s.error, "tunnel_start/engine: context deadline exceeded");
  EXPECT_EQ(s.attempt->startupDeadline.Sub(s.attempt->startedAt), seconds(70));
}

TEST_F(Attempts, EveryPhaseReachesTheEvidence) {
  start(true);
  ASSERT_TRUE(waitState("connected"));
  auto s = handler->GetStatus(base::Background());
  std::vector<std::string> phases;
  for (const auto& [k, v] : s.attempt->phaseMs) phases.push_back(k);
  // Listed by name, not in the order the phases ran.
  EXPECT_EQ(phases, (std::vector<std::string>{"adapter", "adapter_process", "adapter_route_cleanup",
                                              "adapter_route_configure", "engine", "policy_connected",
                                              "policy_strict"}));
  ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));
  s = handler->GetStatus(base::Background());
  // The stop's phases join the same record, since the observer set at the start stays in use.
  for (const char* p : {"adapter_stop", "engine_stop", "policy_cleanup"}) EXPECT_EQ(s.attempt->phaseMs.count(p), 1u) << p;
  // The policy saw the client's hosts and the server's address.
  EXPECT_EQ(handler->policyHosts(), (std::vector<std::string>{"api.example"}));
}

TEST_F(Attempts, OnlyRecentAttemptsAreKept) {
  HandlerOptions ho;
  ho.recent_attempts = 2;
  build(ho);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(start());
    ASSERT_TRUE(waitState("connected"));
    ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));
  }
  // Two recent records plus the current one make three, so the fourth start drops ids[0] and
  // leaves ids[1] as the oldest.
  EXPECT_EQ(handler->StopTunnel(base::Background(), {ids[0], "user"}).error(), ErrUnknownAttempt);
  auto kept = handler->StopTunnel(base::Background(), {ids[1], "user"});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->attemptId, ids[1]);
  EXPECT_EQ(kept->status, "disconnected");
  EXPECT_EQ(log->Count("engine.stop"), 4u) << "an ended attempt is answered from its record";
}

}  // namespace
}  // namespace ormel::service
