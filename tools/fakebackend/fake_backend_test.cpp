/*
 * Exercises the fake backend through real loopback connections: tests script it, send requests
 * with httplib clients, then compare the replies and the log. The first fixture gives its backend
 * a fake clock, so delays pass when a test advances it. The TLS fixture issues certificates from a
 * CA made for each test, and the script tests load JSON through LoadScript. The last fixture
 * starts the program as a child process, collects its output on other threads and checks how it
 * exits.
 */
#include "tools/fakebackend/fake_backend.h"

#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "tools/fakebackend/script.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::tools {
namespace {

// "http://127.0.0.1:1234/api/v1/" -> "http://127.0.0.1:1234"
std::string origin(const std::string& base_url) {
  // Starts after "://" so as not to stop at the scheme's slashes. In the example the search begins
  // at 7 and finds the slash at 21; without one, npos makes substr take the whole string.
  size_t slash = base_url.find('/', base_url.find("://") + 3);
  return base_url.substr(0, slash);
}

// Keeps the origin alone, because the tests pass full paths. The timeouts turn a reply that never
// comes into a failed test, not a hang.
httplib::Client client(const std::string& base_url) {
  httplib::Client c(origin(base_url));
  c.set_connection_timeout(std::chrono::seconds(2));
  c.set_read_timeout(std::chrono::seconds(5));
  return c;
}

// The reply's status, -1 for a transport error.
int statusOf(const httplib::Result& r) { return r ? r->status : -1; }

std::string makeTempDir() {
  // mkdtemp writes the chosen name over the X characters in place, so it needs a writable string.
  // An empty result means failure.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fakebackend-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

class FakeBackendTest : public ::testing::Test {
 protected:
  std::string add(ListenerOptions o = {}) {
    auto url = fb_.AddListener(o);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void. A
    // failure gives "" and the test goes on.
    EXPECT_TRUE(url) << url.error().Message();
    return url.value_or("");
  }

  // Declared before fb_ so that it is destroyed after it: the backend keeps a pointer to the
  // clock.
  base::FakeClock clock_;
  FakeBackend fb_{clock_};
};

TEST_F(FakeBackendTest, ListenersAnswerIndependently) {
  std::string a = add(), b = add();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("http://127.0.0.1:", 0), 0u);
  // "/api/v1/" is eight characters long.
  EXPECT_EQ(a.substr(a.size() - 8), "/api/v1/");
  EXPECT_EQ(fb_.BaseURLs(), (std::vector<std::string>{a, b}));

  fb_.On("GET", "/api/v1/ping", Reply::Json(200, R"({"ok":true})"));
  // Bound to listener 0, this scores 100 against 11 for the ping rule, so a answers 502. Listener
  // 1 is not covered by it and still answers 200.
  fb_.On("*", "*", Reply::Json(502, "bad gateway"), 0);

  auto ra = client(a).Get("/api/v1/ping");
  auto rb = client(b).Get("/api/v1/ping");
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->status, 502);
  EXPECT_EQ(ra->body, "bad gateway");
  EXPECT_EQ(rb->status, 200);
  EXPECT_EQ(rb->body, R"({"ok":true})");
  EXPECT_EQ(rb->get_header_value("Content-Type"), "application/json");

  // The two requests ran one after the other, so their places in the log are fixed.
  auto log = fb_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].listener, 0u);
  EXPECT_EQ(log[0].base_url, a);
  EXPECT_EQ(log[1].listener, 1u);
  EXPECT_EQ(log[1].base_url, b);
  EXPECT_FALSE(log[1].tls);
}

