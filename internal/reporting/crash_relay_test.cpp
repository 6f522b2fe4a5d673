/*
 * Drives crashRoundTripper against two loopback HTTPS listeners, beside a table test of
 * crashRelayEndpoint. The fixture opens a Manager on a fake clock with a client that trusts a test
 * CA, and supplies the base URL through a callback, so a test can move the relay between two
 * sends. Tests that cross a retry wait run RoundTrip on another thread, let it park on the clock
 * and then advance the time by hand; the others call it directly. Both outcome callbacks append to
 * lists, whose sizes tell delivered, refused and undecided envelopes apart.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "internal/reporting/crash_relay.h"
#include "internal/reporting/testing/fixture.h"

namespace ormel::reporting {
namespace {

using namespace std::chrono_literals;
using tools::Reply;

// Only the scheme, host and port of a base survive: one with port 8443, a path, a query and a
// fragment keeps just the port, and an upper-case scheme comes out in lower case. Plain HTTP to a
// host that is not loopback, user info, another scheme and an empty base are refused.
TEST(CrashRelayEndpointTest, HTTPSOrLoopbackHTTP) {
  struct Row {
    const char* base;
    const char* want;  // "" when refused
  };
  const Row rows[] = {
      {"https://api.koravi.example/api/v1/", "https://api.koravi.example/api/r/e/api/31/envelope/"},
      {"https://api.koravi.example:8443/x?y#z", "https://api.koravi.example:8443/api/r/e/api/31/envelope/"},
      {"http://127.0.0.1:9000/api/v1/", "http://127.0.0.1:9000/api/r/e/api/31/envelope/"},
      {"http://api.koravi.example/api/v1/", ""},
      {"https://user@api.koravi.example/", ""},
      {"HTTPS://api.koravi.example/", "https://api.koravi.example/api/r/e/api/31/envelope/"},
      {"ftp://api.koravi.example/", ""},
      {"", ""},
  };
  for (const Row& r : rows) {
    auto got = crashRelayEndpoint(r.base);
    if (*r.want == '\0') {
      ASSERT_FALSE(got) << r.base;
      EXPECT_EQ(got.error().Message(), "invalid crash relay base URL");
    } else {
      ASSERT_TRUE(got) << r.base;
      EXPECT_EQ(*got, r.want);
    }
  }
}

// The relay's transport against loopback HTTPS listeners whose replies and log run on the
// manager's fake clock, so the waits between attempts are exact.
class CrashRelayTest : public testing::ReportingTest {
 protected:
  void SetUp() override {
    ReportingTest::SetUp();
    auto ca = tools::TestCA::New();
    ASSERT_TRUE(ca) << ca.error();
    ca_ = std::make_unique<tools::TestCA>(std::move(*ca));
    tools::CertOptions co;
    co.ip_addresses = {"127.0.0.1"};
    auto leaf = ca_->Issue(co);
    ASSERT_TRUE(leaf) << leaf.error();
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    // Listener 0 serves the base URL the tests start with; listener 1 is there for the test that
    // switches the base between envelopes.
    for (int i = 0; i < 2; ++i) {
      auto url = backend_.AddListener(lo);
      ASSERT_TRUE(url) << url.error();
    }
    setBase(backend_.BaseURL(0));
    Options o = options();
    platform::HTTPClientOptions ho;
    ho.ca_pem = ca_->CertPEM();
    o.HTTPClient = std::make_shared<platform::HTTPClient>(ho);
    o.BaseURL = [this] {
      std::lock_guard lk(mu_);
      return base_;
    };
    manager_ = open(o);
    manager_->ApplyConfig(allowAll());
    // The manager's flush loop parks its ticker on its own thread.
    clock_.BlockUntil(1);
    // Taken only after the flush loop has parked. Counted earlier, the baseline could miss that
    // waiter, and waitParked would then return with one of the round trip's two timers not yet
    // set.
    idle_ = clock_.Waiters();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    rt_ = std::make_unique<crashRoundTripper>(manager_, manager_->HTTPClient(), ctx_, [this](const crashevent::HTTPRequest& r) {
      std::lock_guard lk(mu_);
      delivered_.push_back(r);
    }, [this](const crashevent::HTTPRequest& r) {
      std::lock_guard lk(mu_);
      refused_.push_back(r);
    });
  }
  // The futures of send() join their threads when they leave the test body, so no RoundTrip still
  // uses rt_ when it is freed here.
  void TearDown() override {
    cancel_();
    backend_.Stop();
    rt_.reset();
    ReportingTest::TearDown();
  }

  void setBase(std::string url) {
    std::lock_guard lk(mu_);
    base_ = std::move(url);
  }
  size_t deliveredCount() {
    std::lock_guard lk(mu_);
    return delivered_.size();
  }
  size_t refusedCount() {
    std::lock_guard lk(mu_);
    return refused_.size();
  }

  // The foreign host, User-Agent and Cookie are there to be dropped by the transport. The body and
  // reopen share one string, so a retry has the same bytes to send; with reopens false, reopen
  // stays empty and the transport has a single attempt.
  static crashevent::HTTPRequest envelope(std::string body, bool reopens = true) {
    crashevent::HTTPRequest r;
    r.url = "https://elsewhere.example/api/r/e/api/31/envelope/";
    r.headers.Set("Content-Type", "application/x-sentry-envelope");
    r.headers.Set("X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=k");
    r.headers.Set("User-Agent", "ormel-crash/1.0");
    r.headers.Set("Cookie", "session=1");
    auto b = std::make_shared<const std::string>(std::move(body));
    r.body = b;
    r.content_length = static_cast<int64_t>(b->size());
    if (reopens) r.reopen = [b]() -> base::Result<std::shared_ptr<const std::string>> { return b; };
    return r;
  }

  // RoundTrip blocks on the fake clock between attempts, and only the test thread moves that
  // clock, so the call needs a thread of its own. The async policy rules out a deferred call,
  // which would not start until get().
  std::future<base::Result<crashevent::HTTPResponse>> send(crashevent::HTTPRequest r) {
    return std::async(std::launch::async, [this, r = std::move(r)] { return rt_->RoundTrip(r); });
  }

  // Parked beside the manager's flush loop: the 5 s limit's timer and the wait between attempts.
  void waitParked() { clock_.BlockUntil(idle_ + 2); }
  // Lets the retry wait run out once the request count reached `have`; `step` is how long it is.
  void passWait(size_t have, base::Duration step) {
    ASSERT_TRUE(backend_.WaitForRequests(have, 20s));
    waitParked();
    // Stops 1 ms short of the wait: for a 100 ms step the clock moves 99 ms, no new request may
    // show up, and the last millisecond releases the attempt.
    clock_.Advance(step - 1ms);
    EXPECT_FALSE(backend_.WaitForRequests(have + 1, 50ms)) << "the attempt came before its wait ended";
    clock_.Advance(1ms);
  }

  std::vector<tools::LoggedRequest> envelopes() { return backend_.RequestsFor("POST", std::string(kCrashRelayPath)); }
  void reply(std::vector<Reply> replies) { backend_.OnSequence("POST", std::string(kCrashRelayPath), std::move(replies)); }

  tools::FakeBackend backend_{clock_};
  std::unique_ptr<tools::TestCA> ca_;
  std::shared_ptr<Manager> manager_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<crashRoundTripper> rt_;
  // Guards base_, delivered_ and refused_, which a round trip on another thread reaches through
  // the callbacks.
  std::mutex mu_;
  std::string base_;
  std::vector<crashevent::HTTPRequest> delivered_;
  std::vector<crashevent::HTTPRequest> refused_;
  size_t idle_ = 0;
};

TEST_F(CrashRelayTest, A5xxIsRetriedAfter100msAndA200IsDeliveredOnce) {
  reply({Reply::Json(503, "{}"), Reply::Json(200, "{\"id\":\"x\"}")});
  auto f = send(envelope("{\"event_id\":\"abc\"}\n"));
  passWait(1, 100ms);
  auto resp = f.get();
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"id\":\"x\"}");
  auto got = envelopes();
  ASSERT_EQ(got.size(), 2u);
  // The backend stamps requests on the same fake clock, which only passWait moves here, so the gap
  // is exactly 100 ms and not a lower bound.
  EXPECT_EQ(got[1].received.Sub(got[0].received), 100ms);
  EXPECT_EQ(got[1].body, "{\"event_id\":\"abc\"}\n");  // the body reopened whole
  ASSERT_EQ(deliveredCount(), 1u);
  // Only the two headers of the envelope reach the relay (beside what the HTTP layer adds);
  // the client's others stay behind.
  for (const auto& [name, value] : got[0].headers) {
    if (platform::EqualFoldASCII(name, "Host") || platform::EqualFoldASCII(name, "Accept") || platform::EqualFoldASCII(name, "Accept-Encoding") ||
        platform::EqualFoldASCII(name, "Content-Length") || platform::EqualFoldASCII(name, "REMOTE_ADDR") ||
        platform::EqualFoldASCII(name, "REMOTE_PORT") || platform::EqualFoldASCII(name, "LOCAL_ADDR") ||
        platform::EqualFoldASCII(name, "LOCAL_PORT")) {
      continue;
    }
    EXPECT_TRUE(platform::EqualFoldASCII(name, "Content-Type") || platform::EqualFoldASCII(name, "X-Sentry-Auth")) << name;
  }
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(got[0].Header("X-Sentry-Auth"), "Sentry sentry_version=7, sentry_key=k");
  EXPECT_EQ(got[0].listener, 0u);  // the base URL's host, not the one the client named
}

// The waits are 100 ms times the attempt index, so 100 and then 200. The third answer is kept
// although it is a 503: the caller gets a response and not an error, and neither callback runs.
TEST_F(CrashRelayTest, ThreeFailuresReturnTheThirdAnswerUndelivered) {
  reply({Reply::Json(503, "{}"), Reply::Json(502, "{}"), Reply::Json(503, "third")});
  auto f = send(envelope("e"));
  passWait(1, 100ms);
  passWait(2, 200ms);
  auto resp = f.get();
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "third");
  auto got = envelopes();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].received.Sub(got[1].received), 200ms);
  EXPECT_EQ(deliveredCount(), 0u);
  EXPECT_EQ(refusedCount(), 0u);  // worth sending again later
}

TEST_F(CrashRelayTest, AnAnswerBelow500EndsTheAttempts) {
  // The relay's own word on the envelope refuses it for good; "later" (429), a slow request
  // (408), a proxy's demand (407) and a redirect the relay never gives (a captive portal's)
  // keep it for the next start.
  struct Case {
    int status;
    bool refused;
  };
  for (Case c : {Case{404, true}, Case{429, false}, Case{201, true}, Case{400, true}, Case{413, true}, Case{401, true},
                 Case{403, true}, Case{407, false}, Case{408, false}, Case{301, false}, Case{302, false},
                 Case{307, false}}) {
    SCOPED_TRACE(c.status);
    backend_.ClearLog();
    // The log can be cleared for each case but the refused list keeps growing, so the check is on
    // its increase. No case waits on the clock, since a status below 500 ends the loop at the
    // first attempt.
    const size_t before = refusedCount();
    reply({Reply::Json(c.status, std::string(20000, 'r'))});
    auto resp = rt_->RoundTrip(envelope("{\"event_id\":\"abc\"}\n"));
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body.size(), 16384u);  // at most 16 KiB of an answer is read
    EXPECT_EQ(envelopes().size(), 1u);
    EXPECT_EQ(refusedCount(), before + (c.refused ? 1 : 0));
  }
  EXPECT_EQ(deliveredCount(), 0u);
}

TEST_F(CrashRelayTest, ABodyThatCannotReopenIsSentOnce) {
  reply({Reply::Json(503, "{}"), Reply::Json(200, "{}")});
  // The 503 is forgotten before the loop finds that the body cannot be reopened, so neither an
  // answer nor a client error is left to return. That check comes before the sleep, so the clock
  // need not move and the queued 200 is not fetched.
  auto resp = rt_->RoundTrip(envelope("e", false));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "crash relay returned no response");
  EXPECT_EQ(envelopes().size(), 1u);
  EXPECT_EQ(refusedCount(), 0u);
}

TEST_F(CrashRelayTest, EnvelopesAbove512KiBAreRefusedUnsent) {
  reply({Reply::Json(200, "{}")});
  // One byte above the limit of 524288; the second send, at exactly the limit, must pass.
  auto big = rt_->RoundTrip(envelope(std::string(524289, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "crash envelope too large");
  EXPECT_TRUE(backend_.Requests().empty());
  EXPECT_EQ(refusedCount(), 1u);  // it will not shrink
  auto exact = rt_->RoundTrip(envelope(std::string(524288, 'x')));
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_EQ(envelopes().size(), 1u);
  EXPECT_EQ(envelopes()[0].body.size(), 524288u);
}

TEST_F(CrashRelayTest, TurnedOffBetweenAttempts) {
  reply({Reply::Json(503, "{}"), Reply::Json(200, "{}")});
  auto f = send(envelope("e"));
  ASSERT_TRUE(backend_.WaitForRequests(1, 20s));
  waitParked();
  // Switched off while the retry is parked, so it is the check after the sleep that must catch it.
  // A false result here means the call gave no error.
  ASSERT_FALSE(manager_->SetPreferences(true, false));
  clock_.Advance(100ms);
  auto resp = f.get();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "crash reporting disabled");
  EXPECT_EQ(envelopes().size(), 1u);
  // Off before anything is sent: no attempt at all.
  auto again = rt_->RoundTrip(envelope("e"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "crash reporting disabled");
  EXPECT_EQ(envelopes().size(), 1u);
}

TEST_F(CrashRelayTest, CancellingEndsTheWaitAtOnce) {
  reply({Reply::Json(503, "{}")});
  auto f = send(envelope("e"));
  ASSERT_TRUE(backend_.WaitForRequests(1, 20s));
  waitParked();
  // The clock is not advanced, so get() can return only because cancelling the parent context
  // reaches the sleep.
  cancel_();
  auto resp = f.get();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::errors::Is(resp.error(), base::Canceled)) << resp.error();
}

TEST_F(CrashRelayTest, EachEnvelopeGoesToTheBaseURLCurrentWhenItIsSent) {
  reply({Reply::Json(200, "{}")});
  ASSERT_TRUE(rt_->RoundTrip(envelope("first")));
  setBase(backend_.BaseURL(1));
  ASSERT_TRUE(rt_->RoundTrip(envelope("second")));
  // Fails in crashRelayEndpoint, before anything is sent, so the request count below stays at two.
  setBase("http://api.koravi.example/api/v1/");
  auto refused = rt_->RoundTrip(envelope("third"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid crash relay base URL");
  auto got = envelopes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].listener, 0u);
  EXPECT_EQ(got[1].listener, 1u);
  EXPECT_EQ(deliveredCount(), 2u);
}

}  // namespace
}  // namespace ormel::reporting
