/*
 * Drives the diagnosis through a Client that talks to fake backends, with a clock moved by hand
 * and a settable system network state. Verdicts are compared by their text: N1 no network, N2 no
 * internet, N3 provider unreachable, N4 time-out, S2 server error, V2 a tunnel without network.
 * The counts of neutral hits and pings show which probes ran, not just what came out, and events()
 * lists softened verdicts as code and reason. Because the test clock stands still between Advance
 * calls, window limits can be tested at the exact second.
 */
#include <gtest/gtest.h>

#include "internal/api/netdiag_testing.h"

namespace ormel::api {
namespace {

namespace errors = base::errors;
using base::Background;
using networkstatus::Failure;
using diagtest::DiagFixture;
using diagtest::failureOf;
using diagtest::textReply;
using namespace std::chrono_literals;
using tools::FakeBackend;
using tools::Reply;

class NetDiagTest : public DiagFixture {
 protected:
  // The backend goes away: its pings fail and its requests are dropped unanswered.
  static void stopAnswering(FakeBackend& api) {
    // An empty 503 to a ping does not count as an answer, and with the dropped request it makes
    // the own domain look down.
    api.On("GET", "/api/v1/ping", Reply::Json(503, ""));
    api.On("GET", "/api/v1/client/servers", Reply::Drop());
  }
};

// A null source leaves the state unknown, which ends the pre-check at once and keeps
// ClassifyFailure from probing; what is left is the kind of error, its status and the tunnel flag.
TEST_F(NetDiagTest, WithoutSourceOnlyTheErrorItselfDecides) {
  auto c = client(dead_.BaseURLs(), {WithNetworkStatus(nullptr)});
  EXPECT_FALSE(c->CheckNetwork(Background()));

  base::Error refused = c->Do(Background(), ep("/client/servers"), MethodGet);
  EXPECT_TRUE(platform::IsConnectionRefused(refused)) << refused;
  EXPECT_EQ(failureOf(refused), nullptr);
  EXPECT_EQ(neutralHits(), 0u);  // the state is not known: nothing probed

  auto api503 = errors::Make<APIError>();
  struct Case {
    base::Error err;
    bool vpn;
    std::string want;
  };
  // The bare 503 becomes S2 by its status alone. The same status with a business code, and a 404,
  // must come back as the very error that went in.
  const std::vector<Case> cases = {
      {transportError(platform::TransportErrorKind::kNetworkUnreachable, ENETUNREACH), false, "N1"},
      {transportError(platform::TransportErrorKind::kNetworkUnreachable, ENETUNREACH), true, "V2"},
      {transportError(platform::TransportErrorKind::kTimeout), false, "N4"},
      {decodeAPIError(503, nullptr, ""), false, "S2"},
      {decodeAPIError(503, nullptr, R"({"code":"maintenance"})"), false, "api error: status 503: maintenance"},
      {decodeAPIError(404, nullptr, ""), false, "api error: status 404"},
  };
  for (const auto& tc : cases) {
    vpn_ = tc.vpn;
    base::Error got = c->ClassifyFailure(Background(), tc.err);
    EXPECT_EQ(got.Message(), tc.want) << tc.err;
    if (const Failure* f = failureOf(got)) {
      EXPECT_EQ(f->cause, tc.err);
      EXPECT_FALSE(f->state.Known);
      EXPECT_EQ(f->entry, dead_.BaseURL(0));
    } else {
      EXPECT_EQ(got, tc.err);
    }
  }
  // Tunnel events need a known state or a time-out, and no case here has either together with the
  // tunnel.
  EXPECT_TRUE(events().empty());
}

TEST_F(NetDiagTest, PreCheckWithoutInternetFailsFastUnlessRecentlyAnswered) {
  auto api = std::make_unique<FakeBackend>();
  ASSERT_TRUE(api->AddListener());
  api->On("GET", "/api/v1/client/servers", Reply::Json(200, "{}"));
  auto c = client({api->BaseURL(0)});
  ASSERT_FALSE(c->Do(WithNetworkTrigger(Background(), "bootstrap"), ep("/client/servers"), MethodGet));
  stopAnswering(*api);

  // A backend success 10 s ago outweighs the system's "no internet".
  setState({true, false});
  clock_.Advance(10s);
  EXPECT_FALSE(c->CheckNetwork(WithNetworkTrigger(Background(), "user_connect")));
  auto ev = rawEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Code, "N2");
  EXPECT_EQ(ev[0].Reason, "recent_api_ok");
  EXPECT_EQ(ev[0].Trigger, "user_connect");

