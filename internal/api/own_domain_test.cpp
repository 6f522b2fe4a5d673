#include <gtest/gtest.h>

#include "internal/api/testing/loopback.h"
#include "internal/api/netdiag_testing.h"

namespace ormel::api {
namespace {

namespace errors = base::errors;
using base::Background;
using diagtest::DiagFixture;
using diagtest::SwitchSeen;
using tools::Reply;
using namespace std::chrono_literals;

// The own-domain probe as the pre-check reaches it: the system reports a network without
// internet and nothing answered recently.
class OwnDomainTest : public DiagFixture {
 protected:
  void SetUp() override {
    DiagFixture::SetUp();
    setState({true, false});
  }
};

TEST_F(OwnDomainTest, ActiveBaseURLPreferredOverAnEarlierAnswer) {
  base::Signal gate;
  Reply held = Reply::Json(200, "{}");
  held.hold = gate;
  fb_.On("GET", "/api/v1/ping", held, 0);
  auto c = client(fb_.BaseURLs());
  base::Error got;
  std::thread t([&] { got = c->CheckNetwork(Background()); });
  ASSERT_TRUE(fb_.WaitForRequests(3, 5s));  // the others have answered, the active one waits
  gate.Fire();
  t.join();
  EXPECT_FALSE(got) << got;
  EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(0));
  EXPECT_TRUE(switches().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"network r8 probe ok=true domains=3 entry=" + fb_.BaseURL(0) +
                                              " elapsed=0s active_err=<nil>"});
}

TEST_F(OwnDomainTest, FirstAnsweringOtherBaseURLBecomesActiveInMemory) {
  // Name resolution through a dial hook that knows only the loopback address.
  platform::HTTPClientOptions ho = LoopbackResolverForTests();
  const std::string unresolvable = "http://api.unresolvable.test/api/v1/";
  auto c = client({unresolvable, dead_.BaseURL(0), fb_.BaseURL(0)},
                  {WithHTTPClient(std::make_shared<platform::HTTPClient>(ho))});
  EXPECT_FALSE(c->CheckNetwork(Background()));
  EXPECT_EQ(c->ActiveBaseURL(), fb_.BaseURL(0));
  EXPECT_EQ(switches(), (std::vector<SwitchSeen>{{0, 2, "dns"}}));
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].starts_with("network r8 probe ok=true domains=3 entry=" + fb_.BaseURL(0) + " elapsed=0s active_err=Get "))
      << l[0];
  EXPECT_NE(l[0].find("no such host"), std::string::npos) << l[0];
}

TEST_F(OwnDomainTest, NoneAnswers) {
  auto c = client(dead_.BaseURLs());
  EXPECT_EQ(c->CheckNetwork(Background()).Message(), "N2");
  EXPECT_EQ(c->ActiveBaseURL(), dead_.BaseURL(0));
  EXPECT_TRUE(switches().empty());
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].starts_with("network r8 probe ok=false domains=3 entry= elapsed=0s active_err=Get \"" +
                               dead_.BaseURL(0) + "ping\": connection refused"))
      << l[0];
}

TEST_F(OwnDomainTest, ConcurrentCallersShareOneProbe) {
  base::Signal gate;
  Reply held = Reply::Json(200, "{}");
  held.hold = gate;
  fb_.On("GET", "/api/v1/ping", held);
  auto c = client(fb_.BaseURLs());
  base::Error a, b;
  std::thread ta([&] { a = c->CheckNetwork(Background()); });
  ASSERT_TRUE(fb_.WaitForRequests(3, 5s));
  std::thread tb([&] { b = c->CheckNetwork(Background()); });
  gate.Fire();
  ta.join();
  tb.join();
  EXPECT_FALSE(a) << a;
  EXPECT_FALSE(b) << b;
  EXPECT_EQ(pings(), 3u);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(OwnDomainTest, OutcomeReuseWindows) {
  setState({false, false});  // the recovery check then asks the own domains alone
  fb_.On("GET", "/api/v1/ping", Reply::Json(500, ""));
  auto c = client(fb_.BaseURLs());
  EXPECT_FALSE(c->ValidateNetworkRecovery(Background()));
  EXPECT_EQ(pings(), 3u);
  clock_.Advance(2999ms);
  EXPECT_FALSE(c->ValidateNetworkRecovery(Background()));
  EXPECT_EQ(pings(), 3u);  // a failure is reused for 3 s
  clock_.Advance(1ms);
  fb_.On("GET", "/api/v1/ping", Reply::Json(200, ""));
  fb_.ClearLog();
  EXPECT_TRUE(c->ValidateNetworkRecovery(Background()));
  EXPECT_GE(pings(), 1u);
  // A success is reused for 30 s. The pings fail from here on, so only the reused success can
  // answer true; counting pings instead would count the probe's slower domains, which may
  // still arrive after it answered.
  fb_.On("GET", "/api/v1/ping", Reply::Json(500, ""));
  clock_.Advance(29s);
  EXPECT_TRUE(c->ValidateNetworkRecovery(Background()));
  clock_.Advance(1s);
  EXPECT_FALSE(c->ValidateNetworkRecovery(Background()));  // probed again
  // The failure would be reused for 3 s; an invalidated outcome is probed at once.
  fb_.On("GET", "/api/v1/ping", Reply::Json(200, ""));
  fb_.ClearLog();
  c->InvalidateNetworkProbe();
  EXPECT_TRUE(c->ValidateNetworkRecovery(Background()));
  EXPECT_GE(pings(), 1u);
}

}  // namespace
}  // namespace ormel::api
