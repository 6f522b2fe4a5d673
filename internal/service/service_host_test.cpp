// The service host's life in process: Execute over a scripted change-request queue, a
// FakeClock, a fake event log and power notification, a pipe stand-in, and a tunnel handler
// over recording fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/logging/diagnostic_store.h"
#include "internal/service/firewall/residue.h"
#include "internal/service/service_host.h"
#include "internal/service/testing/handler_fixture.h"

namespace ormel::service {
namespace {

using namespace std::chrono_literals;
using platform::ChangeKind;
using platform::ServiceState;
using ::testing::ElementsAre;
using ::testing::Contains;

namespace errors = base::errors;

// Waits (bounded, on the real clock) until pred holds.
template <class F>
bool eventually(F pred) {
  // Gives up after about 5 s of real time (5000 naps of 1 ms). The predicate runs once more in the
  // return, so one that moves the fake clock moves it at least twice per call, and it must still
  // hold when asked again.
  for (int i = 0; i < 5000 && !pred(); ++i) (void)base::RealClock().Sleep(base::Background(), 1ms);
  return pred();
}

// Execute runs on the runner thread while the test thread pushes requests and moves the fake
// clock. Statuses cross between the two under mu; the result is read after the join. What a test
// changes in the set-up (residue, failingServes, diagnostics) has to be in place before run().
class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(::testing::TempDir(), "service-host-");
    ASSERT_TRUE(d);
    dir = *d;
  }
  void TearDown() override {
    // Fired before anything is joined: a tunnel stop that a test holds on release could otherwise
    // keep the service from finishing.
    release.Fire();
    if (runner.joinable()) {
      // A test that failed half-way still stops the service it started.
      send(ChangeKind::kStop);
      // Waits inside the service hang on the fake clock, so a plain join could block for good.
      // Each turn gives it one more fake second for about 1 ms of real time.
      while (!finished.Fired()) {
        clock.Advance(1s);
        (void)base::RealClock().Sleep(base::Background(), 1ms);
      }
      runner.join();
    }
    // Its tasks may still wait on release: gone before the fixture's members.
    handler.reset();
    (void)base::RemoveAll(dir);
  }

  // The policy and residue hooks look up the fixture's members when called, not when bound. The
  // start-up clean-up and the one a first StartTunnel may repeat both go through this hook, so
  // residueCalls counts them together.
  std::shared_ptr<TunnelHandler> makeHandler() {
    RuntimeOptions ro;
    ro.clock = &clock;
    HandlerOptions ho;
    ho.clock = &clock;
    std::shared_ptr<TunnelHandler> h = NewTunnelHandler(std::make_shared<TunnelRuntime>(eng, adapter, ro), ho);
    h->WithPolicyKillSwitch([this](const base::Context& ctx, bool enabled, std::string_view mode, bool lan,
                                   const std::vector<std::string>& hosts) {
      return policy->Apply(ctx, enabled, mode, lan, hosts);
    });
    h->WithResidueRecovery([this](const base::Context& ctx) {
      // Counted before the call, so residue sees its own call included: 1 in the first, 2 in the
      // second.
      residueCalls.fetch_add(1);
      return residue(ctx);
    });
    return h;
  }

  // Starts the service on its own thread. The handler member is set only when build runs, so a
  // test waits for kRunning before it uses handler.
  void run() {
    ServiceHostOptions o;
    o.pipeName = "unused";
    o.clock = &clock;
    o.build = [this]() -> base::Result<ServiceHostParts> {
      handler = makeHandler();
      return ServiceHostParts{handler, [this](const base::Context&) { warmed.fetch_add(1); }};
    };
    o.serve = [this](const base::Context& ctx, std::shared_ptr<ipc::Handler>) -> base::Error {
      // fetch_add returns the old count: with failingServes = 2, calls 0 and 1 fail and the third
      // stays up until its context ends. The path in the error text lets a test see that the event
      // does not carry it.
      const int n = serveCalls.fetch_add(1);
      if (n < failingServes) return errors::New("listener broke at /run/secret/place");
      ctx.Done().Wait();
      return ctx.Err();
    };
    o.events = events;
    o.power = power;
    o.wake = &wake;
    o.startupPath = dir + "/logs/koravi-service-startup.json";
    // A raw pointer taken now: a store created after run() would not be seen, and the fixture
    // keeps ownership.
    o.diagnostics = diagnostics.get();
    host = std::make_unique<windowsServiceHandler>(o);
    runner = std::thread([this] {
      result = host->Execute({"OrmelService"}, requests, [this](const platform::ServiceStatus& s) {
        std::lock_guard l(mu);
        statuses.push_back(s);
      });
      finished.Fire();
    });
  }

