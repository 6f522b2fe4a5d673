// The server catalogue through the App, against a loopback fake backend, on a FakeClock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api_error.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/testing/server_list.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop {
namespace {

using namespace std::chrono_literals;

using testing::kServersPath;

// A grouped list of independent servers with the given node ids.
using testing::serversBody;

using testing::rows;

std::string firstID(const base::OrderedJson& list) { return list["sections"][0]["servers"][0]["id"]; }

class ServerOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = fb_.AddListener().value_or("");
    ASSERT_FALSE(url_.empty());
    testing::ServeAccounts(fb_, registered_);
    app_ = newApp();
    // A guest session, whose own first list fetch finds nothing to fetch.
    ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
    fb_.ClearLog();
  }
  void TearDown() override { fb_.Stop(); }

  std::shared_ptr<App> newApp(std::string channel = "test") {
    return testing::NewAppForTests({.dataDir = dir_.data(),
                                    .channel = std::move(channel),
                                    .clock = &clock_,
                                    .baseURLs = {url_},
                                    .keyDir = dir_.root() + "/keys"});
  }
  void serve(int status, std::string body) { fb_.On("GET", std::string(kServersPath), tools::Reply::Json(status, body)); }
  size_t fetches() const { return fb_.CountFor("GET", kServersPath); }

  // Runs a load on a thread of its own and lets each of its waits pass.
  base::Result<base::OrderedJson> loadPassingWaits(bool background, int waits, const base::Context& ctx = base::Background()) {
    base::Result<base::OrderedJson> got = base::Fail(base::errors::New("unset"));
    std::thread t([&] { got = app_->LoadServers(ctx, true, background); });
    for (int i = 0; i < waits; ++i) {
      clock_.BlockUntil(1);
      clock_.Advance(3s);
    }
    t.join();
    return got;
  }

  tools::FakeBackend fb_;
  std::string url_;
  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<App> app_;
  std::atomic<int> registered_{0};
};

// Which failed fetches are tried again, three times 3 s apart in the background and once in
// the foreground; with nothing older the error itself comes back.
TEST_F(ServerOpsTest, LoadTriesPerKindOfFailure) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool background;
    int wantFetches;
  } cases[] = {
      {"foreground 503 bare", 503, "", false, 1},
      {"background 503 bare", 503, "", true, 3},
      {"background 503 with code", 503, R"({"code":"MAINTENANCE"})", true, 1},
      {"background 503 with error text", 503, R"({"error":"down"})", true, 1},
      {"background 404", 404, R"({"error":"not found"})", true, 1},
      {"background 401", 401, R"({"error":"unauthorized"})", true, 1},
  };
  for (const auto& c : cases) {
    fb_.ClearLog();
    serve(c.status, c.body);
    const base::Time start = clock_.Now();
    auto got = loadPassingWaits(c.background, c.wantFetches - 1);
    EXPECT_EQ(fetches(), static_cast<size_t>(c.wantFetches)) << c.name;
    EXPECT_EQ(clock_.Since(start), (c.wantFetches - 1) * 3s) << c.name;
    ASSERT_FALSE(got) << c.name;
    const auto apiErr = api::AsAPIError(got.error());
    ASSERT_TRUE(apiErr) << c.name << ": " << got.error();
    EXPECT_EQ(apiErr->StatusCode, c.status) << c.name;
  }
}

// A cancelled wait ends the load with the older list, marked as a failed refresh.
TEST_F(ServerOpsTest, CancelledWaitFallsBackToTheOlderList) {
  serve(200, serversBody({"a", "b"}));
  ASSERT_TRUE(app_->LoadServers(base::Background(), false, false));
  serve(503, "");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<base::OrderedJson> got = base::Fail(base::errors::New("unset"));
  std::thread t([&, ctx = ctx] { got = app_->LoadServers(ctx, true, true); });
  clock_.BlockUntil(1);
  cancel();
  t.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ((*got)["stale"], true);
  EXPECT_EQ((*got)["refreshFailed"], true);
  EXPECT_EQ(rows(*got), 2u);
}

