/*
 * Tests the prober against real loopback servers, so requests, TLS checks and SOCKS5 handshakes go
 * over actual sockets. ProberTest covers counting, pauses, cancellation and failure texts over
 * plain HTTP; ProberTLSTest adds a test certificate authority, and ProberSOCKS5Test puts a
 * scripted proxy on top of that. Most runs replace or skip the pause between rounds so that no
 * test waits out the default gap. Two further tests need no network and build Result values by
 * hand to check the search for clock failures and the exact JSON.
 */
#include "internal/reachability/prober.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/platform/http_client.h"
#include "internal/reachability/testing/socks5_server.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::reachability {
namespace {

using tools::FakeBackend;
using tools::Reply;
using namespace std::chrono_literals;

Reply status(int code) {
  Reply r;
  r.status = code;
  return r;
}

// Records the pauses asked for and returns at once.
struct PauseLog {
  std::mutex mu;
  std::vector<base::Duration> pauses;
  // The returned function holds a pointer to this log, so the log has to outlive every Prober that
  // uses it.
  SleepFunc fn() {
    return [this](const base::Context&, base::Duration d) -> base::Error {
      std::lock_guard lock(mu);
      pauses.push_back(d);
      return {};
    };
  }
};

// One plain HTTP backend with a fixed path per kind of answer. Tests add paths of their own before
// they run a prober.
class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = fb_.AddListener();
    ASSERT_TRUE(u) << u.error().Message();
    fb_.On("GET", "/204", status(204));
    fb_.On("GET", "/204b", status(204));
    fb_.On("GET", "/404", status(404));
    fb_.On("GET", "/503", status(503));
    Reply redirect = status(302);
    redirect.headers = {{"Location", "/landing"}};
    fb_.On("GET", "/302", redirect);
    fb_.On("GET", "/landing", status(200));
    Reply big = status(200);
    big.headers = {{"Content-Type", "application/octet-stream"}};
    // 1 << 20 is 1048576 bytes, 64 times kMaxProbeBody, so this answer is far longer than what the
    // prober agrees to read.
    big.body.assign(1 << 20, 'x');
    fb_.On("GET", "/big", big);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(fb_.Port(0)) + std::string(path);
  }
  // Turns paths into full URLs on the backend, in the given order, which is also the order of the
  // results. Pauses go to pauses_ and return at once, so several rounds cost no waiting.
  Prober prober(std::vector<std::string> paths) {
    Prober p;
    for (const auto& path : paths) p.Targets.push_back(url(path));
    p.TargetTimeout = 5s;
    p.Sleep = pauses_.fn();
    return p;
  }

  FakeBackend fb_;
  PauseLog pauses_;
};

// One round over every kind of answer. Of the five targets only the 503 is not OK, which gives 4
// successes against the 2 needed by default.
TEST_F(ProberTest, AnswersUpToClientErrorsCountAndRedirectsAreNotFollowed) {
  Prober p = prober({"/204", "/302", "/404", "/503", "/big"});
  p.Rounds = 1;
  Result r = p.Run(base::Background());
  ASSERT_EQ(r.Rounds.size(), 1u);
  const auto& got = r.Rounds[0].Results;
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    int status;
    bool ok;
  } want[] = {{204, true}, {302, true}, {404, true}, {503, false}, {200, true}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Target, p.Targets[i]);
    EXPECT_EQ(got[i].Round, 1);
    EXPECT_EQ(got[i].Status, want[i].status) << got[i].Target;
    EXPECT_EQ(got[i].OK, want[i].ok) << got[i].Target;
    // The 503 has no error text either: it is an answer, only not a successful one.
    EXPECT_EQ(got[i].Error, "") << got[i].Target;
    EXPECT_GT(got[i].Duration, base::Duration::zero());
  }
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Rounds[0].Successes, 4);
  EXPECT_EQ(r.DistinctSuccess, 4);
  EXPECT_EQ(r.SuccessCount(), 3);
  // Had the redirect been followed, the backend would have logged a request for the landing page.
  EXPECT_EQ(fb_.CountFor("GET", "/landing"), 0u);

  auto seen = fb_.RequestsFor("GET", "/204");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("User-Agent"), "Ormel-Windows-Probe/1.0");
  EXPECT_EQ(seen[0].Header("Cache-Control"), "no-cache");
}