  std::vector<platform::ServiceStatus> reported() {
    std::lock_guard l(mu);
    return statuses;
  }
  // Looks at the newest status alone, so a state that another report has already replaced is not
  // found.
  bool reportedState(ServiceState s) {
    return eventually([&] {
      auto all = reported();
      return !all.empty() && all.back().state == s;
    });
  }
  void send(ChangeKind kind, uint32_t type = 0) {
    platform::ChangeRequest r;
    r.kind = kind;
    r.event_type = type;
    auto all = reported();
    if (!all.empty()) r.current = all.back();
    requests.Push(r);
  }
  // Every request sent so far has been handled: an interrogate behind them is answered.
  void sync() {
    // Taken before the interrogate is pushed, so its answer cannot be missed. This relies on the
    // queue being handled in order. A timeout fails the test but returns only from this helper;
    // the caller goes on.
    const size_t before = reported().size();
    send(ChangeKind::kInterrogate);
    ASSERT_TRUE(eventually([&] { return reported().size() > before; }));
  }
  // Does not move the clock, so the service has to finish stopping without fake time passing. The
  // join makes result readable without a lock and leaves TearDown nothing to stop.
  std::pair<bool, uint32_t> stop() {
    send(ChangeKind::kStop);
    EXPECT_TRUE(eventually([&] { return finished.Fired(); }));
    runner.join();
    return result;
  }
  // Waits until the current attempt is connected, moving the clock in small steps for the
  // waits on it a start may meet (a busy status lock, a restore retry).
  bool connected() {
    return eventually([&] {
      clock.Advance(std::chrono::milliseconds(10));
      return handler->GetStatus(base::Background()).status == "connected";
    });
  }
  // A missing file reads as empty text, which then fails the caller's parse check.
  std::string startupFile() { return base::ReadFile(dir + "/logs/koravi-service-startup.json").value_or(""); }

  // Declared first and so destroyed last: the handler, the runtime and the host options hold its
  // address.
  base::FakeClock clock;
  std::string dir;
  std::unique_ptr<logging::DiagnosticStore> diagnostics;
  // One log shared by the engine, adapter and policy fakes, which puts their calls in a single
  // sequence.
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::RecordingEngine> eng = std::make_shared<testing::RecordingEngine>(log);
  std::shared_ptr<testing::RecordingAdapter> adapter = std::make_shared<testing::RecordingAdapter>(log);
  std::shared_ptr<testing::RecordingPolicy> policy = std::make_shared<testing::RecordingPolicy>(log);
  std::function<base::Error(const base::Context&)> residue = [](const base::Context&) { return base::Error{}; };
  std::atomic<int> residueCalls{0};
  std::atomic<int> serveCalls{0};
  std::atomic<int> warmed{0};
  int failingServes = 0;
  std::shared_ptr<platform::FakeEventLog> events = std::make_shared<platform::FakeEventLog>();
  std::shared_ptr<platform::FakePowerNotifications> power = std::make_shared<platform::FakePowerNotifications>();
  wakeState wake;
  platform::ChangeQueue requests;
  std::shared_ptr<TunnelHandler> handler;
  std::unique_ptr<windowsServiceHandler> host;
  std::thread runner;
  std::mutex mu;
  std::vector<platform::ServiceStatus> statuses;
  // A value no test expects, so a result that Execute did not write cannot pass for a clean stop
  // or for exit code 1.
  std::pair<bool, uint32_t> result{true, 99};
  base::Signal finished;
  base::Signal release;
};

