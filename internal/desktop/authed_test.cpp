// authed with the App's own session coordinator against a loopback fake backend.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop {
namespace {

api::Endpoint profileEndpoint() {
  api::Endpoint ep;
  ep.Path = "/client/profile";
  ep.RequiresAuth = true;
  return ep;
}

class AuthedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = fb_.AddListener().value_or("");
    ASSERT_FALSE(url_.empty());
    testing::ServeAccounts(fb_, registered_);
    fb_.OnRequest("GET", "/api/v1/client/profile", [this](const tools::LoggedRequest& r) {
      std::lock_guard lk(mu_);
      tokens_.push_back(r.Header("Authorization"));
      return profileReply_(r.Header("Authorization"));
    });
    seams_.policyStopTunnel = [this](const base::Context&, const std::string& reason) {
      std::lock_guard lk(mu_);
      stops_.push_back(reason);
    };
    seams_.stopTunnel = [this](const base::Context&, const std::string& trigger, const std::string& reason) {
      std::lock_guard lk(mu_);
      clearedReasons_.push_back(trigger + "/" + reason);
      return base::Error{};
    };
    app_ = testing::NewAppForTests(
        {.dataDir = dir_.data(), .baseURLs = {url_}, .keyDir = dir_.root() + "/keys", .seams = seams_});
  }
  void TearDown() override { fb_.Stop(); }

  void reply(std::function<tools::Reply(const std::string& auth)> fn) {
    std::lock_guard lk(mu_);
    profileReply_ = std::move(fn);
  }
  base::Error callProfile(app::EndpointClass cls = app::EndpointClass::Read) {
    return app_->authed(base::Background(), cls, [this](const base::Context& ctx) {
      return app_->APIClient()->Do(ctx, profileEndpoint(), api::MethodGet);
    });
  }
  std::vector<std::string> stops() {
    std::lock_guard lk(mu_);
    return stops_;
  }
  std::vector<std::string> tokens() {
    std::lock_guard lk(mu_);
    return tokens_;
  }
  void signInByEmail() {
    auto s = app_->Session().Login(base::Background(), "ann@example.com", "123456");
    ASSERT_TRUE(s.has_value()) << s.error();
  }
  std::string diagnostics() {
    auto t = base::ReadFile(app_->Diagnostics().Path());
    return t ? *t : std::string();
  }

  tools::FakeBackend fb_;
  std::string url_;
  auth::testing::TempDir dir_;
  AppSeams seams_;
  std::shared_ptr<App> app_;
  std::atomic<int> registered_{0};
  std::mutex mu_;
  std::function<tools::Reply(const std::string&)> profileReply_ = [](const std::string&) {
    return tools::Reply::Json(200, R"({"user":{"id":"x"}})");
  };
  std::vector<std::string> tokens_;
  std::vector<std::string> stops_;
  std::vector<std::string> clearedReasons_;
};

// A rejected guest token is repaired with a fresh guest and the call runs again on it; the
// reset of the old session sees the reason "session_expired", and the slot is empty afterwards.
TEST_F(AuthedTest, RebuiltRerunsTheCall) {
  reply([](const std::string& auth) {
    if (auth == "Bearer guest-2") return tools::Reply::Json(200, R"({"user":{"id":"g-2"}})");
    return tools::Reply::Json(401, R"({"error":"invalid or expired token"})");
  });
  EXPECT_FALSE(callProfile());
  EXPECT_EQ(tokens(), (std::vector<std::string>{"Bearer guest-1", "Bearer guest-2"}));
  EXPECT_EQ(registered_.load(), 2);
  EXPECT_TRUE(stops().empty());
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(clearedReasons_, std::vector<std::string>{"session-reset/session_expired"});
  }
  EXPECT_EQ(app_->takeSessionEndReason(), "user");
  EXPECT_EQ(app_->sessionGeneration(), app_->APIClient()->Generation());
}

