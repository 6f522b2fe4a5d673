/*
 * Drives the HTTP client over loopback sockets against a fake server, then checks its plain
 * functions (curl result mapping, proxy choice, header fields) without any network. A networked
 * test scripts replies on the backend, calls Do, and asserts on both ends: the reply or typed
 * error the caller gets, and the requests the backend logged. That log is shared by a whole test,
 * so counts are either taken after ClearLog or include earlier exchanges. Tests of limits and
 * cancellation hold a reply behind a signal and use the request count to know that an exchange is
 * in flight before they act.
 */
#include "internal/platform/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "internal/base/context.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::platform {
namespace {

namespace errors = base::errors;
using base::Background;
using tools::FakeBackend;
using tools::Reply;
using namespace std::chrono_literals;

// gtest builds a new fixture for each test, so routes and the request log start empty. Clients are
// locals of the test body and are destroyed before fb_, so their pooled connections go away before
// the server does.
class HTTPClientTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so tests may use base_ without checking
  // it. This listener has index 0, the number that Port(0) and the listener argument of On refer
  // to.
  void SetUp() override {
    auto u = fb_.AddListener();
    ASSERT_TRUE(u) << u.error().Message();
    base_ = *u;
  }
  // Plain concatenation: base_ already ends with the slash of "/api/v1/", so "ping" reaches the
  // route "/api/v1/ping". Pass rest without a leading slash, or the path gets a double one and
  // misses its route.
  std::string url(std::string_view rest) const { return base_ + std::string(rest); }

  FakeBackend fb_;
  std::string base_;
};

TEST_F(HTTPClientTest, SendsExactlyTheGivenHeadersAndReadsTheReply) {
  Reply r = Reply::Json(201, R"({"ok":true})");
  // One field name in two spellings: Values must fold case to find both, and must return them in
  // the order they were sent.
  r.headers = {{"X-Request-ID", "abc"}, {"Set-Thing", "one"}, {"set-thing", "two"}};
  fb_.On("POST", "/api/v1/things", r);
  HTTPClient c;
  HTTPRequest req;
  req.method = "POST";
  req.url = url("things");
  req.headers.Add("X-Custom", "v1");
  req.headers.Add("Content-Type", "application/json");
  req.body = R"({"a":1})";
  auto resp = c.Do(Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_FALSE(resp->truncated);
  EXPECT_EQ(resp->headers.Get("x-request-id"), "abc");
  EXPECT_EQ(resp->headers.Values("SET-THING"), (std::vector<std::string>{"one", "two"}));

  auto got = fb_.RequestsFor("POST", "/api/v1/things");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].Header("X-Custom"), "v1");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // None of curl's own defaults that the caller did not ask for.
  EXPECT_FALSE(got[0].HasHeader("Accept"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
  EXPECT_FALSE(got[0].HasHeader("User-Agent"));
}

// Pins when a Content-Length goes out: an empty POST must say "0", while GET and DELETE without a
// body must have no such header at all. Some servers answer a POST that lacks the length with an
// error, so the two cases are not interchangeable.
TEST_F(HTTPClientTest, MethodsAndBodies) {
  fb_.On("*", "*", Reply::Json(200, "{}"));
  HTTPClient c;
  struct Case {
    std::string method, body;
    std::string want_length;  // "" for no Content-Length header
  } cases[] = {{"GET", "", ""}, {"POST", "", "0"}, {"PUT", "xy", "2"}, {"DELETE", "", ""}, {"PATCH", "p", "1"}};
  for (const auto& tc : cases) {
    // The routes stay but the log is emptied, so the count of 1 below speaks of this case alone
    // and got[0] is its request.
    fb_.ClearLog();
    HTTPRequest req;
    req.method = tc.method;
    req.url = url("m");
    req.body = tc.body;
    auto resp = c.Do(Background(), req);
    ASSERT_TRUE(resp) << tc.method << ": " << resp.error().Message();
    auto got = fb_.Requests();
    ASSERT_EQ(got.size(), 1u) << tc.method;
    EXPECT_EQ(got[0].method, tc.method);
    EXPECT_EQ(got[0].body, tc.body) << tc.method;
    EXPECT_EQ(got[0].Header("Content-Length"), tc.want_length) << tc.method;
  }
}

TEST_F(HTTPClientTest, PathGoesOutAsWritten) {
  fb_.On("*", "*", Reply::Json(200, "{}"));
  HTTPClient c;
  HTTPRequest req;
  // Each piece is something a normalising client would alter: "%2e%2e" is an encoded ".." that
  // would swallow the "a" segment, "%2F" decoded would become a path separator, and "+" and "%20"
  // could be rewritten into one another. The backend must see the same bytes.
  req.url = url("a/%2e%2e/b%2Fc?x=1+2&y=%20");
  ASSERT_TRUE(c.Do(Background(), req));
  auto got = fb_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/v1/a/%2e%2e/b%2Fc");
  EXPECT_EQ(got[0].query, "x=1+2&y=%20");
}

TEST_F(HTTPClientTest, BodiesAreCutAtTheLimit) {
  HTTPClient c;
  // The pairs sit on both sides of the boundary. A body of exactly the limit (10 of 10) is
  // complete, and one byte more (11 of 10) is cut, so the client has to notice a byte beyond the
  // limit before it may set truncated. The last pair cuts a 1 MiB body at 64 KiB, far from its
  // end.
  struct Case {
    size_t limit, size;
    bool truncated;
  } cases[] = {{10, 10, false}, {10, 11, true}, {kDefaultMaxBody, kDefaultMaxBody, false},
               {kDefaultMaxBody, kDefaultMaxBody + 1, true}, {65536, 1 << 20, true}};
  for (const auto& tc : cases) {
    fb_.On("GET", "/api/v1/big", Reply::Json(200, std::string(tc.size, 'x')));
    HTTPRequest req;
    req.url = url("big");
    req.max_body = tc.limit;
    auto resp = c.Do(Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    // Being cut is a normal outcome: truncated reports it and body_error stays empty, even though
    // the transfer was stopped early.
    EXPECT_FALSE(resp->body_error) << resp->body_error.Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), std::min(tc.limit, tc.size)) << tc.size;
    EXPECT_EQ(resp->truncated, tc.truncated) << tc.size;
  }
}

