/*
 * Runs SessionStore against real files in a temporary folder, with a ProtectedTokenStore for the
 * token, and checks what login, payment binding and clearing leave on disk. Each fixture test has
 * a folder and a key folder of its own, so no session or token passes from one test to the next. A
 * base::Error is true when it holds a failure, so ASSERT_FALSE around a file call or Clear means
 * success, whereas a Result is true on success. The last test needs no files and checks the
 * Session predicates alone.
 */
#include "internal/auth/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"

namespace ormel::auth {
namespace {

using base::Background;

// Builds a reply with the user filled in but no Device or MergeStatus; tests that need those add
// them. While is_guest is nullopt, SaveLogin falls back to its own guest argument, so a test can
// tell the two sources apart.
api::LoginResponse login(std::string token, std::string user_id, std::string email,
                         std::optional<bool> is_guest = std::nullopt) {
  api::LoginResponse r;
  r.Token = std::move(token);
  r.User = api::UserInfo{};
  r.User->ID = std::move(user_id);
  r.User->Email = std::move(email);
  r.User->IsGuest = is_guest;
  return r;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Tokens and session.json share one data folder, which does not exist yet; the first save
    // creates it.
    tokens_ = NewTokenStore(dir_.data(), dir_.keys());
    store_ = std::make_unique<SessionStore>(dir_.file("session.json"), tokens_);
  }
  // A missing file gives a marker rather than "", so it cannot be mistaken for an empty file.
  std::string read(std::string_view name) {
    auto r = base::ReadFile(dir_.file(name));
    return r ? *r : "<missing>";
  }
  std::string token() {
    auto t = tokens_->LoadToken(Background());
    return t ? *t : "<error>";
  }

  // Declared first and so destroyed last: the folder is removed only after the fixture has let go
  // of both stores.
  testing::TempDir dir_;
  std::shared_ptr<ProtectedTokenStore> tokens_;
  std::unique_ptr<SessionStore> store_;
};

TEST_F(SessionStoreTest, SaveLoginWritesTheRecordAndTheLastEmail) {
  // The token has blanks around it and is_guest contradicts the guest argument below, so both the
  // trimming and the precedence show in the result.
  auto resp = login(" tok-1 ", "u-1", "Ann@Example.com", false);
  resp.Device = api::DeviceInfo{};
  resp.Device->ID = "srv-dev-9";
  resp.Device->DeviceID = "ignored-because-given";
  resp.MergeStatus = " merged ";
  auto s = store_->SaveLogin(Background(), resp, "dev-local", /*guest=*/true);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->IsGuest) << "the user's is_guest wins over the guest flag";
  // The text is compared whole, so the key order and the absence of payment_bound_email, left out
  // because it is false, are part of the check.
  EXPECT_EQ(read("session.json"),
            "{\n  \"is_logged_in\": true,\n  \"is_guest\": false,\n  \"user_id\": \"u-1\",\n"
            "  \"user_email\": \"Ann@Example.com\",\n  \"device_id\": \"dev-local\",\n"
            "  \"server_device_id\": \"srv-dev-9\",\n  \"merge_status\": \"merged\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(dir_.file("session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read("last-login-email.txt"), "Ann@Example.com");
  EXPECT_EQ(token(), "tok-1");

  auto loaded = store_->Load(Background());
  ASSERT_TRUE(loaded) << loaded.error();
  // Equality covers Dirty too, which is not stored; it is false on both sides because the session
  // file exists.
  EXPECT_EQ(*loaded, *s);
  EXPECT_EQ(store_->LastEmail(), "Ann@Example.com");
}

