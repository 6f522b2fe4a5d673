/*
 * Drives TunnelRuntime through a recording engine, adapter and firewall policy that write to one
 * shared call log, so the order of calls across all three can be compared as one list. Hooks on
 * these fakes inject errors or hold a call open until another one has happened. Time comes from a
 * fake clock: a call that waits on it runs on its own thread while the test waits for its timers
 * with BlockUntil, advances the clock and joins. The last tests check the host extraction and the
 * journal helpers without a runtime.
 */
#include "internal/service/runtime.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/service/journal.h"
#include "internal/service/testing/handler_fixture.h"
#include "internal/service/testing/monitor.h"

namespace ormel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CallLog;
using testing::RecordingAdapter;
using testing::RecordingEngine;
using testing::RecordingPolicy;

constexpr const char* kDoc =
    R"({"outbounds":[{"tag":"proxy","settings":{"vnext":[{"address":"203.0.113.7","port":443}]}},)"
    R"({"tag":"direct"}]})";

// Tests set hooks on the fakes, call build and configure, and then start. Callbacks given to the
// runtime capture this, so the fixture's members must outlive it.
class RuntimeTest : public ::testing::Test {
 public:
  // The runtime receives eng and adapter here, so a test that replaces those fakes must do it
  // before calling build. The policy is different: its callback looks up the member at each call.
  void build(RuntimeLimits limits = {}) {
    RuntimeOptions ro;
    ro.clock = &clock;
    ro.limits = limits;
    // The monitor of a connected tunnel waits for ticks these tests never give.
    ro.ticks = std::make_shared<testing::ManualTicker>();
    // This is a running count of release requests, not a flag. A test raises it while a stop is
    // under way to play the user switching the kill switch off.
    ro.kill_switch_disable_requests = [this] { return disables.load(); };
    // The sinks lock mu because a stop can run on a thread of the test's own, and the vectors are
    // read from the test's thread.
    ro.stop_timing_sink = [this](const logging::Record& r) {
      std::lock_guard l(mu);
      timings.push_back(r);
    };
    ro.diagnostic_sink = [this](const ipc::RecoveryDiagnostic& d) {
      std::lock_guard l(mu);
      diags.push_back(d);
    };
    rt = std::make_unique<TunnelRuntime>(eng, adapter, ro);
    rt->SetPolicy([this](const base::Context& ctx, bool enabled, std::string_view mode, std::optional<bool> lan,
                         const std::vector<std::string>& hosts) {
      // With no LAN choice given, LAN access is the opposite of the kill switch. That is why the
      // log shows lan=false beside policy:true and lan=true beside policy:false.
      return policy->Apply(ctx, enabled, mode, lan.value_or(!enabled), hosts);
    });
  }
  // The client's own host is set here, so a host list holding only api.example means that no
  // server address was added to it.
  void configure(bool kill_switch) {
    rt->ConfigureRecovery(false, std::nullopt, kill_switch);
    rt->ConfigureBypassHosts({"api.example"});
  }
  std::pair<engine::Status, base::Error> start() { return rt->Start(base::Background(), {kDoc, "node-1", "conn-1"}); }
  std::vector<std::string> stages() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& r : timings) out.push_back(r.Fields.at("stage").get<std::string>());
    return out;
  }

  base::FakeClock clock;
  // The log must be declared before the fakes, because their initialisers take it and members are
  // initialised in order of declaration.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingEngine> eng = std::make_shared<RecordingEngine>(log);
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>(log);
  std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>(log);
  std::atomic<int64_t> disables{0};
  std::mutex mu;
  std::vector<logging::Record> timings;
  std::vector<ipc::RecoveryDiagnostic> diags;
  // Declared last so that it is destroyed first, while the clock, the mutex and the vectors its
  // callbacks use are still alive.
  std::unique_ptr<TunnelRuntime> rt;
};

