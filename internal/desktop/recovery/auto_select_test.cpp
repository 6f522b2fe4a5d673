// Auto-select on the real App over the service program's pipe test mode and the fake backend:
// the plan's runs with their progress, results and activity records, the pre-probe's order, the
// prompt that repeated manual failures raise, and the refusal beside another VPN.

#include "internal/desktop/recovery/auto_select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/test_support.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::desktop::recovery {
namespace {

namespace dt = desktop::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kActivityPath = "/api/v1/client/activity";

// The pipe transport, counting each method's requests.
class CountingTransport final : public ipc::Transport {
 public:
  explicit CountingTransport(std::string sock) : inner_(std::move(sock)) {}
  base::Result<ipc::Response> RoundTrip(const base::Context& ctx, const ipc::Request& req) override {
    {
      std::lock_guard lk(mu_);
      ++counts_[req.method];
    }
    if (req.method == "StopTunnel" && failStops) return base::Fail(base::errors::New("pipe write failed"));
    if (req.method == "GetStatus" && failStatus) return base::Fail(base::errors::New("pipe not found"));
    return inner_.RoundTrip(ctx, req);
  }
  std::atomic<bool> failStops{false}, failStatus{false};
  int count(const std::string& method) {
    std::lock_guard lk(mu_);
    return counts_[method];
  }

