/*
 * Drives a Client against a fake backend with three listeners and checks both the result of a call
 * and the traffic behind it. A test scripts replies per listener, builds a client whose base URL
 * list is by default those listeners in order, sends requests, and then reads the backend's log.
 * What the client remembers is read from the in-memory store, and its switches and request reports
 * from observers that write into the fixture. Rules and any special store must be in place before
 * the client that uses them. The tests outside the fixture look only at how the base URL list is
 * built.
 */
#include "internal/api/testing/loopback.h"
#include "internal/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/api/base_urls.h"
#include "internal/base/crypto.h"
#include "internal/ids/ids.h"
#include "internal/version/version.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::api {
namespace {

namespace errors = base::errors;
using base::Background;
using tools::FakeBackend;
using tools::LoggedRequest;
using tools::Reply;
using namespace std::chrono_literals;

// Loading and saving are kept apart: a load returns the text given at construction even after a
// save, and saves are appended, so a test sees how often the client saved as well as what.
class MemoryStore : public BaseURLStore {
 public:
  explicit MemoryStore(std::string stored = {}) : stored_(std::move(stored)) {}
  // Needs no lock, because stored_ is not written after construction.
  std::string LoadBaseURL() override { return stored_; }
  void SaveBaseURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    saved_.push_back(url);
  }
  std::vector<std::string> Saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  std::string stored_;
  std::mutex mu_;
  std::vector<std::string> saved_;
};

// One call of the switch observer. The defaulted equality lets a test compare whole vectors, so a
// missing or surplus switch fails as well as a wrong one.
struct Switch {
  int from, to;
  std::string reason;
  bool operator==(const Switch&) const = default;
};

// The observers and the generation provider of its clients capture this, so a client must not
// outlive the test that built it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three listeners give the default client one active base URL and two fallbacks; listener i is
    // base URL index i.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fb_.AddListener());
    reset();
  }

  // Fresh rules, log, store and observations.
  void reset() {
    fb_.ClearRules();
    fb_.ClearLog();
    // A fallback is pinged before it gets a request, so every listener answers pings unless a test
    // sets another rule. It must follow ClearRules, which would remove it.
    fb_.On("GET", "/api/v1/ping", Reply::Json(200, R"({"ok":true})"));
    // A client keeps the store it was built with, so a replaced store is seen only by clients
    // built afterwards.
    store_ = std::make_shared<MemoryStore>();
    std::lock_guard lock(mu_);
    switches_.clear();
    reports_.clear();
  }

  // An empty urls means all the fixture's listeners, so this helper cannot build a client with no
  // candidates; tests for that call NewClient directly.
  std::shared_ptr<Client> client(std::vector<Option> extra = {}, std::vector<std::string> urls = {}) {
    if (urls.empty()) urls = fb_.BaseURLs();
    std::vector<Option> opts{
        // The diagnosis has tests of its own; here no network state and no neutral page, so
        // that the backend sees the request path's requests alone.
        WithNetworkStatus(nullptr),
        WithNeutralProbeURL(""),
        WithChannel("dev"),
        WithBaseURLCandidates(urls),
        WithBaseURLStore(store_),
        WithGenerationProvider([this] { return gen_.load(); }),
        WithDomainSwitchObserver([this](int f, int t, const std::string& r) {
          std::lock_guard lock(mu_);
          switches_.push_back({f, t, r});
        }),
        WithContextRequestObserver([this](const base::Context&, const RequestObservation& o) {
          std::lock_guard lock(mu_);
          reports_.push_back(o);
        }),
    };
    // Options are applied in order, so those of the test come last and win over the defaults
    // above.
    for (auto& o : extra) opts.push_back(std::move(o));
    return NewClient(std::move(opts));
  }

  // Paths are given without "/api/v1", which is part of the base URL: "/client/servers" is logged
  // as "/api/v1/client/servers".
  static Endpoint ep(std::string path, bool auth = false) {
    Endpoint e;
    e.Path = std::move(path);
    e.RequiresAuth = auth;
    return e;
  }

  // Requests for a path on one listener, in order.
  std::vector<LoggedRequest> on(size_t listener, std::string_view path) {
    std::vector<LoggedRequest> out;
    for (auto& r : fb_.Requests()) {
      if (r.listener == listener && r.path == path) out.push_back(r);
    }
    return out;
  }
  // "listener:path" of every request, in order.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    // An entry also carries the method, as in "0:GET /api/v1/ping" for a ping on the first
    // listener.
    for (auto& r : fb_.Requests()) out.push_back(std::to_string(r.listener) + ":" + r.method + " " + r.path);
    return out;
  }
  std::vector<Switch> switches() {
    std::lock_guard lock(mu_);
    return switches_;
  }
  std::vector<RequestObservation> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  FakeBackend fb_;
  std::shared_ptr<MemoryStore> store_;
  // Atomic because the client may read it from any thread while a reply rule or a token provider
  // raises it. reset() leaves it alone, so tests compare with its current value rather than with
  // 1.
  std::atomic<uint64_t> gen_{1};
  // Guards switches_ and reports_, which the observers fill on whatever thread runs the request.
  std::mutex mu_;
  std::vector<Switch> switches_;
  std::vector<RequestObservation> reports_;
};

