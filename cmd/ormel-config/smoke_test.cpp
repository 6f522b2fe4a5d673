// The scripted connect test over an App of the desktop program's make-up (connection core,
// recovery, account) against the service program's pipe test mode and the fake backend on
// HTTPS; its routing step; the hold and the node name.

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <regex>

#include "cmd/ormel-config/console.h"
#include "cmd/ormel-config/smoke.h"
#include "internal/app/preferences_store.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/account/account.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/smoke_routing.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/https_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "internal/version/version.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::configtool {
namespace {

namespace dt = desktop::testing;

// What a stream written through a FILE* holds once closed.
class Captured {
 public:
  Captured() : f_(open_memstream(&buf_, &len_)) {}
  // The close comes first, since the stream still uses the buffer until then; after it the buffer
  // is the caller's to free.
  ~Captured() {
    if (f_) std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  // buf_ and len_ are current only after a flush, hence the fflush on each call. The stream stays
  // open, so a later call gives the earlier text again with whatever was added since.
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  // Declared ahead of f_ because members are initialised in this order: the two defaults must be
  // in place before open_memstream takes their addresses, or they would overwrite what the stream
  // stores there.
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

// A choice that both changes of the routing step would show in: the mode is not "global", and
// there is one user rule that a leftover host rule would stand beside. The template also differs
// from the default.
routing::RoutingPreferences userChoice() {
  routing::RoutingPreferences p;
  p.Mode = "rules";
  p.SelectedTemplateID = "builtin.smart-routing";
  routing::Rule r;
  r.Type = "field";
  r.Domain = {"domain:intranet.example"};
  r.OutboundTag = "direct";
  p.UserRules = {r};
  return p;
}

class SmokeTest : public ::testing::Test {
 protected:
  // Sets up a backend and a service on which a run passes; a test then overrides single replies.
  // The data folder is not made here, so a test that saves preferences first makes it itself.
  void SetUp() override {
    auto url = dt::AddHTTPSListener(fb_);
    ASSERT_TRUE(url) << url.error();
    url_ = *url;
    caPEM_ = dt::loopbackCerts()->caPEM;
    dt::ServeConnect(fb_, registered_, connects_, {"n1"});
    fb_.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{}})"));
    sock_ = dir_.root() + "/ormeld.sock";
    auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock_, dir_.root() + "/programdata");
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
    data_ = dir_.root() + "/data";
    // The same file the App under test uses, as both are on data_; the tests write the choice
    // before a run and read it back after, without going through the App.
    prefs_ = app::FilePreferencesStore(data_ + "/" + std::string(app::kRoutingPreferencesFileName));
  }
  void TearDown() override {
    service_.reset();
    // Stopped here and not left to the destructors: registered_ and connects_ are declared after
    // fb_, so they go before it while its replies still count in them.
    fb_.Stop();
  }

  // The App as the desktop program builds it, but on the test's backend and pipe.
  SmokeEnv env(std::FILE* out) {
    SmokeEnv e;
    e.out = out;
    // Each run gets a new App on the same data folder, so only what is on disk and in the service
    // carries over from one run to the next. The fixture must outlive the returned SmokeEnv, which
    // holds this.
    e.newApp = [this] {
      dt::TestAppOptions o;
      o.dataDir = data_;
      o.baseURLs = {url_};
      o.caPEM = caPEM_;
      o.transport = std::make_shared<ipc::NamedPipeTransport>(sock_);
      // A fixed passing result in place of real probes, so that "probe=true" in the connect line
      // does not hang on the machine's network.
      o.probeRunner = [](const base::Context&, const std::vector<std::string>&) {
        reachability::Result r;
        r.Passed = true;
        r.DistinctSuccess = 3;
        return r;
      };
      o.install = [](desktop::AppDeps& d) {
        desktop::connection::Install(d);
        desktop::recovery::Install(d);
        desktop::account::Install(d);
      };
      return dt::NewAppForTests(std::move(o));
    };
    return e;
  }
  // Asks the service over a client of its own, so the answer does not rest on what the App
  // believes. A service that is gone gives "unreachable", which fails a check for "disconnected"
  // too.
  std::string serviceStatus() {
    ipc::Client c(std::make_shared<ipc::NamedPipeTransport>(sock_));
    auto st = c.GetStatus(base::Background());
    return st ? st->status : "unreachable";
  }
  // Counts over the whole log since the last ClearLog, not over the latest run alone.
  size_t requests(std::string_view method, std::string_view path) {
    size_t n = 0;
    for (const auto& r : fb_.Requests()) n += r.method == method && r.path == path;
    return n;
  }

