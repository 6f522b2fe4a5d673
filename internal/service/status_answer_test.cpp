// The GetStatus answer kept ready: its bytes against those the encoder writes for the same
// status, field by field, per thread, and through the states a tunnel goes through.

#include "internal/service/status_answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/service/testing/handler_fixture.h"
#include "internal/service/testing/monitor_fixture.h"
#include "internal/service/testing/prepared_status.h"

namespace ormel::service {
namespace {

using std::chrono::seconds;

// A status with attempt, routing and one diagnostic all filled in. The cases below write through
// s.attempt, s.routing and recoveryDiagnostics[0] without checking them, so none of these may be
// dropped here.
ipc::StatusResult connectedStatus() {
  ipc::StatusResult s;
  s.status = "connected";
  s.attemptId = "1767225600000000001";
  s.attempt = ipc::TunnelAttemptEvidence{"connected", base::Time::FromUnix(1767225600), base::Time::FromUnix(1767225670),
                                         {}, "", "", {{"core", 120}, {"adapter", 2400}}};
  s.lastPayloadAt = base::Time::FromUnix(1767225700, 250000000);
  s.lastProbeOkAt = base::Time::FromUnix(1767225690);
  s.recoveryDiagnostics = {{base::Time::FromUnix(1767225650), "node-1", "tunnel_lost", "probe", 1, "failed"}};
  ipc::RoutingSnapshot r;
  r.mode = "rules";
  r.version = 3;
  r.requestId = "routing-3";
  r.configDigest = "3f1c9a";
  r.ruleCount = 14;
  s.routing = r;
  return s;
}

// The reference side of the comparisons: it encodes afresh on every call and keeps nothing. An
// error becomes text, so a refusal can be compared the same way as bytes.
std::string encoded(const ipc::StatusResult& s) {
  auto j = ipc::EncodeRecord(s);
  return j ? base::Dump(*j) : "error: " + j.error().Message();
}

// Copies the view into a string at once, because the next call on this thread may overwrite the
// bytes it points to. Errors take the same "error: " form as in encoded, so the two results can be
// compared directly.
std::string prepared(const ipc::StatusResult& s) {
  auto j = PreparedStatusJSON(s);
  return j ? std::string(*j) : "error: " + j.error().Message();
}

// Each change of one field after the bytes of the status before it were kept: the bytes
// answered are the new status's, and the old status gets its own again.
TEST(PreparedStatus, AChangeOfAnyFieldIsAnsweredWithItsOwnBytes) {
  struct Case {
    const char* name;
    std::function<void(ipc::StatusResult&)> change;
  };
  // Each change is applied to a fresh copy of the base status, so the cases do not build on one
  // another and may stand in any order. A new status field needs a case of its own here to be
  // covered.
  const std::vector<Case> cases = {
      {"status", [](auto& s) { s.status = "connecting"; }},
      {"error", [](auto& s) { s.error = "tunnel_lost"; }},
      {"stall suspected", [](auto& s) { s.stallSuspected = true; }},
      {"stall confirmed", [](auto& s) {
         s.stallConfirmed = true;
         s.stallConfirmedAt = base::Time::FromUnix(1767225715);
       }},
      {"idle seconds", [](auto& s) { s.downlinkIdleSeconds = 12.5; }},
      {"idle seconds, a little more", [](auto& s) { s.downlinkIdleSeconds = 12.500001; }},
      {"payload time, same instant in another offset",
       [](auto& s) { s.lastPayloadAt = s.lastPayloadAt.In(3600); }},
      {"payload time, a nanosecond on", [](auto& s) { s.lastPayloadAt = base::Time::FromUnix(1767225700, 250000001); }},
      {"probe time, with a monotonic reading", [](auto& s) { s.lastProbeOkAt = s.lastProbeOkAt.WithMonotonic(5); }},
      {"recovery", [](auto& s) {
         s.recovering = true;
         s.recoveryAttempt = 2;
         s.recoveryGeneration = 4;
         s.recoveryTrigger = "tunnel_lost";
       }},
      {"recovery switch", [](auto& s) {
         s.recoverySwitchReady = true;
         s.recoveryNodeId = "node-2";
         s.recoveryActionReady = true;
       }},
      {"claimed", [](auto& s) { s.recoveryActionClaimed = true; }},
      {"result", [](auto& s) { s.recoveryResult = "recovered"; }},
      {"a diagnostic more", [](auto& s) {
         s.recoveryDiagnostics.push_back({base::Time::FromUnix(1767225660), "node-1", "tunnel_lost", "switch", 0, "ok"});
       }},
      {"a diagnostic's step", [](auto& s) { s.recoveryDiagnostics[0].step = "guard"; }},
      {"attempt state", [](auto& s) { s.attempt->state = "stopping"; }},
      {"attempt phase", [](auto& s) { s.attempt->phaseMs["policy"] = 80; }},
      {"attempt end", [](auto& s) {
         s.attempt->terminalAt = base::Time::FromUnix(1767225800);
         s.attempt->cleanupTrigger = "client_stop";
       }},
      {"no attempt", [](auto& s) {
         s.attempt.reset();
         s.attemptId.clear();
       }},
      {"routing version", [](auto& s) { s.routing->version = 4; }},
      {"routing digest", [](auto& s) { s.routing->configDigest = "77aa"; }},
      {"routing geo", [](auto& s) {
         s.routing->geoReady = true;
         s.routing->geoUpdatedAt = base::Time::FromUnix(1767200000);
       }},
      {"no routing", [](auto& s) { s.routing.reset(); }},
      {"core failure", [](auto& s) { s.coreFailure = "core exited"; }},
  };
  const ipc::StatusResult base = connectedStatus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::StatusResult changed = base;
    c.change(changed);
    // Puts the base status in this thread's slot, so the next call meets a kept status that
    // differs from its own only by the case's change.
    ASSERT_EQ(prepared(base), encoded(base));
    // The first call must notice the difference and encode again; the second finds an equal status
    // and answers from the kept bytes. Both paths have to give what the encoder gives.
    EXPECT_EQ(prepared(changed), encoded(changed));
    EXPECT_EQ(prepared(changed), encoded(changed));
    // There is one slot per thread and the changed status now fills it, so going back to the base
    // has to replace the bytes once more.
    EXPECT_EQ(prepared(base), encoded(base));
  }
}

// A status JSON cannot carry is refused as the encoder refuses it, and keeps nothing: the
// next status is answered with its own bytes, and the refused one is refused again.
TEST(PreparedStatus, AStatusThatCannotBeWrittenIsRefusedEveryTime) {
  ipc::StatusResult bad = connectedStatus();
  // JSON has no number for NaN, which is what makes the encoder refuse this status.
  bad.downlinkIdleSeconds = std::numeric_limits<double>::quiet_NaN();
  const ipc::StatusResult good = connectedStatus();
  // Fills the slot with good bytes first, so that a refusal which wrongly fell back on kept bytes
  // would show in the next comparison.
  EXPECT_EQ(prepared(good), encoded(good));
  EXPECT_EQ(prepared(bad), encoded(bad));
  // The comparison above would also hold if both sides had written the status without an error, so
  // this checks that it really was refused.
  EXPECT_TRUE(prepared(bad).starts_with("error: ")) << prepared(bad);
  EXPECT_EQ(prepared(good), encoded(good));
  const std::string line = StatusResponseLine("p", bad);
  EXPECT_EQ(line, ipc::EncodeResponseLine(ipc::Failure("p", ipc::code::HandlerError, ipc::EncodeRecord(bad).error())));
}

// The loop threads answer side by side, each with statuses of its own.
TEST(PreparedStatus, ThreadsAnsweringTogetherEachGetTheirOwnStatus) {
  std::vector<std::thread> threads;
  // Each thread adds only to its own element, so the counters need no lock. The vector must not be
  // resized while the threads run.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      ipc::StatusResult mine = connectedStatus();
      // The thread's number goes into the attempt id, so an answer taken from another thread's
      // status would differ from the expected bytes.
      mine.attemptId = "attempt-" + std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        // Runs 0, 1, 2, 0 and so on, so each status differs from the one before it and the kept
        // bytes are replaced on every round while the other threads do the same.
        mine.recoveryAttempt = i % 3;
        if (prepared(mine) != encoded(mine)) ++wrong[t];
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

class PreparedStatusHandler : public testing::HandlerFixture {};

// Through an attempt's life on the pipe's dispatcher: no attempt, a start that holds, the
// engine connected, its own error, a stop, a start that fails.
TEST_F(PreparedStatusHandler, EveryStateOfAnAttemptIsAnsweredAsBuilt) {
  // The newline ends the response line. It stands outside the raw string, where \n would be a
  // backslash and a letter.
  EXPECT_EQ(testing::preparedAsBuilt(*handler, "no attempt"),
            R"({"id":"poll-1","ok":true,"result":{"status":"disconnected"}})" "\n");
  // The hook fires entered once the engine's start is running and then waits for release. Between
  // the two the attempt cannot get past "starting", so that state is polled without a race. Both
  // signals are locals captured by reference, so release must fire before the test ends.
  base::Signal entered, release;
  eng->OnStart([&](const base::Context&) {
    entered.Fire();
    release.Wait();
    return base::Error{};
  });
  // Has to return while the engine is still held in its hook, since release is fired only further
  // down.
  start();
  ASSERT_TRUE(entered.WaitFor(seconds(5)));
  const std::string starting = testing::preparedAsBuilt(*handler, "starting");
  EXPECT_NE(starting.find(R"("state":"starting")"), std::string::npos) << starting;
  release.Fire();
  ASSERT_TRUE(waitState("connected"));
  const std::string connected = testing::preparedAsBuilt(*handler, "connected");
  EXPECT_NE(connected, starting);
  EXPECT_NE(connected.find(R"("status":"connected")"), std::string::npos) << connected;
  // Changes only what the fake engine reports; the attempt itself is left alone. The new error
  // text alone must lead to a different answer.
  eng->SetStatus({engine::kStatusConnected, "core is slow"});
  EXPECT_NE(testing::preparedAsBuilt(*handler, "engine error"), connected);
  eng->SetStatus({engine::kStatusConnected, ""});
  // Nothing in this test moves the fake clock, so with the error gone the answer must be the
  // earlier one byte for byte.
  EXPECT_EQ(testing::preparedAsBuilt(*handler, "engine error gone"), connected);
  ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));
  const std::string stopped = testing::preparedAsBuilt(*handler, "stopped");
  EXPECT_NE(stopped.find(R"("state":"stopped")"), std::string::npos) << stopped;

