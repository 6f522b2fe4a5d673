// The disconnect queue on a fake clock, its reports delivered to the fake backend by the App's
// connection service.

#include "internal/desktop/connection/disconnect_queue.h"

#include <gtest/gtest.h>

#include <limits>

#include <future>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using base::Error;
using tools::Reply;

// Runs one queue of its own against the fake backend: the App supplies only the account's session
// and the API that sends a report, while the file, the clock, the log and the offline switch
// belong to the fixture. Tests either seed the file directly or add through enqueue, then compare
// what the backend received, what is left in the file, and what was logged.
class DisconnectQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = fb_.AddListener();
    ASSERT_TRUE(url);
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    app_ = dt::NewAppForTests(std::move(o));
    dt::ServeConnect(fb_, registered_, connects_, {"n1"});
    // Reports go out with the account's token.
    ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
    // Drops the requests the session setup made, so that counts and WaitForRequests in the tests
    // see reports only.
    fb_.ClearLog();
    path_ = dir_.root() + "/data/pending-disconnects.json";
    queue_ = std::make_unique<DisconnectQueue>(DisconnectQueueDeps{
        .path = path_,
        .clock = &clock_,
        .deliver =
            [this](const base::Context& ctx, const api::DisconnectRequest& r) {
              {
                // The lock covers the time stamp alone. Held across the send, it would block the
                // log callback and gaps() for as long as the backend holds its answer.
                std::lock_guard lk(mu_);
                deliveredAt_.push_back(clock_.Now());
              }
              return app_->ConnectionAPI().ReportDisconnect(ctx, r);
            },
        .log =
            [this](std::string_view line) {
              std::lock_guard lk(mu_);
              log_.emplace_back(line);
            },
        .networkDown = [this] { return offline_.load(); },
    });
  }
  // The queue is destroyed after this, with the other members, and its deliver callback reaches
  // through app_, so a test must have joined its replays and settlements before it ends.
  void TearDown() override {
    fb_.Stop();
    app_.reset();
  }

  static api::DisconnectRequest request(std::string id) {
    api::DisconnectRequest r;
    r.NodeID = "n1";
    // The connection id is built before the event id is moved out of the parameter; the other
    // order would read a moved-from string. An id of "a" gives connection "conn-a" and event "a".
    r.ConnectionID = "conn-" + id;
    r.DisconnectEventID = std::move(id);
    r.DisconnectReason = "user";
    r.NetworkType = "unknown";
    return r;
  }
  std::vector<PendingDisconnect> entries() {
    auto l = queue_->load();
    EXPECT_TRUE(l) << l.error();
    // A failed load has already failed the test above; the empty list only keeps callers from
    // reading a value that is not there.
    return l ? *l : std::vector<PendingDisconnect>{};
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.Request.DisconnectEventID);
    return out;
  }
  // The event ids of the disconnect reports the backend received, in order.
  std::vector<std::string> delivered() {
    std::vector<std::string> out;
    for (const auto& r : fb_.RequestsFor("POST", dt::kDisconnectPath)) {
      out.push_back(base::Parse(r.body)->value("disconnect_event_id", ""));
    }
    return out;
  }
  bool logged(std::string_view prefix) {
    std::lock_guard lk(mu_);
    for (const auto& l : log_) {
      // rfind from position 0 matches at the start of the line only. Nothing clears log_ within a
      // test, so once a prefix has been logged this stays true for the rest of that test.
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Moves the fake clock on in 100 ms steps while the queue sleeps on it, until done.
  template <class F>
  auto whilePumping(F&& f) {
    // The work runs on a second thread because it blocks on the fake clock, which this thread has
    // to move.
    auto fut = std::async(std::launch::async, std::forward<F>(f));
    while (fut.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
      // Time moves only while something sleeps on the clock, so the real time a delivery takes
      // adds nothing to the measured gaps. The back-offs are multiples of 100 ms, so a sleep of
      // 500 ms ends after exactly five steps.
      if (clock_.Waiters() > 0) clock_.Advance(std::chrono::milliseconds(100));
    }
    return fut.get();
  }
  std::vector<base::Duration> gaps() {
    std::lock_guard lk(mu_);
    std::vector<base::Duration> out;
    // Each gap is measured from the delivery before it, so four deliveries give three gaps, and
    // fewer than two give none.
    for (size_t i = 1; i < deliveredAt_.size(); ++i) out.push_back(deliveredAt_[i].Sub(deliveredAt_[i - 1]));
    return out;
  }

  // Declared first and therefore destroyed last: the directory outlives the app and the queue that
  // keep files in it.
  auth::testing::TempDir dir_;
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  base::FakeClock clock_{base::Time::FromUnix(1'800'000'000)};
  std::shared_ptr<App> app_;
  std::string path_;
  std::unique_ptr<DisconnectQueue> queue_;
  std::atomic<bool> offline_{false};
  // Guards deliveredAt_ and log_, which the queue's callbacks fill from whichever thread runs a
  // replay or settlement.
  std::mutex mu_;
  std::vector<base::Time> deliveredAt_;
  std::vector<std::string> log_;
};

TEST_F(DisconnectQueueTest, AdditionsKeepOneEntryPerEventAndTheNewestFifty) {
  queue_->enqueue(request("a"));
  // The second addition carries the same event id, which is what identifies an entry; a duplicate
  // must not make the backend hear of one disconnect twice.
  queue_->enqueue(request("a"));
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
  auto text = base::ReadFile(path_);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n  {"), std::string::npos) << "indented by two spaces: " << *text;
  EXPECT_EQ(entries()[0].Attempts, 1);
  EXPECT_TRUE(entries()[0].LastError.empty());

  // A full queue (written at once: every save is a synced replacement) takes a 51st.
  base::OrderedJson full = base::OrderedJson::array();
  // Entries e1 to e50 fill the queue to kMaxPendingDisconnects, so adding e51 makes 51 and pushes
  // out e1, which leaves e2 in front.
  for (int i = 1; i <= 50; ++i) full.push_back(PendingDisconnect{.Request = request("e" + std::to_string(i))});
  ASSERT_FALSE(base::WriteFileAtomic(path_, full.dump(2)));
  queue_->enqueue(request("e51"));
  auto all = ids();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front(), "e2") << "the oldest was dropped";
  EXPECT_EQ(all.back(), "e51");

  // A file that begins with a byte-order mark reads as any other.
  ASSERT_FALSE(base::WriteFileAtomic(path_, "\xEF\xBB\xBF" + *base::ReadFile(path_)));
  EXPECT_EQ(ids().size(), 50u);

  // An empty array is a valid queue without entries, so the next additions start from nothing.
  ASSERT_FALSE(base::WriteFileAtomic(path_, "[]"));
  queue_->enqueue(request("x"));
  queue_->enqueue(request("y"));
  queue_->remove("x");
  EXPECT_EQ(ids(), std::vector<std::string>{"y"});
  queue_->remove("y");
  EXPECT_FALSE(base::Exists(path_)) << "the last removal deletes the file";
}

// Each answer of the backend to a queued report: kept for another try, or gone.
TEST_F(DisconnectQueueTest, ReplayKeepsWhatMayBeRetried) {
  struct Row {
    const char* name;
    Reply reply;
    bool kept;
  };
  const Row rows[] = {
      {"accepted", Reply::Json(200, R"({"message":"ok"})"), false},
      {"unreachable", Reply::Drop(), true},
      {"rate limited", Reply::Json(429, R"({"error":"slow down"})"), true},
      {"settlement not persisted", Reply::Json(500, R"({"code":"SETTLEMENT_PERSISTENCE_FAILED"})"), true},
      {"unavailable", Reply::Json(503, R"({"error":"later"})"), true},
      {"bad request", Reply::Json(400, R"({"error":"bad"})"), false},
      {"session gone", Reply::Json(401, R"({"error":"invalid or expired token"})"), false},
  };
  // The rows share one log that is never cleared, so their order matters: the refusals that log a
  // drop come last, since a kept row after them would still find the line.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)base::Remove(path_);
    fb_.On("POST", std::string(dt::kDisconnectPath), r.reply);
    queue_->enqueue(request("x"));
    DeliveryOutcome out = queue_->replay(base::Background());
    // A dropped connection is tested apart from the status, because it has no answer whose status
    // could count. All but the accepted row must report an error, whether or not the entry stays.
    EXPECT_EQ(bool(out.err), r.reply.status != 200 || r.reply.drop);
    auto left = entries();
    ASSERT_EQ(left.size(), r.kept ? 1u : 0u);
    if (r.kept) {
      // The addition counted as attempt 1 and the failed replay adds one.
      EXPECT_EQ(left[0].Attempts, 2);
      EXPECT_FALSE(left[0].LastError.empty());
    }
    EXPECT_EQ(logged("queued disconnect report dropped: "), !r.kept && bool(out.err));
  }
}

TEST_F(DisconnectQueueTest, TwentiethFailureRemovesTheEntry) {
  fb_.On("POST", std::string(dt::kDisconnectPath), Reply::Json(503, R"({"error":"later"})"));
  // One more attempt per failed replay (the table above): an entry 17 failures in.
  base::OrderedJson seeded = base::OrderedJson::array();
  // Starting at 17 leaves three replays to the limit: the first two raise the count to 18 and 19,
  // and the third reaches 20, which removes the entry instead of saving it again.
  seeded.push_back(PendingDisconnect{.Request = request("x"), .Attempts = 17});
  ASSERT_FALSE(base::WriteFileAtomic(path_, seeded.dump(2)));
  for (int i = 0; i < 2; ++i) (void)queue_->replay(base::Background());
  auto left = entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Attempts, 19);
  EXPECT_FALSE(logged("queued disconnect report dropped: "));
  (void)queue_->replay(base::Background());
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(logged("queued disconnect report dropped: "));
  // One send per replay, the last one included: the entry gets its twentieth try before it goes.
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), 3u);
}

