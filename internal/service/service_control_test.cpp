// Installation and control of the service entry: the file-backed service manager under a
// temporary root (with real child processes where a state needs one), and a scripted manager
// for the request sequences, both on a FakeClock.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/platform/linux/daemon_linux.h"
#include "internal/platform/winerror.h"
#include "internal/service/service_control.h"

namespace ormel::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceAccess;
using platform::ServiceState;
using ::testing::StartsWith;

namespace errors = base::errors;

// A manager whose one entry moves through the states a test scripts; it counts the requests.
class scriptedManager final : public platform::ServiceManager {
 public:
  // Shared by the test and all managers and handles made from it, so a script and its counters
  // outlive a single connect. The mutex guards the cursor and the counters, because withClock runs
  // the code under test on a second thread.
  struct entry {
    std::mutex mu;
    bool exists = true;
    std::vector<ServiceState> states;  // answered in turn, the last one repeated
    size_t next = 0;
    int starts = 0, stops = 0, deletes = 0;
    base::Error stopErr;
    platform::ServiceConfig config;
  };
  explicit scriptedManager(std::shared_ptr<entry> e) : e_(std::move(e)) {}

  class svc final : public platform::Service {
   public:
    explicit svc(std::shared_ptr<entry> e) : e_(std::move(e)) {}
    base::Result<platform::ServiceStatus> Query() override {
      // The script moves per query, not per unit of time: with three states the cursor goes 0, 1,
      // 2 and then stays at 2. states must hold at least one entry before the first query, since
      // size() - 1 wraps around for an empty vector.
      std::lock_guard l(e_->mu);
      platform::ServiceStatus s;
      s.state = e_->states[std::min(e_->next, e_->states.size() - 1)];
      if (e_->next + 1 < e_->states.size()) ++e_->next;
      return s;
    }
    base::Result<platform::ServiceConfig> Config() override { return e_->config; }
    base::Error SetConfig(const platform::ServiceConfig& c) override {
      e_->config = c;
      return {};
    }
    // Accepted and dropped, so tests on this manager prove nothing about recovery actions; the
    // file-backed tests check those.
    base::Error SetFailureActions(const platform::FailureActions&) override { return {}; }
    base::Error SetFailureActionsOnNonCrash(bool) override { return {}; }
    base::Result<platform::FailureActions> QueryFailureActions() override { return platform::FailureActions{}; }
    base::Result<bool> QueryFailureActionsOnNonCrash() override { return false; }
    base::Error Start() override {
      std::lock_guard l(e_->mu);
      // A start changes no state; the script itself must go on with the states that should follow
      // it.
      ++e_->starts;
      return {};
    }
    base::Error Stop() override {
      std::lock_guard l(e_->mu);
      // Counted before the scripted error is returned, so a refused stop shows up in stops as
      // well.
      ++e_->stops;
      return e_->stopErr;
    }
    base::Error Delete() override {
      std::lock_guard l(e_->mu);
      ++e_->deletes;
      return {};
    }

   private:
    std::shared_ptr<entry> e_;
  };

  base::Result<std::unique_ptr<platform::Service>> Open(std::string_view, ServiceAccess) override {
    if (!e_->exists) return base::Fail(platform::WinErrorOf(platform::kErrorServiceDoesNotExist));
    return std::unique_ptr<platform::Service>(std::make_unique<svc>(e_));
  }
  base::Result<std::unique_ptr<platform::Service>> Create(std::string_view, const platform::ServiceConfig& c) override {
    // From here on Open succeeds. The cursor stays where it is, so the queries after a create
    // continue the same script.
    e_->exists = true;
    e_->config = c;
    return std::unique_ptr<platform::Service>(std::make_unique<svc>(e_));
  }

 private:
  std::shared_ptr<entry> e_;
};

