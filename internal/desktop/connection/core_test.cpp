// The connection core over a scripted service, for what the real service cannot be made to do:
// failing starts, probes and reports, and the clean-up each leaves behind.

#include "internal/desktop/connection/core.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/api/api_error.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/server_list.h"
#include "internal/desktop/testing/scripted_service.h"
#include "internal/desktop/testing/test_app.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using ipc::JSON;
using tools::Reply;

// A service that runs one tunnel: up from a start until a stop, which counts 100 and 200 bytes.
class TunnelModel {
 public:
  // The handlers capture this, so the model must outlive their use; TearDown closes the service
  // while the model still exists. Registering StartTunnel, GetStatus and StopTunnel together makes
  // one shared state answer them: a start is visible to the next status call, and a stop ends it.
  void attach(dt::ScriptedService& s) {
    s.On("StartTunnel", [this](const base::Context&, const JSON&) {
      std::lock_guard lk(mu);
      // A refused start changes neither n nor up, so id() keeps naming the previous attempt and
      // the status stays what it was.
      if (!startError.empty()) return dt::ServiceReply::Fail("start_failed", startError);
      ++n;
      up = true;
      return dt::ServiceReply{JSON{{"attempt_id", id()}, {"status", "connecting"}}};
    });
    s.On("GetStatus", [this](const base::Context&, const JSON&) {
      std::lock_guard lk(mu);
      if (!up) return dt::ServiceReply{JSON{{"status", "disconnected"}}};
      return dt::ServiceReply{JSON{{"status", "connected"}, {"attempt_id", id()}}};
    });
    s.On("StopTunnel", [this](const base::Context&, const JSON& p) {
      std::lock_guard lk(mu);
      // The reason is noted before the refusal check, so the list also holds stops that the
      // service turned down.
      reasons.push_back(p.value("reason", ""));
      if (stopFails) return dt::ServiceReply::Fail("stop_failed", "stuck");
      // n stays as it is, so the reply carries the id of the attempt just ended. A stop with
      // nothing up succeeds too and returns the same counters.
      up = false;
      return dt::ServiceReply{
          JSON{{"attempt_id", id()}, {"status", "disconnected"}, {"stats", {{"bytesSent", 100}, {"bytesRecv", 200}}}}};
    });
  }
  std::vector<std::string> stopReasons() {
    std::lock_guard lk(mu);
    return reasons;
  }
  // Changes the model under its lock.
  void set(const std::function<void(TunnelModel&)>& change) {
    // The change runs with mu held, and mu is not recursive: the callback may write the fields
    // directly but must not call set, isUp or stopReasons.
    std::lock_guard lk(mu);
    change(*this);
  }
  bool isUp() {
    std::lock_guard lk(mu);
    return up;
  }
  // Takes no lock, because the handlers call it while holding mu. The first start gives "att-1";
  // before it the id would be "att-0".
  std::string id() const { return "att-" + std::to_string(n); }

  // Guards the fields below, which the service's handlers and the test body both touch.
  std::mutex mu;
  int n = 0;
  bool up = false;
  bool stopFails = false;
  std::string startError;
  std::vector<std::string> reasons;
};

