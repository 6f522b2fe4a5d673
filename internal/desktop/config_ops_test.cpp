// The app-configuration operations on a FakeClock against a loopback fake backend.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/clock.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConfigPath = "/api/v1/client/config";

// Gives each test its own backend, data directory and clock. The app is declared after them and so
// is destroyed before them, which matters because it holds a pointer to the clock. The policy seam
// only counts its calls, so tests can check whether a refresh applied policies.
class ConfigOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = fb_.AddListener().value_or("");
    // A failed listener leaves the address empty; the fatal assertion in SetUp then keeps the test
    // body from running.
    ASSERT_FALSE(url_.empty());
    testing::ServeAccounts(fb_, registered_);
  }
  void TearDown() override { fb_.Stop(); }

  // Builds the app without fetching the configuration, so a test may set the backend's answer
  // before or after it, as long as that comes before the first operation.
  void start(std::string channel = "dev") {
    AppSeams seams;
    seams.applyConfigPolicies = [this](App&, const appconfig::Snapshot&) { ++policiesApplied_; };
    app_ = testing::NewAppForTests({.dataDir = dir_.data(),
                                    .channel = std::move(channel),
                                    .clock = &clock_,
                                    .baseURLs = {url_},
                                    .keyDir = dir_.root() + "/keys",
                                    .seams = seams});
  }
  // Replaces the earlier answer for the path, which lets one test move through several
  // configurations.
  void serve(std::string doc) { fb_.On("GET", std::string(kConfigPath), tools::Reply::Json(200, std::move(doc))); }
  // Counts from the start of the test and is never reset, so tests compare totals or remember an
  // earlier value.
  size_t fetches() const { return fb_.CountFor("GET", kConfigPath); }

  tools::FakeBackend fb_;
  std::string url_;
  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<App> app_;
  // Atomic because the sign-in of the straddling test runs inside a backend handler, which need
  // not be on the test's thread.
  std::atomic<int> policiesApplied_{0};
  std::atomic<int> registered_{0};
};

// The first call refreshes and, with the backend failing, carries the error; the attempt
// counts, so the next call answers from the snapshot without a request.
TEST_F(ConfigOpsTest, FirstGetWithTheBackendDownCarriesTheErrorTheSecondDoesNotAsk) {
  fb_.On("GET", std::string(kConfigPath), tools::Reply::Json(503, R"({"error":"down"})"));
  start();
  AppConfigOutput first = app_->GetAppConfig(base::Background());
  EXPECT_FALSE(first.Error.empty());
  EXPECT_TRUE(ParseAppError(first.Error).has_value()) << first.Error;
  EXPECT_FALSE(first.Fetched);
  // One refresh may send more than one request against a failing backend, so the number is
  // remembered and later compared, not expected to be exactly one.
  const size_t n = fetches();
  EXPECT_GE(n, 1u);
  AppConfigOutput second = app_->GetAppConfig(base::Background());
  EXPECT_TRUE(second.Error.empty());
  EXPECT_EQ(fetches(), n);
  EXPECT_EQ(policiesApplied_.load(), 0);
}

// Covers both sides of the limit. After 59 s the age is below 60 s and the snapshot is reused; one
// more second makes it exactly 60 s, which is no longer below, and a second request goes out. The
// two policy applications are the explicit refresh and that last foreground call.
TEST_F(ConfigOpsTest, ForegroundRefreshesOnceAMinute) {
  serve(R"({"feature_flags":{"routing_enabled":true}})");
  start();
  ASSERT_TRUE(app_->RefreshAppConfig(base::Background()).Error.empty());
  EXPECT_EQ(fetches(), 1u);
  clock_.Advance(59s);
  ForegroundOutput f = app_->OnForeground(base::Background());
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(f.AppConfig.Flags.RoutingEnabled);
  EXPECT_EQ(f.Session.Phase, "login_required");
  // Nobody is signed in, so no message page is requested and the count stays unknown.
  EXPECT_FALSE(f.UnreadKnown);
  clock_.Advance(1s);
  app_->OnForeground(base::Background());
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(policiesApplied_.load(), 2);
}

// Walks one app through three configurations: update and maintenance together, maintenance alone,
// then neither. It shows the order of the two checks and also that each refresh replaces the
// previous decision, since a leftover forced update would hide the later results.
TEST_F(ConfigOpsTest, ForcedUpdateBeatsMaintenance) {
  serve(R"({"maintenance_mode":true,"app_versions":{"windows":{"min_supported_version":"999.0.0",
            "latest_version":"999.0.0","update_url":"https://koravi.example/get"}}})");
  start();
  ASSERT_TRUE(app_->RefreshAppConfig(base::Background()).Error.empty());
  AppError e = translate(app_->connectionBlockedByConfig());
  EXPECT_EQ(e.Kind, "forced_update");
  // The served document has no message, so the built-in fallback text appears; the same holds for
  // "maintenance" below.
  EXPECT_EQ(e.MessageText, "update required");
  EXPECT_EQ(e.Detail, "https://koravi.example/get");

  serve(R"({"maintenance_mode":true})");
  ASSERT_TRUE(app_->RefreshAppConfig(base::Background()).Error.empty());
  e = translate(app_->connectionBlockedByConfig());
  EXPECT_EQ(e.Kind, "maintenance");
  EXPECT_EQ(e.NetworkCode, "S1");
  EXPECT_EQ(e.HelpID, 110);
  EXPECT_TRUE(e.Retryable);
  EXPECT_EQ(e.MessageText, "maintenance");

  serve("{}");
  ASSERT_TRUE(app_->RefreshAppConfig(base::Background()).Error.empty());
  // An Error converts to true when it holds an error, so false here means connecting is allowed.
  EXPECT_FALSE(app_->connectionBlockedByConfig());
}

