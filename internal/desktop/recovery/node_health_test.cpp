// Node health reports on the real App and backend client against the fake backend's scripted
// replies, on a fake clock and a temporary data folder: the throttle, the queue file's rules,
// the flush, and the records each report sends.

#include "internal/desktop/recovery/node_health.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/api/contract.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/connection/live_record.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/testing/https_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/client.h"
#include "internal/platform/http_client.h"
#include "internal/reachability/socks5.h"
#include "internal/reachability/testing/socks5_server.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop::recovery {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Independent observations and quality failures both post to this path, so a count or a body index
// taken on it covers the two kinds together.
constexpr std::string_view kObservationsPath = "/api/v1/client/node-observations";

tools::Reply okReply() { return tools::Reply::Json(200, R"({"message":"ok"})"); }
// The body is the same whatever the code, so a test that expects a drop or a queued entry rests on
// the status alone.
tools::Reply statusReply(int code) { return tools::Reply::Json(code, R"({"error":"scripted"})"); }

// Builds the typed error of a backend refusal with nothing but its status set, which lets a test
// reach the queue decision without a request.
base::Error refusal(int code) {
  api::APIError e;
  e.StatusCode = code;
  return base::errors::Make<api::APIError>(std::move(e));
}

// The id is the caller's choice because the queue takes two observations with one event id for the
// same entry. The other fields are fixed so that entries differ by id and node alone.
api::NodeObservationRequest observation(std::string id, std::string node = "n1") {
  api::NodeObservationRequest r;
  r.EventID = std::move(id);
  r.NodeID = std::move(node);
  r.FailureStage = "tcp_timeout";
  r.Outcome = "failed";
  r.DeviceID = "device-1";
  r.Phase = "initial_connect";
  r.OccurredAt = "2026-01-01T00:00:00Z";
  return r;
}

// Reports run from health_ through the real App's client to fb_. A test scripts the reply of the
// observations path, makes a report, then compares what arrived (sent, eventsSent) with what is
// stored (eventsQueued) and logged (lines). App and fake backend share clock_, so advancing it
// moves the throttle and the age of queued entries without waiting.
class NodeHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the listener's URL goes into the App's options, and the account replies
    // must be in place before EnsureSession asks for a session.
    auto url = fb_.AddListener();
    ASSERT_TRUE(url) << url.error();
    desktop::testing::ServeAccounts(fb_, registered_);
    fb_.On("POST", std::string(kObservationsPath), okReply());
    desktop::testing::TestAppOptions o;
    o.dataDir = dir_.data();
    o.baseURLs = {*url};
    o.clock = &clock_;
    app_ = desktop::testing::NewAppForTests(std::move(o));
    auto [session, err] = app_->EnsureSession(base::Background());
    ASSERT_FALSE(err) << err;
    health_ = make(dir_.data());
  }
  // health_ goes first because its callbacks were built from the App and capture this fixture.
  // Left to the destructor, it would outlive logMu_ and lines_, which are declared after it and so
  // destroyed before it.
  void TearDown() override {
    health_.reset();
    app_.reset();
    fb_.Stop();
  }

  // An empty dataDir gives an instance whose queue is in memory. Each instance has its own
  // throttle map, while the log lines and the network switch are shared through the fixture.
  std::unique_ptr<NodeHealth> make(std::string dataDir) {
    NodeHealthDeps d = nodeHealthDeps(*app_, nullptr);
    d.dataDir = std::move(dataDir);
    // The lock is needed because a report started in a task of its own can log from another thread
    // while the test reads lines().
    d.log = [this](std::string_view line) {
      std::lock_guard lk(logMu_);
      lines_.emplace_back(line);
    };
    // There is no connection core here (the null above), so the network state comes from a flag
    // that the test can flip.
    d.networkDown = [this] { return networkDown_.load(); };
    return std::make_unique<NodeHealth>(std::move(d));
  }
  std::string queueFile() const { return dir_.file(kPendingObservationsFile); }
  // Bodies in the order of the backend's log, refused posts included: a request answered with 400
  // or 503 counts as sent here.
  std::vector<base::Json> sent() {
    std::vector<base::Json> out;
    for (const auto& r : fb_.RequestsFor("POST", kObservationsPath)) out.push_back(*base::Parse(r.body));
    return out;
  }
  std::vector<std::string> eventsSent() {
    std::vector<std::string> out;
    for (const auto& j : sent()) out.push_back(j.at("event_id").get<std::string>());
    return out;
  }
  // Goes through pending(), so it shows what a fresh load of the queue yields, with entries past
  // their age already left out.
  std::vector<std::string> eventsQueued() {
    std::vector<std::string> out;
    for (const auto& p : health_->pending()) out.push_back(p.Request.EventID);
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(logMu_);
    return lines_;
  }
  // Queues without posting: the error is handed straight to handleObservationError, so the request
  // count stays as it was. The path answers 200 again afterwards, so a test that wants another
  // reply must script it after this call.
  void queue(const std::vector<std::string>& ids) {
    fb_.On("POST", std::string(kObservationsPath), statusReply(503));
    for (const auto& id : ids) health_->handleObservationError(refusal(503), observation(id));
    fb_.On("POST", std::string(kObservationsPath), okReply());
  }
  // Writes the text as given, malformed or not. A failed ASSERT here ends this helper and marks
  // the test failed, but the calling test runs on.
  void writeQueue(const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(dir_.data(), 0700));
    ASSERT_FALSE(base::WriteFileInPlace(queueFile(), text, 0600));
  }
  // Uses the same to_json and an ordered object, so the keys come out in the order the queue file
  // has them and texts can be compared byte for byte.
  std::string entryJSON(const std::string& id, base::Time created) {
    base::OrderedJson j = PendingObservation{observation(id), created};
    return j.dump();
  }

  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  // Takes clock_ in its initialiser, so clock_ must stay declared above it.
  tools::FakeBackend fb_{clock_};
  std::atomic<int> registered_{0};
  std::shared_ptr<App> app_;
  std::unique_ptr<NodeHealth> health_;
  std::atomic<bool> networkDown_{false};
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