TEST_F(FakeBackendTest, MostSpecificRuleWins) {
  std::string a = add(), b = add();
  // For GET "/api/v1/client/config?build=7" on the first listener the rules score 11 for this
  // path, 21 with the query, 10 for the method "*" and 1 for the path "*", so the one with the
  // query wins.
  fb_.On("GET", "/api/v1/client/config", Reply::Json(200, "path"));
  fb_.On("GET", "/api/v1/client/config?build=7", Reply::Json(200, "path+query"));
  fb_.On("*", "/api/v1/client/config", Reply::Json(200, "any method"));
  fb_.On("GET", "*", Reply::Json(200, "any path"));
  // Lacks the leading slash on purpose: it must be taken as the same path as the next rule, which
  // then replaces it.
  fb_.On("GET", "api/v1/client/servers", Reply::Json(200, "first"));
  fb_.On("GET", "/api/v1/client/servers", Reply::Json(200, "replaced"));  // same rule
  // The general rule for listener 1 scores 100 and beats the 21 of the path and query rule, as the
  // last case shows.
  fb_.On("*", "*", Reply::Json(200, "listener 1 anything"), 1);

  struct Case {
    std::string base;
    std::string method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {a, "GET", "/api/v1/client/config", 200, "path"},
      {a, "GET", "/api/v1/client/config?build=8", 200, "path"},
      {a, "GET", "/api/v1/client/config?build=7", 200, "path+query"},
      {a, "POST", "/api/v1/client/config", 200, "any method"},
      {a, "GET", "/elsewhere", 200, "any path"},
      {a, "GET", "/api/v1/client/servers", 200, "replaced"},
      {a, "DELETE", "/elsewhere", 404, R"({"error":"not found"})"},
      {b, "GET", "/api/v1/client/config?build=7", 200, "listener 1 anything"},
  };
  // DELETE on "/elsewhere" reaches the default 404: the GET rule fails on its method, and the "*"
  // method rule on its path.
  for (const auto& c : cases) {
    auto cli = client(c.base);
    auto res = c.method == "GET"    ? cli.Get(c.target)
               : c.method == "POST" ? cli.Post(c.target, "", "application/json")
                                    : cli.Delete(c.target);
    ASSERT_TRUE(res) << c.method << " " << c.target;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.target;
  }
  // The log is matched like rules, on every listener.
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/client/config"), 4u);
  // Sent once to each listener; build=8 does not match.
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/client/config?build=7"), 2u);
  EXPECT_EQ(fb_.CountFor("*", "*"), std::size(cases));
}

TEST_F(FakeBackendTest, SequenceIsConsumedInOrderThenTheLastSticks) {
  std::string a = add(), b = add();
  fb_.OnSequence("POST", "/api/v1/client/connect",
                 {Reply::Json(502, "one"), Reply::Json(503, ""), Reply::Json(200, "three")});
  std::vector<std::pair<int, std::string>> got;
  // Requests 0, 2 and 4 go to a, 1 and 3 to b. The replies used are 0, 1, 2, 2, 2, which would
  // differ if each listener had its own progress.
  for (int i = 0; i < 5; ++i) {
    // One sequence for every listener: the listeners share its progress.
    auto res = client(i % 2 ? b : a).Post("/api/v1/client/connect", "{}", "application/json");
    ASSERT_TRUE(res);
    got.emplace_back(res->status, res->body);
  }
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {502, "one"}, {503, ""}, {200, "three"}, {200, "three"}, {200, "three"}}));
}

TEST_F(FakeBackendTest, UnmatchedRequestsGetTheDefaultReply) {
  std::string a = add();
  auto cli = client(a);
  auto res = cli.Get("/api/v1/unknown");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"error":"not found"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  Reply r;
  r.status = 503;
  // The given Content-Type must replace the JSON default, and the repeated name must go out twice.
  r.headers = {{"Retry-After", "7"}, {"Content-Type", "text/plain"}, {"X-Twice", "1"}, {"X-Twice", "2"}};
  r.body = "maintenance";
  fb_.SetDefaultReply(r);
  res = cli.Get("/api/v1/unknown");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "maintenance");
  EXPECT_EQ(res->get_header_value("Retry-After"), "7");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(res->get_header_value_count("X-Twice"), 2u);

  fb_.On("GET", "/api/v1/known", Reply::Json(204, ""));
  // Removes the rule just added and the 503 default together, so the answer is the built-in 404
  // again.
  fb_.ClearRules();
  res = cli.Get("/api/v1/known");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(FakeBackendTest, DropGivesATransportErrorAndTheNextConnectionWorks) {
  std::string a = add();
  // The dropped request uses up the first entry, so the second request gets "pong".
  fb_.OnSequence("GET", "/api/v1/ping", {Reply::Drop(), Reply::Json(200, "pong")});
  auto cli = client(a);
  auto res = cli.Get("/api/v1/ping");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error(), httplib::Error::Connection);  // connected, then nothing came back
  res = cli.Get("/api/v1/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  // The drop happens after logging, so both requests count. More than two would mean the client
  // had resent one by itself.
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/ping"), 2u);
}

