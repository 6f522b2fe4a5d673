// Reporting in the App: the connect funnel's words, the support-log classes and the device facts
// as tables; then an App over the fake backend on loopback HTTPS, on a FakeClock, with the
// analytics manager in the data folder: set-up, the policy and the cold "app_open", the consent of
// the activity record, the four reporting operations, and the shutdown.
#include "internal/desktop/account/reporting.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/account/account.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/testing/account_backend.h"
#include "internal/desktop/tray_backend.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/https_backend.h"
#include "internal/desktop/testing/server_list.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/platform/region.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "internal/logging/diagnostic_store.h"
#include "internal/reporting/record.h"
#include "tools/fakebackend/fake_backend.h"

namespace ormel::desktop::account {
namespace {

namespace dt = desktop::testing;
using namespace std::chrono_literals;
using tools::Reply;

// Apart from 4200ms, the rows sit on or just under a boundary. A lower edge belongs to the bucket
// it opens: 999ms is still "<1s" while 1s is "1-3s", 19999ms is "10-20s", and exactly 20s is
// already ">20s".
TEST(ElapsedBucket, EdgesOfTheBuckets) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {{999ms, "<1s"},   {1s, "1-3s"},    {2999ms, "1-3s"},  {4200ms, "3-5s"},
               {5s, "5-10s"},    {10s, "10-20s"}, {19999ms, "10-20s"}, {20s, ">20s"}};
  for (const auto& c : cases) EXPECT_EQ(elapsedBucket(c.d), c.want) << c.d.count();
}

// The message is a fixed "x", so the rows that use this helper differ in their kind, stage and
// context and a code can't come from the text by accident.
base::Error appErr(std::string kind) { return NewAppError(std::move(kind), "x"); }

// The table pins which input wins when several apply. A cancelled or expired context overrides the
// error's kind ("network" under a cancelled context gives "user_cancel", not "config_net"), and
// the same plain deadline error gives "probe_timeout" or "tunnel_timeout" depending on the stage.
TEST(ConnectFailureCode, KindStageCancelDeadlineAndProbe) {
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  base::FakeClock clock;
  auto [expired, stop] = base::WithTimeout(base::Background(), 1s, &clock);
  // The timeout of 1s runs on this fake clock, so a step of 2s puts the context past its deadline
  // without a real wait. The clock is declared before the context that refers to it and therefore
  // outlives it.
  clock.Advance(2s);
  struct Case {
    const char* name;
    base::Error err;
    std::string stage;
    // Null stands for a plain background context; the two rows that set it point at the cancelled
    // and the expired context above.
    const base::Context* ctx;
    const char* code;
    // The function takes the connect record by reference and may rewrite its stage, so a row gives
    // the stage expected afterwards as well. A "probe_failed" kind at "tunnel" must end at
    // "probe", while "probe_fail" and the stage have to agree in the reported event.
    const char* stageAfter;
  } cases[] = {
      {"network", appErr("network"), "config", nullptr, "config_net", "config"},
      {"cancelled kind", appErr("cancelled"), "tunnel", nullptr, "user_cancel", "tunnel"},
      {"forbidden", appErr("forbidden"), "config", nullptr, "config_403", "config"},
      {"access denied", appErr("access_denied"), "config", nullptr, "config_403", "config"},
      {"offline", appErr("node_offline"), "config", nullptr, "ext_offline", "config"},
      {"probe kind moves the stage", appErr("probe_failed"), "tunnel", nullptr, "probe_fail", "probe"},
      {"5xx", appErr("server_error"), "config", nullptr, "config_5xx", "config"},
      {"404", appErr("node_not_found"), "config", nullptr, "config_404", "config"},
      {"traffic", appErr("traffic_exceeded"), "config", nullptr, "traffic_exceeded", "config"},
      {"devices", appErr("device_limit_exceeded"), "config", nullptr, "device_limit", "config"},
      {"other kind at config", appErr("maintenance"), "config", nullptr, "other", "config"},
      {"other kind at report", appErr("maintenance"), "report", nullptr, "report_fail", "report"},
      {"plain error in the tunnel", base::errors::New("boom"), "tunnel", nullptr, "tunnel_start_fail", "tunnel"},
      {"cancelled during the tunnel start", base::Canceled, "tunnel", nullptr, "user_cancel", "tunnel"},
      {"context cancelled, any kind", appErr("network"), "tunnel", &cancelled, "user_cancel", "tunnel"},
      {"deadline while probing", base::DeadlineExceeded, "probe", nullptr, "probe_timeout", "probe"},
      {"deadline in the tunnel start", base::DeadlineExceeded, "tunnel", nullptr, "tunnel_timeout", "tunnel"},
      {"context past its deadline", appErr("server_error"), "config", &expired, "tunnel_timeout", "config"},
      {"wrapped tunnel probe failure", base::errors::Wrap("attempt 2", {connection::ErrProbeFailed}), "report", nullptr,
       "probe_fail", "report"},
  };
  // The record is made anew for each row, otherwise a stage moved to "probe" by one row would be
  // the starting stage of the next.
  for (const auto& c : cases) {
    connection::ReportingConnect rc;
    rc.stage = c.stage;
    EXPECT_EQ(connectFailureCode(c.ctx ? *c.ctx : base::Background(), rc, c.err), c.code) << c.name;
    EXPECT_EQ(rc.stage, c.stageAfter) << c.name;
  }
}

// Three sources are tried: no display location, a location without a code, and a location with
// one. The code comes out in upper case in either place it is found.
TEST(ReportingCountry, DisplayLocationFirstInUpperCase) {
  api::GroupedServer plain;
  plain.CountryCode = "de";
  EXPECT_EQ(reportingCountry(plain), "DE");
  api::GroupedServer emptyLocation = plain;
  emptyLocation.Display.emplace();
  emptyLocation.Display->Location.emplace();
  // The copy still has the server code "de", yet the result is empty: it is the presence of a
  // location that decides, not whether its code is filled in. There is no falling back from an
  // empty location to the server.
  EXPECT_EQ(reportingCountry(emptyLocation), "");
  emptyLocation.Display->Location->CountryCode = "jp";
  EXPECT_EQ(reportingCountry(emptyLocation), "JP");
}

// Several lines match more than one class, so the rows fix the order of the tests. "session config
// refresh done" is a configuration refresh before it is a session change, and "session checkout
// opened" is a session change before it is a checkout. "connected" does not count as "connect" and
// lands in the default class, as does an empty line.
TEST(SupportClassification, TestsInTheirOrder) {
  struct Case {
    const char* line;
    const char* cat;
    const char* event;
  } cases[] = {
      {"connect node=a", "connect", "connect_step"},
      {"recovery ladder S1", "recovery", "recovery_step"},
      {"network wifi", "probe", "network_state"},
      {"session config refresh done", "api", "config_refresh"},
      {"session cleared", "app", "session_change"},
      {"session checkout opened", "app", "session_change"},
      {"card checkout open", "billing", "checkout_state"},
      {"connected", "app", "state_change"},
      {"", "app", "state_change"},
  };
  for (const auto& c : cases) {
    auto [cat, event] = classifySupportLine(c.line);
    EXPECT_EQ(cat, c.cat) << c.line;
    EXPECT_EQ(event, c.event) << c.line;
  }
}

// "amd64" is the answer for a null registry, a missing key and values made of blanks alone. With
// only a product name the result has no leading space, so the joining space appears just when both
// parts are there.
TEST(DeviceModel, EmptyMissingAndCut) {
  EXPECT_EQ(deviceModelFrom(nullptr), "amd64");
  platform::FakeRegistry none;
  EXPECT_EQ(deviceModelFrom(&none), "amd64");
  platform::FakeRegistry blank;
  // A base::Error converts to true when it holds an error, so ASSERT_FALSE here means that the
  // call succeeded. A base::Result is the other way round and converts to true on success; the
  // tests below mix both.
  ASSERT_FALSE(blank.CreateKey(kBIOSKey));
  ASSERT_FALSE(blank.SetString(kBIOSKey, "SystemManufacturer", "  "));
  EXPECT_EQ(deviceModelFrom(&blank), "amd64");
  platform::FakeRegistry one;
  ASSERT_FALSE(one.CreateKey(kBIOSKey));
  ASSERT_FALSE(one.SetString(kBIOSKey, "SystemProductName", "ThinkPad X1"));
  EXPECT_EQ(deviceModelFrom(&one), "ThinkPad X1");
  platform::FakeRegistry longer;
  ASSERT_FALSE(longer.CreateKey(kBIOSKey));
  // 100 two-byte characters and 100 ASCII ones: the cut counts characters, not bytes.
  std::string maker;
  // The two bytes are one character in UTF-8, so the maker is 100 characters but 200 bytes long. A
  // cut at 128 bytes would keep 64 of them and lose the product altogether.
  for (int i = 0; i < 100; ++i) maker += "\xC3\xA9";
  ASSERT_FALSE(longer.SetString(kBIOSKey, "SystemManufacturer", maker));
  ASSERT_FALSE(longer.SetString(kBIOSKey, "SystemProductName", std::string(99, 'p')));
  const std::string got = deviceModelFrom(&longer);
  // 100 characters of the maker, the joining space and 27 of the 99 letters make 128 characters,
  // which take 228 bytes.
  EXPECT_EQ(got, maker + " " + std::string(27, 'p'));
  EXPECT_EQ(formatOSVersion({10, 0, 19045}), "Windows 10.0.19045");
}

// ---- over an App

// The queue of reporting.json: the event names with their properties.
std::vector<base::Json> queued(const std::string& dataDir) {
  std::vector<base::Json> out;
  auto text = base::ReadFile(dataDir + "/reporting/reporting.json");
  // A missing or undecodable file reads as an empty queue, the same answer as a file that holds no
  // events. Tests that expect events therefore check the size before they index.
  if (!text) return out;
  auto p = reporting::decodePersisted(*text);
  if (!p) return out;
  // The order of the queue is kept, so the tests can take the index of an event as the order in
  // which it was tracked.
  for (const auto& e : p->Queue) out.push_back({{"event", e.Event}, {"props", e.Properties}});
  return out;
}

std::vector<base::Json> queuedNamed(const std::string& dataDir, std::string_view name) {
  std::vector<base::Json> out;
  for (auto& e : queued(dataDir)) {
    // The name is dropped and the properties alone are returned, still in queue order; index 0 is
    // the oldest event of that name on disk.
    if (e["event"] == name) out.push_back(e["props"]);
  }
  return out;
}

// Only the named properties (the manager adds its common ones).
base::Json pick(const base::Json& props, std::initializer_list<const char*> keys) {
  base::Json out = base::Json::object();
  for (const char* k : keys) {
    // An absent key is left out and not turned into null, so a comparison with a literal object
    // fails when a property is missing.
    if (props.contains(k)) out[k] = props[k];
  }
  return out;
}

constexpr const char* kAnalyticsOn =
    R"({"feature_flags":{"usage_analytics_enabled":true,"crash_reports_enabled":false}})";

// Fixture with a fake HTTPS backend and a temporary data folder. SetUp prepares only the backend:
// a test first places its files and replies, then calls start() and, when it wants the analytics
// manager, InitializeReporting. After app_.reset() a second start() on the same folder plays the
// next run of the program.
class ReportingAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = dt::loopbackCerts();
    ASSERT_TRUE(certs) << certs.error();
    // Kept for two separate HTTP clients, the App's own and the analytics manager's, which both
    // have to accept the loopback certificate; start() hands it to each of them.
    caPEM_ = certs->caPEM;
    auto url = dt::AddHTTPSListener(fb_);
    ASSERT_TRUE(url) << url.error();
    url_ = *url;
    dt::ServeAccounts(fb_, registered_);
    fb_.On("GET", "/api/v1/client/config", Reply::Json(200, kAnalyticsOn));
    fb_.On("GET", std::string(dt::kServersPath), Reply::Json(200, dt::serversBody({"n1"})));
  }
  void TearDown() override {
    // The App is released while the backend is still up, so that requests it may have under way at
    // its end meet a listening server.
    app_.reset();
    fb_.Stop();
  }
  // The data folder, with what the analytics manager tracked so far on disk in it.
  std::string dataDir() const {
    // Before start(), and again after app_.reset(), there is no App to ask and the path is
    // returned at once; start() itself depends on this. The manager can also be null, when it was
    // not initialised or could not be created. Otherwise the wait comes before the path is handed
    // out, so a file read through it sees the events tracked so far.
    if (auto* r = app_ ? dynamic_cast<Reporting*>(app_->Reporting()) : nullptr; r && r->manager()) {
      r->manager()->WaitWritten();
    }
    return dir_.root() + "/data";
  }

  // The region is what the manager is told about the user's location: with "DE" it asks for
  // consent first, with the default "US" it does not. Members such as transport_, probe_ and
  // appClock_ are read here, so a fixture that changes them must do so before the call.
  void start(std::string region = "US") {
    ReportingOptions ro;
    ro.managerOptions = [this, region](reporting::Options& mo) {
      auto ho = api::LoopbackResolverForTests();
      ho.ca_pem = caPEM_;
      mo.HTTPClient = std::make_shared<platform::HTTPClient>(ho);
      mo.Regions = std::make_shared<platform::FakeRegionSource>(region);
      // A year, far beyond the hour that is the longest single step of the fake clock. No periodic
      // delivery then empties the queue behind a test's back; events leave it through an explicit
      // Flush or the one at shutdown.
      mo.FlushPeriod = std::chrono::hours(24 * 365);
    };
    // Both service paths are set because an empty one selects the default location on the machine,
    // and a test would then read what a real service left there.
    ro.serviceCrashFolder = dir_.root() + "/service-crashes";
    ro.serviceDiagnosticsLog = dir_.root() + "/service-diagnostics.jsonl";
    dt::TestAppOptions o;
    o.dataDir = dataDir();
    o.transport = transport_;
    o.probeRunner = probe_;
    o.networkSource = dt::ConnectedNetworkSource(*appClock_);
    o.baseURLs = {url_};
    o.caPEM = caPEM_;
    o.clock = appClock_;
    // The seam counts the calls and then runs onCancel_, which is looked up at the time of the
    // call. A test can therefore set the hook after start(), as the shutdown test does.
    o.seams.cancelRecovery = [this] {
      recoveryCancels_++;
      if (onCancel_) onCancel_();
    };
    // The options are captured by value, since they are a local of this function, while the lambda
    // is moved into the App's options.
    o.install = [ro](AppDeps& d) {
      connection::Install(d);
      Install(d, ro);
    };
    app_ = dt::NewAppForTests(std::move(o));
    // A plain pointer into the App: it is valid until app_ is reset and is set anew by the next
    // start().
    reporting_ = dynamic_cast<Reporting*>(app_->Reporting());
    ASSERT_NE(reporting_, nullptr);
  }

  // Operations go by name with a JSON array of arguments, as callers outside the program's C++
  // code would make them, so the tests also cover the binding and the form in which errors come
  // back.
  base::Result<base::OrderedJson> call(std::string_view op, const base::Json& args = base::Json::array()) {
    return dt::CallBound(*app_, op, args);
  }

  // The clock, the folder and the backend are declared before app_, so they are destroyed after
  // it. Keep that order, since the App holds the address of the clock.
  base::FakeClock clock_;
  // The clock given to the App. It is a pointer so that FunnelTest can switch to the real one;
  // tests that step clock_ rely on it still pointing there.
  const base::Clock* appClock_ = &clock_;
  auth::testing::TempDir dir_;
  tools::FakeBackend fb_;
  std::string url_, caPEM_;
  std::atomic<int> registered_{0};
  std::atomic<int> recoveryCancels_{0};
  std::function<void()> onCancel_;
  std::shared_ptr<App> app_;
  Reporting* reporting_ = nullptr;
  std::shared_ptr<ipc::Transport> transport_;
  ProbeRunner probe_;
};

