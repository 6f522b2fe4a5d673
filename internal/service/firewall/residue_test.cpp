#include "internal/service/firewall/residue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/service/firewall/scripts.h"
#include "internal/service/firewall/test_support.h"

namespace ormel::service::firewall {
namespace {

using namespace std::chrono_literals;

class ResidueTest : public testing::PolicyFixture {
 protected:
  ResidueRuntime runtime() {
    ResidueRuntime r;
    r.lock = [this](std::string_view site) {
      sites.push_back(std::string(site));
      EXPECT_TRUE(mutexes.Owned(std::string(kNetworkCleanupMutex)));  // the clean-up lock first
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

  seed(0, 0);
  ASSERT_FALSE(recoverServiceResidue(base::Background(), *policy, mutexes, runtime()));
  EXPECT_EQ(kill_switch, false);
  EXPECT_EQ(Ran().back(), firewallPolicyScript(serviceResidueScript(dir_ + "/tun2socks.exe", false)));
}

TEST_F(ResidueTest, EachFailingStepGivesItsStepError) {
  auto step = [](const base::Error& e) {
    const auto* s = base::errors::As<serviceResidueStepError>(e);
    return s ? s->Step() : std::string("none: ") + e.Message();
  };
  registry->Fail("GetDWORD", base::errors::New("denied"));
  base::Error err = recoverServiceResidue(base::Background(), *policy, mutexes, runtime());
  EXPECT_EQ(step(err), "saved_policy");
  EXPECT_EQ(err.Message(), "saved_policy: denied");
  registry->Fail("GetDWORD", {});

  Plan({{"", "", "boom", 1}});
  EXPECT_EQ(step(recoverServiceResidue(base::Background(), *policy, mutexes, runtime())), "policy_cleanup");
  EXPECT_EQ(stops, 0);
  Plan({});

  stop_err = base::errors::New("route clean-up failed");
  err = recoverServiceResidue(base::Background(), *policy, mutexes, runtime());
  EXPECT_EQ(step(err), "adapter_stop");
  EXPECT_TRUE(base::errors::Is(err, stop_err));
  EXPECT_EQ(unlocked, 3);
  EXPECT_FALSE(mutexes.Owned(std::string(kNetworkCleanupMutex)));
}

TEST_F(ResidueTest, MockModeTakesNoLock) {
  ResidueRuntime r = runtime();
  r.production = false;
  ASSERT_FALSE(recoverServiceResidue(base::Background(), *policy, mutexes, r));
  EXPECT_EQ(mutexes.Calls("Create"), 0u);
  EXPECT_TRUE(Ran().empty());
}

TEST_F(ResidueTest, ABusyLockIsAwaitedIn100msStepsWithinTheContext) {
  ASSERT_TRUE(mutexes.Hold(std::string(kNetworkCleanupMutex)));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 350ms, &clock);
  base::Error err;
  std::thread t([&, c = ctx] {
    auto r = acquireNetworkCleanup(c, mutexes);
    err = r ? base::Error() : r.error();
  });
  for (int i = 0; i < 4; i++) {
    clock.BlockUntil(2);  // the deadline and the 100 ms wait
    clock.Advance(100ms);
  }
  t.join();
  cancel();
  EXPECT_TRUE(base::errors::Is(err, base::DeadlineExceeded)) << err.Message();
  EXPECT_EQ(mutexes.Calls("Wait"), 4u);
}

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
    _exit(release && !(*release)() ? 0 : 1);
  }
  char c = 0;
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