// The three orderings of a send behind a queued report.
TEST_F(DisconnectQueueTest, SendGoesBehindTheQueuedReports) {
  std::atomic<bool> oldFails{false}, newFails{false};
  // The handler holds both flags by reference, so no report may arrive after the test body ends.
  // The distinct messages show which of the two reports a response or an error came from.
  fb_.OnRequest("POST", std::string(dt::kDisconnectPath), [&](const tools::LoggedRequest& req) {
    const bool isOld = base::Parse(req.body)->value("disconnect_event_id", "") == "old";
    if ((isOld && oldFails) || (!isOld && newFails)) return Reply::Json(503, R"({"error":)" + std::string(isOld ? R"("old down"})" : R"("new down"})"));
    return Reply::Json(200, isOld ? R"({"message":"old"})" : R"({"message":"new"})");
  });

  queue_->enqueue(request("old"));
  DeliveryOutcome both = queue_->reportWithQueue(base::Background(), request("new1"));
  EXPECT_FALSE(both.err);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"old", "new1"}));
  ASSERT_TRUE(both.response);
  // Both reports succeeded, and the outcome carries the response to the later one, the caller's
  // own.
  EXPECT_EQ(both.response->Message, "new");
  EXPECT_FALSE(base::Exists(path_));

  fb_.ClearLog();
  oldFails = true;
  queue_->enqueue(request("old"));
  DeliveryOutcome newOnly = queue_->reportWithQueue(base::Background(), request("new2"));
  // The failed replay of the old report neither stops the new one nor shows up in its result; the
  // old entry simply stays for the next replay.
  EXPECT_FALSE(newOnly.err) << "the new report went through: " << newOnly.err;
  ASSERT_TRUE(newOnly.response);
  EXPECT_EQ(newOnly.response->Message, "new");
  EXPECT_EQ(ids(), std::vector<std::string>{"old"});

  fb_.ClearLog();
  newFails = true;
  DeliveryOutcome none = queue_->reportWithQueue(base::Background(), request("new3"));
  ASSERT_TRUE(none.err);
  // When both fail, the caller gets the replay's error, while the queued new report records its
  // own failure, as checked below.
  EXPECT_NE(none.err.Message().find("old down"), std::string::npos) << none.err;
  EXPECT_EQ(ids(), (std::vector<std::string>{"old", "new3"})) << "queued behind the older one";
  EXPECT_EQ(entries()[1].Attempts, 1);
  EXPECT_NE(entries()[1].LastError.find("new down"), std::string::npos);
}