// The broken file has to be on disk before InitializeReporting, which reads it and fails. From
// then on the manager stays null, and what is tested is that each path that uses it copes with
// that: preferences answer an error, tracking quietly succeeds, and the session and configuration
// are unaffected.
TEST_F(ReportingAppTest, UnreadableReportingFileLeavesTheAppWorkingWithoutReporting) {
  ASSERT_FALSE(base::MkdirAll(dataDir() + "/reporting", 0700));
  ASSERT_FALSE(base::WriteFileAtomic(dataDir() + "/reporting/reporting.json", "{not json", 0600));
  start();
  // Here true means an error, the expected outcome for this file.
  EXPECT_TRUE(InitializeReporting(*app_));
  EXPECT_EQ(reporting_->manager(), nullptr);
  for (const char* op : {"GetReportingPreferences", "AcknowledgeReportingConsent"}) {
    auto r = call(op);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().Message(), "reporting unavailable") << op;  // plain, not an AppError
  }
  auto set = call("SetReportingPreferences", {true, true});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "reporting unavailable");
  EXPECT_TRUE(call("TrackFeatureUse", {"server_search"}));
  const auto activity = reporting_->activityRequest("e", "", "", "");
  EXPECT_EQ(activity.InstallID, "");
  // Without a manager the consent is an explicit false and not merely unset, so the backend is
  // told that there is none.
  EXPECT_EQ(activity.AnalyticsConsent, std::optional<bool>(false));
  // The App goes on: a session and a configuration.
  EXPECT_TRUE(call("EnsureSession"));
  EXPECT_TRUE(call("RefreshAppConfig"));
  EXPECT_FALSE(app_->ServiceShutdown());
}