TEST_F(HTTPClientTest, Redirects) {
  Reply to_target;
  to_target.status = 302;
  to_target.headers = {{"Location", "/api/v1/target"}};
  fb_.On("POST", "/api/v1/found", to_target);
  // Same Location with another status: 307 must repeat the method and body, where 302 changes a
  // POST into a GET.
  Reply keep = to_target;
  keep.status = 307;
  fb_.On("PUT", "/api/v1/temporary", keep);
  fb_.On("*", "/api/v1/target", Reply::Json(200, "landed"));
  HTTPClient c;

  HTTPRequest post;
  post.method = "POST";
  post.url = url("found");
  post.body = "payload";
  post.headers.Add("Authorization", "Bearer t");
  auto r = c.Do(Background(), post);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "landed");
  // The reply's url is that of the last hop, made absolute from the path-only Location.
  EXPECT_EQ(r->url, url("target"));
  auto hop = fb_.RequestsFor("*", "/api/v1/target");
  ASSERT_EQ(hop.size(), 1u);
  EXPECT_EQ(hop[0].method, "GET");  // 302 turns a POST into a GET without body
  EXPECT_EQ(hop[0].body, "");
  EXPECT_EQ(hop[0].Header("Authorization"), "Bearer t");  // same host keeps it

  // Drops the hop logged by the POST; otherwise the count for the target below would be 2.
  fb_.ClearLog();
  HTTPRequest put;
  put.method = "PUT";
  put.url = url("temporary");
  put.body = "kept";
  r = c.Do(Background(), put);
  ASSERT_TRUE(r);
  hop = fb_.RequestsFor("*", "/api/v1/target");
  ASSERT_EQ(hop.size(), 1u);
  EXPECT_EQ(hop[0].method, "PUT");
  EXPECT_EQ(hop[0].body, "kept");

  // Not followed: the 3xx is the reply.
  for (bool no_replay : {false, true}) {
    fb_.ClearLog();
    // The two passes stop the redirect by different flags. In the first, follow_redirects is off
    // and no_replay is off; in the second both are on, so no_replay has to win over
    // follow_redirects.
    HTTPRequest nf = post;
    nf.follow_redirects = no_replay;  // a no-replay request is never redirected
    nf.no_replay = no_replay;
    r = c.Do(Background(), nf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(fb_.CountFor("*", "/api/v1/target"), 0u);
  }

  Reply loop;
  loop.status = 302;
  // A relative Location: resolved against "/api/v1/loop" it names the same path again, so the
  // chain never ends by itself.
  loop.headers = {{"Location", "loop"}};
  fb_.On("GET", "/api/v1/loop", loop);
  HTTPRequest lr;
  lr.url = url("loop");
  r = c.Do(Background(), lr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("stopped after 10 redirects"), std::string::npos);
  // The first request plus 10 followed hops make 11; the redirect in the eleventh reply is the one
  // refused. Unlike an unfollowed redirect, running out of hops is an error and not a 3xx reply.
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/loop"), 11u);
}

