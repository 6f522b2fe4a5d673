// The initial fast switch's watch on a FakeClock, reading the status over a scripted service's
// pipe: what the real service's mock engine cannot show (it sets no core failure).

#include "internal/desktop/connection/fast_switch.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/connection/direct_address.h"
#include "internal/desktop/connection/liaison_platform.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/ip_rows.h"
#include "internal/desktop/testing/scripted_service.h"
#include "internal/desktop/testing/test_app.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using ipc::JSON;

// Evidence needs one of two exact lower-case words in coreFailure, and either kind of success
// cancels it. In the third row tcp_timeout is set, yet a payload time is set too, so the stage
// comes back empty: data that arrived proves the server was reached.
TEST(FastSwitch, EvidenceStages) {
  struct Row {
    const char* name;
    std::string coreFailure;
    bool payload, probeOk;
    std::string want;
  } rows[] = {
      {"tcp timeout", "tcp_timeout", false, false, "tcp_timeout"},
      {"reality handshake", "reality_handshake_failed", false, false, "reality_handshake_failed"},
      {"payload seen", "tcp_timeout", true, false, ""},
      {"a probe passed", "reality_handshake_failed", false, true, ""},
      {"another word", "dns_failed", false, false, ""},
      {"a word in capitals", "TCP_TIMEOUT", false, false, ""},
      {"none", "", false, false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ipc::StatusResult s;
    s.status = "connected";
    s.coreFailure = r.coreFailure;
    if (r.payload) s.lastPayloadAt = base::Time::FromUnix(1767225600);
    if (r.probeOk) s.lastProbeOkAt = base::Time::FromUnix(1767225600);
    EXPECT_EQ(fastSwitchEvidenceStage(s), r.want);
  }
}

// A context without the auto-select flag counts as manual, just like one that holds false. Each of
// the three refusals at the end has a single cause: the free_shared group, a duration other than
// zero, or the flag set to true.
TEST(FastSwitch, AppliesToManualConnectsOfNonSharedServersOnly) {
  const auto autoSelect = base::WithValue<AutoSelectModeKey>(base::Background(), true);
  const auto manual = base::WithValue<AutoSelectModeKey>(base::Background(), false);
  // A recovery switch's connect is no auto-select: its first probe is watched all the same.
  const auto recoverySwitch = base::WithValue<AutoSwitchKey>(base::Background(), true);
  EXPECT_TRUE(initialFastSwitchApplies(base::Background(), "independent_pro", base::Duration::zero()));
  EXPECT_TRUE(initialFastSwitchApplies(manual, "legacy", base::Duration::zero()));
  EXPECT_TRUE(initialFastSwitchApplies(recoverySwitch, "independent_pro", base::Duration::zero()));
  EXPECT_FALSE(initialFastSwitchApplies(base::Background(), "free_shared", base::Duration::zero()));
  EXPECT_FALSE(initialFastSwitchApplies(base::Background(), "independent_pro", std::chrono::seconds(8)));
  EXPECT_FALSE(initialFastSwitchApplies(autoSelect, "independent_pro", base::Duration::zero()));
}

TEST(FastSwitch, TheErrorAndItsRecord) {
  const base::Error e = base::errors::Make<InitialFastSwitchError>("tcp_timeout", std::chrono::milliseconds(2150));
  EXPECT_EQ(e.Message(), "initial fast switch: tcp_timeout");
  EXPECT_TRUE(base::errors::Is(e, ErrProbeFailed)) << "every test for a probe failure holds for it";
  // The record below is built from this wrapped error, so the type and its two values must still
  // be found through the added text; comparing the outer error alone would lose them.
  const base::Error wrapped = base::errors::Errorf("candidate n1: {}", e);
  const auto* as = base::errors::As<InitialFastSwitchError>(wrapped);
  ASSERT_NE(as, nullptr);
  EXPECT_EQ(as->Stage, "tcp_timeout");
  EXPECT_EQ(as->Elapsed, std::chrono::milliseconds(2150));

  const std::vector<std::string> ids = {"n1", "n2"};
  // The third argument is the failed node's index in ids. Index 0 of {n1, n2} makes ids[1], n2,
  // the target, and the 2150 ms held in the error become confirm_ms.
  auto next = initialFastSwitchRecord(wrapped, "n1", 0, ids);
  ASSERT_TRUE(next);
  EXPECT_EQ(base::Json(*next), (base::Json{{"origin_node", "n1"}, {"evidence", "tcp_timeout"}, {"confirm_ms", 2150},
                                           {"target_node", "n2"}, {"source", "list_order"}}));
  // Index 1 is the last of two, so no node follows: the record is still made, with an empty target
  // and the source "none".
  auto last = initialFastSwitchRecord(e, "n2", 1, ids);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["target_node"], "");
  EXPECT_EQ((*last)["source"], "none");
  EXPECT_FALSE(initialFastSwitchRecord(ErrProbeFailed, "n1", 0, ids)) << "a plain probe failure has no record";

  // A ladder's trace names what picked the next node; one it does not know stays in list order.
  class Trace final : public CandidateTrace {
   public:
    void pick(const std::string&, size_t) override {}
    void result(const std::string&, size_t, const base::Error&) override {}
    std::string sourceOf(const std::string& nodeID) const override { return nodeID == "n2" ? "same_city" : ""; }
  } trace;
  // The trace is asked about the next node, not the failed one: n2 is known to it and gives
  // same_city. In the next case n3 follows, for which it answers with an empty string, so
  // list_order stays. In the last case nothing follows, and "none" holds although a trace was
  // passed.
  EXPECT_EQ((*initialFastSwitchRecord(e, "n1", 0, ids, &trace))["source"], "same_city");
  EXPECT_EQ((*initialFastSwitchRecord(e, "n1", 0, {"n1", "n3"}, &trace))["source"], "list_order");
  EXPECT_EQ((*initialFastSwitchRecord(e, "n2", 1, ids, &trace))["source"], "none");
}

