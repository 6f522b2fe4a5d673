/*
 * Drives a coordinator, with its stores on disk, against the fixture's fake backend. The tests
 * script replies by method and path with fb_.On, then check the returned session or error, the
 * phase, the generation, the stored token and the number of requests sent. Back-off and renewal
 * timing run on a FakeClock, and overlapping calls are ordered with held replies or a latch, not
 * with sleeps. EXPECT_FALSE or ASSERT_FALSE around a call that returns an Error means that the
 * call succeeded.
 */
#include "internal/app/session_coordinator.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/app/testing/account_fixture.h"
#include "internal/base/files.h"

namespace ormel::app {
namespace {

namespace errors = base::errors;
using base::Background;
using tools::Reply;
using namespace std::chrono_literals;

class SessionCoordinatorTest : public ::testing::Test, protected testing::AccountFixture {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty url_.
  void SetUp() override { ASSERT_FALSE(url_.empty()); }

  // An ASSERT in a helper returns from the helper only; the calling test goes on and depends on
  // its own checks.
  void signInByEmail() {
    auto s = coord_->Login(Background(), "ann@example.com", "123456");
    ASSERT_TRUE(s) << s.error();
  }
  size_t count(std::string_view method, std::string_view path) { return fb_.CountFor(method, path); }
};

// The generation starts at 1, a restore with nothing stored leaves it there, and the guest
// registration makes it 2. The second EnsureSession is answered from memory, which the single
// register request proves.
TEST_F(SessionCoordinatorTest, GuestSignInOnceAndThenNoRequest) {
  EXPECT_EQ(coord_->Generation(), 1u);
  EXPECT_EQ(coord_->State().phase, SessionPhase::LoginRequired);
  auto r = coord_->Restore(Background());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->IsLoggedIn);

  auto s = coord_->EnsureSession(Background());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->IsGuest);
  EXPECT_EQ(s->UserID, "g-1");
  EXPECT_EQ(coord_->Generation(), 2u);
  EXPECT_EQ(coord_->State().phase, SessionPhase::Ready);
  EXPECT_EQ(token(), "guest-1");
  EXPECT_EQ(rebuiltUsers(), std::vector<std::string>{"g-1"});

  ASSERT_TRUE(coord_->EnsureSession(Background()));
  EXPECT_EQ(count("POST", "/api/v1/client/register"), 1u);
  EXPECT_FALSE(callProfile(Background()));
}

TEST_F(SessionCoordinatorTest, RebuiltHookGetsALiveContextWithTheCallersValues) {
  // The guest rebuild ran under a flight context that was cancelled one line before the
  // hook, so every backend call the hook made failed with "context canceled".
  struct callerKey {
    using type = std::string;
  };
  bool called = false;
  // Both errors start out set, so the checks at the end fail unless the hook has overwritten them.
  base::Error hookCtxErr = errors::New("not called");
  base::Error hookCallErr = errors::New("not called");
  std::string value;
  onRebuilt_ = [&](const base::Context& ctx, const auth::Session&) {
    called = true;
    hookCtxErr = ctx.Err();
    value = ctx.Value<callerKey>().value_or("");
    // Goes further than reading ctx.Err: a request is sent with the hook's own context, and the
    // backend's count confirms that it arrived.
    hookCallErr = client_->Do(ctx, testing::ProfileEndpoint(), api::MethodGet);
  };
  auto s = coord_->EnsureSession(base::WithValue<callerKey>(Background(), "from the caller"));
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(called);
  EXPECT_FALSE(hookCtxErr) << hookCtxErr;
  EXPECT_EQ(value, "from the caller");
  EXPECT_FALSE(hookCallErr) << hookCallErr;
  EXPECT_EQ(count("GET", "/api/v1/client/profile"), 1u);
}

