// The TUN adapter over a scripted forwarder (a shell script in the test's folder) in real jobs
// (the fake job objects), the real script host answering from a plan, and a FakeClock where a
// limit is what is tested.

#include "internal/service/network/adapter.h"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/platform/job.h"
#include "internal/service/network/scripts.h"
#include "internal/service/network/stop_timing.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::network {
namespace {

using namespace std::chrono_literals;

TEST(ResolveBypassHosts, OneIPv4AddressForANameItsAddressAndItsMappedForm) {
  Resolver resolve = [](const base::Context&, const std::string& host) -> base::Result<std::vector<base::Addr>> {
    if (host == "vpn.example") return std::vector<base::Addr>{*base::ParseAddr("192.0.2.5"), *base::ParseAddr("2001:db8::5")};
    return base::Fail(base::errors::New("no such host"));
  };
  EXPECT_EQ(ResolveBypassHosts(base::Background(),
                               {" vpn.example ", "192.0.2.5", "::ffff:192.0.2.5", "nowhere.invalid", "", "2001:DB8::5"},
                               resolve),
            (std::vector<std::string>{"192.0.2.5", "2001:db8::5"}));
  // When every lookup fails the result is an empty list, not an error.
  EXPECT_TRUE(ResolveBypassHosts(base::Background(), {"nowhere.invalid"}, resolve).empty());
}

// The name is compared with its case and the status must be 1: the same name with status 2, or in
// lower case with status 1, is refused.
TEST(WintunReady, OnlyAnAdapterNamedExactlyKoraviTUNThatIsUp) {
  auto adapter = [](std::string name, uint32_t status) {
    platform::AdapterAddresses a;
    a.friendly_name = std::move(name);
    a.oper_status = status;
    return a;
  };
  EXPECT_TRUE(hasReadyWintun({adapter("eth0", 1), adapter("KoraviTUN", 1)}));
  EXPECT_FALSE(hasReadyWintun({adapter("KoraviTUN", 2)}));
  EXPECT_FALSE(hasReadyWintun({adapter("koravitun", 1)}));
  platform::FakeIPHelper ip;
  EXPECT_FALSE(*wintunReady(ip));  // none at all (232)
  ip.SetAdapters({adapter("KoraviTUN", 1)});
  // Two overflows in a row are still retried and the query succeeds; the third, below, makes it
  // give up with an error instead of looping.
  ip.OverflowAdapters(2);
  EXPECT_TRUE(*wintunReady(ip));
  ip.OverflowAdapters(3);
  EXPECT_EQ(wintunReady(ip).error().Message(), "adapter readiness query buffer changed repeatedly");
  ip.FailWith("GetAdaptersAddresses", 5);
  // Only the start of the message is compared, because the rest carries the system's own error
  // text.
  EXPECT_EQ(wintunReady(ip).error().Message().rfind("adapter readiness query failed: ", 0), 0u);
}

TEST(Tun2socksPath, MissingProgram) {
  auto p = tun2socksPathIn("/nonexistent-dir");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message().rfind("ormel-tun2socks not found beside service executable: ", 0), 0u) << p.error();
}

