/*
 * Checks LoginManager from three sides: the session it returns, the token left in the store and
 * the requests that reached the fake backend. AccountFixture supplies the manager together with
 * its stores and the backend. Each test gets a new fixture object, so its request log starts
 * empty, but the logins within one test build on each other and their order matters.
 */
#include "internal/app/login_manager.h"

#include <gtest/gtest.h>

#include "internal/app/testing/account_fixture.h"

namespace ormel::app {
namespace {

using base::Background;

class LoginManagerTest : public ::testing::Test, protected testing::AccountFixture {
 protected:
  // An empty address stops the test here, before login_ is used without a backend behind it.
  void SetUp() override { ASSERT_FALSE(url_.empty()); }
};

TEST_F(LoginManagerTest, GuestRegistrationStoresTheGuestSession) {
  auto s = login_->RegisterGuest(Background());
  ASSERT_TRUE(s) << s.error();
  // The expected identifier is read from the device store, not written out, and must be the same
  // in the session, the header and the body. The server's own identifier is kept in a separate
  // field.
  auto id = devices_->DeviceID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(s->IsLoggedIn);
  EXPECT_TRUE(s->IsGuest);
  EXPECT_EQ(s->DeviceID, *id);
  EXPECT_EQ(s->ServerDeviceID, "srv-1");
  EXPECT_EQ(token(), "guest-1");
  auto reqs = fb_.RequestsFor("POST", "/api/v1/client/register");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Device-Id"), *id);
  EXPECT_EQ((*base::Parse(reqs[0].body))["device_id"], *id);
}

TEST_F(LoginManagerTest, InputAndDeviceIdentifierAreCheckedBeforeAnyRequest) {
  auto blank = login_->RequestCode(Background(), "  \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "email is required");
  auto noCode = login_->VerifyCode(Background(), "ann@example.com", " ");
  ASSERT_FALSE(noCode);
  EXPECT_EQ(noCode.error().Message(), "code is required");

  // The provider succeeds but returns only blanks, which exercises the check after trimming and
  // not the path for a failing provider. The empty version shows the default at the same time.
  LoginManager blankID(api::NewAuthService(client_, testing::kTestIdentity), store_,
                       [](const base::Context&) -> base::Result<std::string> { return std::string("   "); }, "");
  EXPECT_EQ(blankID.AppVersion(), "0.1.0");
  // These are the operations that need an identifier, called with otherwise valid input so that
  // nothing else can cause the error.
  std::vector<base::Error> errs = {
      blankID.RegisterGuest(Background()).error(),
      blankID.RequestCode(Background(), "ann@example.com").error(),
      blankID.ResendCode(Background(), "ann@example.com").error(),
      blankID.VerifyCode(Background(), "ann@example.com", "123456").error(),
      blankID.RenewSession(Background()).error(),
  };
  for (const auto& e : errs) EXPECT_EQ(e.Message(), "device id is unavailable");
  // The log is never cleared in this test, so this also covers the blank address and the blank
  // code above.
  EXPECT_TRUE(fb_.Requests().empty());
}

TEST_F(LoginManagerTest, CodeRequestsSendTheTrimmedAddressAndStoreNothing) {
  auto r = login_->RequestCode(Background(), " ann@example.com ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ResendAfter, 60);
  auto again = login_->ResendCode(Background(), "ann@example.com");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->Message, "again");
  // at() throws when no request was recorded, so a missing request fails the test instead of
  // reading past the end.
  auto body = base::Parse(fb_.RequestsFor("POST", "/api/v1/auth/request-code").at(0).body);
  EXPECT_EQ((*body)["email"], "ann@example.com");
  EXPECT_EQ((*body)["purpose"], "login");
  // Asking for a code is not a login: neither a session nor a token may exist yet.
  EXPECT_FALSE(store_->Exists());
  EXPECT_FALSE(tokens_->HasToken());
}

// The stored guest's token goes along so that the backend can merge the guest; an e-mail
// session's does not.
TEST_F(LoginManagerTest, VerifyCodeSendsOnlyAGuestToken) {
  // Puts "guest-1" into the store, which the first verification must send along and then replace
  // with "email-tok".
  ASSERT_TRUE(login_->RegisterGuest(Background()));
  auto s = login_->VerifyCode(Background(), "ann@example.com", "123456");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->IsGuest);
  EXPECT_EQ(s->UserEmail, "ann@example.com");
  EXPECT_EQ(login_->LastEmail(), "ann@example.com");
  EXPECT_EQ(token(), "email-tok");

  // The same call again, now with an e-mail session stored, so that the two requests differ only
  // in whose token was there before.
  ASSERT_TRUE(login_->VerifyCode(Background(), "ann@example.com", "123456"));
  auto reqs = fb_.RequestsFor("POST", "/api/v1/auth/verify-code");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer guest-1");
  // The header must be absent altogether, not merely different from the guest's.
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_EQ((*base::Parse(reqs[0].body))["app_version"], "2.0.0");

  auto bad = login_->VerifyCode(Background(), "ann@example.com", "000000");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(api::AsAPIError(bad.error()));
  EXPECT_EQ(token(), "email-tok") << "a refused code changes nothing";
}

TEST_F(LoginManagerTest, RenewalWithoutUserKeepsTheStoredUser) {
  ASSERT_TRUE(login_->VerifyCode(Background(), "ann@example.com", "123456"));
  // The user id and address expected below come from the session stored by the sign-in above.
  auto s = login_->RenewSession(Background());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->UserID, "u-1");
  EXPECT_EQ(s->UserEmail, "ann@example.com");
  EXPECT_FALSE(s->IsGuest);
  EXPECT_EQ(token(), "renewed-1");
  // The renewal is sent with the old token, while the store holds "renewed-1" afterwards.
  EXPECT_EQ(fb_.RequestsFor("POST", "/api/v1/client/session/renew").at(0).Header("Authorization"),
            "Bearer email-tok");
}

}  // namespace
}  // namespace ormel::app