// The watch over a scripted service: its status turns to the evidence at a given time after
// the start; the probe takes its time (until released by its context or its own end).
class FastWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<dt::ScriptedService>(dir_.root() + "/svc.sock");
    // Each answer is worked out from the fake clock when the request comes in, so the evidence
    // appears by itself once the clock has moved far enough. The handler runs while the test's
    // thread goes on, hence the lock.
    service_->On("GetStatus", [this](const base::Context&, const JSON&) {
      std::lock_guard lk(mu_);
      JSON st{{"status", "connected"}, {"attempt_id", attempt_}};
      // The failure word and the payload time appear together from this moment on; before it the
      // status is a plain connected one.
      if (clock_.Now().Sub(start_) >= evidenceAfter_) {
        st["core_failure"] = coreFailure_;
        if (payload_) st["lastPayloadAt"] = "2026-01-01T00:00:01Z";
      }
      return dt::ServiceReply{st};
    });
    ASSERT_TRUE(service_->Start());
    client_ = std::make_unique<ipc::Client>(std::make_shared<ipc::NamedPipeTransport>(service_->Sock()));
  }
  // The handler uses the mutex and the scripted values, which are declared after service_ and so
  // destroyed before it. Closing the service here keeps a late request from reaching them.
  void TearDown() override { service_->Close(); }

  // Runs the watch with the clock pumped in 100 ms steps while the probe and the ticker wait.
  // step: how far the clock moves at a time.
  FastProbe run(base::Duration probeTakes, bool probePasses, base::Duration step = std::chrono::milliseconds(100)) {
    FastEvidenceDeps d;
    d.clock = &clock_;
    d.probe = [=, this](const base::Context& ctx) {
      // Counted up on entry and down just before the return, so that run can tell whether a probe
      // is still under way when the watch has returned.
      ++liveProbes_;
      reachability::Result r;
      // The watch's ticker first, so that no time passes before the watch looks.
      while (clock_.Waiters() < 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
      // Sleep gives an error when the context ends before the time is over, so cut tells a
      // cancelled probe from one that ran to its own end.
      const bool cut = static_cast<bool>(clock_.Sleep(ctx, probeTakes));
      // The scripted verdict is given even when the probe was cut, which lets a test have a probe
      // pass although the evidence has already ended it.
      r.Passed = probePasses;
      probeCut_ = cut;
      --liveProbes_;
      return r;
    };
    d.status = [this](const base::Context& ctx) { return client_->GetStatus(ctx); };
    // Stands for the check that a status belongs to this connect. It accepts att-1 only, the
    // attempt that script uses unless told otherwise.
    d.matchesAttempt = [](const ipc::StatusResult& s) { return s.attemptId == "att-1"; };
    // The watch blocks on the fake clock, so it needs a thread of its own while this one moves the
    // clock. Its references to d and start_ hold because the result is fetched before run returns.
    auto f = std::async(std::launch::async, [&] { return probeWithFastEvidence(base::Background(), start_, d); });
    // Moves on once the probe sleeps: at once after each status answer, else after 50 ms.
    EXPECT_TRUE(dt::PumpClock(
        clock_, [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        step, 1, service_.get()))
        << "the watch did not end";
    // Looked at once the pump is done and before the result is fetched: a count above zero would
    // mean that the call returned and left its probe running.
    EXPECT_EQ(liveProbes_.load(), 0) << "no task outlives the call";
    return f.get();
  }
  // Call this before run. It takes the current time as the new start, so several rows can share
  // one clock that is never set back, each measuring from its own start.
  void script(std::string coreFailure, base::Duration after, bool payload = false, std::string attempt = "att-1") {
    std::lock_guard lk(mu_);
    start_ = clock_.Now();
    coreFailure_ = std::move(coreFailure);
    evidenceAfter_ = after;
    payload_ = payload;
    attempt_ = std::move(attempt);
  }

  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  base::Time start_ = clock_.Now();  // the start request; guarded by mu_ while the service runs
  std::unique_ptr<dt::ScriptedService> service_;
  std::unique_ptr<ipc::Client> client_;
  std::mutex mu_;
  std::string coreFailure_, attempt_ = "att-1";
  base::Duration evidenceAfter_{};
  bool payload_ = false;
  // Atomic because the probe writes these two away from the test's thread, which reads them after
  // the run.
  std::atomic<int> liveProbes_{0};
  std::atomic<bool> probeCut_{false};
};

// The clock moves in 100 ms steps and the watch looks only at its ticks, so the find may come a
// little after 2 s. The upper bound of 2.7 s leaves room for that and is far from the 20 s the
// probe would take by itself.
TEST_F(FastWatchTest, EvidenceTwoSecondsAfterTheStartEndsTheProbeThen) {
  script("tcp_timeout", std::chrono::seconds(2));
  FastProbe p = run(std::chrono::seconds(20), false);
  EXPECT_EQ(p.stage, "tcp_timeout");
  EXPECT_GE(p.elapsed, std::chrono::seconds(2));
  EXPECT_LT(p.elapsed, std::chrono::milliseconds(2700));
  EXPECT_TRUE(probeCut_) << "the probe was cancelled";
  EXPECT_FALSE(p.result.Passed);
}

TEST_F(FastWatchTest, WhatIsNoEvidenceLeavesThePlainProbe) {
  struct Row {
    const char* name;
    std::string coreFailure;
    base::Duration after;
    bool payload;
    std::string attempt;
  } rows[] = {
      {"payload already arrived", "tcp_timeout", std::chrono::seconds(2), true, "att-1"},
      {"the status of another attempt", "tcp_timeout", std::chrono::seconds(2), false, "att-0"},
      {"another word", "engine_crashed", std::chrono::seconds(2), false, "att-1"},
      {"evidence only after the watch's 17 s", "reality_handshake_failed", std::chrono::seconds(18), false, "att-1"},
  };
  // The probe takes 20 s in every row. In the last row the word appears at 18 s, while the probe
  // still runs, so it is the end of the watch at 17 s, and not the end of the probe, that makes it
  // go unused.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    script(r.coreFailure, r.after, r.payload, r.attempt);
    // The clock moves by one whole tick of the watch at a time here instead of the usual 100 ms.
    FastProbe p = run(std::chrono::seconds(20), false, kFastSwitchTick);
    EXPECT_EQ(p.stage, "");
    EXPECT_FALSE(probeCut_) << "the plain probe decided";
    EXPECT_GE(clock_.Now().Sub(start_), std::chrono::seconds(20));
  }
}