TEST_F(HTTPClientTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  tools::ListenerOptions other;
  // A second loopback address makes this another host by the URL's host part, and not merely
  // another port of the same one.
  other.bind_host = "127.0.0.2";
  auto u2 = fb_.AddListener(other);
  ASSERT_TRUE(u2) << u2.error().Message();
  Reply away;
  away.status = 302;
  away.headers = {{"Location", *u2 + "landing"}};
  // The last argument ties a route to a listener: 0 is the one from SetUp, 1 the one added above.
  // The landing route answers on the second listener, so a logged hit proves that the redirect
  // crossed hosts.
  fb_.On("GET", "/api/v1/away", away, 0);
  fb_.On("GET", "/api/v1/landing", Reply::Json(200, "{}"), 1);
  HTTPClient c;
  HTTPRequest req;
  req.url = url("away");
  req.headers.Add("Authorization", "Bearer secret");
  req.headers.Add("X-Other", "stays");
  auto r = c.Do(Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  auto hop = fb_.RequestsFor("GET", "/api/v1/landing");
  ASSERT_EQ(hop.size(), 1u);
  EXPECT_FALSE(hop[0].HasHeader("Authorization"));
  // Only the credential is dropped at the host change; an ordinary field still travels, which
  // shows that the client filters the headers and doesn't discard them all.
  EXPECT_EQ(hop[0].Header("X-Other"), "stays");
}

// A line break in a value would end the field and start a new one of the caller's data, so such
// fields fail the request as kInvalidRequest. The cases are CR LF, a bare LF, a space inside the
// name and an empty name.
TEST_F(HTTPClientTest, HeaderFieldsThatWouldInjectLinesAreRefused) {
  HTTPClient c;
  for (auto [name, value] : {std::pair<std::string, std::string>{"X-A", "v\r\nX-Injected: 1"},
                             {"X-A", "v\nw"}, {"Bad Name", "v"}, {"", "v"}}) {
    HTTPRequest req;
    req.url = url("x");
    req.headers.Add(name, value);
    auto r = c.Do(Background(), req);
    ASSERT_FALSE(r) << name;
    const TransportError* t = AsTransportError(r.error());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Kind(), TransportErrorKind::kInvalidRequest);
  }
  // The refusal comes before anything is sent: a request stripped of the bad field would show up
  // here as well.
  EXPECT_EQ(fb_.Requests().size(), 0u);
}

TEST_F(HTTPClientTest, TransportFailuresAreTyped) {
  HTTPClient c;
  // A port nothing listens on any more.
  tools::FakeBackend gone;
  // Opening a listener and stopping it again yields a port number that was just in use and now
  // refuses connections, without hard-coding a port that might be taken on the machine.
  auto gu = gone.AddListener();
  ASSERT_TRUE(gu);
  gone.StopListener(0);
  HTTPRequest req;
  req.url = *gu + "ping";
  auto r = c.Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConnectionRefused(r.error())) << r.error().Message();
  EXPECT_EQ(AsTransportError(r.error())->OSErrno(), ECONNREFUSED);
  EXPECT_FALSE(IsTimeout(r.error()));
  // rfind with position 0 can match only at the start, so this is a prefix test. The message must
  // open with the method in title case, the quoted URL and the kind's text; curl's own wording may
  // follow and isn't pinned.
  EXPECT_EQ(r.error().Message().rfind("Get \"" + *gu + "ping\": connection refused", 0), 0u) << r.error().Message();

  // The server reads the request and closes the connection.
  fb_.On("POST", "/api/v1/drop", Reply::Drop());
  HTTPRequest post;
  post.method = "POST";
  post.url = url("drop");
  // The client has no pooled connection yet, since its first exchange was refused. The drop
  // therefore hits a fresh connection, which curl does not retry, and surfaces as
  // kConnectionClosed.
  r = c.Do(Background(), post);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsTransportError(r.error())->Kind(), TransportErrorKind::kConnectionClosed) << r.error().Message();

  // TLS spoken to a plain HTTP port.
  HTTPRequest tls;
  // substr(4) cuts "http" off the base URL and leaves "://" with the rest, so the same plain port
  // is addressed as https.
  tls.url = "https" + url("ping").substr(4);
  r = c.Do(Background(), tls);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTLSError(r.error())) << r.error().Message();

  // An unsupported scheme never reaches curl's protocol list.
  HTTPRequest ftp;
  ftp.url = "ftp://127.0.0.1/x";
  r = c.Do(Background(), ftp);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsTransportError(r.error())->Kind(), TransportErrorKind::kInvalidRequest);
}