  // First of the members and so destroyed last: the socket, the service's folder and the data
  // folder all lie under it.
  auth::testing::TempDir dir_;
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::string url_, caPEM_, sock_, data_;
  app::FilePreferencesStore prefs_;
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service_;
};

TEST_F(SmokeTest, EightLinesAndTheRoutingChoiceComesBack) {
  ASSERT_FALSE(base::MkdirAll(data_));
  ASSERT_FALSE(prefs_.SaveRoutingPreferences(base::Background(), userChoice()));
  // The second run starts from the data folder and the service as the first one left them, so a
  // rule or a tunnel left behind would show up here.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Captured out;
    base::Error err = runSmoke(1, env(out.file()));
    ASSERT_FALSE(err) << err << "\n" << out.text();
    const std::string text = out.text();
    // The final newline is cut off before the split, or it would give an empty ninth element. For
    // an empty text size() - 1 wraps to the largest size_t, the substr is still empty, and the
    // count below fails cleanly.
    const std::vector<std::string> lines = base::Split(text.substr(0, text.size() - 1), "\n");
    ASSERT_EQ(lines.size(), 8u) << text;
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_EQ(lines[0], fmt::format(R"({{"step":"build","status":"info","detail":"version={} channel={}"}})",
                                    version::AppVersion(), version::AppChannel()));
    EXPECT_EQ(lines[1], R"({"step":"service-ipc","status":"pass","detail":"state=disconnected"})");
    EXPECT_EQ(lines[2], R"({"step":"app-config","status":"pass","detail":"update=none"})");
    EXPECT_EQ(lines[3], R"({"step":"session","status":"pass","detail":"guest=true"})");
    EXPECT_EQ(lines[4], R"({"step":"grouped","status":"pass","detail":"sections=1 nodes=1"})");
    EXPECT_EQ(lines[5], R"({"step":"connect","status":"pass","detail":"probe=true tried=1 node_id=n1 node_name=n1"})");
    // The byte counts differ from run to run, so only their form is checked.
    EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(\{"step":"traffic","status":"pass","detail":"sent=\d+ recv=\d+"\})")))
        << lines[6];
    EXPECT_EQ(lines[7], R"({"step":"disconnect","status":"pass","detail":"status=disconnected"})");
    EXPECT_EQ(serviceStatus(), "disconnected");
    // The user's "rules" choice and their one rule, as they were; no copy of the host rule.
    EXPECT_EQ(prefs_.LoadRoutingPreferences(base::Background()).value(), userChoice());
  }
  // Totals of both runs, one report of each kind per run; a report sent twice would make it three.
  EXPECT_EQ(requests("POST", dt::kConnectPath), 2u);
  EXPECT_EQ(requests("POST", dt::kDisconnectPath), 2u);
}

