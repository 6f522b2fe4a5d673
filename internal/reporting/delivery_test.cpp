/*
 * Tests the endpoint and Retry-After rules as tables, then whole deliveries against a relay that
 * records the requests. A delivery test opens a manager on a prepared file, sets the relay's
 * reply, calls Flush and checks the error, the requests and the remaining queue. Time is moved by
 * hand through clock_, except in the last test, which runs on the real clock. Where a gate holds
 * the reply, something other than an answer has to end the delivery, and the gate is fired once
 * that has been checked.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "internal/base/timefmt.h"
#include "internal/reporting/manager.h"
#include "internal/reporting/testing/fixture.h"

namespace ormel::reporting {
namespace {

using base::Json;
using tools::Reply;
using namespace std::chrono_literals;

// Refusals are told apart by error: plain HTTP to a host outside the loopback names gives
// ErrRequiresHTTPS, while another scheme, credentials, a missing host or a bad escape gives
// ErrInvalidAPIURL. The accepted rows show that a port survives and that path, query and fragment
// do not.
TEST(AnalyticsEndpointTest, HTTPSOrLoopbackHTTP) {
  struct Row {
    const char* base;
    const char* want;  // "" when refused
    const base::Error* err;
  };
  const Row rows[] = {
      {"https://api.koravi.example/api/v1/", "https://api.koravi.example/api/r/a/batch/", nullptr},
      {"https://api.koravi.example:8443/api/v1?x=1#f", "https://api.koravi.example:8443/api/r/a/batch/", nullptr},
      {"http://127.0.0.1:8080/api/v1/", "http://127.0.0.1:8080/api/r/a/batch/", nullptr},
      {"http://localhost/x", "http://localhost/api/r/a/batch/", nullptr},
      {"http://[::1]:9/x", "http://[::1]:9/api/r/a/batch/", nullptr},
      {"http://api.koravi.example/api/v1/", "", &ErrRequiresHTTPS},
      {"http://127.0.0.2/", "", &ErrRequiresHTTPS},
      {"ftp://api.koravi.example/", "", &ErrInvalidAPIURL},
      {"https://user:pw@api.koravi.example/", "", &ErrInvalidAPIURL},
      {"https:///path", "", &ErrInvalidAPIURL},
      {"", "", &ErrInvalidAPIURL},
      {"https://api.koravi.example/%zz", "", &ErrInvalidAPIURL},
  };
  for (const Row& r : rows) {
    auto got = analyticsEndpoint(r.base);
    if (r.err == nullptr) {
      ASSERT_TRUE(got) << r.base << ": " << got.error().Message();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got) << r.base;
      EXPECT_TRUE(base::errors::Is(got.error(), *r.err)) << r.base << ": " << got.error().Message();
    }
  }
}

TEST(ParseRetryAfterTest, SecondsOrADateAtMostADayAhead) {
  // This instant is midnight UTC on the day named in the two written-out dates below, so 02:00 is
  // 7200 s ahead and 00:30 is 1800 s. Changing it means changing both rows.
  const base::Time now = base::Time::FromUnix(1767225600);
  struct Row {
    std::string value;
    int64_t want_s;
  };
  const Row rows[] = {
      {"120", 120},
      {"0", 0},
      {"999999", 86400},
      {"99999999999999999999999999", 86400},
      {"garbage", 60},
      {"", 60},
      {"-5", 60},
      {"1.5", 60},
      {base::FormatHTTPDate(now.Add(1h)), 3600},
      {"Thursday, 01-Jan-26 02:00:00 GMT", 7200},
      {"Thu Jan  1 00:30:00 2026", 1800},
      // A year ahead would stop delivery until the next start.
      {base::FormatHTTPDate(now.Add(365 * 24h)), 86400},
      {base::FormatHTTPDate(now.Add(-1h)), 60},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parseRetryAfter(r.value, now).Sub(now), std::chrono::seconds(r.want_s)) << '"' << r.value << '"';
  }
}

class DeliveryTest : public testing::ReportingTest {
 protected:
  // The relay's threads are joined before the folders go: a descriptor that one of them last
  // used may be reused by the clean-up.
  void TearDown() override {
    // The fixture's managers are released ahead of the relay they post to; the base class cleans
    // up last.
    managers_.clear();
    relay_.Backend().Stop();
    ReportingTest::TearDown();
  }

  // The connection state and index are fixed so that the batch checks can expect via_vpn true and
  // api_idx 1.
  Options relayed() {
    Options o = options();
    relay_.Use(o);
    o.ConnectionState = [] { return std::string("connected"); };
    o.APIIndex = [] { return 1; };
    return o;
  }
  // A manager whose file holds n queued "feature_use" events (q 1..n) with identity properties.
  std::shared_ptr<Manager> withQueue(int n, Options o) {
    std::string q;
    for (int i = 1; i <= n; ++i) {
      if (i > 1) q += ",";
      q += R"({"event":"feature_use","properties":{"key":"share","q":)" + std::to_string(i) +
           R"(,"uid_h":"0123456789abcdef","member":"vip","region_tier":"t1"},"timestamp":"2026-01-01T00:00:00Z"})";
    }
    // Usage analytics is on in both the preferences and the config, since Flush sends nothing
    // while it is disabled. The sequence equals the last q in the queue.
    writeFile(R"({"install_id":"123e4567-e89b-42d3-a456-426614174000",)"
              R"("sentry_install_id":"223e4567-e89b-42d3-a456-426614174000","installed_at":"2026-01-01T00:00:00Z",)"
              R"("preferences":{"usage_analytics":true,"crash_reports":true,"consent_version":0,"needs_consent":false},)"
              R"("config":{"Known":true,"AnalyticsEnabled":true,"CrashEnabled":true},"queue":[)" +
              q + R"(],"sequence":)" + std::to_string(n) + "}");
    return open(std::move(o));
  }
  std::shared_ptr<Manager> withQueue(int n) { return withQueue(n, relayed()); }

  // Runs Flush on a thread of its own.
  std::future<base::Error> flushAsync(const std::shared_ptr<Manager>& m) {
    // The thread holds its own share of the manager. The future's destructor waits for the thread,
    // so a test must see to it that Flush can end.
    return std::async(std::launch::async, [m] { return m->Flush(base::Background()); });
  }
  bool waitBatches(size_t n) { return relay_.Backend().WaitForRequests(n, 20s); }

  // Makes every write into the folder fail (root ignores a read-only folder): a file takes
  // the folder's place. The returned function puts the folder back.
  std::function<void()> breakWrites() {
    std::string away = dir_ + ".away";
    EXPECT_EQ(std::rename(dir_.c_str(), away.c_str()), 0);
    // An error converts to true, so EXPECT_FALSE asserts success here, as ASSERT_FALSE does around
    // Flush.
    EXPECT_FALSE(base::WriteFileAtomic(dir_, "x", 0600));
    return [this, away] {
      // The file has to go first: a directory cannot be renamed onto it.
      EXPECT_FALSE(base::Remove(dir_));
      EXPECT_EQ(std::rename(away.c_str(), dir_.c_str()), 0);
    };
  }

  testing::Relay relay_;
};

TEST_F(DeliveryTest, QueueGoesOutInBatchesOfAHundred) {
  auto m = withQueue(250);
  relay_.Reply(Reply::Json(200, "{}"));
  ASSERT_FALSE(m->Flush(base::Background()));
  auto batches = relay_.Batches();
  ASSERT_EQ(batches.size(), 3u);
  // Runs on across the batches, so it proves that q 1 to 250 go out once each and in order.
  int64_t next_q = 1;
  const size_t sizes[] = {100, 100, 50};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = batches[i];
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto body = base::ParseOrdered(r.body);
    ASSERT_TRUE(body);
    ASSERT_EQ(body->size(), 2u);
    EXPECT_EQ(body->begin().key(), "api_key");
    EXPECT_EQ((*body)["api_key"], "qm_d_tarsu_plimbex");
    Json events = testing::BatchEvents(r);
    ASSERT_EQ(events.size(), sizes[i]);
    for (const auto& e : events) {
      EXPECT_EQ(e["event"], "feature_use");
      EXPECT_EQ(e["properties"]["q"], next_q++);
      EXPECT_EQ(e["properties"]["via_vpn"], true);
      EXPECT_EQ(e["properties"]["api_idx"], 1);
      EXPECT_EQ(e["timestamp"], "2026-01-01T00:00:00Z");
    }
  }
  EXPECT_TRUE(queue().is_null());
  EXPECT_FALSE(m->Flush(base::Background()));  // nothing left: no request
  EXPECT_EQ(relay_.BatchCount(), 3u);
}

// The failure at time 0 sets the next attempt to 30 s. At 29 s Flush refuses without a request, so
// the count stays at 1; at exactly 30 s it sends, because only a time before the limit is refused.
TEST_F(DeliveryTest, FailedDeliveryBacksOffThirtySeconds) {
  auto m = withQueue(3);
  relay_.Reply(Reply::Json(500, "{}"));
  base::Error err = m->Flush(base::Background());
  EXPECT_EQ(err.Message(), "analytics HTTP 500");
  EXPECT_EQ(queue().size(), 3u);
  clock_.Advance(29s);
  EXPECT_TRUE(base::errors::Is(m->Flush(base::Background()), ErrRetryBackoff));
  EXPECT_EQ(relay_.BatchCount(), 1u);
  clock_.Advance(1s);
  relay_.Reply(Reply::Json(200, "{}"));
  EXPECT_FALSE(m->Flush(base::Background()));
  EXPECT_TRUE(queue().is_null());

  // No answer at all: the same 30 s.
  m->Track("feature_use", {{"key", "share"}});
  relay_.Backend().StopListener(0);
  EXPECT_TRUE(m->Flush(base::Background()));
  clock_.Advance(29s);
  EXPECT_TRUE(base::errors::Is(m->Flush(base::Background()), ErrRetryBackoff));
}

// Each row leaves the clock exactly at the end of its wait, so the next Flush also proves that the
// wait was not longer. For "120", the call at 119 s is refused, and the next row's call at 120 s
// goes out and meets a new limit. The two events stay queued through all the rows.
TEST_F(DeliveryTest, RetryAfterOfARateLimit) {
  auto m = withQueue(2);
  struct Row {
    std::string header;
    base::Duration wait;
  };
  const Row rows[] = {
      {"120", 120s},
      {"999999", 86400s},
      {"soon", 60s},
      {"", 60s},
      {"@date+600", 600s},
      {"@date+year", 86400s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.header);
    std::string value = r.header;
    // Dates are built inside the loop because the clock has moved on since the previous row.
    if (value == "@date+600") value = base::FormatHTTPDate(clock_.Now().Add(600s));
    if (value == "@date+year") value = base::FormatHTTPDate(clock_.Now().Add(365 * 24h));
    Reply limited = Reply::Json(429, "{}");
    if (!r.header.empty()) limited.headers.push_back({"Retry-After", value});
    relay_.Reply(limited);
    EXPECT_TRUE(base::errors::Is(m->Flush(base::Background()), ErrRateLimited));
    clock_.Advance(r.wait - 1s);
    EXPECT_TRUE(base::errors::Is(m->Flush(base::Background()), ErrRetryBackoff));
    clock_.Advance(1s);
  }
  relay_.Reply(Reply::Json(200, "{}"));
  EXPECT_FALSE(m->Flush(base::Background()));
  EXPECT_TRUE(queue().is_null());
}

TEST_F(DeliveryTest, AnswersThatDropTheBatchAndThoseThatKeepIt) {
  auto m = withQueue(2);
  // A redirect is an answer like any other: not followed, kept, backed off.
  Reply moved;
  moved.status = 302;
  moved.headers = {{"Location", relay_.BaseURL() + "elsewhere"}};
  relay_.Reply(moved);
  // A followed redirect would find this answer and show up as a second request.
  relay_.Backend().On("*", "*", Reply::Json(200, "{}"));
  EXPECT_EQ(m->Flush(base::Background()).Message(), "analytics HTTP 302");
  EXPECT_EQ(relay_.Backend().Requests().size(), 1u);
  EXPECT_EQ(queue().size(), 2u);
  clock_.Advance(30s);
  relay_.Reply(Reply::Json(400, "{}"));
  EXPECT_EQ(m->Flush(base::Background()).Message(), "analytics HTTP 400");
  clock_.Advance(30s);

  // 404 and 413 drop the batch as if it were delivered.
  for (int status : {404, 413}) {
    // The first round sends the two kept events and the new one, the second round just one. No
    // clock step is needed between them, as a dropped batch sets no backoff.
    m->Track("feature_use", {{"key", "share"}});
    // The body is longer than kMaxReplyBytes, and the status counts all the same.
    relay_.Reply(Reply::Json(status, std::string(10000, 'x')));
    base::Error e = m->Flush(base::Background());
    EXPECT_FALSE(e) << status << ": " << e.Message();
    EXPECT_TRUE(queue().is_null()) << status;
  }
}

// The endpoint is refused before a request is sent, and the queue is left alone.
TEST_F(DeliveryTest, PlainHTTPElsewhereIsRefused) {
  Options o = relayed();
  o.BaseURL = [] { return std::string("http://relay.koravi.example/api/v1/"); };
  auto m = withQueue(2, o);
  EXPECT_TRUE(base::errors::Is(m->Flush(base::Background()), ErrRequiresHTTPS));
  EXPECT_EQ(relay_.Backend().Requests().size(), 0u);
  EXPECT_EQ(queue().size(), 2u);
}

// The reply is still held when Flush returns, so it was SetPreferences that ended the request.
// Flush reports no error because the delivery went stale, and the queue is empty because usage was
// switched off.
TEST_F(DeliveryTest, SwitchingUsageOffCancelsTheHeldDelivery) {
  auto m = withQueue(3);
  base::Signal gate;
  Reply held = Reply::Json(200, "{}");
  held.hold = gate;
  relay_.Reply(held);
  auto flushing = flushAsync(m);
  ASSERT_TRUE(waitBatches(1));
  ASSERT_FALSE(m->SetPreferences(false, true));
  ASSERT_EQ(flushing.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(flushing.get());
  EXPECT_TRUE(queue().is_null());
  gate.Fire();
}

// Clearing the identity ends the held request but keeps the three events, stripped of uid_h,
// member and region_tier. The event's own key property stays.
TEST_F(DeliveryTest, SigningOutDuringAHeldPostKeepsTheEventsWithoutIdentity) {
  auto m = withQueue(3);
  base::Signal gate;
  Reply held = Reply::Json(200, "{}");
  held.hold = gate;
  relay_.Reply(held);
  auto flushing = flushAsync(m);
  ASSERT_TRUE(waitBatches(1));
  m->ClearIdentity();
  ASSERT_EQ(flushing.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(flushing.get());
  ASSERT_EQ(queue().size(), 3u);
  gate.Fire();

  relay_.Reply(Reply::Json(200, "{}"));
  // The clock has not moved since the first Flush, so any backoff would still be running here.
  ASSERT_FALSE(m->Flush(base::Background()));  // no backoff from the cancelled one
  auto batches = relay_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  Json events = testing::BatchEvents(batches[1]);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_FALSE(e["properties"].contains("uid_h"));
    EXPECT_FALSE(e["properties"].contains("member"));
    EXPECT_FALSE(e["properties"].contains("region_tier"));
    EXPECT_EQ(e["properties"]["key"], "share");
  }
  EXPECT_TRUE(queue().is_null());
}

TEST_F(DeliveryTest, FailedWriteInSetPreferencesPutsTheBackoffBack) {
  auto m = withQueue(3);
  relay_.Reply(Reply::Json(503, "{}"));
  EXPECT_TRUE(m->Flush(base::Background()));
  auto restore = breakWrites();
  base::Error err = m->SetPreferences(false, false);
  // Restored ahead of the assertions, since a failed ASSERT would leave the test with the folder
  // still moved away.
  restore();
  ASSERT_TRUE(err);
  // These are the values withQueue wrote, not the ones just asked for.
  EXPECT_EQ(m->Preferences(), (Preferences{true, true, 0, false}));
  EXPECT_TRUE(m->CurrentState().AnalyticsEnabled);
  // The backoff and the queue are as they were.
  EXPECT_TRUE(base::errors::Is(m->Flush(base::Background()), ErrRetryBackoff));
  clock_.Advance(30s);
  relay_.Reply(Reply::Json(200, "{}"));
  ASSERT_FALSE(m->Flush(base::Background()));
  auto batches = relay_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(testing::BatchEvents(batches[1]).size(), 3u);
}

// The flush loop's delivery is held at the relay; Close cancels it and gives its own last
// delivery the 2 s, not the loop's 15 s.
TEST_F(DeliveryTest, CloseDuringTheLoopsHeldDeliveryEndsWithinItsLimit) {
  Options o = relayed();
  o.FlushPeriod = {};  // the production period
  auto m = withQueue(3, o);
  base::Signal gate;
  Reply held = Reply::Json(200, "{}");
  held.hold = gate;
  relay_.Reply(held);
  clock_.BlockUntil(1);  // the loop's ticker
  clock_.Advance(10s);
  ASSERT_TRUE(waitBatches(1));  // the loop's POST, held
  auto closing = std::async(std::launch::async, [m] { m->Close(); });
  ASSERT_TRUE(waitBatches(2));  // Close's own POST, held too
  // The clock stands still, so the 2 s limit cannot run out yet and Close is still waiting for its
  // own held request.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(2s);
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(m->CurrentState().AnalyticsEnabled);
  // Neither request was answered, so all three events are still queued.
  EXPECT_EQ(queue().size(), 3u);
  gate.Fire();
}

TEST_F(DeliveryTest, CloseReturnsWithinTwoSecondsOfRealTime) {
  Options o = relayed();
  o.Clock = nullptr;
  auto m = withQueue(3, o);
  base::Signal gate;
  Reply held = Reply::Json(200, "{}");
  held.hold = gate;
  relay_.Reply(held);
  auto flushing = flushAsync(m);  // stands for the loop's delivery, 15 s of limit
  ASSERT_TRUE(waitBatches(1));
  base::Time t0 = base::RealClock().Now();
  m->Close();
  base::Duration took = base::RealClock().Since(t0);
  EXPECT_LT(took, 4s);  // 2 s for the last delivery, a margin for a loaded machine
  // The lower bound shows that Close did give its last delivery the time and did not give up at
  // once.
  EXPECT_GE(took, 1900ms);
  ASSERT_EQ(flushing.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(flushing.get());
  EXPECT_EQ(queue().size(), 3u);
  gate.Fire();
}

}  // namespace
}  // namespace ormel::reporting