// Joins a fake backend, a scripted tunnel service and an app whose probe is decided by flags.
// SetUp starts the first two; each test calls startApp itself, so it can place replies or settings
// files before the app exists.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = fb_.AddListener();
    ASSERT_TRUE(url);
    url_ = *url;
    dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2", "n3"});
    service_ = std::make_unique<dt::ScriptedService>(dir_.root() + "/svc.sock");
    // The handlers are in place before the service starts, so no request can arrive without one.
    tunnel_.attach(*service_);
    ASSERT_TRUE(service_->Start());
  }
  // The order matters: a probe still held is let go first, then the app is dropped while the
  // service and the backend still run, and only then are those two closed.
  void TearDown() override {
    releaseProbe_.Fire();
    app_.reset();
    service_->Close();
    fb_.Stop();
  }
  // May be called again once the old app is gone. The data directory is the same each time, so
  // stored state carries over unless the test removes it.
  void startApp() {
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {url_};
    o.transport = std::make_shared<ipc::NamedPipeTransport>(service_->Sock());
    // The device has a network: a failed probe is the server's, not the network's.
    auto os = std::make_shared<platform::FakeNetworkStatusOS>();
    os->SetConnectivity({.connected = true, .internet = true});
    o.networkSource = std::make_shared<networkstatus::SystemSource>(os, base::RealClock());
    // Stands in for the real probe. The flags are read on every run, so a test can change the
    // outcome while the app is running.
    o.probeRunner = [this](const base::Context& ctx, const std::vector<std::string>&) {
      if (holdProbe_) {
        probeHeld_.Fire();
        // Cancelling the connect ends the wait as well as the release does, so a disconnect during
        // a held probe need not wait for TearDown.
        base::Signal::WaitAny({releaseProbe_, ctx.Done()});
      }
      reachability::Result r;
      r.Passed = probePasses_.load();
      r.DistinctSuccess = r.Passed ? 2 : 0;
      // This only adds the detail of one failed target. It does not make the probe fail, so a test
      // must clear probePasses_ as well.
      if (certExpired_) {
        reachability::TargetResult t;
        t.Target = "https://probe.test/";
        t.Error = std::string(reachability::kCertificateTimeText);
        r.Rounds = {reachability::RoundResult{.Round = 1, .Successes = 0, .Results = {t}}};
      }
      return r;
    };
    o.install = [](AppDeps& d) { Install(d); };
    app_ = dt::NewAppForTests(std::move(o));
    // A borrowed pointer into the app: it dangles after app_.reset() until startApp sets it again.
    core_ = dynamic_cast<Core*>(app_->Connection());
    // A failed ASSERT returns from startApp only, so the calling test would run on with a null
    // core_.
    ASSERT_NE(core_, nullptr);
  }
  base::Result<base::OrderedJson> call(std::string_view op, const base::Json& args) {
    return dt::CallBound(*app_, op, args);
  }
  // An unexpected success is recorded as a failure without stopping the test, which still goes on
  // to read the error.
  AppError appError(const base::Result<base::OrderedJson>& r) {
    EXPECT_FALSE(r.has_value());
    return dt::AppErrorOf(r);
  }

  // n is the total since the log was last cleared, not the number of new reports; callers
  // therefore pass running totals.
  std::vector<base::Json> disconnects(size_t n) { return dt::DisconnectReports(fb_, n); }
  // Diagnostics records of an event.
  std::vector<base::Json> records(std::string_view event) { return dt::DiagnosticRecords(*app_, event); }

  // Declared first, so destroyed last: the directory holding the service's socket and the app's
  // data outlasts the members below.
  auth::testing::TempDir dir_;
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::string url_;
  std::unique_ptr<dt::ScriptedService> service_;
  TunnelModel tunnel_;
  // Atomic, like the two flags after it, because a connect started with std::async can read them
  // away from the test's thread.
  std::atomic<bool> probePasses_{true};
  std::atomic<bool> holdProbe_{false};
  std::atomic<bool> certExpired_{false};
  // probeHeld_ tells the test that a probe has begun; releaseProbe_ lets a held one finish.
  base::Signal probeHeld_, releaseProbe_;
  std::shared_ptr<App> app_;
  Core* core_ = nullptr;
};