  // 60 s after it no longer does: the own domains are asked, do not answer, and N2 it is,
  // without a look at the neutral page.
  clock_.Advance(50s);
  // 10 + 50 = 60 s is no longer less than the 60 s window, so the success has just expired.
  base::Error err = c->CheckNetwork(Background());
  const Failure* f = failureOf(err);
  ASSERT_NE(f, nullptr) << err;
  EXPECT_EQ(f->code, "N2");
  // Nothing was sent, so the verdict has no underlying error.
  EXPECT_FALSE(f->cause);
  EXPECT_EQ(f->state, (networkstatus::State{true, true, false, "", ""}));
  EXPECT_EQ(f->entry, api->BaseURL(0));
  EXPECT_EQ(neutralHits(), 0u);
  // Still the one event from before: a firm verdict is returned, not reported to the observer.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(NetDiagTest, InvalidatedProbeForgetsTheRecentSuccess) {
  auto api = std::make_unique<FakeBackend>();
  ASSERT_TRUE(api->AddListener());
  api->On("GET", "/api/v1/client/servers", Reply::Json(200, "{}"));
  auto c = client({api->BaseURL(0)});
  ASSERT_FALSE(c->Do(Background(), ep("/client/servers"), MethodGet));
  stopAnswering(*api);
  setState({true, false});
  // The clock has not moved, so without this call the success would still soften N2 to an event
  // and let the request through.
  c->InvalidateNetworkProbe();
  EXPECT_EQ(c->CheckNetwork(Background()).Message(), "N2");
  EXPECT_TRUE(events().empty());
}

TEST_F(NetDiagTest, PreCheckWithoutNetwork) {
  setState({false, false});
  // The tunnel up: V2 without asking the own domains.
  vpn_ = true;
  auto c = client(fb_.BaseURLs());
  EXPECT_EQ(c->CheckNetwork(Background()).Message(), "V2");
  EXPECT_EQ(pings(), 0u);
  // No tunnel: an own domain that answers overrules the system.
  vpn_ = false;
  EXPECT_FALSE(c->CheckNetwork(Background()));
  EXPECT_GE(pings(), 1u);
  // None answers: N1.
  auto d = client(dead_.BaseURLs());
  EXPECT_EQ(d->CheckNetwork(Background()).Message(), "N1");
  // A done context is its own answer.
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  // The ended context is checked before the network state, so this is not N1.
  EXPECT_EQ(d->CheckNetwork(ctx), base::Canceled);
}

TEST_F(NetDiagTest, ProviderUnreachableWhileTheInternetWorks) {
  // A dead port (accepts, then closes without a reply) and a refused connection.
  fb_.On("GET", "/api/v1/client/servers", Reply::Drop());
  fb_.On("GET", "/api/v1/ping", Reply::Json(503, ""));
  // The first round has one URL whose server drops the connection, the second three that refuse
  // it; both must reach N3 through a failed own probe and a good neutral one.
  for (auto urls : {std::vector<std::string>{fb_.BaseURL(0)}, dead_.BaseURLs()}) {
    auto c = client(urls);
    base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet);
    const Failure* f = failureOf(err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(f->code, "N3");
    EXPECT_TRUE(IsNetworkError(f->cause)) << f->cause;
    EXPECT_EQ(f->entry, urls[0]);
    EXPECT_TRUE(f->state.Internet);
    NetworkEvidence ev = c->LastNetworkEvidence();
    EXPECT_EQ(ev.NeutralProbe, "ok");
    EXPECT_EQ(ev.APIProbe, "failed");
    EXPECT_TRUE(ev.At.Equal(clock_.Now()));
  }
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  // The second line belongs to the refusing URLs: no entry, as none answered, and 0 s elapsed on a
  // clock that stands still.
  EXPECT_TRUE(l[1].starts_with("network r8 probe ok=false domains=3 entry= elapsed=0s active_err=Get ")) << l[1];
  EXPECT_NE(l[1].find("connection refused"), std::string::npos) << l[1];
}

// The neutral page fails at t0 (seen by a recovery check); a request fails 3 s later, when a
// confirming probe may run at once.
TEST_F(NetDiagTest, ConfirmedNeutralFailure) {
  struct Case {
    std::string name;
    Reply second;
    platform::Connectivity stateAfter;
    std::string want;
    std::vector<std::string> events;
    size_t hits;
  };
  const std::vector<Case> cases = {
      {"fails again", textReply(503, ""), {true, true}, "N2", {}, 2},
      // The pre-check of the classification already decides, without the neutral page.
      {"system now without network", textReply(503, ""), {false, false}, "N1", {}, 1},
      {"answers the second time", textReply(200, "Microsoft Connect Test"), {true, true}, "N3", {"N2 single_probe"}, 2},
  };
  for (const auto& tc : cases) {
    setState({true, true});
    neutral_.ClearLog();
    events_.clear();
    neutral_.OnSequence("GET", "/connecttest.txt", {textReply(503, "captive"), tc.second});
    auto c = client(dead_.BaseURLs());
    EXPECT_FALSE(c->ValidateNetworkRecovery(Background())) << tc.name;
    EXPECT_EQ(c->LastNetworkEvidence().NeutralProbe, "failed");
    // After 3 s the failure is still within its 30 s reuse, so the first question costs no hit;
    // the gap left is 3 - 3 = 0 and the confirming probe runs without sleeping.
    clock_.Advance(3s);
    os_->SetConnectivity(tc.stateAfter);
    base::Error err = c->ClassifyFailure(Background(), refused());
    EXPECT_EQ(err.Message(), tc.want) << tc.name;
    EXPECT_EQ(neutralHits(), tc.hits) << tc.name;
    EXPECT_EQ(events(), tc.events) << tc.name;
  }
}

TEST_F(NetDiagTest, CallerGoneBeforeConfirmationSoftensTheVerdict) {
  setNeutral(textReply(503, ""));
  auto c = client(dead_.BaseURLs());
  EXPECT_FALSE(c->ValidateNetworkRecovery(Background()));
  base::Error cause = refused();
  auto [ctx, cancel] = base::WithCancel(WithNetworkTrigger(Background(), "retry"));
  cancel();
  // The first failure is 0 s old, so the confirmation would have to wait 3 s; the cancelled
  // context ends that wait, and one failure alone must not become N2.
  base::Error err = c->ClassifyFailure(ctx, cause);
  const auto* s = errors::As<SuppressedNetworkError>(err);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_EQ(s->Code, "N2");
  EXPECT_EQ(s->Reason, "single_probe");
  EXPECT_EQ(err.Message(), cause.Message());
  EXPECT_TRUE(errors::Is(err, cause));
  auto ev = rawEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Trigger, "retry");
  EXPECT_EQ(ev[0].Evidence, (NetworkEvidence{"failed", "failed", clock_.Now()}));
  EXPECT_EQ(neutralHits(), 1u);  // no confirming probe
}