// Uses a runtime of its own, since build sets neither a flag path nor a wake sink. The file
// helpers return an error that is true on failure, so ASSERT_FALSE on them means that the step
// worked.
TEST_F(RuntimeTest, AWakeFlagThatCannotBeSavedIsOneRecordAndNothingOutsideChanges) {
  auto d = base::MkdirTemp(::testing::TempDir(), "wake-flag-");
  ASSERT_TRUE(d) << d.error();
  const std::string flag = *d + "/state/wake_refresh_enabled";
  std::vector<logging::Record> records;
  RuntimeOptions ro;
  ro.clock = &clock;
  ro.ticks = std::make_shared<testing::ManualTicker>();
  ro.wake_flag_path = [flag] { return flag; };
  ro.wake_sink = [&](const logging::Record& r) {
    std::lock_guard l(mu);
    records.push_back(r);
  };
  TunnelRuntime runtime(eng, adapter, ro);

  // A link in its place is replaced, its target left alone.
  ASSERT_FALSE(base::MkdirAll(*d + "/state"));
  ASSERT_FALSE(base::WriteFileAtomic(*d + "/outside", "true", 0600));
  ASSERT_EQ(::symlink((*d + "/outside").c_str(), flag.c_str()), 0);
  runtime.SetWakeRefreshEnabled(false);
  // The target holds "true" and the saved value is "false", so a write that followed the link
  // would show here.
  EXPECT_EQ(base::ReadFile(*d + "/outside").value_or("?"), "true");
  EXPECT_EQ(base::ReadFile(flag).value_or("?"), "false");
  EXPECT_TRUE(records.empty());

  // A folder in its place: the save fails, once logged, without the flag's content.
  ASSERT_FALSE(base::Remove(flag));
  // The inner folder keeps the one at the flag's path from being empty, so it cannot simply give
  // way to a file.
  ASSERT_FALSE(base::MkdirAll(flag + "/inside"));
  runtime.SetWakeRefreshEnabled(true);
  // An assertion rather than an expectation, because the next lines index records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Level, "warn");
  EXPECT_EQ(records[0].Event, "wake_refresh_flag_save_failed");
  // The message has to name the path, so that the one record is enough to find the file.
  EXPECT_NE(records[0].Fields.at("error").get<std::string>().find(flag), std::string::npos);
  (void)base::RemoveAll(*d);
}

TEST_F(RuntimeTest, StartsAndStopsInOrderWithTheKillSwitchOn) {
  build();
  configure(true);
  // The connected policy must already run while the adapter configures its routes.
  base::Signal connectedPolicy;
  // The strict policy passes through this hook as well. Only the connected mode fires the signal,
  // otherwise the first policy call would satisfy the adapter at once.
  policy->OnCall([&](const base::Context&, bool, std::string_view mode) {
    if (mode == "connected") connectedPolicy.Fire();
    return base::Error{};
  });
  // The adapter's start is held here until the connected policy has been called. A runtime that
  // applied it only after the adapter returned would wait out the 5 s, get the error and fail the
  // start.
  adapter->OnRouteConfigure([&](const base::Context&) {
    return connectedPolicy.WaitFor(std::chrono::seconds(5)) ? base::Error{}
                                                            : base::errors::New("connected policy did not start early");
  });
  auto [status, err] = start();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(status, "connected");
  // The connected policy stands between the adapter's start and its return, which shows the
  // overlap in the log itself.
  EXPECT_THAT(log->Calls(), ElementsAre("policy:true:strict:lan=false", "engine.start:node-1",
                                        "adapter.start:ks=true:hosts=203.0.113.7", "policy:true:connected:lan=false",
                                        "adapter.start.return"));
  // The client's host comes first and the server's address from kDoc is appended.
  EXPECT_EQ(policy->LastHosts(), (std::vector<std::string>{"api.example", "203.0.113.7"}));
  EXPECT_EQ(rt->Status(base::Background()).Status, "connected");

  // A stop that is no user's keeps the machine blocked: adapter, engine, then strict policy on.
  log->Clear();
  auto [res, stopErr] = rt->Stop(base::Background(), {"probe-failed"});
  EXPECT_FALSE(stopErr) << stopErr;
  EXPECT_EQ(res.Status, "disconnected");
  EXPECT_EQ(res.Stats, (engine::TrafficStats{101, 1010}));
  // The recorded request is gone at a stop, so only the client's hosts remain.
  EXPECT_THAT(log->Calls(), ElementsAre("adapter.stop", "engine.stop:probe-failed", "policy:true:strict:lan=false"));
  EXPECT_EQ(policy->LastHosts(), (std::vector<std::string>{"api.example"}));
  EXPECT_TRUE(rt->killSwitchForTest());

  // The runtime can be started again after a stop. The log is cleared afterwards so that the next
  // list holds the stop's calls alone.
  ASSERT_FALSE(start().second);
  log->Clear();
  ASSERT_FALSE(rt->Stop(base::Background(), {"user"}).second);
  // Released by the user, the kill switch is off: the restore runs beside the other two.
  EXPECT_THAT(log->Calls(),
              ::testing::UnorderedElementsAre("adapter.stop", "engine.stop:user", "policy:false:strict:lan=true"));
  EXPECT_FALSE(rt->killSwitchForTest());
}