// Each case breaks one reply of a working backend and checks how far the run got, its error, and
// that the routing file and the tunnel are as they were before.
TEST_F(SmokeTest, FailingRuns) {
  struct Case {
    std::string name;
    std::function<void(tools::FakeBackend&)> script;
    // A failing step prints no line of its own, so the number tells where the run ended: 2 is
    // after service-ipc, 5 after grouped, 7 after traffic with only the disconnect line absent.
    size_t lines;  // printed before the failure
    std::string err;
    bool prefsWritten = true;  // whether the routing step ran (and was put back)
  };
  // The one server stays in the list, so grouped still counts one node, but in the category
  // "dedicated" it is not picked for a quick connect.
  base::Json locked = base::Parse(dt::serversBody({"n1"})).value();
  locked["servers"][0]["display"]["category"] = "dedicated";
  const std::vector<Case> cases = {
      {"no quick-connect node",
       [&](tools::FakeBackend& fb) { fb.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, base::Dump(locked))); },
       5, "no quick-connect node", false},
      {"configuration not fetched",
       [](tools::FakeBackend& fb) { fb.On("GET", "/api/v1/client/config", tools::Reply::Json(500, R"({"error":"down"})")); },
       2, "app config: <nil> ", false},
      {"disconnect report refused",
       [](tools::FakeBackend& fb) {
         // The tunnel itself does come down in this case; the run fails because the backend did
         // not take the report.
         fb.On("POST", std::string(dt::kDisconnectPath), tools::Reply::Json(500, R"({"error":"down"})"));
       },
       7, "disconnect report: not delivered; 1 report(s) wait in the pending queue", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(data_);
    // A new folder for each case, so nothing an earlier case's App stored reaches this one.
    ASSERT_FALSE(base::MkdirAll(data_));
    ASSERT_FALSE(prefs_.SaveRoutingPreferences(base::Background(), userChoice()));
    // The raw bytes and not the decoded choice: putting the choice back must give the same file,
    // not just one that decodes alike.
    const std::string before = base::ReadFile(prefs_.Path).value();
    // The working replies are set again first, which undoes the previous case's; the case's own
    // script has to come after them.
    dt::ServeConnect(fb_, registered_, connects_, {"n1"});
    fb_.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{}})"));
    c.script(fb_);
    Captured out;
    base::Error err = runSmoke(1, env(out.file()));
    ASSERT_TRUE(err) << out.text();
    EXPECT_TRUE(err.Message().starts_with(c.err)) << err;
    const std::string text = out.text();
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines) << text;
    if (c.lines == 5) {
      EXPECT_TRUE(text.ends_with(R"("detail":"sections=1 nodes=1"})" "\n")) << text;
    }
    EXPECT_EQ(base::ReadFile(prefs_.Path).value_or(""), before) << "the routing choice changed";
    EXPECT_EQ(serviceStatus(), "disconnected") << "the tunnel was left up";
    if (c.lines == 7) {
      EXPECT_GE(requests("POST", dt::kDisconnectPath), 1u) << "the report was never tried";
    }
  }

  // The console's line for a failed test, and its exit code.
  Captured out, errOut;
  // The last member stands in for the connect test, so these checks cover just the console's
  // flags, messages and exit codes.
  ConsoleEnv ce{out.file(), errOut.file(), nullptr,
                [](int, const std::string&) { return base::errors::New("no quick-connect node"); }};
  EXPECT_EQ(configtool::Run(std::vector<std::string>{"-smoke"}, ce), 1);
  EXPECT_EQ(errOut.text(), "smoke failed: no quick-connect node\n");
  int heldFor = -1;
  // Neither an empty string nor a node id, so a callback that was handed "" can be told from one
  // that was never called.
  std::string nodeGiven = "unset";
  ConsoleEnv held{out.file(), errOut.file(), nullptr, [&](int h, const std::string& node) {
                    heldFor = h;
                    nodeGiven = node;
                    return base::Error{};
                  }};
  EXPECT_EQ(configtool::Run(std::vector<std::string>{"-smoke", "-smoke-hold", "-5"}, held), 0);
  EXPECT_EQ(heldFor, -5) << "the value goes to the test, which clamps it";
  EXPECT_EQ(nodeGiven, "") << "no node: the quick-connect one";
  // Also covers the other spelling of a flag: two dashes, with the value after "=".
  EXPECT_EQ(configtool::Run(std::vector<std::string>{"-smoke", "--smoke-node=n2"}, held), 0);
  EXPECT_EQ(nodeGiven, "n2");
}

// A server named in place of the quick-connect one (as a WireGuard server, which a one-tap
// connect never picks, is reached; the test mode's service has no WireGuard engine, the demo
// connects one): the connect and both reports are that server's.
TEST_F(SmokeTest, TheNamedServerInPlaceOfTheQuickConnectOne) {
  dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2"});
  // The named server goes first, so the empty name that follows also shows that the earlier pick
  // is not remembered in the data folder.
  for (const std::string node : {"n2", ""}) {
    SCOPED_TRACE(node);
    fb_.ClearLog();
    Captured out;
    SmokeEnv e = env(out.file());
    e.node = node;
    base::Error err = runSmoke(1, e);
    ASSERT_FALSE(err) << err << "\n" << out.text();
    const std::string text = out.text();
    const std::vector<std::string> lines = base::Split(text.substr(0, text.size() - 1), "\n");
    ASSERT_EQ(lines.size(), 8u) << text;
    const std::string want = node.empty() ? "n1" : node;
    EXPECT_EQ(lines[5], fmt::format(R"({{"step":"connect","status":"pass","detail":"probe=true tried=1 node_id={0} )"
                                    R"(node_name={0}"}})",
                                    want));
    // Each report becomes the last part of its path and its node id, such as "connect n2". Log
    // order is kept, so the comparison also proves that the connect was reported before the
    // disconnect.
    std::vector<std::string> reported;
    for (const auto& r : fb_.Requests()) {
      if (r.method == "POST" && (r.path == dt::kConnectPath || r.path == dt::kDisconnectPath)) {
        reported.push_back(r.path.substr(r.path.rfind('/') + 1) + " " +
                           base::Parse(r.body).value().value("node_id", std::string()));
      }
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"connect " + want, "disconnect " + want}));
    EXPECT_EQ(serviceStatus(), "disconnected");
  }
}