TEST_F(HTTPClientTest, OverallLimitAndContextDeadlineAndCancellation) {
  // Stays unfired until the end of the test, so "/api/v1/slow" never answers and every exchange
  // below can end only by a limit, a deadline or a cancel.
  base::Signal gate;
  Reply held = Reply::Json(200, "{}");
  held.hold = gate;
  fb_.On("GET", "/api/v1/slow", held);
  HTTPRequest req;
  req.url = url("slow");

  HTTPClientOptions o;
  o.timeout = 200ms;
  HTTPClient quick(o);
  auto r = quick.Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsTransportError(r.error())->Kind(), TransportErrorKind::kTimeout) << r.error().Message();
  EXPECT_TRUE(IsTimeout(r.error()));
  // The client's own limit and a context deadline both count as time-outs, but only the latter
  // wraps DeadlineExceeded. Callers use that to tell whose limit passed, so the two must not be
  // merged.
  EXPECT_FALSE(errors::Is(r.error(), base::DeadlineExceeded));

  HTTPClient c;
  auto [dctx, dcancel] = base::WithTimeout(Background(), 200ms);
  r = c.Do(dctx, req);
  dcancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(IsTimeout(r.error()));

  // Cancellation from another thread ends the exchange at once.
  auto [cctx, cancel] = base::WithCancel(Background());
  base::Time start = base::RealClock().Now();
  // The request log already holds the two timed-out requests, so waiting for the third means that
  // this exchange has reached the server. The cancel thus hits a request waiting for its reply,
  // not one that hasn't started.
  std::jthread canceller([&] {
    fb_.WaitForRequests(3, 5s);
    cancel();
  });
  r = c.Do(cctx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), base::Canceled)) << r.error().Message();
  EXPECT_FALSE(IsTimeout(r.error()));
  // Well below the client's 20 s default, so an exchange that merely ran into its limit would fail
  // here.
  EXPECT_LT(base::RealClock().Since(start), 900ms);

  // A context on a fake clock ends the exchange when its clock passes the deadline.
  base::FakeClock fake;
  auto [fctx, fcancel] = base::WithTimeout(Background(), 30s, &fake);
  // No real half minute passes: the jump of 31 s takes the fake clock over the 30 s deadline, and
  // the client must notice that although its socket is idle. The jthread joins in its destructor,
  // which runs before that of fake, declared earlier, so the clock outlives the thread using it.
  std::jthread advancer([&] {
    fb_.WaitForRequests(3, 5s);
    fake.Advance(31s);
  });
  r = c.Do(fctx, req);
  fcancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), base::DeadlineExceeded)) << r.error().Message();
  // Lets the replies still held go before the fixture destroys the backend.
  gate.Fire();
}