// Whether a 503 moves depends on its body: empty or with just a message it counts as a gateway's
// answer, while a "code" or "error" member marks it as the backend's own, which is final. The
// other statuses in the table that stay are final too.
TEST_F(ClientTest, FailsOverOnGatewayErrorsOnly) {
  struct Case {
    int status;
    std::string body;
    bool failover;
  } cases[] = {
      {502, "", true},
      {504, "<html>gateway</html>", true},
      {503, "", true},
      {503, R"({"message":"busy"})", true},
      {503, R"({"code":"EXTERNAL_NODE_OFFLINE"})", false},
      {503, R"({"error":"maintenance"})", false},
      {401, R"({"error":"invalid or expired token"})", false},
      {500, "", false},
      {404, "", false},
      {429, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.status << " " << tc.body);
    // Without a reset the trail would still hold the requests of the case before.
    reset();
    fb_.On("GET", "/api/v1/client/servers", Reply::Json(tc.status, tc.body), 0);
    // The second listener would answer in every case, so a request that stays does so by decision
    // and not for want of a fallback.
    fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, R"({"n":7})"), 1);
    // A new client per case, since a failover moves the active index and the next case has to
    // start at listener 0.
    auto c = client();
    base::Json out;
    base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet, {}, ReplyTarget::Into(out));
    if (tc.failover) {
      // An Error is true when it holds a failure, so ASSERT_FALSE on the result of Do asserts
      // success throughout these tests.
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(out["n"], 7);
      EXPECT_EQ(trail(), (std::vector<std::string>{"0:GET /api/v1/client/servers", "1:GET /api/v1/ping",
                                                   "1:GET /api/v1/client/servers"}));
      EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(1));
      EXPECT_EQ(store_->Saved(), std::vector<std::string>{fb_.BaseURL(1)});
      EXPECT_EQ(switches(), (std::vector<Switch>{{0, 1, "http_5xx"}}));
    } else {
      ASSERT_TRUE(err);
      auto api = AsAPIError(err);
      ASSERT_TRUE(api);
      EXPECT_EQ(api->StatusCode, tc.status);
      EXPECT_EQ(errors::Is(err, ErrUnauthorized), tc.status == 401);
      EXPECT_EQ(trail(), std::vector<std::string>{"0:GET /api/v1/client/servers"});
      EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(0));
      EXPECT_TRUE(store_->Saved().empty());
      EXPECT_TRUE(switches().empty());
    }
  }
}

// A dropped connection leaves open whether the backend acted on a POST. The client therefore pings
// the same host: if that answers, the POST may have been carried out and a second one elsewhere
// could repeat its effect, so the error is returned. A GET can be repeated without that risk.
TEST_F(ClientTest, NetworkFailuresMoveGetsButNotRequestsToAHostThatAnswers) {
  fb_.On("*", "/api/v1/client/connect", Reply::Json(200, "{}"), 1);
  fb_.On("*", "/api/v1/client/connect", Reply::Drop(), 0);

  // A POST whose host drops it but still answers its ping is not sent elsewhere.
  auto c = client();
  base::Error err = c->Do(Background(), ep("/client/connect"), MethodPost, RequestValue::Raw("{}"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNetworkError(err)) << err.Message();
  EXPECT_EQ(trail(), (std::vector<std::string>{"0:POST /api/v1/client/connect", "0:GET /api/v1/ping"}));
  EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(0));

  // The same GET moves on, for this run only. (The transport itself may resend a GET whose
  // reused connection died unanswered.)
  fb_.ClearLog();
  err = c->Do(Background(), ep("/client/connect"), MethodGet);
  ASSERT_FALSE(err) << err.Message();
  auto t = trail();
  // Guards the end() - 2 below. The length is not fixed, because a resend by the transport adds
  // another entry for listener 0; so only the first and the last two entries are compared.
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0], "0:GET /api/v1/client/connect");
  EXPECT_EQ(std::vector<std::string>(t.end() - 2, t.end()),
            (std::vector<std::string>{"1:GET /api/v1/ping", "1:GET /api/v1/client/connect"}));
  EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(1));
  EXPECT_TRUE(store_->Saved().empty());
  // A dropped connection is reported with the word "tls", as is a host that no longer listens;
  // name resolution and time limits have words of their own.
  EXPECT_EQ(switches(), (std::vector<Switch>{{0, 1, "tls"}}));
}

