/*
 * Checks the order, the skipping and the time limit of the guard's queue. The first test uses a
 * script runner that blocks on a signal, so operations can pile up behind one that is still
 * running. The second uses the PowerShell runner with a planned script outcome and a fake clock,
 * so the limit passes without a real wait.
 */
#include "internal/service/network/loop_guard.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/service/network/powershell.h"
#include "internal/service/network/scripts.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::network {
namespace {

class LoopGuardTest : public testing::HostFixture {};

TEST_F(LoopGuardTest, RemovalBetweenTwoAppliesIsSkipped) {
  base::Signal release, first_running;
  std::mutex mu;
  std::vector<std::string> ran;
  ScriptRunner blocking = [&](const base::Context&, const std::string& script, std::string_view stage) {
    {
      std::lock_guard lock(mu);
      // The address in the script tells the two applies apart, as both run under the same stage
      // name.
      ran.push_back(std::string(stage) + (script.find("'203.0.113.7'") != std::string::npos   ? " A"
                                          : script.find("'198.51.100.9'") != std::string::npos ? " B"
                                                                                               : ""));
    }
    first_running.Fire();
    release.Wait();
    return base::Error();
  };
  {
    LoopGuard guard(env, blocking);
    guard.Start({"203.0.113.7"});
    ASSERT_TRUE(first_running.WaitFor(std::chrono::seconds(5)));
    guard.Remove();
    guard.Start({"198.51.100.9"});
    guard.Start({});  // nothing queued for no addresses
    // The running apply counts too, as does the removal that will be skipped: A, removal and B
    // make 3.
    EXPECT_EQ(guard.Pending(), 3u);
    release.Fire();
    guard.Wait();
    EXPECT_EQ(guard.Pending(), 0u);
    guard.Remove();  // the latest word: it runs
    guard.Wait();
  }
  // The guard is gone by now and its worker has ended, so the list can be read without the lock.
  EXPECT_EQ(ran, (std::vector<std::string>{"loop_guard A", "loop_guard B", "loop_guard_cleanup"}));
  auto log = LogLines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].starts_with("loop guard applied elapsed_ms="));
  EXPECT_TRUE(log[2].starts_with("loop guard removed elapsed_ms="));
}

TEST_F(LoopGuardTest, RunPastTwentySecondsIsKilledAndTheNextRuns) {
  Plan({{"'203.0.113.7'", "", "", 0, 60000}});
  base::FakeClock clock;
  env.clock = &clock;
  LoopGuard guard(env, PowerShellRunner(env));
  guard.Start({"203.0.113.7"});
  guard.Remove();
  // Advancing before the limit is set would start the 20 s from the later time, and the run would
  // not be cut off.
  clock.BlockUntil(1);  // the first run's 20 s limit
  // The host is slow to start; the limit is waiting either way.
  for (int i = 0; i < 200 && Ran().empty(); i++) base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
  clock.Advance(std::chrono::seconds(20));
  guard.Wait();
  auto ran = Ran();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1], wintunLoopGuardRemoveScript());
  auto log = LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("powershell failed: [powershell-diagnostics exit=-1 ")) << log[0];
  EXPECT_NE(log[0].find("script=loop_guard "), std::string::npos);
  EXPECT_TRUE(log[0].ends_with("context deadline exceeded")) << log[0];
  // The fake clock stands still during the removal, so its elapsed time is 0.
  EXPECT_TRUE(log[1].starts_with("loop guard removed elapsed_ms=0"));
}

}  // namespace
}  // namespace ormel::service::network