// Checks the derived entries of the flag record. Guest checkout alone gives true && false, hence
// false even in the direct distribution; with direct checkout also on it is true even outside it.
// The same crypto and lifetime flags change from false to true with direct alone.
TEST_F(ConfigOpsTest, TheFlagRecord) {
  struct Row {
    appconfig::FeatureFlags flags;
    bool direct;
    const char* key;
    bool want;
  };
  appconfig::FeatureFlags guestOnly;
  guestOnly.StripeGuestCheckoutEnabled = true;
  appconfig::FeatureFlags both = guestOnly;
  both.StripeDirectAppCheckoutEnabled = true;
  appconfig::FeatureFlags crypto;
  crypto.CryptoPaymentEnabled = true;
  crypto.LifetimePlanEnabled = true;
  const Row rows[] = {
      {guestOnly, true, "stripeGuestCheckoutEnabled", false},
      {both, false, "stripeGuestCheckoutEnabled", true},
      {crypto, false, "cryptoPaymentEnabled", false},
      {crypto, true, "cryptoPaymentEnabled", true},
      {crypto, false, "lifetimePlanEnabled", false},
      {crypto, true, "lifetimePlanEnabled", true},
      {{}, false, "freeTrafficQuotaEnabled", true},
      {{}, false, "present", false},
  };
  for (const Row& r : rows) {
    base::OrderedJson j = featureFlagsOutput(r.flags, r.direct);
    EXPECT_EQ(j.at(r.key).get<bool>(), r.want) << r.key << " direct=" << r.direct;
  }
  // Fails when a key is added to or removed from the record, a reminder to look at the rows above
  // as well.
  EXPECT_EQ(featureFlagsOutput({}, false).size(), 21u);
}

TEST_F(ConfigOpsTest, NoProbeTargetsIsNull) {
  start();
  // A default snapshot has a zero fetch time and no targets, so this covers the never-fetched
  // output without any request.
  appconfig::Snapshot s;
  base::OrderedJson j = app_->appConfigOutput({}, s);
  EXPECT_TRUE(j.at("probeTargets").is_null());
  EXPECT_FALSE(j.contains("fetchedAt"));
  EXPECT_FALSE(j.contains("error"));
  s.ProbeTargets = {"https://probe.example/"};
  j = app_->appConfigOutput({}, s);
  EXPECT_EQ(j.at("probeTargets"), base::OrderedJson::array({"https://probe.example/"}));
}

// The lists are compared as vectors, so order counts as well as content.
TEST(CapabilitiesTest, PerChannel) {
  appconfig::FeatureFlags f;
  f.ConnectionOwnershipEnabled = true;
  f.DedicatedNodesEnabled = true;
  const std::vector<std::string> base = {"free_shared_nodes_v1", "auth_hardening_v1", "auto_select_v1",
                                         "shared_node_quality_v1", "shared_node_auto_connect_v1",
                                         "connection_ownership_v1", "dedicated_nodes_v1"};
  // The product is given with spaces and capitals and must give the same list as plain "ormel"
  // would on this channel.
  EXPECT_EQ(capabilitiesFor(f, "release", " ORMEL "), base);
  auto test = base;
  test.push_back("wireguard_v1");
  EXPECT_EQ(capabilitiesFor(f, "test", "ormel"), test);
  // With default flags the two flag-driven entries at the end of the list are gone, leaving five.
  EXPECT_EQ(capabilitiesFor({}, "dev", "other").size(), 5u);
}

// A sign-in while the refresh is out: the old session's account policies never reach the new
// account. The configuration service itself refuses a reply that crossed a generation change,
// so the refresh reports it and applies nothing, capabilities included.
TEST_F(ConfigOpsTest, ARefreshStraddlingASignInAppliesNoPolicies) {
  start("test");
  const auto capsBefore = app_->APIClient()->Capabilities();
  EXPECT_EQ(capsBefore.back(), "wireguard_v1");
  // The sign-in lands while the first refresh waits for its answer; the sign-in's own refresh
  // of the configuration is answered plainly.
  std::atomic<bool> signedIn{false};
  fb_.OnRequest("GET", std::string(kConfigPath), [this, &signedIn](const tools::LoggedRequest&) {
    // exchange returns the old value, so only the first request signs in. The sign-in's own
    // configuration request comes back into this handler and must take the plain path, or each
    // answer would wait for another sign-in.
    if (!signedIn.exchange(true)) {
      EXPECT_TRUE(app_->Session().Login(base::Background(), "ann@example.com", "123456").has_value());
    }
    return tools::Reply::Json(200, R"({"feature_flags":{"connection_ownership_enabled":true}})");
  });
  AppConfigOutput o = app_->RefreshAppConfig(base::Background());
  EXPECT_EQ(app_->Session().Current().UserID, "u-1");
  EXPECT_FALSE(o.Error.empty());
  // Applied once, by the new session's own refresh, never by the answer of the old one; the
  // straddling call reports the flags then in force.
  EXPECT_TRUE(o.Flags.ConnectionOwnershipEnabled);
  EXPECT_EQ(policiesApplied_.load(), 1);
  auto caps = app_->APIClient()->Capabilities();
  EXPECT_NE(std::find(caps.begin(), caps.end(), "connection_ownership_v1"), caps.end());

  // The next refresh under the new session applies everything again.
  serve(R"({"feature_flags":{"connection_ownership_enabled":true}})");
  o = app_->RefreshAppConfig(base::Background());
  EXPECT_TRUE(o.Error.empty()) << o.Error;
  // One application came from the sign-in's refresh and one from this call; the refused answer
  // added none.
  EXPECT_EQ(policiesApplied_.load(), 2);
}

}  // namespace
}  // namespace ormel::desktop