TEST_F(ProberTest, RoundsRunUntilEnoughDistinctTargetsAnswered) {
  // Each flips between rounds, so no round has two successes but two targets answered.
  fb_.OnSequence("GET", "/flip-a", {status(204), status(503)});
  // The replies are consumed in order, one per round: round 1 sees 204 and 503, round 2 sees 503
  // and 204. That is the "two across rounds" row, with 2 distinct targets but a best round of 1.
  fb_.OnSequence("GET", "/flip-b", {status(503), status(204)});
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    // Zero here and an empty gap_setting leave the prober's defaults in force: 2 rounds, 4 s
    // apart.
    int rounds_setting;
    base::Duration gap_setting;
    bool passed;
    size_t rounds;
    int distinct, max_round, last;
    // The expected pauses, one fewer than the rounds that ran: three rounds give two, a pass in
    // round 1 gives none.
    std::vector<base::Duration> pauses;
  } cases[] = {
      {"no targets", {}, 0, {}, false, 2, 0, 0, 0, {4s}},
      {"one of two answers in both rounds", {"/204", "/503"}, 0, {}, false, 2, 1, 1, 1, {4s}},
      {"two answer at once", {"/204", "/204b", "/503"}, 0, {}, true, 1, 2, 2, 2, {}},
      {"two across rounds", {"/flip-a", "/flip-b"}, 0, {}, true, 2, 2, 1, 1, {4s}},
      {"a single target is enough alone", {"/204"}, 0, {}, true, 1, 1, 1, 1, {}},
      {"the same target twice is one target", {"/503", "/204", "/204"}, 0, {}, true, 1, 1, 2, 2, {}},
      {"rounds and gap as set", {"/204", "/503"}, 3, 1500ms, false, 3, 1, 1, 1, {1500ms, 1500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend and the pause log are shared by all rows, so both are emptied before each one;
    // the counts below would otherwise include earlier rows.
    fb_.ClearLog();
    pauses_.pauses.clear();
    Prober p = prober(c.paths);
    p.Rounds = c.rounds_setting;
    p.RoundGap = c.gap_setting;
    std::vector<int> seen_rounds;
    // No lock is needed, because OnRound is called on the thread that called Run, after the
    // round's tasks are done.
    p.OnRound = [&](const RoundResult& rr) { seen_rounds.push_back(rr.Round); };
    Result r = p.Run(base::Background());
    EXPECT_EQ(r.Passed, c.passed);
    ASSERT_EQ(r.Rounds.size(), c.rounds);
    EXPECT_EQ(r.DistinctSuccess, c.distinct);
    EXPECT_EQ(r.MaxRoundSuccess, c.max_round);
    EXPECT_EQ(r.SuccessCountLast, c.last);
    EXPECT_EQ(pauses_.pauses, c.pauses);
    for (size_t i = 0; i < r.Rounds.size(); ++i) {
      EXPECT_EQ(r.Rounds[i].Round, static_cast<int>(i + 1));
      EXPECT_EQ(r.Rounds[i].Results.size(), c.paths.size());
      EXPECT_EQ(seen_rounds.at(i), static_cast<int>(i + 1));
    }
    EXPECT_EQ(seen_rounds.size(), c.rounds);
    // Each listed path is requested exactly once per round, which also shows that nothing is
    // retried.
    EXPECT_EQ(fb_.Requests().size(), c.paths.size() * c.rounds);
  }
}

// Two answers would be enough, yet all five are counted, because a round is finished before it is
// judged. Only SuccessCount is capped.
TEST_F(ProberTest, FiveDistinctSuccessesCountAsThree) {
  for (int i = 0; i < 5; ++i) fb_.On("GET", "/ok" + std::to_string(i), status(204));
  Prober p = prober({"/ok0", "/ok1", "/ok2", "/ok3", "/ok4"});
  Result r = p.Run(base::Background());
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.DistinctSuccess, 5);
  EXPECT_EQ(r.SuccessCount(), 3);
}

