// The connection core against the service program's pipe test mode (its mock engine) and the
// fake backend on HTTPS.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <random>

#include <fmt/format.h>

#include "internal/app/preferences_store.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/server_list.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using std::chrono::seconds;

// A tunnel probe that passes, or waits for its gate (or the run's end) while held.
class ProbeGate {
 public:
  ProbeRunner runner() {
    return [this](const base::Context& ctx, const std::vector<std::string>&) {
      reachability::Result r;
      {
        std::unique_lock lk(mu_);
        ++started_;
        cv_.notify_all();
        if (hold_) {
          base::Signal gate = gate_;
          lk.unlock();
          base::Signal::WaitAny({gate, ctx.Done()});
        }
      }
      r.Passed = !ctx.Err();
      r.DistinctSuccess = r.Passed ? 3 : 0;
      return r;
    };
  }
  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
    gate_ = base::Signal();
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    gate_.Fire();
  }
  bool waitStarted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, seconds(30), [&] { return started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool hold_ = false;
  base::Signal gate_;
};

// The pipe to the service, where a held method reaches the service only once released or
// after its delay, whatever its caller does meanwhile: as a service that took the line and
// waits for its runtime before it acts. The caller sees what the pipe shows it, a cancellation
// or a service that did not answer in time.
class HeldTransport final : public ipc::Transport {
 public:
  explicit HeldTransport(std::string sock) : inner_(std::make_shared<ipc::NamedPipeTransport>(std::move(sock))) {}
  ~HeldTransport() override {
    release();
    drain();
  }
  // Waits until every held request reached the service and was answered.
  void drain() {
    std::vector<std::thread> late;
    {
      std::lock_guard lk(mu_);
      late.swap(late_);
    }
    for (auto& t : late) t.join();
  }
  // The method's next requests (with that stop reason, when one is given) wait for release, or
  // for delay when it is above zero.
  void hold(std::string method, base::Duration delay = base::Duration::zero(), std::string reason = "") {
    std::lock_guard lk(mu_);
    method_ = std::move(method);
    reason_ = std::move(reason);
    delay_ = delay;
    gate_ = base::Signal();
  }
  void release() {
    std::lock_guard lk(mu_);
    method_.clear();
    gate_.Fire();
  }
  size_t heldCalls() const {
    std::lock_guard lk(mu_);
    return heldCalls_;
  }

  base::Result<ipc::Response> RoundTrip(const base::Context& ctx, const ipc::Request& req) override {
    base::Signal gate;
    base::Duration delay;
    {
      std::lock_guard lk(mu_);
      const bool matches = !method_.empty() && req.method == method_ &&
                           (reason_.empty() || (req.params && req.params->value("reason", "") == reason_));
      if (!matches) return inner_->RoundTrip(ctx, req);
      ++heldCalls_;
      gate = gate_;
      delay = delay_;
    }
    auto answer = std::make_shared<std::optional<base::Result<ipc::Response>>>();
    base::Signal answered;
    {
      std::lock_guard lk(mu_);
      late_.emplace_back([this, req, gate, delay, answer, answered]() mutable {
        if (delay > base::Duration::zero()) {
          (void)base::RealClock().Sleep(base::Background(), delay);
        } else {
          gate.Wait();
        }
        *answer = inner_->RoundTrip(base::Background(), req);
        answered.Fire();
      });
    }
    base::Signal::WaitAny({answered, ctx.Done()});
    if (!answered.Fired()) return base::Fail(ipc::serviceTransportError(ctx.Err()));
    return **answer;
  }

 private:
  std::shared_ptr<ipc::NamedPipeTransport> inner_;
  mutable std::mutex mu_;
  std::string method_, reason_;
  base::Duration delay_{};
  base::Signal gate_;
  size_t heldCalls_ = 0;
  std::vector<std::thread> late_;
};

class RealServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = tools::TestCA::New();
    ASSERT_TRUE(ca) << ca.error();
    tools::CertOptions co;
    co.ip_addresses = {"127.0.0.1"};
    auto leaf = ca->Issue(co);
    ASSERT_TRUE(leaf) << leaf.error();
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    auto url = fb_.AddListener(lo);
    ASSERT_TRUE(url) << url.error();
    ASSERT_EQ(url->rfind("https://", 0), 0u);
    dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2"});
    caPEM_ = ca->CertPEM();
    url_ = *url;
  }
  void TearDown() override {
    probe_.release();
    app_.reset();
    service_.reset();
    fb_.Stop();
  }

  void startService() {
    sock_ = dir_.root() + "/ormeld.sock";
    auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock_, dir_.root() + "/programdata");
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
  }
  void startApp(bool withService = true) {
    if (withService) startService();
    buildApp(withService);
  }
  // A desktop program over the running service (another run of the program).
  void buildApp(bool withService = true) {
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {url_};
    o.caPEM = caPEM_;
    if (withService) {
      held_ = std::make_shared<HeldTransport>(sock_);
      o.transport = held_;
    }
    o.probeRunner = probe_.runner();
    o.install = [](AppDeps& d) { Install(d); };
    app_ = dt::NewAppForTests(std::move(o));
    core_ = dynamic_cast<Core*>(app_->Connection());
  }
  // A tunnel started over the pipe by another client than the desktop program.
  void rawStart() {
    ipc::Client raw(std::make_shared<ipc::NamedPipeTransport>(sock_));
    ipc::StartTunnelParams p;
    p.configJson = R"({"outbounds":[{"tag":"proxy","settings":{"vnext":[{"address":"127.0.0.1","port":9}]}}]})";
    p.nodeId = "raw-node";
    ASSERT_TRUE(raw.StartTunnel(base::Background(), p));
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto st = raw.GetStatus(base::Background());
      if (st && st->status == "connected") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the raw tunnel never connected";
  }
  std::string serviceStatus() {
    auto st = app_->IPC().GetStatus(base::Background());
    return st ? st->status : "unreachable";
  }
  std::string orphanCheck(std::string_view trigger) {
    return call("CheckOrphanTunnel", {trigger}).value()["state"];
  }
  size_t tunnelRecords(std::string_view event, std::string_view result) {
    size_t n = 0;
    for (const auto& r : dt::DiagnosticRecords(*app_, event)) n += r["fields"].value("result", "") == result;
    return n;
  }
  base::Result<base::OrderedJson> call(std::string_view op, const base::Json& args) {
    return dt::CallBound(*app_, op, args);
  }
  AppError appError(const base::Result<base::OrderedJson>& r) {
    EXPECT_FALSE(r.has_value());
    return dt::AppErrorOf(r);
  }

  // A free shared server beside n1 and n2, reported before its start.
  void serveFreeShared() {
    fb_.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{"free_shared_nodes_enabled":true}})"));
    fb_.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, dt::serversWithFreeSharedBody({"n1", "n2"})));
    fb_.On("GET", dt::configPathOf("fs1"), tools::Reply::Json(200, dt::connectConfigBody("fs1")));
  }
  // Waits on the real clock for pred, at most 30 s.
  bool eventually(const std::function<bool()>& pred) {
    const base::Time until = base::RealClock().Now().Add(seconds(30));
    while (!pred()) {
      if (!base::RealClock().Now().Before(until)) return false;
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
    }
    return true;
  }
  // Waits until the pending disconnect queue is empty, at most 30 s.
  bool queueEmpties() {
    return eventually([&] { return core_->pendingDisconnectCount() == 0; });
  }
  std::string progressPhase() { return call("GetConnectProgress", base::Json::array()).value()["phase"]; }
  std::vector<base::Json> disconnects(size_t n) { return dt::DisconnectReports(fb_, n); }
  std::string activeFile() {
    auto t = base::ReadFile(app_->ActiveConnectionPath());
    return t ? *t : "";
  }

  auth::testing::TempDir dir_;
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::string url_, caPEM_, sock_;
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service_;
  ProbeGate probe_;
  std::shared_ptr<HeldTransport> held_;
  std::shared_ptr<App> app_;
  Core* core_ = nullptr;
};