TEST_F(ReportingAppTest, FirstStartWaitsForAConfigurationThenOneColdOpenPerRun) {
  start();
  ASSERT_FALSE(InitializeReporting(*app_));
  // No configuration was ever fetched: no policy, only the install event.
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& e : queued(dataDir())) out.push_back(e["event"]);
    return out;
  };
  // The missing "app_open" is the point: it waits for a policy, and the first one arrives with the
  // refresh below.
  EXPECT_EQ(names(), std::vector<std::string>{"app_install"});
  EXPECT_TRUE(call("RefreshAppConfig"));
  // The second refresh applies a configuration again in the same run. The count of one below shows
  // that the cold open is tied to the run and not to each configuration applied.
  clock_.Advance(10min);
  EXPECT_TRUE(call("RefreshAppConfig"));
  auto opens = queuedNamed(dataDir(), "app_open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["cold"], true);
  // A return to the foreground is a warm open (at its policy's rate).
  fb_.On("GET", "/api/v1/client/config",
         Reply::Json(200, R"({"feature_flags":{"usage_analytics_enabled":true},"client_reporting":{"analytics_sample":{"app_open":1}}})"));
  clock_.Advance(1h);
  (void)call("OnForeground");
  opens = queuedNamed(dataDir(), "app_open");
  // The warm open is added to the cold one, which is still queued because nothing has been
  // delivered so far. The rate of 1 in the configuration above makes it certain that the event is
  // kept.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1]["cold"], false);

  // The next run applies the cached configuration at once, and opens cold once more.
  ASSERT_FALSE(app_->ServiceShutdown());
  // Released before start(), because the assignment inside start() would otherwise build the new
  // App while the old one was still alive on the same data folder.
  app_.reset();
  start();
  ASSERT_FALSE(InitializeReporting(*app_));
  // The last delivery at shutdown may have taken the earlier ones; the newest is this run's.
  opens = queuedNamed(dataDir(), "app_open");
  ASSERT_FALSE(opens.empty());
  // No refresh is asked for in this run, so the open can only rest on the configuration cached by
  // the run before.
  EXPECT_EQ(opens.back()["cold"], true);
}

TEST_F(ReportingAppTest, ConsentRegionAsksFirstAndTheActivityRecordFollowsTheChoice) {
  start("DE");
  ASSERT_FALSE(InitializeReporting(*app_));
  EXPECT_TRUE(call("RefreshAppConfig"));
  auto prefs = call("GetReportingPreferences");
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ((*prefs)["needs_consent"], true);
  // The configuration already has analytics switched on; it is the pending consent alone that
  // holds the event back.
  EXPECT_TRUE(queuedNamed(dataDir(), "app_open").empty());

  // The rows run in order and build on each other: the third turns off the choice that the second
  // made. They can't be reordered or run singly.
  struct Row {
    const char* name;
    std::function<void()> set;
    bool identity;
  } rows[] = {
      {"consent pending", [] {}, false},
      {"acknowledged with analytics on", [&] {
         ASSERT_TRUE(call("AcknowledgeReportingConsent"));
         ASSERT_TRUE(call("SetReportingPreferences", {true, false}));
       },
       true},
      {"choice off", [&] { ASSERT_TRUE(call("SetReportingPreferences", {false, false})); }, false},
  };
  for (const auto& row : rows) {
    row.set();
    const auto a = reporting_->activityRequest("recovery", "stall", "ok", "");
    EXPECT_EQ(!a.InstallID.empty(), row.identity) << row.name;
    // With an identity the consent field is left unset, and without one it is false; the two are
    // never sent together.
    EXPECT_EQ(a.AnalyticsConsent, row.identity ? std::nullopt : std::optional<bool>(false)) << row.name;
  }
  // The choice on with no consent pending counts even while the policy keeps analytics off.
  fb_.On("GET", "/api/v1/client/config", Reply::Json(200, R"({"feature_flags":{"usage_analytics_enabled":false}})"));
  clock_.Advance(10min);
  EXPECT_TRUE(call("RefreshAppConfig"));
  ASSERT_TRUE(call("SetReportingPreferences", {true, false}));
  EXPECT_FALSE(reporting_->activityRequest("e", "", "", "").InstallID.empty());
}