// Runs the default pause on a fake clock, once to its end and once cut short by cancelling. With
// one of two targets answering, round 1 cannot pass, so the run is sure to reach the pause.
TEST_F(ProberTest, PauseRunsOnTheClockAndTheContextEndingInItStopsTheRun) {
  for (bool cancel_in_pause : {false, true}) {
    SCOPED_TRACE(cancel_in_pause ? "cancelled in the pause" : "pause passes");
    fb_.ClearLog();
    // This clock moves only when the test advances it, which is why TotalDuration can be compared
    // exactly below, with zero or with 4 s.
    base::FakeClock clock;
    Prober p = prober({"/204", "/503"});
    p.Sleep = nullptr;  // the default pause, on the fake clock
    p.Clock = &clock;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Result r;
    // Run blocks in its pause, so it needs a thread of its own while the test moves the clock. The
    // context is copied in by name because a structured binding cannot be captured implicitly
    // before C++20.
    std::thread run([&, ctx = ctx] { r = p.Run(ctx); });
    clock.BlockUntil(1);  // round 1 is over and the run is in its pause
    EXPECT_EQ(fb_.Requests().size(), 2u);
    if (cancel_in_pause) {
      cancel();
    } else {
      // One millisecond short of the 4 s gap: the run must still be waiting, and the next
      // millisecond releases it.
      clock.Advance(3999ms);
      EXPECT_EQ(clock.Waiters(), 1u);
      clock.Advance(1ms);
    }
    // The thread writes r, so r may be read only after the join.
    run.join();
    // Ends the context on the path that let the pause pass; on the other path this is a second
    // call.
    cancel();
    EXPECT_FALSE(r.Passed);
    EXPECT_EQ(r.Rounds.size(), cancel_in_pause ? 1u : 2u);
    // Two targets per round: 2 requests when the pause was cut short, 4 when round 2 ran.
    EXPECT_EQ(fb_.Requests().size(), cancel_in_pause ? 2u : 4u);
    EXPECT_EQ(r.TotalDuration, cancel_in_pause ? base::Duration::zero() : base::Duration(4s));
  }
}

// Run does not look at the context before round 1, so that round still runs and each target
// reports the cancellation. The check at the end of the round then stops the run before a pause.
TEST_F(ProberTest, AContextThatHasEndedStopsAfterTheFirstRound) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Prober p = prober({"/204", "/503"});
  p.Sleep = nullptr;
  Result r = p.Run(ctx);
  EXPECT_FALSE(r.Passed);
  ASSERT_EQ(r.Rounds.size(), 1u);
  for (const auto& t : r.Rounds[0].Results) {
    EXPECT_FALSE(t.OK);
    EXPECT_NE(t.Error.find("context canceled"), std::string::npos) << t.Error;
  }
}

// Four ways to get no answer at all: a server that stays silent, a port nobody listens on, a text
// that is not a URL and a scheme other than HTTP. Each must leave Status at 0 and put a text in
// Error.
TEST_F(ProberTest, FailuresWithoutAnAnswerAreTexts) {
  Reply stalled = status(200);
  stalled.hold = base::Signal();  // released when the backend stops
  fb_.On("GET", "/stall", stalled);
  // Listening first and stopping again yields a port number that was just free, so a connection to
  // it should be refused.
  FakeBackend closed;
  ASSERT_TRUE(closed.AddListener());
  std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port(0)) + "/";
  closed.StopListener(0);

  Prober p = prober({"/stall"});
  p.Targets.push_back(refused);
  p.Targets.push_back("not a url");
  p.Targets.push_back("ftp://127.0.0.1/file");
  p.TargetTimeout = 300ms;
  p.Rounds = 1;
  base::Time start = base::RealClock().Now();
  Result r = p.Run(base::Background());
  base::Duration took = base::RealClock().Since(start);
  ASSERT_EQ(r.Rounds.size(), 1u);
  // Results keep the order of Targets, so got[0] is the stalled path and got[1] the refused port.
  const auto& got = r.Rounds[0].Results;
  for (const auto& t : got) {
    EXPECT_FALSE(t.OK) << t.Target;
    EXPECT_EQ(t.Status, 0) << t.Target;
    EXPECT_FALSE(t.Error.empty()) << t.Target;
  }
  EXPECT_NE(got[0].Error.find("deadline exceeded"), std::string::npos) << got[0].Error;
  // The limit is 300 ms; the lower bound leaves 50 ms of slack for timer differences.
  EXPECT_GE(got[0].Duration, 250ms);
  EXPECT_LT(took, 3s);  // the slow target is bounded by its limit, and the others ran beside it
  EXPECT_NE(got[1].Error.find("connection refused"), std::string::npos) << got[1].Error;
  EXPECT_FALSE(r.Passed);
  // The run failed with no target answering, but none of the texts concerns a certificate's dates.
  EXPECT_EQ(r.CertificateTimeFailure(), std::nullopt);
}