TEST_F(RuntimeTest, WithTheKillSwitchOffTheConnectedPolicyFollowsTheAdapterAndTheRestoreOverlaps) {
  build();
  configure(false);
  ASSERT_FALSE(start().second);
  // Here the connected policy comes after adapter.start.return, whereas with the kill switch on it
  // comes before.
  EXPECT_THAT(log->Calls(), ElementsAre("policy:false:strict:lan=true", "engine.start:node-1",
                                        "adapter.start:ks=false:hosts=203.0.113.7", "adapter.start.return",
                                        "policy:false:connected:lan=true"));
  log->Clear();
  // The restore runs beside the adapter's stop: it is called while the adapter still waits.
  base::Signal restored;
  policy->OnCall([&](const base::Context&, bool, std::string_view) {
    restored.Fire();
    return base::Error{};
  });
  // If the restore ran only after the adapter's stop, this wait would run out and its error would
  // come back from Stop.
  adapter->OnStop([&](const base::Context&) {
    return restored.WaitFor(std::chrono::seconds(5)) ? base::Error{} : base::errors::New("restore not concurrent");
  });
  auto [res, err] = rt->Stop(base::Background(), {"switching"});
  EXPECT_FALSE(err) << err;
  // The calls run side by side, so their order in the log is not fixed and only their set is
  // compared.
  EXPECT_THAT(log->Calls(), ::testing::UnorderedElementsAre("policy:false:strict:lan=true", "adapter.stop",
                                                             "engine.stop:switching"));
}