TEST(KeepHostControlPlaneDirect, AddsTheRuleOnceAndSelectsGlobal) {
  auth::testing::TempDir dir;
  dt::TestAppOptions o;
  o.dataDir = dir.root() + "/data";
  auto app = dt::NewAppForTests(std::move(o));
  const auto ctx = base::Background();

  // No file yet: the defaults and the rule.
  ASSERT_FALSE(desktop::KeepHostControlPlaneDirect(ctx, *app));
  auto p = app->Preferences().LoadRoutingPreferences(ctx).value();
  EXPECT_EQ(p.Mode, "global");
  EXPECT_EQ(p.SelectedTemplateID, "bypass-cn");
  ASSERT_EQ(p.UserRules.size(), 1u);
  EXPECT_EQ(p.UserRules[0], desktop::hostControlPlaneRule());
  // Read from the file and not through the store, which pins the key names and the form on disk.
  auto raw = base::Parse(base::ReadFile(app->RoutingPath()).value()).value();
  EXPECT_EQ(raw["userRules"][0],
            (base::Json{{"type", "field"}, {"ip", {"168.63.129.16/32", "169.254.169.254/32"}}, {"outboundTag", "direct"}}))
      << raw.dump();

  // A user's choice: the rule after theirs, the template kept; a second call adds nothing.
  ASSERT_FALSE(app->Preferences().SaveRoutingPreferences(ctx, userChoice()));
  ASSERT_FALSE(desktop::KeepHostControlPlaneDirect(ctx, *app));
  ASSERT_FALSE(desktop::KeepHostControlPlaneDirect(ctx, *app));
  p = app->Preferences().LoadRoutingPreferences(ctx).value();
  EXPECT_EQ(p.Mode, "global");
  EXPECT_EQ(p.SelectedTemplateID, "builtin.smart-routing");
  ASSERT_EQ(p.UserRules.size(), 2u);
  EXPECT_EQ(p.UserRules[0], userChoice().UserRules[0]);
  EXPECT_EQ(p.UserRules[1], desktop::hostControlPlaneRule());

  // A file that does not decode: the load's error, and nothing written.
  ASSERT_FALSE(base::WriteFileAtomic(app->RoutingPath(), "{not json"));
  // Falling back to the defaults here would overwrite the user's file, so the error has to come
  // before any save.
  EXPECT_TRUE(desktop::KeepHostControlPlaneDirect(ctx, *app));
  EXPECT_EQ(base::ReadFile(app->RoutingPath()).value(), "{not json");
}

TEST(SmokeHold, ClampedAndWaitedOnTheGivenClock) {
  // Both sides of each bound: 1 and 30 pass unchanged, while 0 becomes 3 and 31 becomes 30.
  const std::vector<std::pair<int, int>> cases = {{0, 3}, {-5, 3}, {1, 1}, {3, 3}, {30, 30}, {31, 30}, {100, 30}};
  for (auto [given, want] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(smokeHold(given), std::chrono::seconds(want));
    base::FakeClock clock;
    auto done = std::async(std::launch::async, [&] { return clock.Sleep(base::Background(), smokeHold(given)); });
    // Waits until the sleeper is on the clock. If the clock moved before that, the sleep would be
    // counted from the later time and the two advances would not end it.
    clock.BlockUntil(1);
    // One millisecond short of the hold, so 2.999 s for a hold of 3 s; the next advance completes
    // it exactly.
    clock.Advance(std::chrono::seconds(want) - std::chrono::milliseconds(1));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "woke early";
    clock.Advance(std::chrono::milliseconds(1));
    // Real time, there only to let the other thread get scheduled; the hold itself runs on the
    // fake clock.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

TEST(SmokeNodeName, FirstNamedMatchTrimmedAndJoined) {
  // "b" comes first without a name, so the search has to go on to the next section; "c" has two
  // names and the earlier one counts. The \t is a JSON escape in this raw string and becomes a tab
  // when parsed.
  auto list = base::ParseOrdered(R"({"sections":[
      {"servers":[{"id":"a","name":"Alpha"},{"id":"b","name":""}]},
      {"servers":[{"id":"b","name":"  Frankfurt  am\tMain "},{"id":"c","name":"Later"}]},
      {"servers":[{"id":"c","name":"Not this"}]}]})")
                  .value();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "Alpha"}, {"b", "Frankfurt_am_Main"}, {"c", "Later"}, {"gone", "unknown"}, {"", "unknown"}};
  for (const auto& [id, want] : cases) EXPECT_EQ(smokeNodeName(id, list), want) << id;
  auto twoWords = base::ParseOrdered(R"({"sections":[{"servers":[{"id":"x","name":"Tokyo  East "}]}]})").value();
  EXPECT_EQ(smokeNodeName("x", twoWords), "Tokyo_East");
  // A list with no "sections" at all gives the fallback and not an error.
  EXPECT_EQ(smokeNodeName("x", base::OrderedJson::object()), "unknown");
}

}  // namespace
}  // namespace ormel::configtool