TEST_F(RealServiceTest, ConnectAndDisconnectFromTheWindow) {
  startApp();
  auto r = call("ConnectNode", {"n1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], "connected");
  EXPECT_EQ((*r)["nodeId"], "n1");
  EXPECT_EQ((*r)["probePassed"], true);
  EXPECT_EQ((*r)["triedNodes"], 1);
  EXPECT_EQ(progressPhase(), "idle");

  // The independent server is reported once the tunnel carried traffic, after the start.
  ASSERT_EQ(fb_.CountFor("POST", dt::kConnectPath), 1u);
  auto live = base::Parse(activeFile());
  ASSERT_TRUE(live) << activeFile();
  EXPECT_EQ((*live)["connectionId"], "conn-1");
  EXPECT_EQ((*live)["nodeId"], "n1");
  auto st = app_->IPC().GetStatus(base::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, "connected");
  auto current = call("GetCurrentConnection", base::Json::array());
  EXPECT_EQ((*current)["nodeId"], "n1");

  auto stopped = call("StopTunnel", {"user"});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["status"], "disconnected");
  auto reports = disconnects(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["disconnect_reason"], "user");
  EXPECT_EQ(reports[0]["connection_id"], "conn-1");
  EXPECT_EQ(reports[0]["bytes_sent"], (*stopped)["stats"]["bytesSent"]);
  EXPECT_EQ(reports[0]["bytes_recv"], (*stopped)["stats"]["bytesRecv"]);
  EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
  EXPECT_TRUE(base::Exists(app_->DataDir() + "/user-disconnected"));
  EXPECT_EQ(progressPhase(), "idle");
  EXPECT_EQ(app_->IPC().GetStatus(base::Background())->status, "disconnected");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), 1u) << "one report per disconnect";
}

TEST_F(RealServiceTest, SecondConnectIsBusyAndAStopDuringTheProbeCancels) {
  startApp();
  probe_.hold();
  auto first = std::async(std::launch::async, [&] { return call("ConnectNode", {"n1"}); });
  ASSERT_TRUE(probe_.waitStarted(1));
  EXPECT_EQ(progressPhase(), "probing");

  const auto t0 = std::chrono::steady_clock::now();
  AppError busy = appError(call("ConnectNode", {"n2"}));
  EXPECT_EQ(busy.Kind, "service_unavailable");
  EXPECT_EQ(busy.MessageText, "connection already in progress");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5)) << "answered at once";

  auto stopped = call("StopTunnel", {"user"});
  EXPECT_TRUE(stopped) << stopped.error();
  AppError cancelled = appError(first.get());
  EXPECT_EQ(cancelled.Kind, "cancelled");
  EXPECT_EQ(progressPhase(), "idle");
  EXPECT_EQ(fb_.CountFor("POST", dt::kConnectPath), 0u) << "never reported: the probe did not pass";
  EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
  EXPECT_EQ(app_->IPC().GetStatus(base::Background())->status, "disconnected");
}

TEST_F(RealServiceTest, ConnectWhileConnectedStopsTheFirstTunnel) {
  ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
  ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/data/desktop-settings.json", R"({"diagnosticLogsEnabled":true})"));
  startApp();
  ASSERT_TRUE(call("ConnectNode", {"n1"}));
  auto second = call("ConnectNode", {"n2"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["nodeId"], "n2");
  auto reports = disconnects(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["node_id"], "n1");
  EXPECT_EQ(reports[0]["connection_id"], "conn-1");
  auto live = base::Parse(activeFile());
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["connectionId"], "conn-2");
  auto log = base::ReadFile(app_->SupportLogPath());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("disconnect requested reason=switching"), std::string::npos) << *log;
  EXPECT_NE(log->find("connect completed node_id=n2 switched=false"), std::string::npos) << *log;
  // Each preparation step's time, with no deadline over a manual connect.
  EXPECT_NE(log->find("connect preparation step=config elapsed_ms="), std::string::npos) << *log;
  EXPECT_NE(log->find("budget_remaining_ms=-1 context=active"), std::string::npos) << *log;
}