// The evidence stands from 1 s on, but the probe reports a pass. The stage must then be empty,
// since a caller that saw one would leave a server that works.
TEST_F(FastWatchTest, AProbeThatPassesDespiteTheEvidenceWins) {
  script("reality_handshake_failed", std::chrono::seconds(1));
  FastProbe p = run(std::chrono::seconds(20), true);
  EXPECT_TRUE(p.result.Passed);
  EXPECT_EQ(p.stage, "");
}

// A manual connect over a scripted service whose core already failed to reach n1; n2 passes
// its probe (on the real clock: the probe of n1 would take 30 s).
class FastSwitchConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = fb_.AddListener();
    ASSERT_TRUE(url);
    url_ = *url;
    dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2"});
    service_.On("StartTunnel", [this](const base::Context&, const JSON& p) {
      std::lock_guard lk(mu_);
      // The count doubles as the attempt's number: the first start answers att-1 and the second
      // att-2.
      ++started_;
      node_ = p.value("nodeId", "");
      up_ = true;
      return dt::ServiceReply{JSON{{"attempt_id", "att-" + std::to_string(started_)}, {"status", "connecting"}}};
    });
    service_.On("GetStatus", [this](const base::Context&, const JSON&) {
      std::lock_guard lk(mu_);
      if (!up_) return dt::ServiceReply{JSON{{"status", "disconnected"}}};
      // The status carries the id of the latest start, so that it counts as the status of the
      // attempt being watched; an older id would make the watch ignore the failure word.
      JSON st{{"status", "connected"}, {"attempt_id", "att-" + std::to_string(started_)}};
      // The evidence is there from the first status after the start of n1. For n2 the field is
      // left out, so its probe decides.
      if (node_ == "n1") st["core_failure"] = "tcp_timeout";
      return dt::ServiceReply{st};
    });
    service_.On("StopTunnel", [this](const base::Context&, const JSON&) {
      std::lock_guard lk(mu_);
      up_ = false;
      return dt::ServiceReply{JSON{{"status", "disconnected"}}};
    });
    ASSERT_TRUE(service_.Start());
  }
  // The App goes first, as it talks to both the service and the backend. The hook is a global that
  // one test replaces, so it is put back last, when the App can no longer call it.
  void TearDown() override {
    app_.reset();
    service_.Close();
    fb_.Stop();
    prepareControlPlaneDNS = savedDNS_;
  }

  // The App, its direct address found by resolve.
  void startApp(bool hostNetwork, std::function<std::string(const base::Context&)> resolve) {
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {url_};
    o.transport = std::make_shared<ipc::NamedPipeTransport>(service_.Sock());
    o.probeRunner = [this](const base::Context& ctx, const std::vector<std::string>&) {
      reachability::Result r;
      std::string current;
      {
        // The lock covers only the copy. Held through the 30 s sleep below, it would block the
        // GetStatus handler, and the evidence meant to end that sleep could not arrive.
        std::lock_guard lk(mu_);
        current = node_;
      }
      // The sleep follows the context, so a cancelled probe returns at once. Either way the result
      // goes back without being marked as passed.
      if (current == "n1") {
        (void)base::RealClock().Sleep(ctx, std::chrono::seconds(30));
        return r;
      }
      r.Passed = true;
      r.DistinctSuccess = 2;
      return r;
    };
    o.hostNetwork = hostNetwork;
    // On the host network the machine's parts are fakes of the test's.
    LiaisonPlatform p;
    p.userRegistry = std::make_shared<platform::FakeRegistry>();
    p.internetOptions = std::make_shared<platform::FakeInternetOptions>();
    p.elevation = std::make_shared<platform::FakeElevation>();
    // A step that asks for the script host gets this error, so it has no program to run a script
    // with on the machine under test.
    p.scriptHost = [] { return base::Result<std::string>(base::Fail(base::errors::New("no script host"))); };
    o.install = [p, resolve = std::move(resolve)](AppDeps& d) {
      d.resolveDirectAddress = resolve;
      Install(d, p);
    };
    // A device on a network: while it is down the watch reads nothing.
    o.networkSource = dt::ConnectedNetworkSource();
    app_ = dt::NewAppForTests(std::move(o));
  }

  // The "direct" outbound of each start request's document, in order.
  std::vector<base::Json> directOutbounds() {
    std::vector<base::Json> out;
    for (const auto& start : service_.Params("StartTunnel")) {
      // configJson is a string that itself holds a JSON document, so it is parsed a second time
      // after the request's own parameters.
      auto doc = base::Parse(start.value("configJson", ""));
      EXPECT_TRUE(doc) << start;
      if (!doc) continue;
      for (const auto& ob : (*doc)["outbounds"]) {
        // A document without such an outbound adds nothing, which is why the tests check the
        // length of the list before they look at its entries.
        if (ob.value("tag", "") == "direct") out.push_back(ob);
      }
    }
    return out;
  }

  auth::testing::TempDir dir_;
  tools::FakeBackend fb_;
  std::string url_;
  std::atomic<int> registered_{0}, connects_{0};
  // Built from dir_, so dir_ has to stay declared above it.
  dt::ScriptedService service_{dir_.root() + "/svc.sock"};
  std::mutex mu_;
  // This count, node_ and up_ are shared by the service's handlers and the probe, and are read and
  // written under mu_.
  int started_ = 0;
  std::string node_;
  bool up_ = false;
  std::shared_ptr<App> app_;
  // Copied when the fixture is built, before a test body can replace the hook.
  std::function<void(const base::Context&, api::Client&)> savedDNS_ = prepareControlPlaneDNS;
};