// The counterpart to the POST that stays: here the first host answers neither the request nor a
// ping, so the POST may go to the next one.
TEST_F(ClientTest, PostMovesOnWhenItsHostIsGone) {
  FakeBackend gone;
  ASSERT_TRUE(gone.AddListener());
  // Adding a listener and then stopping it leaves a well-formed base URL at which nothing answers.
  gone.StopListener(0);
  fb_.On("POST", "/api/v1/client/connect", Reply::Json(200, "{}"), 0);
  auto c = client({}, {gone.BaseURL(0), fb_.BaseURL(0)});
  base::Error err = c->Do(Background(), ep("/client/connect"), MethodPost, RequestValue::Raw("{}"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(0));
  EXPECT_TRUE(store_->Saved().empty());  // a network failure moves for this run only
  EXPECT_EQ(switches(), (std::vector<Switch>{{0, 1, "tls"}}));
}

TEST_F(ClientTest, DNSFailureMovesForThisRunOnly) {
  // Name resolution goes through a dial hook that knows no host but the loopback one.
  platform::HTTPClientOptions ho = LoopbackResolverForTests();
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, "{}"));
  // The first name fails in the hook rather than in the machine's resolver, so the outcome does
  // not depend on the network the test runs in.
  auto c = client({WithHTTPClient(std::make_shared<platform::HTTPClient>(ho))},
                  {"http://api.unresolvable.test/api/v1/", fb_.BaseURL(0)});
  ASSERT_FALSE(c->Do(Background(), ep("/client/servers"), MethodGet));
  EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(0));
  EXPECT_TRUE(store_->Saved().empty());
  EXPECT_EQ(switches(), (std::vector<Switch>{{0, 1, "dns"}}));
}

// Index 0 fails on the network, index 1 replies 502 and index 2 succeeds. The last failure decides
// both the reason word and whether the move is stored, so this is "http_5xx" and saved, although
// the first failure alone would not have been. One switch is reported, from the first index tried
// to the one that worked: 0 to 2.
TEST_F(ClientTest, StoresAMoveWhenTheLastErrorWasAReply) {
  FakeBackend gone;
  ASSERT_TRUE(gone.AddListener());
  gone.StopListener(0);
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(502, ""), 0);
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, "{}"), 1);
  auto c = client({}, {gone.BaseURL(0), fb_.BaseURL(0), fb_.BaseURL(1)});
  ASSERT_FALSE(c->Do(Background(), ep("/client/servers"), MethodGet));
  EXPECT_EQ(store_->Saved(), std::vector<std::string>{fb_.BaseURL(1)});
  EXPECT_EQ(switches(), (std::vector<Switch>{{0, 2, "http_5xx"}}));
}

TEST_F(ClientTest, FallbacksThatFailTheirPingAreSkipped) {
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(502, "first"), 0);
  // Relies on a rule for one listener winning over a rule for all, even when the general one is
  // set later; otherwise listener 0 would answer 200.
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, "{}"));
  fb_.On("GET", "/api/v1/ping", Reply::Json(500, ""), 1);
  fb_.On("GET", "/api/v1/ping", Reply::Json(500, ""), 2);
  auto c = client();
  base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet);
  auto api = AsAPIError(err);
  ASSERT_TRUE(api);
  // The caller gets the failure of the real request, not the 500 of the pings that ruled out the
  // fallbacks.
  EXPECT_EQ(api->StatusCode, 502);
  EXPECT_EQ(api->Raw, "first");
  EXPECT_EQ(trail(), (std::vector<std::string>{"0:GET /api/v1/client/servers", "1:GET /api/v1/ping",
                                               "2:GET /api/v1/ping"}));

  fb_.ClearLog();
  // The first call found no working host, so the client still starts at index 0. Now it skips
  // index 1, whose ping still fails, and settles on index 2; an empty 200 is enough for a ping.
  fb_.On("GET", "/api/v1/ping", Reply::Json(200, ""), 2);
  ASSERT_FALSE(c->Do(Background(), ep("/client/servers"), MethodGet));
  EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(2));
  EXPECT_EQ(switches(), (std::vector<Switch>{{0, 2, "http_5xx"}}));
}