  // Replaces the blocking hook, so this second start fails at once instead of waiting on the
  // signals. The error's text is looked for in the answer below.
  eng->OnStart([](const base::Context&) { return base::errors::New("core refused the document"); });
  start();
  ASSERT_TRUE(waitState("failed"));
  const std::string failed = testing::preparedAsBuilt(*handler, "failed");
  EXPECT_NE(failed.find("core refused the document"), std::string::npos) << failed;
}

using PreparedStatusMonitor = testing::MonitorTest;

// The monitor's fields as a stall is suspected, confirmed and recovered from, with the idle
// time growing on the clock between polls.
TEST_F(PreparedStatusMonitor, AStallAndItsRecoveryAreAnsweredAsBuilt) {
  connect();
  // Collects the answer of each stage in order, for the comparison of neighbours at the end.
  std::vector<std::string> seen{testing::preparedAsBuilt(*handler, "connected")};
  probePasses = false;
  // Downlink grows by 1000 before each of the 16 ticks, 16000 in all, while the recovery probe is
  // set to fail. The assertion after the loop expects a suspected stall by then.
  for (int i = 0; i < 16; ++i) {
    eng->downlink += 1000;
    tick();
  }
  ASSERT_TRUE(status().stallSuspected);
  seen.push_back(testing::preparedAsBuilt(*handler, "suspected"));
  // From here until the probe passes again the ticks come without new downlink bytes.
  tick();
  seen.push_back(testing::preparedAsBuilt(*handler, "idle a second"));
  // Stops at the first confirmed status. The limit of 20 ticks turns a stall that is never
  // confirmed into a failed assertion instead of an endless loop.
  for (int i = 0; i < 20 && !status().stallConfirmed; ++i) tick();
  ASSERT_TRUE(status().stallConfirmed);
  seen.push_back(testing::preparedAsBuilt(*handler, "confirmed"));
  EXPECT_NE(seen.back().find(R"("recovering":true)"), std::string::npos) << seen.back();
  probePasses = true;
  eng->downlink += 1000;
  for (int i = 0; i < 5; ++i) tick();
  seen.push_back(testing::preparedAsBuilt(*handler, "after the episode"));
  // Neighbouring stages must differ, which shows that the polls really saw the status change and
  // did not compare one unchanged answer again and again. Stages further apart are not compared.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << i;
}

}  // namespace
}  // namespace ormel::service