TEST_F(FastSwitchConnect, TheFirstCandidateEndsOnTheEvidenceAndTheNextConnects) {
  std::atomic<int> resolved{0};
  // The resolver gives a usable address on purpose: if it were asked by mistake, both the count
  // and a sendThrough in the start request would show it.
  startApp(false, [&](const base::Context&) {
    ++resolved;
    return std::string("192.0.2.10");
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto out = dt::CallBound(*app_, "ConnectNode", {"n1"});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["nodeId"], "n2");
  EXPECT_EQ((*out)["switched"], true);
  // The probe of n1 sleeps for 30 s unless it is cancelled, so ending below 10 s is possible only
  // when the evidence cut it.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the first probe was not waited out";

  auto fast = dt::DiagnosticRecords(*app_, "initial_fast_switch");
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(fast[0]["node_id"], "n1");
  EXPECT_EQ(fast[0]["fields"]["origin_node"], "n1");
  EXPECT_EQ(fast[0]["fields"]["evidence"], "tcp_timeout");
  EXPECT_EQ(fast[0]["fields"]["target_node"], "n2");
  EXPECT_EQ(fast[0]["fields"]["source"], "list_order");
  EXPECT_LT(fast[0]["fields"]["confirm_ms"].get<int64_t>(), 5000);
  auto probes = dt::DiagnosticRecords(*app_, "probe_result");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0]["fields"]["fast_evidence"], "tcp_timeout");
  EXPECT_FALSE(probes[1]["fields"].contains("fast_evidence"));
  // Off the host network the direct outbound binds to nothing, and nothing is looked up.
  auto direct = directOutbounds();
  ASSERT_EQ(direct.size(), 2u);
  for (const auto& ob : direct) EXPECT_FALSE(ob.contains("sendThrough")) << ob;
  EXPECT_EQ(resolved.load(), 0);
}