TEST_F(ClientTest, PerAttemptLimitMovesAGetOn) {
  base::Signal gate;
  Reply held = Reply::Json(200, "{}");
  held.hold = gate;
  fb_.On("GET", "/api/v1/client/servers", held, 0);
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, R"({"from":1})"), 1);
  auto c = client();
  base::Json out;
  base::Time start = base::RealClock().Now();
  // The 300 ms bound one attempt. If they covered the whole call, the held first reply would use
  // them up and leave nothing for the ping and the second GET.
  base::Error err = c->Do(Background(), ep("/client/servers").WithTimeout(300ms), MethodGet, {}, ReplyTarget::Into(out));
  // Released before the assertions, because a failing ASSERT leaves the test at once and the first
  // listener would go on holding its reply.
  gate.Fire();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out["from"], 1);
  // Well under the 20 s overall limit that the held reply would otherwise run into; loose
  // enough for a loaded, sanitized run.
  EXPECT_LT(base::RealClock().Since(start), 10s);
  EXPECT_EQ(switches(), (std::vector<Switch>{{0, 1, "timeout"}}));
}

// Covers the points at which a sign-in change is noticed: after the reply, before anything is
// sent, and after the token has been read.
TEST_F(ClientTest, GenerationRaisedInFlightMakesTheResponseStale) {
  for (int status : {200, 500}) {
    reset();
    fb_.OnRequest("GET", "/api/v1/client/profile", [this, status](const LoggedRequest&) {
      // Runs once the request has arrived and before its reply leaves, so the generation the
      // client started with no longer matches when it looks again.
      gen_++;
      return Reply::Json(status, R"({"name":"x"})");
    });
    auto c = client();
    base::Json out;
    base::Error err = c->Do(Background(), ep("/client/profile"), MethodGet, {}, ReplyTarget::Into(out));
    ASSERT_TRUE(err) << status;
    EXPECT_EQ(err.Message(), "response belongs to a previous session");
    EXPECT_TRUE(errors::Is(err, ErrStaleSession));
    // Only a request the backend carried out says so.
    EXPECT_EQ(errors::As<staleCompletedError>(err) != nullptr, status == 200) << status;
    EXPECT_TRUE(store_->Saved().empty());
  }

  // A context bound to another generation sends nothing.
  reset();
  auto c = client();
  // One above the current value is sure to differ, whatever the loop above has raised the counter
  // to.
  base::Error err = c->Do(WithExpectedGeneration(Background(), gen_.load() + 1), ep("/client/profile"), MethodGet);
  EXPECT_EQ(err, ErrStaleSession);
  EXPECT_TRUE(fb_.Requests().empty());

  // A sign-in change while the token is read.
  auto c2 = client({WithTokenProvider([this](const base::Context&) -> base::Result<std::string> {
    // The provider raises the generation after the call has begun. The client has to compare again
    // once it holds the token, or a request begun in one session would go out with the token of
    // another.
    gen_++;
    return std::string("tok");
  })});
  EXPECT_EQ(c2->Do(Background(), ep("/client/profile", true), MethodGet), ErrStaleSession);
  EXPECT_TRUE(fb_.Requests().empty());
}

TEST_F(ClientTest, NoReplayRequestReachesTheServerOncePerAttempt) {
  Endpoint connect = ep("/client/connect");
  connect.noReplay = true;
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, "{}"));
  fb_.On("POST", "/api/v1/client/connect", Reply::Drop(), 0);
  fb_.On("POST", "/api/v1/client/connect", Reply::Json(200, "{}"), 1);
  auto c = client();
  // A pooled connection to the first host, which an ordinary request would be resent on.
  ASSERT_FALSE(c->Do(Background(), ep("/client/servers"), MethodGet));
  // Expected to fail: listener 0 drops the request but answers its ping, so the request may not
  // move, and the counts below must be 1 and 0.
  ASSERT_TRUE(c->Do(Background(), connect, MethodPost, RequestValue::Raw("{}")));
  EXPECT_EQ(on(0, "/api/v1/client/connect").size(), 1u);
  EXPECT_EQ(on(1, "/api/v1/client/connect").size(), 0u);

  // When the host stops answering its ping the request moves on: once per host.
  fb_.ClearLog();
  // With the ping failing too, the host counts as gone and the request may go to the next one.
  // That success makes listener 1 active for the step after it.
  fb_.On("GET", "/api/v1/ping", Reply::Json(500, ""), 0);
  ASSERT_FALSE(c->Do(Background(), connect, MethodPost, RequestValue::Raw("{}")));
  EXPECT_EQ(on(0, "/api/v1/client/connect").size(), 1u);
  EXPECT_EQ(on(1, "/api/v1/client/connect").size(), 1u);

  // Redirects are not followed: the 3xx is a non-success reply.
  Reply moved;
  // A 307 asks for the same method and body at the new place, so following it would send the POST
  // a second time.
  moved.status = 307;
  moved.headers = {{"Location", "/api/v1/elsewhere"}};
  // Set on listener 1 because the previous request left that one active.
  fb_.On("POST", "/api/v1/client/connect", moved, 1);
  fb_.ClearLog();
  base::Error err = c->Do(Background(), connect, MethodPost, RequestValue::Raw("{}"));
  auto api = AsAPIError(err);
  ASSERT_TRUE(api) << err.Message();
  EXPECT_EQ(api->StatusCode, 307);
  EXPECT_EQ(fb_.CountFor("*", "/api/v1/elsewhere"), 0u);
}