TEST_F(ReportingAppTest, SignInsSettingsAndDomainSwitchesAreTracked) {
  start();
  ASSERT_FALSE(InitializeReporting(*app_));
  EXPECT_TRUE(call("RefreshAppConfig"));
  // The first registration is made to fail so that both outcomes appear in the queue.
  // ServeAccounts below then puts the working reply back.
  fb_.On("POST", "/api/v1/client/register", Reply::Json(500, R"({"error":"down"})"));
  EXPECT_FALSE(call("EnsureSession"));
  dt::ServeAccounts(fb_, registered_);
  clock_.Advance(10min);  // past the coordinator's backoff
  EXPECT_TRUE(call("EnsureSession"));
  EXPECT_TRUE(call("EnsureSession"));  // keeps the account: no registration
  EXPECT_TRUE(call("VerifyLoginCode", {"ann@example.com", "123456"}));
  reporting_->observeReportingDomainSwitch(0, 1, "tls");
  auto settings = call("GetDesktopSettings");
  ASSERT_TRUE(settings);
  auto next = base::Json::parse(settings->dump());
  next["killSwitchEnabled"] = true;
  (void)call("SaveDesktopSettings", {next});

  auto reg = queuedNamed(dataDir(), "register_result");
  // Three EnsureSession calls but two events: the failed registration and the one that worked. The
  // third call found an account and registered nothing.
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(pick(reg[0], {"method", "result", "err"}), base::Json({{"method", "guest"}, {"result", "fail"}, {"err", "other"}}));
  EXPECT_EQ(pick(reg[1], {"method", "result", "err"}), base::Json({{"method", "guest"}, {"result", "ok"}, {"err", ""}}));
  auto login = queuedNamed(dataDir(), "login_result");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(pick(login[0], {"method", "result", "err"}), base::Json({{"method", "email"}, {"result", "ok"}, {"err", ""}}));
  auto sw = queuedNamed(dataDir(), "api_domain_switch");
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(pick(sw[0], {"from_idx", "to_idx", "reason"}), base::Json({{"from_idx", 0}, {"to_idx", 1}, {"reason", "tls"}}));
  // The observer was told of a move from 0 to 1, but the index is unchanged: the App has a single
  // base URL and its client made no switch. The event and the index have separate sources.
  EXPECT_EQ(reporting_->reportingAPIIndex(), 0);
  EXPECT_EQ(reporting_->reportingConnectionState(), "disconnected");
}

// Each account's analytics identity, as the backend's configuration hands it out to the token
// the request carries.
constexpr std::string_view kGuest1UID = "0123456789abcdef", kGuest2UID = "22222222222222ff",
                           kEmailUID = "eeeeeeeeeeeeeee1";
void serveIdentities(tools::FakeBackend& fb) {
  // The reply is worked out per request from its bearer token. A token outside the map, or none,
  // gets a configuration without "client_reporting", while "region_tier" is sent in both cases. A
  // signed-out event without a tier is therefore the client's doing and not the backend's.
  fb.OnRequest("GET", "/api/v1/client/config", [](const tools::LoggedRequest& r) {
    const std::map<std::string, std::string_view> uids = {
        {"Bearer guest-1", kGuest1UID}, {"Bearer guest-2", kGuest2UID}, {"Bearer email-tok", kEmailUID}};
    auto it = uids.find(r.Header("Authorization"));
    std::string reporting = it == uids.end() ? "" : R"(,"client_reporting":{"analytics_uid":")" + std::string(it->second) + R"("})";
    return Reply::Json(200, R"({"feature_flags":{"usage_analytics_enabled":true},"monetization":{"region_tier":"t2"})" +
                                reporting + "}");
  });
}

// The "feature_use" events the relay received, in order, with every event checked for uids
// that must not appear.
std::vector<base::Json> deliveredUses(tools::FakeBackend& fb, std::initializer_list<std::string_view> never) {
  std::vector<base::Json> uses;
  auto batches = fb.RequestsFor("POST", "/api/r/a/batch/");
  // Without a batch the loop below would check nothing and the search for forbidden identities
  // would pass on no evidence.
  EXPECT_FALSE(batches.empty());
  for (const auto& b : batches) {
    // The search runs over the raw body, so an identity is found in whichever event or property it
    // sits.
    for (std::string_view uid : never) EXPECT_EQ(b.body.find(uid), std::string::npos) << b.body;
    auto body = base::Parse(b.body);
    EXPECT_TRUE(body) << b.body;
    if (!body) continue;
    for (const auto& e : (*body)["batch"]) {
      if (e["event"] == "feature_use") uses.push_back(e["properties"]);
    }
  }
  return uses;
}

// The account's analytics identity ends with its session: the events queued before a sign-out
// and those after it reach the relay without it; the guest that follows has its own.
TEST_F(ReportingAppTest, SignOutForgetsTheAccountsIdentityInQueuedAndLaterEvents) {
  serveIdentities(fb_);
  fb_.On("POST", "/api/v1/auth/logout", Reply::Json(200, "{}"));
  fb_.On("POST", "/api/r/a/batch/", Reply::Json(200, "{}"));
  start();
  ASSERT_FALSE(InitializeReporting(*app_));
  ASSERT_TRUE(call("EnsureSession"));
  ASSERT_TRUE(call("TrackFeatureUse", {"server_search"}));
  auto before = queuedNamed(dataDir(), "feature_use");
  ASSERT_EQ(before.size(), 1u);
  // No refresh is called in this test, so the identity was in force by the time EnsureSession
  // returned. The check also gives the later absence its meaning: the first event did carry the
  // identity while it was queued.
  ASSERT_EQ(before[0]["uid_h"], kGuest1UID) << "the account's identity is in force";

  ASSERT_TRUE(call("Logout"));
  ASSERT_TRUE(call("TrackFeatureUse", {"server_search"}));
  ASSERT_TRUE(call("ContinueAsGuest"));
  ASSERT_TRUE(call("TrackFeatureUse", {"server_search"}));
  // Delivery is forced here because the flush period is a year. All three events are queued by
  // then, the first from the guest session, the second signed out and the third from the new
  // guest.
  ASSERT_FALSE(reporting_->manager()->Flush(base::Background()));

  auto uses = deliveredUses(fb_, {kGuest1UID});
  ASSERT_EQ(uses.size(), 3u);
  // The first event had the identity on disk and has lost it on the way out; the second was
  // tracked with no session. The tier has to go together with the identity.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(uses[i].contains("uid_h")) << uses[i].dump();
    EXPECT_FALSE(uses[i].contains("region_tier")) << uses[i].dump();
  }
  EXPECT_EQ(uses[2]["uid_h"], kGuest2UID);
  EXPECT_EQ(uses[2]["region_tier"], "t2");
}

// A sign-in as another account carries that account's identity from its first event on, with no
// refresh of the configuration asked for in between; the guest's never leaves with the batch.
TEST_F(ReportingAppTest, ASignInAsAnotherAccountCarriesItsOwnIdentityAtOnce) {
  serveIdentities(fb_);
  fb_.On("POST", "/api/v1/auth/request-code", Reply::Json(200, R"({"message":"sent"})"));
  fb_.On("POST", "/api/r/a/batch/", Reply::Json(200, "{}"));
  start();
  ASSERT_FALSE(InitializeReporting(*app_));
  ASSERT_TRUE(call("EnsureSession"));
  ASSERT_TRUE(call("TrackFeatureUse", {"server_search"}));
  ASSERT_EQ(queuedNamed(dataDir(), "feature_use").at(0)["uid_h"], kGuest1UID);
  // Counted just before the sign-in, so the check after it shows exactly one fetch, and the token
  // of the last request shows that it was made as the new account.
  const size_t fetches = fb_.CountFor("GET", "/api/v1/client/config");
  ASSERT_TRUE(call("VerifyLoginCode", {"ann@example.com", "123456"}));
  EXPECT_EQ(fb_.CountFor("GET", "/api/v1/client/config"), fetches + 1);
  EXPECT_EQ(fb_.RequestsFor("GET", "/api/v1/client/config").back().Header("Authorization"), "Bearer email-tok");
  ASSERT_TRUE(call("TrackFeatureUse", {"server_search"}));
  ASSERT_FALSE(reporting_->manager()->Flush(base::Background()));

  auto uses = deliveredUses(fb_, {kGuest1UID});
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_FALSE(uses[0].contains("uid_h")) << "queued under the guest, sent after the sign-in";
  EXPECT_EQ(uses[1]["uid_h"], kEmailUID);
}