// An auto-select attempt keeps its whole budget: the watch never cuts it short, and its records
// carry the budget.
TEST_F(FastSwitchConnect, AnAutoSelectAttemptRunsOnItsBudgetWithoutTheWatch) {
  startApp(false, [](const base::Context&) { return std::string(); });
  // connectPrepared is a method of Core, so the test calls it there: this lets it choose the
  // budget and the auto-select flag, which ConnectNode does not take here.
  auto* core = dynamic_cast<Core*>(app_->Connection());
  ASSERT_NE(core, nullptr);
  ASSERT_FALSE(app_->EnsureSession(base::Background()).second);
  // n1 points into this snapshot, which must therefore live until connectPrepared has returned.
  auto [snap, snapErr] = app_->Servers().snapshot(base::Background(), false);
  ASSERT_TRUE(snap) << snapErr;
  const api::GroupedServer* n1 = nullptr;
  for (const auto& s : snap->response.Servers)
    if (app::NodeID(s) == "n1") n1 = &s;
  ASSERT_NE(n1, nullptr);
  constexpr auto budget = std::chrono::milliseconds(1500);
  const auto t0 = std::chrono::steady_clock::now();
  auto [r, err] = core->connectPrepared(base::WithValue<AutoSelectModeKey>(base::Background(), true), *snap, false,
                                        budget, *n1, SessionFacts{});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  // The service reports tcp_timeout for n1 from its first status on. A watch would have ended the
  // attempt on that, so reaching the full 1500 ms shows that none was running.
  EXPECT_GE(took, budget) << "cut before its budget: " << err;
  EXPECT_LT(took, std::chrono::seconds(15)) << "the probe was not ended by the budget";
  EXPECT_TRUE(dt::DiagnosticRecords(*app_, "initial_fast_switch").empty());
  for (const char* event : {"connect_start", "tunnel_up", "connect_failed"}) {
    auto recs = dt::DiagnosticRecords(*app_, event);
    ASSERT_EQ(recs.size(), 1u) << event;
    EXPECT_EQ(recs[0]["fields"]["budget_ms"], 1500) << event;
  }
  EXPECT_EQ(dt::DiagnosticRecords(*app_, "connect_failed")[0]["fields"]["deadline_exceeded"], true);
}