TEST_F(NodeHealthTest, IndependentObservationSendsTheRecordAndNamesItsEvent) {
  // 1767225600 is 2026-01-01T00:00:00Z. With 1.5 s added and the fraction cut, not rounded, the
  // record must say 00:00:01Z.
  const base::Time at = base::Time::FromUnix(1767225600, 3600).Add(std::chrono::milliseconds(1500));
  health_->reportIndependentFailure("initial_connect", "n1", "conn-9", "device-1", "tcp_timeout", at);
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  base::Json b = bodies[0];
  const std::string event = b.at("event_id").get<std::string>();
  // The event id is a random UUID in text form: 36 characters, with the version digit 4 at index
  // 14, after the groups of 8 and 4 and their two dashes. It is erased before the comparison since
  // it differs on each run.
  EXPECT_EQ(event.size(), 36u);
  EXPECT_EQ(event[14], '4');
  b.erase("event_id");
  // No connection id for an initial connect; the time in UTC with whole seconds.
  EXPECT_EQ(b, (base::Json{{"node_id", "n1"},
                           {"failure_stage", "tcp_timeout"},
                           {"outcome", "failed"},
                           {"device_id", "device-1"},
                           {"phase", "initial_connect"},
                           {"occurred_at", "2026-01-01T00:00:01Z"}}));
  // The support log carries the first 8 characters of the event id, enough to match a line to a
  // record.
  EXPECT_EQ(lines(), (std::vector<std::string>{"node observation sent phase=initial_connect stage=tcp_timeout event=" +
                                               event.substr(0, 8)}));
  EXPECT_FALSE(base::Exists(queueFile()));
}

TEST_F(NodeHealthTest, StallObservationCarriesTheConnectionAndSkipsFreeSharedNodes) {
  connection::ActiveConnection c;
  c.NodeID = "n2";
  c.ConnectionID = "conn-2";
  c.DeviceID = "device-1";
  c.Category = "free_shared";
  ipc::StatusResult st;
  st.coreFailure = "reality_handshake_failed";
  health_->reportStallObservation(clock_.Now(), c, st);
  // Lets a report that was started in a task finish first; without it an empty log would prove
  // nothing.
  health_->wait();
  EXPECT_TRUE(sent().empty());

  // Still node n2 with the clock unmoved: the skipped free_shared report must not have taken the
  // node's place in the throttle, or this one would be held back.
  c.Category = "independent_free";
  health_->reportStallObservation(base::Time(), c, st);
  health_->wait();
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("connection_id", ""), "conn-2");
  EXPECT_EQ(bodies[0].value("phase", ""), "in_session_stall");
  EXPECT_EQ(bodies[0].value("failure_stage", ""), "reality_handshake_failed");
  // A zero stall start is now.
  EXPECT_EQ(bodies[0].value("occurred_at", ""), base::FormatRFC3339(clock_.Now().UTC()));

  // A core failure that is no known stage falls back to https_probe_failed. The node changes to n3
  // because n2 has just reported and is inside its 10 minutes.
  st.coreFailure = "something_else";
  c.NodeID = "n3";
  health_->reportStallObservation(clock_.Now(), c, st);
  health_->wait();
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].value("failure_stage", ""), "https_probe_failed");
}

TEST_F(NodeHealthTest, AsyncReportNeedsStageNodeAndDevice) {
  // Each row leaves exactly one of the three required values empty, so each check is tested by
  // itself.
  for (auto [node, device, stage] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "device-1", "tcp_timeout"}, {"n1", "", "tcp_timeout"}, {"n1", "device-1", ""}})
    health_->reportIndependentFailureAsync("initial_connect", node, "", device, stage, clock_.Now());
  health_->wait();
  EXPECT_TRUE(sent().empty());
  // Nothing was let through the throttle either.
  EXPECT_TRUE(health_->observationAllowed("n1"));
}