TEST_F(ServerOpsTest, EmptyAnswersArePendingThenConfirmedAndANonEmptyOneResets) {
  serve(200, serversBody({"a", "b"}));
  ASSERT_TRUE(app_->LoadServers(base::Background(), false, false));
  serve(200, serversBody({}));
  auto first = app_->LoadServers(base::Background(), true, false);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["stale"], true);
  EXPECT_EQ((*first)["emptyPending"], true);
  EXPECT_EQ(rows(*first), 2u);
  auto second = app_->LoadServers(base::Background(), true, false);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["emptyConfirmed"], true);
  EXPECT_EQ(base::Dump((*second)["sections"]), "[]");
  EXPECT_FALSE(second->contains("stale"));
  serve(200, serversBody({"c"}));
  auto third = app_->LoadServers(base::Background(), true, false);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->contains("emptyPending"));
  EXPECT_FALSE(third->contains("emptyConfirmed"));
  EXPECT_EQ(firstID(*third), "c");
  serve(200, serversBody({}));
  auto again = app_->LoadServers(base::Background(), true, false);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["emptyPending"], true) << "the count starts again";
}

// Front-end loads reuse a list for 30 s, the connect flow's lookups for 300 s; a sign-in drops
// the list and fetches the new account's own at once.
TEST_F(ServerOpsTest, ReuseIsBoundToTimeAndUser) {
  serve(200, serversBody({"guest-list"}));
  ASSERT_TRUE(app_->LoadServers(base::Background(), false, false));
  clock_.Advance(29s);
  ASSERT_TRUE(app_->LoadServers(base::Background(), false, false));
  EXPECT_EQ(fetches(), 1u);
  clock_.Advance(2s);
  ASSERT_TRUE(app_->LoadServers(base::Background(), false, false));
  EXPECT_EQ(fetches(), 2u);
  clock_.Advance(250s);
  ASSERT_TRUE(app_->QuickConnectTarget(base::Background()));
  EXPECT_EQ(fetches(), 2u);
  clock_.Advance(60s);
  ASSERT_TRUE(app_->QuickConnectTarget(base::Background()));
  EXPECT_EQ(fetches(), 3u);

  serve(200, serversBody({"ann-list"}));
  ASSERT_TRUE(app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456"));
  EXPECT_EQ(fetches(), 4u) << "the new session's list is fetched at sign-in";
  ASSERT_TRUE(app_->Servers().current());
  EXPECT_EQ(app_->Servers().current()->userID, "u-1");
  auto list = app_->LoadServers(base::Background(), false, false);
  ASSERT_TRUE(list);
  EXPECT_EQ(firstID(*list), "ann-list");
  EXPECT_EQ(fetches(), 4u);
}

// A fetch begun for the guest that ends after the sign-in is neither shown nor cached as the
// new account's list.
TEST_F(ServerOpsTest, FetchStraddlingASignInIsDropped) {
  base::Signal release;
  std::atomic<bool> guestArrived{false};
  fb_.OnRequest("GET", std::string(kServersPath), [&](const tools::LoggedRequest& r) {
    if (r.Header("Authorization") == "Bearer email-tok") return tools::Reply::Json(200, serversBody({"ann-list"}));
    tools::Reply held = tools::Reply::Json(200, serversBody({"guest-list"}));
    held.hold = release;
    guestArrived = true;
    return held;
  });
  base::Result<base::OrderedJson> guest = base::Fail(base::errors::New("unset"));
  std::thread t([&] { guest = app_->LoadServers(base::Background(), true, false); });
  ASSERT_TRUE(fb_.WaitForRequests(1, 5s));
  ASSERT_TRUE(app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456"));
  release.Fire();
  t.join();
  EXPECT_TRUE(guestArrived);
  // The guest's load ends as a failed refresh, showing the list now published.
  ASSERT_TRUE(guest) << guest.error();
  EXPECT_EQ((*guest)["refreshFailed"], true);
  EXPECT_EQ(firstID(*guest), "ann-list");

  auto cached = app_->GetCachedServers();
  EXPECT_EQ(firstID(cached), "ann-list");
  auto file = base::ReadFile(dir_.data() + "/servers-cache.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find(R"("userId":"u-1")"), std::string::npos);
  EXPECT_EQ(file->find("guest-list"), std::string::npos);
}

// The cache file is the account's and the channel's: a cold start of the same channel shows it
// marked stale, another channel does not; a failed lookup of the quick-connect target is its
// error even with a list in memory.
TEST_F(ServerOpsTest, CacheFileAcrossStartsAndQuickConnectFailure) {
  serve(200, serversBody({"a"}));
  ASSERT_TRUE(app_->LoadServers(base::Background(), false, false));
  auto cold = newApp("test");
  auto fromFile = cold->GetCachedServers();
  EXPECT_EQ(fromFile["stale"], true);
  EXPECT_EQ(firstID(fromFile), "a");
  cold.reset();
  EXPECT_EQ(rows(newApp("dev")->GetCachedServers()), 0u);

  clock_.Advance(301s);
  serve(503, "");
  auto q = app_->QuickConnectTarget(base::Background());
  ASSERT_FALSE(q);
  ASSERT_TRUE(api::AsAPIError(q.error()));
  EXPECT_EQ(api::AsAPIError(q.error())->StatusCode, 503);
  EXPECT_TRUE(app_->Servers().current());
}

// An answer's network access reaches the account's traffic state; a language change expires
// the list without hiding it; free shared servers switched off leave the list without them.
TEST_F(ServerOpsTest, NetworkAccessLanguageAndFreeSharedSwitch) {
  fb_.On("GET", "/api/v1/client/traffic-state",
         tools::Reply::Json(200, R"({"traffic_used":5,"traffic_limit":10,"state_version":3})"));
  fb_.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{"free_shared_nodes_enabled":true}})"));
  app_->RefreshAppConfig(base::Background());
  ASSERT_TRUE(app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456"));
  ASSERT_TRUE(app_->Traffic().Current().second);

  std::string body = serversBody({"a"}, R"({"network_access":{"allowed":true,"mode":"full","shared_nodes_allowed":true}})");
  auto doc = base::Parse(body).value();
  doc["servers"].push_back({{"id", "free-1"},
                            {"name", "Free"},
                            {"country_code", "JP"},
                            {"protocols", {{{"protocol", "vless"}, {"node_id", "free-1"}, {"status", "online"}}}},
                            {"display", {{"schema_version", 1}, {"category", "free_shared"},
                                         {"section_key", "free_shared_nodes"}}}});
  serve(200, base::Dump(doc));
  auto list = app_->LoadServers(base::Background(), true, false);
  ASSERT_TRUE(list);
  EXPECT_EQ(rows(*list), 2u);
  auto [state, present] = app_->Traffic().Current();
  ASSERT_TRUE(present);
  ASSERT_TRUE(state.NetworkAccess);
  EXPECT_EQ(state.NetworkAccess->Mode, "full");
  EXPECT_EQ(state.TrafficUsed, 5);

  auto settings = app_->GetDesktopSettings(base::Background());
  ASSERT_TRUE(settings);
  settings->Language = settings->Language == "zh" ? "en" : "zh";
  const size_t before = fetches();
  ASSERT_TRUE(app_->SaveDesktopSettings(base::Background(), *settings));
  EXPECT_EQ(rows(app_->GetCachedServers()), 2u);
  EXPECT_EQ(app_->GetCachedServers()["fetchedAt"], "");
  ASSERT_TRUE(app_->LoadServers(base::Background(), false, false));
  EXPECT_EQ(fetches(), before + 1) << "an expired list is fetched again at once";

  app_->SetSelectedNode("free-1");
  EXPECT_EQ(app_->Servers().current()->selectedShared, "free-1");
  fb_.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{"free_shared_nodes_enabled":false}})"));
  app_->RefreshAppConfig(base::Background());
  auto reduced = app_->GetCachedServers();
  EXPECT_EQ(rows(reduced), 1u);
  EXPECT_EQ(reduced["freeSharedNodesEnabled"], false);
  EXPECT_EQ(app_->Servers().current()->selectedShared, "");
}

}  // namespace
}  // namespace ormel::desktop