TEST_F(HTTPClientTest, NoReplayRequestsUseAFreshConnectionOnce) {
  // Count dials through the hook: a pooled connection is not dialled again.
  std::atomic<int> dials{0};
  HTTPClientOptions o;
  // Connects to the loopback address on the target's port and counts each call, so dials is the
  // number of connections made and a reused one leaves it unchanged.
  o.dial = [&](const base::Context& ctx, const DialTarget& t) {
    dials++;
    return DialTCP(ctx, "127.0.0.1", t.port, 5s);
  };
  HTTPClient c(o);
  fb_.On("GET", "/api/v1/ping", Reply::Json(200, "{}"));
  fb_.On("POST", "/api/v1/once", Reply::Drop());
  HTTPRequest ping;
  ping.url = url("ping");
  ASSERT_TRUE(c.Do(Background(), ping));
  ASSERT_TRUE(c.Do(Background(), ping));
  // Two exchanges, one dial: the second ping took the pooled connection. That idle connection is
  // also what the no-replay request below must leave alone.
  EXPECT_EQ(dials.load(), 1);

  HTTPRequest once;
  once.method = "POST";
  once.url = url("once");
  once.no_replay = true;
  auto r = c.Do(Background(), once);
  ASSERT_FALSE(r);
  EXPECT_EQ(fb_.CountFor("POST", "/api/v1/once"), 1u);
  // One dial more although an idle connection was at hand. Together with the single logged POST
  // this shows that the request went out once and on a connection of its own.
  EXPECT_EQ(dials.load(), 2);
  // The no-replay connection was not kept: the next request reuses the first one.
  ASSERT_TRUE(c.Do(Background(), ping));
  EXPECT_EQ(dials.load(), 2);

  // The contrast: curl resends an ordinary request whose reused connection died unanswered.
  fb_.ClearLog();
  // The same POST now takes the idle connection left by the ping. The server drops it unanswered,
  // curl takes that for a stale connection and sends again on a new one, and a drop there is
  // final. Hence 2 logged requests, and the reason why requests that must not run twice need
  // no_replay.
  once.no_replay = false;
  EXPECT_FALSE(c.Do(Background(), once));
  EXPECT_EQ(fb_.CountFor("POST", "/api/v1/once"), 2u);

  // After closing idle connections a new one is dialled.
  ASSERT_TRUE(c.Do(Background(), ping));
  // Read after a ping, because the dropped POSTs left no connection to reuse and that ping had to
  // dial. From here the pool holds one idle connection, so the next ping must not dial, and the
  // one after CloseIdleConnections must.
  int before = dials.load();
  ASSERT_TRUE(c.Do(Background(), ping));
  EXPECT_EQ(dials.load(), before);
  c.CloseIdleConnections();
  ASSERT_TRUE(c.Do(Background(), ping));
  EXPECT_EQ(dials.load(), before + 1);
}

TEST_F(HTTPClientTest, DialHookReplacesNameResolution) {
  std::vector<DialTarget> seen;
  HTTPClientOptions o;
  o.dial = [&](const base::Context& ctx, const DialTarget& t) -> base::Result<int> {
    seen.push_back(t);
    // The hook plays the failed lookup itself. Its TransportError must come out of Do with kind
    // and detail intact, and not be turned into a general connect failure by the way through
    // curl's callback.
    if (t.host == "gone.test") {
      TransportError::Fields f;
      f.kind = TransportErrorKind::kDNS;
      f.detail = "lookup gone.test: no such host";
      return base::Fail(errors::Make<TransportError>(f));
    }
    // Ignores the target's host and goes to the backend, so the made-up name works only if the
    // client leaves resolution to the hook.
    return DialTCP(ctx, "127.0.0.1", fb_.Port(0), 5s);
  };
  HTTPClient c(o);
  fb_.On("GET", "/api/v1/ping", Reply::Json(200, "pong"));
  HTTPRequest req;
  req.url = fmt::format("http://backend.test:{}/api/v1/ping", fb_.Port(0));
  auto r = c.Do(Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "pong");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "backend.test");
  EXPECT_EQ(seen[0].port, fb_.Port(0));
  // The Host header comes from the URL and not from the address that was really dialled.
  EXPECT_EQ(fb_.Requests().at(0).Header("Host"), fmt::format("backend.test:{}", fb_.Port(0)));

  req.url = "http://gone.test/api/v1/ping";
  r = c.Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDNSError(r.error())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("lookup gone.test: no such host"), std::string::npos);

  // A proxied request does not dial through the hook; a failing proxy decision fails it.
  HTTPClientOptions p = o;
  // The proxy is decided before any dial, so this failure must win. The request still names the
  // host the hook would refuse: had the hook been asked, seen would have an entry and the kind
  // would be kDNS.
  p.proxy = [](const std::string&) -> base::Result<std::string> {
    return base::Fail(errors::New("proxy lookup broken"));
  };
  HTTPClient pc(p);
  seen.clear();
  r = pc.Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(AsTransportError(r.error())->Kind(), TransportErrorKind::kProxy);
  EXPECT_TRUE(seen.empty());
}