class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(::testing::TempDir(), "service-control-");
    ASSERT_TRUE(d);
    root = *d;
    env = fileEnv(root);
  }
  void TearDown() override { (void)base::RemoveAll(root); }

  // The callbacks read the fixture at call time, so a test may change killSwitchErr after the
  // environment was built. The environment must not outlive the fixture.
  ServiceControlEnv fileEnv(const std::string& dir) {
    ServiceControlEnv e;
    e.connect = [dir](ServiceAccess a) { return platform::ConnectServiceManager(a, dir); };
    e.events = events;
    e.clock = &clock;
    e.own_path = [] { return base::Result<std::string>("/opt/koravi/ormeld"); };
    e.disable_kill_switch = [this](const base::Context& ctx) {
      killSwitchOffs.fetch_add(1);
      // Uninstall has to bound this step in time; a context without a deadline fails the test
      // here.
      EXPECT_TRUE(ctx.Deadline().has_value());
      return killSwitchErr;
    };
    return e;
  }
  ServiceControlEnv scriptedEnv() {
    // A copy with another connect: the clock, the event log and the kill-switch counter remain
    // those of the fixture. Each connect makes a new manager, but all of them work on the same
    // entry.
    ServiceControlEnv e = env;
    e.connect = [this](ServiceAccess) -> base::Result<std::shared_ptr<platform::ServiceManager>> {
      return std::make_shared<scriptedManager>(scripted);
    };
    return e;
  }
  base::Json recordJson() {
    auto text = base::ReadFile(root + "/OrmelService.json");
    // An unreadable record fails the test and reads as an empty object, so the caller's
    // comparisons still run.
    EXPECT_TRUE(text);
    return base::Parse(text.value_or("{}")).value_or(base::Json::object());
  }
  // Runs fn on a thread, moving the clock in poll steps until it returns.
  base::Error withClock(const std::function<base::Error()>& fn) {
    base::Error out;
    std::atomic<bool> done{false};
    // The call blocks on the fake clock, so another thread has to advance it.
    std::thread t([&] {
      out = fn();
      done = true;
    });
    while (!done) {
      // Time moves only while somebody waits. Advancing freely would let a limit run out between
      // two polls of the code under test. A 90 s limit takes at least 360 of these steps.
      if (clock.Waiters() > 0) clock.Advance(250ms);
      std::this_thread::yield();
    }
    // After the join, out and the scripted counters can be read without a lock.
    t.join();
    return out;
  }

  // Declared before env, which keeps a pointer to it, so it is destroyed after env.
  base::FakeClock clock;
  std::string root;
  std::shared_ptr<platform::FakeEventLog> events = std::make_shared<platform::FakeEventLog>();
  std::atomic<int> killSwitchOffs{0};
  base::Error killSwitchErr;
  ServiceControlEnv env;
  std::shared_ptr<scriptedManager::entry> scripted = std::make_shared<scriptedManager::entry>();
};

TEST(ServiceStateName, Table) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {1, "stopped"},       {2, "start_pending"}, {3, "stop_pending"}, {4, "running"},
      {5, "continue_pending"}, {6, "pause_pending"}, {7, "paused"},   {0, "unknown(0)"}, {42, "unknown(42)"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(windowsServiceStateName(code), name);
  EXPECT_EQ(serviceCommandLine("/opt/ormeld", false), "/opt/ormeld --service");
  EXPECT_EQ(serviceCommandLine("/opt/my dir/ormeld", false), "\"/opt/my dir/ormeld\" --service");
  // The flag forces the quotes even for a path without a space; without the flag, the space
  // decides.
  EXPECT_EQ(serviceCommandLine("/opt/ormeld", true), "\"/opt/ormeld\" --service");
}