// Each way a candidate fails after its configuration was fetched: the error, the reason the
// service got for the stop, and whether the backend heard of the connect and of its end.
TEST_F(CoreTest, CandidateFailuresAndTheirCleanUp) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    // Empty means that any kind will do, as long as there is one.
    std::string wantKind;
    std::vector<std::string> wantStops;
    size_t wantConnects;
    int wantTried;
    // Compared even when empty, so a row that leaves it out demands an error without a network
    // code.
    std::string wantCode{};
  };
  // The rows differ in how far the connect gets. With each probe failing it moves from n1 to n2 to
  // n3, giving three stops and three tried nodes; the other failures end it after one candidate.
  // Only the last row gets past the probe, so only there does the backend hear of the connect.
  const Row rows[] = {
      {"configuration fetch fails: nothing to clean, no next candidate",
       [&] { fb_.On("GET", dt::configPathOf("n1"), Reply::Json(404, R"({"error":"not found"})")); }, "", {},
       0, 1},
      {"tunnel start fails: a node failure", [&] { tunnel_.set([](TunnelModel& m) { m.startError = "engine refused"; }); },
       "probe_failed", {"connect-failed"}, 0, 1, "V1"},
      {"every candidate fails its probe", [&] { probePasses_ = false; }, "probe_failed",
       {"probe-failed", "probe-failed", "probe-failed"}, 0, 3, "V1"},
      {"the probe meets certificates outside their time: the device clock",
       [&] {
         // The failed probe is the same as in the row above, but the certificate text changes the
         // verdict: the connect gives up after one candidate instead of trying all three, and the
         // service hears "network-changed".
         probePasses_ = false;
         certExpired_ = true;
       },
       "network", {"network-changed"}, 0, 1, "T1"},
      {"report after the probe fails",
       [&] { fb_.On("POST", std::string(dt::kConnectPath), Reply::Json(500, R"({"error":"db down"})")); },
       "server_error", {"connect-report-failed"}, 1, 1, "S2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Drops the replies an earlier row arranged. It must come before ServeConnect, whose own rules
    // it would otherwise remove.
    fb_.ClearRules();
    dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2", "n3"});
    tunnel_.set([](TunnelModel& m) {
      m.startError.clear();
      m.reasons.clear();
    });
    probePasses_ = true;
    certExpired_ = false;
    // The old app goes before its data directory is removed, so each row starts with no stored
    // state from the one before.
    app_.reset();
    app_ = nullptr;
    (void)base::RemoveAll(dir_.root() + "/data");
    startApp();
    // The failure is arranged after the app has started, so the start itself meets working
    // replies. Clearing the log next leaves only the connect's own requests in the counts.
    r.arrange();
    fb_.ClearLog();
    AppError e = appError(call("ConnectNode", {"n1"}));
    if (!r.wantKind.empty()) {
      EXPECT_EQ(e.Kind, r.wantKind) << e.Error();
    }
    EXPECT_FALSE(e.Kind.empty()) << e.Error();
    EXPECT_EQ(tunnel_.stopReasons(), r.wantStops);
    EXPECT_EQ(fb_.CountFor("POST", dt::kConnectPath), r.wantConnects);
    auto progress = call("GetConnectProgress", base::Json::array()).value();
    EXPECT_EQ(progress["phase"], "failed");
    EXPECT_EQ(progress["triedNodes"], r.wantTried);
    EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
    EXPECT_FALSE(core_->live().current());
    // Without an ownership request id the backend cannot hold the failed connect: nothing to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // An absent report cannot be waited for; the pause just gives a wrong one time to arrive
    // before the count is taken.
    EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), 0u);
    EXPECT_EQ(e.NetworkCode, r.wantCode);
    // Only the row that runs out of candidates gets here. Checking the first and the last node
    // shows that failures are remembered per candidate, not just for the node the user chose.
    if (r.wantTried == 3) {
      EXPECT_EQ(e.TriedNodes, 3);
      EXPECT_EQ(e.NetworkCode, "V1");
      EXPECT_EQ(e.HelpID, 47);
      EXPECT_TRUE(app_->FailureMemory().IsRecent("n1"));
      EXPECT_TRUE(app_->FailureMemory().IsRecent("n3"));
    }
  }
}