// With g = 2, the refused login raises the number to 3 and leaves it there. The accepted one makes
// it 4 at its start and 5 when the session is adopted, which is g + 3.
TEST_F(SessionCoordinatorTest, EmailCodeSignInRaisesTheGenerationTwiceAndMergesTheGuest) {
  ASSERT_TRUE(coord_->EnsureSession(Background()));
  const uint64_t g = coord_->Generation();

  auto bad = coord_->Login(Background(), "ann@example.com", "999999");
  ASSERT_FALSE(bad);
  EXPECT_EQ(coord_->Generation(), g + 1) << "a login attempt ends the old session's requests";
  EXPECT_EQ(coord_->Current().UserID, "g-1") << "a refused code keeps the session";
  EXPECT_EQ(coord_->State().phase, SessionPhase::Ready);

  // The spaces around the address are deliberate input; the state checked below shows it without
  // them.
  auto s = coord_->Login(Background(), " ann@example.com ", "123456");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(coord_->Generation(), g + 3);
  EXPECT_TRUE(s->HasVerifiedEmail());
  // The code is verified while the guest's token is still the stored one, so the request tells the
  // backend which guest is signing in.
  EXPECT_EQ(fb_.RequestsFor("POST", "/api/v1/auth/verify-code").back().Header("Authorization"), "Bearer guest-1");
  EXPECT_EQ(token(), "email-tok");
  EXPECT_EQ(rebuiltUsers().back(), "u-1");

  base::OrderedJson j = coord_->State();
  EXPECT_EQ(j["phase"], "ready");
  EXPECT_EQ(j["session"]["user_email"], "ann@example.com");
  EXPECT_EQ(j["generation"], g + 3);
  // The zero time means that no retry is pending. This key is always written, unlike the two that
  // are checked as absent below.
  EXPECT_EQ(j["nextRetryAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["lastEmail"], "ann@example.com");
  EXPECT_FALSE(j.contains("lastError"));
  EXPECT_FALSE(j.contains("loginReason"));
}

TEST_F(SessionCoordinatorTest, SessionIsRestoredAfterARestart) {
  signInByEmail();
  open();  // a new program start over the same data folder
  // The new coordinator counts from 1 again, since the generation lives in memory only.
  EXPECT_EQ(coord_->Generation(), 1u);
  auto s = coord_->Restore(Background());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->IsLoggedIn);
  EXPECT_EQ(s->UserEmail, "ann@example.com");
  EXPECT_EQ(coord_->State().phase, SessionPhase::Ready);
  EXPECT_EQ(coord_->Generation(), 1u) << "a restore keeps the generation";
  EXPECT_FALSE(callProfile(Background()));
  // Neither the e-mail sign-in nor the start after it may register a guest.
  EXPECT_EQ(count("POST", "/api/v1/client/register"), 0u);
}

TEST_F(SessionCoordinatorTest, TokenThatDoesNotDecryptRestoresAsSignedOut) {
  signInByEmail();
  // With another key folder the stored token can no longer be decrypted, while the session record
  // beside it can still be read.
  keyDir_ = {dir_.root() + "/another-users-keys"};
  open();
  auto s = coord_->Restore(Background());
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->IsLoggedIn);
  EXPECT_EQ(coord_->State().phase, SessionPhase::LoginRequired);
  // The record still names an e-mail account, so no guest is registered in its place.
  auto e = coord_->EnsureSession(Background());
  ASSERT_FALSE(e);
  EXPECT_TRUE(errors::Is(e.error(), ErrLoginRequired));
  EXPECT_EQ(count("POST", "/api/v1/client/register"), 0u);
}

TEST_F(SessionCoordinatorTest, TokenWithoutSessionRecordIsCleared) {
  // Saving only a token produces the state that Restore treats as dirty: a token with no session
  // record to go with it.
  ASSERT_FALSE(tokens_->SaveToken(Background(), "orphan"));
  auto s = coord_->Restore(Background());
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->IsLoggedIn);
  EXPECT_FALSE(tokens_->HasToken());
  EXPECT_EQ(diagLines(), std::vector<std::string>{"dirty session recovery: token present without metadata; clearing"});
}