TEST_F(HTTPClientTest, BodySinkStreamsCutsAndStops) {
  std::string body(300000, '\0');
  // Runs through all 256 byte values, NUL included, and neighbours always differ (0, 7, 14, ...).
  // A sink that stops at a NUL or loses a byte gives another string.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  fb_.On("GET", "/api/v1/big", Reply::Json(200, body));
  Reply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/api/v1/big"}};
  // Five bytes, the got value of the unfollowed case. When the redirect is followed they must not
  // reach the sink, or they would stand in front of the real body.
  moved.body = "moved";
  fb_.On("GET", "/api/v1/moved", moved);
  HTTPClient c;

  struct Case {
    const char* name;
    std::string path;
    size_t max_body;
    bool follow;
    bool refuse_head;
    int status;
    size_t got;
    bool truncated;
  } cases[] = {
      {"whole body", "big", kDefaultMaxBody, true, false, 200, body.size(), false},
      {"cut one byte short", "big", body.size() - 1, true, false, 200, body.size() - 1, true},
      {"followed redirect: only the last reply", "moved", kDefaultMaxBody, true, false, 200, body.size(), false},
      {"unfollowed redirect reaches the sink", "moved", kDefaultMaxBody, false, false, 302, 5, false},
      {"head refused: no body", "big", kDefaultMaxBody, true, true, 200, 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got;
    int began = 0;
    HTTPRequest req;
    req.url = url(tc.path);
    req.max_body = tc.max_body;
    req.follow_redirects = tc.follow;
    const base::Error refused = errors::New("not this one");
    // Checks the status at the moment begin runs, before any body byte. For a followed redirect it
    // must be 200, so the 302 of the hop is never offered to the sink.
    req.sink.begin = [&](const HTTPResponse& head) -> base::Error {
      began++;
      EXPECT_EQ(head.status, tc.status);
      return tc.refuse_head ? refused : base::Error{};
    };
    req.sink.write = [&](std::string_view piece) -> base::Error {
      got.append(piece);
      return {};
    };
    auto r = c.Do(Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(began, 1);
    EXPECT_EQ(got.size(), tc.got);
    EXPECT_EQ(r->truncated, tc.truncated);
    // A refusal by begin is still a successful Do: status and headers are valid, the body is
    // missing, and the sink's own error comes back as body_error. Without a refusal body_error
    // must be empty, also for a cut body.
    EXPECT_EQ(r->body_error, tc.refuse_head ? refused : base::Error{});
    // The 302 case received "moved" instead of the pattern, so its content isn't compared; its
    // length was checked above.
    if (tc.status == 200) {
      EXPECT_EQ(got, body.substr(0, tc.got));
    }
  }

  // A write error ends the exchange and is the reply's body error.
  const base::Error full = errors::New("disk full");
  HTTPRequest req;
  req.url = url("big");
  size_t written = 0;
  // Works without begin, which may stay unset. The check precedes the count, so the piece that
  // passes 100000 is still accepted and the next one fails: with pieces of 16384 bytes, seven are
  // taken (114688) and the eighth is refused. written staying below 300000 shows that the exchange
  // stopped there.
  req.sink.write = [&](std::string_view piece) -> base::Error {
    if (written > 100000) return full;
    written += piece.size();
    return {};
  };
  auto r = c.Do(Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body_error, full);
  EXPECT_LT(written, body.size());
}

TEST_F(HTTPClientTest, NoOverallLimitLeavesOnlyTheContext) {
  // A reply held until its gate fires: the limited request cannot get it in time, whatever
  // the machine's load.
  base::Signal never, later;
  Reply stuck = Reply::Json(200, "never");
  stuck.hold = never;
  fb_.On("GET", "/api/v1/stuck", stuck);
  Reply late = Reply::Json(200, "late");
  late.hold = later;
  fb_.On("GET", "/api/v1/late", late);
  HTTPClientOptions o;
  o.timeout = 200ms;
  HTTPClient c(o);
  HTTPRequest req;
  req.url = url("stuck");
  auto r = c.Do(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();

  // Unlimited, the answer that comes after the client's limit is taken.
  req.url = url("late");
  req.no_overall_limit = true;
  // The stuck request was the first, so the second one in the log is the unlimited request. The
  // thread then waits 400 ms, twice the client's limit, on a temporary signal that nobody fires,
  // which makes it a plain sleep.
  std::thread releaser([&] {
    fb_.WaitForRequests(2, 5s);
    base::Signal().WaitFor(400ms);
    later.Fire();
  });
  r = c.Do(Background(), req);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  releaser.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "late");

  // And it ends when its context does.
  req.url = url("stuck");
  auto [ctx, cancel] = base::WithCancel(Background());
  // The third request in the log is this one, so the cancel comes while its reply is being held.
  // no_overall_limit is still set from above, which leaves the context as the thing that ends it.
  std::thread canceller([&] {
    fb_.WaitForRequests(3, 5s);
    cancel();
  });
  r = c.Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), base::Canceled)) << r.error().Message();
  never.Fire();
}

