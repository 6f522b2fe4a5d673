// The account's commerce in an App over the fake backend on loopback HTTPS, on a FakeClock,
// with the recording opener: the profile and its cache, the plans and the crypto catalogue,
// the card checkout's keys, waits and records, and the customer portal.
#include "internal/desktop/account/commerce.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/account/account.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/https_backend.h"
#include "internal/desktop/testing/server_list.h"
#include "internal/desktop/testing/test_app.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop::account {
namespace {

namespace dt = desktop::testing;
using namespace std::chrono_literals;
using tools::Reply;

constexpr std::string_view kProfilePath = "/api/v1/user/profile";
constexpr std::string_view kSessionPath = "/api/v1/client/purchase/stripe/direct-session";
constexpr std::string_view kPortalPath = "/api/v1/client/purchase/stripe/portal-session";
constexpr std::string_view kPlansPath = "/api/v1/client/plans";

// No paid source, no expiry and no lifetime mark: the starting point over which newly paid access
// counts as a change.
const std::string kFree = R"({"user":{"id":"g-1","is_guest":true}})";
// Paid by card until the date, as the backend shows a card subscriber.
std::string paidUntil(std::string_view date, bool lifetime = false) {
  // The first "} closes the user object, so the paid fields sit at the top level beside it; either
  // branch of the ternary then closes the whole body, with is_lifetime added or not.
  return R"({"user":{"id":"g-1","is_guest":true,"plan_expires_at":")" + std::string(date) +
         R"("},"premium_access_source":"paid","premium_paid_provider":"stripe","premium_paid_stripe_kind":"card_subscription")" +
         (lifetime ? R"(,"is_lifetime":true})" : "}");
}

// One App over one fake backend, rebuilt for each test. A test sets the replies, calls operations
// by name as the UI does, and checks three places: the answer, the backend's request log and the
// record read straight from commerce_. Tests that replace a reply do so for the same method and
// path, the newest reply being the one served.
class CommerceTest : public ::testing::Test {
 protected:
  // The replies come before start(), which fetches the config at once: the checkout, portal,
  // crypto and lifetime flags have to be served by then. A failed ASSERT leaves SetUp and gtest
  // then skips the test's body.
  void SetUp() override {
    auto certs = dt::loopbackCerts();
    ASSERT_TRUE(certs) << certs.error();
    caPEM_ = certs->caPEM;
    auto url = dt::AddHTTPSListener(fb_);
    ASSERT_TRUE(url) << url.error();
    ASSERT_TRUE(url->starts_with("https://"));
    url_ = *url;
    dt::ServeAccounts(fb_, registered_);
    fb_.On("GET", "/api/v1/client/config",
           Reply::Json(200, R"({"feature_flags":{"stripe_direct_app_checkout_enabled":true,)"
                            R"("stripe_customer_portal_enabled":true,"crypto_payment_enabled":true,)"
                            R"("lifetime_plan_enabled":true}})"));
    fb_.On("GET", std::string(dt::kServersPath), Reply::Json(200, dt::serversBody({"n1"})));
    fb_.On("GET", "/api/v1/client/traffic-state", Reply::Json(200, R"({"is_unlimited":true,"state_version":3})"));
    serveProfile(kFree);
    // The backend answers a repeated key with the session it made for it.
    fb_.OnRequest("POST", std::string(kSessionPath), [this](const tools::LoggedRequest& r) {
      std::lock_guard lk(mu_);
      std::string key = r.Header("Idempotency-Key");
      // The right side of an assignment is evaluated first, so size() is read before operator[]
      // inserts the key: the first key gets cs_1, the next new one cs_2, and a repeated key leaves
      // the map as it is. A session id in a test therefore tells which distinct key was sent.
      if (!sessions_.contains(key)) sessions_[key] = "cs_" + std::to_string(sessions_.size() + 1);
      return Reply::Json(200, R"({"session_id":")" + sessions_[key] + R"(","url":"https://pay.example.com/c/)" +
                                  sessions_[key] + R"(","status":"open"})");
    });
    fb_.On("POST", std::string(kPortalPath), Reply::Json(200, R"({"url":"https://billing.example.com/p/1"})"));
    start();
  }
  // The App goes first, while the backend still answers and while mu_ and memberships_ exist: the
  // seams write to them, and both are declared after app_, so member destruction alone would end
  // them before it. commerce_ dangles from here on.
  void TearDown() override {
    app_.reset();
    fb_.Stop();
  }
  // Builds the App on the members SetUp has filled (url_, caPEM_) and on the shared clock and
  // opener, so that a test can move the time and read what was opened.
  void start() {
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {url_};
    o.caPEM = caPEM_;
    o.clock = &clock_;
    o.opener = opener_;
    // The view is copied into a string, as the list outlives the call. The lock is needed since
    // operations also run on threads other than the test's.
    o.seams.updateMembership = [this](std::string_view m) {
      std::lock_guard lk(mu_);
      memberships_.emplace_back(m);
    };
    o.seams.setRecoveryFreeUser = [this](bool free) { freeUser_ = free ? 1 : 0; };
    o.install = [](AppDeps& d) {
      connection::Install(d);
      Install(d);
    };
    app_ = dt::NewAppForTests(std::move(o));
    // The App hands out the feature interface; the records and the catalogue that the tests
    // inspect are on the concrete class only. The pointer is borrowed from app_.
    commerce_ = dynamic_cast<Commerce*>(app_->Commerce());
    ASSERT_NE(commerce_, nullptr);
    (void)app_->RefreshAppConfig(base::Background());
  }
  void serveProfile(const std::string& body) { fb_.On("GET", std::string(kProfilePath), Reply::Json(200, body)); }
  // The profile replies in order, the last one repeated.
  void serveProfiles(const std::vector<std::string>& bodies) {
    // With {free, free, paid} the first two loads see a free account and the third, like each one
    // after it, a paid one.
    std::vector<Reply> replies;
    for (const auto& b : bodies) replies.push_back(Reply::Json(200, b));
    fb_.OnSequence("GET", std::string(kProfilePath), replies);
  }

  // args are the operation's positional arguments as a JSON array; the default is an empty one.
  // Errors come back in the form that dt::AppErrorOf reads.
  base::Result<base::OrderedJson> call(std::string_view op, const base::Json& args = base::Json::array()) {
    return dt::CallBound(*app_, op, args);
  }
  // An unreadable or absent file reads as "", so a test that needs the file to exist has to look
  // for something in it.
  std::string cacheText() {
    auto t = base::ReadFile(app_->DataDir() + "/" + std::string(kProfileCacheFileName));
    return t ? *t : "";
  }
  // In the order the backend logged them, one entry for each request, repeats included;
  // fb_.ClearLog() starts the list anew.
  std::vector<std::string> keysSent() {
    std::vector<std::string> out;
    for (const auto& r : fb_.RequestsFor("POST", kSessionPath)) out.push_back(r.Header("Idempotency-Key"));
    return out;
  }
  // Returns the idempotency key the checkout was started with, or "" after a failure. EXPECT is
  // used since ASSERT can't leave a function that returns a value.
  std::string buy(const std::string& plan = "m", const std::string& variant = "card_subscription_monthly") {
    auto r = call("StartDirectCheckout", {plan, variant});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["idempotencyKey"].get<std::string>() : "";
  }
  // The browser's way back after the payment page: the link goes through the App's deep-link
  // handling, not straight to commerce_.
  void returned(std::string_view result) {
    ASSERT_TRUE(app_->HandleDeepLink("koravi://checkout/return?result=" + std::string(result)));
  }

  // Runs the confirmation wait to its end, moving the clock a second at a time whenever the wait
  // sleeps; the times of the profile polls, in seconds from the start.
  struct Waited {
    base::OrderedJson status;
    std::vector<double> polls;
  };
  // The operation runs on its own thread while this one plays the clock. For a pause of 2 s the
  // loop advances twice, a second each time, and then the wait wakes and polls again.
  Waited await() {
    // The wait's pause between polls is its only Sleep on this clock; a poll's own call parks
    // timers and a deadline there instead, which a slow call must not see move.
    const size_t idle = clock_.Sleepers();
    // The log keeps the profile loads from before the wait, so the polls are those from this index
    // on.
    const size_t before = fb_.CountFor("GET", kProfilePath);
    const base::Time t0 = clock_.Now();
    auto f = std::async(std::launch::async, [this] { return call("AwaitCheckoutConfirmation"); });
    // The 1 ms is real time, not the fake clock's; it only paces the checks.
    while (f.wait_for(1ms) != std::future_status::ready) {
      if (clock_.Sleepers() > idle) clock_.Advance(1s);
    }
    Waited w;
    auto r = f.get();
    EXPECT_TRUE(r) << r.error();
    if (r) w.status = *r;
    auto polls = fb_.RequestsFor("GET", kProfilePath);
    for (size_t i = before; i < polls.size(); ++i) {
      // The backend stamps requests with the same FakeClock, which moves here in whole seconds.
      // The differences come out as whole numbers and tests may compare them exactly, as in {0, 1,
      // 3}.
      w.polls.push_back(std::chrono::duration<double>(polls[i].received.Sub(t0)).count());
    }
    return w;
  }

  auth::testing::TempDir dir_;
  // Declared before fb_, which is built on it and so has to be destroyed first.
  base::FakeClock clock_;
  tools::FakeBackend fb_{clock_};
  std::string caPEM_;
  std::string url_;
  // Handed to dt::ServeAccounts; setting it back to 0 makes the next guest g-1 with the token
  // guest-1 again. Atomic, as the backend's replies and the test both reach it.
  std::atomic<int> registered_{0};
  // Shared with the App, so a test can still read the opened addresses or make the opening fail.
  std::shared_ptr<platform::FakeOpener> opener_ = std::make_shared<platform::FakeOpener>();
  std::shared_ptr<App> app_;
  // Owned by app_ and valid only until it is reset.
  Commerce* commerce_ = nullptr;
  // Not recursive: a reply handler that already holds it must not call a helper that takes it.
  std::mutex mu_;
  std::map<std::string, std::string> sessions_;  // guarded by mu_
  std::vector<std::string> memberships_;         // guarded by mu_
  // -1 until the seam is first called, then 1 for a free user and 0 for any other; the -1 tells
  // "never told" from "not free".
  std::atomic<int> freeUser_{-1};
};

// Walks the cache through its four conditions in turn: absent, written by a good load, left alone
// by a failed load, and damaged. Each part relies on the state the one before it left.
TEST_F(CommerceTest, ProfileLoadCachesWithoutTheGiftTellsMembershipAndAFailedLoadChangesNothing) {
  // No cache yet: an empty profile, no error.
  auto empty = call("GetCachedUserProfile");
  ASSERT_TRUE(empty) << empty.error();
  // The whole text is compared, so a field that should be left out when empty would show up here.
  EXPECT_EQ(base::Dump(*empty), R"({"id":"","isGuest":false,"emailVerified":false,"hasActivePromo":false,"isPremium":false})");

  // Premium through a promo alone, with a gift and a traffic state in the same body, so that one
  // load shows what reaches the caller, the cache and the seams.
  serveProfile(R"({"user":{"id":"g-1","is_guest":true},"has_active_promo":true,"promo_expires_at":"2026-02-01T00:00:00Z",)"
               R"("traffic_state":{"is_unlimited":false,"traffic_used":10,"traffic_limit":100,"state_version":5},)"
               R"("welcome_gift":{"campaign_id":"spring","days":7}})");
  auto p = call("GetUserProfile");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["welcomeGift"]["campaignId"], "spring");
  EXPECT_EQ((*p)["trafficState"]["trafficUsed"], 10);
  // 10 of 100 used is far from the limit, so no upgrade is proposed.
  EXPECT_EQ((*p)["trafficState"]["shouldPromptUpgrade"], false);
  EXPECT_EQ((*p)["premiumAccessSource"], "promo");