TEST_F(RealServiceTest, NoServiceIsTheLocalServiceError) {
  startApp(false);
  AppError e = appError(call("ConnectNode", {"n1"}));
  EXPECT_EQ(e.Kind, "service_unavailable");
  EXPECT_EQ(e.Code, "LOCAL_SERVICE_UNAVAILABLE");
  EXPECT_EQ(progressPhase(), "");
  EXPECT_EQ(fb_.CountFor("POST", dt::kConnectPath), 0u);
}

// The program closed with a tunnel up: the next run takes up the recorded connection as its
// own; nothing is an orphan, the reconcile finds it connected, and the user's stop ends it.
TEST_F(RealServiceTest, NextRunTakesUpTheRecordedConnection) {
  startApp();
  ASSERT_TRUE(call("ConnectNode", {"n1"}));
  app_.reset();
  buildApp();
  EXPECT_EQ(serviceStatus(), "connected");
  EXPECT_EQ(call("GetCurrentConnection", base::Json::array()).value()["nodeId"], "n1");
  EXPECT_EQ(orphanCheck("cold_start"), "none");
  EXPECT_EQ(tunnelRecords("orphan_tunnel_check", "app_connected"), 1u);
  EXPECT_EQ(call("ReconcileConnection", base::Json::array()).value(), "connected");
  auto stopped = call("StopTunnel", {"user"});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(serviceStatus(), "disconnected");
  auto reports = disconnects(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["connection_id"], "conn-1");
  EXPECT_EQ(reports[0]["disconnect_reason"], "user");
}

// Each row is a fresh run of the program over the same service and data folder (a stop holds
// the next check back for a while: this one's transition guard is its own).
TEST_F(RealServiceTest, OrphanTunnelsAreStoppedAndTheirCandidatesSettled) {
  startApp();
  ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
  const std::string user = app_->Session().Current().UserID;
  ASSERT_FALSE(user.empty());
  struct Row {
    const char* name;
    bool tunnel;
    std::string candidateOwner;  // none when empty
    std::string trigger, want;
    std::string wantReported;  // the connection id reported, none when empty
  };
  const Row rows[] = {
      {"another client's tunnel, nothing recorded", true, "", "cold_start", "cleaned", ""},
      {"a free shared connection of this user left by a crash", true, user, "retry", "cleaned", "conn-fs1"},
      {"another user's free shared connection", true, "someone-else", "cold_start", "cleaned", ""},
      {"the tunnel already gone (a crash, then a restart)", false, user, "cold_start", "none", "conn-fs3"},
  };
  size_t reported = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    app_.reset();
    buildApp();
    // The front end restores the session before its first check.
    ASSERT_TRUE(app_->RestoreSession(base::Background()));
    ASSERT_EQ(app_->Session().Current().UserID, user);
    if (!r.candidateOwner.empty()) {
      OrphanCandidate c;
      c.ConnectionID = "conn-fs" + std::to_string(i);
      c.NodeID = "fs1";
      c.UserID = r.candidateOwner;
      c.StartedAt = base::RealClock().Now();
      core_->live().writeOrphanCandidate(c);
    }
    if (r.tunnel) rawStart();
    EXPECT_EQ(orphanCheck(r.trigger), r.want);
    EXPECT_EQ(serviceStatus(), "disconnected");
    EXPECT_FALSE(base::Exists(core_->live().orphanCandidatePath()));
    if (!r.wantReported.empty()) {
      auto reports = disconnects(++reported);
      ASSERT_EQ(reports.size(), reported);
      EXPECT_EQ(reports.back()["connection_id"], r.wantReported);
      EXPECT_EQ(reports.back()["disconnect_reason"], "other");
      EXPECT_EQ(reports.back()["bytes_sent"], 0);
      // Delivered by a task after the check's answer: the next run must not find it queued.
      EXPECT_TRUE(queueEmpties());
    }
    if (r.candidateOwner == "someone-else") {
      EXPECT_EQ(tunnelRecords("orphan_disconnect_report", "user_mismatch"), 1u);
    }
    if (i == 0) {
      EXPECT_EQ(orphanCheck("foreground"), "skipped") << "again within 10 s";
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), reported);
}