TEST_F(FakeBackendTest, LogRecordsRequestsExactly) {
  std::string a = add();
  fb_.On("POST", "/api/v1/client/activity", Reply::Json(200, "{}"));
  // Moves the clock off its starting value, so that the received time below cannot match by being
  // left at the start.
  clock_.Advance(base::seconds(90));
  base::Time at = clock_.Now();

  // A NUL, a line break and a byte that is not valid UTF-8 show that the body is carried by length
  // and not treated as text. The NUL is appended as a char, because a literal converted to a
  // string would end there.
  const std::string body = std::string("{\"a\":1}") + '\0' + "\r\n\xff tail";
  httplib::Headers h = {{"X-Device-ID", "dev-1"}, {"x-dup", "first"}, {"X-Dup", "second"},
                        {"Authorization", "Bearer tok en"}};
  // The query is neither sorted nor percent-decoded on its way to the log: "%20" stays three
  // characters.
  auto res = client(a).Post("/api/v1/client/activity?b=2&a=%20x", h, body, "application/json");
  ASSERT_TRUE(res);
  ASSERT_TRUE(fb_.WaitForRequests(1, base::seconds(5)));
  auto log = fb_.RequestsFor("POST", "/api/v1/client/activity");
  ASSERT_EQ(log.size(), 1u);
  const LoggedRequest& r = log[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/client/activity");
  EXPECT_EQ(r.query, "b=2&a=%20x");
  EXPECT_EQ(r.Target(), "/api/v1/client/activity?b=2&a=%20x");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("x-device-id"), "dev-1");
  EXPECT_EQ(r.Header("AUTHORIZATION"), "Bearer tok en");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  // The lookup ignores letter case, yet each entry keeps the spelling it was sent with, and the
  // two values keep their order.
  auto [lo, hi] = r.headers.equal_range("x-DUP");
  std::vector<std::pair<std::string, std::string>> dups(lo, hi);
  EXPECT_EQ(dups, (std::vector<std::pair<std::string, std::string>>{{"x-dup", "first"}, {"X-Dup", "second"}}));
  // The server's own bookkeeping is no header of the request.
  EXPECT_FALSE(r.HasHeader("REMOTE_ADDR"));
  EXPECT_FALSE(r.HasHeader("LOCAL_PORT"));
  EXPECT_FALSE(r.HasHeader("X-Absent"));
  EXPECT_EQ(r.Header("X-Absent"), "");
  // Exact equality holds because the fake clock stands still between calls to Advance.
  EXPECT_TRUE(r.received.Equal(at));

  fb_.ClearLog();
  EXPECT_TRUE(fb_.Requests().empty());
  // The count starts again from zero after ClearLog. The wait is in real time, so it ends although
  // the fake clock does not move.
  EXPECT_FALSE(fb_.WaitForRequests(1, base::milliseconds(20)));
}

TEST_F(FakeBackendTest, LogKeepsAMultipartBodyAsSent) {
  std::string a = add();
  fb_.On("POST", "/api/v1/client/diagnostics", Reply::Json(200, "{}"));
  // A multipart type is what sets off the swap of the Content-Type header in the pre-routing hook.
  const std::string type = "multipart/form-data; boundary=b0undary";
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.zip\"\r\n\r\nPK\x03\x04"
      "\r\n--b0undary--\r\n";
  ASSERT_TRUE(client(a).Post("/api/v1/client/diagnostics", body, type.c_str()));
  auto log = fb_.RequestsFor("POST", "/api/v1/client/diagnostics");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, body);
  EXPECT_EQ(log[0].Header("Content-Type"), type);
  // A count of one shows that the substitute type was removed and not just joined by the real one.
  EXPECT_EQ(log[0].headers.count("Content-Type"), 1u);
  // The header that carried the real type past httplib must not remain in the log.
  for (const auto& [name, value] : log[0].headers) EXPECT_FALSE(name.starts_with("X-Fake")) << name;
}

