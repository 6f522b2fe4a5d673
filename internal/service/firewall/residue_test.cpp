/*
 * Drives the residue clean-up with a fake clock, fake mutexes and planned script results, then
 * with a file-backed registry and with a real lock shared with a forked child. The fixture's
 * runtime records lock sites, unlocks, adapter stops and the kill-switch flag. Several tests
 * compare the script that ran with the one serviceResidueScript builds for the expected state.
 * Counters add up within a test, so later expectations include earlier runs unless the test resets
 * them.
 */
#include "internal/service/firewall/residue.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "internal/service/firewall/scripts.h"
#include "internal/service/firewall/test_support.h"

namespace ormel::service::firewall {
namespace {

using namespace std::chrono_literals;

// The callbacks from runtime() capture this fixture, so a ResidueRuntime must not outlive the
// test.
class ResidueTest : public testing::PolicyFixture {
 protected:
  ResidueRuntime runtime() {
    ResidueRuntime r;
    r.lock = [this](std::string_view site) {
      sites.push_back(std::string(site));
      EXPECT_TRUE(mutexes.Owned(std::string(kNetworkCleanupMutex)));  // the clean-up lock first
      // The unlock only counts, which lets a test match it against the number of runs that took
      // the lock.
      return [this] { unlocked++; };
    };
    r.set_kill_switch = [this](bool on) { kill_switch = on; };
    r.stop_adapter = [this](const base::Context&) {
      stops++;
      return stop_err;
    };
    return r;
  }
  platform::FakeNamedMutexes mutexes{&clock};
  std::vector<std::string> sites;
  int unlocked = 0, stops = 0;
  // Empty until the clean-up sets the flag, which tells "not called" from "set to false".
  std::optional<bool> kill_switch;
  base::Error stop_err;
};

TEST_F(ResidueTest, SavedOnKeepsTheBlockOffRemovesAndRestores) {
  seed(1, 1);
  ASSERT_FALSE(recoverServiceResidue(base::Background(), *policy, mutexes, runtime()));
  EXPECT_EQ(kill_switch, true);
  EXPECT_EQ(sites, std::vector<std::string>{"service_residue"});
  EXPECT_EQ(unlocked, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(mutexes.Owned(std::string(kNetworkCleanupMutex)));
  auto ran = Ran();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], firewallPolicyScript(serviceResidueScript(dir_ + "/tun2socks.exe", true)));