TEST_F(ServiceControl, InstallCreatesTheEntryAndReinstallKeepsItsNamesButPointsAtTheNewPath) {
  auto missing = WindowsServiceStatus(env);
  // A Result is true on success, whereas an Error is true on failure. ASSERT_FALSE on an Error
  // therefore means that the call succeeded.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsWinError(missing.error(), platform::kErrorServiceDoesNotExist));

  ASSERT_FALSE(InstallWindowsService(env));
  auto j = recordJson();
  EXPECT_EQ(j["display_name"], "Ormel VPN Service");
  EXPECT_EQ(j["description"], "Privileged tunnel service for Ormel VPN.");
  EXPECT_EQ(j["account"], "LocalSystem");
  EXPECT_EQ(j["start_type"], 2);
  EXPECT_EQ(j["error_control"], 0);
  EXPECT_EQ(j["command_line"], "/opt/koravi/ormeld --service");
  EXPECT_EQ(j["failure_actions"]["reset_period_s"], 86400);
  EXPECT_EQ(j["failure_actions"]["non_crash_failures"], true);
  // Reinstalling must bring back exactly this list, which the second half of the test clears
  // first.
  ASSERT_EQ(j["failure_actions"]["actions"].size(), 3u);
  EXPECT_EQ(j["failure_actions"]["actions"][2]["delay_ms"], 60000);
  EXPECT_EQ(events->Sources(), std::vector<std::string>{"OrmelService"});
  // Installing creates the entry but does not start it.
  EXPECT_EQ(*WindowsServiceStatus(env), "stopped");

  // Someone changed the entry: a reinstall fixes path and start type, keeps the rest.
  auto m = platform::ConnectServiceManager(ServiceAccess::kFull, root);
  ASSERT_TRUE(m);
  auto svc = (*m)->Open("OrmelService", ServiceAccess::kFull);
  ASSERT_TRUE(svc);
  // This is a local copy; the edits below reach the record only through SetConfig.
  auto c = (*svc)->Config();
  c->display_name = "Renamed";
  c->account = "NT AUTHORITY\\LocalService";
  c->start_type = platform::StartType::kDisabled;
  ASSERT_FALSE((*svc)->SetConfig(*c));
  // Emptied so that the size check at the end shows the reinstall writing the actions again, while
  // the name and account stay as changed.
  ASSERT_FALSE((*svc)->SetFailureActions({}));
  ASSERT_FALSE(InstallWindowsService(env, "/srv/new place/ormeld"));
  // Read again, because the first object is a snapshot from before the changes.
  j = recordJson();
  EXPECT_EQ(j["command_line"], "\"/srv/new place/ormeld\" --service");
  EXPECT_EQ(j["start_type"], 2);
  EXPECT_EQ(j["display_name"], "Renamed");
  EXPECT_EQ(j["account"], "NT AUTHORITY\\LocalService");
  EXPECT_EQ(j["failure_actions"]["actions"].size(), 3u);
}

TEST_F(ServiceControl, StopOfAStoppedServiceAndUninstallWithoutEntry) {
  ASSERT_FALSE(InstallWindowsService(env));
  // Called without withClock: nobody advances the clock here, so the call has to return without
  // waiting on it.
  EXPECT_FALSE(StopWindowsService(env));
  // The stopped entry goes at once.
  ASSERT_FALSE(UninstallWindowsService(env));
  EXPECT_EQ(killSwitchOffs.load(), 1);
  EXPECT_FALSE(base::Exists(root + "/OrmelService.json"));
  // Without an entry only the kill switch is switched off, and its outcome is the result.
  killSwitchErr = errors::New("firewall busy");
  // The hook is still called although the manager has nothing to delete, which brings its count to
  // 2.
  base::Error e = UninstallWindowsService(env);
  EXPECT_EQ(e.Message(), "firewall busy");
  EXPECT_EQ(killSwitchOffs.load(), 2);
  killSwitchErr = {};
  // With the kill switch off, uninstalling an absent entry is a success, so uninstall can be
  // repeated.
  EXPECT_FALSE(UninstallWindowsService(env));
}