// A renewal replaces the token but not the account, so unlike a guest repair it leaves the
// generation at g.
TEST_F(SessionCoordinatorTest, EmailSessionRenewalIsSingleFlightAndKeepsTheGeneration) {
  base::FakeClock clock;
  coord_->SetClock(clock);
  signInByEmail();
  const uint64_t g = coord_->Generation();
  setValid("changed-elsewhere");  // the backend no longer takes email-tok

  std::vector<AuthAction> actions;
  // One call covers the whole round: the 401, the renewal, and the repeat that succeeds with the
  // new token.
  EXPECT_FALSE(callProfile(Background(), &actions));
  EXPECT_EQ(actions, std::vector<AuthAction>{AuthAction::Rebuilt});
  EXPECT_EQ(token(), "renewed-1");
  EXPECT_EQ(coord_->Current().UserID, "u-1");
  EXPECT_EQ(coord_->Generation(), g);

  // Within 5 s of a renewal a further 401 is taken as answered by it.
  const base::Error err = api::decodeAPIError(401, nullptr, R"({"error":"invalid or expired token"})");
  EXPECT_EQ(coord_->HandleAuthError(Background(), err, EndpointClass::Write), AuthAction::Rebuilt);
  EXPECT_EQ(count("POST", "/api/v1/client/session/renew"), 1u);
  // The clock has stood still since the renewal, so the 401 above fell inside the 5 s window. Six
  // seconds more put the next one outside it, and a second renewal is sent.
  clock.Advance(6s);
  EXPECT_EQ(coord_->HandleAuthError(Background(), err, EndpointClass::Write), AuthAction::Rebuilt);
  EXPECT_EQ(count("POST", "/api/v1/client/session/renew"), 2u);
}

// Two refusals that both end in a login demand but must give different reasons: an expired e-mail
// session, and a guest whose e-mail address came from a payment.
TEST_F(SessionCoordinatorTest, RefusedRenewalRequiresALogin) {
  struct Case {
    const char* name;
    bool paymentBound;
    Reply reply;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"expired", false, Reply::Json(401, R"({"error":"invalid or expired token"})"), "session_expired"},
      {"payment-bound refused", true, Reply::Json(403, R"({"error":"session_renew_not_allowed"})"),
       "payment_email_confirmed_elsewhere"},
  };
  const base::Error err = api::decodeAPIError(401, nullptr, R"({"error":"invalid or expired token"})");
  for (const auto& c : cases) {
    fb_.On("POST", "/api/v1/client/session/renew", c.reply);
    if (c.paymentBound) {
      ASSERT_TRUE(coord_->EnsureSession(Background()));
      // The id must equal the current guest's, or the adoption returns false. The case before
      // ended by registering g-1, so EnsureSession adds nobody and the counter still gives g-1.
      auto adopted = coord_->AdoptPaymentBoundEmail(Background(), "g-" + std::to_string(registered_.load()),
                                                    "Pay@Example.com");
      ASSERT_TRUE(adopted && *adopted) << c.name;
      EXPECT_TRUE(coord_->Current().PaymentBoundEmail);
    } else {
      signInByEmail();
    }
    const uint64_t g = coord_->Generation();
    EXPECT_EQ(coord_->HandleAuthError(Background(), err, EndpointClass::Read), AuthAction::LoginRequired) << c.name;
    auto st = coord_->State();
    EXPECT_EQ(st.phase, SessionPhase::LoginRequired) << c.name;
    EXPECT_EQ(st.loginReason, c.reason) << c.name;
    // Only the clear raises the number, because a refused renewal is not followed by a guest
    // registration.
    EXPECT_EQ(st.generation, g + 1) << c.name;
    EXPECT_FALSE(tokens_->HasToken()) << c.name;
    auto again = coord_->EnsureSession(Background());
    EXPECT_TRUE(!again && errors::Is(again.error(), ErrLoginRequired)) << c.name;
    ASSERT_TRUE(coord_->ContinueAsGuest(Background())) << c.name;  // leaves it for the next case
  }
}