TEST_F(NetDiagTest, RecentSuccessSoftensAnUnreachableProvider) {
  auto api = std::make_unique<FakeBackend>();
  ASSERT_TRUE(api->AddListener());
  api->On("GET", "/api/v1/client/servers", Reply::Json(200, "{}"));
  setNeutral(textReply(503, ""));
  auto c = client({api->BaseURL(0)});
  ASSERT_FALSE(c->Do(Background(), ep("/client/servers"), MethodGet));
  stopAnswering(*api);
  // Own domain and neutral page both fail, but the success is 0 s old and is weighed before any
  // confirming probe, so N2 is softened.
  base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet);
  const auto* s = errors::As<SuppressedNetworkError>(err);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_EQ(s->Reason, "recent_api_ok");
  EXPECT_TRUE(IsNetworkError(s->Err)) << s->Err;
  EXPECT_EQ(events(), std::vector<std::string>{"N2 recent_api_ok"});
}

TEST_F(NetDiagTest, Timeouts) {
  // A real time-out of the transport against a server that holds its reply.
  base::Signal gate;
  Reply held = Reply::Json(200, "{}");
  held.hold = gate;
  fb_.On("GET", "/api/v1/slow", held);
  platform::HTTPClientOptions ho;
  ho.timeout = 200ms;
  platform::HTTPClient http(ho);
  platform::HTTPRequest req;
  req.url = fb_.BaseURL(0) + "slow";
  auto r = http.Do(Background(), req);
  gate.Fire();
  ASSERT_FALSE(r);
  base::Error timeout = r.error();
  ASSERT_TRUE(platform::IsTimeout(timeout)) << timeout;

  auto c = client(fb_.BaseURLs());
  base::Error err = c->ClassifyFailure(Background(), timeout);
  const Failure* f = failureOf(err);
  ASSERT_NE(f, nullptr) << err;
  EXPECT_EQ(f->code, "N4");
  EXPECT_EQ(f->cause, timeout);
  EXPECT_EQ(neutralHits(), 0u);  // the own domains answered
  EXPECT_EQ(c->LastNetworkEvidence().APIProbe, "ok");

  // With the tunnel up the time-out may be the tunnel's.
  vpn_ = true;
  // The error itself comes back, not a SuppressedNetworkError: under a tunnel no own-domain
  // verdict was reached, so there is no reason to wrap it with. The two events are the skipped N2
  // check and then the withheld N4.
  EXPECT_EQ(c->ClassifyFailure(Background(), timeout), timeout);
  EXPECT_EQ(events(), (std::vector<std::string>{"N2 tunnel_present", "N4 tunnel_present"}));
}