TEST_F(ReportingAppTest, FunnelFailedAndSucceededEvents) {
  start();
  ASSERT_FALSE(InitializeReporting(*app_));
  fb_.On("GET", "/api/v1/client/config",
         Reply::Json(200, R"({"feature_flags":{"usage_analytics_enabled":true},)"
                          R"("client_reporting":{"analytics_sample":{"connect_start":1,"connect_failed":1,"connect_success":1}}})"));
  EXPECT_TRUE(call("RefreshAppConfig"));
  auto* core = dynamic_cast<connection::Core*>(app_->Connection());
  ASSERT_NE(core, nullptr);

  // The returned context carries the connect record, and rc receives the same record. The observer
  // gets nothing but the context, which is how the request id of a failed request finds its way to
  // the right connect.
  std::shared_ptr<connection::ReportingConnect> rc;
  base::Context ctx = core->beginReportingConnect(base::Background(), "manual", &rc);
  // A failed configuration request with an identifier, seen by the backend observer.
  api::RequestObservation o;
  o.Route = "/api/v1/client/config/{id}";
  o.StatusCode = 404;
  o.RequestID = "req-abc-123";
  o.Generation = app_->sessionGeneration();
  reporting_->observeReportingRequest(ctx, o);
  // Zero and, further down, 5 lie outside the reported range: the events say 1 and 3, so the
  // attempt is limited at both ends.
  rc->attempt = 0;
  clock_.Advance(999ms);
  core->reportingConnectFailed(ctx, rc, NewAppError("node_not_found", "gone"));

  // A new record with a new start time. The request id seen under the first context stays with the
  // first record, which is why the second failure has no "rid".
  base::Context quick = core->beginReportingConnect(base::Background(), "quick", &rc);
  rc->stage = "tunnel";
  rc->attempt = 5;
  rc->nodeType = "free_shared";
  clock_.Advance(4200ms);
  // The stage is "tunnel", yet the error is a cancel, so the code is "user_cancel". 4200ms after
  // the start the bucket is "3-5s".
  core->reportingConnectFailed(quick, rc, base::Canceled);

  api::GroupedServer server;
  server.CountryCode = "de";
  core->beginReportingConnect(base::Background(), "auto_select", &rc);
  clock_.Advance(20s);
  reporting_->connectSucceeded(rc.get(), server);
  // A success without a record is still reported, with "manual" as its mode and "<1s" as its time.
  // It adds no "connect_start", hence three starts against two failures and two successes.
  reporting_->connectSucceeded(nullptr, server);

  auto starts = queuedNamed(dataDir(), "connect_start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1]["mode"], "quick");
  auto failed = queuedNamed(dataDir(), "connect_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["err"], "config_404");
  EXPECT_EQ(failed[0]["stage"], "config");
  EXPECT_EQ(failed[0]["rid"], "req-abc-123");
  EXPECT_EQ(failed[0]["ms_b"], "<1s");
  EXPECT_EQ(failed[0]["attempt"], 1);
  EXPECT_EQ(failed[1]["err"], "user_cancel");
  EXPECT_EQ(failed[1]["ms_b"], "3-5s");
  EXPECT_EQ(failed[1]["attempt"], 3);
  EXPECT_EQ(failed[1]["mode"], "quick");
  EXPECT_FALSE(failed[1].contains("rid"));
  auto ok = queuedNamed(dataDir(), "connect_success");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0]["mode"], "auto_select");
  EXPECT_EQ(ok[0]["ms_b"], ">20s");
  EXPECT_EQ(ok[0]["node_cc"], "DE");
  EXPECT_EQ(ok[1]["mode"], "manual");
  EXPECT_EQ(ok[1]["ms_b"], "<1s");
}

TEST_F(ReportingAppTest, ShutdownFlushesCrashesBeforeTheLastAnalyticsAndClosesTheLogLast) {
  // Crash reports and diagnostics are on as well, and the error rate of 1 makes sure that the
  // single non-fatal report is kept; shutdown then has something to close in each of the parts.
  fb_.On("GET", "/api/v1/client/config",
         Reply::Json(200, R"({"feature_flags":{"usage_analytics_enabled":true,"crash_reports_enabled":true,)"
                          R"("diagnostics_upload_enabled":true},"client_reporting":{"error_sample_rate":1},)"
                          R"("diagnostics_request":{"id":"dr-1","status":"pending","expires_at":"2026-01-01T01:00:00Z"}})"));
  fb_.On("POST", "/api/r/e/api/31/envelope/", Reply::Json(200, "{}"));
  fb_.On("POST", "/api/r/a/batch/", Reply::Json(200, "{}"));
  start();
  ASSERT_FALSE(InitializeReporting(*app_));
  EXPECT_TRUE(call("EnsureSession"));
  EXPECT_TRUE(call("RefreshAppConfig"));
  ASSERT_EQ(base::Json::parse(call("GetDiagnosticsStatus")->dump())["request"]["id"], "dr-1");
  // Recovery's cancel sees the diagnostics already cleared and the log still open.
  std::string statusAtCancel;
  // The hook runs in the middle of ServiceShutdown and takes a snapshot from there. It uses
  // diagnosticsStatus(), which does not fetch the configuration, so looking at the state does not
  // change it.
  onCancel_ = [&] {
    statusAtCancel = reporting_->diagnosticsStatus().dump();
    reporting_->recordSupportClassification("recovery cancelled at shutdown");
  };
  ASSERT_TRUE(reporting_->crashReporter()->CaptureNonFatal("decode_error", base::errors::New("API response decode failed")));
  // Cancels from the sign-in steps above, if there were some, must not count towards the one
  // expected from the shutdown.
  recoveryCancels_ = 0;
  ASSERT_FALSE(app_->ServiceShutdown());
  EXPECT_EQ(recoveryCancels_.load(), 1);
  // The request "dr-1" shown before is gone while the enabled flag is still set, so at this step
  // the session's data is cleared but diagnostics as such are not off.
  EXPECT_EQ(statusAtCancel, R"({"enabled":true})");
  EXPECT_EQ(dt::DiagnosticRecords(*app_, "recovery_step").size(), 1u);
  auto crash = fb_.RequestsFor("POST", "/api/r/e/api/31/envelope/");
  auto batch = fb_.RequestsFor("POST", "/api/r/a/batch/");
  ASSERT_EQ(crash.size(), 1u);
  ASSERT_GE(batch.size(), 1u);
  // Written as "not before" so that equal times pass: the analytics batch may arrive in the same
  // instant as the crash report, but not ahead of it.
  EXPECT_FALSE(batch[0].received.Before(crash[0].received));
  // The manager is closed for good, and the log takes no more records.
  EXPECT_EQ(reporting_->manager()->SetPreferences(true, true), reporting::ErrClosed);
  // The file is compared as a whole before and after a further record, which shows that a record
  // made after the close leaves no trace.
  const auto before = base::ReadFile(app_->Diagnostics().Path()).value_or("");
  reporting_->recordSupportClassification("connect node=a");
  EXPECT_EQ(base::ReadFile(app_->Diagnostics().Path()).value_or(""), before);
}

// ---- the funnel over real connects: the service's pipe test mode and the HTTPS fake backend

