// The tunnel truth, the path confirmation, the network-error records, the traffic state and the
// stall handler, over a scripted service and the fake backend.

#include "internal/desktop/connection/core.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/scripted_service.h"
#include "internal/desktop/testing/test_app.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using ipc::JSON;
using tools::Reply;

// Each row feeds one status to a new TunnelTruth and reads both states before it, at 15 s and at
// 16 s, so both the mapping and the fallback are covered. The second half tests the orphan check
// throttle.
TEST(TunnelTruthTest, ReadingsOfTheServiceAgeOut) {
  struct Row {
    const char* name;
    JSON status;
    std::string sys, appLive, appNone;
  };
  // The last three columns are the system state, then the program's state with and without a live
  // record. Without a record "connected" and "reasserting" become "disconnected", while
  // "connecting" and "disconnecting" stay.
  const Row rows[] = {
      {"recovering, whatever the word", {{"status", "disconnected"}, {"recovering", true}}, "present", "reasserting",
       "disconnected"},
      {"connected", {{"status", "connected"}}, "present", "connected", "disconnected"},
      {"connecting", {{"status", "connecting"}}, "present", "connecting", "connecting"},
      {"disconnecting", {{"status", "disconnecting"}}, "present", "disconnecting", "disconnecting"},
      {"failed while the attempt runs", {{"status", "failed"}, {"attempt", {{"state", "connected"}}}}, "present",
       "reasserting", "disconnected"},
      {"failed and ended", {{"status", "failed"}, {"attempt", {{"state", "failed"}}}}, "absent", "disconnected",
       "disconnected"},
      {"failed without evidence", {{"status", "failed"}}, "absent", "disconnected", "disconnected"},
      {"another word", {{"status", "starting"}}, "absent", "disconnected", "disconnected"},
  };
  base::FakeClock clock;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new object per row, because the clock is shared and runs on: an earlier row's observation
    // must not stand in for this one's.
    TunnelTruth t(clock);
    EXPECT_EQ(t.systemTunnelState(), "unknown");
    EXPECT_EQ(t.appTunnelState(true), "connected") << "nothing observed: the record decides";
    ipc::StatusResult s;
    // Decoded from JSON as a service reply would be, so fields a row leaves out get the values the
    // decoder gives them.
    ASSERT_FALSE(ipc::DecodeJson(r.status, s, ""));
    t.observe(s);
    EXPECT_EQ(t.systemTunnelState(), r.sys);
    EXPECT_EQ(t.appTunnelState(true), r.appLive);
    EXPECT_EQ(t.appTunnelState(false), r.appNone);
    clock.Advance(std::chrono::seconds(15));
    EXPECT_EQ(t.systemTunnelState(), r.sys) << "15 s old is still fresh";
    // Now 16 s old: the record decides again, so the program's state follows the argument alone,
    // whatever the row observed.
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(t.systemTunnelState(), "unknown");
    EXPECT_EQ(t.appTunnelState(true), "connected");
    EXPECT_EQ(t.appTunnelState(false), "disconnected");
  }

  // The first check passes because none was noted before. The refusal at 5 s notes nothing, but
  // the forced check at that same moment does, so the wait starts over there; 10 s after it the
  // gap is no longer below the limit and an unforced check passes.
  TunnelTruth t(clock);
  EXPECT_TRUE(t.beginOrphanCheck(false));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(t.beginOrphanCheck(false)) << "5 s later";
  EXPECT_TRUE(t.beginOrphanCheck(true)) << "forced triggers are never held back";
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(t.beginOrphanCheck(false));
}

class TruthOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = fb_.AddListener();
    ASSERT_TRUE(url);
    dt::ServeConnect(fb_, registered_, connects_, {"n1"});
    service_ = std::make_unique<dt::ScriptedService>(dir_.root() + "/svc.sock");
    ASSERT_TRUE(service_->Start());
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    o.transport = std::make_shared<ipc::NamedPipeTransport>(service_->Sock());
    o.install = [](AppDeps& d) { Install(d); };
    // A device on a network: the stall handler does nothing while it is down.
    auto os = std::make_shared<platform::FakeNetworkStatusOS>();
    os->SetConnectivity({.connected = true, .internet = true});
    o.networkSource = std::make_shared<networkstatus::SystemSource>(os, base::RealClock());
    app_ = dt::NewAppForTests(std::move(o));
    core_ = dynamic_cast<Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
    ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
    RecoveryHooks hooks;
    // Stands in for the recovery code and only notes each call, so a test can count what was
    // handed on. The lock is there because the hook may run on another thread than the test's.
    hooks.observeRecoveryNow = [this](bool actNow, const ipc::StatusResult& s) {
      std::lock_guard lk(mu_);
      observed_.push_back({actNow, s.attemptId});
    };
    core_->setRecoveryHooks(hooks);
  }
  // The App goes first, while the service and backend it talks to still answer. core_ points into
  // the App and must not be used after this.
  void TearDown() override {
    app_.reset();
    service_->Close();
    fb_.Stop();
  }
  // Writes a live record straight into the Core, with no connect run behind it; the service knows
  // nothing of it unless a test scripts a matching status.
  void setLive(std::string category = "independent_free") {
    ActiveConnection c;
    c.NodeID = "n1";
    c.ConnectionID = "conn-live";
    c.Category = std::move(category);
    c.StartedAt = base::RealClock().Now();
    core_->live().set(c);
  }
  // A failed call is reported here and gives an empty string, which none of the expected states
  // equals, so the caller's comparison fails too.
  std::string state(std::string_view op, const base::Json& args) {
    auto r = dt::CallBound(*app_, op, args);
    EXPECT_TRUE(r) << r.error();
    return r ? std::string((*r)["state"]) : "";
  }
  std::vector<base::Json> records(std::string_view event) { return dt::DiagnosticRecords(*app_, event); }
  size_t observedCount() {
    std::lock_guard lk(mu_);
    return observed_.size();
  }

  auth::testing::TempDir dir_;
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::unique_ptr<dt::ScriptedService> service_;
  std::shared_ptr<App> app_;
  Core* core_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<bool, std::string>> observed_;
};