TEST_F(NodeHealthTest, AnObservationWhoseSaveFailsIsLoggedAsNotQueued) {
  // A 503 is a failure worth queueing, which is what brings the report as far as the save.
  fb_.On("POST", std::string(kObservationsPath), statusReply(503));
  // A folder that holds something in the queue file's place: the save cannot land.
  ASSERT_FALSE(base::MkdirAll(queueFile() + "/inside"));
  health_->reportIndependentFailure("initial_connect", "n1", "", "device-1", "tcp_timeout", clock_.Now());
  EXPECT_TRUE(health_->pending().empty());
  ASSERT_FALSE(lines().empty());
  // rfind with position 0 is a prefix test; the rest of the line holds the event and the save's
  // error.
  EXPECT_EQ(lines().back().rfind("node observation not queued event=", 0), 0u) << lines().back();
  EXPECT_NE(lines().back().find(queueFile()), std::string::npos) << "the error names the file";
}

TEST_F(NodeHealthTest, ThrottleHoldsAQueuedObservationButNotAQualityFailure) {
  fb_.On("POST", std::string(kObservationsPath), statusReply(503));
  // The post is refused with 503, yet the throttle time is already taken: the node's 10 minutes
  // start here, not at a successful send.
  health_->reportIndependentFailure("initial_connect", "n1", "", "device-1", "tcp_timeout", clock_.Now());
  ASSERT_EQ(health_->pending().size(), 1u);
  ASSERT_EQ(fb_.CountFor("POST", kObservationsPath), 1u);
  EXPECT_EQ(lines().back().rfind("node observation queued event=", 0), 0u);

  // A stall of the same node 9 minutes later sends nothing, queue included.
  fb_.On("POST", std::string(kObservationsPath), okReply());
  clock_.Advance(std::chrono::minutes(9));
  health_->reportIndependentFailure("in_session_stall", "n1", "conn-1", "device-1", "tcp_timeout", clock_.Now());
  EXPECT_EQ(fb_.CountFor("POST", kObservationsPath), 1u);
  EXPECT_EQ(health_->pending().size(), 1u);

  // The quality-failure observation of the node is not held back.
  api::QualityProbe probe{.Endpoint = std::string(kNodeProbeEndpoint), .Token = "tok", .ConnectionID = "conn-1",
                          .NodeID = "n1", .ConfigFingerprint = "fp-1",
                          .ExpiresAt = base::FormatRFC3339(clock_.Now().Add(std::chrono::minutes(5)))};
  // The quality failure goes out alone. The path answers 200 by now, but the queued observation is
  // not sent along with it: two bodies in the log and still one entry in the queue.
  health_->reportQualityFailure(base::Background(), probe, "conn-1", "n1", "device-1", "https_probe_failed");
  auto bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  base::Json q = bodies[1];
  q.erase("event_id");
  // Equality of the whole object also shows what is absent: this record has no phase and no
  // occurred_at, unlike an independent observation.
  EXPECT_EQ(q, (base::Json{{"connection_id", "conn-1"},
                           {"node_id", "n1"},
                           {"config_fingerprint", "fp-1"},
                           {"failure_stage", "https_probe_failed"},
                           {"outcome", "failed"},
                           {"device_id", "device-1"}}));
  // Quality failures are never queued.
  EXPECT_EQ(health_->pending().size(), 1u);

  // Past 10 minutes the node reports again, and the queue goes first.
  clock_.Advance(std::chrono::minutes(1));
  // Now 9 + 1 minutes, exactly the 600 s of the throttle, so an equal age is let through. It also
  // shows that the attempt held back at 9 minutes did not restart the period. The four bodies are
  // the first refused post, the quality failure, the queued record sent again and this new one.
  health_->reportIndependentFailure("in_session_stall", "n1", "conn-1", "device-1", "tcp_timeout", clock_.Now());
  bodies = sent();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2].value("phase", ""), "initial_connect");
  EXPECT_EQ(bodies[3].value("phase", ""), "in_session_stall");
  EXPECT_FALSE(base::Exists(queueFile()));
}

TEST_F(NodeHealthTest, NoNetworkSendsAndQueuesNothing) {
  networkDown_ = true;
  health_->reportIndependentFailure("initial_connect", "n1", "", "device-1", "tcp_timeout", clock_.Now());
  // handleObservationError does not ask for the network state, so e-1 is stored even now. Finding
  // it alone in the queue below shows that the report above left nothing behind.
  queue({"e-1"});
  health_->retryPendingObservations();
  EXPECT_EQ(fb_.CountFor("POST", kObservationsPath), 0u);
  EXPECT_EQ(eventsQueued(), std::vector<std::string>{"e-1"});
  networkDown_ = false;
  health_->retryPendingObservations();
  EXPECT_EQ(eventsSent(), std::vector<std::string>{"e-1"});
}