TEST_F(NetDiagTest, ServerErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The bare 502 and 503 are probed first and turn into S2 only because the own domain answers its
  // ping; 500 skips the probes.
  const std::vector<Case> cases = {
      {503, "", "S2"},
      {502, "", "S2"},
      {500, "", "S2"},
      {503, R"({"code":"maintenance"})", "api error: status 503: maintenance"},
      {404, "", "api error: status 404"},
  };
  for (const auto& tc : cases) {
    fb_.On("GET", "/api/v1/client/servers", Reply::Json(tc.status, tc.body));
    auto c = client({fb_.BaseURL(0)});
    base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet);
    EXPECT_EQ(err.Message(), tc.want) << tc.status << " " << tc.body;
    // The APIError must still be found through the S2 verdict, which carries it as cause.
    EXPECT_EQ(AsAPIError(err).value_or(APIError()).StatusCode, tc.status);
  }
  EXPECT_EQ(neutralHits(), 0u);
}

TEST_F(NetDiagTest, RequestPastItsDeadlineIsStillProbed) {
  fb_.On("GET", "/api/v1/client/servers", Reply::Drop());
  auto c = client({fb_.BaseURL(0)});
  base::Error cause = c->Do(Background(), ep("/client/servers"), MethodGet);
  ASSERT_TRUE(cause);
  // Drops the pings of the first classification, so that the count below is of the second alone.
  fb_.ClearLog();
  auto [ctx, cancel] = base::WithTimeout(Background(), 1s, &clock_);
  clock_.Advance(1s);
  ASSERT_EQ(ctx.Err(), base::DeadlineExceeded);
  // The own domain answers its ping under the fresh limit, so no verdict.
  EXPECT_EQ(c->ClassifyFailure(ctx, cause), cause);
  EXPECT_EQ(pings(), 1u);
  cancel();
}

TEST_F(NetDiagTest, NeutralPageMustAnswerExactly) {
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
  };
  // The body is the right one, so it is the status 302 that must make the probe refuse it.
  Reply redirect = textReply(302, "Microsoft Connect Test", {{"Location", "http://127.0.0.1:1/login"}});
  // The last body is 22 + 5000 = 5022 bytes, over the 4096 limit, so it is cut off and refused.
  const std::vector<Case> cases = {
      {"exact", textReply(200, "Microsoft Connect Test"), true},
      {"with a newline", textReply(200, "Microsoft Connect Test\n"), false},
      {"redirect to a sign-in page", redirect, false},
      {"no content", textReply(204, ""), false},
      {"longer than 4096 bytes", textReply(200, "Microsoft Connect Test" + std::string(5000, ' ')), false},
  };
  setState({true, true});
  for (const auto& tc : cases) {
    setNeutral(tc.reply);
    // Own domains that never answer leave the result to the neutral page, and a new client has no
    // cached one.
    auto c = client(dead_.BaseURLs());
    EXPECT_EQ(c->ValidateNetworkRecovery(Background()), tc.ok) << tc.name;
    EXPECT_EQ(c->LastNetworkEvidence().NeutralProbe, tc.ok ? "ok" : "failed") << tc.name;
  }
}