// A connect that the backend accepted and the user then ended: one report with the user's
// reason and the service's byte counters; the service was told the trigger word.
TEST_F(CoreTest, DisconnectWordsAndReports) {
  // The word passed to StopTunnel, the trigger the service should receive, and the reason the
  // backend should receive.
  struct Row {
    const char* word;
    std::string wantTrigger;
    std::string wantReason;
  };
  // The two receivers get different forms. The service gets the word untouched, spaces and
  // capitals included, while the backend gets "  PROBE_FAILED " as "probe_failed" and "tray-quit"
  // as plain "user". An empty word becomes "user" for both.
  const Row rows[] = {{"user", "user", "user"},
                      {"  PROBE_FAILED ", "  PROBE_FAILED ", "probe_failed"},
                      {"tray-quit", "tray-quit", "user"},
                      {"", "user", "user"}};
  startApp();
  // A running total, since the backend's log is not cleared between rows; the last report is then
  // the current row's.
  size_t reports = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word);
    // With the list emptied before the connect, the exact match below also shows that connecting
    // sent no stop of its own.
    tunnel_.set([](TunnelModel& m) { m.reasons.clear(); });
    ASSERT_TRUE(call("ConnectNode", {"n1"}));
    auto out = call("StopTunnel", {r.word});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["stats"]["bytesSent"], 100);
    EXPECT_EQ(tunnel_.stopReasons(), std::vector<std::string>{r.wantTrigger});
    auto all = disconnects(++reports);
    ASSERT_EQ(all.size(), reports);
    EXPECT_EQ(all.back()["disconnect_reason"], r.wantReason);
    EXPECT_EQ(all.back()["bytes_sent"], 100);
    EXPECT_EQ(all.back()["bytes_recv"], 200);
  }

  // Without a live connection the stop still runs and reports nothing.
  auto idle = call("StopTunnel", {"user"});
  ASSERT_TRUE(idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The model returns 100 and 200 bytes even when idle, so counters were at hand; it is the lack
  // of a live connection that keeps the report back.
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), reports);

  // A stop the service refuses still reports the taken connection, with zero counters: queued
  // without sending, for the next replay.
  ASSERT_TRUE(call("ConnectNode", {"n1"}));
  // Set only after the connect, so there is a live connection to take when the stop is refused.
  tunnel_.set([](TunnelModel& m) { m.stopFails = true; });
  AppError e = appError(call("StopTunnel", {"user"}));
  EXPECT_FALSE(e.Kind.empty());
  auto queued = core_->queue().load();
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  EXPECT_EQ((*queued)[0].Request.BytesSent, 0);
  // The count has not moved: the report exists only in the queue until replay sends it, after
  // which the total is one higher.
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), reports);
  EXPECT_FALSE(core_->queue().replay(base::Background()).err);
  auto all = disconnects(reports + 1);
  ASSERT_EQ(all.size(), reports + 1);
  EXPECT_EQ(all.back()["bytes_sent"], 0);
  // The refused stop does not bring the connection back: its file is gone as well.
  EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
}

