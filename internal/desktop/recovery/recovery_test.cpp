// Recovery on the real App over the service program's pipe test mode and the fake backend, on
// a fake clock: the ladder's records as the diagnostics log keeps them, and the settlement of
// tunnel ends the user did not ask for.

#include "internal/desktop/recovery/recovery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/recovery/test_support.h"
#include "internal/desktop/reporting_feature.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/https_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "internal/reachability/testing/socks5_server.h"

namespace ormel::desktop::recovery {
namespace {

namespace dt = desktop::testing;
using connection::ActiveConnection;
using std::chrono::seconds;

// The pipe transport, remembering each request's method and parameters.
class RecordingTransport final : public ipc::Transport {
 public:
  explicit RecordingTransport(std::string sock) : inner_(std::move(sock)) {}
  base::Result<ipc::Response> RoundTrip(const base::Context& ctx, const ipc::Request& req) override {
    {
      std::lock_guard lk(mu_);
      sent_.emplace_back(req.method, req.params.value_or(ipc::JSON::object()));
    }
    return inner_.RoundTrip(ctx, req);
  }
  std::vector<ipc::JSON> paramsOf(std::string_view method) {
    std::lock_guard lk(mu_);
    std::vector<ipc::JSON> out;
    for (const auto& [m, p] : sent_)
      if (m == method) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }

 private:
  ipc::NamedPipeTransport inner_;
  std::mutex mu_;
  std::vector<std::pair<std::string, ipc::JSON>> sent_;
};

// Records the analytics events the rest of the program sends; the other operations are unused.
// What the App tracked, from whichever thread tracked it (a recovery tracks on a task of its own).
struct TrackLog {
  using Events = std::vector<std::pair<std::string, base::Json>>;
  void Add(std::string_view event, const base::Json& props) {
    std::lock_guard lk(mu);
    events.emplace_back(event, props);
  }
  Events Copy() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  Events events;
};

class RecordingReporting final : public ReportingFeature {
 public:
  explicit RecordingReporting(std::shared_ptr<TrackLog> out) : out_(std::move(out)) {}
  base::Error InitializeReporting() override { return {}; }
  void UIRecover() override {}
  void Shutdown() override {}
  base::Result<base::OrderedJson> GetReportingPreferences() override { return base::OrderedJson::object(); }
  base::Error SetReportingPreferences(bool, bool) override { return {}; }
  base::Error AcknowledgeReportingConsent() override { return {}; }
  void TrackFeatureUse(std::string_view) override {}
  void Track(std::string_view event, const base::Json& props) override { out_->Add(event, props); }
  base::OrderedJson GetDiagnosticsStatus(const base::Context&) override { return base::OrderedJson::object(); }
  base::Result<base::OrderedJson> UploadDiagnostics(const base::Context&, std::string_view, std::string_view,
                                                    std::string_view) override {
    return base::OrderedJson::object();
  }
  base::Result<base::OrderedJson> RespondDiagnosticsRequest(const base::Context&, std::string_view, bool) override {
    return base::OrderedJson::object();
  }
  base::Result<base::OrderedJson> SubmitFeedback(const base::Context&, const base::Json&) override {
    return base::OrderedJson::object();
  }

