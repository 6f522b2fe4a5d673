/*
 * Runs ServerCatalogue against scripted replies, a fake clock and a temporary directory, to pin
 * down its tries, reuse times, fallbacks and session checks. Each test queues replies on a Rig,
 * calls load, snapshot or cached, and then compares the number of fetches and the marks on the
 * output. Loads that wait between tries run on a second thread while the test moves the clock, so
 * the state shared with the callbacks sits behind the Rig's mutex.
 */
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "internal/api/api_error.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/desktop/server_catalogue.h"
#include "internal/desktop/testing/server_list.h"

namespace ormel::desktop {
namespace {

using Reply = base::Result<api::GroupedServersResponse>;

// Each id also serves as the server's name and node id; an empty vector gives the backend's answer
// without servers.
api::GroupedServersResponse listOf(std::vector<std::string> ids) {
  api::GroupedServersResponse r;
  for (auto& id : ids) {
    api::GroupedServer s;
    s.ID = id;
    s.Name = id;
    s.Protocols = {{.Protocol = "vless", .NodeID = id, .Port = 443, .Status = "online"}};
    r.Servers.push_back(s);
  }
  return r;
}

// A catalogue over a scripted backend: each fetch takes the next reply.
struct Rig {
  // Members are destroyed in reverse order, so cat, declared last, goes before the clock, the
  // mutex and the replies that its callbacks point to.
  auth::testing::TempDir dir;
  base::FakeClock clock;
  std::mutex mu;
  std::deque<std::function<Reply()>> replies;
  int fetches = 0;
  std::string user = "u1";
  uint64_t gen = 1;
  std::unique_ptr<ServerCatalogue> cat;

  Rig() {
    ServerCatalogueDeps d;
    d.clock = &clock;
    d.cacheFile = dir.root() + "/" + std::string(kServerCacheFileName);
    d.channel = "test";
    d.product = "ormel";
    d.fetch = [this](const base::Context&) -> Reply {
      std::function<Reply()> f;
      {
        std::lock_guard l(mu);
        ++fetches;
        // Running out of replies counts as a transport failure, so an unplanned fetch shows up as
        // an error or in the fetch count.
        if (replies.empty()) return base::Fail(base::errors::New("no reply scripted"));
        f = replies.front();
        replies.pop_front();
      }
      // Called after the lock is released, because a scripted reply may take mu itself, as the one
      // in FetchStraddlingSignInIsDropped does.
      return f();
    };
    d.userID = [this] { std::lock_guard l(mu); return user; };
    d.generation = [this] { std::lock_guard l(mu); return gen; };
    d.freeSharedEnabled = [] { return false; };
    d.mode = [] { return ServerListMode{}; };
    cat = std::make_unique<ServerCatalogue>(std::move(d));
  }
  // Does not take mu, so replies are queued only while no load is running.
  void reply(Reply r) { replies.push_back([r] { return r; }); }
  int fetchCount() { std::lock_guard l(mu); return fetches; }
};

using testing::rows;

TEST(ServerCatalogueLoadTest, TriesPerKindOfFailure) {
  struct Case {
    const char* name;
    base::Error err;
    bool background;
    int wantFetches;
  } cases[] = {
      {"foreground transport", base::errors::New("connection refused"), false, 1},
      {"background transport", base::errors::New("connection refused"), true, 3},
      {"background 503 bare", api::decodeAPIError(503, nullptr, ""), true, 3},
      {"background 503 with code", api::decodeAPIError(503, nullptr, R"({"code":"maint"})"), true, 1},
      {"background 404", api::decodeAPIError(404, nullptr, ""), true, 1},
      {"background 401", api::decodeAPIError(401, nullptr, ""), true, 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Three replies are queued for every case, so a lower count comes from load stopping and not
    // from the script running out.
    for (int i = 0; i < 3; ++i) rig.reply(base::Fail(c.err));
    base::Result<base::OrderedJson> got = base::Fail(base::errors::New("unset"));
    // The wait between tries blocks on the fake clock, so load needs a thread of its own while
    // this one moves the time.
    std::thread t([&] { got = rig.cat->load(base::Background(), false, c.background); });
    for (int i = 1; i < c.wantFetches; ++i) {
      // The clock may move only once load is waiting on it, or the step would be lost and the join
      // below would hang. Three fetches have two waits between them, hence two steps.
      rig.clock.BlockUntil(1);
      rig.clock.Advance(std::chrono::seconds(3));
    }
    t.join();
    EXPECT_EQ(rig.fetchCount(), c.wantFetches) << c.name;
    EXPECT_FALSE(got) << c.name;  // nothing older to show
  }
}

TEST(ServerCatalogueLoadTest, CancelledWaitFallsBackToOlderList) {
  Rig rig;
  rig.reply(listOf({"a"}));
  ASSERT_TRUE(rig.cat->load(base::Background(), true, false));
  rig.reply(base::Fail(base::errors::New("connection refused")));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<base::OrderedJson> got = base::Fail(base::errors::New("unset"));
  // The init capture gives the lambda its own copy of ctx, since C++17 does not let a lambda
  // capture a structured binding directly.
  std::thread t([&, ctx = ctx] { got = rig.cat->load(ctx, true, true); });
  // Makes sure the cancel falls into the wait after the failed try. The count is then one fetch
  // for the first load and one for this one, with no second try.
  rig.clock.BlockUntil(1);
  cancel();
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(rig.fetchCount(), 2);
  EXPECT_EQ((*got)["stale"], true);
  EXPECT_EQ((*got)["refreshFailed"], true);
  EXPECT_EQ(rows(*got), 1u);
}

TEST(ServerCatalogueLoadTest, EmptyAnswersPendingThenConfirmedThenReset) {
  Rig rig;
  rig.reply(listOf({"a", "b"}));
  ASSERT_TRUE(rig.cat->load(base::Background(), true, false));
  rig.reply(listOf({}));
  auto first = rig.cat->load(base::Background(), true, false);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["stale"], true);
  EXPECT_EQ((*first)["emptyPending"], true);
  EXPECT_EQ(rows(*first), 2u);
  // The second empty answer in a row raises the count to 2, so the two older servers are no longer
  // shown.
  rig.reply(listOf({}));
  auto second = rig.cat->load(base::Background(), true, false);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["emptyConfirmed"], true);
  EXPECT_TRUE((*second)["sections"].is_array());
  EXPECT_EQ(rows(*second), 0u);
  // An answer with servers resets the count and replaces the list, so no mark is left on the
  // output.
  rig.reply(listOf({"c"}));
  auto third = rig.cat->load(base::Background(), true, false);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->contains("stale"));
  EXPECT_FALSE(third->contains("emptyConfirmed"));
  EXPECT_EQ(rows(*third), 1u);