TEST_F(NetDiagTest, NeutralResultWindows) {
  auto c = client(dead_.BaseURLs());
  // A success is reused for 30 s.
  EXPECT_TRUE(c->ValidateNetworkRecovery(Background()));
  clock_.Advance(29s);
  // 29 s is inside the window and needs no second hit; one second later, at exactly 30 s, the page
  // is asked again.
  EXPECT_TRUE(c->ValidateNetworkRecovery(Background()));
  EXPECT_EQ(neutralHits(), 1u);
  clock_.Advance(1s);
  EXPECT_TRUE(c->ValidateNetworkRecovery(Background()));
  EXPECT_EQ(neutralHits(), 2u);

  // With the system reporting internet, a failure is forgotten after 5 s.
  c->InvalidateNetworkProbe();
  setNeutral(textReply(503, ""));
  EXPECT_FALSE(c->ValidateNetworkRecovery(Background()));
  EXPECT_EQ(neutralHits(), 3u);
  clock_.Advance(4s);
  setNeutral(textReply(200, "Microsoft Connect Test"));
  // The page already answers again, but the failure is 4 s old and still reused; at 5 s it expires
  // and the fourth hit finds the page up.
  EXPECT_FALSE(c->ValidateNetworkRecovery(Background()));
  EXPECT_EQ(neutralHits(), 3u);
  clock_.Advance(1s);
  EXPECT_TRUE(c->ValidateNetworkRecovery(Background()));
  EXPECT_EQ(neutralHits(), 4u);

  // The evidence reads as skipped once it is more than 60 s old.
  NetworkEvidence last = c->LastNetworkEvidence();
  EXPECT_EQ(last.NeutralProbe, "ok");
  clock_.Advance(60s);
  // 60 s is still accepted for evidence, unlike the windows for reused and recent successes, which
  // end at their exact limit.
  EXPECT_EQ(c->LastNetworkEvidence(), last);
  clock_.Advance(1s);
  EXPECT_EQ(c->LastNetworkEvidence(), (NetworkEvidence{"skipped", "skipped", base::Time()}));
}

TEST_F(NetDiagTest, RecoveryCheck) {
  auto c = client(dead_.BaseURLs());
  struct Case {
    platform::Connectivity state;
    bool vpn, transition, want;
  };
  // The neutral page answers throughout; the own domains never do.
  const std::vector<Case> cases = {
      {{false, false}, false, false, false},  // no network: only an own domain would say yes
      {{false, false}, true, false, false},
      {{true, true}, true, false, true},  // the tunnel carries it
      {{true, true}, false, true, false},  // a tunnel is changing
      {{true, false}, false, false, true},  // the neutral page answers
  };
  // Only the last row reaches the neutral page, so no earlier row leaves a cached success that
  // could blur the others.
  for (const auto& tc : cases) {
    setState(tc.state);
    vpn_ = tc.vpn;
    transition_ = tc.transition;
    EXPECT_EQ(c->ValidateNetworkRecovery(Background()), tc.want)
        << tc.state.connected << tc.state.internet << tc.vpn << tc.transition;
  }
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  // The state left by the last row would give true, so the false comes from the ended context
  // alone.
  EXPECT_FALSE(c->ValidateNetworkRecovery(ctx));
}

TEST_F(NetDiagTest, ElapsedOfTheRequestOnTheVerdict) {
  // On the test clock the request would take 0 s, so this test needs real time.
  auto c = client(dead_.BaseURLs(), {WithClock(base::RealClock())});
  base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet);
  const Failure* f = failureOf(err);
  ASSERT_NE(f, nullptr) << err;
  EXPECT_EQ(f->code, "N3");
  EXPECT_GT(f->elapsed, base::Duration::zero());
}

}  // namespace
}  // namespace ormel::api