// A 401 that the coordinator answers by renewing the e-mail session costs no connection.
TEST_F(AuthedTest, RenewedUnauthorisedStopsNothing) {
  signInByEmail();
  fb_.On("POST", "/api/v1/client/session/renew", tools::Reply::Json(200, R"({"token":"renewed-1"})"));
  reply([](const std::string& auth) {
    if (auth == "Bearer renewed-1") return tools::Reply::Json(200, R"({"user":{"id":"u-1"}})");
    return tools::Reply::Json(401, R"({"error":"invalid or expired token"})");
  });
  EXPECT_FALSE(callProfile());
  EXPECT_EQ(tokens(), (std::vector<std::string>{"Bearer email-tok", "Bearer renewed-1"}));
  EXPECT_TRUE(stops().empty());
  EXPECT_EQ(diagnostics().find("policy_stop"), std::string::npos);
}

TEST_F(AuthedTest, LoginRequiredTranslatesToThatKind) {
  signInByEmail();
  fb_.On("POST", "/api/v1/client/session/renew", tools::Reply::Json(401, R"({"error":"invalid or expired token"})"));
  reply([](const std::string&) { return tools::Reply::Json(401, R"({"error":"invalid or expired token"})"); });
  base::Error err = callProfile();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::errors::Is(err, app::ErrLoginRequired)) << err;
  EXPECT_EQ(translate(err).Kind, "login_required");
  EXPECT_TRUE(stops().empty());
}

// An account policy stops the tunnel with its reason, and the stop is recorded in the
// diagnostics log under "policy".
TEST_F(AuthedTest, PolicyKindsCallTheStopSeam) {
  reply([](const std::string&) { return tools::Reply::Json(403, R"({"code":"FAIR_USE_THROTTLED"})"); });
  base::Error err = callProfile();
  EXPECT_EQ(translate(err).Kind, "access_denied");
  reply([](const std::string&) { return tools::Reply::Json(402, R"({"error":"traffic_exceeded"})"); });
  EXPECT_EQ(translate(callProfile()).Kind, "traffic_exceeded");
  EXPECT_EQ(stops(), (std::vector<std::string>{"other", "quota_exceeded"}));
  std::string log = diagnostics();
  EXPECT_NE(log.find(R"("cat":"policy","event":"policy_stop","fields":{"kind":"access_denied","status":403})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("fields":{"kind":"traffic_exceeded","status":402})"), std::string::npos) << log;
  EXPECT_EQ(tokens().size(), 2u);  // nothing was repeated
}

// A refusal of one call (a checkout that needs a verified account) is not the connection's end.
TEST_F(AuthedTest, PlainForbiddenStopsNothing) {
  reply([](const std::string&) {
    return tools::Reply::Json(403, R"({"error":"verified persistent account required"})");
  });
  base::Error err = callProfile(app::EndpointClass::Write);
  EXPECT_EQ(translate(err).Kind, "forbidden");
  EXPECT_TRUE(stops().empty());
  EXPECT_EQ(tokens().size(), 1u);
}

// A 401 of a call made under an earlier session never undoes the sign-in that came after it:
// the coordinator learns the call's own generation.
TEST_F(AuthedTest, TheCallsGenerationReachesTheCoordinator) {
  int calls = 0;
  uint64_t before = 0;
  base::Error err = app_->authed(base::Background(), app::EndpointClass::Read, [&](const base::Context&) {
    if (++calls > 1) return base::Error();
    before = app_->sessionGeneration();
    // Another task repairs the session while this call is out.
    auto rebuilt = app_->Session().Rebuild(base::Background());
    EXPECT_TRUE(rebuilt.has_value());
    return api::decodeAPIError(401, nullptr, R"({"error":"invalid or expired token"})");
  });
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(calls, 2);
  EXPECT_GT(app_->sessionGeneration(), before);
  EXPECT_EQ(registered_.load(), 2);  // the first guest and the other task's; no third
  EXPECT_EQ(app_->Session().Current().UserID, "g-2");
  std::lock_guard lk(mu_);
  EXPECT_TRUE(clearedReasons_.empty());
}

// The auth class takes the session as it is: nothing is registered first.
TEST_F(AuthedTest, AuthClassEnsuresNoSession) {
  reply([](const std::string&) { return tools::Reply::Json(200, "{}"); });
  base::Error err = app_->authed(base::Background(), app::EndpointClass::Auth, [](const base::Context&) {
    return base::Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(registered_.load(), 0);
}

}  // namespace
}  // namespace ormel::desktop