TEST_F(ProberTest, ProxiesFromTheEnvironmentAreNotUsed) {
  // A name, so the environment's proxy would apply; the prober's own dialer must be used.
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  // Both targets are dialled from parallel tasks, hence the atomic counter.
  std::atomic<int> dials{0};
  Prober p;
  for (std::string path : {"/204", "/204b"}) {
    p.Targets.push_back("http://probe.test:" + std::to_string(fb_.Port(0)) + path);
  }
  // Stands in for name resolution: it checks that the name arrives unresolved and then connects to
  // the backend on loopback.
  p.Dial = [&](const base::Context& ctx, std::string_view network, std::string_view address) {
    ++dials;
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, "probe.test:" + std::to_string(fb_.Port(0)));
    return platform::DialTCP(ctx, "127.0.0.1", fb_.Port(0), 1s);
  };
  // The variables belong to the whole process, so they are removed directly after the run, before
  // the results are checked.
  Result r = p.Run(base::Background());
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  EXPECT_TRUE(r.Passed) << r.Rounds[0].Results[0].Error;
  // One dial per target. Both answer in round 1, which meets the 2 needed, so there is no second
  // round.
  EXPECT_EQ(dials.load(), 2);
}

// Gives each test a certificate authority of its own. A prober trusts it only when the test puts
// its certificate in CAPEM.
class ProberTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = tools::TestCA::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_.emplace(std::move(*ca));
  }
  // A TLS listener at 127.0.0.1 with a certificate of these options; its target URL.
  std::string serve(FakeBackend& fb, tools::CertOptions opts, const std::string& url_host = "127.0.0.1") {
    auto leaf = ca_->Issue(opts);
    // An ASSERT can only be used in a function that returns void, and this one returns the URL. A
    // failure is therefore recorded and the code goes on.
    EXPECT_TRUE(leaf) << leaf.error().Message();
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    lo.url_host = url_host;
    auto u = fb.AddListener(lo);
    EXPECT_TRUE(u) << u.error().Message();
    fb.On("GET", "/204", status(204));
    // The newest listener has the last index, so serve may be called repeatedly on one backend:
    // the first call takes the port at index 0, the second the one at index 1.
    return "https://" + url_host + ":" + std::to_string(fb.Port(fb.BaseURLs().size() - 1)) + "/204";
  }

  std::optional<tools::TestCA> ca_;
};

TEST_F(ProberTLSTest, CertificatesAreVerifiedAndClockFailuresNamed) {
  base::Time now = base::RealClock().Now();
  tools::CertOptions good;
  good.ip_addresses = {"127.0.0.1"};
  tools::CertOptions expired = good;
  // The window closed 24 hours ago, and the one below opens in 24 hours, so small time differences
  // cannot change either outcome.
  expired.not_before = now.Add(-48h);
  expired.not_after = now.Add(-24h);
  tools::CertOptions future = good;
  future.not_before = now.Add(24h);
  future.not_after = now.Add(48h);
  tools::CertOptions wrong_name;
  wrong_name.dns_names = {"elsewhere.test"};
  struct Case {
    std::string name;
    tools::CertOptions opts;
    bool test_ca;  // false: the system's store, which does not know the test CA
    bool ok;
    bool clock_text;
  } cases[] = {
      {"valid", good, true, true, false},
      {"system store", good, false, false, false},
      {"expired", expired, true, false, true},
      {"not yet valid", future, true, false, true},
      {"other name", wrong_name, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fb;
    Prober p;
    p.Targets = {serve(fb, c.opts)};
    p.CAPEM = c.test_ca ? ca_->CertPEM() : "";
    p.Rounds = 1;
    Result r = p.Run(base::Background());
    const TargetResult& t = r.Rounds.at(0).Results.at(0);
    EXPECT_EQ(t.OK, c.ok) << t.Error;
    // A single target lowers the needed count to 1, so the run passes exactly when this target
    // does.
    EXPECT_EQ(r.Passed, c.ok);
    if (c.ok) {
      EXPECT_EQ(t.Status, 204);
      continue;
    }
    EXPECT_FALSE(t.Error.empty());
    // Only the two date cases may carry the clock text; an unknown authority or a wrong name must
    // fail with some other text.
    EXPECT_EQ(t.Error.find(kCertificateTimeText) != std::string::npos, c.clock_text) << t.Error;
    EXPECT_EQ(r.CertificateTimeFailure(), c.clock_text ? std::optional<std::string>(t.Error) : std::nullopt);
    EXPECT_EQ(fb.Requests().size(), 0u) << "nothing may be sent over an unverified connection";
  }
}

// One good answer shows that certificates can be verified with this device's clock, so an expired
// one elsewhere is no sign of a wrong clock.
TEST_F(ProberTLSTest, ClockFailureIsNotNamedWhenAnotherTargetAnswered) {
  base::Time now = base::RealClock().Now();
  tools::CertOptions good;
  good.ip_addresses = {"127.0.0.1"};
  tools::CertOptions expired = good;
  expired.not_before = now.Add(-48h);
  expired.not_after = now.Add(-24h);
  FakeBackend fb;
  Prober p;
  // A braced list is evaluated from left to right, so the expired target is first and its result
  // is Results[0].
  p.Targets = {serve(fb, expired), serve(fb, good)};
  p.CAPEM = ca_->CertPEM();
  p.Rounds = 1;
  p.Required = 2;
  Result r = p.Run(base::Background());
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.DistinctSuccess, 1);
  EXPECT_NE(r.Rounds[0].Results[0].Error.find(kCertificateTimeText), std::string::npos);
  EXPECT_EQ(r.CertificateTimeFailure(), std::nullopt);
}