// On the host network each start's direct outbound binds to the address of the adapter with
// the best default route, read again for every candidate; the control-plane hosts are pinned
// before each start.
TEST_F(FastSwitchConnect, OnTheHostNetworkEveryStartBindsDirectToTheBestUplink) {
  auto ip = std::make_shared<platform::FakeIPHelper>();
  // Interface 4 is listed first with metric 35, interface 3 second with 25. The lower metric wins,
  // so the Ethernet address is expected below; taking the first route would give the Wi-Fi one.
  ip->SetRoutes({dt::DefaultRoute(4, "10.0.0.1", 35), dt::DefaultRoute(3, "192.168.1.1", 25)});
  ip->SetAdapters({dt::Adapter(4, "Wi-Fi", "10.0.0.7/24"), dt::Adapter(3, "Ethernet", "192.168.1.23/24")});
  startApp(true, [ip](const base::Context& ctx) { return directSendThroughAddress(ctx, *ip); });
  // The backend client's hosts are pinned right before each start request.
  std::vector<size_t> startsBefore;
  // Notes how many starts the service has seen at each call: 0 before the start of n1 and 1 before
  // that of n2. A call made after its start would note 1 and 2.
  prepareControlPlaneDNS = [&](const base::Context&, api::Client&) {
    startsBefore.push_back(service_.Params("StartTunnel").size());
  };
  auto out = dt::CallBound(*app_, "ConnectNode", {"n1"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["nodeId"], "n2");
  EXPECT_EQ(startsBefore, (std::vector<size_t>{0, 1})) << "once per candidate, before its start";
  auto direct = directOutbounds();
  ASSERT_EQ(direct.size(), 2u);
  for (const auto& ob : direct) {
    EXPECT_EQ(ob.value("protocol", ""), "freedom");
    EXPECT_EQ(ob.value("sendThrough", ""), "192.168.1.23") << ob;
  }
  EXPECT_EQ(ip->AdapterQueries(), 2u) << "one adapter read per candidate";
}

}  // namespace
}  // namespace ormel::desktop::connection