 private:
  std::shared_ptr<TrackLog> out_;
};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = https_ ? dt::AddHTTPSListener(fb_) : fb_.AddListener();
    ASSERT_TRUE(url) << url.error();
    dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2"});
    const std::string sock = dir_.root() + "/ormeld.sock";
    auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, dir_.root() + "/programdata");
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
    transport_ = std::make_shared<RecordingTransport>(sock);
    raw_ = std::make_unique<ipc::Client>(std::make_shared<ipc::NamedPipeTransport>(sock));

    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    o.clock = realClock_ ? &base::RealClock() : &clock_;
    o.transport = transport_;
    // The device has a network: a failed probe is the server's, not the network's.
    auto os = std::make_shared<platform::FakeNetworkStatusOS>();
    os->SetConnectivity({.connected = true, .internet = true});
    o.networkSource = std::make_shared<networkstatus::SystemSource>(os, *o.clock);
    o.probeRunner = probe_;
    if (https_) o.caPEM = dt::loopbackCerts()->caPEM;
    o.install = [this](AppDeps& d) {
      d.qualityInbound = qualityInbound_;
      if (recordAnalytics_) d.reporting = [this](App&) { return std::make_unique<RecordingReporting>(tracked_); };
      testing::InstallRecovery(recovery_)(d);
    };
    app_ = dt::NewAppForTests(std::move(o));
    core_ = dynamic_cast<connection::Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
    ASSERT_NE(recovery_, nullptr);
    auto [session, err] = app_->EnsureSession(base::Background());
    ASSERT_FALSE(err) << err;
  }
  void TearDown() override {
    app_.reset();
    service_.reset();
    fb_.Stop();
  }

  // A tunnel of the service's mock engine, started beside the App as another client would.
  void startServiceTunnel(const std::string& nodeID) {
    ipc::StartTunnelParams p;
    p.configJson = R"({"outbounds":[]})";
    p.nodeId = nodeID;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(10));
    auto started = raw_->StartTunnel(ctx, p);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 1000 && serviceStatus() != "connected"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
    ASSERT_EQ(serviceStatus(), "connected");
  }
  std::string serviceStatus() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(10));
    auto st = raw_->GetStatus(ctx);
    cancel();
    return st ? std::string(st->status) : "error: " + st.error().Message();
  }
  ActiveConnection publish(const std::string& nodeID, const std::string& connID) {
    ActiveConnection c;
    c.NodeID = nodeID;
    c.ConnectionID = connID;
    c.DeviceID = "device-1";
    c.Category = "independent_free";
    c.StartedAt = clock_.Now();
    core_->live().set(c);
    return c;
  }
  // The recovery records of the diagnostics log, in order; event names only when short.
  std::vector<base::Json> records() {
    std::vector<base::Json> out;
    auto text = base::ReadFile(app_->Diagnostics().Path());
    if (!text) return out;
    for (const auto& line : base::Split(*text, "\n")) {
      auto j = base::Parse(line);
      if (j && j->value("cat", "") == "recovery") out.push_back(*j);
    }
    return out;
  }
  std::vector<base::Json> records(std::string_view event) {
    std::vector<base::Json> out;
    for (auto& r : records())
      if (r.value("event", "") == event) out.push_back(r);
    return out;
  }
  size_t reportCount() { return fb_.CountFor("POST", std::string(dt::kDisconnectPath)); }

  // Set by a test's constructor: the App on the real clock and a tunnel probe of its own.
  bool realClock_ = false;
  bool recordAnalytics_ = false;
  std::shared_ptr<TrackLog> tracked_ = std::make_shared<TrackLog>();
  // The backend over HTTPS, and where the quality-probe report dials (the built-in inbound
  // when empty).
  bool https_ = false;
  std::string qualityInbound_;
  ProbeRunner probe_{};

  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service_;
  std::shared_ptr<RecordingTransport> transport_;
  std::unique_ptr<ipc::Client> raw_;
  std::shared_ptr<App> app_;
  connection::Core* core_ = nullptr;
  Recovery* recovery_ = nullptr;
};

api::GroupedServer catalogueServer(std::string id, std::string country) {
  api::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.CountryCode = std::move(country);
  s.Protocols = {{.Protocol = "vless", .NodeID = id, .Port = 443, .Status = "online", .Config = std::nullopt}};
  s.Display = api::ServerDisplay{};
  s.Display->Category = "independent_free";
  s.Display->SectionKey = "independent_nodes";
  return s;
}