// Has no backend of its own, as the certificate is fixed when a listener is added and so each case
// needs its own server.
class HTTPClientTLSTest : public ::testing::Test {
 protected:
  static base::Result<std::string> listener(FakeBackend& fb, const tools::CertKey& leaf) {
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf.cert_pem;
    lo.key_pem = leaf.key_pem;
    return fb.AddListener(lo);
  }
};

TEST_F(HTTPClientTLSTest, CertificatesAreCheckedAndFailuresTyped) {
  auto ca = tools::TestCA::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  // Issues nothing here. Trusting it in place of the issuing authority makes an otherwise good
  // certificate fail for its signer alone.
  auto other_ca = tools::TestCA::New();
  ASSERT_TRUE(other_ca);
  base::Time now = base::RealClock().Now();
  tools::CertOptions good;
  // The clients connect by IP address, so the certificate must list that address; a DNS name would
  // not match it.
  good.ip_addresses = {"127.0.0.1"};
  tools::CertOptions expired = good;
  expired.not_before = now.Add(-48h);
  expired.not_after = now.Add(-24h);
  tools::CertOptions future = good;
  future.not_before = now.Add(24h);
  future.not_after = now.Add(48h);
  // Starts from empty options and not from a copy of good, which would carry the matching IP
  // address along and let the check pass.
  tools::CertOptions wrong_name;
  wrong_name.dns_names = {"elsewhere.test"};

  struct Case {
    const char* name;
    tools::CertOptions opts;
    bool trusted;
    bool ok;
    CertificateProblem problem;
  } cases[] = {
      {"good", good, true, true, CertificateProblem::kNone},
      {"unknown authority", good, false, false, CertificateProblem::kUnknownAuthority},
      {"expired", expired, true, false, CertificateProblem::kExpired},
      {"not yet valid", future, true, false, CertificateProblem::kNotYetValid},
      {"wrong name", wrong_name, true, false, CertificateProblem::kHostname},
  };
  for (const auto& tc : cases) {
    FakeBackend fb;
    fb.On("GET", "/api/v1/ping", Reply::Json(200, "tls"));
    auto leaf = ca->Issue(tc.opts);
    ASSERT_TRUE(leaf) << leaf.error().Message();
    auto u = listener(fb, *leaf);
    ASSERT_TRUE(u) << u.error().Message();
    HTTPClientOptions o;
    o.ca_pem = tc.trusted ? ca->CertPEM() : other_ca->CertPEM();
    HTTPClient c(o);
    HTTPRequest req;
    req.url = *u + "ping";
    auto r = c.Do(Background(), req);
    if (tc.ok) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(r->body, "tls");
      continue;
    }
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(IsCertificateError(r.error())) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(AsTransportError(r.error())->Certificate(), tc.problem) << tc.name << ": " << r.error().Message() << " verify=" << AsTransportError(r.error())->VerifyResult();
    // Verification belongs to the handshake, so a refused certificate means that no HTTP request,
    // with its headers and credentials, has left the client.
    EXPECT_EQ(fb.Requests().size(), 0u) << tc.name;
  }
}

