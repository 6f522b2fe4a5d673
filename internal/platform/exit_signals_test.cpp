// The exit signals reach the watcher whichever thread the kernel hands them to: one that blocks
// them (read from the signalfd) or one a library started before they were blocked, even before
// the watch began.

#include "internal/platform/exit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"

namespace ormel::platform {
namespace {

struct Seen {
  std::mutex mu;
  std::vector<std::string> names;
  base::Signal got;
  void add(const std::string& n) {
    std::lock_guard l(mu);
    names.push_back(n);
    got.Fire();
  }
};

TEST(ExitSignalWatchTest, ASignalReachesTheWatcherFromABlockingOrAnEarlierThread) {
  // A thread that never blocks the signals, as a library's thread started before main.
  base::Signal release;
  base::Signal started;
  std::thread early([&] {
    started.Fire();
    release.Wait();
  });
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(5)));
  BlockExitSignals();
  {
    // One that comes before any watch is kept for the first.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(200));
    Seen seen;
    auto watch = WatchExitSignals([&](const std::string& n) { seen.add(n); });
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(seen.got.WaitFor(std::chrono::seconds(10)));
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.names, std::vector<std::string>{"terminate"});
  }
  bool seenTerm = false;
  // Then, with the early thread gone, every thread blocks them and the signalfd has them.
  for (int sig : {SIGTERM, SIGINT, SIGTERM}) {
    if (!release.Fired() && sig == SIGTERM && seenTerm) {
      release.Fire();
      early.join();
    }
    seenTerm = seenTerm || sig == SIGTERM;
    Seen seen;
    auto watch = WatchExitSignals([&](const std::string& n) { seen.add(n); });
    ASSERT_NE(watch, nullptr);
    // While it lives only the early thread takes the signal as it is delivered; without the
    // hand-over the default action would end this process.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(seen.got.WaitFor(std::chrono::seconds(10)));
    std::lock_guard l(seen.mu);
    EXPECT_EQ(seen.names, std::vector<std::string>{sig == SIGTERM ? "terminate" : "interrupt"});
  }
  ASSERT_TRUE(release.Fired());
}

}  // namespace
}  // namespace ormel::platform
