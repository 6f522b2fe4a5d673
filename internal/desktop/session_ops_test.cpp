// The front end's session operations on the App's coordinator against a loopback fake backend.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/sync.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/testing/server_list.h"
#include "internal/desktop/testing/test_app.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop {
namespace {

class SessionOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = fb_.AddListener().value_or("");
    ASSERT_FALSE(url_.empty());
    testing::ServeAccounts(fb_, registered_);
    AppSeams seams;
    seams.stopTunnel = [this](const base::Context&, const std::string& trigger, const std::string& reason) {
      std::lock_guard lk(mu_);
      stops_.push_back(trigger + "/" + reason);
      return base::Error{};
    };
    seams.tunnelActive = [this](const base::Context&) { return tunnelActive_.load(); };
    app_ = testing::NewAppForTests(
        {.dataDir = dir_.data(), .baseURLs = {url_}, .keyDir = dir_.root() + "/keys", .seams = seams});
  }
  void TearDown() override { fb_.Stop(); }

  std::vector<std::string> stops() {
    std::lock_guard lk(mu_);
    return stops_;
  }
  void signIn() {
    auto s = app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456");
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_EQ(s->UserID, "u-1");
    std::lock_guard lk(mu_);
    stops_.clear();
  }
  std::string diagnostics() {
    auto t = base::ReadFile(app_->Diagnostics().Path());
    return t ? *t : std::string();
  }

  tools::FakeBackend fb_;
  std::string url_;
  auth::testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::atomic<int> registered_{0};
  std::atomic<bool> tunnelActive_{false};
  std::mutex mu_;
  std::vector<std::string> stops_;
};

TEST_F(SessionOpsTest, StateBeforeRestoreThenAGuestSessionWhoseDeletionSendsNothing) {
  SessionStateOutput st = app_->GetSessionState();
  EXPECT_EQ(st.Phase, "login_required");
  EXPECT_EQ(st.Generation, 1u);
  base::OrderedJson j = st;
  EXPECT_EQ(base::Dump(j), R"({"phase":"login_required","session":{"isLoggedIn":false,"isGuest":false,)"
                           R"("hasEmail":false},"generation":1,"failures":0})");

  auto restored = app_->RestoreSession(base::Background());
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_FALSE(restored->IsLoggedIn);

  auto [guest, err] = app_->EnsureSession(base::Background());
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(guest.IsGuest);
  EXPECT_EQ(guest.UserID, "g-1");
  EXPECT_FALSE(guest.HasEmail);

  fb_.ClearLog();
  auto [same, delErr] = app_->DeleteAccount(base::Background());
  EXPECT_FALSE(delErr) << delErr;
  EXPECT_EQ(same, guest);
  EXPECT_TRUE(fb_.Requests().empty());
  EXPECT_TRUE(stops().empty());
}

// A wrong code is the backend's error; the guest session and the tunnel stay as they were.
TEST_F(SessionOpsTest, AWrongCodeLeavesTheSessionAndTheTunnel) {
  fb_.On("POST", "/api/v1/auth/verify-code", tools::Reply::Json(400, R"({"error":"invalid code"})"));
  ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
  const auth::Session before = app_->Session().Current();
  tunnelActive_ = true;
  auto r = app_->VerifyLoginCode(base::Background(), "ann@example.com", "000000");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(translate(r.error()).Kind, "");
  EXPECT_EQ(app_->Session().Current(), before);
  EXPECT_TRUE(stops().empty());
}

// Signing in over an active tunnel stops it as an account switch; logging out stops it as a
// session reset of the user, and the stop precedes the empty session.
TEST_F(SessionOpsTest, SignInOverATunnelAndLogout) {
  tunnelActive_ = true;
  auto s = app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->UserEmail, "ann@example.com");
  EXPECT_TRUE(s->HasEmail);
  EXPECT_EQ(stops(), std::vector<std::string>{"account-switch/user"});

  auto [out, err] = app_->Logout(base::Background());
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(out, SessionOutput{});
  EXPECT_EQ(stops(), (std::vector<std::string>{"account-switch/user", "session-reset/user"}));
  EXPECT_EQ(app_->GetSessionState().Phase, "login_required");
}

TEST_F(SessionOpsTest, BlankPasswordSendsNothing) {
  signIn();
  fb_.ClearLog();
  EXPECT_FALSE(app_->ChangePassword(base::Background(), "  \t "));
  EXPECT_TRUE(fb_.Requests().empty());
}