TEST_F(NodeHealthTest, QueueDecision) {
  EXPECT_FALSE(shouldQueueObservation({}));
  EXPECT_TRUE(shouldQueueObservation(refusal(500)));
  EXPECT_TRUE(shouldQueueObservation(refusal(503)));
  EXPECT_FALSE(shouldQueueObservation(refusal(400)));
  EXPECT_FALSE(shouldQueueObservation(refusal(401)));
  EXPECT_FALSE(shouldQueueObservation(refusal(429)));
  // An error that is no backend refusal, such as this plain text, counts as a transport failure
  // and is queued.
  EXPECT_TRUE(shouldQueueObservation(base::errors::New("dial tcp 127.0.0.1:9: connection refused")));
  EXPECT_TRUE(shouldQueueObservation(base::DeadlineExceeded));

  // A dropped observation leaves a log line and no entry; sending it again would meet the same
  // refusal.
  health_->handleObservationError(refusal(401), observation("e-drop"));
  EXPECT_TRUE(health_->pending().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"node observation dropped event=e-drop"});
}

TEST_F(NodeHealthTest, QueueFileIsCompactPrivateBoundedAndUnique) {
  queue({"e-1"});
  struct stat st {};
  ASSERT_EQ(::stat(queueFile().c_str(), &st), 0);
  // The queue names nodes and the device, so the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(queueFile());
  ASSERT_TRUE(text);
  // A byte-for-byte comparison: one array without spaces or a final newline, with the entry's
  // creation time taken from the clock.
  EXPECT_EQ(*text, "[" + entryJSON("e-1", clock_.Now()) + "]");

  // The same event twice is one entry, with no second line.
  const size_t before = lines().size();
  queue({"e-1"});
  EXPECT_EQ(eventsQueued(), std::vector<std::string>{"e-1"});
  EXPECT_EQ(lines().size(), before);

  std::vector<std::string> more;
  // Twenty more ids on top of e-1 make 21, one over the limit of 20. The oldest entry gives way,
  // which leaves e-2 to e-21 in their order.
  for (int i = 2; i <= 21; ++i) more.push_back("e-" + std::to_string(i));
  queue(more);
  EXPECT_EQ(eventsQueued().size(), kMaxPendingObservations);
  EXPECT_EQ(eventsQueued().front(), "e-2");
  EXPECT_EQ(eventsQueued().back(), "e-21");
}

TEST_F(NodeHealthTest, QueueFileReading) {
  const base::Time now = clock_.Now();
  // A byte-order mark is skipped; an entry exactly 24 hours old is kept, one a second older
  // is not.
  writeQueue("\xEF\xBB\xBF[" + entryJSON("old", now.Add(-hours(24) - seconds(1))) + "," +
             entryJSON("edge", now.Add(-hours(24))) + "," + entryJSON("new", now) + "]");
  EXPECT_EQ(eventsQueued(), (std::vector<std::string>{"edge", "new"}));

  // Three ways to be unreadable: broken JSON, an object where the array belongs, and an array
  // whose items are no entries.
  for (const std::string bad : {"{not json", R"({"request":{}})", "[1,2]"}) {
    writeQueue(bad);
    EXPECT_TRUE(health_->pending().empty()) << bad;
    // Read as empty, left as it was.
    EXPECT_EQ(*base::ReadFile(queueFile()), bad);
  }
  // The next save replaces it.
  queue({"e-1"});
  EXPECT_EQ(eventsQueued(), std::vector<std::string>{"e-1"});
}