TEST_F(FakeBackendTest, HandlerMakesDynamicReplies) {
  std::string a = add();
  fb_.OnRequest("POST", "/api/v1/echo", [](const LoggedRequest& r) {
    Reply out = Reply::Json(201, r.body);
    // The handler sees the request as logged, so it can echo a header back.
    out.headers.emplace_back("X-Request-ID", r.Header("X-Request-ID"));
    return out;
  });
  fb_.OnRequest("GET", "/api/v1/throws", [](const LoggedRequest&) -> Reply {
    // Thrown on a serving thread; serve catches it and puts the text into the body of a 500 reply.
    throw std::runtime_error("scripted failure");
  });
  auto cli = client(a);
  auto res = cli.Post("/api/v1/echo", httplib::Headers{{"X-Request-ID", "req-0001"}}, "hello", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->get_header_value("X-Request-ID"), "req-0001");
  res = cli.Get("/api/v1/throws");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("scripted failure"), std::string::npos);
}

TEST_F(FakeBackendTest, ReplyWaitsAtItsGateAndForItsDelay) {
  std::string a = add();
  base::Signal gate;
  Reply held = Reply::Json(200, "released");
  // The reply holds a copy of the signal, and firing the test's own gate below releases it.
  held.hold = gate;
  fb_.On("GET", "/api/v1/held", held);
  Reply slow = Reply::Json(200, "late");
  slow.delay = base::seconds(30);
  fb_.On("GET", "/api/v1/slow", slow);

  std::optional<httplib::Result> held_res, slow_res;
  // Both requests block until this thread fires the gate and moves the clock, so they need threads
  // of their own.
  std::thread t1([&] { held_res.emplace(client(a).Get("/api/v1/held")); });
  std::thread t2([&] { slow_res.emplace(client(a).Get("/api/v1/slow")); });
  // Both are logged while they wait; the delay runs on the fake clock.
  ASSERT_TRUE(fb_.WaitForRequests(2, base::seconds(5)));
  // The request is logged before its delay begins, so a log entry does not prove that the reply is
  // sleeping. Advancing too early would not count toward the 30 seconds.
  clock_.BlockUntil(1);
  // One second short of the delay. The held reply has no delay and depends on the gate alone; the
  // second Advance brings the total to 30.
  clock_.Advance(base::seconds(29));
  gate.Fire();
  t1.join();
  ASSERT_TRUE(held_res && *held_res);
  EXPECT_EQ((*held_res)->body, "released");
  clock_.Advance(base::seconds(1));
  t2.join();
  ASSERT_TRUE(slow_res && *slow_res);
  EXPECT_EQ((*slow_res)->body, "late");
}

TEST(FakeBackendStop, StopReleasesWaitsAndKeptConnectionsPromptly) {
  FakeBackend fb;
  auto url = fb.AddListener();
  ASSERT_TRUE(url);
  // Not fired anywhere in this test, so the stop is what must end the wait.
  base::Signal never;
  Reply held = Reply::Json(200, "never");
  held.hold = never;
  fb.On("GET", "/api/v1/held", held);
  fb.On("GET", "/api/v1/ping", Reply::Json(200, "pong"));

  // A kept-alive connection would hold a worker for the keep-alive time; a held reply for ever.
  auto kept = client(*url);
  kept.set_keep_alive(true);
  ASSERT_TRUE(kept.Get("/api/v1/ping"));
  std::optional<httplib::Result> held_res;
  std::thread t([&] { held_res.emplace(client(*url).Get("/api/v1/held")); });
  // The ping and the held request make two, so the second is known to have arrived before Stop is
  // called.
  ASSERT_TRUE(fb.WaitForRequests(2, base::seconds(5)));

  base::Time start = base::RealClock().Now();
  fb.Stop();
  // Shorter than the client's read timeout of five seconds, so a pass cannot come from the client
  // giving up first.
  EXPECT_LT(base::RealClock().Since(start), base::seconds(3));
  t.join();
  ASSERT_TRUE(held_res);
  EXPECT_FALSE(*held_res);  // a stopping backend drops what still waits
  EXPECT_FALSE(client(*url).Get("/api/v1/ping"));
  // A stopped backend takes no new listeners.
  EXPECT_FALSE(fb.AddListener());
}