TEST_F(ServiceHost, TwoSecondCleanupReachesRunningAndRecordsCompleteTwice) {
  residue = [this](const base::Context& ctx) { return clock.Sleep(ctx, 2s); };
  run();
  // The clean-up's sleep, the tick, the limit.
  clock.BlockUntil(3);
  clock.Advance(2s);
  ASSERT_TRUE(reportedState(ServiceState::kRunning));
  auto all = reported();
  // Two statuses and no more: the 2 s clean-up ends before the first 5 s tick, so check-point 2 is
  // not reached.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, ServiceState::kStartPending);
  EXPECT_EQ(all[0].checkpoint, 1u);
  EXPECT_EQ(all[0].wait_hint_ms, 15'000u);
  EXPECT_EQ(all[1].accepts, platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPowerEvent);

  // Read without waiting, unlike the event below: the record has to be on disk by the time
  // kRunning is reported.
  const std::string file = startupFile();
  auto j = base::Parse(file);
  ASSERT_TRUE(j) << file;
  EXPECT_EQ((*j)["result"], "complete");
  EXPECT_EQ((*j)["step"], "startup_recovery");
  EXPECT_NEAR((*j)["elapsed_ms"].get<int64_t>(), 2000, 50);
  // An empty PowerShell summary leaves the key out instead of writing an empty string.
  EXPECT_FALSE(j->contains("powershell"));
  ASSERT_TRUE(eventually([&] { return !events->Events().empty(); }));
  auto ev = events->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].source, "OrmelService");
  EXPECT_EQ(ev[0].id, 1u);
  EXPECT_EQ(ev[0].type, platform::EventType::kInformation);
  EXPECT_EQ(ev[0].message, file);
  EXPECT_TRUE(eventually([&] { return warmed.load() == 1; }));

  EXPECT_EQ(stop(), std::make_pair(false, 0u));
  EXPECT_EQ(reported().back().state, ServiceState::kStopPending);
  // One registration and one removal: the power callback must not outlive the service run.
  EXPECT_EQ(power->Registered(), 1);
  EXPECT_EQ(power->Unregistered(), 1);
}

TEST_F(ServiceHost, AStartupRecordThatCannotBeSavedIsARecordInTheDiagnosticsLog) {
  diagnostics = std::make_unique<logging::DiagnosticStore>(dir + "/diagnostics.jsonl", clock);
  // A folder in the record's place: the rename over it fails.
  ASSERT_FALSE(base::MkdirAll(dir + "/logs/koravi-service-startup.json/inside"));
  run();
  ASSERT_TRUE(reportedState(ServiceState::kRunning));
  ASSERT_TRUE(eventually([&] { return !events->Events().empty(); }));
  EXPECT_EQ(events->Events()[0].id, 1u) << "the event still carries the outcome";
  // Read once the event is there, without a further wait, so the failed save has to be logged
  // before the event is written.
  const std::string text = base::ReadFile(dir + "/diagnostics.jsonl").value_or("");
  auto lines = base::Split(base::TrimSpace(text), "\n");
  ASSERT_EQ(lines.size(), 1u) << text;
  auto j = base::Parse(lines[0]);
  ASSERT_TRUE(j) << lines[0];
  EXPECT_EQ((*j)["event"], "startup_record_save_failed");
  EXPECT_EQ((*j)["level"], "warn");
  EXPECT_NE((*j)["fields"]["error"].get<std::string>().find("koravi-service-startup.json"), std::string::npos) << lines[0];
  EXPECT_EQ(stop(), std::make_pair(false, 0u));
}

TEST_F(ServiceHost, HangingCleanupGivesUpAtSixtySecondsAndTheFirstStartRepeatsIt) {
  // The first call hangs until the start-up limit ends its context; the second, made by the first
  // tunnel start, succeeds at once.
  residue = [this](const base::Context& ctx) -> base::Error {
    if (residueCalls.load() > 1) return {};
    ctx.Done().Wait();
    return ctx.Err();
  };
  run();
  ASSERT_TRUE(eventually([&] { return reported().size() == 1; }));
  // Twelve steps of 5 s make the 60 s limit.
  for (int i = 0; i < 12; ++i) {
    const size_t before = reported().size();
    // Both the tick and the limit must be waiting before the clock moves, or a tick armed late
    // would fall due 5 s later. The hanging clean-up waits on its context, not on the clock, hence
    // 2 here and not 3.
    clock.BlockUntil(2);
    clock.Advance(5s);
    ASSERT_TRUE(eventually([&] { return reported().size() > before || finished.Fired(); })) << i;
  }
  ASSERT_TRUE(reportedState(ServiceState::kRunning));
  auto all = reported();
  std::vector<uint32_t> checkpoints;
  for (const auto& s : all) {
    if (s.state == ServiceState::kStartPending) checkpoints.push_back(s.checkpoint);
  }
  // Check-point 1 comes at once and 2 to 12 at 5 to 55 s. At 60 s the tick and the limit fall due
  // together, so a thirteenth may or may not be reported.
  ASSERT_GE(checkpoints.size(), 12u);
  ASSERT_LE(checkpoints.size(), 13u);
  for (size_t i = 0; i < checkpoints.size(); ++i) EXPECT_EQ(checkpoints[i], i + 1);
  auto j = base::Parse(startupFile());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["result"], "failed");
  EXPECT_EQ((*j)["step"], "startup_recovery");
  ASSERT_TRUE(eventually([&] { return !events->Events().empty(); }));
  EXPECT_EQ(events->Events()[0].type, platform::EventType::kWarning);

  // The gate is still pending: the first start runs the clean-up again, the second does not.
  ASSERT_TRUE(handler->StartTunnel(base::Background(), testing::startParams()));
  ASSERT_TRUE(connected());
  // One call at start-up, which failed, and one from this start, which opened the gate; the
  // restart below must leave the count at 2.
  EXPECT_EQ(residueCalls.load(), 2);
  ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));
  ASSERT_TRUE(handler->StartTunnel(base::Background(), testing::startParams()));
  ASSERT_TRUE(connected());
  EXPECT_EQ(residueCalls.load(), 2);

  // With a tunnel up, a stop ends it as a service stop.
  log->Clear();
  EXPECT_EQ(stop(), std::make_pair(false, 0u));
  EXPECT_THAT(log->Calls(), Contains("engine.stop:service_shutdown"));
}