TEST_F(ServiceControl, AProcessThatIsGoneReadsAsStopped) {
  ASSERT_FALSE(InstallWindowsService(env));
  auto m = platform::ConnectServiceManager(ServiceAccess::kFull, root);
  auto svc = (*m)->Open("OrmelService", ServiceAccess::kFull);
  auto c = (*svc)->Config();
  // A program that never reaches the dispatcher stays start-pending while it lives.
  c->command_line = "/bin/sh -c \"exec sleep 30\" x";
  // The exec replaces the shell, so the recorded pid is that of sleep itself and killing it leaves
  // no child behind.
  ASSERT_FALSE((*svc)->SetConfig(*c));
  ASSERT_FALSE((*svc)->Start());
  EXPECT_EQ(*WindowsServiceStatus(env), "start_pending");
  // A second start is refused as already running even though the first is still pending, and a
  // stop is refused as well. StartWindowsService must therefore look at the state before it sends
  // a request.
  auto again = (*svc)->Start();
  EXPECT_TRUE(platform::IsWinError(again, platform::kErrorServiceAlreadyRunning)) << again;
  auto stop = (*svc)->Stop();
  EXPECT_TRUE(platform::IsWinError(stop, platform::kErrorServiceCannotAcceptCtrl)) << stop;

  // Still start-pending after 90 s: the wait's own error.
  base::Error e = withClock([&] { return StartWindowsService(env); });
  // The 90 s pass on the fake clock, while the child sleeps for 30 real seconds. The stepping has
  // to finish before the child ends, or the start would fail for the other reason tested below.
  EXPECT_EQ(e.Message(), "timed out waiting for OrmelService to become running");

  const int pid = recordJson()["pid"];
  // A pid of 0 or below would make kill signal a whole process group instead of one process.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto q = [&] { return (*svc)->Query(); };
  // The child's end becomes visible in real time, not on the fake clock, so this polls up to 2,000
  // times with 1 ms pauses.
  for (int i = 0; i < 2000 && q()->state != ServiceState::kStopped; ++i) ::usleep(1000);
  auto s = q();
  EXPECT_EQ(s->state, ServiceState::kStopped);
  // The process was killed without reporting a stop of its own, so the manager supplies the exit
  // code.
  EXPECT_EQ(s->exit_code, platform::kErrorProcessAborted);
  EXPECT_EQ(*WindowsServiceStatus(env), "stopped");

  // A program that ends before it reports running fails the start at once.
  c->command_line = "/bin/false";
  ASSERT_FALSE((*svc)->SetConfig(*c));
  // Measured on the fake clock: staying under 60 s shows that the wait ended early instead of
  // running to its 90 s limit.
  const base::Time before = clock.Now();
  e = withClock([&] { return StartWindowsService(env); });
  // The program exits with status 1, yet the message carries 1067, the Windows code for a process
  // that ended unexpectedly.
  EXPECT_EQ(e.Message(), "OrmelService stopped while starting (exit code 1067)");
  EXPECT_LT(clock.Since(before), 60s) << "it waited for the limit";
}