TEST_F(NodeHealthTest, FlushKeepsTheQueueOnATransientFailureAndDropsRefusals) {
  struct Case {
    std::string name;
    std::vector<tools::Reply> replies;
    std::vector<std::string> sent, kept;
  };
  // The last reply of a sequence repeats, so two replies serve three posts. In the second row a
  // meets 400 and is dropped, then b and c meet 200. In the third, a is sent, b meets 503 and ends
  // the flush, so c is not tried and both stay queued.
  const std::vector<Case> cases = {
      {"503 first keeps all", {statusReply(503)}, {"a"}, {"a", "b", "c"}},
      {"400 first drops it and goes on", {statusReply(400), okReply()}, {"a", "b", "c"}, {}},
      {"503 second keeps it and the rest", {okReply(), statusReply(503)}, {"a", "b"}, {"b", "c"}},
      {"all sent removes the file", {okReply()}, {"a", "b", "c"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fb_.ClearLog();
    queue({"a", "b", "c"});
    // Must come after queue(), which sets the path back to a plain 200.
    fb_.OnSequence("POST", std::string(kObservationsPath), c.replies);
    health_->retryPendingObservations();
    EXPECT_EQ(eventsSent(), c.sent);
    EXPECT_EQ(eventsQueued(), c.kept);
    EXPECT_EQ(base::Exists(queueFile()), !c.kept.empty());
    fb_.On("POST", std::string(kObservationsPath), okReply());
    // Sends what the case kept, so that the next case starts from an empty queue.
    health_->retryPendingObservations();
    ASSERT_TRUE(health_->pending().empty());
  }
}

TEST_F(NodeHealthTest, FlushSkipsEntriesOlderThanADay) {
  queue({"a"});
  clock_.Advance(hours(12));
  // At 12 hours a is still young enough to be loaded and saved again along with b, and that save
  // must keep a's own creation time. At the flush a is 24 hours and 1 second old and is left out
  // without a post, while b is 12 hours and 1 second old and goes.
  queue({"b"});
  clock_.Advance(hours(12) + seconds(1));
  health_->retryPendingObservations();
  EXPECT_EQ(eventsSent(), std::vector<std::string>{"b"});
  EXPECT_FALSE(base::Exists(queueFile()));
}

// The flush sends without the lock: an observation queued by another task meanwhile outlives
// the flush's save.
TEST_F(NodeHealthTest, ObservationQueuedDuringAFlushSurvivesIt) {
  queue({"a", "b"});
  base::Signal gate;
  tools::Reply held = okReply();
  // The first reply waits for the gate, which keeps the flush inside its backend call while the
  // main thread queues another entry.
  held.hold = gate;
  fb_.OnSequence("POST", std::string(kObservationsPath), {held, okReply()});
  std::thread flush([&] { health_->retryPendingObservations(); });
  ASSERT_TRUE(fb_.WaitForRequests(fb_.Requests().size() + 1, seconds(10)));
  // This takes the same mutex as the flush. Were the flush to hold it across the post, this call
  // would block, the gate would not be fired and the test would hang.
  health_->handleObservationError(base::DeadlineExceeded, observation("c"));
  gate.Fire();
  flush.join();
  EXPECT_EQ(eventsSent(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(eventsQueued(), std::vector<std::string>{"c"});
}

TEST_F(NodeHealthTest, WithoutADataFolderTheQueueLivesInMemory) {
  // A second instance beside health_, with an empty queue and throttle of its own; the App and the
  // backend are the same.
  auto memory = make("");
  fb_.On("POST", std::string(kObservationsPath), statusReply(502));
  memory->reportIndependentFailure("initial_connect", "n1", "", "device-1", "tcp_timeout", clock_.Now());
  EXPECT_EQ(memory->pending().size(), 1u);
  EXPECT_FALSE(base::Exists(queueFile()));
  fb_.On("POST", std::string(kObservationsPath), okReply());
  memory->retryPendingObservations();
  EXPECT_TRUE(memory->pending().empty());
  // One post refused with 502 and one repeat from memory.
  EXPECT_EQ(fb_.CountFor("POST", kObservationsPath), 2u);
}

TEST_F(NodeHealthTest, QualityFailureNeedsAValidProbeAndAKnownStage) {
  const api::QualityProbe probe{.Endpoint = std::string(kNodeProbeEndpoint), .Token = "tok", .ConnectionID = "conn-1",
                                .NodeID = "n1", .ConfigFingerprint = "fp-1",
                                .ExpiresAt = base::FormatRFC3339(clock_.Now().Add(seconds(60)))};
  // The stage is matched exactly: a trailing space, another case, an empty text or an unlisted
  // word sends nothing.
  for (const std::string stage : {"tcp_timeout ", "", "connect_failed", "TCP_TIMEOUT"})
    health_->reportQualityFailure(base::Background(), probe, "conn-1", "n1", "device-1", stage);
  health_->reportQualityFailure(base::Background(), std::nullopt, "conn-1", "n1", "device-1", "tcp_timeout");
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  health_->reportQualityFailure(cancelled, probe, "conn-1", "n1", "device-1", "tcp_timeout");
  EXPECT_EQ(fb_.CountFor("POST", kObservationsPath), 0u);
  // Three posts for one node at one moment show again that the throttle does not apply to quality
  // failures.
  for (const std::string stage : {"tcp_timeout", "reality_handshake_failed", "https_probe_failed"})
    health_->reportQualityFailure(base::Background(), probe, "conn-1", "n1", "device-1", stage);
  EXPECT_EQ(fb_.CountFor("POST", kObservationsPath), 3u);
  EXPECT_TRUE(lines().empty());
}

// The far expiry keeps the probe valid on the fake clock without being derived from it; tests of
// expiry overwrite the field.
api::QualityProbe liveProbe() {
  return {.Endpoint = std::string(kNodeProbeEndpoint), .Token = "probe-token", .ConnectionID = "conn-1",
          .NodeID = "n1", .ConfigFingerprint = "fp-1", .ExpiresAt = "2099-01-01T00:00:00Z"};
}

// The quality-probe report over the HTTPS fake backend, through a loopback SOCKS5 server that
// stands for the proxy core's quality inbound.
class QualityReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = desktop::testing::AddHTTPSListener(fb_);
    ASSERT_TRUE(url) << url.error();
    url_ = *url;
    desktop::testing::ServeAccounts(fb_, registered_);
    fb_.On("POST", std::string(kNodeProbeEndpoint), tools::Reply::Json(200, R"({"verified":true})"));
    ASSERT_FALSE(socks_.Start());
    desktop::testing::TestAppOptions o;
    o.dataDir = dir_.data();
    o.baseURLs = {url_};
    o.caPEM = desktop::testing::loopbackCerts()->caPEM;
    o.clock = &clock_;
    app_ = desktop::testing::NewAppForTests(std::move(o));
    // The session is fetched directly from the backend, not through socks_, so the connections
    // that server counts later are those of the probe reports.
    auto [session, err] = app_->EnsureSession(base::Background());
    ASSERT_FALSE(err) << err;
  }
  void TearDown() override {
    app_.reset();
    socks_.Stop();
    fb_.Stop();
  }
  NodeHealthDeps deps() {
    NodeHealthDeps d = nodeHealthDeps(*app_, nullptr);
    // Replaces the default inbound, which belongs to a running proxy core, with the loopback
    // server of this fixture.
    d.qualityInbound = socks_.Address();
    return d;
  }
  size_t probesReceived() const { return fb_.CountFor("POST", kNodeProbeEndpoint); }

  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  tools::FakeBackend fb_{clock_};
  std::string url_;
  std::atomic<int> registered_{0};
  reachability::testing::SOCKS5Server socks_;
  std::shared_ptr<App> app_;
};

TEST_F(QualityReportTest, PostsTheProbeThroughTheQualityInboundWithTheHeadersInOrder) {
  NodeHealth health(deps());
  health.reportQualitySuccess(base::Background(), liveProbe(), "conn-1", "n1", "device-1");

  auto got = fb_.RequestsFor("POST", kNodeProbeEndpoint);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tls);
  // Compared as text, so the order of the keys in the body is fixed as well.
  EXPECT_EQ(got[0].body,
            R"({"token":"probe-token","connection_id":"conn-1","node_id":"n1","device_id":"device-1",)"
            R"("config_fingerprint":"fp-1"})");
  // Read from the App's own store, so the Authorization header is checked against the token really
  // in use.
  auto token = app_->TokenStore()->LoadToken(base::Background());
  ASSERT_TRUE(token && !token->empty());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + *token},
      {"X-Client-Product", app_->Identity().Product},
      {"X-Client-Platform", app_->Identity().Platform},
      {"X-Client-Channel", "direct"},
      {"X-Client-Version", app_->Identity().AppVersion},
      {"X-Client-Capabilities", base::Join(app_->APIClient()->Capabilities(), ",")},
      {"X-Device-ID", "device-1"},
      {"X-Device-Anchor", api::DeviceAnchor("device-1")},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(got[0].Header(name), value) << name;
  EXPECT_EQ(got[0].Header("X-Client-Product"), "ormel");
  // The connection was the inbound's: a CONNECT to the backend's own address.
  auto socks = socks_.Requests();
  ASSERT_EQ(socks.size(), 1u);
  EXPECT_EQ(base::JoinHostPort(socks[0].host, std::to_string(socks[0].port)), url_.substr(8, url_.find('/', 8) - 8));

  // The order is the request's own (the fake backend keeps headers by name).
  auto req = qualityProbeRequest(deps(), url_, *token, liveProbe(), "conn-1", "n1", "device-1");
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->headers.Fields(), want);
  // With redirects off, the access token and the probe's token go to no address that an answer
  // might name.
  EXPECT_FALSE(req->follow_redirects);
}