TEST_F(CoreTest, PreflightStagesRecordWhereTheConnectStopped) {
  startApp();
  AppError missing = appError(call("ConnectNode", {" n9 "}));
  EXPECT_EQ(missing.Kind, "node_not_found");
  EXPECT_EQ(missing.NodeID, "n9") << "the trimmed id";
  EXPECT_EQ(fb_.CountFor("GET", dt::kServersPath), 2u) << "one fresh fetch before giving up";
  auto recs = records("connect_preflight_failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["fields"]["stage"], "servers");
  EXPECT_EQ(recs[0]["fields"]["kind"], "node_not_found");
  EXPECT_EQ(recs[0]["level"], "warn");

  // Overrides the model's own status with a failed attempt whose clean-up failed, which stops the
  // connect at a later stage than the missing node did.
  service_->Always("GetStatus", JSON{{"status", "failed"},
                                     {"attempt", {{"state", "failed"}, {"failure_reason", "cleanup_failed"}}}});
  AppError blocked = appError(call("ConnectNode", {"n1"}));
  EXPECT_FALSE(blocked.Kind.empty());
  recs = records("connect_preflight_failed");
  // Records pile up across connects, so this connect's record is the second one, at index 1.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["fields"]["stage"], "tunnel_idle");
  EXPECT_EQ(service_->Count("StartTunnel"), 0u) << "nothing starts while a clean-up failed";
}

// A node the cached list refuses is checked once more against a fresh list: an entitlement
// bought since then lets the connect go on; a refusal that stays is the access error.
TEST_F(CoreTest, RefusedNodeIsCheckedAgainstAFreshList) {
  // Both bodies list the same node and differ only in network_access, so access alone decides the
  // outcome.
  base::Json denied = base::Parse(dt::serversBody({"n1"})).value();
  denied["network_access"] = {{"allowed", false}, {"mode", "denied"}, {"reason", "denied"}};
  const std::string allowed = dt::serversBody({"n1"});
  fb_.On("GET", std::string(dt::kServersPath), Reply::Json(200, base::Dump(denied)));
  startApp();
  ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
  // Puts the refusing list in the cache before the backend's answer changes. Without it the
  // connect could read the allowing list straight away and never need the second check.
  ASSERT_TRUE(app_->LoadServers(base::Background(), true, false));
  fb_.On("GET", std::string(dt::kServersPath), Reply::Json(200, allowed));
  fb_.ClearLog();
  auto r = call("ConnectNode", {"n1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fb_.CountFor("GET", dt::kServersPath), 1u) << "one fresh list";

  ASSERT_TRUE(call("StopTunnel", {"user"}));
  fb_.On("GET", std::string(dt::kServersPath), Reply::Json(200, base::Dump(denied)));
  // The cached list now allows n1, so a connect could go on from it; expiring it makes the refusal
  // count.
  app_->Servers().expire();
  AppError e = appError(call("ConnectNode", {"n1"}));
  EXPECT_EQ(e.Kind, "access_denied");
  EXPECT_EQ(e.NodeID, "n1");
  EXPECT_EQ(e.MessageText, "connection not allowed: " + e.Reason);
  auto recs = records("connect_preflight_failed");
  ASSERT_FALSE(recs.empty());
  // The node was found this time, so the stage is "authorize" and not "servers" as for an unknown
  // node.
  EXPECT_EQ(recs.back()["fields"]["stage"], "authorize");
}

TEST_F(CoreTest, SwitchCandidatesSkipWhatCannotServe) {
  startApp();
  // Makes an online server that can be a candidate unless the caller locks it or gives it another
  // protocol. Its node id equals its server id, so the results read as letters.
  auto server = [](std::string id, bool locked = false, std::string protocol = "vless") {
    api::GroupedServer s;
    s.ID = id;
    s.Locked = locked;
    s.Protocols = {api::ServerProtocolEntry{.Protocol = protocol, .NodeID = id, .Status = "online"}};
    s.Display = api::ServerDisplay{.SchemaVersion = 1, .Category = "independent_free", .SectionKey = "independent_nodes"};
    return s;
  };
  api::GroupedServersResponse resp;
  // List order decides the outcome: a to g sit at indexes 0 to 6, with b locked and d on
  // WireGuard.
  resp.Servers = {server("a"), server("b", true), server("c"), server("d", false, "wireguard"), server("e"),
                  server("f"), server("g")};
  ServerSnapshot snap = buildServerSnapshot(resp, false, "", base::RealClock().Now());
  auto ids = [&](const api::GroupedServer& s) {
    std::vector<std::string> out;
    for (const auto& c : core_->switchCandidates(snap, s)) out.push_back(app::NodeID(c));
    return out;
  };
  // e is marked as recently failed. That drops it as a fallback for others but not when it is the
  // server asked for, as the first expectation shows.
  app_->FailureMemory().Record("e");
  EXPECT_EQ(ids(resp.Servers[4]), (std::vector<std::string>{"e", "f", "g"})) << "after it first, at most 3";
  // From a: b is locked, c is taken, d is WireGuard, e has failed, f is taken. That makes three,
  // so g is left out.
  EXPECT_EQ(ids(resp.Servers[0]), (std::vector<std::string>{"a", "c", "f"})) << "locked, WireGuard, failed skipped";
  // Nothing follows g, so the search wraps to the start of the list: a, then past the locked b to
  // c.
  EXPECT_EQ(ids(resp.Servers[6]), (std::vector<std::string>{"g", "a", "c"})) << "then those before it";
  EXPECT_EQ(ids(resp.Servers[3]), (std::vector<std::string>{"d"})) << "a WireGuard server is tried alone";
}

// Reports that fail in a way worth repeating are repeated; others are not; ownership adds one
// report with a fresh request id.
TEST_F(CoreTest, ConnectReportSequences) {
  startApp();
  // reportConnect is called directly here, without the connect steps that come before it, so the
  // session has to be set up first.
  ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
  const std::string path(dt::kConnectPath);
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    bool ownership;
    size_t wantReports;
    std::string wantError;  // empty: success
  };
  // With ownership off, only dropped connections are repeated; an HTTP error ends the attempt at
  // once. With ownership on, a mismatch or a pending status earns exactly one more report, and a
  // second pending status is an error.
  const Row rows[] = {
      {"unreachable twice, then answers", {Reply::Drop(), Reply::Drop(), Reply::Json(200, R"({"connection_id":"c"})")},
       false, 3, ""},
      {"401 is not retried", {Reply::Json(401, R"({"error":"nope"})")}, false, 1, "nope"},
      {"500 is not retried", {Reply::Json(500, R"({"error":"db"})")}, false, 1, "db"},
      {"ownership mismatch with ownership off", {Reply::Json(409, R"({"code":"CONNECTION_OWNERSHIP_MISMATCH"})")}, false,
       1, "CONNECTION_OWNERSHIP_MISMATCH"},
      {"ownership mismatch, one more report",
       {Reply::Json(409, R"({"code":"CONNECTION_OWNERSHIP_MISMATCH"})"), Reply::Json(200, R"({"status":"connected"})")},
       true, 2, ""},
      {"pending twice", {Reply::Json(200, R"({"status":"pending"})")}, true, 2, "connect did not reach connected status"},
      {"an empty status counts as connected", {Reply::Json(200, R"({"connection_id":"c"})")}, true, 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The replies are used in order and the last one repeats: the pending row lists a single reply
    // but expects two reports.
    fb_.OnSequence("POST", path, r.replies);
    fb_.ClearLog();
    // Not const, because a repeated ownership report writes its new request id back into it.
    api::ConnectRequest req{.NodeID = "n1", .RequestID = r.ownership ? "req-0" : ""};
    auto got = core_->reportConnect(base::Background(), req, r.ownership);
    EXPECT_EQ(fb_.CountFor("POST", path), r.wantReports);
    if (r.wantError.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(r.wantError), std::string::npos) << got.error();
    }
    auto sent = fb_.RequestsFor("POST", path);
    if (r.ownership && sent.size() == 2) {
      EXPECT_NE(base::Parse(sent[0].body)->value("request_id", ""), base::Parse(sent[1].body)->value("request_id", ""));
      EXPECT_EQ(req.RequestID, base::Parse(sent[1].body)->value("request_id", "")) << "the caller keeps the new id";
    }
  }
  api::APIError conflict;
  conflict.StatusCode = 409;
  api::APIError gateway;
  gateway.StatusCode = 502;
  // The deadline is wrapped inside a joined error, so the check has to look through the join and
  // not just at the outer error.
  const base::Error timeout = base::errors::Join(base::errors::New("read"), base::DeadlineExceeded);
  // Asks whether the backend could hold a connect that the client saw fail. A 409 is a clear
  // refusal; a 502 or a timeout leaves it open. Without a request id the answer is no even for a
  // timeout, and a missing local token is a no too.
  EXPECT_FALSE(ownedConnectMayHaveCommitted(base::Error(std::make_shared<api::APIError>(conflict)), "req"));
  EXPECT_TRUE(ownedConnectMayHaveCommitted(base::Error(std::make_shared<api::APIError>(gateway)), "req"));
  EXPECT_TRUE(ownedConnectMayHaveCommitted(timeout, "req"));
  EXPECT_FALSE(ownedConnectMayHaveCommitted(timeout, ""));
  EXPECT_FALSE(ownedConnectMayHaveCommitted(api::ErrNoLocalToken, "req"));
}

// With connection ownership on and free shared servers offered: a free shared server is
// reported before the start, which carries the backend's connection id, and is kept only as an
// orphan candidate; a report that failed after the probe in a way the backend may have
// recorded is followed by a disconnect report; a user's disconnect during the probe of a
// published connection reports its end once.
TEST_F(CoreTest, OwnershipAndFreeSharedReportsAroundTheStart) {
  fb_.On("GET", "/api/v1/client/config",
         Reply::Json(200, R"({"feature_flags":{"connection_ownership_enabled":true,"free_shared_nodes_enabled":true}})"));
  fb_.On("GET", std::string(dt::kServersPath), Reply::Json(200, dt::serversWithFreeSharedBody({"n1"})));
  // ServeConnect was given only n1 to n3, so the shared server needs a configuration reply of its
  // own.
  fb_.On("GET", dt::configPathOf("fs1"), Reply::Json(200, dt::connectConfigBody("fs1")));
  startApp();
  // The flags have to be loaded before the first connect, since they decide both the request id
  // and the order of report and start.
  ASSERT_TRUE(app_->RefreshAppConfig(base::Background()).Error.empty());
  ASSERT_TRUE(app_->AppConfig()->Flags().ConnectionOwnershipEnabled);

  auto shared = call("ConnectNode", {"fs1"});
  ASSERT_TRUE(shared) << shared.error();
  auto starts = service_->Params("StartTunnel");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].value("connectionId", ""), "conn-1") << "reported before the start";
  EXPECT_EQ(starts[0].value("keepConnected", false), true);
  EXPECT_FALSE(base::Exists(app_->ActiveConnectionPath()));
  auto orphan = core_->live().loadOrphanCandidate();
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->ConnectionID, "conn-1");
  EXPECT_EQ(orphan->UserID, app_->Session().Current().UserID);
  const std::string sentRequest =
      base::Parse(fb_.RequestsFor("POST", dt::kConnectPath)[0].body)->value("request_id", "");
  EXPECT_FALSE(sentRequest.empty()) << "ownership gives every connect a request id";
  // The live record keeps the id that was sent, which lets a later disconnect report name the same
  // connect.
  EXPECT_EQ(core_->live().current()->RequestID, sentRequest);
  ASSERT_TRUE(call("StopTunnel", {"user"}));
  ASSERT_EQ(disconnects(1).size(), 1u);
  EXPECT_FALSE(base::Exists(core_->live().orphanCandidatePath()));

  // A 502 leaves open whether the backend recorded the connect. Together with a request id, that
  // is what makes the disconnect report below necessary.
  fb_.On("POST", std::string(dt::kConnectPath), Reply::Json(502, R"({"error":"gateway"})"));
  tunnel_.set([](TunnelModel& m) { m.reasons.clear(); });
  EXPECT_FALSE(appError(call("ConnectNode", {"n1"})).Kind.empty());
  EXPECT_EQ(tunnel_.stopReasons(), std::vector<std::string>{"connect-report-failed"});
  auto reports = disconnects(2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["node_id"], "n1");
  // The two sides are told different things: the service hears "connect-report-failed", the
  // backend "probe_failed".
  EXPECT_EQ(reports[1]["disconnect_reason"], "probe_failed");
  EXPECT_EQ(reports[1]["request_id"],
            base::Parse(fb_.RequestsFor("POST", dt::kConnectPath).back().body)->value("request_id", ""));

  // Reported before the start and refused in a way the backend may have recorded: nothing was
  // started, and the connect is reported as ended.
  tunnel_.set([](TunnelModel& m) { m.reasons.clear(); });
  // The 502 rule is still in force. For fs1 the report comes first, so its failure must prevent
  // the start; hence the comparison with the earlier count and the empty list of stops.
  const size_t startsBefore = service_->Count("StartTunnel");
  EXPECT_FALSE(appError(call("ConnectNode", {"fs1"})).Kind.empty());
  EXPECT_EQ(service_->Count("StartTunnel"), startsBefore);
  EXPECT_TRUE(tunnel_.stopReasons().empty());
  reports = disconnects(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2]["node_id"], "fs1");

  // Brings back the accepting connect reply in place of the 502. It also serves a plain server
  // list, so the list with the shared server is set again after it.
  dt::ServeConnect(fb_, registered_, connects_, {"n1"});
  fb_.On("GET", std::string(dt::kServersPath), Reply::Json(200, dt::serversWithFreeSharedBody({"n1"})));
  holdProbe_ = true;
  // Runs on another thread because the call stays inside the held probe until the disconnect below
  // cancels it.
  auto run = std::async(std::launch::async, [&] { return call("ConnectNode", {"fs1"}); });
  ASSERT_TRUE(probeHeld_.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(core_->live().current()) << "published before the probe";
  ASSERT_TRUE(call("StopTunnel", {"user"}));
  // Waiting for the connect here means that both it and the stop have finished before the reports
  // are counted; either of them could have sent the end.
  EXPECT_EQ(appError(run.get()).Kind, "cancelled");
  EXPECT_EQ(disconnects(4).size(), 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), 4u) << "its end reported once";
  EXPECT_FALSE(core_->live().current());
  EXPECT_FALSE(tunnel_.isUp());
}