// One run with nothing to try at S1 and S2: its records read back as the log holds them.
TEST_F(RecoveryTest, OneRunsRecordsBeginS1S2Finish) {
  api::GroupedServersResponse resp;
  resp.Servers = {catalogueServer("solo", "Europe")};
  const ServerSnapshot snap = buildServerSnapshot(resp, false, "", clock_.Now());
  const api::GroupedServer& origin = snap.sections.at(0).Servers.at(0);

  const uint64_t id = recovery_->ladderBegin("in_session_stall", "S0", {.NodeID = "solo"});
  EXPECT_EQ(recovery_->ladderBegin("watchdog", "S2", {.NodeID = "other"}), id);  // merged
  EXPECT_EQ(recovery_->ladder().snapshot().Level, "S0");
  auto [r1, e1] = recovery_->ladderS1(base::Background(), id, snap, false, origin);
  EXPECT_TRUE(base::errors::Is(e1, errRecoveryLadderNoCandidate)) << e1;
  EXPECT_FALSE(ladderTerminal(base::Background(), e1));
  auto [r2, e2] = recovery_->ladderS2(base::Background(), id, snap, true, "", origin);
  EXPECT_TRUE(base::errors::Is(e2, errRecoveryLadderNoCandidate)) << e2;
  clock_.Advance(std::chrono::milliseconds(1500));
  EXPECT_TRUE(recovery_->ladderFinish(id, "superseded").second);
  EXPECT_EQ(recovery_->ladderConnectedMethod(), "");  // no run left, no record

  using J = base::Json;
  const std::vector<J> want = {
      {{"event", "ladder_start"}, {"fields", {{"ladder_id", id}, {"trigger", "in_session_stall"}, {"origin_node", "solo"}, {"mode", "manual"}}}},
      {{"event", "ladder_level"}, {"fields", {{"ladder_id", id}, {"level", "S0"}}}},
      {{"event", "ladder_merged"}, {"fields", {{"ladder_id", id}, {"trigger", "watchdog"}}}},
      {{"event", "ladder_exit"}, {"fields", {{"ladder_id", id}, {"level", "S0"}, {"type", "escalate:S1"}}}},
      {{"event", "ladder_level"}, {"fields", {{"ladder_id", id}, {"level", "S1"}}}},
      {{"event", "candidate_pick"}, {"fields", {{"ladder_id", id}, {"source", "none"}, {"level", "S1"}}}},
      {{"event", "ladder_exit"}, {"fields", {{"ladder_id", id}, {"level", "S1"}, {"type", "escalate:S2"}}}},
      {{"event", "ladder_level"}, {"fields", {{"ladder_id", id}, {"level", "S2"}}}},
      {{"event", "candidate_pick"}, {"fields", {{"ladder_id", id}, {"source", "none"}, {"level", "S2"}}}},
      {{"event", "ladder_exit"}, {"fields", {{"ladder_id", id}, {"level", "S2"}, {"type", "superseded"}, {"elapsed_ms", 1500}}}},
  };
  const auto got = records();
  ASSERT_EQ(got.size(), want.size()) << base::Dump(J(got));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["event"], want[i]["event"]) << i;
    EXPECT_EQ(got[i]["fields"], want[i]["fields"]) << i;
    EXPECT_EQ(got[i]["level"], "info");
    EXPECT_TRUE(got[i]["fields"]["ladder_id"].is_number_unsigned()) << i;
    EXPECT_FALSE(got[i].contains("conn_id"));
  }

  // Ending the intent with a blank reason: "other"; an invalid exit is marked.
  const uint64_t id2 = recovery_->ladderBegin("watchdog", "S0", {.NodeID = "solo"});
  recovery_->ladderEndIntent("  ");
  EXPECT_FALSE(recovery_->ladder().intentSnapshot());
  const uint64_t id3 = recovery_->ladderBegin("watchdog", "S0", {.NodeID = "solo"});
  recovery_->ladderFinish(id3, "escalate:S0");
  auto exits = records("ladder_exit");
  ASSERT_GE(exits.size(), 2u);
  EXPECT_EQ(exits[exits.size() - 2]["fields"]["ladder_id"], id2);
  EXPECT_EQ(exits[exits.size() - 2]["fields"]["type"], "intent_ended:other");
  EXPECT_FALSE(exits[exits.size() - 2]["fields"].contains("invalid_exit"));
  EXPECT_EQ(exits.back()["fields"]["invalid_exit"], true);
}

class RecoveryAnalyticsTest : public RecoveryTest {
 protected:
  void SetUp() override {
    recordAnalytics_ = true;
    RecoveryTest::SetUp();
  }
};

TEST_F(RecoveryAnalyticsTest, StabilityEventsReachAnalyticsWithTheirConnectionID) {
  ActiveConnection c = publish("n1", "conn-1");
  recovery_->trackStability("connection_recovered", &c, {{"recovery_ms", 1200}, {"method", "auto_switch"}});
  ActiveConnection anonymous = c;
  anonymous.ConnectionID.clear();
  recovery_->trackStability("connection_recovered", &anonymous, {{"recovery_ms", 1}});
  recovery_->trackStability("connection_recovered", nullptr, {{"recovery_ms", 1}});
  const TrackLog::Events tracked = tracked_->Copy();
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].first, "connection_recovered");
  EXPECT_EQ(tracked[0].second,
            (base::Json{{"recovery_ms", 1200}, {"method", "auto_switch"}, {"conn_id", "conn-1"}}));
}