// Each case breaks one phase of the start and expects the error's prefix, the reported phase and a
// full cleanup. The cases follow the order of the start: strict policy, engine, adapter, connected
// policy.
TEST_F(RuntimeTest, FailedStartPhasesAreNamedAndTheDataPlaneIsStoppedAgain) {
  // A failing strict policy fails its restores too; their pause is not what is tested here.
  struct Case {
    std::string name;
    std::function<void(RuntimeTest&)> arrange;
    std::string prefix;
    std::string phase;
  };
  const std::vector<Case> cases = {
      {"policy",
       [](RuntimeTest& t) {
         // Only the start's strict policy fails; the restore succeeds.
         t.policy->OnCall([calls = std::make_shared<int>(0)](const base::Context&, bool, std::string_view) {
           // The count sits behind a shared pointer so that copies of the hook count together.
           // Call 1, the start's strict policy, gives 1 and fails; call 2, the restore, gives 2
           // and succeeds.
           return ++*calls == 1 ? base::errors::New("blocked by test") : base::Error{};
         });
       },
       "tunnel_start/policy_strict: blocked by test", "policy_strict"},
      {"engine", [](RuntimeTest& t) { t.eng->OnStart([](const base::Context&) { return base::errors::New("bad doc"); }); },
       "tunnel_start/engine: bad doc", "engine"},
      {"adapter",
       [](RuntimeTest& t) {
         t.adapter->OnRouteConfigure([](const base::Context&) { return base::errors::New("no device"); });
       },
       "tunnel_start/adapter: no device", "adapter"},
      {"connected policy",
       [](RuntimeTest& t) {
         t.policy->OnCall([](const base::Context&, bool, std::string_view mode) {
           // Only the connected mode fails. The restore uses the strict mode, so it passes and the
           // cleanup error stays empty.
           return mode == "connected" ? base::errors::New("rules refused") : base::Error{};
         });
       },
       "tunnel_start/policy_connected: rules refused", "policy_connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets new fakes, because hooks and counts left by the previous one would change its
    // result. They must exist before build, and the case's hooks must be set before start.
    log = std::make_shared<CallLog>();
    eng = std::make_shared<RecordingEngine>(log);
    adapter = std::make_shared<RecordingAdapter>(log);
    policy = std::make_shared<RecordingPolicy>(log);
    diags.clear();
    build(testing::noRestoreDelay());
    configure(false);
    c.arrange(*this);
    auto [status, err] = start();
    EXPECT_EQ(status, "failed");
    EXPECT_EQ(err.Message(), c.prefix);
    // The failure is looked up by type in the error chain. It keeps the cleanup's own error apart
    // from the start's, and here the cleanup must have succeeded.
    const auto* f = base::errors::As<startupCleanupFailure>(err);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->cleanupErr);
    // Both stops are expected exactly once in every case, even when the strict policy failed
    // before the engine or the adapter was started.
    EXPECT_EQ(log->Count("engine.stop:startup_failed"), 1u);
    EXPECT_EQ(log->Count("adapter.stop"), 1u);
    // The failed phase reaches the sink with the start's node; no journal entry outside an episode.
    bool sawFailed = false;
    for (const auto& d : diags) {
      if (d.step == c.phase && d.result == "failed") {
        sawFailed = true;
        EXPECT_EQ(d.nodeId, "node-1");
      }
      // Records that announce the beginning of a phase carry no node; only the failed one names
      // it.
      if (d.result == "start") {
        EXPECT_EQ(d.nodeId, "");
      }
    }
    EXPECT_TRUE(sawFailed);
    EXPECT_TRUE(rt->journalForTest().empty());
    // A failed start must leave no session owned, or a later caller would take the tunnel for a
    // live one.
    EXPECT_FALSE(rt->sessionOwnership().owns_session);
  }
}

TEST_F(RuntimeTest, StopErrorsAreJoinedWithTheirPhaseAndContextState) {
  build(testing::noRestoreDelay());
  configure(true);
  ASSERT_FALSE(start().second);
  int calls = 0;
  policy->OnCall([&](const base::Context&, bool, std::string_view) {
    // The counter makes calls 1 and 2 fail and call 3 succeed, so the restore needs all three
    // tries.
    return ++calls < 3 ? base::errors::New("script failed") : base::Error{};
  });
  // Two failed tries and a third that succeeds make the stop succeed.
  EXPECT_FALSE(rt->Stop(base::Background(), {"probe-failed"}).second);
  EXPECT_EQ(calls, 3);

  // The old policy hook is still set, but its counter is past 3 by now, so this start passes. The
  // failing hooks are set only afterwards.
  ASSERT_FALSE(start().second);
  policy->OnCall([](const base::Context&, bool, std::string_view) { return base::errors::New("script failed"); });
  adapter->OnStop([](const base::Context&) { return base::errors::New("routes stuck"); });
  eng->OnStop([](const base::Context&) { return base::errors::New("core busy"); });
  log->Clear();
  auto [res, err] = rt->Stop(base::Background(), {"probe-failed"});
  // The joined text has a fixed order, adapter, engine, firewall, whichever of them ended first.
  // The word "active" says that the stop's context had not ended when the step failed.
  EXPECT_EQ(err.Message(),
            "tunnel_stop/adapter_restore: cleanup_context=active: routes stuck\n"
            "tunnel_stop/engine_stop: cleanup_context=active: core busy\n"
            "tunnel_stop/firewall_restore: cleanup_context=active: script failed");
  // Three policy calls are logged for one line in the message: the tries are repeated, but the
  // error is reported once.
  EXPECT_EQ(log->Count("policy:"), 3u);
}