class FunnelTest : public ReportingAppTest {
 protected:
  void SetUp() override {
    ReportingAppTest::SetUp();
    // The service's attempts are polled on the App's clock: real connects take real time.
    appClock_ = &base::RealClock();
    dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2"});
    fb_.On("GET", "/api/v1/client/config",
           Reply::Json(200, R"({"feature_flags":{"usage_analytics_enabled":true},"client_reporting":)"
                            R"({"analytics_sample":{"connect_start":1,"connect_success":1,"connect_failed":1}}})"));
    auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, dir_.root() + "/ormeld.sock", dir_.root() + "/programdata");
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
    // The transport and the probe are set before start(), which copies them into the App's
    // options; later changes to these two members would have no effect on a running App.
    transport_ = std::make_shared<ipc::NamedPipeTransport>(dir_.root() + "/ormeld.sock");
    probe_ = [this](const base::Context&, const std::vector<std::string>&) {
      reachability::Result r;
      // The answer is read from the flag on each probe, without touching the network. A test can
      // therefore turn the probe from passing to failing between two connects.
      r.Passed = probePasses_.load();
      r.DistinctSuccess = r.Passed ? 3 : 0;
      return r;
    };
    start();
    ASSERT_FALSE(InitializeReporting(*app_));
    ASSERT_TRUE(call("EnsureSession"));
    ASSERT_TRUE(call("RefreshAppConfig"));
  }
  void TearDown() override {
    // The App is released before the service process it talks to. The base TearDown then finds
    // app_ already empty and only has the backend left to stop.
    app_.reset();
    service_.reset();
    ReportingAppTest::TearDown();
  }

  std::atomic<int> connects_{0};
  std::atomic<bool> probePasses_{true};
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service_;
};

TEST_F(FunnelTest, ConnectsReportStartSuccessAndTheFailuresStageAndRequestID) {
  auto ok = call("ConnectNode", {"n1"});
  ASSERT_TRUE(ok) << ok.error();
  // The tunnel is taken down first, so that the next two connects start from a disconnected App.
  ASSERT_TRUE(call("StopTunnel", {"user"}));

  // The backend does not know the node: the configuration's 404 with its request id.
  Reply gone = Reply::Json(404, R"({"error":"node not found"})");
  // The header is the source of the "rid" that the failure event must carry; the body alone has no
  // identifier.
  gone.headers = {{"X-Request-ID", "req-cfg-0404"}};
  fb_.On("GET", dt::configPathOf("n2"), gone);
  EXPECT_FALSE(call("ConnectNode", {"n2"}));
  // The probe fails on every candidate.
  fb_.On("GET", dt::configPathOf("n2"), Reply::Json(200, dt::connectConfigBody("n2")));
  probePasses_ = false;
  EXPECT_FALSE(call("ConnectNode", {"n2"}));

  auto starts = queuedNamed(dataDir(), "connect_start");
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& s : starts) EXPECT_EQ(s["mode"], "manual");
  auto ok1 = queuedNamed(dataDir(), "connect_success");
  ASSERT_EQ(ok1.size(), 1u);
  EXPECT_EQ(pick(ok1[0], {"mode", "node_type", "attempt", "node_cc", "net"}),
            base::Json({{"mode", "manual"}, {"node_type", "independent_free"}, {"attempt", 1}, {"node_cc", "DE"},
                        {"net", "other"}}));
  // The connect takes real time here, so only the presence of the bucket is checked and not its
  // value.
  EXPECT_TRUE(ok1[0].contains("ms_b"));
  auto failed = queuedNamed(dataDir(), "connect_failed");
  ASSERT_EQ(failed.size(), 2u);
  // The backend's 404 is the kind "not_found", outside the table: "other", with the request id.
  EXPECT_EQ(pick(failed[0], {"stage", "err", "rid"}),
            base::Json({{"stage", "config"}, {"err", "other"}, {"rid", "req-cfg-0404"}}));
  EXPECT_EQ(pick(failed[1], {"stage", "err"}), base::Json({{"stage", "probe"}, {"err", "probe_fail"}}));
  // In the last connect the configuration request succeeded and the probe failed, so there is no
  // failed request whose id could be reported.
  EXPECT_FALSE(failed[1].contains("rid"));
}

// ---- diagnostics

constexpr std::string_view kConfigPath = "/api/v1/client/config";
constexpr std::string_view kUploadPath = "/api/v1/client/diagnostics";
constexpr std::string_view kFeedbackPath = "/api/v1/user/feedback";
// The id in the path is the one that kDiagnosticsOn hands out; the two have to be changed
// together.
constexpr std::string_view kAcceptPath = "/api/v1/client/diagnostics/requests/dr-1/accept";

// Diagnostics on, with a pending request that expires in an hour (the clock starts at midnight).
constexpr const char* kDiagnosticsOn =
    R"({"feature_flags":{"diagnostics_upload_enabled":true},)"
    R"("diagnostics_request":{"id":"dr-1","status":"pending","expires_at":"2026-01-01T01:00:00Z"}})";

// The members of a zip archive by name.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the buffer, which stays with the caller and must outlive the
  // archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  zip_error_fini(&ze);
  if (!za) {
    // Opening takes over the source only when it succeeds. After a failure it still belongs to
    // this function and has to be freed here, if it was created at all.
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    out[st.name] = std::move(data);
  }
  // Discarding closes the archive without writing and frees the source with it, so there is no
  // separate free on this path.
  zip_discard(za);
  return out;
}

// The "file" part of a multipart upload body.
std::string uploadedArchive(const std::string& body) {
  const size_t name = body.find("name=\"file\"");
  if (name == std::string::npos) return "";
  const size_t start = body.find("\r\n\r\n", name);
  // The search starts behind the four characters of the blank line that ends the part's headers
  // and stops at the line break before the next boundary. If no blank line was found, start + 4
  // wraps round to 3, but the result is then dropped by the check below.
  const size_t end = body.find("\r\n--", start + 4);
  if (start == std::string::npos || end == std::string::npos) return "";
  return body.substr(start + 4, end - start - 4);
}

// Fixture for the diagnostics operations. It starts the App with a session and a configuration but
// does not call InitializeReporting, so these operations are shown to work from the configuration,
// without the analytics manager being set up.
class DiagnosticsTest : public ReportingAppTest {
 protected:
  void SetUp() override {
    ReportingAppTest::SetUp();
    fb_.On("GET", std::string(kConfigPath), Reply::Json(200, kDiagnosticsOn));
    fb_.On("POST", std::string(kUploadPath), Reply::Json(200, R"({"code":"DX-42","expires_at":"2026-01-08T00:00:00Z"})"));
    fb_.On("POST", std::string(kAcceptPath),
           Reply::Json(200, R"({"id":"dr-1","status":"accepted","verbose_until":"2026-01-01T00:30:00Z",)"
                            R"("expires_at":"2026-01-01T01:00:00Z"})"));
    // The backend numbers the feedback in order of arrival, "fb-1", "fb-2" and so on, which lets a
    // test predict an id from the number of submissions.
    fb_.OnRequest("POST", std::string(kFeedbackPath), [this](const tools::LoggedRequest&) {
      return Reply::Json(201, R"({"message":"thanks","feedback_id":"fb-)" + std::to_string(++feedback_) + R"("})");
    });
    start();
    ASSERT_TRUE(call("EnsureSession"));
    ASSERT_TRUE(call("RefreshAppConfig"));
  }
  base::Json status() {
    // This goes through the bound operation, which may fetch the configuration when its minute is
    // over. Tests that must not cause a fetch read reporting_->diagnosticsStatus() instead.
    auto r = call("GetDiagnosticsStatus");
    EXPECT_TRUE(r) << r.error();
    return r ? base::Json::parse(r->dump()) : base::Json();
  }
  base::Result<base::OrderedJson> upload(std::string trigger, std::string feedback = "", std::string request = "") {
    return call("UploadDiagnostics", {trigger, feedback, request});
  }
  size_t configFetches() const { return fb_.CountFor("GET", kConfigPath); }
  // Waits on the real clock, since the upload runs on its own thread: whether n uploads arrived in time.
  bool uploadsReach(size_t n) const {
    // The fake clock does not move by itself, so the limit of 10s and the pauses of 5ms are
    // measured on the real one.
    const base::Time until = base::RealClock().Now().Add(10s);
    while (fb_.CountFor("POST", kUploadPath) < n) {
      if (base::RealClock().Now().After(until)) return false;
      (void)base::RealClock().Sleep(base::Background(), 5ms);
    }
    return true;
  }