TEST(FakeBackendStop, StoppedListenerRefusesAndReleasesItsPort) {
  // On the heap so that the test can destroy it midway and see its ports released.
  auto fb = std::make_unique<FakeBackend>();
  auto a = fb->AddListener();
  auto b = fb->AddListener();
  ASSERT_TRUE(a && b);
  fb->On("GET", "/api/v1/ping", Reply::Json(200, "pong"));
  int port = fb->Port(0);
  fb->StopListener(0);
  auto res = client(*a).Get("/api/v1/ping");
  ASSERT_FALSE(res);
  // A refused connection, unlike a dropped reply, where the client connects and then gets nothing
  // back.
  EXPECT_EQ(res.error(), httplib::Error::Connection);
  EXPECT_TRUE(client(*b).Get("/api/v1/ping"));
  EXPECT_EQ(fb->BaseURL(0), *a);

  // A port in use is refused, a released one taken again.
  ListenerOptions same;
  same.port = fb->Port(1);
  // Listener 1 still holds the port. Sockets with SO_REUSEPORT could have shared it, which is why
  // AddListener sets its own socket options.
  EXPECT_FALSE(fb->AddListener(same));
  same.port = port;
  auto again = fb->AddListener(same);
  ASSERT_TRUE(again) << again.error().Message();
  // The new listener has another index but the same host, port and path, hence the same URL.
  EXPECT_EQ(*again, *a);
  // The destructor stops the remaining listeners, including the one that took the port again, so
  // another backend can bind it.
  fb.reset();
  FakeBackend other;
  same.port = port;
  EXPECT_TRUE(other.AddListener(same));
}

TEST(FakeBackendOptions, BaseURLUsesTheGivenHostAndPath) {
  FakeBackend fb;
  ListenerOptions o;
  // Appears in the URL text alone; the listener still binds the default address, and nothing here
  // resolves the name.
  o.url_host = "backend.test";
  // Given without either outer slash; the URL must have both.
  o.base_path = "api/v2";
  auto url = fb.AddListener(o);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://backend.test:" + std::to_string(fb.Port(0)) + "/api/v2/");
}

class FakeBackendTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    auto ca = TestCA::New();
    ASSERT_TRUE(ca);
    ca_.emplace(std::move(*ca));
    ca_file_ = dir_ + "/ca.pem";
    // WritePEMFile returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(WritePEMFile(ca_file_, ca_->CertPEM(), false));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Serves a TLS listener with a leaf of the test CA; returns its port.
  int serve(FakeBackend& fb, const CertOptions& leaf_opts) {
    auto leaf = ca_->Issue(leaf_opts);
    EXPECT_TRUE(leaf);
    // ASSERT cannot be used in a function that returns a value, so the helper reports through
    // EXPECT and returns 0.
    if (!leaf) return 0;
    ListenerOptions o;
    o.cert_chain_pem = leaf->cert_pem;
    o.key_pem = leaf->key_pem;
    auto url = fb.AddListener(o);
    EXPECT_TRUE(url) << url.error().Message();
    if (!url) return 0;
    EXPECT_EQ(url->rfind("https://127.0.0.1:", 0), 0u);
    fb.On("GET", "/api/v1/ping", Reply::Json(200, "pong"));
    // The new listener is the last in the list, so its index is the size less one.
    return fb.Port(fb.BaseURLs().size() - 1);
  }

  std::string dir_;
  std::optional<TestCA> ca_;
  std::string ca_file_;
};