  const std::string cached = cacheText();
  // The caller got the gift above, the file must not have it: otherwise every later read of the
  // cache would offer it again.
  EXPECT_EQ(cached.find("welcomeGift"), std::string::npos) << cached;
  EXPECT_NE(cached.find(R"("trafficUsed":10)"), std::string::npos) << cached;
  EXPECT_EQ(cached.find('\n'), std::string::npos) << "compact";
  struct stat st {};
  ASSERT_EQ(::stat((app_->DataDir() + "/" + std::string(kProfileCacheFileName)).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: only the owner may
  // read or write the profile.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto fromCache = call("GetCachedUserProfile");
  ASSERT_TRUE(fromCache);
  EXPECT_FALSE(fromCache->contains("welcomeGift"));
  EXPECT_EQ((*fromCache)["isPremium"], true);
  {
    std::lock_guard lk(mu_);
    // Exactly one entry: the promo is told as "trial", and reading the cache afterwards told
    // nothing more.
    EXPECT_EQ(memberships_, std::vector<std::string>{"trial"});
  }
  // A promo user has premium access, so the flag is false, and 0 rather than -1 shows that the
  // seam was called.
  EXPECT_EQ(freeUser_.load(), 0);

  // A failing load: the error, and neither the file, the membership nor the flag move.
  fb_.On("GET", std::string(kProfilePath), Reply::Json(500, R"({"error":"boom"})"));
  auto failed = call("GetUserProfile");
  ASSERT_FALSE(failed);
  EXPECT_EQ(dt::AppErrorOf(failed).Status, 500);
  // Compared with the text saved before, byte for byte: a failed load neither empties nor rewrites
  // the file.
  EXPECT_EQ(cacheText(), cached);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(memberships_.size(), 1u);
  }
  EXPECT_EQ(freeUser_.load(), 0);

  // A cache that does not decode is an error, not an empty profile.
  ASSERT_FALSE(base::WriteFileAtomic(app_->DataDir() + "/" + std::string(kProfileCacheFileName), "{\"id\":"));
  // The text written above breaks off after the key, so the file exists but is not JSON; only an
  // absent file stands for an empty profile.
  EXPECT_FALSE(call("GetCachedUserProfile"));
}

TEST_F(CommerceTest, PaymentBoundEmailIsAdoptedIntoTheGuestSession) {
  // The e-mail is adopted into a session, so the guest session has to exist before the profile is
  // loaded. An empty Error in the pair means success.
  ASSERT_TRUE(app_->EnsureSession(base::Background()).second == base::Error{});
  // The status comes in capitals, so this also holds the comparison to ignoring case.
  serveProfile(R"({"user":{"id":"g-1","email":"pay@example.com","is_guest":false},"direct_checkout_email_bind_status":"BOUND"})");
  ASSERT_TRUE(call("GetUserProfile"));
  EXPECT_EQ(app_->Session().Current().UserEmail, "pay@example.com");
  EXPECT_TRUE(app_->Session().Current().PaymentBoundEmail);
}

TEST_F(CommerceTest, WelcomeGiftAckNeedsACampaign) {
  fb_.On("POST", "/api/v1/client/welcome-gift/ack", Reply::Json(200, "{}"));
  // Only spaces: the id is trimmed before it is tested for emptiness, and the refusal comes before
  // any request, as the count of 0 shows.
  auto blank = call("AckWelcomeGift", {"   "});
  EXPECT_EQ(dt::AppErrorOf(blank).MessageText, "campaign id is required");
  EXPECT_EQ(fb_.CountFor("POST", "/api/v1/client/welcome-gift/ack"), 0u);
  ASSERT_TRUE(call("AckWelcomeGift", {" spring "}));
  auto sent = fb_.RequestsFor("POST", "/api/v1/client/welcome-gift/ack");
  ASSERT_EQ(sent.size(), 1u);
  // " spring " went in; the backend gets it without the spaces.
  EXPECT_EQ(sent[0].body, R"({"campaign_id":"spring"})");
}

TEST_F(CommerceTest, PlansAskForLifetimeAndTheCatalogueSurvivesAFailedFetch) {
  // Registered with its query, so the fetch has to ask for the lifetime plans; the config served
  // in SetUp turns their flag on.
  fb_.On("GET", std::string(kPlansPath) + "?include_lifetime=1",
         Reply::Json(200, R"({"plans":[{"id":"m","name":"Monthly","is_active":true,
           "stripe_checkout_variants":["card_subscription_monthly"],
           "stripe_checkout_options":[{"checkout_variant":"card_subscription_monthly","unit_amount":999,"currency":"usd",
             "billing_interval":"month","interval_count":1}],
           "crypto_options":[{"crypto_variant":"crypto_30","duration_days":30,"unit_amount":500,"currency":"usd","available":true}]}]})"));
  auto plans = call("GetSubscriptionPlans");
  ASSERT_TRUE(plans) << plans.error();
  ASSERT_EQ(plans->size(), 1u);
  EXPECT_EQ((*plans)[0]["checkoutOptions"][0]["variant"], "card_subscription_monthly");
  EXPECT_EQ((*plans)[0]["cryptoOptions"][0]["variant"], "crypto_30");
  // Listing the plans also fills the catalogue that StartCryptoCheckout consults: one plan with
  // one crypto option makes one entry.
  EXPECT_EQ(commerce_->cryptoCatalog().size(), 1u);

  fb_.On("GET", std::string(kPlansPath) + "?include_lifetime=1", Reply::Json(503, R"({"error":"down"})"));
  auto failed = call("GetSubscriptionPlans");
  ASSERT_FALSE(failed);
  EXPECT_EQ(dt::AppErrorOf(failed).Status, 503);
  // A failed fetch reports its error but leaves the options last listed, so a crypto purchase
  // stays possible through a short outage.
  EXPECT_TRUE(commerce_->cryptoCatalog().contains(cryptoCatalogKey("m", "crypto_30")));
}