  std::atomic<int> feedback_{0};
};

TEST_F(DiagnosticsTest, StatusRefreshesAtMostOnceAMinuteAndAtOnceAfterASignInChange) {
  const size_t base = configFetches();
  EXPECT_EQ(status()["enabled"], true);
  // SetUp has just refreshed the configuration, yet the first status fetches again: the interval
  // counts from the status's own fetches.
  EXPECT_EQ(configFetches(), base + 1);
  clock_.Advance(59s);
  (void)status();
  EXPECT_EQ(configFetches(), base + 1);
  // 59s and 1s make exactly the 60s of kDiagnosticsFetchInterval, and at that edge the fetch is
  // due.
  clock_.Advance(1s);
  fb_.On("GET", std::string(kConfigPath), Reply::Json(500, R"({"error":"down"})"));
  EXPECT_EQ(status()["request"]["id"], "dr-1");  // a failed fetch changes nothing
  EXPECT_EQ(configFetches(), base + 2);
  clock_.Advance(30s);
  (void)status();
  EXPECT_EQ(configFetches(), base + 2);  // the failure waits its minute too
  fb_.On("GET", std::string(kConfigPath), Reply::Json(200, kDiagnosticsOn));
  ASSERT_TRUE(call("VerifyLoginCode", {"ann@example.com", "123456"}));
  // Counted after the sign-in, which fetches the configuration on its own. The further fetch comes
  // only 30s after the last attempt, so it shows that the session change has cleared the waiting
  // time.
  const size_t afterLogin = configFetches();
  (void)status();
  EXPECT_EQ(configFetches(), afterLogin + 1);
}

// The tray's "Upload diagnostic logs" item follows the diagnostics status of the App; an App
// without reporting offers no status, so the tray leaves the item out.
TEST_F(DiagnosticsTest, TheTrayBackendAnswersTheDiagnosticsStatus) {
  auto tray = AppTrayBackend(app_);
  ASSERT_TRUE(tray->HasDiagnosticsStatus());
  auto on = tray->GetDiagnosticsEnabled(base::Background());
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(*on);

  fb_.On("GET", std::string(kConfigPath), Reply::Json(200, R"({"feature_flags":{"diagnostics_upload_enabled":false}})"));
  // Without this step the tray would get the held status, as its question is answered under the
  // same one-minute rule.
  clock_.Advance(kDiagnosticsFetchInterval);
  auto off = tray->GetDiagnosticsEnabled(base::Background());
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);

  auth::testing::TempDir other;
  dt::TestAppOptions bare;
  bare.dataDir = other.root() + "/data";
  // This App is built without the install step and so has no reporting feature; the tray backend
  // must tell that apart from diagnostics that are switched off.
  EXPECT_FALSE(AppTrayBackend(dt::NewAppForTests(std::move(bare)))->HasDiagnosticsStatus());
}

TEST_F(DiagnosticsTest, RequestedUploadNeedsAnAcceptedRequestAndClosesIt) {
  // The service's own log, merged with the desktop's by time.
  logging::Record svc;
  svc.Level = "info";
  svc.Cat = "tunnel";
  svc.Event = "service_marker";
  {
    // The path is the one start() gave as the service's log. The block closes the store before the
    // upload reads the file, as a service that had finished writing would leave it.
    logging::DiagnosticStore service(dir_.root() + "/service-diagnostics.jsonl", clock_, logging::kDiagnosticMaxBytes);
    ASSERT_FALSE(service.Record(svc));
    service.Close();
  }
  reporting_->recordSupportClassification("connect node=a");
  (void)status();  // the minute's refresh, before the answers

  // The id is right, but the request is still pending; an upload with the trigger "requested"
  // needs the user's acceptance first. The next line leaves the id out and gets the same refusal.
  EXPECT_EQ(dt::AppErrorOf(upload("requested", "", "dr-1")).Code, "DIAGNOSTICS_REQUEST_CLOSED");
  EXPECT_EQ(dt::AppErrorOf(upload("requested")).Code, "DIAGNOSTICS_REQUEST_CLOSED");
  auto accepted = call("RespondDiagnosticsRequest", {"dr-1", true});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ((*accepted)["request"]["status"], "accepted");
  EXPECT_EQ((*accepted)["verboseUntil"], "2026-01-01T00:30:00Z");
  auto up = upload("requested", "", "dr-1");
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->dump(), R"({"code":"DX-42","expiresAt":"2026-01-08T00:00:00Z"})");
  // The clock has not moved since the last fetch, so this is the held status. The backend still
  // offers "dr-1", and its absence here comes from the finished upload, which also ends the
  // verbose period.
  const auto st = status();
  EXPECT_FALSE(st.contains("request"));
  EXPECT_FALSE(st.contains("verboseUntil"));
  EXPECT_EQ(dt::DiagnosticRecords(*app_, "diagnostics_uploaded").size(), 1u);

  auto sent = fb_.RequestsFor("POST", kUploadPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("requested"), std::string::npos);
  auto members = unzip(uploadedArchive(sent[0].body));
  ASSERT_TRUE(members.contains("meta.json")) << sent[0].body.substr(0, 400);
  auto meta = base::Parse(members["meta.json"]);
  ASSERT_TRUE(meta) << members["meta.json"];
  std::vector<std::string> keys;
  for (auto it = meta->begin(); it != meta->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // The list is exact: a field added to or removed from the metadata fails here, which makes a
  // change in what leaves the machine a deliberate one.
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "channel", "connection_state", "device_model", "language",
                                            "os_version", "platform", "product", "switches", "timezone",
                                            "version"}));
  EXPECT_EQ((*meta)["channel"], "direct");
  EXPECT_EQ((*meta)["switches"].size(), 3u);
  const std::string& logs = members["logs.jsonl"];
  EXPECT_NE(logs.find("service_marker"), std::string::npos);
  EXPECT_NE(logs.find("connect_step"), std::string::npos);
  EXPECT_NE(logs.find("request_complete"), std::string::npos);
}