// Make copies env, resolve and recovery_run into the adapter, so a test must set them before
// calling it. The job objects are shared by pointer and can still be changed afterwards.
class AdapterTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    jobs = std::make_shared<platform::FakeJobObjects>();
    args_file = dir_ + "/args";
  }

  // A forwarder that records its arguments, then runs body.
  std::string Program(const std::string& body) {
    // Numbered, so that a test with several forwarders does not overwrite a script that is still
    // in use.
    std::string path = dir_ + "/forwarder-" + std::to_string(programs_++);
    // The arguments are written to a temporary file and then renamed, so the readiness test, which
    // looks only for the file's existence, cannot see it half written.
    std::string text = "#!/bin/sh\necho \"$@\" > " + args_file + ".tmp && mv " + args_file + ".tmp " + args_file + "\n" +
                       body + "\n";
    EXPECT_FALSE(base::WriteFileAtomic(path, text));
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::unique_ptr<WintunAdapter> Make(std::string program, std::function<base::Result<bool>()> ready = {},
                                      InterfaceWatch watch = {}) {
    WintunDeps deps;
    // An empty watch stays empty: ready is always filled in here, and the constructor adds the
    // system's notices only when both are missing.
    deps.watch = std::move(watch);
    deps.jobs = jobs;
    deps.program = [program] { return base::Result<std::string>(program); };
    deps.resolve = resolve ? resolve : [](const base::Context&, const std::string& host) -> base::Result<std::vector<base::Addr>> {
      if (host == "vpn.example") return std::vector<base::Addr>{*base::ParseAddr("198.51.100.7")};
      return base::Fail(base::errors::New("no such host"));
    };
    // Up once the forwarder has run its first line; waited for here, since a FakeClock's tick
    // would not come by itself.
    deps.ready = ready ? ready : [this]() -> base::Result<bool> {
      // Up to 500 sleeps of 10 ms on the real clock, about 5 s, before the answer is no.
      for (int i = 0; i < 500 && ::access(args_file.c_str(), F_OK) != 0; ++i)
        (void)base::RealClock().Sleep(base::Background(), 10ms);
      return ::access(args_file.c_str(), F_OK) == 0;
    };
    deps.recovery_run = recovery_run;
    return std::make_unique<WintunAdapter>(env, std::move(deps));
  }

  // Whole texts are compared, so the expected script has to be built with exactly the arguments
  // the adapter used.
  size_t RanScript(const std::string& script) const {
    size_t n = 0;
    for (const auto& s : Ran()) n += s == script;
    return n;
  }

  std::shared_ptr<platform::FakeJobObjects> jobs;
  std::string args_file;
  ScriptRunner recovery_run;
  Resolver resolve;  // the table above when empty
  int programs_ = 0;
};

TEST_F(AdapterTest, StartStagesArgumentsAndLogThenStopCleansUpBeforeTheKill) {
  // With exec the shell becomes sleep itself, so the recorded pid is that of the process to be
  // killed and no child is left behind.
  auto a = Make(Program("exec sleep 30"));
  std::vector<std::string> stages;
  StartOptions opts;
  opts.bypass_hosts = {"vpn.example", "198.51.100.7", "nowhere.invalid"};
  opts.observe = [&](std::string_view s, std::string_view p) { stages.push_back(std::string(s) + " " + std::string(p)); };
  ASSERT_FALSE(a->Start(base::Background(), opts));
  EXPECT_EQ(stages, (std::vector<std::string>{"adapter_route_cleanup start", "adapter_route_cleanup complete",
                                               "adapter_process start", "adapter_process complete",
                                               "adapter_route_configure start", "adapter_route_configure complete"}));
  EXPECT_EQ(base::TrimSpace(testing::readText(args_file)),
            "-device tun://KoraviTUN -proxy socks5://127.0.0.1:10808 -mtu 1500 -loglevel info");
  const int pid = a->Pid();
  ASSERT_GT(pid, 0);
  // The forwarder leads a process group of its own, apart from the test's.
  EXPECT_EQ(::getpgid(pid), pid);
  auto lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fmt::format("tun2socks started pid={} bypass_ips=198.51.100.7", pid));
  // The first flag is true because allow_lan is not given and the kill switch is off, so
  // LANAllowed gives the opposite of false.
  EXPECT_EQ(RanScript(wintunConfigureScript({true, false}, {"198.51.100.7"})), 1u);

  // A second start changes nothing.
  stages.clear();
  ASSERT_FALSE(a->Start(base::Background(), opts));
  // The recorded process ends the second start before its first stage is reported.
  EXPECT_TRUE(stages.empty());
  EXPECT_EQ(a->Pid(), pid);

  std::vector<std::string> stops;
  base::Context ctx = WithStopTimingObserver(base::Background(), [&](std::string_view s, base::Duration, const base::Error& e) {
    stops.push_back(std::string(s) + (e ? " " + e.Message() : ""));
  });
  ASSERT_FALSE(a->Stop(ctx));
  ASSERT_GE(stops.size(), 4u);
  EXPECT_EQ(stops.front(), "adapter_lock_wait");
  // Only the first and the last three stages are fixed here; they show that the routes go before
  // the process is killed.
  EXPECT_EQ(std::vector<std::string>(stops.end() - 3, stops.end()),
            (std::vector<std::string>{"route_cleanup", "process_kill", "process_wait"}));
  EXPECT_EQ(a->Pid(), 0);
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still be found, so
  // a failure means that the process was also waited for.
  EXPECT_NE(::kill(pid, 0), 0) << "the forwarder was not reaped";
  EXPECT_EQ(LogLines().back(), fmt::format("stopping tun2socks pid={}", pid));
  // Cleaned: the next stop skips the clean-up.
  stops.clear();
  ASSERT_FALSE(a->Stop(ctx));
  EXPECT_EQ(stops, (std::vector<std::string>{"adapter_lock_wait", "route_cleanup_skipped"}));
}