TEST_F(DisconnectQueueTest, SettleBacksOffOnTheClockAndGivesUpOffline) {
  // (A dropped connection may be tried again inside one delivery: answers count deliveries.)
  const Reply down = Reply::Json(503, R"({"error":"later"})");
  // Three failures before the success give four deliveries and three waits, each twice the one
  // before, starting from kSettleFirstBackoff.
  fb_.OnSequence("POST", std::string(dt::kDisconnectPath), {down, down, down, Reply::Json(200, R"({"message":"ok"})")});
  queue_->enqueue(request("s"));
  Error err = whilePumping([&] { return queue_->settle(base::Background(), request("s")); });
  EXPECT_FALSE(err) << err;
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(gaps(), (std::vector<base::Duration>{ms(500), ms(1000), ms(2000)}));
  EXPECT_FALSE(base::Exists(path_)) << "a delivered settlement leaves the queue";

  {
    std::lock_guard lk(mu_);
    // Without this, the pause between the two settlements would count as a gap.
    deliveredAt_.clear();
  }
  // Eight failures make eight waits. Doubling reaches 8 s at the fifth; the sixth would be 16 s
  // and is held to kSettleMaxBackoff, as are the two after it. This request was never queued, so
  // settling does not depend on an entry.
  std::vector<Reply> failing(8, Reply::Json(502, R"({"error":"gateway"})"));
  failing.push_back(Reply::Json(200, R"({"message":"ok"})"));
  fb_.OnSequence("POST", std::string(dt::kDisconnectPath), failing);
  err = whilePumping([&] { return queue_->settle(base::Background(), request("t")); });
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(gaps(), (std::vector<base::Duration>{ms(500), ms(1000), ms(2000), ms(4000), ms(8000), ms(10000),
                                                 ms(10000), ms(10000)}))
      << "never over 10 s";

  // Offline: the network error at once, no waiting, the queue untouched.
  fb_.On("POST", std::string(dt::kDisconnectPath), Reply::Drop());
  offline_ = true;
  queue_->enqueue(request("u"));
  const base::Time before = clock_.Now();
  // Called without the pump: a settlement that slept on the fake clock here would never return.
  err = queue_->settle(base::Background(), request("u"));
  EXPECT_EQ(translate(err).NetworkCode, "N1") << err;
  EXPECT_EQ(clock_.Now().Sub(before), base::Duration(0));
  EXPECT_EQ(ids(), std::vector<std::string>{"u"});

  // A refusal for good ends the settlement and removes the entry.
  offline_ = false;
  fb_.On("POST", std::string(dt::kDisconnectPath), Reply::Json(403, R"({"error":"no"})"));
  EXPECT_TRUE(queue_->settle(base::Background(), request("u")));
  // The entry still waiting from the offline step is the one that goes.
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(logged("disconnect report dropped (permanent error): "));
}