TEST(CertificateTimeFailureTest, FirstMatchingFailureInRoundAndTargetOrder) {
  // OK keeps its default of false, which the search requires besides the text.
  auto failed = [](std::string error) {
    TargetResult t;
    t.Error = std::move(error);
    return t;
  };
  const std::string hint_a = "Get \"https://a/\": certificate has expired or is not yet valid (a)";
  const std::string hint_b = "Get \"https://b/\": certificate has expired or is not yet valid (b)";
  Result r;
  // Round 1 has its match in the second slot and round 2 in the first. Expecting hint_b shows that
  // the search finishes a round before moving to the next.
  r.Rounds = {RoundResult{1, 0, {failed("connection refused"), failed(hint_b)}},
              RoundResult{2, 0, {failed(hint_a), failed("timeout")}}};
  EXPECT_EQ(r.CertificateTimeFailure(), hint_b);
  // Without a match left in round 1, the search has to go on into round 2.
  r.Rounds[0].Results[1].Error = "tls handshake failed";
  EXPECT_EQ(r.CertificateTimeFailure(), hint_a);
  r.DistinctSuccess = 1;  // a success in any round: the clock is not the problem
  EXPECT_EQ(r.CertificateTimeFailure(), std::nullopt);
  // Back to no successes, so that the missing text alone explains the empty result below.
  r.DistinctSuccess = 0;
  r.Rounds[1].Results[0].Error = "";
  EXPECT_EQ(r.CertificateTimeFailure(), std::nullopt);
}

// Adds a local SOCKS5 server to the TLS fixture; its log shows what the prober's dialer asked for.
class ProberSOCKS5Test : public ProberTLSTest {
 protected:
  void SetUp() override {
    // Defining SetUp here hides the base one, so it is called explicitly; ca_ would otherwise stay
    // empty.
    ProberTLSTest::SetUp();
    // Start returns an error that converts to true on failure, so false means the server is
    // running.
    ASSERT_FALSE(srv_.Start());
    // Lets the proxy reach the backend under a name the prober itself never resolves.
    srv_.MapHost("probe.test", "127.0.0.1");
  }
  testing::SOCKS5Server srv_;
};

// The 503 target can never succeed, so only 1 of the 2 needed targets answers and both rounds run.
// Two targets in two rounds give the four connections expected below.
TEST_F(ProberSOCKS5Test, ProbesGoThroughTheProxyOnAFreshConnectionEach) {
  FakeBackend tls;
  tools::CertOptions named;
  named.dns_names = {"probe.test"};
  std::string https_target = serve(tls, named, "probe.test");
  FakeBackend plain;
  ASSERT_TRUE(plain.AddListener());
  plain.On("GET", "/503", status(503));
  std::string http_target = "http://127.0.0.1:" + std::to_string(plain.Port(0)) + "/503";

  Prober p;
  p.Targets = {https_target, http_target};
  p.Dial = SOCKS5Dialer(srv_.Address());
  p.CAPEM = ca_->CertPEM();
  p.Sleep = [](const base::Context&, base::Duration) -> base::Error { return {}; };
  Result r = p.Run(base::Background());
  ASSERT_EQ(r.Rounds.size(), 2u);
  for (const auto& round : r.Rounds) {
    EXPECT_TRUE(round.Results[0].OK) << round.Results[0].Error;
    EXPECT_EQ(round.Results[0].Status, 204);
    EXPECT_EQ(round.Results[1].Status, 503);
  }
  EXPECT_FALSE(r.Passed);
  // Four probes, four connections: nothing is reused between targets or rounds (a SOCKS5
  // connection carries one request, so four requests for the targets are four connections; a
  // parallel test's dial to a port it thinks closed may add a stranger's). The name is resolved
  // by the proxy (and verified against the certificate), the address is sent as is.
  ASSERT_TRUE(srv_.WaitForRequests(4, 5s));
  EXPECT_GE(srv_.Accepted(), 4u);
  int names = 0, addresses = 0;
  for (const auto& req : srv_.Requests()) {
    // In SOCKS5 address type 3 is a host name and type 1 an IPv4 address. Each target must appear
    // once per round in its own form.
    if (req.addr_type == 3 && req.host == "probe.test") ++names;
    if (req.addr_type == 1 && req.host == "127.0.0.1" && req.port == plain.Port(0)) ++addresses;
  }
  EXPECT_EQ(names, 2);
  EXPECT_EQ(addresses, 2);
}