// Each saved choice of the connection mode is tracked with its key and a true or false value;
// a refused one tracks nothing, and neither does the selection a recovery's switch makes: that
// move is not the user turning auto-select off.
TEST_F(RecoveryAnalyticsTest, ChoosingTheConnectionModeIsASettingChange) {
  ASSERT_TRUE(dt::CallBound(*app_, "SetConnectionMode", {"auto", ""}));
  ASSERT_TRUE(dt::CallBound(*app_, "SetConnectionMode", {"manual", "n1"}));
  EXPECT_FALSE(dt::CallBound(*app_, "SetConnectionMode", {"fastest", ""}));
  EXPECT_FALSE(dt::CallBound(*app_, "SetConnectionMode", {"manual", ""}));
  ASSERT_TRUE(dt::CallBound(*app_, "SetConnectionMode", {"auto", ""}));
  publish("n2", "conn-switched");
  recovery_->finishManualStallSwitch(base::Background(), "");
  auto mode = dt::CallBound(*app_, "GetConnectionMode", base::Json::array());
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["mode"], "manual");
  EXPECT_EQ((*mode)["nodeId"], "n2");
  std::vector<base::Json> changes;
  for (const auto& [event, props] : tracked_->Copy()) {
    if (event == "setting_change") changes.push_back(props);
  }
  EXPECT_EQ(changes, (std::vector<base::Json>{{{"key", "auto_select"}, {"value", true}},
                                              {{"key", "auto_select"}, {"value", false}},
                                              {{"key", "auto_select"}, {"value", true}}}));
}

// The account's policy stops the tunnel: over the pipe the tunnel stops and the block is
// released whether or not a connection is live; only a live one is recorded and reported, with
// a reason it already had before the policy's.
TEST_F(RecoveryTest, PolicyStopWithAndWithoutConnection) {
  struct Row {
    const char* name;
    bool live;
    std::string earlierReason;
    std::string wantReason;
  };
  const Row rows[] = {
      {"no connection", false, "", ""},
      {"a live connection", true, "", "quota_exceeded"},
      {"a connection that already ended with the network", true, "network_changed", "network_changed"},
  };
  size_t reports = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    startServiceTunnel("n1");
    if (r.live) {
      publish("n1", std::string("conn-") + r.name);
      if (!r.earlierReason.empty()) core_->live().update([&](ActiveConnection& c) { c.EndReason = r.earlierReason; });
    }
    recovery_->ladder().setIntent("n1", "");
    transport_->clear();
    const size_t disconnectsBefore = records("disconnect").size();

    recovery_->policyStopTunnel(base::Background(), "quota_exceeded");

    EXPECT_EQ(serviceStatus(), "disconnected");
    auto stops = transport_->paramsOf("StopTunnel");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0], (ipc::JSON{{"reason", "policy"}}));
    auto kill = transport_->paramsOf("ApplyKillSwitch");
    ASSERT_EQ(kill.size(), 1u);
    EXPECT_EQ(kill[0].value("enabled", true), false);
    EXPECT_EQ(kill[0].value("mode", ""), "disconnected");
    EXPECT_EQ(kill[0].value("userRelease", false), true);
    EXPECT_TRUE(core_->control().trafficExceeded());
    EXPECT_TRUE(core_->control().userDisconnected());
    EXPECT_FALSE(recovery_->ladder().intentSnapshot());
    EXPECT_FALSE(core_->live().current());

    auto disconnects = records("disconnect");
    if (!r.live) {
      EXPECT_EQ(disconnects.size(), disconnectsBefore);
      continue;
    }
    ASSERT_EQ(disconnects.size(), disconnectsBefore + 1);
    EXPECT_EQ(disconnects.back()["fields"]["trigger"], "policy");
    EXPECT_EQ(disconnects.back()["fields"]["disconnect_reason"], r.wantReason);
    EXPECT_EQ(disconnects.back()["fields"]["mode"], "manual");
    EXPECT_EQ(disconnects.back()["node_id"], "n1");
    ++reports;
    auto sent = dt::DisconnectReports(fb_, reports);
    ASSERT_EQ(sent.size(), reports);
    EXPECT_EQ(sent.back()["connection_id"], std::string("conn-") + r.name);
    EXPECT_EQ(sent.back()["disconnect_reason"], r.wantReason);
  }
  // The connection-less stop sent nothing: one report per live connection.
  EXPECT_EQ(reportCount(), reports);
}