TEST_F(RuntimeTest, ARestoreThatOutlivesItsLimitIsDeadlineExceeded) {
  build();
  configure(true);
  ASSERT_FALSE(start().second);
  // The policy never finishes by itself. It returns only when its context ends, and passes on that
  // context's error.
  policy->OnCall([](const base::Context& ctx, bool, std::string_view) {
    ctx.Done().Wait();
    return ctx.Err();
  });
  base::Error err;
  // Stop blocks on the fake clock, so it needs its own thread while this one advances the time.
  std::thread stopper([&] { err = rt->Stop(base::Background(), {"probe-failed"}).second; });
  // The stop context and the restore's own limit.
  clock.BlockUntil(2);
  // Advancing before both timers exist would move the clock too early: their limits would then be
  // counted from the new time, and the join would hang.
  clock.Advance(std::chrono::seconds(10));
  stopper.join();
  EXPECT_EQ(err.Message(),
            "tunnel_stop/firewall_restore: cleanup_context=deadline_exceeded: context deadline exceeded");
  std::lock_guard l(mu);
  bool timeout = false;
  for (const auto& r : timings) {
    // A passed deadline has to be recorded as "timeout", not as a plain failure.
    if (r.Fields.at("stage") == "policy_cleanup") timeout = r.Fields.at("outcome") == "timeout";
  }
  EXPECT_TRUE(timeout);
}

TEST_F(RuntimeTest, AReleaseDuringTheRestoreSwitchesTheKillSwitchOffAtTheNextTry) {
  build(testing::noRestoreDelay());
  configure(true);
  ASSERT_FALSE(start().second);
  std::vector<bool> enabled;
  policy->OnCall([&](const base::Context&, bool on, std::string_view) {
    enabled.push_back(on);
    if (enabled.size() == 1) {
      // The count rises inside the first try, which also fails. The second try must read it again
      // and pass false; a value kept from the beginning of the stop would give true twice.
      disables.fetch_add(1);  // the user's release arrives meanwhile
      return base::errors::New("script failed");
    }
    return base::Error{};
  });
  EXPECT_FALSE(rt->Stop(base::Background(), {"probe-failed"}).second);
  EXPECT_EQ(enabled, (std::vector<bool>{true, false}));
}

TEST_F(RuntimeTest, StatusWaitsTwoSecondsForTheLockThenAnswersTheCache) {
  build();
  configure(false);
  // Nothing cached yet: "connecting".
  auto release = rt->holdLockForTest("monitor_tick");
  engine::StatusSnapshot snap;
  // Atomic because it is read while the reader still runs. The snapshot itself is read only after
  // the join.
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    snap = rt->Status(base::Background());
    answered = true;
  });
  // Waits until the reader has set its timer; only then does the advanced time count towards its
  // limit.
  clock.BlockUntil(1);
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(answered.load());
  // 1999 ms left the reader waiting, and this millisecond completes the 2000 ms.
  clock.Advance(std::chrono::milliseconds(1));
  reader.join();
  EXPECT_EQ(snap, (engine::StatusSnapshot{"connecting", ""}));
  release();

  // The lock had to be released first, as a start takes it too. This start also fills the cache
  // with "connected" for the second reader.
  ASSERT_FALSE(start().second);
  release = rt->holdLockForTest("monitor_tick");
  eng->SetStatus({"failed", "core died"});  // not seen: the reader gets the cache
  std::thread reader2([&] { snap = rt->Status(base::Background()); });
  clock.BlockUntil(1);
  clock.Advance(std::chrono::seconds(2));
  reader2.join();
  EXPECT_EQ(snap, (engine::StatusSnapshot{"connected", ""}));
  release();

  // A lock let go early is taken at once.
  eng->SetStatus({"connected", ""});
  release = rt->holdLockForTest("monitor_tick");
  std::thread reader3([&] { snap = rt->Status(base::Background()); });
  clock.BlockUntil(1);
  // The clock is not moved here, so only the release can wake the reader.
  release();
  reader3.join();
  EXPECT_EQ(snap.Status, "connected");
  // The site is the proof that the reader took the lock: an answer from the cache would have left
  // "monitor_tick" as the last site.
  EXPECT_EQ(rt->lastLockSite(), "status");
}