// The boot waits for the cold-start check: with the backend stalled it still answers at once,
// and the leftover connection's report goes out once the backend answers.
TEST_F(RealServiceTest, AColdStartCheckAnswersAtOnceWhileTheBackendStallsAndItsReportFollows) {
  startApp();
  ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
  const std::string user = app_->Session().Current().UserID;
  base::Signal backendAnswers;
  tools::Reply held = tools::Reply::Json(200, R"({"message":"ok"})");
  held.hold = backendAnswers;
  fb_.On("POST", std::string(dt::kDisconnectPath), held);
  app_.reset();
  buildApp();
  ASSERT_TRUE(app_->RestoreSession(base::Background()));
  OrphanCandidate c;
  c.ConnectionID = "conn-left";
  c.NodeID = "fs1";
  c.UserID = user;
  c.StartedAt = base::RealClock().Now();
  core_->live().writeOrphanCandidate(c);
  rawStart();

  // A check that waited for its report would answer only once the backend does (or the
  // report's own time limit ended it, which leaves the report undelivered): after a minute the
  // backend answers, so that the check ends, and the test fails.
  auto checked = std::async(std::launch::async, [&] { return orphanCheck("cold_start"); });
  if (checked.wait_for(seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the check waited for the backend";
    backendAnswers.Fire();
  }
  EXPECT_EQ(checked.get(), "cleaned");
  EXPECT_FALSE(base::Exists(core_->live().orphanCandidatePath()));
  // Sent and unanswered: still queued, so an exit now would not lose it.
  ASSERT_TRUE(fb_.WaitForRequests(1, seconds(30)));
  ASSERT_EQ(disconnects(1).size(), 1u);
  EXPECT_EQ(core_->pendingDisconnectCount(), 1);

  backendAnswers.Fire();
  EXPECT_TRUE(queueEmpties());
  auto reports = disconnects(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["connection_id"], "conn-left");
  EXPECT_EQ(reports[0]["disconnect_reason"], "other");
}

// Rules that grow the start request past the pipe's line limit: the save refuses them with the
// limit and keeps what was stored; the largest set it takes still connects; a set stored before
// the limit existed fails the connect as the configuration's fault, not the server's.
class RoutingLimitTest : public RealServiceTest {
 protected:
  void startRouting() {
    fb_.On("GET", "/api/v1/client/config",
           tools::Reply::Json(200, base::Dump(base::Json{{"feature_flags", {{"routing_enabled", true}}}})));
    startApp();
    (void)app_->RefreshAppConfig(base::Background());
    ASSERT_TRUE(app_->AppConfig()->Flags().RoutingEnabled);
  }
  static base::Json rules(size_t n, size_t pad) {
    base::Json out = base::Json::array();
    for (size_t i = 0; i < n; ++i) {
      out.push_back({{"type", "field"},
                     {"domain", {"r" + std::to_string(i) + std::string(pad, 'a') + ".example"}},
                     {"outboundTag", "direct"}});
    }
    return out;
  }
  static std::vector<routing::Rule> stored(const base::Json& in) {
    std::vector<RoutingRuleOutput> rows;
    for (const auto& r : in) {
      RoutingRuleOutput o;
      EXPECT_FALSE(DecodeJson(r, o, ""));
      rows.push_back(std::move(o));
    }
    return routingRulesInput(rows);
  }
  base::Result<base::OrderedJson> save(const base::Json& userRules) {
    return call("SaveRoutingPreferences", base::Json::array({{{"mode", "rules"}, {"userRules", userRules}}}));
  }
  std::string routingFile() { return base::ReadFile(app_->RoutingPath()).value_or(""); }
};

TEST_F(RoutingLimitTest, AThousandRulesAreRefusedAndTheLargestAcceptedSetConnects) {
  startRouting();
  ASSERT_TRUE(save(rules(3, 1))) << "a small set";
  const std::string before = routingFile();
  ASSERT_FALSE(before.empty());

  for (const base::Json& tooMany : {rules(1000, 1), rules(kMaxRoutingUserRules + 1, 1), rules(100, 1000)}) {
    auto r = save(tooMany);
    AppError e = appError(r);
    EXPECT_EQ(e.Kind, "validation") << e.Error();
    EXPECT_EQ(e.MessageText, kRoutingRulesTooLarge);
    EXPECT_EQ(routingFile(), before) << "the stored rules stay";
  }

  // The most rules, each as long as the room allows.
  size_t pad = 1;
  while (routingUserRulesWireBytes(stored(rules(kMaxRoutingUserRules, pad + 1))) <= kMaxRoutingUserRulesBytes) ++pad;
  const base::Json largest = rules(kMaxRoutingUserRules, pad);
  ASSERT_TRUE(save(largest)) << "the largest accepted set";
  EXPECT_FALSE(save(rules(kMaxRoutingUserRules, pad + 1))) << "one byte of room more is refused";
  auto connected = call("ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)["status"], "connected");
  EXPECT_EQ(serviceStatus(), "connected");
}

TEST_F(RoutingLimitTest, AStoredSetThePipeCannotCarryFailsTheConnectAsConfiguration) {
  startRouting();
  // Written as an earlier version, without the limit, would have stored it.
  routing::RoutingPreferences prefs;
  prefs.Mode = std::string(routing::ModeRules);
  prefs.UserRules = stored(rules(1000, 1));
  ASSERT_FALSE(app::FilePreferencesStore(app_->RoutingPath()).SaveRoutingPreferences(base::Background(), prefs));

  AppError e = appError(call("ConnectNode", {"n1"}));
  EXPECT_EQ(e.Kind, "validation") << e.Error();
  EXPECT_EQ(e.Reason, kReasonRequestTooLarge);
  EXPECT_EQ(e.NetworkCode, "") << "not the server's fault";
  EXPECT_FALSE(e.Retryable);
  EXPECT_NE(e.MessageText.find("routing rules"), std::string::npos) << e.MessageText;
  EXPECT_EQ(serviceStatus(), "disconnected");
}

// Another client stopped the tunnel: the reconcile reports the connection once.
TEST_F(RealServiceTest, RawStopIsReconciledOnce) {
  startApp();
  ASSERT_TRUE(call("ConnectNode", {"n1"}));
  ipc::Client raw(std::make_shared<ipc::NamedPipeTransport>(sock_));
  ipc::StopTunnelParams stop;
  stop.reason = "user";
  ASSERT_TRUE(raw.StopTunnel(base::Background(), stop));
  EXPECT_EQ(call("ReconcileConnection", base::Json::array()).value(), "disconnected");
  auto reports = disconnects(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["connection_id"], "conn-1");
  EXPECT_EQ(reports[0]["disconnect_reason"], "other");
  EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
  EXPECT_EQ(call("ReconcileConnection", base::Json::array()).value(), "disconnected");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), 1u);
}