// Each row pairs a status with a probe answer and checks the resulting state and whether a probe
// was sent at all. A probe is spent only on a live, connected tunnel that is not recovering and
// has no recent successful probe.
TEST_F(TruthOpsTest, ConfirmTunnelPath) {
  // Ages are taken from the real clock when the table is built and grow a little while the rows
  // run, so the rows use 20 s and 31 s rather than the exact limit between them.
  const auto ago = [](int s) { return base::FormatRFC3339Nano(base::RealClock().Now().Add(-std::chrono::seconds(s))); };
  struct Row {
    const char* name;
    bool live;
    JSON status;
    std::optional<JSON> probe;  // the ProbeTunnel answer; a failure when absent
    std::string want;
    size_t wantProbes;
  };
  const JSON passed{{"checked", true}, {"passed", true}};
  const Row rows[] = {
      {"probed 20 s ago", true, {{"status", "connected"}, {"lastProbeOkAt", ago(20)}}, passed, "fresh", 0},
      {"probed 31 s ago: probes", true, {{"status", "connected"}, {"lastProbeOkAt", ago(31)}}, passed, "confirmed", 1},
      {"probe not checked", true, {{"status", "connected"}}, JSON{{"checked", false}}, "skipped", 1},
      {"probe checked and failed", true, {{"status", "connected"}}, JSON{{"checked", true}, {"passed", false}},
       "failed", 1},
      {"probe call failed", true, {{"status", "connected"}}, std::nullopt, "failed", 1},
      {"recovering", true, {{"status", "connected"}, {"recovering", true}}, passed, "skipped", 0},
      {"connecting", true, {{"status", "connecting"}}, passed, "skipped", 0},
      {"no live connection", false, {{"status", "connected"}}, passed, "skipped", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)core_->live().take();
    if (r.live) setLive();
    service_->Always("GetStatus", r.status);
    // A copy for the handler to keep: it stays installed after this iteration ends, when a
    // reference to a local would dangle.
    const std::optional<JSON> probe = r.probe;
    service_->On("ProbeTunnel", [probe](const base::Context&, const JSON&) {
      return probe ? dt::ServiceReply{*probe} : dt::ServiceReply::Fail("handler_error", "no probe");
    });
    // The service's counts run on over all rows, so each row looks at the difference.
    const size_t before = service_->Count("ProbeTunnel");
    EXPECT_EQ(state("ConfirmTunnelPath", {"foreground"}), r.want);
    EXPECT_EQ(service_->Count("ProbeTunnel") - before, r.wantProbes);
  }
  // Only the two rows that end in "failed" leave a record: the probe that did not pass and the
  // probe call that returned an error. The skipped rows leave none.
  auto failed = records("foreground_confirm_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["fields"]["source"], "foreground");
  EXPECT_EQ(failed[0]["cat"], "recovery");

  // One confirmation at a time: a second one meanwhile is skipped.
  setLive();
  service_->Always("GetStatus", {{"status", "connected"}});
  // entered tells that the first confirmation has reached its probe, and gate holds it there. The
  // second call therefore surely overlaps it, and must return at once instead of waiting for the
  // first to finish.
  base::Signal entered, gate;
  service_->On("ProbeTunnel", [&](const base::Context&, const JSON&) {
    entered.Fire();
    gate.Wait();
    return dt::ServiceReply{passed};
  });
  auto first = std::async(std::launch::async, [&] { return state("ConfirmTunnelPath", {"home"}); });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(state("ConfirmTunnelPath", {"home"}), "skipped");
  gate.Fire();
  // The first confirmation is unaffected by the skipped one and still gets its own probe's answer.
  EXPECT_EQ(first.get(), "confirmed");
}

// Checks which reported errors become diagnostic records, under which event, and how their fields
// are tidied: the code is trimmed and upper-cased, an unknown trigger is dropped and an unknown
// reason becomes "background_source".
TEST_F(TruthOpsTest, NetworkErrorRecordsAndTheirFilters) {
  struct Row {
    const char* name;
    std::string code, trigger;
    bool shown;
    std::string reason;
    std::string wantEvent;  // none when empty
    std::string wantCode, wantTrigger, wantReason;  // a field left out when empty
  };
  const Row rows[] = {
      {"trimmed and upper-cased", " n2 ", " retry ", false, "single_probe", "network_error_suppressed", "N2", "retry",
       "single_probe"},
      {"other codes are ignored", "N3", "retry", false, "", "", "", "", ""},
      {"shown: no reason", "N1", "user_connect", true, "single_probe", "network_error_shown", "N1", "user_connect", ""},
      {"unknown reason and trigger", "N2", "somewhere", false, "odd", "network_error_suppressed", "N2", "",
       "background_source"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)base::Remove(app_->Diagnostics().Path());
    core_->ReportNetworkError(r.code, r.trigger, r.shown, r.reason);
    auto shown = records("network_error_shown"), suppressed = records("network_error_suppressed");
    if (r.wantEvent.empty()) {
      EXPECT_TRUE(shown.empty() && suppressed.empty());
      continue;
    }
    auto got = r.wantEvent == "network_error_shown" ? shown : suppressed;
    // The diagnostics file is removed before each row, so a single record here is this row's own.
    ASSERT_EQ(got.size(), 1u);
    const base::Json& f = got[0]["fields"];
    EXPECT_EQ(got[0]["cat"], "ui");
    EXPECT_EQ(f["code"], r.wantCode);
    // Read with a default so that a field left out compares equal to the empty string in the
    // table.
    EXPECT_EQ(f.value("trigger", ""), r.wantTrigger);
    EXPECT_EQ(f.value("reason", ""), r.wantReason);
    EXPECT_EQ(f["neutral_probe"], "skipped");
    // No live connection is set and no status is scripted in this test, so both tunnel words are
    // the fallbacks for a truth with nothing fresh.
    EXPECT_EQ(f["app_tunnel"], "disconnected");
    EXPECT_EQ(f["sys_tunnel"], "unknown");
  }

  // The backend client's softened failures: only N2 with a known trigger.
  (void)base::Remove(app_->Diagnostics().Path());
  // The first event alone meets both conditions, and its reason is recorded as given. The second
  // has another code and the third an empty trigger.
  core_->observeNetworkEvent({.Code = "N2", .Reason = "tunnel_present", .Trigger = "bootstrap", .Evidence = {}});
  core_->observeNetworkEvent({.Code = "N4", .Reason = "x", .Trigger = "bootstrap", .Evidence = {}});
  core_->observeNetworkEvent({.Code = "N2", .Reason = "x", .Trigger = "", .Evidence = {}});
  auto suppressed = records("network_error_suppressed");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0]["fields"]["reason"], "tunnel_present");
}