TEST_F(AdapterTest, AnExitBeforeReadyEndsTheStartAtOnceAndStopDoesNotWait) {
  for (std::string body : {"exit 3", "exit 0"}) {
    SCOPED_TRACE(body);
    // Readiness never comes, so only the exit of the process can end the start well before the 20
    // s limit.
    auto a = Make(Program(body), [] { return base::Result<bool>(false); });
    const auto t0 = std::chrono::steady_clock::now();
    base::Error e = a->Start(base::Background(), {});
    ASSERT_TRUE(e);
    // Exit code 0 has no error of its own to append, so its message ends after the common part.
    EXPECT_EQ(e.Message(), body == "exit 3"
                               ? "adapter_start/process_wait: tun2socks exited during startup: exit status 3"
                               : "adapter_start/process_wait: tun2socks exited during startup");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_GT(a->Pid(), 0) << "the process stays recorded until Stop";
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(a->Stop(base::Background()));
    // Less than the 3 s of kExitWait: the exit has already happened, so Stop has nothing to wait
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
    EXPECT_EQ(a->Pid(), 0);
  }
}

TEST_F(AdapterTest, NeverReadyEndsAtTheDeadline) {
  base::FakeClock clock;
  env.clock = &clock;
  auto a = Make(Program("exec sleep 30"), [] { return base::Result<bool>(false); });
  base::Error e;
  std::thread t([&] { e = a->Start(base::Background(), {}); });
  // Time may move only once both waits are registered; a limit set after the advance would lie
  // another 20 s ahead and the thread would never end.
  clock.BlockUntil(2);  // the 20 s limit and a tick
  clock.Advance(20s);
  t.join();
  EXPECT_EQ(e.Message(), "adapter_start/process_wait: context deadline exceeded");
  // The log uses the same opening words for each failure of the readiness wait, a deadline
  // included.
  EXPECT_EQ(LogLines().back(), "tun2socks exited during startup: context deadline exceeded");
  // The clock stands still here, so Stop returns because the process really ends, not because its
  // limit passes.
  EXPECT_FALSE(a->Stop(base::Background()));
}

// The adapter's wait asks again when the system reports an interface change, without waiting
// for a tick: the fake clock never moves here.
TEST_F(AdapterTest, AnInterfaceChangeEndsTheReadinessWaitWithoutATick) {
  base::FakeClock clock;
  env.clock = &clock;
  // Atomic, since the readiness test reads it on the starting thread while the test sets it from
  // this one.
  std::atomic<bool> up{false};
  std::atomic<int> asked{0};
  std::mutex mu;
  std::function<void()> notify;
  auto a = Make(
      Program("exec sleep 30"),
      [&] {
        asked++;
        return base::Result<bool>(up.load());
      },
      [&](std::function<void()> on_change) -> base::Result<std::unique_ptr<platform::ChangeRegistration>> {
        std::lock_guard<std::mutex> l(mu);
        notify = std::move(on_change);
        return std::make_unique<platform::ChangeRegistration>();
      });
  base::Error e;
  std::thread t([&] { e = a->Start(base::Background(), {}); });
  clock.BlockUntil(2);  // the 20 s limit and the safeguard tick
  // The first question was asked before the wait began, and its answer was no.
  EXPECT_EQ(asked.load(), 1);
  up = true;
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_TRUE(notify);
    notify();
  }
  t.join();
  EXPECT_FALSE(e) << e;
  // Exactly one more question, caused by the notice; a tick or a busy loop would have raised the
  // count.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_FALSE(a->Stop(base::Background()));
}