// The service died under a connection: the stop fails and queues the report with zero
// counters; once the service is back, the next connect delivers it before it says connected,
// ahead of that connection's own report.
TEST_F(RealServiceTest, ReportOfAStopTheServiceMissedWaitsForTheNextConnect) {
  startApp();
  ASSERT_TRUE(call("ConnectNode", {"n1"}));
  service_.reset();
  EXPECT_FALSE(call("StopTunnel", {"user"}));
  auto queued = core_->queue().load();
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].Request.ConnectionID, "conn-1");
  EXPECT_EQ((*queued)[0].Request.BytesSent, 0);
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), 0u);
  EXPECT_EQ(call("GetDebugInfo", base::Json::array()).value()["pendingDisconnectCount"], 1);

  startService();
  ASSERT_TRUE(call("ConnectNode", {"n2"}));
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), 1u) << "delivered before connected";
  EXPECT_FALSE(base::Exists(core_->queue().path()));
  ASSERT_TRUE(call("StopTunnel", {"user"}));
  auto reports = disconnects(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["connection_id"], "conn-1");
  EXPECT_EQ(reports[1]["connection_id"], "conn-2");
}

TEST_F(RealServiceTest, ParallelReadsOfTheTunnelDoNotDeadlock) {
  startApp();
  ASSERT_TRUE(call("ConnectNode", {"n1"}));
  std::vector<std::future<void>> all;
  for (const char* op : {"GetTrafficStats", "GetConnectionState", "CheckOrphanTunnel"}) {
    for (int t = 0; t < 2; ++t) {
      all.push_back(std::async(std::launch::async, [this, op] {
        for (int i = 0; i < 10; ++i) {
          const base::Json args = std::string_view(op) == "CheckOrphanTunnel" ? base::Json{"retry"} : base::Json::array();
          auto r = call(op, args);
          EXPECT_TRUE(r) << op << ": " << r.error();
        }
      }));
    }
  }
  for (auto& f : all) ASSERT_EQ(f.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(serviceStatus(), "connected") << "the App's own tunnel is no orphan";
}

// The user stops while the service holds the start back (it waits for its runtime before it
// makes the attempt): the start still learns its attempt, the run's clean-up stops it, and the
// connect the backend holds is reported as ended.
TEST_F(RealServiceTest, AStopWhileTheServicesStartIsHeldLeavesNoTunnel) {
  serveFreeShared();
  startApp();
  ASSERT_TRUE(app_->RefreshAppConfig(base::Background()).Error.empty());
  held_->hold("StartTunnel");
  auto first = std::async(std::launch::async, [&] { return call("ConnectNode", {"fs1"}); });
  ASSERT_TRUE(eventually([&] { return held_->heldCalls() == 1; }));
  auto stopped = call("StopTunnel", {"user"});
  EXPECT_TRUE(stopped) << stopped.error();
  held_->release();
  EXPECT_EQ(appError(first.get()).Kind, "cancelled");
  held_->drain();
  EXPECT_EQ(serviceStatus(), "disconnected") << "the late attempt was stopped";
  EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
  auto reports = disconnects(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["connection_id"], "conn-1");
  EXPECT_EQ(reports[0]["node_id"], "fs1");
}

// The service answers the start after 3 s, past the desktop's limit: a time-out, not a missing
// service, and the attempt it began late is stopped.
TEST_F(RealServiceTest, AStartAnsweredAfterThreeSecondsIsATimeOut) {
  startApp();
  held_->hold("StartTunnel", seconds(3));
  AppError e = appError(call("ConnectNode", {"n1"}));
  EXPECT_EQ(e.Kind, "network") << e.Error();
  EXPECT_EQ(e.NetworkCode, "N4");
  EXPECT_NE(e.MessageText, "background service is not running");
  held_->drain();
  EXPECT_EQ(serviceStatus(), "disconnected") << "the late attempt was stopped";
  EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
  EXPECT_EQ(fb_.CountFor("POST", dt::kConnectPath), 0u);
}

// A connect right after the user's disconnect, while the cancelled run's clean-up stop still
// takes 1.5 s: it waits for that clean-up and connects.
TEST_F(RealServiceTest, AConnectRightAfterADisconnectWaitsForTheCleanUp) {
  startApp();
  probe_.hold();
  auto first = std::async(std::launch::async, [&] { return call("ConnectNode", {"n1"}); });
  ASSERT_TRUE(probe_.waitStarted(1));
  held_->hold("StopTunnel", std::chrono::milliseconds(1500), "connect-failed");
  ASSERT_TRUE(call("StopTunnel", {"user"}));
  probe_.release();
  // The next connect goes once the clean-up's stop is under way, however long the cancelled
  // run takes to send it on a loaded machine.
  ASSERT_TRUE(eventually([&] { return held_->heldCalls() == 1; })) << "the clean-up's stop never went out";
  auto second = call("ConnectNode", {"n2"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["nodeId"], "n2");
  EXPECT_EQ(appError(first.get()).Kind, "cancelled");
  EXPECT_EQ(serviceStatus(), "connected");
  EXPECT_EQ(call("GetCurrentConnection", base::Json::array()).value()["nodeId"], "n2");
}

// The backend refuses the node's settings with "upgrade required": the policy stop ends the
// run, and the list is fetched again all the same.
TEST_F(RealServiceTest, UpgradeRequiredRefreshesTheServerList) {
  fb_.On("GET", dt::configPathOf("n1"), tools::Reply::Json(403, R"({"error":"upgrade required"})"));
  startApp();
  ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
  ASSERT_TRUE(app_->Servers().snapshot(base::Background(), false).first);
  const size_t before = fb_.CountFor("GET", dt::kServersPath);
  AppError e = appError(call("ConnectNode", {"n1"}));
  EXPECT_EQ(e.Kind, "upgrade_required") << e.Error();
  EXPECT_EQ(fb_.CountFor("GET", dt::kServersPath), before + 1) << "one fresh list after the refusal";
  EXPECT_EQ(serviceStatus(), "disconnected");
}

// Random interleavings of a connect, the user's stop and a second connect, seeded (the seed in
// ORMEL_TEST_SEED replays one run; ORMEL_INTERLEAVINGS sets how many): after each, the service
// and the desktop's live record tell the same story, and at the end every connect the backend
// took was reported ended exactly once.
TEST_F(RealServiceTest, RandomInterleavingsOfConnectStopConnectAgree) {
  const char* seedText = std::getenv("ORMEL_TEST_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 73u;
  const char* countText = std::getenv("ORMEL_INTERLEAVINGS");
  // A round costs about half a second (the start's and the stop's status polls), several times
  // that under ThreadSanitizer, whose races show in fewer; ORMEL_INTERLEAVINGS=500 runs the
  // long form.
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 60;
#else
  constexpr int kRounds = 200;
#endif
  const int rounds = countText ? std::atoi(countText) : kRounds;
  SCOPED_TRACE("ORMEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause(0, 40);
  startApp();
  int connected = 0;
  for (int i = 0; i < rounds; ++i) {
    const int beforeStop = pause(rng), beforeSecond = pause(rng);
    auto first = std::async(std::launch::async, [&] { return call("ConnectNode", {"n1"}); });
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(beforeStop));
    // A stop that overlaps the first connect's start may see the service's attempt change under
    // it and say so; what counts is the state once all is settled.
    (void)call("StopTunnel", {"user"});
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(beforeSecond));
    auto second = call("ConnectNode", {"n2"});
    auto firstOut = first.get();
    SCOPED_TRACE(fmt::format("round {} ({} ms, {} ms)", i, beforeStop, beforeSecond));
    if (!second) {
      // The first connect began only after the stop and still ran: the second was refused.
      AppError busy = dt::AppErrorOf(second);
      EXPECT_EQ(busy.MessageText, "connection already in progress") << busy.Error();
      EXPECT_TRUE(firstOut.has_value() || dt::AppErrorOf(firstOut).Kind == "probe_failed");
    }
    connected += (second ? 1 : 0) + (firstOut ? 1 : 0);

    auto st = app_->IPC().GetStatus(base::Background());
    ASSERT_TRUE(st) << st.error();
    auto live = core_->live().current();
    EXPECT_EQ(st->status == "connected", live.has_value()) << st->status;
    if (live) {
      EXPECT_EQ(live->NodeID, second ? "n2" : "n1");
      EXPECT_EQ(st->attemptId, core_->attempts().currentAttemptID());
    }
    EXPECT_EQ(progressPhase(), "idle");
    if (::testing::Test::HasFailure()) break;
  }
  ASSERT_TRUE(call("StopTunnel", {"user"}));
  EXPECT_EQ(serviceStatus(), "disconnected");
  const int reported = connects_.load();
  EXPECT_GE(reported, connected);
  ASSERT_TRUE(eventually([&] { return fb_.CountFor("POST", dt::kDisconnectPath) >= static_cast<size_t>(reported); }))
      << fb_.CountFor("POST", dt::kDisconnectPath) << " of " << reported;
  std::map<std::string, int> ended;
  for (const auto& r : disconnects(reported)) ++ended[r.value("connection_id", "")];
  for (int n = 1; n <= reported; ++n) EXPECT_EQ(ended["conn-" + std::to_string(n)], 1) << "conn-" << n;
  EXPECT_EQ(ended.size(), static_cast<size_t>(reported));
  std::cout << rounds << " interleavings, " << reported << " connects reported\n";
}

}  // namespace
}  // namespace ormel::desktop::connection