TEST_F(FakeBackendTLSTest, VerifiedAgainstTheTestCA) {
  // Real time, because OpenSSL checks certificate dates against the system clock.
  base::Time now = base::RealClock().Now();
  CertOptions good;
  // The client connects to an address and not a name, so the certificate must list that address.
  good.ip_addresses = {"127.0.0.1"};
  CertOptions wrong_name;
  wrong_name.dns_names = {"other.test"};
  // Copied from the good leaf so that the dates are the one difference; the window closed 24 hours
  // ago.
  CertOptions expired = good;
  expired.not_before = now.Add(-base::hours(48));
  expired.not_after = now.Add(-base::hours(24));
  CertOptions not_yet = good;
  not_yet.not_before = now.Add(base::hours(24));
  not_yet.not_after = now.Add(base::hours(48));

  struct Case {
    const char* name;
    CertOptions leaf;
    bool ok;
    // The chain check's own result. A wrong name still has X509_V_OK there, because the chain is
    // valid and the host comparison fails separately.
    long verify_result;
  } cases[] = {
      {"valid", good, true, X509_V_OK},
      {"name differs from the host", wrong_name, false, X509_V_OK},
      {"expired", expired, false, X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid", not_yet, false, X509_V_ERR_CERT_NOT_YET_VALID},
  };
  for (const auto& c : cases) {
    // A fresh backend for each case, so that the log holds exactly one request when it succeeds.
    FakeBackend fb;
    int port = serve(fb, c.leaf);
    httplib::SSLClient cli("127.0.0.1", port);
    cli.set_ca_cert_path(ca_file_);
    cli.enable_server_certificate_verification(true);
    cli.set_connection_timeout(std::chrono::seconds(2));
    auto res = cli.Get("/api/v1/ping");
    EXPECT_EQ(static_cast<bool>(res), c.ok) << c.name;
    if (res) {
      EXPECT_EQ(res->body, "pong") << c.name;
      auto log = fb.Requests();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_TRUE(log[0].tls);
    } else {
      EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification) << c.name;
      EXPECT_EQ(cli.get_openssl_verify_result(), c.verify_result) << c.name;
    }
  }
}

TEST_F(FakeBackendTLSTest, DropAndBadKeysOverTLS) {
  FakeBackend fb;
  CertOptions good;
  good.ip_addresses = {"127.0.0.1"};
  int port = serve(fb, good);
  // Over TLS the drop finds its socket through the SSL object, not by searching for the ports.
  fb.On("GET", "/api/v1/drop", Reply::Drop());
  httplib::SSLClient cli("127.0.0.1", port);
  cli.set_ca_cert_path(ca_file_);
  cli.enable_server_certificate_verification(true);
  EXPECT_FALSE(cli.Get("/api/v1/drop"));
  // The same client must be able to open a new connection after the drop.
  EXPECT_TRUE(cli.Get("/api/v1/ping"));

  // Two certificates issued with equal options still have keys of their own, so pairing one's
  // chain with the other's key must fail.
  auto leaf = ca_->Issue(good);
  auto other = ca_->Issue(good);
  ASSERT_TRUE(leaf && other);
  ListenerOptions mismatched;
  mismatched.cert_chain_pem = leaf->cert_pem;
  mismatched.key_pem = other->key_pem;
  auto r = fb.AddListener(mismatched);
  ASSERT_FALSE(r);
  // The prefix shows that the chain was accepted and the key step refused.
  EXPECT_NE(r.error().Message().find("private key"), std::string::npos);
  ListenerOptions half;
  half.cert_chain_pem = leaf->cert_pem;
  // Refused before a server is built, because a chain without a key is incomplete.
  EXPECT_FALSE(fb.AddListener(half));
}

TEST(FakeBackendScript, LoadsRepliesAndSequences) {
  FakeBackend fb;
  auto a = fb.AddListener();
  auto b = fb.AddListener();
  ASSERT_TRUE(a && b);
  // The two POST entries differ by a leading slash but name one path, so they form a sequence:
  // 502, then 200, which repeats.
  auto err = LoadScript(fb, R"([
    {"method": "GET", "path": "/api/v1/ping", "status": 200, "body": "pong"},
    {"method": "GET", "path": "/api/v1/client/config", "listener": 1,
     "headers": {"X-Request-ID": "req-12345678"}, "body": {"api_domains": [], "b": 1}},
    {"method": "POST", "path": "api/v1/client/connect", "status": 502},
    {"method": "POST", "path": "/api/v1/client/connect", "status": 200, "body": "{}"}
  ])");
  ASSERT_FALSE(err) << err.Message();
  auto res = client(*a).Get("/api/v1/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  res = client(*b).Get("/api/v1/client/config");
  ASSERT_TRUE(res);
  // A body given as a JSON object is sent as compact JSON text.
  EXPECT_EQ(res->body, R"({"api_domains":[],"b":1})");
  EXPECT_EQ(res->get_header_value("X-Request-ID"), "req-12345678");
  // The entry is limited to listener 1, so listener 0 falls back to the default reply.
  EXPECT_EQ(statusOf(client(*a).Get("/api/v1/client/config")), 404);
  EXPECT_EQ(statusOf(client(*a).Post("/api/v1/client/connect", "", "application/json")), 502);
  EXPECT_EQ(statusOf(client(*a).Post("/api/v1/client/connect", "", "application/json")), 200);
  EXPECT_EQ(statusOf(client(*a).Post("/api/v1/client/connect", "", "application/json")), 200);
}