TEST_F(SessionStoreTest, SaveLoginGuestTakesTheResponseDeviceIDAndKeepsNoEmail) {
  auto resp = login("tok", "u-g", "dev123@koravi.local");
  resp.Device = api::DeviceInfo{};
  resp.Device->DeviceID = "from-backend";
  // The reply has no is_guest and the device argument is empty, so the guest argument and the
  // reply's DeviceID decide.
  auto s = store_->SaveLogin(Background(), resp, "", true);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->IsGuest);
  EXPECT_EQ(s->DeviceID, "from-backend");
  EXPECT_FALSE(s->HasVerifiedEmail());
  EXPECT_FALSE(base::Exists(dir_.file("last-login-email.txt")));
}

TEST_F(SessionStoreTest, SaveLoginWithoutTokenWritesNothing) {
  // A token of blanks is empty once trimmed, and SaveLogin checks that before it touches the token
  // store or the session file.
  auto s = store_->SaveLogin(Background(), login("  ", "u", "a@b.example"), "d", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "login response missing token");
  EXPECT_FALSE(store_->Exists());
  EXPECT_FALSE(tokens_->HasToken());
}

// The session file cannot be written: the token of the new account must not stay in effect
// under the old account's record.
TEST_F(SessionStoreTest, FailedSessionWritePutsThePreviousTokenBack) {
  ASSERT_TRUE(store_->SaveLogin(Background(), login("guest-tok", "g-1", ""), "d", true));
  ASSERT_FALSE(base::Remove(dir_.file("session.json")));
  // The token save still succeeds and the session write fails after it, which is the one point
  // where there is a token to undo.
  ASSERT_FALSE(base::MkdirAll(dir_.file("session.json")));  // a folder in its place
  auto s = store_->SaveLogin(Background(), login("email-tok", "u-2", "b@c.example"), "d", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(token(), "guest-tok");
  // The first login had no address and the second returned before saveLastEmail, so nothing has
  // written this file.
  EXPECT_FALSE(base::Exists(dir_.file("last-login-email.txt")));

  // With no token before, none is left behind.
  ASSERT_FALSE(tokens_->ClearToken(Background()));
  // Here the previous token is "", which SaveToken would refuse, so SaveLogin undoes its save with
  // ClearToken instead.
  ASSERT_FALSE(store_->SaveLogin(Background(), login("email-tok", "u-2", "b@c.example"), "d", false));
  EXPECT_FALSE(tokens_->HasToken());
}

TEST_F(SessionStoreTest, LoadTakesLoggedInFromTheTokenAndMarksDirtyState) {
  ASSERT_FALSE(base::MkdirAll(dir_.data()));
  // The file claims a login, so only the missing token can turn the flag false; the unknown key
  // "x" must not make the load fail.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.file("session.json"), R"({"is_logged_in": true, "user_id": "u", "x": 1})"));
  auto s = store_->Load(Background());
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->IsLoggedIn) << "no token, so not logged in whatever the file says";
  EXPECT_EQ(s->UserID, "u");
  EXPECT_FALSE(s->Dirty);

  ASSERT_FALSE(base::Remove(dir_.file("session.json")));
  ASSERT_FALSE(tokens_->SaveToken(Background(), "orphan"));
  s = store_->Load(Background());
  ASSERT_TRUE(s) << s.error();
  // Without a session file Load returns a default record with only Dirty set, so a stored token
  // alone is not a login.
  EXPECT_FALSE(s->IsLoggedIn);
  EXPECT_TRUE(s->Dirty);
  EXPECT_EQ(s->UserID, "");
}

TEST_F(SessionStoreTest, LoadRefusesABadFile) {
  ASSERT_FALSE(base::MkdirAll(dir_.data()));
  // In turn: a byte-order mark before valid JSON, broken JSON, a string where a bool belongs, and
  // an array where an object belongs.
  for (const char* body : {"\xEF\xBB\xBF{\"is_guest\": true}", "{not json", R"({"is_guest": "yes"})", "[1]"}) {
    ASSERT_FALSE(base::WriteFileAtomic(dir_.file("session.json"), body));
    EXPECT_FALSE(store_->Load(Background())) << body;
  }
}