// An addition during a slow replay is kept; a caller whose context ends while a replay runs
// stops waiting, and its report waits in the queue.
TEST_F(DisconnectQueueTest, SlowReplayBlocksNeitherAdditionsNorCallersThatGiveUp) {
  base::Signal gate;
  Reply held = Reply::Json(200, R"({"message":"ok"})");
  // Each answer is held until the gate fires, which keeps the replay inside its first delivery for
  // as long as the test needs.
  held.hold = gate;
  fb_.On("POST", std::string(dt::kDisconnectPath), held);
  queue_->enqueue(request("a"));
  queue_->enqueue(request("b"));
  auto replay = std::async(std::launch::async, [&] { return queue_->replay(base::Background()); });
  // Once the first report has reached the backend, the replay surely holds the replay lock, so
  // what follows really runs against it.
  ASSERT_TRUE(fb_.WaitForRequests(1, std::chrono::seconds(10)));

  // Needs the file's lock only, so it returns while the delivery of "a" is still held.
  queue_->enqueue(request("c"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return queue_->reportWithQueue(c, request("d")); });
  // Still not ready after 50 ms: the send waits for the replay lock, and only the cancel below can
  // end that wait while the gate is shut.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(base::errors::Is(waiting.get().err, base::Canceled));

  gate.Fire();
  EXPECT_FALSE(replay.get().err);
  // The replay sends the entries it found at its start, "a" and "b", and removes them one by one
  // from the file as it then stands. That is why "c" and "d" are neither sent by it nor lost.
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "d"})) << "the additions made meanwhile survive";
}