TEST_F(ClientTest, ReplyBodiesAreCutAtFourMiB) {
  // Two quotes around kMaxReplyBody - 1 letters make 4,194,305 bytes, one over the limit, so the
  // cut takes exactly the closing quote.
  const std::string over = "\"" + std::string(kMaxReplyBody - 1, 'x') + "\"";
  fb_.On("GET", "/api/v1/over", Reply::Json(200, over));
  fb_.On("GET", "/api/v1/error", Reply::Json(500, over));
  auto c = client({}, {fb_.BaseURL(0)});

  // A body one byte over the limit is cut: its JSON no longer decodes.
  std::string out;
  // The path has no leading slash on purpose: it still reaches "/api/v1/over", and the error
  // message names it as it was given.
  base::Error err = c->Do(Background(), ep("over"), MethodGet, {}, ReplyTarget::Into(out));
  ASSERT_TRUE(err);
  ASSERT_NE(errors::As<DecodeError>(err), nullptr) << err.Message();
  EXPECT_EQ(err.Message().rfind("decode over: ", 0), 0u) << err.Message();
  EXPECT_FALSE(IsNetworkError(err));
  EXPECT_TRUE(reports().back().DecodeFailed);

  err = c->Do(Background(), ep("/error"), MethodGet);
  auto api = AsAPIError(err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Raw.size(), kMaxReplyBody);

  // A ping reads at most 64 KiB and throws them away.
  fb_.On("GET", "/api/v1/ping", Reply::Json(200, std::string(1 << 20, 'p')));
  EXPECT_TRUE(c->Ping(Background()));
}

TEST_F(ClientTest, RepliesAndTargets) {
  fb_.On("GET", "/api/v1/empty", Reply::Json(200, ""));
  fb_.On("POST", "/api/v1/created", Reply::Json(201, R"({"id":1})"));
  fb_.On("GET", "/api/v1/wrongtype", Reply::Json(200, R"({"url":5})"));
  fb_.On("GET", "/api/v1/notjson", Reply::Json(200, "<html>"));
  auto c = client({}, {fb_.BaseURL(0)});

  APIDomain d;
  d.Name = "kept";
  ASSERT_FALSE(c->Do(Background(), ep("/empty"), MethodGet, {}, ReplyTarget::Into(d)));
  EXPECT_EQ(d.Name, "kept");

  Endpoint want200 = ep("/created");
  // With an expected status set, another 2xx is an error too. Without one, as in the second call
  // to this path, 201 counts as success.
  want200.expectedStatus = 200;
  auto api = AsAPIError(c->Do(Background(), want200, MethodPost));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 201);
  EXPECT_FALSE(c->Do(Background(), ep("/created"), MethodPost));

  // The first body is valid JSON with a number where a string belongs, the second is no JSON at
  // all. Both must come back as decoding errors and not as network errors, since the host did
  // answer.
  for (const char* path : {"/wrongtype", "/notjson"}) {
    base::Error err = c->Do(Background(), ep(path), MethodGet, {}, ReplyTarget::Into(d));
    ASSERT_NE(errors::As<DecodeError>(err), nullptr) << path;
    EXPECT_FALSE(IsNetworkError(err)) << path;
  }
}

struct Unencodable {};
// Found by argument-dependent lookup when RequestValue::Of converts the value. Of catches the
// exception and keeps it as an error, which Do returns before it sends anything.
void to_json(base::OrderedJson&, const Unencodable&) { throw std::runtime_error("cannot encode"); }