  // A second run on the same fixture with another saved state; back() picks the newest script.
  seed(0, 0);
  ASSERT_FALSE(recoverServiceResidue(base::Background(), *policy, mutexes, runtime()));
  EXPECT_EQ(kill_switch, false);
  EXPECT_EQ(Ran().back(), firewallPolicyScript(serviceResidueScript(dir_ + "/tun2socks.exe", false)));
}

TEST_F(ResidueTest, EachFailingStepGivesItsStepError) {
  // Finds the step error in the chain and gives its step. Another error comes back as "none: " and
  // its message, so a failed comparison shows what arrived instead.
  auto step = [](const base::Error& e) {
    const auto* s = base::errors::As<serviceResidueStepError>(e);
    return s ? s->Step() : std::string("none: ") + e.Message();
  };
  // A saved state that cannot be read is no failure: the block stays (see the table below).
  registry->Fail("GetDWORD", base::errors::New("denied"));
  base::Error err = recoverServiceResidue(base::Background(), *policy, mutexes, runtime());
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(kill_switch, true);
  EXPECT_EQ(Ran().back(), firewallPolicyScript(serviceResidueScript(dir_ + "/tun2socks.exe", true)));
  registry->Fail("GetDWORD", {});
  stops = 0;

  // With the script failing, the clean-up must return before it reaches stop_adapter.
  Plan({{"", "", "boom", 1}});
  EXPECT_EQ(step(recoverServiceResidue(base::Background(), *policy, mutexes, runtime())), "policy_cleanup");
  EXPECT_EQ(stops, 0);
  Plan({});

  stop_err = base::errors::New("route clean-up failed");
  err = recoverServiceResidue(base::Background(), *policy, mutexes, runtime());
  EXPECT_EQ(step(err), "adapter_stop");
  // The step error wraps the adapter's error, and Unwrap keeps the cause reachable for Is.
  EXPECT_TRUE(base::errors::Is(err, stop_err));
  // Three runs so far, one good and two failing, and each gave the runtime's lock back.
  EXPECT_EQ(unlocked, 3);
  EXPECT_FALSE(mutexes.Owned(std::string(kNetworkCleanupMutex)));
}

// The saved state in the file-backed store, as a crash, a full disk or a hand edit may leave it.
TEST_F(ResidueTest, AnUnreadableSavedStateKeepsTheBlockAndTheNextDisableRewritesIt) {
  struct Case {
    const char* name;
    const char* content;  // null: a FIFO in the file's place
    // The expected flag, and also whether the script keeps the block.
    bool block;
    // Expects the "unreadable" record and, after the disable, a rewritten state.
    bool unreadable;
  };
  // Valid JSON is not enough: Active as text makes the state unreadable although BlockApplied is a
  // proper 1. Missing keys, by contrast, read as off.
  const Case cases[] = {
      {"saved on", R"({"Active":1,"BlockApplied":1})", true, false},
      {"saved off", R"({"Active":0})", false, false},
      {"missing keys", "{}", false, false},
      {"wrong type", R"({"Active":"1","BlockApplied":1})", true, true},
      {"truncated", R"({"Active":1,"Bloc)", true, true},
      {"not an object", "[1]", true, true},
      {"a FIFO", nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array names its own root, so no values carry over between cases.
    const std::string root = dir_ + "/registry-" + std::to_string(&c - cases);
    auto store = platform::NewFileRegistry(root);
    // The key is created first, and its values file is then put in place by hand.
    ASSERT_FALSE(store->CreateKey(kKillSwitchKey));
    const std::string values = root + "/HKLM/Software/Koravi VPN/KillSwitch/.values.json";
    if (c.content) {
      ASSERT_FALSE(base::WriteFileAtomic(values, c.content));
    } else {
      // A plain open of a FIFO for reading blocks until a writer comes, so this case also shows
      // that the store does not hang on it.
      ASSERT_EQ(::mkfifo(values.c_str(), 0600), 0);
    }
    PolicyEnv p;
    p.net = env;
    p.net.registry = store;
    p.executable_dir = [this]() -> base::Result<std::string> { return dir_; };
    std::vector<std::string> records;
    p.record = [&records](const ipc::RecoveryDiagnostic& d) { records.push_back(d.step + " " + d.result); };
    KillSwitchPolicy filePolicy(std::move(p));

    // Cleared for each case, or the flag left by the case before could satisfy the check.
    kill_switch.reset();
    base::Error err = recoverServiceResidue(base::Background(), filePolicy, mutexes, runtime());
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(kill_switch, c.block);
    EXPECT_EQ(Ran().back(), firewallPolicyScript(serviceResidueScript(dir_ + "/tun2socks.exe", c.block)));
    EXPECT_EQ(std::count(records.begin(), records.end(), "saved_policy unreadable keep_block=true"),
              c.unreadable ? 1 : 0);

    // A disable must work on top of a broken state as well, and leave one that can be read again.
    ASSERT_FALSE(filePolicy.ApplyKillSwitchPolicy(base::Background(), false, "", false, {}));
    auto after = filePolicy.savedKillSwitchEnabled();
    ASSERT_TRUE(after) << after.error();
    if (c.unreadable) {
      EXPECT_FALSE(*after);
      EXPECT_EQ(records.back(), "saved_policy rewritten active=0");
    }
  }
}

TEST_F(ResidueTest, AnEnableRewritesAnUnreadableStateAsOn) {
  auto store = platform::NewFileRegistry(dir_ + "/registry");
  ASSERT_FALSE(store->CreateKey(kKillSwitchKey));
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/registry/HKLM/Software/Koravi VPN/KillSwitch/.values.json", "{"));
  PolicyEnv p;
  p.net = env;
  p.net.registry = store;
  p.executable_dir = [this]() -> base::Result<std::string> { return dir_; };
  KillSwitchPolicy filePolicy(std::move(p));
  // The broken state counts as on even before the enable. Afterwards savedKillSwitchEnabled, which
  // reports read errors, must succeed and give true.
  EXPECT_TRUE(filePolicy.savedKillSwitchOrBlock());
  ASSERT_FALSE(filePolicy.ApplyKillSwitchPolicy(base::Background(), true, "strict", false, {}));
  auto after = filePolicy.savedKillSwitchEnabled();
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(*after);
}

// Counting Create rather than Wait shows that the early return comes before the mutex is even
// opened.
TEST_F(ResidueTest, MockModeTakesNoLock) {
  ResidueRuntime r = runtime();
  r.production = false;
  ASSERT_FALSE(recoverServiceResidue(base::Background(), *policy, mutexes, r));
  EXPECT_EQ(mutexes.Calls("Create"), 0u);
  EXPECT_TRUE(Ran().empty());
}

// The waits start at 0, 100, 200 and 300 ms. The deadline falls at 350 ms, inside the fourth wait,
// and the loop sees it when that wait ends at 400 ms, so there is no fifth.
TEST_F(ResidueTest, ABusyLockIsAwaitedIn100msStepsWithinTheContext) {
  ASSERT_TRUE(mutexes.Hold(std::string(kNetworkCleanupMutex)));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 350ms, &clock);
  base::Error err;
  std::thread t([&, c = ctx] {
    auto r = acquireNetworkCleanup(c, mutexes);
    err = r ? base::Error() : r.error();
  });
  for (int i = 0; i < 4; i++) {
    // Advancing before the worker has begun its wait would not end that wait.
    clock.BlockUntil(2);  // the deadline and the 100 ms wait
    clock.Advance(100ms);
  }
  // The worker writes err without a lock, so it may be read only after the join.
  t.join();
  cancel();
  EXPECT_TRUE(base::errors::Is(err, base::DeadlineExceeded)) << err.Message();
  EXPECT_EQ(mutexes.Calls("Wait"), 4u);
}

// The child takes the lock, reports through the pipe and holds on for 400 ms. Meanwhile the parent
// fails once on a short deadline, then waits without one until the child lets go.
TEST(NetworkCleanupLock, AChildProcessHoldingItIsAwaited) {
  auto dir = base::MkdirTemp(::testing::TempDir(), "cleanup-lock-");
  ASSERT_TRUE(dir);
  auto mutexes = platform::NewLockFileMutexes(*dir + "/locks");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto release = acquireNetworkCleanup(base::Background(), *mutexes);
    char c = release ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)base::RealClock().Sleep(base::Background(), 400ms);
    // _exit skips the exit handlers and buffers copied from the parent. Status 0 needs the lock
    // both taken and released.
    _exit(release && !(*release)() ? 0 : 1);
  }
  char c = 0;
  // Blocks until the child has reported, so the parent's attempts start after the child's.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 150ms);
    auto r = acquireNetworkCleanup(ctx, *mutexes);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::errors::Is(r.error(), base::DeadlineExceeded));
  }
  const base::Time start = base::RealClock().Now();
  auto r = acquireNetworkCleanup(base::Background(), *mutexes);
  ASSERT_TRUE(r) << r.error().Message();
  // About 250 ms of the child's 400 remain after the 150 ms attempt; asking for only 100 leaves
  // room for slow scheduling.
  EXPECT_GE(base::RealClock().Since(start), 100ms);
  EXPECT_FALSE((*r)());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace ormel::service::firewall