TEST_F(QualityReportTest, TheAddressIsTheProbesEndpointOnTheBaseURL) {
  const std::string token = "t";
  // Host and port are kept, while the base URL's path, query and fragment give way to the probe's
  // endpoint.
  auto req = qualityProbeRequest(deps(), "https://api.koravi.example:8443/api/v1?x=1#frag", token, liveProbe(),
                                 "conn-1", "n1", "device-1");
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->url, "https://api.koravi.example:8443/api/v1/client/node-probe");
  for (std::string base : {"http://api.koravi.example/api/v1", "ftp://api.koravi.example/", "::not a url"})
    EXPECT_FALSE(qualityProbeRequest(deps(), base, token, liveProbe(), "conn-1", "n1", "device-1")) << base;
}

// Certificate checks stay on: without the test CA the backend never gets the token.
TEST_F(QualityReportTest, AnUntrustedBackendCertificateSendsNothing) {
  NodeHealthDeps d = deps();
  // An empty PEM means the system's trust roots, which do not hold the test's CA.
  d.caPEM.clear();
  NodeHealth health(std::move(d));
  health.reportQualitySuccess(base::Background(), liveProbe(), "conn-1", "n1", "device-1");
  // The tunnel was opened once, so the report got as far as the TLS handshake and stopped there,
  // before the request with the tokens was written.
  EXPECT_EQ(socks_.Accepted(), 1u);
  EXPECT_EQ(probesReceived(), 0u);
}