// Several requests of one guest session fail with 401 at once: one repair, one registration,
// and no request's late failure undoes the session another one's repair made.
TEST_F(SessionCoordinatorTest, ConcurrentUnauthorizedRequestsShareOneRepair) {
  ASSERT_TRUE(coord_->EnsureSession(Background()));
  const uint64_t g = coord_->Generation();
  // From here on the backend refuses guest-1, so the first call of each thread fails with a 401.
  setValid("revoked");

  constexpr int kCalls = 8;
  std::vector<base::Error> errs(kCalls);
  std::vector<AuthAction> actions(kCalls);
  std::latch allFailed(kCalls);
  {
    // The threads join when ts goes out of scope, so the results are read only after all of them
    // have ended. Each thread writes its own index, which needs no lock.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kCalls; ++i) {
      ts.emplace_back([&, i] {
        // Read before the call it describes. A number read after the failure could already belong
        // to another thread's repair.
        const uint64_t gen = coord_->Generation();
        base::Error err =
            client_->Do(api::WithExpectedGeneration(Background(), gen), testing::ProfileEndpoint(), api::MethodGet);
        allFailed.arrive_and_wait();  // every request has failed before any repair starts
        actions[i] = coord_->HandleAuthError(Background(), err, EndpointClass::Read, gen);
        errs[i] = callProfile(Background());
      });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(ActionName(actions[i]), "rebuilt") << i;
    EXPECT_FALSE(errs[i]) << errs[i];
  }
  EXPECT_EQ(registered_.load(), 2) << "one registration for all the failing requests";
  // The first thread through renewMu_ clears the session (g + 1) and registers guest-2 (g + 2).
  // The other seven then find a changed generation and a signed-in session, and report Rebuilt
  // without a request.
  EXPECT_EQ(coord_->Generation(), g + 2) << "one clear and one rebuild";
  EXPECT_EQ(token(), "guest-2");

  // A 401 that belongs to the earlier generation arrives late.
  const base::Error err = api::decodeAPIError(401, nullptr, R"({"error":"invalid or expired token"})");
  // Passing g marks the failure as older than the present session. Without it the error would
  // count against guest-2 and replace that session too.
  EXPECT_EQ(coord_->HandleAuthError(Background(), err, EndpointClass::Read, g), AuthAction::Rebuilt);
  EXPECT_EQ(registered_.load(), 2);
  EXPECT_EQ(token(), "guest-2");
  EXPECT_EQ(coord_->Generation(), g + 2);
}

TEST_F(SessionCoordinatorTest, SharedRebuildOutlivesItsFirstCallersContext) {
  base::Signal gate;
  Reply held = Reply::Json(200, R"({"token":"guest-held","user":{"id":"g-held","is_guest":true}})");
  // The reply is held back until the gate fires, which keeps the rebuild running for as long as
  // the test needs it.
  held.hold = gate;
  fb_.On("POST", "/api/v1/client/register", held);

  auto [ctx, cancel] = base::WithCancel(Background());
  base::Result<auth::Session> first, second;
  std::jthread a([&, c = ctx] { first = coord_->EnsureSession(c); });
  // Once the request has arrived the flight is under way, so the cancel below meets a rebuild in
  // progress and not one that has yet to start.
  ASSERT_TRUE(fb_.WaitForRequests(1, 5s));
  std::jthread b([&] { second = coord_->EnsureSession(Background()); });
  cancel();
  // Joined while the gate is still shut: the first caller must return although the registration
  // has not been answered.
  a.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), base::Canceled)) << first.error();

  gate.Fire();
  b.join();
  // Whether b joined the flight or came only after it had finished, it gets the guest from the one
  // registration.
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->UserID, "g-held");
  EXPECT_EQ(count("POST", "/api/v1/client/register"), 1u);
  EXPECT_EQ(coord_->State().phase, SessionPhase::Ready);
  EXPECT_EQ(token(), "guest-held");
}