  // A first empty answer with nothing older.
  Rig fresh;
  // The count belongs to each catalogue, so this is again a first empty answer; with no older list
  // in memory or on disk there is nothing to call stale.
  fresh.reply(listOf({}));
  auto none = fresh.cat->load(base::Background(), false, false);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["emptyPending"], true);
  EXPECT_FALSE(none->contains("stale"));
}

TEST(ServerCatalogueLoadTest, ReuseIsBoundToTimeAndUser) {
  Rig rig;
  rig.reply(listOf({"a"}));
  ASSERT_TRUE(rig.cat->load(base::Background(), false, false));
  // 29 s is inside the 30 s reuse; the 2 s added later make 31 s and force the second fetch.
  rig.clock.Advance(std::chrono::seconds(29));
  ASSERT_TRUE(rig.cat->load(base::Background(), false, false));
  EXPECT_EQ(rig.fetchCount(), 1);
  rig.reply(listOf({"a"}));
  rig.clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(rig.cat->load(base::Background(), false, false));
  EXPECT_EQ(rig.fetchCount(), 2);

  auto [s, err] = rig.cat->snapshot(base::Background(), false);
  EXPECT_FALSE(err);
  EXPECT_EQ(rig.fetchCount(), 2);  // 300 s for the connect flow
  {
    std::lock_guard l(rig.mu);
    // The list has just been fetched, so only the change of user can cause the next fetch.
    rig.user = "u2";
  }
  rig.reply(listOf({"b"}));
  auto [s2, err2] = rig.cat->snapshot(base::Background(), false);
  ASSERT_FALSE(err2);
  EXPECT_EQ(rig.fetchCount(), 3);
  EXPECT_EQ(s2->userID, "u2");
}

// The connect flow gets the older snapshot with the error; the quick-connect pick answers the error.
TEST(ServerCatalogueLoadTest, FailedLookupReturnsOlderSnapshotWithError) {
  Rig rig;
  rig.reply(listOf({"a"}));
  ASSERT_TRUE(rig.cat->load(base::Background(), false, false));
  // One second past the 300 s limit, so snapshot has to fetch and meets the 503.
  rig.clock.Advance(std::chrono::seconds(301));
  rig.reply(base::Fail(api::decodeAPIError(503, nullptr, "")));
  auto [s, err] = rig.cat->snapshot(base::Background(), false);
  EXPECT_TRUE(err);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->response.Servers.size(), 1u);
  EXPECT_EQ(rig.cat->current(), s);  // a failed fetch removes nothing
}

TEST(ServerCatalogueLoadTest, FetchStraddlingSignInIsDropped) {
  Rig rig;
  // The session changes while the fetch is under way: fetchSnapshot noted u1 and generation 1 and
  // afterwards finds u2 and 2.
  rig.replies.push_back([&rig]() -> Reply {
    std::lock_guard l(rig.mu);
    rig.user = "u2";
    ++rig.gen;
    return listOf({"a-list"});
  });
  auto [s, err] = rig.cat->snapshot(base::Background(), true);
  EXPECT_TRUE(err);
  EXPECT_FALSE(s);
  EXPECT_FALSE(rig.cat->current());
  // The answer is refused before store runs, so nothing reaches the disk either.
  EXPECT_FALSE(std::filesystem::exists(rig.dir.root() + "/" + std::string(kServerCacheFileName)));
}

TEST(ServerCatalogueLoadTest, CachedReadsAndSelection) {
  Rig rig;
  EXPECT_EQ(rows(rig.cat->cached()), 0u);
  rig.reply(listOf({"a"}));
  ASSERT_TRUE(rig.cat->load(base::Background(), false, false));
  // A cold start of the same user sees the file, marked stale.
  Rig cold;
  // Both rigs use the same channel, product and user, so the second one accepts the first one's
  // file as its own.
  std::filesystem::copy_file(rig.dir.root() + "/" + std::string(kServerCacheFileName),
                             cold.dir.root() + "/" + std::string(kServerCacheFileName));
  auto fromFile = cold.cat->cached();
  EXPECT_EQ(fromFile["stale"], true);
  EXPECT_EQ(rows(fromFile), 1u);

  rig.cat->setSelectedNode(" a ");  // not free shared
  EXPECT_EQ(rig.cat->current()->selectedShared, "");
  // Removes the file as well as the snapshot; otherwise the cached call below would bring the row
  // back from disk.
  rig.cat->clear();
  EXPECT_FALSE(rig.cat->current());
  EXPECT_EQ(rows(rig.cat->cached()), 0u);
}

}  // namespace
}  // namespace ormel::desktop