TEST(StartupRecoveryDiagnostic, NamesTheResidueStepAndThePowerShellSummary) {
  const std::string block = "exit=1 stderr=present exception=IOException fqid=PathNotFound category=ReadError";
  const base::Error ps = errors::New("powershell failed: [powershell-diagnostics " + block + "]: exit status 1: x");
  auto step = [](std::string s, base::Error cause) {
    return errors::Make<firewall::serviceResidueStepError>(std::move(s), std::move(cause));
  };
  // The step is found through wrapping errors too. A step name outside the known ones falls back
  // to startup_recovery, yet its PowerShell summary is still extracted.
  struct Case {
    const char* name;
    base::Error err;
    const char* result;
    const char* step;
    std::string powershell;
  } cases[] = {
      {"success", {}, "complete", "startup_recovery", ""},
      {"policy step", step("policy_cleanup", ps), "failed", "policy_cleanup", block},
      {"wrapped adapter step", errors::Errorf("outer: {}", step("adapter_stop", errors::New("x"))), "failed",
       "adapter_stop", ""},
      {"saved policy", step("saved_policy", errors::New("registry")), "failed", "saved_policy", ""},
      {"another step", step("elsewhere", ps), "failed", "startup_recovery", block},
      {"plain error", errors::New("boom"), "failed", "startup_recovery", ""},
  };
  base::FakeClock clock;
  for (const auto& c : cases) {
    auto r = startupRecoveryDiagnostic(1500ms, c.err, clock);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.step, c.step) << c.name;
    EXPECT_EQ(r.powershell, c.powershell) << c.name;
    EXPECT_EQ(r.elapsedMs, 1500) << c.name;
    EXPECT_EQ(r.at, "2026-01-01T00:00:00Z") << c.name;
  }
  // A negative duration is recorded as 0.
  EXPECT_EQ(startupRecoveryDiagnostic(-5ms, {}, clock).elapsedMs, 0);
  // Compared as text, which also pins the order of the keys.
  EXPECT_EQ(startupRecoveryDiagnostic(1500ms, step("policy_cleanup", ps), clock).JSON(),
            R"({"at":"2026-01-01T00:00:00Z","result":"failed","step":"policy_cleanup","elapsed_ms":1500,"powershell":")" +
                block + R"("})");
}

TEST_F(ServiceHost, OtherRequestsReportRunningAndPowerEventsReachTheWakeState) {
  run();
  ASSERT_TRUE(reportedState(ServiceState::kRunning));
  const size_t before = reported().size();
  send(ChangeKind::kParamChange);
  ASSERT_TRUE(eventually([&] { return reported().size() == before + 1; }));
  EXPECT_EQ(reported().back().state, ServiceState::kRunning);
  send(ChangeKind::kInterrogate);
  ASSERT_TRUE(eventually([&] { return reported().size() == before + 2; }));
  EXPECT_EQ(reported().back().state, ServiceState::kRunning);

  // A resume without a suspend leaves nothing pending; suspend twice (both sources) and one
  // resume give one wake measured from the first suspend.
  send(ChangeKind::kPowerEvent, platform::kPowerResumeAutomatic);
  sync();
  EXPECT_FALSE(wake.peek());
  // This is the second source, the registered power callback. The count is checked right after it
  // with no sync, so the callback has to act before Send returns.
  ASSERT_TRUE(power->Send(platform::kPowerSuspend));
  EXPECT_EQ(wake.suspendCount(), 1u);
  clock.Advance(90s);
  send(ChangeKind::kPowerEvent, platform::kPowerSuspend);
  sync();
  EXPECT_EQ(wake.suspendCount(), 1u);
  EXPECT_FALSE(wake.peek());
  send(ChangeKind::kPowerEvent, platform::kPowerResumeAutomatic);
  sync();
  // The first suspend came 90 s before the resume and the second at the same fake moment as it, so
  // a second suspend that restarted the measurement would give 0 s here. Peeking does not use up
  // the wake, as the next line reads it again.
  EXPECT_EQ(wake.peek()->slept, 90s);
  EXPECT_EQ(wake.peek()->source, "power_event");
  EXPECT_EQ(stop(), std::make_pair(false, 0u));
}

