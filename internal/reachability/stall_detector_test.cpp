/*
 * Feeds the stall detector series of byte totals on a fake clock and checks the answer to each
 * observation, so windows of many seconds are tested exactly and without waiting.
 */
#include "internal/reachability/stall_detector.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"

namespace ormel::reachability {
namespace {

using namespace std::chrono_literals;

// The totals are cumulative, as Observe expects, and not the bytes moved since the previous row.
struct Obs {
  base::Duration advance;  // moved on the clock before this observation
  uint64_t sent, recv;
  bool want;
};

// Detector and clock belong to the caller, so a second call carries on where the first one
// stopped.
void play(StallDetector& d, base::FakeClock& clock, const std::vector<Obs>& series) {
  for (size_t i = 0; i < series.size(); ++i) {
    clock.Advance(series[i].advance);
    EXPECT_EQ(d.Observe(clock.Now(), series[i].sent, series[i].recv), series[i].want) << "observation " << i;
  }
}

TEST(StallDetectorTest, ReportsOnceWhenSendingWithoutReceivingLastsTheWindow) {
  // In most series the first row only takes the counters and the second opens the episode, so the
  // window counts from the second. In the pause case sent stays at 200 at 10 s, which closes the
  // episode; 300 at 15 s opens a new one, and it reports at 30 s.
  struct Case {
    std::string name;
    base::Duration window;
    std::vector<Obs> series;
  } cases[] = {
      {"full window, then silence",
       {},
       {{0s, 100, 50, false}, {0s, 200, 50, false}, {15s, 300, 50, true}, {1s, 400, 50, false}, {60s, 500, 50, false}}},
      {"just short of the window", {}, {{0s, 100, 50, false}, {0s, 200, 50, false}, {15s - 1ns, 300, 50, false}}},
      {"received bytes end the episode",
       {},
       {{0s, 100, 50, false}, {0s, 200, 50, false}, {5s, 250, 60, false}, {10s, 300, 60, false}, {15s - 1ns, 400, 60, false},
        {1ns, 500, 60, true}}},
      {"a pause in sending ends the episode",
       {},
       {{0s, 100, 50, false}, {0s, 200, 50, false}, {10s, 200, 50, false}, {5s, 300, 50, false}, {15s, 400, 50, true}}},
      {"a counter restart ends the episode",
       {},
       {{0s, 100, 50, false}, {0s, 200, 50, false}, {10s, 10, 0, false}, {5s, 20, 0, false}, {15s, 30, 0, true}}},
      {"a new episode is reported again",
       {},
       {{0s, 100, 50, false}, {0s, 200, 50, false}, {15s, 300, 50, true}, {1s, 400, 70, false}, {1s, 500, 70, false},
        {15s, 600, 70, true}}},
      {"own window", 2s, {{0s, 1, 1, false}, {0s, 2, 1, false}, {2s, 3, 1, true}}},
      {"negative window is the default", -1s, {{0s, 1, 1, false}, {0s, 2, 1, false}, {2s, 3, 1, false}, {13s, 4, 1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    StallDetector d;
    d.Window = c.window;
    play(d, clock, c.series);
  }
}

TEST(StallDetectorTest, FirstObservationAfterResetOnlyTakesTheCounters) {
  base::FakeClock clock;
  StallDetector d;
  play(d, clock, {{0s, 100, 50, false}, {0s, 200, 50, false}, {15s, 300, 50, true}});
  // The clock is not reset: the next series takes the counters at 45 s, opens its episode in the
  // same instant, and reports at 60 s.
  d.Reset();
  // Whatever the counters, the first observation reports nothing and opens no episode.
  play(d, clock, {{30s, 1000, 50, false}, {0s, 1100, 50, false}, {14s, 1200, 50, false}, {1s, 1300, 50, true}});
  d.Reset();
  d.Window = 1s;  // kept across a reset
  play(d, clock, {{0s, 0, 0, false}, {0s, 1, 0, false}, {1s, 2, 0, true}});
}

}  // namespace
}  // namespace ormel::reachability