// The service had ended the tunnel before a connect: two paths that see it settle it once.
TEST_F(RecoveryTest, OrphanedConnectionSettledOnce) {
  publish("n2", "conn-orphan");
  ipc::StatusResult st;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(10));
    auto got = raw_->GetStatus(ctx);
    cancel();
    ASSERT_TRUE(got) << got.error();
    st = *got;
  }
  ASSERT_EQ(st.status, "disconnected");
  std::thread other([&] { recovery_->settleOrphanedConnection(base::Background(), st); });
  recovery_->settleOrphanedConnection(base::Background(), st);
  other.join();

  auto sent = dt::DisconnectReports(fb_, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["connection_id"], "conn-orphan");
  EXPECT_EQ(sent[0]["disconnect_reason"], "other");
  EXPECT_EQ(sent[0]["bytes_sent"], 0);
  auto disconnects = records("disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0]["fields"]["trigger"], "orphaned:service_not_connected");
  EXPECT_EQ(disconnects[0]["conn_id"], "conn-orphan");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reportCount(), 1u);
}

// What the service reports when its own recovery gave up or it tore the tunnel down.
TEST_F(RecoveryTest, ExhaustedRecoveryAndServiceTeardown) {
  ipc::StatusResult failed;
  failed.status = std::string(ipc::StatusFailed);
  failed.recoveryResult = "failed";
  ipc::StatusResult otherNode = failed;
  otherNode.recoveryNodeId = "n9";
  ipc::StatusResult system;
  system.status = std::string(ipc::StatusDisconnected);
  ipc::RecoveryDiagnostic step;
  step.step = "system";
  system.recoveryDiagnostics = {step};

  enum class Call { Exhausted, Teardown };
  struct Row {
    const char* name;
    Call call;
    const ipc::StatusResult& status;
    bool ladderAtS3;
    bool killSwitch;
    // Expected: whether the connection was settled, its trigger and reason, and what the
    // ladder holds afterwards ("" none, else the run's level).
    bool settled;
    std::string trigger, reason, ladderLevel;
    bool intentKept;
  };
  const Row rows[] = {
      {"a ladder run at S3 carries on", Call::Exhausted, failed, true, false, false, "", "", "S3", true},
      {"another node's recovery", Call::Exhausted, otherNode, false, false, false, "", "", "", true},
      {"the ladder takes over at S3", Call::Exhausted, failed, false, false, true, "recovery-exhausted", "stalled", "S3",
       true},
      {"with the kill switch on the intent ends", Call::Exhausted, failed, false, true, true, "recovery-exhausted",
       "stalled", "", false},
      {"a teardown of the system", Call::Teardown, system, false, false, true, "service-teardown:system_disconnect",
       "system_revoked", "", false},
  };
  size_t reports = 0;
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)recovery_->ladder().finish(0);
    DesktopSettingsOutput s;
    s.KillSwitchEnabled = r.killSwitch;
    ASSERT_FALSE(base::WriteFileInPlace(app_->SettingsPath(), base::Dump(base::OrderedJson(s)), 0600));
    ASSERT_EQ(app_->loadDesktopSettings().value().KillSwitchEnabled, r.killSwitch);
    const std::string connID = "conn-" + std::to_string(++n);
    publish("n1", connID);
    if (r.ladderAtS3) {
      const uint64_t id = recovery_->ladderBegin("in_session_stall", "S0", {.NodeID = "n1"});
      recovery_->ladderAdvance(id, "S3");
    }
    const size_t failuresBefore = records("connection_recovery_failed").size();
    clock_.Advance(seconds(2));

    if (r.call == Call::Exhausted) {
      recovery_->finishExhaustedRecovery(r.status);
    } else {
      recovery_->finishServiceTeardown(r.status);
    }

    const RunSnapshot run = recovery_->ladder().snapshot();
    EXPECT_EQ(run.Active ? run.Level : "", r.ladderLevel);
    EXPECT_EQ(recovery_->ladder().intentSnapshot().has_value(), r.intentKept);
    if (!r.settled) {
      EXPECT_TRUE(core_->live().take());  // taken quietly, so that the next row does not replace it
      continue;
    }
    EXPECT_FALSE(core_->live().current());
    auto d = records("disconnect");
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back()["fields"]["trigger"], r.trigger);
    EXPECT_EQ(d.back()["fields"]["disconnect_reason"], r.reason);
    EXPECT_EQ(d.back()["conn_id"], connID);
    if (r.call == Call::Exhausted) {
      auto f = records("connection_recovery_failed");
      ASSERT_EQ(f.size(), failuresBefore + 1);
      EXPECT_EQ(f.back()["fields"]["elapsed_ms"], 2000);
      EXPECT_EQ(f.back()["fields"]["disconnect_reason"], "stalled");
      if (r.intentKept) {
        EXPECT_EQ(run.Trigger, "service_exhausted");
      }
    }
    auto sent = dt::DisconnectReports(fb_, ++reports);
    ASSERT_EQ(sent.size(), reports);
    EXPECT_EQ(sent.back()["connection_id"], connID);
    EXPECT_EQ(sent.back()["disconnect_reason"], r.reason);
  }
}