TEST_F(RuntimeTest, StopReportsTheLastLockSiteAndItsTimings) {
  build();
  ASSERT_FALSE(rt->Stop(base::Background(), {"user"}).second);
  ASSERT_FALSE(start().second);
  ASSERT_FALSE(rt->Stop(base::Background(), {"user"}).second);
  std::lock_guard l(mu);
  std::vector<std::string> sites;
  for (const auto& r : timings) {
    if (r.Fields.at("stage") == "runtime_lock_wait") sites.push_back(r.Fields.at("last_lock_site"));
    EXPECT_EQ(r.Cat, "recovery");
    EXPECT_EQ(r.Event, "stop_timing");
  }
  // The first stop finds a lock nobody has taken yet, hence "none". The second follows a start,
  // whose site it reports.
  EXPECT_EQ(sites, (std::vector<std::string>{"none", "start"}));
}

TEST_F(RuntimeTest, ALostTunnelIsCleanedUpByTheFirstReader) {
  build();
  configure(false);
  AttemptHooks hooks;
  std::vector<std::string> seen;
  hooks.healthCleanupClaim = [&] {
    seen.push_back("claim");
    // The claim is granted once. The first call makes the size 1 and returns true; the completion
    // makes it 2, and the next claim makes it 3 and returns false.
    return seen.size() == 1;
  };
  hooks.healthCleanupComplete = [&](const base::Error& loss, const base::Error& cleanup) {
    // The cleanup's error is empty when it succeeds, so the expected entry ends in a bare colon.
    seen.push_back("complete:" + loss.Message() + ":" + cleanup.Message());
  };
  rt->ConfigureAttempt(false, hooks, nullptr);
  ASSERT_FALSE(start().second);
  eng->SetStatus({"failed", ""});
  EXPECT_EQ(rt->Status(base::Background()), (engine::StatusSnapshot{"failed", "service tunnel is no longer connected"}));
  EXPECT_EQ(log->Count("engine.stop:tunnel-health-failed"), 1u);
  // The claim is declined from now on: the engine's word alone.
  EXPECT_EQ(rt->Status(base::Background()).Status, "disconnected");
  EXPECT_THAT(seen, ElementsAre("claim", "complete:service tunnel is no longer connected:", "claim"));

  // An adapter that fails its health check while the monitor runs is left to the monitor's
  // probe: the reader answers the failure and cleans up nothing.
  ASSERT_FALSE(start().second);
  seen.clear();
  adapter->OnHealth([](const base::Context&) { return base::errors::New("forwarder exited"); });
  // This claim would always be granted, so the missing cleanup cannot be put down to a refusal.
  hooks.healthCleanupClaim = [&] { return true; };
  rt->ConfigureAttempt(false, hooks, nullptr);
  ASSERT_TRUE(rt->monitorRunningForTest());
  EXPECT_EQ(rt->Status(base::Background()), (engine::StatusSnapshot{"failed", "forwarder exited"}));
  // The log was not cleared, so the count of 1 is still the first loss; a second cleanup would
  // make it 2.
  EXPECT_EQ(log->Count("engine.stop:tunnel-health-failed"), 1u);
  EXPECT_TRUE(seen.empty());
}

// Status reads of a connected tunnel share one adapter check per health wait: a read that
// starts one waits for it with the main lock free, and reads within the wait reuse its verdict.
TEST_F(RuntimeTest, StatusReadsShareOneHealthCheckWaitedForWithoutTheLock) {
  build();
  configure(false);
  ASSERT_FALSE(start().second);
  std::atomic<int> checks{0};
  // The first signal says that the check has begun, the second keeps it from ending until the test
  // has looked at the lock.
  base::Signal entered, gate;
  adapter->OnHealth([&](const base::Context&) {
    checks.fetch_add(1);
    entered.Fire();
    (void)gate.WaitFor(std::chrono::seconds(10));
    return base::Error{};
  });
  engine::StatusSnapshot first;
  std::thread reader([&] { first = rt->Status(base::Background()); });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  // The reader waits for the check, and the main lock is free meanwhile (the check can begin
  // a moment before the reader lets the lock go).
  auto rec = rt->tryRecoveryStatus();
  // At most 500 rounds of 10 ms, about 5 s, which is less than the 10 s the check waits at the
  // gate. The check is thus still open while the lock is tried.
  for (int i = 0; i < 500 && !rec.has_value(); ++i) {
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
    rec = rt->tryRecoveryStatus();
  }
  EXPECT_TRUE(rec.has_value());
  gate.Fire();
  reader.join();
  EXPECT_EQ(first.Status, "connected");
  // The fake clock stands still, so all these reads fall within one health wait and must not add a
  // check.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rt->Status(base::Background()).Status, "connected");
  EXPECT_EQ(checks.load(), 1);

  // Past the wait a read checks again; a failing verdict is answered by the read that waited.
  adapter->OnHealth([&](const base::Context&) {
    checks.fetch_add(1);
    return base::errors::New("forwarder exited");
  });
  // Moves the clock past the health wait, so the stored verdict is too old and the next read
  // starts check number 2.
  clock.Advance(std::chrono::milliseconds(500));
  AttemptHooks hooks;
  hooks.healthCleanupClaim = [] { return true; };
  rt->ConfigureAttempt(false, hooks, nullptr);
  EXPECT_EQ(rt->Status(base::Background()), (engine::StatusSnapshot{"failed", "forwarder exited"}));
  EXPECT_EQ(checks.load(), 2);
}