// All clients here share one backend, so the single check at the end proves for every step that
// nothing was sent.
TEST_F(ClientTest, FailuresBeforeSending) {
  auto c = client();
  EXPECT_EQ(c->Do(Background(), ep("/client/profile", true), MethodGet), ErrNoLocalToken);

  // White space is trimmed from a token and an empty one counts as none, so this gives the same
  // error as having no provider.
  auto blank = client({WithTokenProvider([](const base::Context&) -> base::Result<std::string> { return std::string(" \n"); })});
  EXPECT_EQ(blank->Do(Background(), ep("/client/profile", true), MethodGet), ErrNoLocalToken);

  base::Error broken = errors::New("token store broken");
  auto failing = client({WithTokenProvider([&](const base::Context&) -> base::Result<std::string> { return base::Fail(broken); })});
  EXPECT_EQ(failing->Do(Background(), ep("/client/profile", true), MethodGet), broken);

  base::Error enc = c->Do(Background(), ep("/client/x"), MethodPost, RequestValue::Of(Unencodable{}));
  ASSERT_TRUE(enc);
  EXPECT_NE(enc.Message().find("cannot encode"), std::string::npos);

  auto single = client({}, {fb_.BaseURL(0)});
  // Dot segments are refused rather than resolved, so a path cannot climb out of the base URL's
  // own path.
  base::Error bad_path = single->Do(Background(), ep("/client/devices/../../../etc"), MethodGet);
  EXPECT_NE(bad_path.Message().find("dot segment"), std::string::npos) << bad_path.Message();

  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  EXPECT_TRUE(errors::Is(c->Do(ctx, ep("/client/x"), MethodGet), base::Canceled));
  EXPECT_FALSE(c->Ping(ctx));
  EXPECT_TRUE(fb_.Requests().empty()) << testing::PrintToString(trail());
}

TEST_F(ClientTest, ContractHeadersAreExact) {
  fb_.On("POST", "/api/v1/client/connect", Reply::Json(200, "{}"));
  auto c = client({WithDeviceIDProvider([](const base::Context&) -> base::Result<std::string> { return std::string("device-1"); }),
                   WithTokenProvider([](const base::Context&) -> base::Result<std::string> { return std::string(" tok\n"); })},
                  {fb_.BaseURL(0)});
  // The texts are split at commas, trimmed, and freed of empty parts and repeats: these two become
  // "a, b, c".
  c->SetCapabilities({"a, b", "b,,c"});
  c->SetAcceptLanguage(AcceptLanguageFor("tr"));
  // An endpoint's header replaces a contract header of the same name whatever its case, so
  // "accept" wins over the default Accept. A blank name or a blank value drops the header.
  Endpoint e = ep("/client/connect", true)
                   .WithHeader("x-custom", "v 1")
                   .WithHeader("accept", "text/plain")
                   .WithHeader(" ", "dropped")
                   .WithHeader("X-Blank", "  ");
  ASSERT_FALSE(c->Do(Background(), e, MethodPost, RequestValue::Raw(R"({"a":1})")));
  ASSERT_TRUE(c->Ping(Background()));

  auto reqs = fb_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const LoggedRequest& r = reqs[0];
  EXPECT_TRUE(ids::IsUUID(r.Header("X-Request-ID"))) << r.Header("X-Request-ID");
  std::vector<std::pair<std::string, std::string>> want = {
      {"Accept", "text/plain"},
      {"User-Agent", version::UserAgent()},
      {"X-Client-Product", "ormel"},
      {"X-Client-Platform", "windows"},
      {"X-Client-Channel", "direct"},
      {"X-Client-Version", version::AppVersion()},
      {"X-Device-ID", "device-1"},
      {"X-Device-Anchor", base::Sha256Hex("device-1")},
      {"X-Client-Capabilities", "a, b, c"},
      {"Accept-Language", "tr,en;q=0.8"},
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer tok"},
      {"X-Custom", "v 1"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(r.Header(name), value) << name;
  EXPECT_FALSE(r.HasHeader("X-Blank"));
  EXPECT_EQ(r.body, R"({"a":1})");

  // The ping carries the contract headers only, with its own request identifier.
  const LoggedRequest& p = reqs[1];
  EXPECT_EQ(p.path, "/api/v1/ping");
  EXPECT_TRUE(ids::IsUUID(p.Header("X-Request-ID")));
  EXPECT_NE(p.Header("X-Request-ID"), r.Header("X-Request-ID"));
  EXPECT_EQ(p.Header("Accept"), "application/json");
  EXPECT_EQ(p.Header("X-Device-Anchor"), base::Sha256Hex("device-1"));
  EXPECT_FALSE(p.HasHeader("Authorization"));
  EXPECT_FALSE(p.HasHeader("Content-Type"));

  // Defaults: the two capabilities of construction, no language; an empty list drops the header.
  fb_.ClearLog();
  auto d = client({}, {fb_.BaseURL(0)});
  EXPECT_EQ(d->Capabilities(), (std::vector<std::string>{"free_shared_nodes_v1", "auth_hardening_v1"}));
  ASSERT_TRUE(d->Ping(Background()));
  d->SetCapabilities({});
  ASSERT_TRUE(d->Ping(Background()));
  // r and p refer to elements of reqs and must not be used after this assignment.
  reqs = fb_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("X-Client-Capabilities"), "free_shared_nodes_v1, auth_hardening_v1");
  EXPECT_FALSE(reqs[0].HasHeader("Accept-Language"));
  EXPECT_FALSE(reqs[0].HasHeader("X-Device-ID"));
  EXPECT_FALSE(reqs[1].HasHeader("X-Client-Capabilities"));
}

// The device ID is loaded while the headers are being set, so its failure ends the call before an
// attempt exists and nothing is reported. The message gains a prefix, yet errors::Is still finds
// the original error.
TEST_F(ClientTest, DeviceIDFailureSendsNothing) {
  base::Error boom = errors::New("boom");
  auto c = client({WithDeviceIDProvider([&](const base::Context&) -> base::Result<std::string> { return base::Fail(boom); })});
  base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet);
  EXPECT_EQ(err.Message(), "load client device ID: boom");
  EXPECT_TRUE(errors::Is(err, boom));
  EXPECT_FALSE(c->Ping(Background()));
  EXPECT_TRUE(fb_.Requests().empty());
  EXPECT_TRUE(reports().empty());
}