// Serves an exhausted allowance and checks two separate effects, the stop of the tunnel and the
// exceeded flag. A free shared connection causes neither, no connection sets the flag alone, and
// an independent one causes both.
TEST_F(TruthOpsTest, TrafficStateStopsOnlyWhatTheAllowanceCovers) {
  const std::string exhausted =
      R"({"traffic_state":{"is_unlimited":false,"is_exhausted":true,"traffic_used":10,"traffic_limit":10,)"
      R"("traffic_remaining":0,"state_version":VERSION,"network_access":{"allowed":false,"upgrade_prompt_required":true}}})";
  int version = 1;
  // Puts a rising number in place of the VERSION mark, whose length is the 7 in the replace, so
  // each served state has a higher version than the one before.
  auto serveExhausted = [&] {
    std::string body = exhausted;
    body.replace(body.find("VERSION"), 7, std::to_string(version++));
    fb_.On("GET", "/api/v1/client/traffic-state", Reply::Json(200, body));
  };
  // A tunnel that is up until a stop.
  std::atomic<bool> up{true};
  // The status follows the stop: once StopTunnel was called, later reads say "disconnected", as
  // the stop path would see from a real service. The flag is atomic because the handlers may run
  // on another thread.
  service_->On("GetStatus", [&](const base::Context&, const JSON&) {
    return dt::ServiceReply{up ? JSON{{"status", "connected"}, {"attempt_id", "a1"}} : JSON{{"status", "disconnected"}}};
  });
  service_->On("StopTunnel", [&](const base::Context&, const JSON&) {
    up = false;
    return dt::ServiceReply{JSON{{"attempt_id", "a1"}, {"status", "disconnected"}}};
  });
  struct Row {
    const char* name;
    std::string live;  // category of the live connection; none when empty
    bool wantStop, wantFlag;
  };
  const Row rows[] = {
      {"free shared connection: not stopped", "free_shared", false, false},
      {"no tunnel: the flag only", "", false, true},
      {"a live connection: stopped for the policy", "independent_free", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one Core, so the flag, the tunnel and the live record are put back first;
    // otherwise a row could pass on what the previous one left.
    core_->control().setTrafficExceeded(false);
    up = true;
    (void)core_->live().take();
    if (!r.live.empty()) setLive(r.live);
    serveExhausted();
    // Drops earlier rows' requests, so the disconnect report looked for below can only come from
    // this row.
    fb_.ClearLog();
    const size_t stops = service_->Count("StopTunnel");
    auto out = dt::CallBound(*app_, "GetTrafficState", base::Json::array());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["isExhausted"], true);
    EXPECT_EQ((*out)["networkAccess"]["upgradePromptRequired"], true);
    EXPECT_EQ(service_->Count("StopTunnel") - stops, r.wantStop ? 1u : 0u);
    EXPECT_EQ(core_->control().trafficExceeded(), r.wantFlag);
    if (r.wantStop) {
      // The two sides get different words for the same stop: the service is told "policy", the
      // backend "quota_exceeded".
      EXPECT_EQ(service_->Params("StopTunnel").back().value("reason", ""), "policy");
      auto reports = dt::DisconnectReports(fb_, 1);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0]["disconnect_reason"], "quota_exceeded");
      EXPECT_FALSE(core_->live().current());
    }
  }

  // The fetch fails: the cached state with the error, and no upgrade prompt from a cache.
  fb_.On("GET", "/api/v1/client/traffic-state", Reply::Json(500, R"({"error":"db"})"));
  // Called on the Core directly because a failed fetch gives both a value and an error, and both
  // are checked. The value is the state the last row fetched: still exhausted, but with the prompt
  // turned off.
  auto [cached, err] = core_->GetTrafficState(base::Background());
  EXPECT_TRUE(err);
  EXPECT_EQ(cached["isExhausted"], true);
  EXPECT_EQ(cached["shouldPromptUpgrade"], false);
}