TEST_F(DisconnectQueueTest, TornOrOversizedFileIsMovedAside) {
  const std::string torn = R"([{"request":{"node_id":"n1","disconnect_event_id":"a"},"createdAt":"2026-)";
  // Three ways to be no queue: JSON cut off inside a string, valid JSON that is not an array, and
  // 2 MiB of spaces, twice kMaxQueueFileBytes.
  for (const std::string& content : {torn, std::string("{}"), std::string(2 << 20, ' ')}) {
    SCOPED_TRACE(content.substr(0, 20));
    // A fresh directory for each content, so that the listing below can hold the moved file and
    // nothing else.
    ASSERT_FALSE(base::RemoveAll(dir_.root() + "/data"));
    ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
    ASSERT_FALSE(base::WriteFileAtomic(path_, content));
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(base::Exists(path_));
    auto list = base::ListDir(dir_.root() + "/data");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name.rfind("pending-disconnects.json.corrupt-", 0), 0u) << (*list)[0].name;
    EXPECT_EQ(base::ReadFile(dir_.root() + "/data/" + (*list)[0].name).value(), content) << "kept as it was";
    EXPECT_TRUE(logged("pending disconnects unreadable, moved to "));
    queue_->enqueue(request("after"));
    EXPECT_EQ(ids(), std::vector<std::string>{"after"}) << "the queue works again";
  }
}

// One entry of the wrong shape costs only itself: the good ones still end their connections.
TEST_F(DisconnectQueueTest, EntriesThatDoNotDecodeAreSkippedAndLoggedAndTheOthersDelivered) {
  base::OrderedJson seeded = base::OrderedJson::array();
  for (const char* id : {"a", "b", "c"}) seeded.push_back(PendingDisconnect{.Request = request(id)});
  // Wrong in all three fields and placed between good entries, so that both those before and those
  // after it must survive the skip in their order.
  seeded.push_back(base::OrderedJson{{"request", "not an object"}, {"createdAt", 7}, {"attempts", "many"}});
  for (const char* id : {"d", "e"}) seeded.push_back(PendingDisconnect{.Request = request(id)});
  ASSERT_FALSE(base::WriteFileAtomic(path_, seeded.dump(2)));

  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(logged("pending disconnect skipped: "));
  auto out = queue_->replay(base::Background());
  EXPECT_FALSE(out.err) << out.err;
  EXPECT_EQ(delivered(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(base::Exists(path_ + ".corrupt-")) << "nothing moved aside";
  auto list = base::ListDir(dir_.root() + "/data");
  ASSERT_TRUE(list);
  // Searches for the marker anywhere in the name, because a moved file has a varying suffix after
  // it.
  for (const auto& e : *list) EXPECT_EQ(e.name.find(".corrupt-"), std::string::npos) << e.name;
}

// A count from outside its range gets no more than the tries an entry has.
TEST_F(DisconnectQueueTest, AnAttemptCountOutsideItsRangeIsHeldToTheTwentyTries) {
  fb_.On("POST", std::string(dt::kDisconnectPath), Reply::Json(503, R"({"error":"later"})"));
  base::OrderedJson seeded = base::OrderedJson::array();
  seeded.push_back(PendingDisconnect{.Request = request("neg"), .Attempts = -1000});
  // Adding one to the largest int64_t would overflow, so the count has to be limited before it is
  // raised.
  seeded.push_back(PendingDisconnect{.Request = request("max"), .Attempts = std::numeric_limits<int64_t>::max()});
  ASSERT_FALSE(base::WriteFileAtomic(path_, seeded.dump(2)));
  int replays = 0;
  // The bound of 50 ends the loop when an entry would never leave the queue.
  while (!entries().empty() && replays < 50) {
    (void)queue_->replay(base::Background());
    ++replays;
  }
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(replays, kMaxDisconnectAttempts);
  // The negative count is treated as 0 and gets the full 20 tries; the huge one is removed after
  // its first failure. That makes 20 replays and 20 + 1 = 21 deliveries.
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), static_cast<size_t>(kMaxDisconnectAttempts + 1));
}

// A folder in the file's place would refuse every later report: it is moved aside too.
TEST_F(DisconnectQueueTest, AFolderInTheFilesPlaceIsMovedAsideAndTheQueueWorksAgain) {
  // Creates a directory under the queue file's own name, which can be neither read as a file nor
  // replaced by a save.
  ASSERT_FALSE(base::MkdirAll(path_));
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(logged("pending disconnects unreadable, moved to "));
  queue_->enqueue(request("after"));
  EXPECT_EQ(ids(), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace ormel::desktop::connection