TEST(HTTPClientErrors, CurlResultsMapToKinds) {
  // The curl code alone is too coarse: CURLE_COULDNT_CONNECT appears four times and becomes
  // refused, network unreachable, host unreachable or the general kConnect by the errno beside it.
  // A send that fails with EPIPE counts as closed by the peer, a receive with ECONNRESET as reset.
  struct Case {
    CURLcode code;
    int err;
    TransportErrorKind kind;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, TransportErrorKind::kDNS},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, TransportErrorKind::kDNS},
      {CURLE_OPERATION_TIMEDOUT, 0, TransportErrorKind::kTimeout},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, TransportErrorKind::kConnectionRefused},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, TransportErrorKind::kNetworkUnreachable},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, TransportErrorKind::kHostUnreachable},
      {CURLE_COULDNT_CONNECT, 0, TransportErrorKind::kConnect},
      {CURLE_RECV_ERROR, ECONNRESET, TransportErrorKind::kConnectionReset},
      {CURLE_SEND_ERROR, EPIPE, TransportErrorKind::kConnectionClosed},
      {CURLE_GOT_NOTHING, 0, TransportErrorKind::kConnectionClosed},
      {CURLE_SSL_CONNECT_ERROR, 0, TransportErrorKind::kTLS},
      {CURLE_PEER_FAILED_VERIFICATION, 0, TransportErrorKind::kCertificate},
      {CURLE_URL_MALFORMAT, 0, TransportErrorKind::kInvalidRequest},
      {CURLE_WEIRD_SERVER_REPLY, 0, TransportErrorKind::kOther},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(detail::kindOfCurlResult(tc.code, tc.err), tc.kind) << tc.code << "/" << tc.err;
  }
  EXPECT_EQ(detail::certificateProblem(X509_V_ERR_CERT_HAS_EXPIRED), CertificateProblem::kExpired);

  TransportError::Fields f;
  f.kind = TransportErrorKind::kNetworkUnreachable;
  f.os_errno = ENETUNREACH;
  f.method = "POST";
  f.url = "https://h/x";
  // Wrapped once so that the predicates have to walk the error chain. No detail is set, so the
  // message below ends with the kind's text and has no brackets after it.
  base::Error e = errors::Errorf("wrapped: {}", errors::Make<TransportError>(f));
  EXPECT_TRUE(IsNetworkUnreachable(e));
  EXPECT_FALSE(IsDNSError(e));
  EXPECT_EQ(e.Message(), "wrapped: Post \"https://h/x\": network is unreachable");
}

TEST(HTTPClientProxy, EnvironmentRules) {
  detail::ProxyEnv env{"proxy.test:3128", "https://secure-proxy.test:8443", "internal.test, .corp.test,10.0.0.0/8,svc.test:8080"};
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://api.example/x", "http://proxy.test:3128"},
      {"https://api.example/x", "https://secure-proxy.test:8443"},
      {"http://127.0.0.1:8080/x", ""},
      {"http://[::1]/x", ""},
      {"http://localhost/x", ""},
      {"https://internal.test/x", ""},
      {"https://a.internal.test/x", ""},
      {"https://xinternal.test/x", "https://secure-proxy.test:8443"},
      {"https://b.corp.test/x", ""},
      {"http://10.1.2.3/x", ""},
      {"http://svc.test:8080/x", ""},
      {"http://svc.test:9090/x", "http://proxy.test:3128"},
  };
  for (const auto& tc : cases) {
    auto got = detail::proxyFor(tc.url, env);
    ASSERT_TRUE(got) << tc.url;
    EXPECT_EQ(*got, tc.want) << tc.url;
  }
  detail::ProxyEnv all{"p.test:1", "p.test:1", "*"};
  EXPECT_EQ(*detail::proxyFor("https://api.example/", all), "");
  EXPECT_EQ(*detail::proxyFor("https://api.example/", detail::ProxyEnv{}), "");
}

TEST(HTTPHeadersTest, CaseInsensitiveSetAndDelete) {
  HTTPHeaders h;
  h.Add("X-A", "1");
  h.Add("x-b", "2");
  h.Add("x-a", "3");
  // Set finds both spellings, puts the new field with its new spelling at index 0 and removes the
  // third, leaving X-a and then x-b.
  h.Set("X-a", "4");
  EXPECT_EQ(h.Values("x-A"), std::vector<std::string>{"4"});
  EXPECT_EQ(h.Fields().front().first, "X-a");  // in the place of the first
  h.Del("X-B");
  EXPECT_FALSE(h.Has("x-b"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace ormel::platform