TEST_F(SessionStoreTest, GuestTokenOnlyForGuestsAndPaymentBoundSessions) {
  struct Case {
    const char* name;
    std::string email;
    bool guest;
    bool pay;
    std::string want;
  };
  // In the third row the real address makes HasVerifiedEmail true, so even a guest gets no token.
  // In the last row PaymentBoundEmail is enough by itself, although IsGuest is false. The capitals
  // in the first row check that the domain is matched without regard to case.
  std::vector<Case> cases = {
      {"guest with placeholder", "x@KORAVI.local", true, false, "t"},
      {"guest without e-mail", "", true, false, "t"},
      {"guest with real e-mail", "real@example.com", true, false, ""},
      {"e-mail account", "real@example.com", false, false, ""},
      {"payment-bound", "real@example.com", false, true, "t"},
  };
  for (const auto& c : cases) {
    // SaveLogin builds its record anew, so PaymentBoundEmail is false at the start of each row.
    ASSERT_TRUE(store_->SaveLogin(Background(), login("t", "u", c.email, c.guest), "d", c.guest));
    if (c.pay) {
      ASSERT_TRUE(store_->MarkPaymentBound(Background(), c.email));
    }
    auto got = store_->GuestToken(Background());
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  ASSERT_FALSE(store_->Clear(Background()));
  EXPECT_EQ(*store_->GuestToken(Background()), "");
}

TEST_F(SessionStoreTest, MarkPaymentBound) {
  // The address has to be acceptable here: it is checked before the session, and a bad one would
  // give the other message.
  auto e = store_->MarkPaymentBound(Background(), "Pay@Example.com");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "no local session to update");

  ASSERT_TRUE(store_->SaveLogin(Background(), login("t", "g", "g@koravi.local", true), "d", true));
  for (const char* bad : {"  ", "someone@Koravi.Local"}) {
    auto r = store_->MarkPaymentBound(Background(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "payment bound email is required");
  }
  auto s = store_->MarkPaymentBound(Background(), " Pay@Example.com ");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->IsGuest);
  EXPECT_TRUE(s->PaymentBoundEmail);
  EXPECT_EQ(s->UserEmail, "Pay@Example.com");
  EXPECT_EQ(store_->LastEmail(), "Pay@Example.com");
  // The returned record must equal what a fresh load gives, so the change has reached the disk.
  EXPECT_EQ(*store_->Load(Background()), *s);
}

TEST_F(SessionStoreTest, ClearKeepsTheLastEmail) {
  ASSERT_TRUE(store_->SaveLogin(Background(), login("t", "u", "a@example.com", false), "d", false));
  ASSERT_FALSE(store_->Clear(Background()));
  EXPECT_FALSE(store_->Exists());
  EXPECT_FALSE(tokens_->HasToken());
  EXPECT_EQ(store_->LastEmail(), "a@example.com");
  EXPECT_FALSE(store_->Clear(Background())) << "clearing twice is fine";
  ASSERT_FALSE(store_->ClearLastEmail());
  EXPECT_EQ(store_->LastEmail(), "");
  EXPECT_FALSE(store_->ClearLastEmail());
}

TEST(SessionPredicates, VerifiedEmail) {
  struct Case {
    std::string email;
    bool verified;
  };
  // The last row has the placeholder name before the at sign, which does not count, since only the
  // end of the address is compared.
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"   ", false},
                                         {"d1@koravi.local", false},
                                         {" D1@Koravi.LOCAL ", false},
                                         {"a@example.com", true},
                                         {"koravi.local@example.com", true}}) {
    Session s;
    s.UserEmail = c.email;
    EXPECT_EQ(s.HasVerifiedEmail(), c.verified) << c.email;
    EXPECT_EQ(s.CanRepairAsGuest(), !c.verified) << c.email;
  }
}

}  // namespace
}  // namespace ormel::auth