TEST(FakeBackendScript, BodyFileServesTheFilesBytes) {
  std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  // The explicit length is needed because the first byte is NUL, where a plain literal would end.
  std::string bytes("\x00\xff\x7fMZ binary\x80", 13);
  {
    // The inner scope closes the stream, so the bytes are on disk before the script is loaded.
    std::ofstream out(dir + "/blob.bin", std::ios::binary);
    out << bytes;
  }
  FakeBackend fb;
  auto a = fb.AddListener();
  ASSERT_TRUE(a);
  auto err = LoadScript(fb, R"([{"method": "GET", "path": "/blob", "body_file": ")" + dir + R"(/blob.bin"}])");
  ASSERT_FALSE(err) << err.Message();
  auto res = client(*a).Get("/blob");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, bytes);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // A file that cannot be read fails the load itself, not a later request.
  EXPECT_TRUE(LoadScript(fb, R"([{"method": "GET", "path": "/x", "body_file": ")" + dir + R"(/missing"}])"));
  // An entry may give its body directly or by file, but not both.
  EXPECT_TRUE(LoadScript(fb, R"([{"method": "GET", "path": "/x", "body": "a", "body_file": ")" + dir + R"(/blob.bin"}])"));
  std::filesystem::remove_all(dir);
}

TEST(FakeBackendScript, RefusesBadScriptsWhole) {
  FakeBackend fb;
  ASSERT_TRUE(fb.AddListener());
  // Each script has one fault, paired with words its message must contain. One listener exists, so
  // index 1 is the first one out of range. The last case puts a good entry before a bad one;
  // entries are counted from 0, so the message names entry 1.
  struct Case {
    const char* script;
    const char* why;
  } cases[] = {
      {"[", "not valid JSON"},
      {R"({"method":"GET"})", "must be a JSON array"},
      {R"([{"method":"GET","path":"/p","stauts":200}])", "unknown member \"stauts\""},
      {R"([{"method":"GET"}])", "\"path\" must be a non-empty text"},
      {R"([{"path":"/p"}])", "\"method\" must be a non-empty text"},
      {R"([{"method":"GET","path":"/p","status":"200"}])", "\"status\" must be an integer"},
      {R"([{"method":"GET","path":"/p","status":42}])", "\"status\" must be an integer"},
      {R"([{"method":"GET","path":"/p","headers":{"A":1}}])", "header \"A\" must be a text"},
      {R"([{"method":"GET","path":"/p","listener":1}])", "\"listener\" must be an index below 1"},
      {R"([{"method":"GET","path":"/ok"},{"method":"GET","path":"/p","listener":-1}])", "entry 1"},
  };
  for (const auto& c : cases) {
    auto err = LoadScript(fb, c.script);
    ASSERT_TRUE(err) << c.script;
    EXPECT_NE(err.Message().find(c.why), std::string::npos) << c.script << " -> " << err.Message();
  }
  // Nothing of a refused script was added.
  EXPECT_EQ(statusOf(client(fb.BaseURL(0)).Get("/ok")), 404);
}