// After a user's disconnect only the user connects again; a recent server connects as the
// user's manual choice of its node.
TEST_F(CoreTest, ReconnectsWaitForTheUserAndRecentServersConnect) {
  startApp();
  ASSERT_TRUE(call("ConnectNode", {"n2"}));
  ASSERT_TRUE(call("StopTunnel", {"user"}));
  EXPECT_EQ(appError(call("ReconnectNode", {"n2"})).Kind, "cancelled");
  // Still the one start from the first connect: the reconnect was refused before it reached the
  // service.
  EXPECT_EQ(service_->Count("StartTunnel"), 1u);

  auto recent = call("ConnectRecentServer", {"node:n2"});
  ASSERT_TRUE(recent) << recent.error();
  EXPECT_EQ((*recent)["nodeId"], "n2");
  auto mode = call("GetConnectionMode", base::Json::array());
  EXPECT_EQ((*mode)["mode"], "manual");
  EXPECT_EQ((*mode)["nodeId"], "n2");
  EXPECT_EQ((*mode)["autoSelectAvailable"], false);
  EXPECT_EQ(app_->GetCachedServers()["connectionMode"], "manual") << "the server list shows the stored mode";
  auto reconnect = call("ReconnectNode", {"n2"});
  EXPECT_TRUE(reconnect) << reconnect.error() << ": the manual connect cleared the user's disconnect";
}