TEST_F(DiagnosticsTest, BusyWhileAnUploadIsHeldThenStaleAfterASessionChange) {
  base::Signal gate;
  Reply held = Reply::Json(200, R"({"code":"DX-1","expires_at":"x"})");
  // The backend receives the request but keeps its answer until the signal fires, so the first
  // upload stays in progress for as long as the test needs.
  held.hold = gate;
  fb_.On("POST", std::string(kUploadPath), held);
  auto first = std::async(std::launch::async, [this] { return upload("user"); });
  // The second upload may be tried only once the first has reached the backend; otherwise either
  // of them could be the one that is refused.
  ASSERT_TRUE(uploadsReach(1));
  ASSERT_EQ(fb_.CountFor("POST", kUploadPath), 1u);
  const AppError busy = dt::AppErrorOf(upload("user"));
  EXPECT_EQ(busy.Kind, "conflict");
  EXPECT_EQ(busy.Code, "DIAGNOSTICS_BUSY");
  EXPECT_TRUE(busy.Retryable);
  // Zero, because the refusal is made in the App and no backend answer stands behind it.
  EXPECT_EQ(busy.Status, 0);
  // Feedback is refused even without an attachment, since it shares the single busy flag with
  // uploads.
  EXPECT_EQ(dt::AppErrorOf(call("SubmitFeedback", {{{"type", "bug"}, {"subject", "s"}, {"message", "m"}}})).Code,
            "DIAGNOSTICS_BUSY");
  gate.Fire();
  EXPECT_TRUE(first.get());

  // A sign-in while the next upload waits: its answer belongs to the old session.
  base::Signal gate2;
  // The first signal has fired and would no longer hold anything, so the reply gets a new one and
  // is registered again.
  held.hold = gate2;
  fb_.On("POST", std::string(kUploadPath), held);
  auto second = std::async(std::launch::async, [this] { return upload("user"); });
  // Otherwise the sign-in could come first and the held answer would never be from the old session.
  ASSERT_TRUE(uploadsReach(2));
  ASSERT_EQ(fb_.CountFor("POST", kUploadPath), 2u);
  ASSERT_TRUE(call("VerifyLoginCode", {"ann@example.com", "123456"}));
  const std::string statusAfterSignIn = reporting_->diagnosticsStatus().dump();
  gate2.Fire();
  EXPECT_EQ(dt::AppErrorOf(second.get()).Kind, "stale_response");
  // Still the one record of the first upload: the late answer is turned into "stale_response" and
  // leaves neither a record nor a change in the new session's status.
  EXPECT_EQ(dt::DiagnosticRecords(*app_, "diagnostics_uploaded").size(), 1u);
  EXPECT_EQ(reporting_->diagnosticsStatus().dump(), statusAfterSignIn);
}

TEST_F(DiagnosticsTest, FeedbackIDsBelongToTheSessionAndTheSixtyFifthStartsAgain) {
  auto fb = [&](bool attach) {
    // The inner braces make one object, which is the single argument in the array. The blanks
    // around "bug" are there on purpose; the body checked below must have them trimmed.
    return call("SubmitFeedback",
                {{{"type", " bug "}, {"subject", "s"}, {"message", "m"}, {"attachDiagnostics", attach}}});
  };
  auto withUpload = fb(true);
  ASSERT_TRUE(withUpload) << withUpload.error();
  EXPECT_EQ((*withUpload)["feedbackId"], "fb-1");
  EXPECT_EQ((*withUpload)["diagnostics"]["code"], "DX-42");
  auto sent = fb_.RequestsFor("POST", kUploadPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("fb-1"), std::string::npos);
  EXPECT_NE(sent[0].body.find("feedback"), std::string::npos);
  EXPECT_EQ(base::Parse(fb_.RequestsFor("POST", kFeedbackPath)[0].body).value()["type"], "bug");

  // With "fb-1" from above this makes 64 ids, exactly kMaxFeedbackIDs, and "fb-2" is still
  // accepted on the next line. One more submission drops the whole set and not just the oldest id.
  for (int i = 2; i <= 64; ++i) ASSERT_TRUE(fb(false)) << i;
  EXPECT_TRUE(upload("feedback", "fb-2"));
  ASSERT_TRUE(fb(false));  // fb-65 starts a new map
  EXPECT_EQ(dt::AppErrorOf(upload("feedback", "fb-2")).Code, "DIAGNOSTICS_FEEDBACK_SESSION");
  EXPECT_TRUE(upload("feedback", "fb-65"));
  EXPECT_EQ(dt::AppErrorOf(upload("feedback", "")).Code, "DIAGNOSTICS_FEEDBACK_SESSION");
  EXPECT_EQ(dt::AppErrorOf(upload("")).Kind, "validation");
  // After a sign-in change the ids of the session before are refused.
  ASSERT_TRUE(call("VerifyLoginCode", {"ann@example.com", "123456"}));
  (void)status();
  EXPECT_EQ(dt::AppErrorOf(upload("feedback", "fb-65")).Code, "DIAGNOSTICS_FEEDBACK_SESSION");
}

TEST_F(DiagnosticsTest, NotImplementedDisablesUntilTheSessionChanges) {
  fb_.On("POST", std::string(kUploadPath), Reply::Json(501, R"({"error":"off"})"));
  EXPECT_TRUE(dt::AppErrorOf(upload("user")).Kind.size());
  EXPECT_EQ(status()["enabled"], false);
  // Past the fetch interval and with a fresh configuration that still says enabled, the answer
  // stays false: the 501 outweighs the flag until the account changes.
  clock_.Advance(2min);
  ASSERT_TRUE(call("RefreshAppConfig"));
  EXPECT_EQ(status()["enabled"], false);
  const AppError off = dt::AppErrorOf(upload("user"));
  EXPECT_EQ(off.Code, "DIAGNOSTICS_DISABLED");
  EXPECT_EQ(off.Status, 501);
  // Plain feedback still works; an attachment is refused.
  EXPECT_TRUE(call("SubmitFeedback", {{{"type", "bug"}, {"subject", "s"}, {"message", "m"}}}));
  EXPECT_EQ(dt::AppErrorOf(call("SubmitFeedback", {{{"type", "bug"}, {"subject", "s"}, {"message", "m"},
                                                    {"attachDiagnostics", true}}}))
                .Code,
            "DIAGNOSTICS_DISABLED");
  ASSERT_TRUE(call("VerifyLoginCode", {"ann@example.com", "123456"}));
  // The backend would still answer an upload with 501; the new session simply has not met that
  // answer yet and goes by the configuration again.
  EXPECT_EQ(status()["enabled"], true);
}

TEST_F(DiagnosticsTest, AcceptingARequestTheBackendClosedAnswersTheStatusWithoutIt) {
  // Both codes count as a request that is already closed, so the operation succeeds with the
  // current status and does not report an error.
  for (int code : {404, 409}) {
    SCOPED_TRACE(code);
    fb_.On("POST", std::string(kAcceptPath), Reply::Json(code, R"({"error":"closed"})"));
    // Two minutes take the clock past the fetch interval, so the refresh and the status bring
    // "dr-1" back after the round before removed it.
    clock_.Advance(2min);
    ASSERT_TRUE(call("RefreshAppConfig"));
    ASSERT_EQ(status()["request"]["id"], "dr-1");
    auto r = call("RespondDiagnosticsRequest", {"dr-1", true});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["enabled"], true);
    EXPECT_FALSE(r->contains("request"));
  }
  // An expired request is neither shown nor answered.
  clock_.Advance(2min);
  ASSERT_TRUE(call("RefreshAppConfig"));
  // The steps of two minutes add up to 6, so this one moves the clock to 01:06, past the expiry at
  // 01:00. The status fetches again and is offered the same request, which must now be left out.
  clock_.Advance(1h);
  EXPECT_FALSE(status().contains("request"));
  EXPECT_EQ(dt::AppErrorOf(call("RespondDiagnosticsRequest", {"dr-1", true})).Code, "DIAGNOSTICS_REQUEST_CLOSED");
}

}  // namespace
}  // namespace ormel::desktop::account