// The program in a child process of its own.
class FakeBackendProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // Still joinable when the test did not reach result(). Killing the process lets Wait return;
    // destroying a joinable thread would end the whole test program.
    if (waiter_.joinable()) {
      proc_->Kill();  // a test that failed early leaves it running
      waiter_.join();
    }
    std::filesystem::remove_all(dir_);
  }

  void start(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    // The program's own path goes first, as argument zero.
    args.insert(args.begin(), ORMEL_FAKE_BACKEND_BIN);
    base::ProcessOptions o;
    o.input = std::move(input);
    o.std_out = base::Output::Lines([this](std::string_view line) {
      // Output arrives on another thread than the test's, so lines_ is shared under mu_.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
    auto p = base::Process::Start(ctx_, args, std::move(o));
    ASSERT_TRUE(p) << p.error().Message();
    proc_ = std::move(*p);
    // Waits for the exit in the background, so that lines() can wake when the program ends without
    // printing enough.
    waiter_ = std::thread([this] {
      auto r = proc_->Wait();
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }

  // The first n lines of standard output.
  std::vector<std::string> lines(size_t n) {
    std::unique_lock lock(mu_);
    // Also ends when the program has exited, so a failed start does not cost the full ten seconds.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n || result_; });
    // May hold fewer than n lines after an exit or a timeout; callers check the size.
    return {lines_.begin(), lines_.begin() + static_cast<long>(std::min(n, lines_.size()))};
  }

  base::Result<base::ProcessResult> result() {
    // After the join result_ is set. Call this once per start: joining the thread a second time
    // would throw.
    waiter_.join();
    std::lock_guard lock(mu_);
    return *result_;
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Must be declared before ctx_, which is copied from it. It limits a child process to 30
  // seconds.
  std::pair<base::Context, base::CancelFunc> timeout_ = base::WithTimeout(base::Background(), base::seconds(30));
  base::Context ctx_ = timeout_.first;
  std::string dir_;
  std::unique_ptr<base::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::optional<base::Result<base::ProcessResult>> result_;

 public:
  // Runs after TearDown, when the child has ended, so the cancel cannot cut a test short.
  ~FakeBackendProgramTest() override { timeout_.second(); }
};

TEST_F(FakeBackendProgramTest, ServesItsScriptAndExitsOnSigterm) {
  std::string script = writeFile("script.json", R"([
    {"method": "GET", "path": "/api/v1/ping", "listener": 1, "status": 200, "body": "pong"}
  ])");
  // Without the last flag the program exits once its standard input closes, as the next test
  // shows.
  start({"--listeners", "2", "--script", script, "--ignore-stdin"});
  auto urls = lines(2);
  ASSERT_EQ(urls.size(), 2u);
  for (const auto& u : urls) EXPECT_EQ(u.rfind("http://127.0.0.1:", 0), 0u) << u;
  auto res = client(urls[1]).Get("/api/v1/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  // The entry names listener 1, so the first URL gives the default reply.
  EXPECT_EQ(statusOf(client(urls[0]).Get("/api/v1/ping")), 404);

  // SignalGroup returns an error value; false means the signal was sent.
  ASSERT_FALSE(proc_->SignalGroup(SIGTERM));
  auto r = result();
  ASSERT_TRUE(r) << r.error().Message();
  // Exit code 0 shows that the program handled the signal and ended by itself.
  EXPECT_EQ(r->exit_code, 0) << r->std_err;
  EXPECT_FALSE(client(urls[1]).Get("/api/v1/ping"));
}

TEST_F(FakeBackendProgramTest, ExitsWhenStandardInputCloses) {
  // An empty input is closed at once, which is the event that must end the program.
  start({"--base-path", "/v9"}, std::string());
  auto r = result();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << r->std_err;
  // Read after the exit: the URL must have been printed even though the program ended straight
  // away.
  auto urls = lines(1);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].substr(urls[0].size() - 4), "/v9/");
}

TEST_F(FakeBackendProgramTest, RefusesABadScript) {
  std::string script = writeFile("bad.json", R"([{"method": "GET"}])");
  start({"--script", script, "--ignore-stdin"});
  auto r = result();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->std_err.find("\"path\" must be a non-empty text"), std::string::npos) << r->std_err;
  // No URL may be printed for a refused script. The program has already exited, so this returns
  // without waiting.
  EXPECT_TRUE(lines(1).empty());
}

}  // namespace
}  // namespace ormel::tools