// The bare start takes the stored kill switch and LAN choice, and a manual start clears the
// user's disconnect.
TEST_F(CoreTest, BareStartAppliesTheStoredPolicy) {
  // The settings are written before the app is created, so it meets them as stored choices. These
  // file calls return an error, so false means success.
  ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
  ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/data/desktop-settings.json",
                                     R"({"killSwitchEnabled":true,"allowLANEnabled":false,"allowLANExplicit":true})"));
  startApp();
  // Set by hand, so that finding it cleared at the end proves the start did it.
  core_->control().setUserDisconnected(true);
  // The outer braces are the argument list, which holds one object.
  auto r = call("StartTunnel", {{{"configJson", "{}"}, {"nodeId", "raw-1"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "att-1");
  auto sent = service_->Params("StartTunnel");
  ASSERT_EQ(sent.size(), 1u);
  // The fallback values here are the opposite of what is expected, so a field missing from the
  // request fails the test too.
  EXPECT_EQ(sent[0].value("killSwitch", false), true);
  EXPECT_EQ(sent[0].value("allowLAN", true), false);
  EXPECT_EQ(sent[0].value("nodeId", ""), "raw-1");
  EXPECT_FALSE(core_->control().userDisconnected());

  // The first start left the model up and a refused start would not change that, so up is cleared
  // by hand.
  tunnel_.set([](TunnelModel& m) {
    m.startError = "bad document";
    m.up = false;
  });
  AppError e = appError(call("StartTunnel", {{{"configJson", "{}"}, {"nodeId", "raw-2"}}}));
  EXPECT_FALSE(e.Kind.empty());
  EXPECT_EQ(tunnel_.stopReasons().back(), "connect-failed");
}

// A user's disconnect racing a connect: whichever wins, nothing stays up and no run outlives
// the epoch it began under.
TEST_F(CoreTest, DisconnectRacingConnectsLeavesNothingBehind) {
  startApp();
  for (int i = 0; i < 12; ++i) {
    auto connect = std::async(std::launch::async, [&] { return call("ConnectNode", {"n1"}); });
    // Odd rounds wait i milliseconds, from 1 to 11, before the stop; even rounds stop at once. The
    // stop thus lands at different points of the connect.
    if (i % 2) (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(i));
    auto stop = call("StopTunnel", {"user"});
    const auto connected = connect.get();
    // Checked before anything stops again: a connect the stop ended left nothing up, and one
    // that began after the stop holds its tunnel and its record together.
    EXPECT_EQ(tunnel_.isUp(), core_->live().current().has_value()) << i;
    EXPECT_EQ(tunnel_.isUp(), connected.has_value()) << i << ": " << (connected ? "connected" : connected.error().Message());
    if (!connected) {
      // A connect ended by the user goes back to "idle"; "failed" is kept for connects that broke
      // down by themselves.
      EXPECT_EQ(call("GetConnectProgress", base::Json::array()).value()["phase"], "idle") << i;
    }
    (void)call("StopTunnel", {"user"});
    // The second stop covers the rounds the connect won: whoever was first, each round ends with
    // nothing up.
    EXPECT_FALSE(core_->live().current()) << i;
    EXPECT_FALSE(tunnel_.isUp()) << i;
    EXPECT_EQ(call("GetConnectProgress", base::Json::array()).value()["phase"], "idle");
  }
  // The epoch is read before cancelRuns, so the run below asks to begin under one that has passed.
  // It is refused, and the refusal reaches the user as "cancelled".
  const uint64_t before = core_->control().currentEpoch();
  core_->control().cancelRuns();
  auto late = core_->control().beginRun(base::Background(), true, before);
  ASSERT_FALSE(late);
  EXPECT_EQ(translate(late.error()).Kind, "cancelled");
}

}  // namespace
}  // namespace ormel::desktop::connection