TEST_F(SessionCoordinatorTest, LoginCancelsARunningRebuildWithoutCountingAFailure) {
  base::Signal gate;
  Reply held = Reply::Json(200, R"({"token":"guest-late","user":{"id":"g-late","is_guest":true}})");
  held.hold = gate;
  fb_.On("POST", "/api/v1/client/register", held);

  base::Result<auth::Session> rebuild;
  std::jthread t([&] { rebuild = coord_->EnsureSession(Background()); });
  ASSERT_TRUE(fb_.WaitForRequests(1, 5s));
  // Login needs lifecycleMu_, which the rebuild holds during its request. That Login returns with
  // the gate still shut shows that the cancellation ended the held request.
  auto s = coord_->Login(Background(), "ann@example.com", "123456");
  ASSERT_TRUE(s) << s.error();
  t.join();
  gate.Fire();
  ASSERT_FALSE(rebuild);
  auto st = coord_->State();
  // A cancelled flight ends as outdated and not as failed, so it adds nothing to the back-off.
  EXPECT_EQ(st.failures, 0);
  EXPECT_EQ(st.phase, SessionPhase::Ready);
  EXPECT_EQ(st.session.UserEmail, "ann@example.com");
  EXPECT_EQ(token(), "email-tok");
}

TEST_F(SessionCoordinatorTest, FailingRebuildsBackOffThenNeedAManualRetry) {
  base::FakeClock clock;
  coord_->SetClock(clock);
  fb_.On("POST", "/api/v1/client/register", Reply::Json(500, R"({"error":"boom"})"));
  // One wait for each of the first five failures; the sixth comes after the loop, as it leads to
  // another phase.
  const std::vector<base::Duration> waits = {1s, 2s, 5s, 15s, 60s};
  for (size_t i = 0; i < waits.size(); ++i) {
    auto r = coord_->EnsureSession(Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(api::AsAPIError(r.error())) << r.error();
    EXPECT_EQ(coord_->State().phase, SessionPhase::Rebuilding);
    EXPECT_EQ(coord_->State().failures, static_cast<int>(i + 1));
    // Stops 1 ms short of the allowed time to show the refusal, at 999 ms after the first failure.
    // The end of the loop adds the missing 1 ms, so the next round starts exactly on the boundary,
    // where an attempt is let through.
    clock.Advance(waits[i] - 1ms);
    auto early = coord_->EnsureSession(Background());
    ASSERT_FALSE(early);
    EXPECT_TRUE(errors::Is(early.error(), ErrSessionRebuildBackingOff)) << early.error();
    EXPECT_NE(early.error().Message().find(": retry at "), std::string::npos);
    EXPECT_EQ(count("POST", "/api/v1/client/register"), i + 1) << "no request while backing off";
    clock.Advance(1ms);
  }
  ASSERT_FALSE(coord_->EnsureSession(Background()));  // the sixth failure
  EXPECT_EQ(coord_->State().phase, SessionPhase::Error);
  // An hour is far beyond the longest wait of 60 s, so the refusal that follows comes from the
  // failure count and not from the clock.
  clock.Advance(1h);
  auto manual = coord_->EnsureSession(Background());
  ASSERT_FALSE(manual);
  EXPECT_TRUE(errors::Is(manual.error(), ErrSessionRebuildNeedsManualRetry));
  EXPECT_EQ(count("POST", "/api/v1/client/register"), 6u);

  fb_.On("POST", "/api/v1/client/register", Reply::Json(200, R"({"token":"guest-ok","user":{"id":"g-ok"}})"));
  // Succeeds without the clock moving, because the retry resets the count and the waiting time
  // before it asks for a session.
  auto ok = coord_->RetryNow(Background());
  ASSERT_TRUE(ok) << ok.error();
  auto st = coord_->State();
  EXPECT_EQ(st.phase, SessionPhase::Ready);
  EXPECT_EQ(st.failures, 0);
  EXPECT_TRUE(st.nextRetryAt.IsZero());
}

TEST_F(SessionCoordinatorTest, BackendDemandingAnEmailLoginStopsGuestRepair) {
  // This answer is taken as a demand for a login, not as a failed attempt that could be repeated
  // after a wait.
  fb_.On("POST", "/api/v1/client/register", Reply::Json(409, R"({"error":"email_login_required"})"));
  auto r = coord_->EnsureSession(Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrLoginRequired));
  EXPECT_EQ(coord_->State().loginReason, "email_login_required");
  // Refused without asking the backend again, as the single register request below shows.
  auto again = coord_->ContinueAsGuest(Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrLoginRequired));
  EXPECT_EQ(count("POST", "/api/v1/client/register"), 1u);
  // Signing in meets the backend's demand, and with that the reason is cleared.
  signInByEmail();
  EXPECT_EQ(coord_->State().loginReason, "");
}