TEST_F(ClientTest, RequestReportIsExact) {
  // The client keeps a plain pointer to the clock, so the clock is declared first and outlives it.
  base::FakeClock clock;
  Reply with_id = Reply::Json(200, "{}");
  fb_.OnRequest("GET", "/api/v1/client/servers", [&](const LoggedRequest& r) {
    // The fake clock moves only here, between sending and reply, which makes the elapsed time
    // exactly 250 ms however slow the machine is.
    clock.Advance(250ms);
    Reply rep = Reply::Json(200, "{}");
    // The client takes over the first identifier below only if it accepts its form: "1234567" is
    // refused, "srv-req:12345" is taken.
    rep.headers = {{"X-Request-ID", r.query == "short=1" ? "1234567" : "srv-req:12345"}};
    return rep;
  });
  gen_ = 42;
  auto c = client({WithClock(clock)}, {fb_.BaseURL(0)});
  ASSERT_FALSE(c->Do(Background(), ep("/client/servers?format=grouped"), MethodGet));
  ASSERT_FALSE(c->Do(Background(), ep("/client/servers?short=1"), MethodGet));
  auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  // The query "?format=grouped" is left out of both the route and the path.
  EXPECT_EQ(got[0].Route, "/api/v1/client/servers");
  EXPECT_EQ(got[0].Path, "/api/v1/client/servers");
  EXPECT_EQ(got[0].Method, "GET");
  EXPECT_EQ(got[0].RequestID, "srv-req:12345");
  EXPECT_EQ(got[0].StatusCode, 200);
  EXPECT_EQ(got[0].Elapsed, 250ms);
  EXPECT_EQ(got[0].Generation, 42u);
  EXPECT_FALSE(got[0].DecodeFailed);
  EXPECT_FALSE(got[0].NetworkTrace.has_value());
  // An invalid reply identifier leaves the request's own.
  EXPECT_EQ(got[1].RequestID, fb_.Requests().back().Header("X-Request-ID"));

  // A transport failure is reported with status 0; pings are never reported.
  FakeBackend gone;
  ASSERT_TRUE(gone.AddListener());
  gone.StopListener(0);
  fb_.On("GET", "/api/v1/client/messages/7", Reply::Json(200, "{}"));
  auto f = client({}, {gone.BaseURL(0), fb_.BaseURL(0)});
  // Reports of the earlier client are still in the list, so the new ones are counted from here.
  size_t before = reports().size();
  ASSERT_FALSE(f->Do(Background(), ep("/client/messages/7"), MethodGet));
  got = reports();
  // One report per attempt: the unreachable host and the one that answered. The ping between them
  // adds none.
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_EQ(got[before].StatusCode, 0);
  // The route is the pattern of the path, with the message number 7 replaced by {id}.
  EXPECT_EQ(got[before].Route, "/api/v1/client/messages/{id}");
  EXPECT_EQ(got[before + 1].StatusCode, 200);
}