TEST_F(QualityReportTest, NothingIsSentWithoutAValidProbeALiveContextOrAnHTTPSBaseURL) {
  NodeHealth health(deps());
  api::QualityProbe expired = liveProbe();
  expired.ExpiresAt = "2000-01-01T00:00:00Z";
  health.reportQualitySuccess(base::Background(), expired, "conn-1", "n1", "device-1");
  // The probe belongs to conn-1; a report for conn-2 must not use its token.
  health.reportQualitySuccess(base::Background(), liveProbe(), "conn-2", "n1", "device-1");
  health.reportQualitySuccess(base::Background(), std::nullopt, "conn-1", "n1", "device-1");
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  health.reportQualitySuccess(ended, liveProbe(), "conn-1", "n1", "device-1");

  NodeHealthDeps plain = deps();
  plain.activeBaseURL = [] { return std::string("http://127.0.0.1:9/api/v1"); };
  NodeHealth overHTTP(std::move(plain));
  overHTTP.reportQualitySuccess(base::Background(), liveProbe(), "conn-1", "n1", "device-1");
  // Not even a connection to the inbound: the probe, the context and the base URL are checked
  // before dialling.
  EXPECT_EQ(socks_.Accepted(), 0u);
  EXPECT_EQ(probesReceived(), 0u);
}

TEST(ValidQualityProbe, Table) {
  // This is 2026-01-01T00:00:00Z, one second before the good probe expires. The "expires now" row
  // below sets the two equal and must fail, so the expiry has to lie strictly after now.
  const base::Time now = base::Time::FromUnix(1767225600);
  const api::QualityProbe good{.Endpoint = "/api/v1/client/node-probe", .Token = "tok", .ConnectionID = "conn-1",
                               .NodeID = "n1", .ConfigFingerprint = "fp", .ExpiresAt = "2026-01-01T00:00:01Z"};
  EXPECT_TRUE(validQualityProbe(good, "conn-1", "n1", now));
  // Each case changes a fresh copy of the good probe or asks for another connection or node; the
  // defaults of conn and node match the good probe, so one thing differs per row.
  struct Case {
    std::string name;
    std::function<void(api::QualityProbe&)> change;
    std::string conn = "conn-1", node = "n1";
  };
  const std::vector<Case> cases = {
      {"expired", [](auto& p) { p.ExpiresAt = "2025-12-31T23:59:59Z"; }},
      {"expires now", [](auto& p) { p.ExpiresAt = "2026-01-01T00:00:00Z"; }},
      {"unparsable expiry", [](auto& p) { p.ExpiresAt = "tomorrow"; }},
      {"another node", [](auto&) {}, "conn-1", "n2"},
      {"another connection", [](auto&) {}, "conn-2", "n1"},
      {"another endpoint", [](auto& p) { p.Endpoint = "/api/v1/client/node-probe/"; }},
      {"no token", [](auto& p) { p.Token.clear(); }},
      {"no fingerprint", [](auto& p) { p.ConfigFingerprint.clear(); }},
  };
  for (const auto& c : cases) {
    api::QualityProbe p = good;
    c.change(p);
    EXPECT_FALSE(validQualityProbe(p, c.conn, c.node, now)) << c.name;
  }
  EXPECT_FALSE(validQualityProbe(std::nullopt, "conn-1", "n1", now));
}