TEST(ProxyCoreServerHosts, EachAddressOnceAndNothingForText) {
  // The first address is kept, the empty one and the repeated a.example are dropped, and the
  // settings without vnext add nothing. The order is that of first appearance.
  EXPECT_EQ(proxyCoreServerHosts(
                R"({"outbounds":[{"settings":{"vnext":[{"address":"a.example"},{"address":""}]}},)"
                R"({"settings":{"vnext":[{"address":"a.example"},{"address":"198.51.100.2"}]}},{"settings":{}}]})"),
            (std::vector<std::string>{"a.example", "198.51.100.2"}));
  EXPECT_TRUE(proxyCoreServerHosts("not json").empty());
  // Valid JSON of the wrong shape, an object where a list belongs, gives an empty result rather
  // than an exception.
  EXPECT_TRUE(proxyCoreServerHosts(R"({"outbounds":{"settings":1}})").empty());
}

TEST(Journal, KeepsTheLastTwentyAndRecordsOnlyKnownStopStages) {
  std::vector<ipc::RecoveryDiagnostic> j;
  // Entries 0 to 20 are 21 in number, one more than the journal keeps, so "0" is dropped from the
  // front.
  for (int i = 0; i < 21; ++i) {
    ipc::RecoveryDiagnostic d;
    d.step = std::to_string(i);
    appendJournal(j, d);
  }
  ASSERT_EQ(j.size(), 20u);
  EXPECT_EQ(j.front().step, "1");
  EXPECT_EQ(j.back().step, "20");

  // An unknown stage gives no record at all. The stages used below are known ones.
  EXPECT_FALSE(stopTimingRecord("adapter_stop", std::chrono::milliseconds(5), {}));
  struct Case {
    base::Error err;
    std::string outcome;
  };
  // The third case wraps the cancellation in another error, so the outcome must be found through
  // the chain and not by comparing the outermost error.
  for (const auto& c : std::vector<Case>{{{}, "ok"},
                                         {base::DeadlineExceeded, "timeout"},
                                         {base::errors::Errorf("wrapped: {}", base::Canceled), "cancelled"},
                                         {base::errors::New("x"), "failed"}}) {
    auto r = stopTimingRecord("process_wait", std::chrono::microseconds(2500), c.err, {{"outcome", "kept?"}});
    ASSERT_TRUE(r);
    // 2500 microseconds are 2.5 ms, and the fraction is cut off, not rounded.
    EXPECT_EQ(r->Fields.at("elapsed_ms"), 2);
    // Extra fields come last and may replace the standard ones.
    EXPECT_EQ(r->Fields.at("outcome"), "kept?");
    // The record's own outcome was replaced above, so the mapping from error to outcome is checked
    // directly.
    EXPECT_EQ(stopTimingOutcome(c.err), c.outcome);
  }
  // A negative duration, as a clock set back could give, is recorded as 0.
  EXPECT_EQ(stopTimingRecord("engine_stop", -std::chrono::seconds(1), {})->Fields.at("elapsed_ms"), 0);
}

}  // namespace
}  // namespace ormel::service