TEST_F(AdapterTest, AKillThatTimesOutLeavesAnIdleAdapter) {
  base::FakeClock clock;
  env.clock = &clock;
  auto a = Make(Program("exec sleep 30"));
  ASSERT_FALSE(a->Start(base::Background(), {}));
  const int pid = a->Pid();
  // Set after the start, so that only the kill in Stop is affected and the exit does not arrive in
  // time.
  jobs->IgnoreKill(true);
  base::Error e;
  std::thread t([&] { e = a->Stop(base::Background()); });
  // The single waiter is the kExitWait limit inside Stop; advancing 3 s makes it expire.
  clock.BlockUntil(1);
  clock.Advance(3s);
  t.join();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("timed out waiting for tun2socks to exit"), std::string::npos) << e;
  // The record is dropped in spite of the error, so the adapter does not stay stuck on a process
  // that would not end.
  EXPECT_EQ(a->Pid(), 0);
  EXPECT_EQ(a->Health(base::Background()).Message(), "tun2socks is not running");
  // Forgotten with its job, which ends it all the same.
  a.reset();
  // The destructor waits for the task that waits on the process, so the process has been reaped
  // once reset returns.
  EXPECT_NE(::kill(pid, 0), 0);
}

// A resolver that never answers: the start ends at the caller's limit, and the adapter's lock
// stays free meanwhile, so a health check is answered at once.
TEST_F(AdapterTest, ASilentBypassLookupEndsAtTheCallersLimitWithoutHoldingHealth) {
  base::Signal asked;
  resolve = [&](const base::Context& ctx, const std::string&) -> base::Result<std::vector<base::Addr>> {
    // Tells the test that Start is now inside the lookup, so the health check below surely falls
    // within it.
    asked.Fire();
    ctx.Done().Wait();
    // This error only drops the host from the list; the failure the caller sees comes from Start
    // checking the context afterwards.
    return base::Fail(ctx.Err());
  };
  auto a = Make(Program("exec sleep 30"));
  StartOptions opts;
  opts.bypass_hosts = {"silent.example"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1s);
  base::Error started;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] { started = a->Start(ctx, opts); });
  ASSERT_TRUE(asked.WaitFor(10s));
  const auto h0 = std::chrono::steady_clock::now();
  EXPECT_EQ(a->Health(base::Background()).Message(), "tun2socks is not running");
  EXPECT_LT(std::chrono::steady_clock::now() - h0, 500ms);
  t.join();
  cancel();
  // The 1 s limit of the caller plus 3 s of slack for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s + 3s);
  EXPECT_EQ(started.Message(), "adapter_start/context: context deadline exceeded");
  EXPECT_EQ(a->Pid(), 0);  // nothing was started
  // The context is checked before the route clean-up, so not even that script has run.
  EXPECT_TRUE(Ran().empty());
}

TEST_F(AdapterTest, AnExitedForwarderFailsHealthAndStartUntilStop) {
  auto a = Make(Program("exec sleep 30"));
  EXPECT_EQ(a->Health(base::Background()).Message(), "tun2socks is not running");
  ASSERT_FALSE(a->Start(base::Background(), {}));
  ASSERT_EQ(::kill(a->Pid(), SIGKILL), 0);
  base::Error h;
  // The exit reaches Health through a background task, so it is polled for, up to 200 times with
  // 10 ms between.
  for (int i = 0; i < 200; ++i) {
    h = a->Health(base::Background());
    if (h && h.Message().starts_with("tun2socks stopped")) break;
    (void)base::RealClock().Sleep(base::Background(), 10ms);
  }
  EXPECT_EQ(h.Message(), "tun2socks stopped: signal: Killed");
  EXPECT_EQ(LogLines().back(), "tun2socks health failure: signal: Killed");
  // The dead process is still recorded, so Start reports it instead of replacing it; only after
  // Stop does a new start work.
  EXPECT_EQ(a->Start(base::Background(), {}).Message(), "tun2socks stopped: signal: Killed");
  EXPECT_FALSE(a->Stop(base::Background()));
  ::unlink(args_file.c_str());
  // With the old arguments file removed, readiness again depends on the new forwarder having run
  // its first line.
  EXPECT_FALSE(a->Start(base::Background(), {}));
  EXPECT_FALSE(a->Stop(base::Background()));
}