TEST_F(CommerceTest, StartValidatesBeforeAnyRequestAndOpensTheSessionAddress) {
  // A blank plan and an unknown variant. Both have to be refused locally, which the count of 0
  // session requests after the loop proves.
  struct Case {
    const char* plan;
    const char* variant;
    const char* kind;
  } refused[] = {{"  ", "card_subscription", "validation"}, {"m", "paypal", "validation"}};
  for (const auto& c : refused) EXPECT_EQ(dt::AppErrorOf(call("StartDirectCheckout", {c.plan, c.variant})).Kind, c.kind);
  EXPECT_EQ(fb_.CountFor("POST", kSessionPath), 0u);

  // Both arguments are trimmed and the variant is lowered; the answer and the request body below
  // carry the cleaned values, not the ones passed in.
  auto r = call("StartDirectCheckout", {" m ", "  Card_Subscription_MONTHLY "});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["variant"], "card_subscription_monthly");
  EXPECT_EQ((*r)["planId"], "m");
  EXPECT_EQ((*r)["sessionId"], "cs_1");
  EXPECT_EQ(opener_->URLs(), std::vector<std::string>{"https://pay.example.com/c/cs_1"});
  auto sent = fb_.RequestsFor("POST", kSessionPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"plan_id":"m","checkout_variant":"card_subscription_monthly"})");
  // The key in the answer is the one that was sent, so the other tests may compare keys through
  // buy().
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), (*r)["idempotencyKey"].get<std::string>());
  auto st = call("GetCheckoutStatus");
  EXPECT_EQ((*st)["state"], "pending");
  // The fake clock's start, since nothing has advanced it.
  EXPECT_EQ((*st)["startedAt"], "2026-01-01T00:00:00Z");
}