TEST(DiagnosticProbeError, Labels) {
  // Texts that fit several labels fix the order of the checks: "tls handshake: context deadline
  // exceeded" is a timeout, not tls. "TLS alert" and "EOF" show that case does not matter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "none"},
      {"tls handshake: context deadline exceeded", "timeout"},
      {"dial tcp: i/o timeout", "timeout"},
      {"operation timed out", "timeout"},
      {"dial tcp 127.0.0.1:10808: connection refused", "refused"},
      {"connect: network is unreachable", "unreachable"},
      {"connect: no route to host", "unreachable"},
      {"open pipe: permission denied", "denied"},
      {"context canceled", "cancelled"},
      {"socks5: connect failed (code 5)", "proxy_handshake"},
      {"socks5: connect failed (code 1)", "proxy_handshake"},
      {"TLS alert: bad certificate", "tls"},
      {"unexpected EOF", "eof"},
      // curl's own words name no row; the HTTPS client's message around them does.
      {"SSL peer certificate was not OK", "unknown"},
      {"Get \"https://h/\": tls certificate refused (SSL peer certificate was not OK)", "tls"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(diagnosticProbeError(text), label) << text;
}

// The errors of our own HTTPS client, dialler, SOCKS5 handshake, pipe client and contexts, made
// for real on loopback, carry the words of the label table.
TEST(DiagnosticProbeError, OurErrorsCarryTheTableWords) {
  base::FakeClock clock;
  tools::FakeBackend fb{clock};
  auto plain = fb.AddListener();
  ASSERT_TRUE(plain) << plain.error();
  auto secure = desktop::testing::AddHTTPSListener(fb);
  ASSERT_TRUE(secure) << secure.error();
  fb.On("GET", "/api/v1/drop", tools::Reply::Drop());
  base::Signal never;
  tools::Reply held = okReply();
  held.hold = never;
  fb.On("GET", "/api/v1/held", held);
  const std::string plainHost = plain->substr(0, plain->find('/', 8));
  const std::string secureHost = secure->substr(0, secure->find('/', 8));

  // A port that is bound but not listening refuses.
  int reserved = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The address was bound with port 0, so the system picked a free one; this reads it back. The
  // socket stays open to the end, which keeps the port from being given to another listener.
  ASSERT_EQ(::getsockname(reserved, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  const int closedPort = ntohs(a.sin_port);

  // A pipe server that reads the request and hangs up without an answer.
  auth::testing::TempDir dir;
  const std::string sock = dir.root() + "/hangup.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  std::snprintf(u.sun_path, sizeof u.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Serves a single connection and reads up to the newline before closing, so the client has sent
  // its request line and then meets the end of the stream where the answer should be.
  std::thread hangup([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char ch = 0;
    while (::read(c, &ch, 1) == 1 && ch != '\n') {
    }
    ::close(c);
  });

  reachability::testing::SOCKS5Server socks;
  ASSERT_FALSE(socks.Start());
  reachability::testing::SOCKS5Script refuse;
  // The server answers the CONNECT with a failure code and relays nothing, so the dialler fails in
  // the SOCKS5 handshake although the server itself was reachable.
  refuse.relay = false;
  refuse.reply_code = 5;
  socks.SetScript(refuse);

  platform::HTTPClient client(api::LoopbackResolverForTests());
  auto get = [&](const base::Context& ctx, const std::string& url) {
    platform::HTTPRequest r;
    r.url = url;
    auto resp = client.Do(ctx, r);
    return resp ? std::string("no error") : resp.error().Message();
  };
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  // The 200 ms run from here, not from the held request further down.
  auto [shortCtx, cancelShort] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  auto refusedDial = platform::DialTCP(base::Background(), "127.0.0.1", closedPort, std::chrono::seconds(2));
  auto socksDial = reachability::SOCKS5Dialer(socks.Address())(base::Background(), "tcp", "127.0.0.1:443");
  auto pipe = ipc::Client(std::make_shared<ipc::NamedPipeTransport>(sock)).GetStatus(base::Background());
  // The thread ends after the one GetStatus above has connected; the listener is closed after
  // that, not under a pending accept.
  hangup.join();
  ::close(listener);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {get(base::Background(), "https://" + plainHost.substr(7) + "/api/v1/ping"), "tls"},
      {get(base::Background(), secureHost + "/api/v1/ping"), "tls"},
      {get(base::Background(), plainHost + "/api/v1/drop"), "eof"},
      {get(base::Background(), "http://127.0.0.1:" + std::to_string(closedPort) + "/"), "refused"},
      {get(shortCtx, plainHost + "/api/v1/held"), "timeout"},
      {get(ended, plainHost + "/api/v1/ping"), "cancelled"},
      {refusedDial ? "no error" : refusedDial.error().Message(), "refused"},
      {socksDial ? "no error" : socksDial.error().Message(), "proxy_handshake"},
      {pipe ? "no error" : pipe.error().Message(), "eof"},
  };
  cancelShort();
  // Lets the held reply go before the backend is stopped.
  never.Fire();
  for (const auto& [text, label] : cases) EXPECT_EQ(diagnosticProbeError(text), label) << text;
  // Both dials are expected to fail. Should one succeed, it has returned an open descriptor that
  // this test owns.
  if (refusedDial) ::close(*refusedDial);
  if (socksDial) ::close(*socksDial);
  ::close(reserved);
  socks.Stop();
  fb.Stop();
}

// Figures: a flush of 20 queued observations against the fake backend, and one read and
// write of the full queue file.
TEST_F(NodeHealthTest, BenchmarkFlushAndQueueFile) {
  std::vector<std::string> ids;
  // Twenty is the queue's limit, so the flush and the file rounds below run at the largest size;
  // one more would push out the first.
  for (int i = 0; i < 20; ++i) ids.push_back("bench-" + std::to_string(i));
  queue(ids);
  ASSERT_EQ(health_->pending().size(), 20u);
  const auto t0 = std::chrono::steady_clock::now();
  health_->retryPendingObservations();
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(eventsSent().size(), 20u);
  constexpr int kRounds = 50;
  queue(ids);
  const auto t2 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(health_->pending().size(), 20u);
  const auto t3 = std::chrono::steady_clock::now();
  // The queue is full, so each round loads 20 entries, drops the oldest, appends a new id and
  // saves. New ids are needed because a repeated one adds no entry.
  for (int i = 0; i < kRounds; ++i)
    health_->handleObservationError(base::DeadlineExceeded, observation("bench-new-" + std::to_string(i)));
  const auto t4 = std::chrono::steady_clock::now();
  auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  // The times are printed, not checked, so a slow machine does not fail the test.
  std::printf("flush of 20 observations: %lld us; queue file read: %lld us; queue and write: %lld us\n",
              static_cast<long long>(us(t1 - t0)), static_cast<long long>(us(t3 - t2) / kRounds),
              static_cast<long long>(us(t4 - t3) / kRounds));
}

}  // namespace
}  // namespace ormel::desktop::recovery