// The service's output log beside its record: nothing but a regular file is written, a start
// never waits on a FIFO there, and one past its cap starts anew.
TEST_F(ServiceControl, TheOutputLogIsARegularFileOnly) {
  ASSERT_FALSE(InstallWindowsService(env));
  auto m = platform::ConnectServiceManager(ServiceAccess::kFull, root);
  auto svc = (*m)->Open("OrmelService", ServiceAccess::kFull);
  auto c = (*svc)->Config();
  c->command_line = "/bin/sh -c \"echo started; exec sleep 30\" x";
  ASSERT_FALSE((*svc)->SetConfig(*c));
  const std::string log = root + "/OrmelService.log";
  const std::string outside = root + "/outside";
  // Its content is compared after the loop; a start that wrote through the link would have changed
  // it.
  ASSERT_FALSE(base::WriteFileAtomic(outside, "outside", 0644));

  struct Case {
    std::string name;
    // A failed ASSERT inside plant leaves only the lambda, so the rest of the case still runs.
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a file", [&] { ASSERT_EQ(::symlink(outside.c_str(), log.c_str()), 0); }},
      {"a dangling link", [&] { ASSERT_EQ(::symlink((root + "/nowhere").c_str(), log.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.plant();
    // Taken from the real clock, because opening a FIFO for writing can block in the kernel until
    // a reader appears, and the fake clock would not show that.
    const base::Time t0 = base::RealClock().Now();
    base::Error e = (*svc)->Start();
    EXPECT_LT(base::RealClock().Now().Sub(t0), 1s);
    EXPECT_TRUE(e);
    EXPECT_NE(e.Message().find(log), std::string::npos) << e;
    // A refused start must leave no process behind; otherwise the next case would fail as already
    // running and not because of the log.
    EXPECT_EQ((*svc)->Query()->state, ServiceState::kStopped);
    // Removes the planted object itself, as symlink and mkfifo both fail when the path is taken.
    ASSERT_FALSE(base::Remove(log));
  }
  EXPECT_EQ(base::ReadFile(outside).value_or("?"), "outside");
  // Opening the dangling link with creation allowed would have made this file.
  EXPECT_FALSE(base::Exists(root + "/nowhere"));

  // Over the cap (sparse): the start begins it anew.
  ASSERT_FALSE(base::WriteFileAtomic(log, "old\n", 0600));
  // Extends the file to one byte past the cap, the smallest size that has to start anew.
  ASSERT_EQ(::truncate(log.c_str(), platform::kDaemonLogMaxBytes + 1), 0);
  ASSERT_FALSE((*svc)->Start());
  // The child writes after Start has returned, so the content is polled. The whole text is
  // compared: a kept "old" line or the zero bytes of the gap would fail it.
  for (int i = 0; i < 5000 && base::ReadFile(log).value_or("") != "started\n"; ++i) ::usleep(1000);
  EXPECT_EQ(base::ReadFile(log).value_or("?"), "started\n");
  const int pid = recordJson()["pid"];
  ASSERT_GT(pid, 0);
  // Ends the sleeping child, which would otherwise outlive the test.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
}

TEST_F(ServiceControl, StartAndStopWaitInsteadOfSendingARequestTheServiceCannotTake) {
  // Running: no start request.
  scripted->states = {ServiceState::kRunning};
  EXPECT_FALSE(StartWindowsService(scriptedEnv()));
  EXPECT_EQ(scripted->starts, 0);
  // Start-pending: only the wait.
  scripted->states = {ServiceState::kStartPending, ServiceState::kStartPending, ServiceState::kRunning};
  // Rewinds the script. Without this the cursor of an earlier run would skip the first states of
  // the new one.
  scripted->next = 0;
  EXPECT_FALSE(withClock([&] { return StartWindowsService(scriptedEnv()); }));
  // The counters are not reset between the steps, so this covers the running case as well.
  EXPECT_EQ(scripted->starts, 0);
  // Stop-pending: wait for stopped, then start.
  scripted->states = {ServiceState::kStopPending, ServiceState::kStopPending, ServiceState::kStopped,
                      ServiceState::kStartPending, ServiceState::kRunning};
  scripted->next = 0;
  EXPECT_FALSE(withClock([&] { return StartWindowsService(scriptedEnv()); }));
  // One start in total: none while stop-pending, one after stopped was seen.
  EXPECT_EQ(scripted->starts, 1);
  // Stop-pending: a stop only waits.
  scripted->states = {ServiceState::kStopPending, ServiceState::kStopped};
  scripted->next = 0;
  EXPECT_FALSE(withClock([&] { return StopWindowsService(scriptedEnv()); }));
  EXPECT_EQ(scripted->stops, 0);
  // Stopped: no control.
  EXPECT_FALSE(StopWindowsService(scriptedEnv()));
  // The script was not rewound, so the cursor still stands on its last state, stopped.
  EXPECT_EQ(scripted->stops, 0);
  // A stop that never ends: the time-out after 15 s.
  scripted->states = {ServiceState::kRunning, ServiceState::kStopPending};
  // Running is answered once, which lets the stop request go out; after that stop-pending repeats
  // without end.
  scripted->next = 0;
  EXPECT_EQ(withClock([&] { return StopWindowsService(scriptedEnv()); }).Message(),
            "timed out waiting for OrmelService to become stopped");
  EXPECT_EQ(scripted->stops, 1);
}

TEST_F(ServiceControl, RepairStartsAnEntryAndInstallsAMissingOne) {
  scripted->states = {ServiceState::kStopped, ServiceState::kStopped, ServiceState::kStartPending,
                      ServiceState::kRunning};
  EXPECT_FALSE(withClock([&] { return RepairWindowsService(scriptedEnv()); }));
  EXPECT_EQ(scripted->starts, 1);
  // The scripted configuration starts out empty, and both Create and SetConfig would have filled
  // it.
  EXPECT_TRUE(scripted->config.command_line.empty()) << "an existing entry is only started";

  // Open now fails with the missing-entry error until Create sets the flag again.
  scripted->exists = false;
  scripted->states = {ServiceState::kStopped, ServiceState::kStartPending, ServiceState::kRunning};
  scripted->next = 0;
  EXPECT_FALSE(withClock([&] { return RepairWindowsService(scriptedEnv()); }));
  // The path comes from own_path, since repair is given none.
  EXPECT_EQ(scripted->config.command_line, "/opt/koravi/ormeld --service");
  // The count carries over from the first half: one start there and one after the install.
  EXPECT_EQ(scripted->starts, 2);
}

TEST_F(ServiceControl, UninstallRunsEveryStepAndNamesTheFailedOne) {
  scripted->states = {ServiceState::kRunning};
  scripted->stopErr = platform::WinErrorOf(platform::kErrorServiceCannotAcceptCtrl);
  // No clock helper is needed: a refused stop must not be followed by a wait for stopped.
  base::Error e = UninstallWindowsService(scriptedEnv());
  EXPECT_THAT(e.Message(), StartsWith("stop service: "));
  // The prefix wraps the manager's error without hiding its code.
  EXPECT_TRUE(platform::IsWinError(e, platform::kErrorServiceCannotAcceptCtrl));
  // The kill switch and the delete still run after the failed stop, once each.
  EXPECT_EQ(killSwitchOffs.load(), 1);
  EXPECT_EQ(scripted->deletes, 1);
}

// Everything but the status query needs the manager's full rights; run as nobody in a child.
TEST_F(ServiceControl, WithoutRootOnlyTheStatusQueryWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  ASSERT_FALSE(InstallWindowsService(env));
  // Gives other users read and search rights on the directory, which the child needs for its
  // status query.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because a process that has given up root can no longer change it. The
    // child leaves through _exit, so the fixture's clean-up runs in the parent alone.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    int bad = 0;
    auto denied = [&](const base::Error& e) {
      // A failed expectation in the child would not reach the parent's test result, so wrong
      // answers are counted and returned as the exit code.
      if (!platform::IsWinError(e, platform::kErrorAccessDenied)) ++bad;
    };
    auto status = WindowsServiceStatus(env);
    if (!status || *status != "stopped") ::_exit(91);
    denied(InstallWindowsService(env));
    denied(StartWindowsService(env));
    denied(StopWindowsService(env));
    denied(RepairWindowsService(env));
    // Without the hook, the denial can come only from the manager.
    env.disable_kill_switch = nullptr;
    denied(UninstallWindowsService(env));
    ::_exit(bad);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  // A child killed by a signal has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(st));
  // 90 means that the change of user failed, 91 a wrong status, and 1 to 5 the number of calls
  // that were not denied.
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace ormel::service