// A manual connect on the real clock whose requested node fails its probe: the ladder begins
// at S1, its same-region alternate is picked and connects, and only the alternate is recorded.
class ManualConnectTest : public RecoveryTest {
 protected:
  ManualConnectTest() {
    realClock_ = true;
    probe_ = [this](const base::Context&, const std::vector<std::string>&) {
      reachability::Result r;
      r.Passed = ++probes_ > 1;
      r.DistinctSuccess = r.Passed ? 2 : 0;
      return r;
    };
  }
  std::atomic<int> probes_{0};
};

TEST_F(ManualConnectTest, RequestedNodeFailsAndTheLadderConnectsTheAlternate) {
  auto connected = dt::CallBound(*app_, "ConnectNode", {" n1 "});
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)["nodeId"], "n2");
  EXPECT_EQ((*connected)["switched"], true);
  EXPECT_EQ(serviceStatus(), "connected");
  EXPECT_EQ(recovery_->ladder().intentSnapshot()->NodeID, "n2");

  std::vector<std::string> got;
  for (const auto& r : records()) {
    std::string line = r["event"].get<std::string>();
    for (const char* k : {"trigger", "origin_node", "level", "node_id", "source", "result", "type"}) {
      if (r.contains("fields") && r["fields"].is_object() && r["fields"].contains(k)) {
        line += " " + r["fields"][k].get<std::string>();
      }
    }
    got.push_back(line);
  }
  // The ladder's own records: the failed candidate's stop is a "disconnect" record of the
  // connect core, and the switch's close writes its stability records from tasks of their own.
  std::erase_if(got, [](const std::string& l) { return !l.starts_with("ladder_") && !l.starts_with("candidate_"); });
  EXPECT_EQ(got, (std::vector<std::string>{"ladder_start initial_connect n1", "ladder_level S1",
                                           "candidate_pick n2 list_order", "candidate_result n2 connected",
                                           "ladder_exit S1 connected"}));

  // The user's disconnect ends the intent and records the stop.
  auto stopped = dt::CallBound(*app_, "StopTunnel", {"user"});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(recovery_->ladder().intentSnapshot());
  auto d = records("disconnect");
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back()["fields"]["trigger"], "user");
  EXPECT_EQ(d.back()["node_id"], "n2");
}


// A failed first candidate whose probe reached one target: the node's "initial_connect"
// observation is sent once its tunnel has stopped; while the backend answers 503 it waits in
// the queue, which the next successful connect sends.
class ObservedConnectTest : public RecoveryTest {
 protected:
  ObservedConnectTest() {
    realClock_ = true;
    probe_ = [this](const base::Context&, const std::vector<std::string>&) {
      reachability::Result r;
      r.Passed = ++probes_ != 1;
      r.DistinctSuccess = r.Passed ? 3 : 1;
      return r;
    };
  }
  static constexpr std::string_view kObservations = "/api/v1/client/node-observations";
  std::vector<base::Json> observations() {
    std::vector<base::Json> out;
    for (const auto& r : fb_.RequestsFor("POST", kObservations)) out.push_back(*base::Parse(r.body));
    return out;
  }
  std::atomic<int> probes_{0};
};