// Makes the proxy fail at a different step in each case and checks that the dialer's text reaches
// the target's Error.
TEST_F(ProberSOCKS5Test, ProxyFailuresBecomeTargetErrors) {
  FakeBackend plain;
  ASSERT_TRUE(plain.AddListener());
  plain.On("GET", "/204", status(204));
  std::string target = "http://127.0.0.1:" + std::to_string(plain.Port(0)) + "/204";
  struct Case {
    std::string name;
    testing::SOCKS5Script s;
    std::vector<std::string> want;  // any of these
  };
  testing::SOCKS5Script refused_auth;
  refused_auth.method_reply = std::string("\x05\xff", 2);
  testing::SOCKS5Script refused_connect;
  refused_connect.reply_code = 5;
  refused_connect.relay = false;
  testing::SOCKS5Script stalled;
  stalled.stall_request = true;
  Case cases[] = {
      {"no-auth refused", refused_auth, {"socks5: proxy rejected no-auth method"}},
      {"connect refused", refused_connect, {"socks5: connect failed (code 5)"}},
      {"stalled handshake", stalled, {"deadline exceeded", "i/o timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, so the script is replaced before each run.
    srv_.SetScript(c.s);
    Prober p;
    p.Targets = {target};
    p.Dial = SOCKS5Dialer(srv_.Address());
    p.TargetTimeout = 300ms;
    p.Rounds = 1;
    Result r = p.Run(base::Background());
    const TargetResult& t = r.Rounds.at(0).Results.at(0);
    EXPECT_FALSE(t.OK);
    // The stalled case allows two texts because the context's deadline and the socket's own
    // timeout come from the same 300 ms limit, and either may be noticed first.
    EXPECT_TRUE(std::any_of(c.want.begin(), c.want.end(),
                            [&](const std::string& w) { return t.Error.find(w) != std::string::npos; }))
        << t.Error;
    EXPECT_LT(t.Duration, 3s);
  }
  // No case gets as far as a relayed connection, so the backend must have seen no request.
  EXPECT_EQ(plain.Requests().size(), 0u);
}

// Compares the whole text, so a renamed, added or reordered key fails here.
TEST(ProberJSONTest, KeysInFieldOrderWithEmptyStatusAndErrorLeftOut) {
  TargetResult answered{"https://a.test/", 1, true, 204, 1500ms, ""};
  TargetResult failed{"https://b.test/", 1, false, 0, 6s, "Get \"https://b.test/\": context deadline exceeded"};
  Result r;
  r.Passed = false;
  r.Rounds = {RoundResult{1, 1, {answered, failed}}};
  r.DistinctSuccess = 1;
  r.MaxRoundSuccess = 1;
  // The odd last nanosecond shows that durations are written in full, without rounding to
  // milliseconds.
  r.TotalDuration = base::Duration(6000000001);
  r.SuccessCountLast = 1;
  EXPECT_EQ(base::Dump(base::OrderedJson(r)),
            R"({"passed":false,"rounds":[{"round":1,"successes":1,"results":[)"
            R"({"target":"https://a.test/","round":1,"ok":true,"status":204,"duration":1500000000},)"
            R"({"target":"https://b.test/","round":1,"ok":false,"duration":6000000000,)"
            R"("error":"Get \"https://b.test/\": context deadline exceeded"}]}],)"
            R"("distinctSuccess":1,"maxRoundSuccess":1,"totalDuration":6000000001,"successCountLast":1})");
  // An empty result list is written as an empty array, not left out.
  EXPECT_EQ(base::Dump(base::OrderedJson(RoundResult{2, 0, {}})), R"({"round":2,"successes":0,"results":[]})");
}

}  // namespace
}  // namespace ormel::reachability