TEST_F(ServiceHost, ShutdownThatCannotCleanUpWithinTenSecondsExitsOne) {
  run();
  ASSERT_TRUE(reportedState(ServiceState::kRunning));
  ASSERT_TRUE(handler->StartTunnel(base::Background(), testing::startParams()));
  ASSERT_TRUE(connected());
  // Set once the tunnel is up, so it holds the shutdown's stop and not the start. It lasts until
  // TearDown fires release, well past the ten seconds allowed.
  adapter->OnStop([this](const base::Context&) {
    release.Wait();
    return base::Error{};
  });
  send(ChangeKind::kShutdown);
  ASSERT_TRUE(reportedState(ServiceState::kStopPending));
  // Shutdown waits on the handler's clock for the clean-up.
  ASSERT_TRUE(eventually([&] {
    clock.Advance(1s);
    return finished.Fired();
  }));
  runner.join();
  EXPECT_EQ(result, std::make_pair(false, 1u));
}

TEST_F(ServiceHost, EveryPipeFailureIsOneFixedEventAndANewListenerOneSecondLater) {
  failingServes = 2;
  run();
  ASSERT_TRUE(reportedState(ServiceState::kRunning));
  auto pipeEvents = [&] {
    size_t n = 0;
    // Event 1 of the start-up lands in the same log, so the count goes by id.
    for (const auto& e : events->Events()) n += e.id == 2 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return pipeEvents() == 1; }));
  EXPECT_EQ(serveCalls.load(), 1);
  // Waits until the retry delay is armed; advancing earlier would leave the new listener waiting
  // for a second that has already passed.
  clock.BlockUntil(1);
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return pipeEvents() == 2; }));
  clock.BlockUntil(1);
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return serveCalls.load() == 3; }));
  for (const auto& e : events->Events()) {
    if (e.id != 2) continue;
    EXPECT_EQ(e.type, platform::EventType::kWarning);
    EXPECT_EQ(e.message, "step=named_pipe result=failed action=rebuild");
  }
  EXPECT_EQ(stop(), std::make_pair(false, 0u));
  // The third serve call ended with its context's error on stop, and that is not recorded as a
  // pipe failure.
  EXPECT_EQ(pipeEvents(), 2u);
}

TEST(ResidueGate, ServesOneAtATimeAndPassesOnceACleanupSucceeded) {
  std::atomic<int> calls{0};
  // Holds the first clean-up inside the gate so that its slot stays taken; once fired, later
  // clean-ups pass straight through.
  base::Signal go;
  base::Error next = errors::New("policy_cleanup: x");
  std::mutex mu;
  serviceResidueRecovery gate([&](const base::Context&) {
    calls.fetch_add(1);
    go.Wait();
    std::lock_guard l(mu);
    return next;
  });
  std::thread first([&] { EXPECT_TRUE(gate.run(base::Background())); });
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // A second caller waits for the slot until its context ends.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Canceled is the result whether the cancel lands before or during the wait for the slot. The
  // context is copied into the lambda by name, as it is a structured binding.
  std::thread second([&, ctx = ctx] { EXPECT_TRUE(errors::Is(gate.run(ctx), base::Canceled)); });
  cancel();
  second.join();
  go.Fire();
  first.join();
  // The failed clean-up released the slot but left the gate closed, so the next caller tries
  // again.
  EXPECT_TRUE(gate.pending());
  {
    std::lock_guard l(mu);
    next = {};
  }
  EXPECT_FALSE(gate.run(base::Background()));
  EXPECT_FALSE(gate.pending());
  EXPECT_FALSE(gate.run(base::Background()));
  // The failed clean-up and the successful one. The cancelled caller did not reach the clean-up,
  // and the last run passed without it.
  EXPECT_EQ(calls.load(), 2);
  // A success after the caller's context ended keeps the gate pending.
  serviceResidueRecovery late([&](const base::Context&) { return base::Error{}; });
  auto [ended, stopNow] = base::WithCancel(base::Background());
  stopNow();
  EXPECT_TRUE(late.run(ended));
  EXPECT_TRUE(late.pending());
}

}  // namespace
}  // namespace ormel::service