TEST_F(ObservedConnectTest, FailedFirstCandidateQueuesItsObservationUntilTheNextConnect) {
  fb_.On("POST", std::string(kObservations), tools::Reply::Json(503, R"({"error":"busy"})"));
  const std::string queueFile = app_->DataDir() + "/pending-node-observations.json";
  auto connected = dt::CallBound(*app_, "ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)["nodeId"], "n2");
  for (int i = 0; i < 500 && !base::Exists(queueFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(base::Exists(queueFile));
  auto sent = observations();
  ASSERT_FALSE(sent.empty());
  base::Json first = sent[0];
  EXPECT_EQ(first["event_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["device_id"], base::Parse(fb_.RequestsFor("POST", dt::kConnectPath).at(0).body)->at("device_id"));
  first.erase("event_id");
  first.erase("occurred_at");
  first.erase("device_id");
  EXPECT_EQ(first, (base::Json{{"node_id", "n1"},
                               {"failure_stage", "https_probe_failed"},
                               {"outcome", "failed"},
                               {"phase", "initial_connect"}}));

  fb_.On("POST", std::string(kObservations), tools::Reply::Json(200, R"({"message":"ok"})"));
  ASSERT_TRUE(dt::CallBound(*app_, "StopTunnel", {"user"}));
  ASSERT_TRUE(dt::CallBound(*app_, "ConnectNode", {"n2"}));
  // The first connect's own flush may still have been on its way and taken the reply: either
  // way the queued observation went out again, the same event, and left the queue.
  for (int i = 0; i < 500 && base::Exists(queueFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(base::Exists(queueFile));
  sent = observations();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back()["event_id"], sent[0]["event_id"]);
}

// Through the real connect core over HTTPS: the failed first candidate's capture asks the
// service while its tunnel still stands, and the connected one's quality probe goes back
// through the quality inbound (a loopback SOCKS5 server here) with the connect's ids.
class QualityConnectTest : public ObservedConnectTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(socks_.Start());
    https_ = true;
    qualityInbound_ = socks_.Address();
    ObservedConnectTest::SetUp();
    fb_.OnRequest("POST", std::string(dt::kConnectPath), [this](const tools::LoggedRequest& r) {
      const std::string id = "conn-" + std::to_string(++connects_);
      const std::string node = base::Parse(r.body)->value("node_id", "");
      base::Json probe = {{"endpoint", "/api/v1/client/node-probe"}, {"token", "tok-" + id}, {"connection_id", id},
                          {"node_id", node}, {"config_fingerprint", "fp-" + node},
                          {"expires_at", "2099-01-01T00:00:00Z"}};
      return tools::Reply::Json(200, base::Dump(base::Json{{"connection_id", id}, {"status", "connected"},
                                                           {"quality_probe", probe}}));
    });
    fb_.On("POST", "/api/v1/client/node-probe", tools::Reply::Json(200, R"({"verified":true})"));
    auto s = app_->loadDesktopSettings();
    ASSERT_TRUE(s);
    s->DiagnosticLogsEnabled = true;
    ASSERT_TRUE(app_->SaveDesktopSettings(base::Background(), *s));
  }
  void TearDown() override {
    ObservedConnectTest::TearDown();
    socks_.Stop();
  }
  reachability::testing::SOCKS5Server socks_;
};

TEST_F(QualityConnectTest, CaptureBeforeTheStopAndTheQualityReportAfterTheConnect) {
  auto connected = dt::CallBound(*app_, "ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)["nodeId"], "n2");

  auto probes = fb_.RequestsFor("POST", "/api/v1/client/node-probe");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(*base::Parse(probes[0].body), (base::Json{{"token", "tok-conn-1"}, {"connection_id", "conn-1"},
                                                      {"node_id", "n2"}, {"device_id", probes[0].Header("X-Device-ID")},
                                                      {"config_fingerprint", "fp-n2"}}));
  EXPECT_EQ(socks_.Requests().size(), 1u);

  auto log = base::ReadFile(app_->SupportLogPath());
  ASSERT_TRUE(log);
  std::vector<std::string> capture;
  for (const auto& line : base::Split(*log, "\n"))
    if (line.find("before_probe_stop") != std::string::npos || line.find("probe_failed node_id=") != std::string::npos)
      capture.push_back(line.substr(line.find(' ') + 1));
  ASSERT_EQ(capture.size(), 3u) << *log;
  EXPECT_EQ(capture[0].rfind("connect capture=before_probe_stop proxy=127.0.0.1:10808 ", 0), 0u) << capture[0];
  EXPECT_TRUE(capture[1] == "connect before_probe_stop service_status=connected recovering=false service_error=none" ||
              capture[1] == "connect before_probe_stop service_status=connecting recovering=false service_error=none")
      << capture[1];
  EXPECT_EQ(capture[2], "connect probe_failed node_id=n1");
}

}  // namespace
}  // namespace ormel::desktop::recovery