// The desktop's own suspicion is handed on only when the service confirmed the stall of the
// connection that is still current after the service answered.
TEST_F(TruthOpsTest, StallHandlerActsOnlyForTheCurrentConnection) {
  setLive();
  core_->attempts().setTunnelAttemptID("a1");
  base::Signal asked, answer;
  // asked fires once the handler's status request has arrived, and answer holds the reply back,
  // which lets the test change the connection while the request is pending.
  service_->On("GetStatus", [&](const base::Context&, const JSON&) {
    asked.Fire();
    answer.Wait();
    return dt::ServiceReply{JSON{{"status", "connected"},
                                 {"attempt_id", "a1"},
                                 {"stallConfirmed", true},
                                 {"recoveryNodeId", "n1"}}};
  });
  // Fired ahead of the call, so this first run goes straight through and sets the baseline of one
  // observation.
  answer.Fire();
  core_->handleStall();
  ASSERT_EQ(observedCount(), 1u);
  EXPECT_TRUE(observed_[0].first) << "acted on in the handler's task";

  for (const char* change : {"replaced", "disconnected"}) {
    SCOPED_TRACE(change);
    // New signals, as the old ones have already fired and would no longer hold the reply back. No
    // handler is waiting on them at this point.
    asked = base::Signal();
    answer = base::Signal();
    setLive();
    auto run = std::async(std::launch::async, [&] { core_->handleStall(); });
    // Without this wait the change could come before the handler took note of the connection, and
    // the test would not cover a change in mid-request.
    ASSERT_TRUE(asked.WaitFor(std::chrono::seconds(10)));
    if (std::string_view(change) == "replaced") {
      // Same node but another connection ID: a stall confirmed for the old connection must not be
      // acted on for a new one to the same node.
      ActiveConnection other;
      other.NodeID = "n1";
      other.ConnectionID = "conn-other";
      other.StartedAt = base::RealClock().Now();
      core_->live().set(other);
    } else {
      // Here the live record stays in place, so the handler has to notice the cancelled runs
      // rather than a missing connection.
      core_->control().cancelRuns();
    }
    answer.Fire();
    run.get();
    // Still the one from the baseline run; a second would mean a stale stall was handed on.
    EXPECT_EQ(observedCount(), 1u) << "nothing for a connection no longer current";
    core_->control().setUserDisconnected(false);
  }
}

// Reconcile: a connection the service no longer holds is reported with the reason its end
// had; one whose attempt the service still runs is left alone.
TEST_F(TruthOpsTest, ReconcileReasons) {
  struct Row {
    const char* name;
    JSON status;
    std::string endReason;
    std::string want;        // the state answered
    std::string wantReason;  // the report's reason; no report when empty
    std::string wantTrigger;
  };
  // Each of the first four rows offers at most one piece of evidence for the end, and without any
  // the reason is "other". The last two keep the connection: an attempt in state "connected"
  // counts as running even under the status "failed", so the answer is "connecting" and nothing is
  // reported.
  const Row rows[] = {
      {"recovery exhausted", {{"status", "disconnected"}, {"recoveryResult", "failed"}}, "", "disconnected", "stalled",
       "reconcile:recovery_exhausted"},
      {"recorded end reason", {{"status", "disconnected"}}, "session_expired", "disconnected", "session_expired",
       "reconcile:recorded_end_reason"},
      {"the system took the tunnel",
       {{"status", "disconnected"}, {"recoveryDiagnostics", {{{"at", "2026-01-01T00:00:00Z"}, {"step", "system"}}}}},
       "", "disconnected", "system_revoked", "reconcile:system_disconnect"},
      {"service not connected", {{"status", "disconnected"}}, "", "disconnected", "other",
       "reconcile:service_not_connected"},
      {"connecting", {{"status", "connecting"}, {"attempt_id", "a1"}}, "", "connecting", "", ""},
      {"failed while the monitor repairs", {{"status", "failed"}, {"attempt", {{"state", "connected"}}}}, "",
       "connecting", "", ""},
  };
  // The backend's log is not cleared between rows, so this is the running total of reports
  // expected, raised only by rows that end the connection.
  size_t reports = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    setLive();
    // Stands for an end whose reason was recorded before the service was asked.
    if (!r.endReason.empty()) core_->live().update([&](ActiveConnection& c) { c.EndReason = r.endReason; });
    service_->Always("GetStatus", r.status);
    auto got = dt::CallBound(*app_, "ReconcileConnection", base::Json::array());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, r.want);
    if (r.wantReason.empty()) {
      EXPECT_TRUE(core_->live().current()) << "kept";
      continue;
    }
    EXPECT_FALSE(core_->live().current());
    auto sent = dt::DisconnectReports(fb_, ++reports);
    ASSERT_EQ(sent.size(), reports);
    EXPECT_EQ(sent.back()["disconnect_reason"], r.wantReason);
    EXPECT_EQ(sent.back()["bytes_sent"], 0);
    // Diagnostic records pile up over the rows as well, so the last one belongs to this row. Its
    // trigger tells which evidence decided, which the reason alone may not.
    auto stability = records("disconnect");
    ASSERT_FALSE(stability.empty());
    EXPECT_EQ(stability.back()["fields"]["trigger"], r.wantTrigger);
  }
}

}  // namespace
}  // namespace ormel::desktop::connection