// Which earlier request a new one may resend its key for.
TEST_F(CommerceTest, KeyReuseByTheRecordBefore) {
  // Pending without a return: the same key, and the backend gives the same session.
  const std::string k1 = buy();
  auto again = call("StartDirectCheckout", {"m", "card_subscription_monthly"});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["idempotencyKey"], k1);
  EXPECT_EQ((*again)["sessionId"], "cs_1");
  // Another variant: a new key.
  EXPECT_NE(buy("m", "alipay_30_day"), k1);
  // After a cancel return: a new key.
  const std::string k2 = buy();
  returned("cancel");
  EXPECT_NE(buy(), k2);

  // After 502 or "in progress" the backend may have made a session, and the same key gets it back
  // instead of a second one. After a plain refusal, a state error or an unusable address the old
  // key would only bring the same result, so a new one is made. The state error shows that the
  // code outranks the 5xx status.
  struct Case {
    const char* name;
    Reply first;
    bool sameKey;
  } cases[] = {
      {"502", Reply::Json(502, R"({"error":"bad gateway"})"), true},
      {"409 in progress", Reply::Json(409, R"({"error":"busy","code":"STRIPE_CHECKOUT_IN_PROGRESS"})"), true},
      {"503 state error", Reply::Json(503, R"({"error":"state","code":"STRIPE_CHECKOUT_STATE_ERROR"})"), false},
      {"400", Reply::Json(400, R"({"error":"bad"})"), false},
      {"an http address", Reply::Json(200, R"({"session_id":"cs_x","url":"http://pay.example.com/c/cs_x"})"), false},
  };
  // The dismissal keeps the last case's record from lending its key, and the cleared log leaves
  // exactly two requests for each case: the failing one and its retry.
  for (auto& c : cases) {
    commerce_->DismissCheckout();
    fb_.ClearLog();
    // The opener's list is never cleared, so the cases compare its length before and after.
    const size_t opened = opener_->URLs().size();
    fb_.On("POST", std::string(kSessionPath), c.first);
    auto failed = call("StartDirectCheckout", {"m", "card_subscription_monthly"});
    ASSERT_FALSE(failed) << c.name;
    // A failure leaves a record too; the next start decides from it whether the key may be used
    // again.
    auto rec = commerce_->checkoutRecord();
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->State, "failed") << c.name;
    EXPECT_EQ(opener_->URLs().size(), opened) << c.name << ": nothing opened";
    fb_.On("POST", std::string(kSessionPath), Reply::Json(200, R"({"session_id":"cs_ok","url":"https://pay.example.com/ok"})"));
    buy();
    auto keys = keysSent();
    ASSERT_EQ(keys.size(), 2u) << c.name;
    // For 502 keys[0] equals keys[1], for 400 the two differ.
    EXPECT_EQ(keys[0] == keys[1], c.sameKey) << c.name;
  }
}

TEST_F(CommerceTest, FailedRequestsAnswerTheirKindAndHttpAddressIsNeverOpened) {
  // The code is in small letters here and in capitals in the key test above; both are understood.
  fb_.On("POST", std::string(kSessionPath), Reply::Json(409, R"({"error":"busy","code":"stripe_checkout_in_progress"})"));
  AppError e = dt::AppErrorOf(call("StartDirectCheckout", {"m", "card_subscription_monthly"}));
  EXPECT_EQ(e.Kind, "stripe");
  fb_.On("POST", std::string(kSessionPath), Reply::Json(200, R"({"session_id":"cs_x","url":"http://pay.example.com/x"})"));
  e = dt::AppErrorOf(call("StartDirectCheckout", {"m", "card_subscription_monthly"}));
  // The request itself succeeded with 200, so the fault is not told as a backend error.
  EXPECT_EQ(e.Kind, "internal");
  EXPECT_EQ(e.MessageText, "checkout session missing HTTPS URL");
  // The record keeps a reason of its own, apart from the message the caller gets.
  EXPECT_EQ(commerce_->checkoutRecord()->LastError, "checkout url is not https");
  EXPECT_TRUE(opener_->URLs().empty());
}

// Covers the try-lock around StartDirectCheckout: a second caller doesn't queue behind the first
// but is told at once, with an error marked retryable.
TEST_F(CommerceTest, ASecondStartWhileOneIsHeldIsRefused) {
  base::Signal gate;
  Reply held = Reply::Json(200, R"({"session_id":"cs_h","url":"https://pay.example.com/h"})");
  // The reply holds a copy of the signal, and firing gate releases it: the first start stays
  // inside its request for as long as the test needs.
  held.hold = gate;
  fb_.On("POST", std::string(kSessionPath), held);
  auto first = std::async(std::launch::async, [this] { return call("StartDirectCheckout", {"m", "alipay_30_day"}); });
  while (fb_.CountFor("POST", kSessionPath) == 0) std::this_thread::sleep_for(1ms);
  // Reached only once the backend has logged the first request, so the first start is certain to
  // hold the lock. Without that wait either of the two could win. The variant differs, and still
  // only one start runs at a time.
  AppError busy = dt::AppErrorOf(call("StartDirectCheckout", {"m", "card_subscription_monthly"}));
  EXPECT_EQ(busy.Kind, "stripe");
  EXPECT_EQ(busy.Code, "STRIPE_CHECKOUT_IN_PROGRESS");
  EXPECT_EQ(busy.MessageText, "checkout request is already in progress");
  EXPECT_TRUE(busy.Retryable);
  // The checks above are EXPECTs, so this is reached even when one fails; an early exit would
  // block in the destructor of first, whose request would still be held.
  gate.Fire();
  EXPECT_TRUE(first.get());
  // The refused start never got as far as a request.
  EXPECT_EQ(fb_.CountFor("POST", kSessionPath), 1u);
}

TEST_F(CommerceTest, SuccessReturnConfirmsAtTheThirdPollAfterOneAndThreeSeconds) {
  buy();
  returned("success");
  // While the return waits for its wait, a new checkout is refused.
  EXPECT_EQ(dt::AppErrorOf(call("StartDirectCheckout", {"m", "card_subscription_monthly"})).MessageText,
            "payment confirmation is being checked");
  // Put in place after the purchase, so that these three bodies go to the polls of the wait.
  serveProfiles({kFree, kFree, paidUntil("2026-02-01T00:00:00Z")});
  Waited w = await();
  EXPECT_EQ(w.status["state"], "confirmed");
  EXPECT_EQ(w.status["attempts"], 3);
  EXPECT_EQ(w.status["premiumAccessSource"], "paid");
  // The first poll comes at once, the next after 1 s, the third after 2 s more: 0, 0+1, 1+2.
  EXPECT_EQ(w.polls, (std::vector<double>{0, 1, 3}));
  // The mark is taken off when the wait ends; left on, it would show a check that no longer runs.
  EXPECT_FALSE(commerce_->checkoutRecord()->Polling);
}

TEST_F(CommerceTest, NoConfirmationInThirtySecondsIsProcessingAndALaterWaitKeepsIt) {
  buy();
  returned("success");
  Waited w = await();
  EXPECT_EQ(w.status["state"], "processing");
  // The delays 1, 2, 3, 5 and 8 s add up to polls at 1, 3, 6, 11 and 19; the last one repeats and
  // gives 27. One more would fall at 35, past the limit of 30 s.
  EXPECT_EQ(w.polls, (std::vector<double>{0, 1, 3, 6, 11, 19, 27}));
  EXPECT_EQ((*call("GetCheckoutStatus"))["state"], "processing");
  Waited later = await();
  EXPECT_EQ(later.status["state"], "processing");
  EXPECT_FALSE(later.status.contains("abandoned"));
  // Without a new return link, a later wait polls once and leaves the state alone instead of
  // spending another 30 s.
  EXPECT_EQ(later.polls.size(), 1u);
}

TEST_F(CommerceTest, PendingWithoutReturnIsAbandonedUnlessTheBrowserFailed) {
  buy();
  // No return link came, so a single poll settles it: nothing was paid, the record is dropped and
  // the answer says abandoned.
  Waited w = await();
  EXPECT_EQ(base::Dump(w.status), R"({"state":"idle","attempts":0,"abandoned":true})");
  EXPECT_EQ(w.polls.size(), 1u);
  EXPECT_FALSE(commerce_->checkoutRecord());

  // The checkout exists at the backend though its page never opened, so the start succeeds and
  // reports the failed browser beside the session.
  opener_->Fail(base::errors::New("no browser"));
  auto r = call("StartDirectCheckout", {"m", "card_subscription_monthly"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["browserOpenFailed"], true);
  Waited kept = await();
  EXPECT_EQ(kept.status["state"], "pending");
  EXPECT_EQ(kept.status["attempts"], 1);
  // With the page never shown, the missing return proves nothing about the buyer, so the record
  // and its session stay for another try.
  EXPECT_TRUE(commerce_->checkoutRecord());
}

// A return link after a restart knows nothing of before: paid access its first poll finds was
// there already, and only a later change confirms it.
TEST_F(CommerceTest, AReturnLinkAloneConfirmsOnlyWhatChangesAfterItsFirstPoll) {
  // Paid access is in force before the App has any record of a checkout.
  serveProfile(paidUntil("2026-03-01T00:00:00Z"));
  returned("success");
  Waited w = await();
  EXPECT_EQ(w.status["state"], "processing");
  // The record was made from the link alone, so it can't name a plan.
  EXPECT_FALSE(w.status.contains("planId"));

  serveProfile(paidUntil("2026-03-31T00:00:00Z"));
  returned("success");
  w = await();
  EXPECT_EQ(w.status["state"], "confirmed");
  // The count goes on across waits of one record: seven polls in the first wait (0, 1, 3, 6, 11,
  // 19, 27 s), and the eighth is the first of the second wait, which already finds the later date.
  EXPECT_EQ(w.status["attempts"], 8);
}

// Three purchases abandoned in the browser, each over paid access already in force that the
// App never saw before the checkout: pending until the backend shows the new entitlement.
TEST_F(CommerceTest, AnAbandonedPurchaseIsNotConfirmedByAccessAlreadyInForce) {
  // The profile by the account the request's token belongs to.
  std::map<std::string, std::string> profiles;  // guarded by mu_; by Authorization header
  // Keyed by token, so a load made for one account can't be answered with the profile of another;
  // a token with no entry gets a 500, which stands for a profile that can't be loaded yet.
  fb_.OnRequest("GET", std::string(kProfilePath), [this, &profiles](const tools::LoggedRequest& r) {
    std::lock_guard lk(mu_);
    auto it = profiles.find(r.Header("Authorization"));
    return it == profiles.end() ? Reply::Json(500, R"({"error":"no profile"})") : Reply::Json(200, it->second);
  });
  // Takes mu_ by itself, so it must be called without the lock. It is also called from a reply
  // handler while the App waits for that reply.
  auto set = [&](const std::string& token, std::string body) {
    std::lock_guard lk(mu_);
    profiles["Bearer " + token] = std::move(body);
  };
  // The body names the id once, so replacing its three characters turns g-1 into another account,
  // for example u-1.
  auto paid = [](const std::string& id, std::string_view date) {
    std::string p = paidUntil(date);
    p.replace(p.find("g-1"), 3, id);
    return p;
  };
  fb_.On("POST", "/api/v1/auth/request-code", Reply::Json(200, R"({"message":"sent"})"));

  // token selects the profile to change later, userID is the account the checkout's record must
  // carry.
  struct Case {
    const char* name;
    std::function<void()> before;  // up to the checkout's start
    std::string token, userID;
  } cases[] = {
      {"renewed after the last load",
       [&] {
         set("guest-1", paid("g-1", "2026-03-01T00:00:00Z"));
         // The App sees the date of 1 March; the backend then moves to 31 March without a load, so
         // what the App last saw is older than the access in force.
         auto p = call("GetUserProfile");
         ASSERT_TRUE(p) << p.error();
         set("guest-1", paid("g-1", "2026-03-31T00:00:00Z"));
       },
       "guest-1", "g-1"},
      {"no profile loaded in this run",
       [&] {
         // Every load fails until the checkout's session exists.
         fb_.OnRequest("POST", std::string(kSessionPath), [&](const tools::LoggedRequest&) {
           set("guest-1", paid("g-1", "2026-03-31T00:00:00Z"));
           // The profile was set just before this reply, so no load could have succeeded ahead of
           // the session. The handler stays in place for the third case, where it does no harm:
           // that checkout runs under email-tok.
           return Reply::Json(200, R"({"session_id":"cs_n","url":"https://pay.example.com/n"})");
         });
       },
       "guest-1", "g-1"},
      {"a sign-in as another account",
       [&] {
         set("guest-1", kFree);
         // The free profile belongs to the guest; after the sign-in it must not serve as the new
         // account's starting point, or that account's own paid access would look like a change.
         ASSERT_TRUE(call("GetUserProfile"));
         set("email-tok", paid("u-1", "2026-03-31T00:00:00Z"));
         ASSERT_TRUE(app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456"));
       },
       "email-tok", "u-1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      profiles.clear();
    }
    // Each case expects its guest to be g-1 with the token guest-1, so the count starts over with
    // the session.
    registered_ = 0;
    ASSERT_TRUE(app_->ContinueAsGuest(base::Background()).second == base::Error{});
    c.before();
    buy();
    ASSERT_EQ(commerce_->checkoutRecord()->UserID, c.userID);
    returned("success");
    Waited w = await();
    // The access is paid, but it was there before the checkout, so the wait runs to its limit
    // without confirming.
    EXPECT_EQ(w.status["state"], "processing");
    // All seven polls of a full wait: it neither confirmed early nor gave up after the first.
    EXPECT_EQ(w.polls.size(), 7u);

    set(c.token, paid(c.userID, "2026-04-30T00:00:00Z"));
    returned("success");
    w = await();
    // The record is still there after "processing", so a change to 30 April confirms the same
    // checkout.
    EXPECT_EQ(w.status["state"], "confirmed");
    EXPECT_EQ(w.status["premiumExpiresAt"], "2026-04-30T00:00:00Z");
    commerce_->DismissCheckout();
    // Served so that the sign-out below can complete and the next case begins without this one's
    // session.
    fb_.On("POST", "/api/v1/auth/logout", Reply::Json(200, "{}"));
    (void)app_->Logout(base::Background());
  }
}

// The key and the session of one account's checkout are never another's.
TEST_F(CommerceTest, ASignInAsAnotherAccountGetsANewKeyAndSession) {
  ASSERT_TRUE(app_->EnsureSession(base::Background()).second == base::Error{});
  const std::string k1 = buy();
  // Nothing has been dismissed or returned, so only the change of account can end this record.
  ASSERT_EQ(commerce_->checkoutRecord()->SessionID, "cs_1");
  // A second session of the same account keeps it.
  commerce_->forgetCheckoutsUnlessFor("g-1");
  ASSERT_TRUE(commerce_->checkoutRecord());

  fb_.On("POST", "/api/v1/auth/request-code", Reply::Json(200, R"({"message":"sent"})"));
  ASSERT_TRUE(app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456"));
  // The sign-in itself forgot the checkout: the status is idle before a new start is made.
  EXPECT_EQ(base::Dump(*call("GetCheckoutStatus")), R"({"state":"idle","attempts":0})");
  auto r = call("StartDirectCheckout", {"m", "card_subscription_monthly"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE((*r)["idempotencyKey"], k1);
  // The backend numbers sessions by distinct key, so cs_2 confirms from its side that the key was
  // new.
  EXPECT_EQ((*r)["sessionId"], "cs_2");
  auto sent = fb_.RequestsFor("POST", kSessionPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer email-tok");
}

// A purchase over paid access already in force confirms only once it changed the account.
TEST_F(CommerceTest, AnAlreadyPaidAccountIsNotConfirmedUntilItsEntitlementMoves) {
  // Two ways an entitlement can move: a later date, or the lifetime mark with the date unchanged.
  // A comparison of dates alone would miss the second.
  struct Case {
    const char* name;
    const char* variant;
    std::string before, after;
  } cases[] = {
      {"more time", "alipay_30_day", paidUntil("2026-03-01T00:00:00Z"), paidUntil("2026-03-31T00:00:00Z")},
      {"lifetime over a subscription", "card_lifetime", paidUntil("2026-03-01T00:00:00Z"),
       paidUntil("2026-03-01T00:00:00Z", true)},
  };
  for (const auto& c : cases) {
    commerce_->DismissCheckout();
    serveProfile(c.before);
    // Loaded before the purchase, so the App knows the entitlement it has to see changed.
    ASSERT_TRUE(call("GetUserProfile"));
    buy("m", c.variant);
    returned("success");
    // Two polls find the old entitlement and the third the new one, hence 3 attempts; a
    // confirmation by paid access as such would come at the first.
    serveProfiles({c.before, c.before, c.after});
    Waited w = await();
    EXPECT_EQ(w.status["state"], "confirmed") << c.name;
    EXPECT_EQ(w.status["attempts"], 3) << c.name;

    // Abandoned: the old entitlement never confirms it.
    commerce_->DismissCheckout();
    serveProfile(c.before);
    ASSERT_TRUE(call("GetUserProfile"));
    // The same purchase again, this time with the profile never moving.
    buy("m", c.variant);
    returned("success");
    EXPECT_EQ(await().status["state"], "processing") << c.name;
  }
}

TEST_F(CommerceTest, ASecondWaitAnswersAtOnceWithoutPolling) {
  buy();
  returned("success");
  // Taken before the first wait starts, so that idle + 1 can only be reached by that wait falling
  // asleep.
  const size_t idle = clock_.Sleepers();
  auto first = std::async(std::launch::async, [this] { return call("AwaitCheckoutConfirmation"); });
  // Asleep after its first poll.
  clock_.BlockUntilSleepers(idle + 1);
  const size_t polls = fb_.CountFor("GET", kProfilePath);
  // The first wait holds the poll lock for its whole run, its pauses included, so this call
  // answers with the status as it stands.
  auto second = call("AwaitCheckoutConfirmation");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["state"], "pending");
  EXPECT_EQ(fb_.CountFor("GET", kProfilePath), polls);
  // One jump past the limit of 30 s ends the first wait; its state changes only now, which is why
  // the second call saw "pending".
  clock_.Advance(31s);
  EXPECT_EQ((*first.get())["state"], "processing");
}

TEST_F(CommerceTest, RefreshEntitlementsAlsoRefreshesTrafficAndServers) {
  // Opened ahead of the counts, so that requests made for the session itself are not taken for the
  // refresh's.
  ASSERT_TRUE(app_->EnsureSession(base::Background()).second == base::Error{});
  const size_t servers = fb_.CountFor("GET", dt::kServersPath);
  const size_t traffic = fb_.CountFor("GET", "/api/v1/client/traffic-state");
  auto p = call("RefreshEntitlements");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/client/traffic-state"), traffic + 1);
  // Only a growth is asked for, as this test doesn't fix how many list requests one refresh makes;
  // the traffic state is fetched exactly once.
  EXPECT_GT(fb_.CountFor("GET", dt::kServersPath), servers);
}

TEST_F(CommerceTest, PortalOpensOnlyForAManageableCardSubscription) {
  // The portal depends on a card subscription that can be managed, not on premium access: paid
  // through "store" is refused, while a past-due card with no paid access opens it. In the last
  // case the profile shows nothing, and the backend's refusal of a new checkout is the only sign
  // of a subscription.
  struct Case {
    const char* name;
    std::string profile;
    const char* refusalCode;  // of a checkout before, "" for none
    bool opens;
  } cases[] = {
      {"card subscriber", paidUntil("2026-03-01T00:00:00Z"), "", true},
      {"free", kFree, "", false},
      {"paid elsewhere", R"({"user":{"id":"g-1"},"premium_access_source":"paid","premium_paid_provider":"store"})", "",
       false},
      {"past due", R"({"user":{"id":"g-1"},"stripe_card_subscription_status":"PAST_DUE"})", "", true},
      {"free with a subscription the backend knows", kFree, "stripe_subscription_exists", true},
  };
  for (const auto& c : cases) {
    // Also clears a refusal kept in the record, which would open the portal for a later case that
    // has to be refused.
    commerce_->DismissCheckout();
    serveProfile(c.profile);
    // An empty code means no checkout is tried in this case.
    if (*c.refusalCode) {
      fb_.On("POST", std::string(kSessionPath),
             Reply::Json(409, R"({"error":"exists","code":")" + std::string(c.refusalCode) + R"("})"));
      ASSERT_FALSE(call("StartDirectCheckout", {"m", "card_subscription_monthly"}));
    }
    const size_t opened = opener_->URLs().size();
    auto r = call("OpenCustomerPortal");
    EXPECT_EQ(r.has_value(), c.opens) << c.name;
    if (r) {
      EXPECT_EQ(base::Dump(*r), R"({"url":"https://billing.example.com/p/1"})");
      EXPECT_EQ(opener_->URLs().back(), "https://billing.example.com/p/1");
    } else {
      AppError e = dt::AppErrorOf(r);
      EXPECT_EQ(e.Kind, "forbidden") << c.name;
      EXPECT_EQ(e.MessageText, "no active Card subscription is available for management");
      EXPECT_EQ(opener_->URLs().size(), opened);
    }
  }
  serveProfile(paidUntil("2026-03-01T00:00:00Z"));
  fb_.On("POST", std::string(kPortalPath), Reply::Json(200, R"({"url":"http://billing.example.com/p/1"})"));
  const size_t opened = opener_->URLs().size();
  // The profile allows the portal here, so the refusal comes from the http address alone and
  // nothing is opened.
  EXPECT_EQ(dt::AppErrorOf(call("OpenCustomerPortal")).MessageText, "customer portal missing HTTPS URL");
  EXPECT_EQ(opener_->URLs().size(), opened);
}

TEST_F(CommerceTest, SignOutForgetsTheCheckout) {
  // A session has to exist for the sign-out to end.
  ASSERT_TRUE(app_->EnsureSession(base::Background()).second == base::Error{});
  buy();
  ASSERT_TRUE(commerce_->checkoutRecord());
  fb_.On("POST", "/api/v1/auth/logout", Reply::Json(200, "{}"));
  (void)app_->Logout(base::Background());
  EXPECT_FALSE(commerce_->checkoutRecord());
  EXPECT_EQ(base::Dump(*call("GetCheckoutStatus")), R"({"state":"idle","attempts":0})");
}

// Without the fixture: no backend address is given and no config is fetched, so the feature flags
// stay off. The gate has to answer before anything needs the network, for valid arguments too.
TEST(CommerceGates, FlagsOffRefuseCheckoutAndPortal) {
  auth::testing::TempDir dir;
  dt::TestAppOptions o;
  o.dataDir = dir.root() + "/data";
  o.install = [](AppDeps& d) { Install(d); };
  auto app = dt::NewAppForTests(std::move(o));
  struct Case {
    const char* op;
    base::Json args;
    const char* message;
  } cases[] = {
      {"StartDirectCheckout", {"m", "card_subscription"}, "direct checkout is not enabled"},
      {"StartDirectCheckout", {"m", "card_lifetime"}, "direct checkout is not enabled"},
      {"OpenCustomerPortal", base::Json::array(), "customer portal is not enabled"},
  };
  for (const auto& c : cases) {
    AppError e = dt::AppErrorOf(dt::CallBound(*app, c.op, c.args));
    EXPECT_EQ(e.Kind, "not_implemented") << c.op;
    EXPECT_EQ(e.MessageText, c.message) << c.op;
  }
  // Without commerce the operations still answer that they are not there.
  auth::testing::TempDir dir2;
  // Nothing is installed, so the App has no commerce at all; the bound operation still exists and
  // names itself in its error.
  dt::TestAppOptions bare;
  bare.dataDir = dir2.root() + "/data";
  auto plain = dt::NewAppForTests(std::move(bare));
  EXPECT_EQ(dt::AppErrorOf(dt::CallBound(*plain, "GetUserProfile", base::Json::array())).MessageText,
            "GetUserProfile is not available yet");
}

// ---- crypto invoices

constexpr std::string_view kInvoicePath = "/api/v1/client/purchase/crypto/invoice";

// Adds the plan list and the invoice endpoint to the card fixture. The inherited sessions_ map now
// holds invoices by key, so ids count up across distinct keys just as the card sessions do.
class CryptoTest : public CommerceTest {
 protected:
  void SetUp() override {
    // First, since it builds the App that servePlans calls.
    CommerceTest::SetUp();
    servePlans();
    // The backend answers a repeated key with the invoice it made for it.
    fb_.OnRequest("POST", std::string(kInvoicePath), [this](const tools::LoggedRequest& r) {
      std::lock_guard lk(mu_);
      std::string key = r.Header("Idempotency-Key");
      // Numbered like the card sessions: size() is read before the insertion, so the first key
      // gets inv-1.
      if (!sessions_.contains(key)) sessions_[key] = "inv-" + std::to_string(sessions_.size() + 1);
      return Reply::Json(200, R"({"invoice_id":")" + sessions_[key] + R"(","pay_url":"https://crypto.example.com/i/)" +
                                  sessions_[key] + R"(","status":"","expires_at":"2026-01-01T01:00:00Z"})");
    });
  }
  // Loads the plans as well as serving them: StartCryptoCheckout refuses an option that isn't in
  // the catalogue, and a new load replaces what was noted about the options before.
  void servePlans() {
    fb_.On("GET", std::string(kPlansPath) + "?include_lifetime=1",
           Reply::Json(200, R"({"plans":[{"id":"m","name":"Monthly","is_active":true,"crypto_options":[
             {"crypto_variant":"crypto_30","duration_days":30,"unit_amount":500,"currency":"usd","available":true}]}]})"));
    ASSERT_TRUE(call("GetSubscriptionPlans"));
  }
  // The refresh asks for one invoice by its id, so the id here has to be that of the current
  // record.
  void serveInvoice(const std::string& id, Reply r) {
    fb_.On("GET", std::string(kInvoicePath) + "/" + id, std::move(r));
  }
  // Like buy(), gives back the key used, or "" after a failure.
  std::string pay() {
    auto r = call("StartCryptoCheckout", {"m", "crypto_30"});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["idempotencyKey"].get<std::string>() : "";
  }
  std::vector<std::string> invoiceKeys() {
    std::vector<std::string> out;
    for (const auto& r : fb_.RequestsFor("POST", kInvoicePath)) out.push_back(r.Header("Idempotency-Key"));
    return out;
  }
};

TEST_F(CryptoTest, StartOpensThePayAddressAndRefusesLocallyWhatItCannotBuy) {
  auto r = call("StartCryptoCheckout", {" m ", " CRYPTO_30 "});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["invoiceId"], "inv-1");
  // The backend sent an empty status, which reads as pending.
  EXPECT_EQ((*r)["status"], "pending");
  EXPECT_EQ((*r)["variant"], "crypto_30");
  EXPECT_EQ((*r)["expiresAt"], "2026-01-01T01:00:00Z");
  EXPECT_EQ(opener_->URLs(), std::vector<std::string>{"https://crypto.example.com/i/inv-1"});
  auto sent = fb_.RequestsFor("POST", kInvoicePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"plan_id":"m","crypto_variant":"crypto_30"})");

  // A variant that is not a crypto one, an empty plan, and a well-formed option the plan list
  // doesn't have; each is refused without a request, so the count below stays at 1.
  struct Case {
    base::Json args;
    const char* kind;
    const char* message;
  } refused[] = {
      {{"m", "card_subscription"}, "validation", "plan and crypto option are required"},
      {{"", "crypto_30"}, "validation", "plan and crypto option are required"},
      {{"m", "crypto_90"}, "validation", "crypto option is not available"},
  };
  for (const auto& c : refused) {
    AppError e = dt::AppErrorOf(call("StartCryptoCheckout", c.args));
    EXPECT_EQ(e.Kind, c.kind) << c.args;
    EXPECT_EQ(e.MessageText, c.message) << c.args;
  }
  EXPECT_EQ(fb_.CountFor("POST", kInvoicePath), 1u);

  fb_.On("POST", std::string(kInvoicePath), Reply::Json(200, R"({"invoice_id":"inv-x","pay_url":"http://crypto.example.com/x"})"));
  EXPECT_EQ(dt::AppErrorOf(call("StartCryptoCheckout", {"m", "crypto_30"})).MessageText,
            "crypto invoice missing HTTPS pay_url");
  // Still only the first invoice's address: the http one was turned down before the browser.
  EXPECT_EQ(opener_->URLs().size(), 1u);
}

// A second App on the same backend, with a data directory of its own. The config is fetched so
// that the crypto flag is on, the plans are not, so the catalogue is empty.
TEST_F(CryptoTest, BeforeAnyPlanListTheOptionIsRefusedWithoutAReason) {
  auth::testing::TempDir dir;
  dt::TestAppOptions o;
  o.dataDir = dir.root() + "/data";
  o.baseURLs = {url_};
  o.caPEM = caPEM_;
  o.install = [](AppDeps& d) { Install(d); };
  auto fresh = dt::NewAppForTests(std::move(o));
  (void)fresh->RefreshAppConfig(base::Background());
  AppError e = dt::AppErrorOf(dt::CallBound(*fresh, "StartCryptoCheckout", {"m", "crypto_30"}));
  EXPECT_EQ(e.Code, "CRYPTO_AMOUNT_BELOW_MINIMUM");
  // The code alone would suggest a known minimum; the empty reason tells this apart from an option
  // the backend has found too small, whose reason is "below_minimum".
  EXPECT_EQ(e.Reason, "");
  EXPECT_EQ(fb_.CountFor("POST", kInvoicePath), 0u);
}

TEST_F(CryptoTest, KeyReuse) {
  const std::string k1 = pay();
  // The first invoice was never looked at again, so the start is taken as a repeat and gets the
  // same key, and with it the same invoice.
  EXPECT_EQ(pay(), k1) << "never refreshed";
  serveInvoice("inv-1", Reply::Json(200, R"({"invoice_id":"inv-1","status":"pending"})"));
  ASSERT_TRUE(call("RefreshCryptoCheckout"));
  // The refresh left the invoice pending, yet once its state has been asked for, a new start means
  // a new purchase.
  EXPECT_NE(pay(), k1) << "after a refresh";

  // After 503 an invoice may or may not exist, so the key is kept and a retry can't make a second
  // one. 501 is a 5xx too, but a definite refusal like 400, and gives up the key.
  struct Case {
    const char* name;
    Reply first;
    bool sameKey;
  } cases[] = {
      {"503", Reply::Json(503, R"({"error":"down"})"), true},
      {"400", Reply::Json(400, R"({"error":"bad"})"), false},
      {"501", Reply::Json(501, R"({"error":"off"})"), false},
  };
  for (auto& c : cases) {
    commerce_->DismissCryptoCheckout();
    fb_.ClearLog();
    fb_.On("POST", std::string(kInvoicePath), c.first);
    ASSERT_FALSE(call("StartCryptoCheckout", {"m", "crypto_30"})) << c.name;
    // A failed record is never refreshed.
    EXPECT_EQ(base::Dump(*call("RefreshCryptoCheckout")), R"({"state":"idle"})") << c.name;
    fb_.On("POST", std::string(kInvoicePath), Reply::Json(200, R"({"invoice_id":"inv-ok","pay_url":"https://c.example.com/ok"})"));
    pay();
    auto keys = invoiceKeys();
    // The refresh in between and the dismissal send no invoice request, so the log holds just the
    // failed start and its retry.
    ASSERT_EQ(keys.size(), 2u) << c.name;
    EXPECT_EQ(keys[0] == keys[1], c.sameKey) << c.name;
  }
}

TEST_F(CryptoTest, BelowMinimumMarksTheOptionUntilThePlansLoadAgain) {
  fb_.On("POST", std::string(kInvoicePath),
         Reply::Json(422, R"({"error":"too small","code":"crypto_amount_below_minimum"})"));
  ASSERT_FALSE(call("StartCryptoCheckout", {"m", "crypto_30"}));
  // The same call again, now refused from the catalogue: the first refusal marked the option, and
  // the count of 1 below shows that the backend wasn't asked twice.
  AppError local = dt::AppErrorOf(call("StartCryptoCheckout", {"m", "crypto_30"}));
  EXPECT_EQ(local.Reason, "below_minimum");
  EXPECT_EQ(local.Code, "CRYPTO_AMOUNT_BELOW_MINIMUM");
  EXPECT_EQ(fb_.CountFor("POST", kInvoicePath), 1u);
  // The freshly listed option carries no mark, so the next start reaches the backend again.
  servePlans();
  fb_.On("POST", std::string(kInvoicePath), Reply::Json(200, R"({"invoice_id":"inv-9","pay_url":"https://c.example.com/9"})"));
  EXPECT_TRUE(call("StartCryptoCheckout", {"m", "crypto_30"}));
}

TEST_F(CryptoTest, StatusTable) {
  // Status words are trimmed and lowered before they are matched; overpaid counts as paid, and an
  // empty or unknown word as pending. Only detected and pending can still change, so only those
  // keep the record.
  struct Case {
    const char* status;
    const char* state;
    bool kept;
  } cases[] = {
      {"Paid", "paid", false},          {" OverPaid ", "paid", false},   {"DETECTED", "detected", true},
      {"expired", "expired", false},    {"Refunded", "refunded", false}, {"underpaid", "underpaid", false},
      {"", "pending", true},            {"confirming", "pending", true},
  };
  serveProfile(paidUntil("2026-02-01T00:00:00Z"));
  for (const auto& c : cases) {
    commerce_->DismissCryptoCheckout();
    // The id the next invoice will get: the dismissal above makes pay() send a new key, so with an
    // empty map the first case expects inv-1 and the second inv-2.
    const std::string id = "inv-" + std::to_string(sessions_.size() + 1);
    pay();
    serveInvoice(id, Reply::Json(200, R"({"invoice_id":")" + id + R"(","status":")" + c.status +
                                          R"(","grant_end":"2026-02-01T00:00:00Z"})"));
    auto r = call("RefreshCryptoCheckout");
    ASSERT_TRUE(r) << c.status << ": " << r.error();
    EXPECT_EQ((*r)["state"], c.state) << c.status;
    EXPECT_EQ((*r)["invoiceId"], id);
    EXPECT_EQ((*r)["grantEnd"], "2026-02-01T00:00:00Z");
    // Only a paid invoice changes the entitlement, so only then is the profile loaded and handed
    // along.
    EXPECT_EQ(r->contains("profile"), std::string(c.state) == "paid") << c.status;
    if (std::string(c.state) == "paid") {
      EXPECT_EQ((*r)["premiumExpiresAt"], "2026-02-01T00:00:00Z");
    }
    EXPECT_EQ(commerce_->cryptoRecord().has_value(), c.kept) << c.status;
    if (!c.kept) {
      // A final state is told once; with the record gone, the next refresh has nothing to ask
      // about.
      EXPECT_EQ(base::Dump(*call("RefreshCryptoCheckout")), R"({"state":"idle"})") << c.status;
    }
  }
}

TEST_F(CryptoTest, GoneInvoiceIsIdleANetworkFailureKeepsIt) {
  pay();
  // The connection ends without an answer, so the invoice's state is unknown and forgetting it
  // could lose a payment under way.
  serveInvoice("inv-1", Reply::Drop());
  auto failed = call("RefreshCryptoCheckout");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(dt::AppErrorOf(failed).Kind.empty()) << "an AppError";
  EXPECT_TRUE(commerce_->cryptoRecord());
  // A definite answer that the invoice doesn't exist: the record goes, and the caller gets idle
  // rather than an error.
  serveInvoice("inv-1", Reply::Json(404, R"({"error":"not found"})"));
  EXPECT_EQ(base::Dump(*call("RefreshCryptoCheckout")), R"({"state":"idle"})");
  EXPECT_FALSE(commerce_->cryptoRecord());
}

TEST_F(CryptoTest, ADismissDuringARefreshIsNotUndone) {
  pay();
  base::Signal gate;
  Reply held = Reply::Json(200, R"({"invoice_id":"inv-1","status":"detected"})");
  // Keeps the refresh inside its backend call while the test dismisses the invoice.
  held.hold = gate;
  serveInvoice("inv-1", held);
  auto refresh = std::async(std::launch::async, [this] { return call("RefreshCryptoCheckout"); });
  while (fb_.CountFor("GET", std::string(kInvoicePath) + "/inv-1") == 0) std::this_thread::sleep_for(1ms);
  // Must return while the refresh still waits; it can, because the record's lock isn't held across
  // the backend call.
  ASSERT_TRUE(call("DismissCryptoCheckout"));
  gate.Fire();
  auto r = refresh.get();
  ASSERT_TRUE(r) << r.error();
  // The caller still gets what the backend said about the invoice it asked for.
  EXPECT_EQ((*r)["state"], "detected");
  // "detected" normally keeps the record, but the refresh must not write back one that was
  // dismissed in the meantime.
  EXPECT_FALSE(commerce_->cryptoRecord());
}

TEST_F(CryptoTest, ASignInAsAnotherAccountForgetsTheInvoice) {
  ASSERT_TRUE(app_->EnsureSession(base::Background()).second == base::Error{});
  const std::string k1 = pay();
  fb_.On("POST", "/api/v1/auth/request-code", Reply::Json(200, R"({"message":"sent"})"));
  ASSERT_TRUE(app_->VerifyLoginCode(base::Background(), "ann@example.com", "123456")) << "sign-in";
  // Guards the test's own premise: the account has really changed from the guest's to another.
  EXPECT_EQ(app_->Session().Current().UserID, "u-1");
  // Answered without asking the backend about the other account's invoice, since the record is
  // already gone.
  EXPECT_EQ(base::Dump(*call("RefreshCryptoCheckout")), R"({"state":"idle"})");
  EXPECT_NE(pay(), k1);
}

}  // namespace
}  // namespace ormel::desktop::account