TEST_F(AdapterTest, HealthCacheRepairFallbackAndRecoveryRefresh) {
  base::FakeClock clock;
  env.clock = &clock;
  auto a = Make(Program("exec sleep 30"));
  ASSERT_FALSE(a->Start(base::Background(), {}));
  const std::string verify = wintunVerifyScript("KoraviTUN", "198.18.0.1");
  EXPECT_FALSE(a->Health(base::Background()));
  EXPECT_FALSE(a->Health(base::Background()));
  // Two calls at the same instant share one run of the script.
  EXPECT_EQ(RanScript(verify), 1u);
  clock.Advance(5s);
  EXPECT_FALSE(a->Health(base::Background()));
  // Exactly 5 s after the first check the cached verdict has expired, as the comparison includes
  // the limit itself.
  EXPECT_EQ(RanScript(verify), 2u);

  // No TUN interface in the fake IP helper: the native repair fails and the script runs.
  ASSERT_FALSE(a->RepairRoutes(base::Background()));
  EXPECT_EQ(RanScript(wintunRouteRepairScript({})), 1u);
  auto lines = LogLines();
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("native route repair added=0 falling back to powershell: ")) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "tun route repaired bypass_ips=");
  EXPECT_FALSE(a->Health(base::Background()));
  EXPECT_EQ(RanScript(verify), 3u) << "a repair clears the cache";

  clock.Advance(5s);
  // The verdict stored at 5 s has expired by 10 s. The clear check stamps it anew, so the Health
  // below finds it fresh and the count stays at 3 instead of reaching 4.
  auto [v, reason] = a->CheckRecovery(base::Background());
  EXPECT_EQ(v, kRecoveryClear);
  EXPECT_EQ(reason, "");
  EXPECT_FALSE(a->Health(base::Background()));
  EXPECT_EQ(RanScript(verify), 3u) << "a clear check refreshes the cache";

  Plan({{"Get-NetAdapter", "", "Another Windows VPN is connected", 1, 0}});
  clock.Advance(5s);
  // The native repair fails as before, so the planned failure of the fallback script is what the
  // caller gets.
  auto failed = a->RepairRoutes(base::Background());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.Message().starts_with("adapter_repair/route_configure: ")) << failed;
  EXPECT_TRUE(LogLines().back().starts_with("tun route repair failed: "));
  EXPECT_FALSE(a->Stop(base::Background()));
}

TEST_F(AdapterTest, CheckRecoveryVerdicts) {
  base::FakeClock clock;
  env.clock = &clock;
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  auto a = Make(Program("exec sleep 30"));
  // An ended context is answered before any script runs, with an empty reason.
  EXPECT_EQ(a->CheckRecovery(ended), (std::pair<RecoveryVerdict, std::string>{kRecoveryUncertain, ""}));

  Plan({{"PS_VpnConnection", "", "Another Windows VPN is connected", 1, 0}});
  // No Start is needed: the check also works with no forwarder recorded, and the script is told
  // so.
  auto blocked = a->CheckRecovery(base::Background());
  EXPECT_EQ(blocked.first, kRecoveryBlocked);
  EXPECT_EQ(LogLines().back(), "recovery guard blocked reason=" + blocked.second);

  // A guard that never answers: the 5 s limit ends it, with nothing found.
  recovery_run = [](const base::Context& ctx, const std::string&, std::string_view) {
    ctx.Done().Wait();
    return ctx.Err();
  };
  auto slow = Make(Program("exec sleep 30"));
  std::pair<RecoveryVerdict, std::string> got;
  std::thread t([&] { got = slow->CheckRecovery(base::Background()); });
  // The single waiter is the limit that CheckRecovery puts on the script, not one of the caller's,
  // whose context has none.
  clock.BlockUntil(1);
  clock.Advance(5s);
  t.join();
  EXPECT_EQ(got.first, kRecoveryUncertain);
  EXPECT_TRUE(LogLines().back().starts_with("recovery guard uncertain reason=")) << LogLines().back();
}

TEST_F(AdapterTest, ALogPastItsCapStartsAnew) {
  ASSERT_FALSE(base::MkdirAll(std::filesystem::path(env.log_path).parent_path(), 0755));
  // One byte past the cap: 8 << 20 is 8388608, so the file holds 8388609 bytes.
  ASSERT_FALSE(base::WriteFileAtomic(env.log_path, std::string(kTun2socksLogCap + 1, 'x')));
  auto a = Make(Program("echo forwarder says hello; exec sleep 30"));
  ASSERT_FALSE(a->Start(base::Background(), {}));
  // Far below the old size, so the filler is gone and only what was written since the start is
  // left.
  EXPECT_LT(testing::readText(env.log_path).size(), 4096u);
  EXPECT_FALSE(a->Stop(base::Background()));
  EXPECT_NE(testing::readText(env.log_path).find("forwarder says hello"), std::string::npos);
}

}  // namespace
}  // namespace ormel::service::network