 private:
  ipc::NamedPipeTransport inner_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// A list of servers of one category with an auto-select plan over them in list order.
std::string planBody(const std::vector<std::string>& ids, const std::string& category, base::Json plan) {
  base::Json servers = base::Json::array();
  base::Json candidates = base::Json::array();
  for (const auto& id : ids) {
    servers.push_back({{"id", id},
                       {"name", id},
                       {"country_code", "DE"},
                       {"protocols", {{{"protocol", "vless"}, {"node_id", id}, {"port", 443}, {"status", "online"}}}},
                       {"display",
                        {{"schema_version", 1},
                         {"category", category},
                         {"section_key", category == "free_shared" ? "free_shared_nodes" : "independent_nodes"}}}});
    candidates.push_back({{"node_id", id}, {"server_id", id}, {"country_code", "DE"}, {"display_name", "Auto " + id}});
  }
  base::Json p = {{"schema_version", 1},
                  {"pool", category == "free_shared" ? "free_shared" : "independent"},
                  {"total_budget_ms", 60000},
                  {"soft_notice_ms", 8000},
                  {"per_attempt_timeout_ms", 20000},
                  {"min_remaining_to_start_ms", 1000},
                  {"parallel_probe", {{"count", 2}, {"timeout_ms", 1500}}},
                  {"candidates", candidates}};
  p.update(plan);
  return base::Dump(base::Json{
      {"servers", servers},
      {"network_access", {{"allowed", true}, {"mode", "full"}, {"shared_nodes_allowed", true}}},
      {"auto_select", p}});
}

class AutoSelectTest : public ::testing::Test {
 protected:
  void start() {
    auto url = fb_.AddListener();
    ASSERT_TRUE(url) << url.error();
    dt::ServeConnect(fb_, registered_, connects_, ids_);
    serveList();
    fb_.On("GET", "/api/v1/client/config",
           tools::Reply::Json(200, R"({"feature_flags":{"auto_select_enabled":true,"free_shared_nodes_enabled":true}})"));
    fb_.On("POST", std::string(kActivityPath), tools::Reply::Json(200, "{}"));
    const std::string sock = dir_.root() + "/ormeld.sock";
    auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, dir_.root() + "/programdata");
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
    transport_ = std::make_shared<CountingTransport>(sock);

    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    o.clock = fake_ ? static_cast<const base::Clock*>(&clock_) : &base::RealClock();
    o.transport = transport_;
    // The device has a network: a failed attempt is the node's, not the network's.
    os_ = std::make_shared<platform::FakeNetworkStatusOS>();
    os_->SetConnectivity({.connected = true, .internet = true});
    o.networkSource = std::make_shared<networkstatus::SystemSource>(os_, *o.clock);
    o.hostNetwork = hostNetwork_;
    o.probeRunner = [this](const base::Context& ctx, const std::vector<std::string>&) {
      reachability::Result r;
      r.Passed = probe_(ctx);
      r.DistinctSuccess = r.Passed ? 2 : 0;
      return r;
    };
    o.install = [this](AppDeps& d) {
      if (hostNetwork_) {
        // On the host network: no service manager to ask, a direct address that counts its lookups.
        d.resolveDirectAddress = [this](const base::Context&) {
          ++directLookups_;
          return std::string();
        };
        connection::Install(d, connection::LiaisonPlatform{});
      } else {
        connection::Install(d);
      }
      d.seams.logNetworkFailure = [this](const base::Context&, const base::Error& e) {
        std::lock_guard lk(loggedMu_);
        logged_.push_back(e);
      };
      Install(d, [this](Recovery& r) { recovery_ = &r; });
    };
    if (fake_) driver_ = std::thread([this] { drive(); });
    app_ = dt::NewAppForTests(std::move(o));
    core_ = dynamic_cast<connection::Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
    ASSERT_NE(recovery_, nullptr);
    recovery_->autoSelect().setDetectOtherVPN([this](const base::Context&) { return otherVPN_(); });
    recovery_->autoSelect().setPreprobe([](const base::Context&, const std::string&, int) { return base::Error{}; });
    auto [session, err] = app_->EnsureSession(base::Background());
    ASSERT_FALSE(err) << err;
    (void)app_->RefreshAppConfig(base::Background());
    ASSERT_TRUE(app_->AppConfig()->Flags().AutoSelectEnabled);
  }
  void TearDown() override {
    if (app_) core_->Close();
    app_.reset();
    stopDriver_ = true;
    if (driver_.joinable()) driver_.join();
    service_.reset();
    fb_.Stop();
  }
  void serveList() { fb_.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, planBody(ids_, category_, plan_))); }
  // Time on the fake clock runs on while a test runs: the connect road's polls sleep on it.
  void drive() {
    while (!stopDriver_) {
      clock_.Advance(step_);
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  base::OrderedJson progress() { return core_->GetConnectProgress(); }
  // The activity records the backend got, once n arrived (they are sent by tasks of their own).
  std::vector<base::Json> activity(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (fb_.CountFor("POST", kActivityPath) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::vector<base::Json> out;
    for (const auto& r : fb_.RequestsFor("POST", kActivityPath)) out.push_back(base::Parse(r.body).value());
    return out;
  }
  // The ladder's run records in order: event, then trigger, level or exit type.
  std::vector<std::string> ladderRecords() {
    std::vector<std::string> out;
    auto text = base::ReadFile(app_->Diagnostics().Path());
    if (!text) return out;
    for (const auto& l : base::Split(*text, "\n")) {
      auto r = base::Parse(l);
      if (!r) continue;
      const std::string e = r->value("event", "");
      if (e != "ladder_start" && e != "ladder_level" && e != "ladder_exit") continue;
      std::string line = e;
      for (const char* k : {"trigger", "level", "type"})
        if ((*r)["fields"].contains(k)) line += " " + (*r)["fields"][k].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  bool fake_ = false;
  base::Duration step_ = milliseconds(20);
  std::atomic<bool> stopDriver_{false};
  std::thread driver_;
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::vector<std::string> ids_ = {"n1", "n2", "n3"};
  std::string category_ = "independent_free";
  base::Json plan_ = base::Json::object();
  std::function<bool(const base::Context&)> probe_ = [](const base::Context&) { return true; };
  std::function<bool()> otherVPN_ = [] { return false; };
  std::shared_ptr<platform::FakeNetworkStatusOS> os_;
  bool hostNetwork_ = false;
  std::atomic<int> directLookups_{0};
  std::mutex loggedMu_;
  std::vector<base::Error> logged_;  // guarded by loggedMu_
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service_;
  std::shared_ptr<CountingTransport> transport_;
  std::shared_ptr<App> app_;
  connection::Core* core_ = nullptr;
  Recovery* recovery_ = nullptr;
};

TEST_F(AutoSelectTest, ListRunMovesPastAFailingCandidateAndRecordsThePool) {
  std::atomic<int> probes{0};
  probe_ = [&](const base::Context&) { return ++probes > 1; };
  start();
  auto got = dt::CallBound(*app_, "ConnectAuto", {"list"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["status"], "connected");
  EXPECT_EQ((*got)["nodeId"], "n2");
  EXPECT_EQ((*got)["switched"], true);
  EXPECT_EQ((*got)["triedNodes"], 2);
  auto live = core_->live().current();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->AutoPool, "independent");
  EXPECT_EQ(live->Name, "Auto n2");
  const base::OrderedJson p = progress();
  EXPECT_EQ(p["phase"], "idle");
  EXPECT_EQ(p["autoSelect"], true);
  EXPECT_EQ(p["pool"], "independent");
  EXPECT_TRUE(app_->FailureMemory().IsRecent("n1")) << "the failed candidate stays out for ten minutes";

  const auto sent = activity(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (base::Json{{"event", "auto_select_connect_result"}, {"trigger", "list"},
                                 {"result", "success"}, {"variant", "independent"}}));
  EXPECT_TRUE(ladderRecords().empty()) << "a connected run begins no ladder run";
  EXPECT_EQ(dt::CallBound(*app_, "GetConnectionMode", base::Json::array())->value("autoSelectAvailable", false), true);
}

// A person connects automatically while the network watcher's reconnect of the paused pool is
// still trying: the pause ends, its try gives way, and the person's run connects instead of
// being refused as a connect already in progress; no later poll starts the paused try again.
TEST_F(AutoSelectTest, AnAutoConnectDuringANetworkReconnectEndsThePauseAndConnects) {
  ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
  ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/data/desktop-settings.json",
                                     R"({"keepConnectedEnabled":false,"keepConnectedExplicit":true})"));
  // Armed, the next probe (the reconnect's) holds until its run ends.
  std::atomic<bool> armed{false};
  std::atomic<int> held{0};
  probe_ = [&](const base::Context& ctx) {
    if (!armed.exchange(false)) return true;
    ++held;
    ctx.Done().Wait();
    return false;
  };
  start();
  auto first = dt::CallBound(*app_, "ConnectAuto", {"list"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(core_->live().current()->AutoPool, "independent");
  auto wait = [](const std::function<bool()>& done) { return testing::WaitOnRealClock(done, seconds(30)); };

  os_->SetConnectivity({});
  os_->FireChange();
  ASSERT_TRUE(wait([&] {
    return core_->network().pausedNode() == "n1" && !core_->network().pausing() && !core_->live().current();
  })) << "no pause";
  armed = true;
  os_->SetConnectivity({.connected = true, .internet = true});
  os_->FireChange();
  ASSERT_TRUE(wait([&] { return held.load() == 1; })) << "no reconnect tried";
  ASSERT_TRUE(core_->network().retrying());

  auto mine = dt::CallBound(*app_, "ConnectAuto", {"list"});
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ((*mine)["status"], "connected");
  EXPECT_EQ(core_->network().pausedNode(), "");
  ASSERT_TRUE(wait([&] { return !core_->network().retrying(); }));
  const int starts = transport_->count("StartTunnel");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dt::CallBound(*app_, "GetNetworkStatus", base::Json::array()).value()["code"], "");
  EXPECT_EQ(transport_->count("StartTunnel"), starts);
  EXPECT_EQ(held.load(), 1);
  ASSERT_TRUE(core_->live().current());
  EXPECT_EQ(core_->live().current()->AutoPool, "independent");
}

// A plan's budget and attempt limit far beyond any time a clock can hold read as the longest
// time, not as a wrapped one: the run connects.
class AutoSelectHugePlanTest : public AutoSelectTest {
 protected:
  AutoSelectHugePlanTest() {
    plan_ = {{"total_budget_ms", 9'300'000'000'000LL}, {"per_attempt_timeout_ms", 9'300'000'000'000LL},
             {"soft_notice_ms", 9'300'000'000'000LL}};
  }
};

TEST_F(AutoSelectHugePlanTest, BudgetsBeyondTheClocksRangeSaturate) {
  start();
  auto got = dt::CallBound(*app_, "ConnectAuto", {"list"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["nodeId"], "n1");
  EXPECT_EQ(progress()["softNotice"], false);
}

TEST_F(AutoSelectTest, UnusablePlansAndBusyRuns) {
  plan_ = {{"schema_version", 2}};
  start();
  // No usable plan and no pool required: the quick-connect node is connected as a plain node.
  auto quick = dt::CallBound(*app_, "ConnectAuto", {"anything"});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ((*quick)["status"], "connected");
  EXPECT_TRUE(core_->live().current()->AutoPool.empty());
  EXPECT_EQ(activity(0).size(), 0u) << "a plain node connect is no auto-select result";

  auto pooled = recovery_->autoSelect().connectAutoPool(base::Background(), "auto_reconnect", "independent");
  EXPECT_EQ(translate(pooled.second).MessageText, "auto selection pool unavailable");
  auto reconnect = dt::CallBound(*app_, "ConnectAuto", {"auto_reconnect"});
  EXPECT_EQ(dt::AppErrorOf(reconnect).MessageText, "automatic reconnect requires original pool");

  base::TryLockGuard held(core_->connectRunLock());
  auto busy = dt::CallBound(*app_, "ConnectAuto", {"list"});
  EXPECT_EQ(dt::AppErrorOf(busy).MessageText, "connection already in progress");
}

TEST_F(AutoSelectTest, AnotherVPNRefusesBothConnectsBeforeAnyTunnelStarts) {
  otherVPN_ = [] { return true; };
  start();
  for (const char* op : {"ConnectNode", "ConnectAuto"}) {
    SCOPED_TRACE(op);
    auto got = dt::CallBound(*app_, op, {std::string_view(op) == "ConnectNode" ? "n1" : "list"});
    const AppError a = dt::AppErrorOf(got);
    EXPECT_EQ(a.Kind, "probe_failed");
    EXPECT_TRUE(a.OtherVPN);
    EXPECT_TRUE(a.Retryable);
    EXPECT_EQ(progress()["phase"], "failed");
  }
  EXPECT_EQ(transport_->count("StartTunnel"), 0);
  EXPECT_EQ(connects_.load(), 0);
}

TEST_F(AutoSelectTest, TwoFailedManualConnectsRaiseThePromptAndAcceptConnectsInModeAuto) {
  std::atomic<bool> pass{false};
  probe_ = [&](const base::Context&) { return pass.load(); };
  ids_ = {"n1"};
  start();
  ASSERT_TRUE(dt::CallBound(*app_, "SetConnectionMode", {"manual", "n1"}));
  for (int i = 0; i < 2; ++i) {
    auto failed = dt::CallBound(*app_, "ConnectNode", {"n1"});
    EXPECT_EQ(dt::AppErrorOf(failed).Kind, "probe_failed");
    app_->FailureMemory().Clear();
  }
  EXPECT_EQ(progress()["promptAutoSelect"], true);
  // After each failure the ladder tries the plan's pool too ("auto_reconnect"); the prompt's
  // own records are the others.
  auto own = [&](size_t n) {
    std::vector<base::Json> out;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    do {
      out.clear();
      for (auto& e : activity(0)) {
        if (e["trigger"] != "auto_reconnect") out.push_back(e);
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  };
  const auto shown = own(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (base::Json{{"event", "auto_select_prompt_shown"}, {"trigger", "manual_failures"},
                                  {"result", ""}, {"variant", "independent"}}));

  pass = true;
  auto accepted = dt::CallBound(*app_, "RespondAutoSelectPrompt", {true});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ((*accepted)["status"], "connected");
  EXPECT_EQ(progress()["promptAutoSelect"], false);
  auto mode = dt::CallBound(*app_, "GetConnectionMode", base::Json::array());
  EXPECT_EQ((*mode)["mode"], "auto");
  EXPECT_EQ(core_->live().current()->AutoPool, "independent");
  const auto sent = own(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["event"], "auto_select_prompt_result");
  EXPECT_EQ(sent[1]["result"], "accepted");
  EXPECT_EQ(sent[2]["trigger"], "failure_prompt");
  EXPECT_EQ(sent[2]["result"], "success");
}

TEST_F(AutoSelectTest, AUserDisconnectEndsTheRunAsCancelled) {
  base::Signal probing;
  probe_ = [&](const base::Context& ctx) {
    probing.Fire();
    ctx.Done().Wait();
    return false;
  };
  start();
  std::thread stopper([&] {
    probing.Wait();
    (void)dt::CallBound(*app_, "StopTunnel", {"user"});
  });
  auto got = dt::CallBound(*app_, "ConnectAuto", {"list"});
  stopper.join();
  EXPECT_EQ(dt::AppErrorOf(got).Kind, "cancelled");
  const base::OrderedJson p = progress();
  EXPECT_EQ(p["phase"], "idle");
  EXPECT_EQ(p["autoSelect"], false);
  const auto sent = activity(1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["result"], "cancelled");
  EXPECT_FALSE(app_->FailureMemory().IsRecent("n1")) << "a cancelled attempt is no failure of the node";
}

TEST_F(AutoSelectTest, AnOfflineNodeRefreshesThePlanOnlyForTheSamePool) {
  ids_ = {"n1", "n2", "n3", "n4"};
  start();
  // Each run's own fetch gets the plan n1..n4; a later fetch gets the refreshed plan.
  std::atomic<int> fetches{0};
  std::string refreshed;
  fb_.OnRequest("GET", std::string(dt::kServersPath), [&](const tools::LoggedRequest&) {
    return tools::Reply::Json(200, ++fetches == 1 ? planBody(ids_, category_, plan_) : refreshed);
  });
  fb_.On("GET", dt::configPathOf("n1"),
         tools::Reply::Json(503, R"({"code":"external_node_offline","message":"node offline"})"));

  // Another pool in the refreshed plan is not taken: the walk goes on with the old batch.
  auto other = base::Parse(planBody(ids_, category_, plan_)).value();
  other["auto_select"]["pool"] = "free_shared";
  refreshed = base::Dump(other);
  auto got = recovery_->autoSelect().connectAutoPool(base::Background(), "list", "");
  ASSERT_FALSE(got.second) << got.second;
  EXPECT_EQ(got.first.NodeID, "n2");
  EXPECT_EQ(got.first.TriedNodes, 2);
  EXPECT_GE(fetches.load(), 2);
  ASSERT_TRUE(dt::CallBound(*app_, "StopTunnel", {"user"}));

  // The same pool: its candidates replace the rest of the run, n1 stays tried.
  app_->FailureMemory().Clear();
  fetches = 0;
  refreshed = planBody({"n4", "n1", "n3"}, category_, plan_);
  got = recovery_->autoSelect().connectAutoPool(base::Background(), "list", "");
  ASSERT_FALSE(got.second) << got.second;
  EXPECT_EQ(got.first.NodeID, "n4");
  EXPECT_EQ(got.first.TriedNodes, 2);
}

// Level S2 of the ladder over the plan's pool: the run is an automatic reconnect that tells the
// ladder what it took and counts its switch; it neither begins nor ends a ladder run. A pool the
// plan does not serve gives the level no candidate.
TEST_F(AutoSelectTest, LadderLevelS2ConnectsThroughThePlansPool) {
  std::atomic<int> probes{0};
  probe_ = [&](const base::Context&) { return ++probes > 1; };
  ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
  ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/data/desktop-settings.json",
                                     R"({"keepConnectedEnabled":true,"keepConnectedExplicit":true})"));
  start();
  fb_.On("GET", "/api/v1/client/config",
         tools::Reply::Json(
             200, R"({"feature_flags":{"auto_select_enabled":true,"free_shared_nodes_enabled":true,"keep_connected_enabled":true}})"));
  (void)app_->RefreshAppConfig(base::Background());
  ASSERT_TRUE(app_->AppConfig()->Flags().KeepConnectedEnabled);
  auto [snap, snapErr] = app_->Servers().snapshot(base::Background(), true);
  ASSERT_TRUE(snap) << snapErr;
  const int switches = recovery_->keepConnected().record().count;
  const uint64_t id = recovery_->ladderBegin("initial_connect", kLevelS1, {.AutoPool = "independent"});

  {
    // The ladder holds the connect-run lock around its levels.
    base::TryLockGuard held(core_->connectRunLock());
    auto [result, err] = recovery_->ladderS2(base::Background(), id, *snap, false, "independent", {});
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(result.NodeID, "n2");
    EXPECT_EQ(result.TriedNodes, 2);
    EXPECT_TRUE(result.Switched);
  }
  EXPECT_EQ(core_->live().current()->AutoPool, "independent");
  EXPECT_TRUE(recovery_->ladder().triedSet(id).contains("n2"));
  EXPECT_EQ(recovery_->keepConnected().record().count, switches + 1) << "one switch past the failed n1";
  const RunSnapshot run = recovery_->ladder().snapshot();
  EXPECT_TRUE(run.Active) << "the ladder's own run goes on: its caller ends it";
  EXPECT_EQ(run.Level, kLevelS2);
  const auto picks = dt::DiagnosticRecords(*app_, "candidate_pick");
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0]["fields"], (base::Json{{"ladder_id", id}, {"source", "auto_select"}, {"pool", "independent"}}));
  const auto results = dt::DiagnosticRecords(*app_, "candidate_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["fields"]["node_id"], "n2");
  EXPECT_EQ(results[0]["fields"]["result"], "connected");
  const auto sent = activity(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["trigger"], "auto_reconnect");
  EXPECT_EQ(sent[0]["result"], "success");
  EXPECT_EQ(dt::DiagnosticRecords(*app_, "ladder_start").size(), 1u);
  ASSERT_TRUE(dt::CallBound(*app_, "StopTunnel", {"user"}));

  // The plan serves "independent" only.
  const int starts = transport_->count("StartTunnel");
  base::TryLockGuard held(core_->connectRunLock());
  auto [none, noneErr] = recovery_->ladderS2(base::Background(), id, *snap, false, "free_shared", {});
  EXPECT_TRUE(base::errors::Is(noneErr, errRecoveryLadderNoCandidate)) << noneErr;
  EXPECT_EQ(transport_->count("StartTunnel"), starts);
  EXPECT_EQ(dt::DiagnosticRecords(*app_, "candidate_pick").size(), 1u);
}

// The backend network check's failure ends the run at once and goes to the network-failure log
// (which keeps the network verdicts among what it is handed).
TEST_F(AutoSelectTest, TheNetworkChecksFailureIsLoggedAndEndsTheRun) {
  start();
  {
    std::lock_guard lk(loggedMu_);
    logged_.clear();
  }
  const size_t fetches = fb_.CountFor("GET", dt::kServersPath);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto got = recovery_->autoSelect().runAutoPool(ctx, "list", "");
  EXPECT_EQ(translate(got.second).Kind, "cancelled");
  {
    std::lock_guard lk(loggedMu_);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_TRUE(base::errors::Is(logged_[0], base::Canceled)) << logged_[0];
  }
  EXPECT_EQ(progress()["autoSelect"], false) << "no run began";
  EXPECT_EQ(fb_.CountFor("GET", dt::kServersPath), fetches) << "no server list fetched";
}

// On the host network: the service is asked before anything else, and the host facts of the
// proxy-core document are read once for all of a run's candidates.
class AutoSelectHostTest : public AutoSelectTest {
 protected:
  AutoSelectHostTest() { hostNetwork_ = true; }
  // The machine-wide folder the host facts read is the test's own.
  void SetUp() override { ::setenv("ORMEL_PROGRAMDATA_DIR", (dir_.root() + "/machine").c_str(), 1); }
  void TearDown() override {
    AutoSelectTest::TearDown();
    ::unsetenv("ORMEL_PROGRAMDATA_DIR");
  }
};

TEST_F(AutoSelectHostTest, TheServiceIsAskedFirstAndTheHostFactsAreReadOncePerRun) {
  std::atomic<int> probes{0};
  probe_ = [&](const base::Context&) { return ++probes > 2; };
  start();
  // Not answering and not starting: the run ends before anything of it is asked or shown.
  transport_->failStatus = true;
  const size_t requests = fb_.Requests().size();
  auto down = dt::CallBound(*app_, "ConnectAuto", {"list"});
  EXPECT_EQ(dt::AppErrorOf(down).Code, "LOCAL_SERVICE_UNAVAILABLE");
  EXPECT_EQ(fb_.Requests().size(), requests) << "no backend call";
  EXPECT_EQ(progress()["autoSelect"], false);
  EXPECT_EQ(directLookups_.load(), 0);

  transport_->failStatus = false;
  auto got = dt::CallBound(*app_, "ConnectAuto", {"list"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["nodeId"], "n3");
  EXPECT_EQ((*got)["triedNodes"], 3);
  EXPECT_EQ(directLookups_.load(), 1) << "one read for three candidates";
}

api::AutoSelectCandidate candidate(std::string id, bool probed) {
  api::AutoSelectCandidate c;
  c.NodeID = std::move(id);
  if (probed) c.Probe = api::AutoSelectProbe{.Host = c.NodeID + ".probe.test", .Port = 443};
  return c;
}

std::vector<std::string> idsOf(const std::vector<api::AutoSelectCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.NodeID);
  return out;
}

TEST_F(AutoSelectTest, ABatchIsOrderedByTheProbesThatAnsweredFirst) {
  start();
  struct Row {
    const char* name;
    std::vector<std::string> finishing;  // probes in the order they complete
    std::set<std::string> failing;
    std::vector<std::string> order;
  };
  const std::vector<Row> rows = {
      {"C answers before A", {"C", "A"}, {}, {"C", "A", "B"}},
      {"A answers before C", {"A", "C"}, {}, {"A", "C", "B"}},
      {"a failed probe still goes, after the good ones", {"A", "C"}, {"A"}, {"C", "A", "B"}},
      {"every probe fails: batch order", {"C", "A"}, {"A", "C"}, {"A", "B", "C"}},
  };
  // With two probes to a batch, A (probe), B (none), C (probe) make the batch; D waits.
  const std::vector<api::AutoSelectCandidate> batch = {candidate("A", true), candidate("B", false), candidate("C", true)};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::mutex mu;
    std::map<std::string, base::Signal> release = {{"A", {}}, {"C", {}}};
    std::atomic<int> started{0};
    recovery_->autoSelect().setPreprobe([&](const base::Context& ctx, const std::string& host, int port) -> base::Error {
      EXPECT_EQ(port, 443);
      const std::string id = host.substr(0, 1);
      ++started;
      (void)base::Signal::WaitAny({ctx.Done(), release.at(id)});
      return r.failing.contains(id) ? base::errors::New("no TLS server") : base::Error{};
    });
    std::vector<api::AutoSelectCandidate> got;
    std::thread caller([&] { got = recovery_->autoSelect().probeBatch(base::Background(), batch, seconds(30)); });
    while (started < 2) std::this_thread::sleep_for(milliseconds(1));
    for (const auto& id : r.finishing) {
      release.at(id).Fire();
      std::this_thread::sleep_for(milliseconds(50));  // the first one's answer is in before the next
    }
    caller.join();
    EXPECT_EQ(idsOf(got), r.order);
  }

  // No probe at all: plan order, at once. The caller's end stops the wait; a late probe harms
  // nothing.
  EXPECT_EQ(idsOf(recovery_->autoSelect().probeBatch(base::Background(), {candidate("B", false), candidate("D", false)},
                                                     seconds(30))),
            (std::vector<std::string>{"B", "D"}));
  base::Signal late;
  // Held by copy: the late task outlives this test's locals.
  recovery_->autoSelect().setPreprobe([late](const base::Context&, const std::string&, int) {
    late.Wait();
    return base::Error{};
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  EXPECT_EQ(idsOf(recovery_->autoSelect().probeBatch(ctx, batch, seconds(30))), (std::vector<std::string>{"A", "B", "C"}));
  canceller.join();
  late.Fire();
}

TEST(DirectTLSProbeTest, AnyTLSServerAnswersAndNothingElseDoes) {
  auto ca = tools::TestCA::New();
  ASSERT_TRUE(ca) << ca.error();
  // A certificate for another name, signed by nobody the probe knows: still an answer.
  tools::CertOptions name;
  name.dns_names = {"elsewhere.example"};
  auto leaf = ca->Issue(name);
  ASSERT_TRUE(leaf) << leaf.error();
  tools::FakeBackend fb;
  tools::ListenerOptions tlsOptions;
  tlsOptions.cert_chain_pem = leaf->cert_pem;
  tlsOptions.key_pem = leaf->key_pem;
  auto tls = fb.AddListener(tlsOptions);
  ASSERT_TRUE(tls) << tls.error();
  auto plain = fb.AddListener();
  ASSERT_TRUE(plain) << plain.error();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(10));
  EXPECT_FALSE(directTLSProbe(ctx, "127.0.0.1", fb.Port(0)));
  const base::Error notTLS = directTLSProbe(ctx, "127.0.0.1", fb.Port(1));
  EXPECT_TRUE(notTLS);
  EXPECT_NE(notTLS.Message().find("tls probe 127.0.0.1:"), std::string::npos) << notTLS;
  fb.StopListener(1);
  EXPECT_TRUE(directTLSProbe(ctx, "127.0.0.1", fb.Port(1))) << "a closed port";
  cancel();
  EXPECT_TRUE(directTLSProbe(ctx, "127.0.0.1", fb.Port(0))) << "an ended context";
  EXPECT_EQ(fb.Requests().size(), 0u) << "the probe sends no request";
}

// A plan whose candidates all fail, on the fake clock: the budget runs out.
class AutoSelectBudgetTest : public AutoSelectTest {
 protected:
  AutoSelectBudgetTest() {
    fake_ = true;
    ids_ = {"f1", "f2", "f3", "f4", "f5", "f6"};
    category_ = "free_shared";
    plan_ = {{"total_budget_ms", 20000}, {"per_attempt_timeout_ms", 19000}, {"min_remaining_to_start_ms", 5000}};
    // Slow enough that a loaded machine's start polls stay well inside an attempt's limit.
    step_ = milliseconds(5);
    // A failing probe takes its time.
    probe_ = [this](const base::Context&) {
      clock_.Advance(seconds(8));
      return false;
    };
  }
};

TEST_F(AutoSelectBudgetTest, ASpentBudgetFailsAndOnlyAUserRunGoesUpTheLadder) {
  start();
  auto got = dt::CallBound(*app_, "ConnectAuto", {"list"});
  const AppError a = dt::AppErrorOf(got);
  EXPECT_EQ(a.Kind, "probe_failed");
  EXPECT_EQ(a.MessageText, "暂时无法连接免费线路，请稍后重试，或使用 VIP 线路。");
  EXPECT_TRUE(a.Retryable);
  EXPECT_GE(a.TriedNodes, 1);
  EXPECT_LE(a.TriedNodes, 2) << "no attempt starts with less than 5 s left";
  const base::OrderedJson p = progress();
  EXPECT_EQ(p["phase"], "failed");
  EXPECT_EQ(p["autoSelect"], true);
  EXPECT_EQ(p["pool"], "free_shared");
  EXPECT_EQ(p["triedNodes"], a.TriedNodes);
  auto sent = activity(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["result"], "failed");
  EXPECT_EQ(sent[0]["variant"], "free_shared");
  EXPECT_EQ(ladderRecords(), (std::vector<std::string>{"ladder_start initial_connect", "ladder_level S2",
                                                       "ladder_exit S2 escalate:S3", "ladder_level S3"}));

  // An automatic reconnect never touches the ladder.
  ASSERT_TRUE(recovery_->ladderFinish(0, "superseded").second);
  app_->FailureMemory().Clear();
  const size_t before = ladderRecords().size();
  auto again = recovery_->autoSelect().connectAutoPool(base::Background(), "auto_reconnect", "free_shared");
  EXPECT_EQ(translate(again.second).Kind, "probe_failed");
  EXPECT_EQ(ladderRecords().size(), before);
  sent = activity(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["trigger"], "auto_reconnect");
}

// The minimum left equals the whole budget: once any time has passed inside the run, no pass
// starts.
class AutoSelectNoTimeTest : public AutoSelectBudgetTest {
 protected:
  AutoSelectNoTimeTest() {
    step_ = base::Duration(0);
    plan_ = {{"total_budget_ms", 20000}, {"min_remaining_to_start_ms", 20000}};
  }
};

TEST_F(AutoSelectNoTimeTest, NoPassStartsAndNothingIsTried) {
  start();
  // The other-VPN check, a step of the run before its first pass, takes a moment.
  otherVPN_ = [this] {
    clock_.Advance(milliseconds(1));
    return false;
  };
  auto got = recovery_->autoSelect().connectAutoPool(base::Background(), "auto_reconnect", "free_shared");
  const AppError a = translate(got.second);
  EXPECT_EQ(a.Kind, "probe_failed");
  EXPECT_EQ(a.TriedNodes, 0);
  EXPECT_EQ(transport_->count("StartTunnel"), 0);
}

// A candidate whose tunnel cannot be stopped, on the fake clock: the service's clean-up does not
// settle within the run.
class AutoSelectCleanupTest : public AutoSelectTest {
 protected:
  AutoSelectCleanupTest() {
    fake_ = true;
    step_ = milliseconds(100);
    // Budgets far beyond the clean-up waits: only those may end the run.
    plan_ = {{"total_budget_ms", 3600000}, {"soft_notice_ms", 60000}, {"per_attempt_timeout_ms", 1800000}};
    probe_ = [](const base::Context&) { return false; };
  }
  // The progress phase once it is no longer "connecting", at most 60 s of real time.
  std::string phaseAfterConnecting() {
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (progress()["phase"] == "connecting" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return progress()["phase"];
  }
};

TEST_F(AutoSelectCleanupTest, ACleanupErrorShowsConnectingThenFailedSettledOrNot) {
  start();
  for (bool settles : {false, true}) {
    SCOPED_TRACE(settles ? "settles later" : "never settles");
    app_->FailureMemory().Clear();
    transport_->failStops = true;
    auto got = recovery_->autoSelect().connectAutoPool(base::Background(), "auto_reconnect", "independent");
    EXPECT_TRUE(base::errors::Is(got.second, connection::ErrCleanupIncomplete)) << got.second;
    EXPECT_EQ(got.first.TriedNodes, 0);
    EXPECT_EQ(transport_->count("StartTunnel"), settles ? 2 : 1) << "no further candidate starts";
    const base::OrderedJson p = progress();
    EXPECT_EQ(p["phase"], "connecting");
    EXPECT_EQ(p["autoSelect"], true);
    EXPECT_TRUE(core_->connectInProgress());
    transport_->failStops = false;
    if (settles) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(10));
      ASSERT_TRUE(app_->IPC().StopTunnel(ctx, {.attemptId = "", .reason = "test"}));
      cancel();
    }
    EXPECT_EQ(phaseAfterConnecting(), "failed");
    EXPECT_EQ(progress()["triedNodes"], 1);
    EXPECT_FALSE(core_->connectInProgress()) << "the watchdog may guard again";
    if (!settles) {
      // The tunnel the run could not stop goes before the next run.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(10));
      ASSERT_TRUE(app_->IPC().StopTunnel(ctx, {.attemptId = "", .reason = "test"}));
      cancel();
    }
  }
}

}  // namespace
}  // namespace ormel::desktop::recovery