// Logout raises the generation once, through its clear. ContinueAsGuest lifts the login demand,
// and the registration that follows raises it a second time.
TEST_F(SessionCoordinatorTest, LogoutRequiresALoginUntilContinueAsGuest) {
  ASSERT_TRUE(coord_->EnsureSession(Background()));
  const uint64_t g = coord_->Generation();
  auto out = coord_->Logout(Background());
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->IsLoggedIn);
  EXPECT_EQ(coord_->Generation(), g + 1);
  EXPECT_EQ(cleared_.load(), 1);
  EXPECT_FALSE(store_->Exists());
  auto r = coord_->EnsureSession(Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrLoginRequired));
  // The one request is the sign-in at the top of the test; EnsureSession after the logout sent
  // none.
  EXPECT_EQ(count("POST", "/api/v1/client/register"), 1u);

  auto guest = coord_->ContinueAsGuest(Background());
  ASSERT_TRUE(guest) << guest.error();
  EXPECT_EQ(coord_->Generation(), g + 2);
}

TEST_F(SessionCoordinatorTest, LoginWhoseSessionFileCannotBeWrittenKeepsTheOldSessionAndToken) {
  ASSERT_TRUE(coord_->EnsureSession(Background()));
  // A folder under the name of the session file makes the later write fail, although the backend
  // has accepted the code. Memory and token must then both still be the guest's.
  ASSERT_FALSE(base::Remove(dir_.file("session.json")));
  ASSERT_FALSE(base::MkdirAll(dir_.file("session.json")));
  auto s = coord_->Login(Background(), "ann@example.com", "123456");
  ASSERT_FALSE(s);
  EXPECT_EQ(coord_->Current().UserID, "g-1");
  EXPECT_EQ(token(), "guest-1") << "the new account's token is not left under the guest session";
}

// The table holds errors that must leave the session alone; the one repair, for a missing token,
// is tried after it.
TEST_F(SessionCoordinatorTest, HandleAuthErrorDecisions) {
  ASSERT_TRUE(coord_->EnsureSession(Background()));
  const auto e401 = [](const char* text) {
    return api::decodeAPIError(401, nullptr, std::string(R"({"error":")") + text + "\"}");
  };
  struct Case {
    const char* name;
    base::Error err;
    EndpointClass cls;
    AuthAction want;
  };
  std::vector<Case> cases = {
      {"no error", {}, EndpointClass::Read, AuthAction::None},
      {"stale", errors::Errorf("wrapped: {}", api::ErrStaleSession), EndpointClass::Read, AuthAction::Stale},
      {"auth class", e401("invalid or expired token"), EndpointClass::Auth, AuthAction::None},
      {"server error", api::decodeAPIError(500, nullptr, "{}"), EndpointClass::Write, AuthAction::None},
      {"header missing with a token", e401("authorization header required"), EndpointClass::Read,
       AuthAction::Diagnose},
  };
  const uint64_t g = coord_->Generation();
  // One session serves all the cases, which works only as long as none of them changes it. The
  // generation check after the loop confirms that.
  for (const auto& c : cases) {
    // Compared by name, so a mismatch prints a readable word and not the enum's raw value.
    EXPECT_EQ(ActionName(coord_->HandleAuthError(Background(), c.err, c.cls)), ActionName(c.want)) << c.name;
  }
  EXPECT_EQ(coord_->Generation(), g) << "none of these changes the session";
  EXPECT_EQ(diagLines().back(),
            "401 authorization header required while a local token exists: request construction defect");

  // The guest is still in memory but its token is gone. This leads straight to a rebuild, which
  // registers guest-2 without clearing first.
  ASSERT_FALSE(tokens_->ClearToken(Background()));
  EXPECT_EQ(coord_->HandleAuthError(Background(), api::ErrNoLocalToken, EndpointClass::Read), AuthAction::Rebuilt);
  EXPECT_EQ(token(), "guest-2");
}

}  // namespace
}  // namespace ormel::app