TEST_F(ClientTest, StoredBaseURLIsRestoredWhenKnown) {
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, "{}"));
  std::string stored = fb_.BaseURL(2);
  stored.pop_back();  // stored without the trailing "/": the same base URL
  // Replaces the store before client() is called, since the stored URL is looked up during
  // construction. The surrounding white space has to be ignored as well.
  store_ = std::make_shared<MemoryStore>(" " + stored + "\n");
  auto c = client();
  EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(2));
  ASSERT_FALSE(c->Do(Background(), ep("/client/servers"), MethodGet));
  // A restored base URL gets the request directly, without a ping first.
  EXPECT_EQ(trail(), std::vector<std::string>{"2:GET /api/v1/client/servers"});

  // A stored URL outside the candidate list is ignored and the first candidate stays active.
  store_ = std::make_shared<MemoryStore>("https://merged.example/api/v1/");
  EXPECT_EQ(client()->ActiveBaseURL(), fb_.BaseURL(0));
}

TEST(ClientBaseURLs, MergeDomains) {
  auto builtin = BuiltInBaseURLs();
  auto c = NewClient(WithChannel("release"), WithBaseURLCandidates(builtin));
  // Sorted by priority with ties in the given order, this adds m2 (10), m3 (10) and m1 (20). The
  // plain http and blank entries are dropped despite priority 0, builtin[0] is already known, and
  // the last entry equals the first m2 once "/api/v1/" has been completed.
  c->MergeDomains({{"https://m1.example", "", 20},
                   {"https://m2.example/edge", "", 10},
                   {" https://m3.example/api/v1/ ", "", 10},
                   {"http://plain.example", "", 0},
                   {"  ", "", 0},
                   {builtin[0], "", 5},
                   {"https://m2.example/edge/api/v1", "", 30}});
  std::vector<std::string> want;
  for (const auto& b : builtin) want.push_back(b + "/");
  want.insert(want.end(), {"https://m2.example/edge/api/v1/", "https://m3.example/api/v1/", "https://m1.example/api/v1/"});
  EXPECT_EQ(c->BaseURLs(), want);
  // New domains are appended, so the active index still points at the same base URL.
  EXPECT_EQ(c->ActiveBaseURL(), builtin[0] + "/");
  c->MergeDomains({});
  EXPECT_EQ(c->BaseURLs().size(), want.size());

  auto t = NewClient(WithChannel("test"), WithBaseURLCandidates({"http://127.0.0.1:1/api/v1/"}));
  t->MergeDomains({{"https://m1.example", "", 0}});
  EXPECT_EQ(t->BaseURLs(), std::vector<std::string>{"http://127.0.0.1:1/api/v1/"});
}

TEST(ClientBaseURLs, UnusableCandidates) {
  // On dev an unusable override leaves the primary base URL alone.
  auto d = NewClient(WithChannel("dev"), WithBaseURLCandidates({"ftp://x/", "  "}));
  EXPECT_EQ(d->BaseURLs(), std::vector<std::string>{BuiltInBaseURLs()[0] + "/"});
  // Repeats are dropped, order kept.
  auto r = NewClient(WithChannel("dev"), WithBaseURLCandidates({"http://a.test/api/v1", "http://a.test/api/v1/",
                                                                "http://b.test/api/v1/?q#f"}));
  // Query and fragment are cut off, and a missing final slash is added before comparing, which is
  // why the first two candidates are one.
  EXPECT_EQ(r->BaseURLs(), (std::vector<std::string>{"http://a.test/api/v1/", "http://b.test/api/v1/"}));
}

TEST(ClientBaseURLsDeathTest, TestChannelWithoutABaseURLStops) {
  // This style runs the test binary again for the child instead of continuing from a fork, which
  // matters when threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_EXIT(NewClient(WithChannel("test"), WithBaseURLCandidates({})), ::testing::ExitedWithCode(1),
              "test channel build requires -tags testchannel \\(test API domain not embedded\\)");
}

TEST_F(ClientTest, ConcurrentRequestsShareTheFailover) {
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(502, ""), 0);
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, "{}"));
  auto c = client();
  std::atomic<int> failures{0};
  {
    // The threads join when this block ends, so the checks after it see finished work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (c->Do(Background(), ep("/client/servers"), MethodGet)) failures++;
          // Mixes writes and reads of the state under the client's lock with running failovers, so
          // that a data race or a lock held across a request has a chance to show.
          if (i % 3 == 0) c->SetCapabilities({"x", "y"});
          (void)c->BaseURLs();
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Either fallback may end up active, so the test rules out only the host that answers 502.
  EXPECT_NE(c->ActiveBaseURL(), fb_.BaseURL(0));
}

}  // namespace
}  // namespace ormel::api