// The deletion of an e-mail account stops the tunnel, deletes, logs out and ends in a guest,
// writing each stage to the diagnostics log.
TEST_F(SessionOpsTest, DeletionEndsInAGuest) {
  signIn();
  fb_.On("DELETE", "/api/v1/user/profile", tools::Reply::Json(200, "{}"));
  auto [s, err] = app_->DeleteAccount(base::Background());
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(s.IsGuest);
  EXPECT_EQ(s.UserID, "g-1");
  EXPECT_EQ(fb_.CountFor("DELETE", "/api/v1/user/profile"), 1u);
  // Its own stop and the one of the logout's reset.
  EXPECT_EQ(stops(), (std::vector<std::string>{"session-reset/user", "session-reset/user"}));
  std::string log = diagnostics();
  for (const char* stage : {"stop_tunnel", "delete_request", "logout", "register_guest"}) {
    EXPECT_NE(log.find(std::string(R"("stage":")") + stage + "\""), std::string::npos) << stage << "\n" << log;
  }
}

// The backend completed the deletion while the session changed under it (here: a logout in
// the meantime); the deletion counts as done and still ends in a guest.
TEST_F(SessionOpsTest, ACompletedStaleDeletionEndsInAGuest) {
  signIn();
  fb_.OnRequest("DELETE", "/api/v1/user/profile", [this](const tools::LoggedRequest&) {
    EXPECT_TRUE(app_->Session().Logout(base::Background()).has_value());
    return tools::Reply::Json(200, "{}");
  });
  auto [s, err] = app_->DeleteAccount(base::Background());
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(s.IsGuest);
  EXPECT_EQ(app_->Session().Current().UserID, s.UserID);
  EXPECT_NE(diagnostics().find(R"("stage":"delete_superseded")"), std::string::npos);
}

// Runs call on a thread of its own and waits for its answer. An answer that waited for the held
// follow-ups would come only once the gate opens: after a minute the gate is opened so that the
// call ends, and the test fails rather than hangs.
template <typename F>
auto answerWhileHeld(const base::Signal& gate, F call) {
  auto answer = std::async(std::launch::async, std::move(call));
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited for its follow-ups";
    gate.Fire();
  }
  return answer.get();
}

// Waits on the real clock, at most a minute, for what the follow-ups' own task does.
bool eventually(const std::function<bool()>& done) {
  const base::Time until = base::RealClock().Now().Add(std::chrono::seconds(60));
  while (!done()) {
    if (!base::RealClock().Now().Before(until)) return false;
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
  }
  return true;
}

// A new session answers once it exists, while the backend holds every fetch that follows it;
// the fetches are made all the same and take effect once answered, and a sign-in meanwhile
// does not wait either.
TEST_F(SessionOpsTest, ASessionAnswersWithoutWaitingForItsFollowUps) {
  base::Signal gate;
  auto held = [&](std::string body) {
    tools::Reply r = tools::Reply::Json(200, std::move(body));
    r.hold = gate;
    return r;
  };
  fb_.On("GET", std::string(testing::kServersPath), held(testing::serversBody({"n1"})));
  fb_.On("GET", "/api/v1/client/traffic-state", held(R"({"traffic_used":5,"traffic_limit":100,"state_version":4})"));
  fb_.On("GET", "/api/v1/client/config", held("{}"));
  auto serversWith = [&](const std::string& token) {
    for (const auto& r : fb_.RequestsFor("GET", testing::kServersPath)) {
      if (r.Header("Authorization") == "Bearer " + token) return true;
    }
    return false;
  };

  auto [guest, err] = answerWhileHeld(gate, [&] { return app_->ContinueAsGuest(base::Background()); });
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(guest.UserID, "g-1");
  EXPECT_TRUE(eventually([&] { return serversWith("guest-1"); }));

  auto s = answerWhileHeld(gate, [&] { return app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456"); });
  ASSERT_TRUE(s) << s.error();

  gate.Fire();
  // The account's follow-ups end with its traffic state in force.
  EXPECT_TRUE(eventually([&] { return app_->Traffic().Current().first.StateVersion == 4; }));
  EXPECT_EQ(app_->Traffic().Current().first.TrafficUsed, 5);
  EXPECT_TRUE(serversWith("email-tok"));
}

// A sign-in through the bound table by its identifier, and the session's record as JSON.
TEST_F(SessionOpsTest, SignInThroughTheBoundTable) {
  auto r = Dispatch(*app_, base::Background(), BindingID("VerifyLoginCode"), R"(["ann@example.com","123456"])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, R"({"isLoggedIn":true,"isGuest":false,"userId":"u-1","userEmail":"ann@example.com",)"
                R"("deviceId":")" + app_->Session().Current().DeviceID + R"(","hasEmail":true})");
  auto state = Dispatch(*app_, base::Background(), BindingID("GetSessionState"), "");
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->find(R"("phase":"ready")"), std::string::npos) << *state;
}

}  // namespace
}  // namespace ormel::desktop
