/*
 * Pins down the mock engine's visible behaviour: refused starts leave it untouched, counters grow
 * by a fixed step at each reading while it is connected, and they survive a stop but not a new
 * start.
 */
#include "internal/service/engine/mock_engine.h"

#include <gtest/gtest.h>

namespace ormel::service::engine {
namespace {

TEST(MockEngine, StartRefusesBadRequestsWithEmptyStatus) {
  struct Case {
    StartRequest req;
    std::string err;
  };
  // An empty config counts as invalid JSON, just like a broken one. The node id is filled in
  // there, so that its check does not answer first.
  for (const Case& c : std::vector<Case>{{{"{}", "", ""}, "node id is required"},
                                         {{"{broken", "n1", ""}, "config json is invalid"},
                                         {{"", "n1", ""}, "config json is invalid"}}) {
    MockEngine m;
    auto [st, err] = m.Start(base::Background(), c.req);
    EXPECT_EQ(st, "");
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(m.Status(base::Background()), (StatusSnapshot{"", ""}));
    // Zero counters show that a refused start did not connect the mock, since a connected one
    // would add a step here.
    EXPECT_EQ(m.Stats(base::Background()), (TrafficStats{0, 0}));
  }
}

TEST(MockEngine, CountersGrowWhileConnectedAndStayAfterStop) {
  MockEngine m;
  auto ctx = base::Background();
  EXPECT_EQ(m.Status(ctx).Status, "");
  EXPECT_EQ(m.Version(ctx), "mock-proxycore");
  ASSERT_EQ(m.Start(ctx, {"{}", "n1", "c1"}).first, "connected");
  EXPECT_EQ(m.Status(ctx), (StatusSnapshot{"connected", ""}));
  EXPECT_EQ(m.Stats(ctx), (TrafficStats{24'880, 104'240}));
  EXPECT_EQ(m.Stats(ctx), (TrafficStats{49'760, 208'480}));
  // Third reading: 3 x 24,880 = 74,640 and 3 x 104,240 = 312,720.
  EXPECT_EQ(m.Stats(ctx), (TrafficStats{74'640, 312'720}));
  auto [res, err] = m.Stop(ctx, {"user"});
  EXPECT_FALSE(err);
  EXPECT_EQ(res.Status, "disconnected");
  EXPECT_EQ(res.Stats, (TrafficStats{74'640, 312'720}));
  EXPECT_EQ(m.Stats(ctx), (TrafficStats{74'640, 312'720}));
  // Read twice to show that readings after a stop add nothing.
  EXPECT_EQ(m.Stats(ctx), (TrafficStats{74'640, 312'720}));
  // A new start zeroes them; so does starting a running mock again.
  ASSERT_EQ(m.Start(ctx, {"[]", "n1", ""}).first, "connected");
  EXPECT_EQ(m.Stats(ctx), (TrafficStats{24'880, 104'240}));
  ASSERT_EQ(m.Start(ctx, {"{}", "n2", ""}).first, "connected");
  EXPECT_EQ(m.Stats(ctx), (TrafficStats{24'880, 104'240}));
}

}  // namespace
}  // namespace ormel::service::engine
