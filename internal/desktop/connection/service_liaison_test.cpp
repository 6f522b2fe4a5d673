// The service liaison over a scripted pipe, the stand-in service manager's records in a
// temporary folder, the script host and a fake elevation: the waits, the repair, the network
// recovery, the firewall-block cache and the service's part of a debug export.

#include "internal/desktop/connection/service_liaison.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/scripted_service.h"
#include "internal/desktop/testing/test_app.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using ipc::JSON;
using std::chrono::milliseconds;

// Field 22 of /proc/self/stat: what the stand-in manager compares to tell a live service
// process from a reused id.
uint64_t ownStartTime() {
  std::string stat = base::ReadFile("/proc/self/stat").value_or("");
  // The process name in field 2 may itself hold spaces and brackets, so the split starts two
  // characters after the last ')'. Field 3 is then index 0, and field 22 is index 19.
  std::string rest = stat.substr(stat.rfind(')') + 2);
  auto fields = base::Split(rest, " ");
  return fields.size() > 19 ? std::stoull(fields[19]) : 0;
}

class ServiceLiaisonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<dt::ScriptedService>(dir_.root() + "/svc.sock");
    elevation_ = std::make_shared<platform::FakeElevation>();
    bin_ = dir_.root() + "/bin";
    ASSERT_FALSE(base::MkdirAll(bin_, 0755));
    // The 0755 modes matter: a program or folder that other users may write is refused for
    // elevation, and the repair cases would then fail before reaching what they test.
    ASSERT_FALSE(base::WriteFileAtomic(bin_ + "/ormeld", "#!/bin/true\n", 0755));
    ASSERT_FALSE(base::MkdirAll(dir_.root() + "/sm", 0755));
    ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
    // Several cases look for messages in the support log, so diagnostic logging is switched on
    // before an app reads its settings.
    ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/data/desktop-settings.json", R"({"diagnosticLogsEnabled":true})"));
  }
  void TearDown() override {
    // The app goes first, while the service at the other end of its pipe still exists. The plan
    // variable belongs to the whole process and would otherwise reach the next case.
    app_.reset();
    service_->Close();
    ::unsetenv("ORMEL_SCRIPTHOST_PLAN");
  }
  // The service entry as the stand-in manager keeps it; a pending one names this process.
  void serviceRecord(platform::ServiceState state) {
    JSON r = {{"command_line", bin_ + "/ormeld --service"}, {"state", static_cast<uint32_t>(state)},
              {"start_type", 2},
              {"failure_actions",
               {{"reset_period_s", 86400},
                {"actions", JSON::array({JSON{{"kind", "restart"}, {"delay_ms", 5000}}})},
                {"non_crash_failures", true}}}};
    // The test process lives as long as the case, so its id and start time make the entry look
    // like a live service. A stopped entry names no process.
    if (state != platform::ServiceState::kStopped) {
      r["pid"] = ::getpid();
      r["pid_start"] = ownStartTime();
    }
    ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/sm/OrmelService.json", base::Dump(r)));
  }
  // May be called again within a case: the new app replaces the old one and shares its data
  // folder, clock, scripted service and elevation. Calling it also makes earlier values of core_
  // stale, as that pointer belongs to the replaced app.
  void startApp(bool hostNetwork = true) {
    LiaisonPlatform p;
    p.userRegistry = std::make_shared<platform::FakeRegistry>();
    p.internetOptions = std::make_shared<platform::FakeInternetOptions>();
    p.elevation = elevation_;
    p.scriptHost = [] { return base::Result<std::string>(ORMEL_SCRIPTHOST_BIN); };
    p.programDir = [this] { return std::filesystem::path(bin_); };
    const std::string sm = dir_.root() + "/sm";
    // Each connection to the manager is counted, which lets the waiting case know how many rounds
    // have reached their state query.
    p.serviceControl.connect = [this, sm](platform::ServiceAccess a) {
      ++stateQueries_;
      return platform::ConnectServiceManager(a, sm);
    };
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.clock = &clock_;
    o.transport = std::make_shared<ipc::NamedPipeTransport>(service_->Sock());
    o.hostNetwork = hostNetwork;
    o.install = [p](AppDeps& d) {
      Install(d, p);
      // The network and clock watches would park on the clock whose waiters the cases count.
      d.seams.watchDeviceNetwork = nullptr;
      d.seams.watchClock = nullptr;
    };
    app_ = dt::NewAppForTests(std::move(o));
    core_ = dynamic_cast<Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
  }
  std::string supportLog() { return base::ReadFile(app_->SupportLogPath()).value_or(""); }

  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<dt::ScriptedService> service_;
  std::shared_ptr<platform::FakeElevation> elevation_;
  std::string bin_;
  // Atomic because the wait under test queries the state from another thread.
  std::atomic<int> stateQueries_{0};
  std::shared_ptr<App> app_;
  // Borrowed from app_, and valid only as long as that app.
  Core* core_ = nullptr;
};

// Twelve pauses of 250 ms make the 3 s. Rounds 1 to 12 fail their probe and ask for the state; the
// service begins to listen during the twelfth pause, so the thirteenth probe succeeds without a
// state query.
TEST_F(ServiceLiaisonTest, AStartingServiceIsWaitedForUntilItsPipeAnswers) {
  serviceRecord(platform::ServiceState::kStartPending);
  startApp();
  auto waited = std::async(std::launch::async, [&] { return core_->ensureBackgroundService(base::Background()); });
  // The wait's limit and its pause are on the clock; the pipe starts answering after 3 s.
  int advanced = 0;
  // The fake clock moves only when this loop moves it, so a wait that gets stuck is caught by 30 s
  // of real time.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The clock may move only once per round. The state count shows that the round's probe is over,
  // and the waiter count that the pause has begun; advancing before that would let the pause start
  // late and upset the total of 12.
  while (waited.wait_for(milliseconds(1)) != std::future_status::ready && std::chrono::steady_clock::now() < bound) {
    // Parked in its pause after this round's state query: the limit's timer and the pause.
    if (stateQueries_.load() != advanced + 1 || clock_.Waiters() < 2) continue;
    // The pipe answers from 3 s on: it listens before the clock gets there.
    if (advanced == 11) {
      ASSERT_TRUE(service_->Start());
    }
    clock_.Advance(kServicePollInterval);
    ++advanced;
  }
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(advanced, 12);
  EXPECT_EQ(stateQueries_.load(), 12) << "one state query per failed probe";
  // The twelve earlier probes found nobody listening, so the service itself saw just the last one.
  EXPECT_EQ(service_->Count("GetStatus"), 1u);
}

TEST_F(ServiceLiaisonTest, AStoppedOrMissingServiceIsUnavailableAfterOneProbe) {
  // The pipe answers here, but with a failure, so every probe is counted by the service and still
  // counts as failed.
  service_->On("GetStatus", [](const base::Context&, const JSON&) { return dt::ServiceReply::Fail("internal", "down"); });
  ASSERT_TRUE(service_->Start());
  // The order is needed: the first round writes the record that the second one removes.
  for (bool installed : {true, false}) {
    if (installed) serviceRecord(platform::ServiceState::kStopped);
    else ASSERT_FALSE(base::Remove(dir_.root() + "/sm/OrmelService.json"));
    startApp();
    // The scripted service keeps its count over both rounds, so the check uses the difference from
    // here.
    const size_t probes = service_->Count("GetStatus");
    base::Error e = core_->ensureBackgroundService(base::Background());
    EXPECT_EQ(translate(e).Code, "LOCAL_SERVICE_UNAVAILABLE") << installed << " " << e;
    EXPECT_EQ(service_->Count("GetStatus"), probes + 1);
  }
  // Off the real machine nothing is asked.
  startApp(false);
  // The record is gone and the service still fails its calls, yet the result is success, because
  // without the host network the wait returns before any probe.
  EXPECT_FALSE(core_->ensureBackgroundService(base::Background()));
}

TEST_F(ServiceLiaisonTest, ACancelledWaitIsReturnedAsACancellation) {
  serviceRecord(platform::ServiceState::kStartPending);
  startApp();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto waited = std::async(std::launch::async, [&, c = ctx] { return core_->ensureBackgroundService(c); });
  // Two waiters mean the limit's timer is set and the call is under way. Whether the cancellation
  // then meets a probe or the pause, it must come back as Canceled and not as an unavailable
  // service.
  clock_.BlockUntil(2);
  cancel();
  base::Error e = waited.get();
  EXPECT_TRUE(base::errors::Is(e, base::Canceled)) << e;
}

TEST_F(ServiceLiaisonTest, RepairElevatesTheServiceProgramAndWaitsForItsPipe) {
  // The pipe answers from the start, so the first probe after the launch ends the wait. No one
  // advances the fake clock here, so a pause would not end.
  ASSERT_TRUE(service_->Start());
  startApp();
  auto r = dt::CallBound(*app_, "RepairBackgroundService", JSON::array());
  ASSERT_TRUE(r) << r.error();
  // One start, recorded as the program followed by its arguments.
  EXPECT_EQ(elevation_->Starts(), (std::vector<std::vector<std::string>>{{bin_ + "/ormeld", "--repair-service"}}));
}

TEST_F(ServiceLiaisonTest, RepairIsUnavailableAtOnceWhenRefusedOrUnsafe) {
  ASSERT_TRUE(service_->Start());
  startApp();
  elevation_->Refuse(base::errors::New("The operation was canceled by the user. (1223)"));
  auto r = dt::CallBound(*app_, "RepairBackgroundService", JSON::array());
  EXPECT_EQ(dt::AppErrorOf(r).Code, "LOCAL_SERVICE_UNAVAILABLE");
  EXPECT_EQ(service_->Count("GetStatus"), 0u) << "no wait after a refusal";
  // Elevation works again from here, so the refusals below can come only from the check of the
  // path.
  elevation_->Refuse({});

  // A folder or program another user may write is never elevated.
  for (auto [path, mode] : {std::pair{bin_, 0777}, std::pair{bin_ + "/ormeld", 0757}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const size_t before = elevation_->Starts().size();
    r = dt::CallBound(*app_, "RepairBackgroundService", JSON::array());
    EXPECT_EQ(dt::AppErrorOf(r).Code, "LOCAL_SERVICE_UNAVAILABLE") << path;
    EXPECT_EQ(elevation_->Starts().size(), before) << path;
    // The recovery uses the same path check. Its joined error still translates to the service
    // code, while the message keeps the reason for the refusal.
    auto rescued = core_->liaison().recoverNetworkAccessElevated(base::Background());
    EXPECT_EQ(translate(rescued).Code, "LOCAL_SERVICE_UNAVAILABLE") << path;
    EXPECT_NE(rescued.Message().find("may be written by other users"), std::string::npos) << rescued;
    EXPECT_EQ(elevation_->Starts().size(), before) << path;
    // Restored so that the next round has only its own path at fault.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // Off the real machine there is nothing to repair.
  startApp(false);
  EXPECT_EQ(dt::AppErrorOf(dt::CallBound(*app_, "RepairBackgroundService", JSON::array())).Code,
            "LOCAL_SERVICE_UNAVAILABLE");
}

TEST_F(ServiceLiaisonTest, RecoverNetworkAccessDisconnectsOrElsePutsTheElevatedRecoveryFirst) {
  ASSERT_TRUE(service_->Start());
  startApp();
  auto r = dt::CallBound(*app_, "RecoverNetworkAccess", JSON::array());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(service_->Count("StopTunnel"), 1u);
  EXPECT_TRUE(elevation_->Starts().empty()) << "a working service only disconnects";

  // With the pipe gone the disconnect cannot work, which leaves the elevated recovery. The
  // revision is read after the first, plain recovery, so a rise can come only from this one.
  service_->Close();
  const uint64_t revision = core_->control().firewallRevision();
  r = dt::CallBound(*app_, "RecoverNetworkAccess", JSON::array());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(elevation_->Starts().back(), (std::vector<std::string>{bin_ + "/ormeld", "--recover-network-access"}));
  EXPECT_GT(core_->control().firewallRevision(), revision) << "the firewall is asked again";

  // The elevated program now starts but ends with 3. The caller gets the service's error code, and
  // the exit code is found in the support log.
  elevation_->SetExitCode(3);
  r = dt::CallBound(*app_, "RecoverNetworkAccess", JSON::array());
  AppError e = dt::AppErrorOf(r);
  EXPECT_EQ(e.Code, "LOCAL_SERVICE_UNAVAILABLE");
  EXPECT_NE(supportLog().find("network recovery: network recovery failed: 3"), std::string::npos) << supportLog();

  // This comes last because the steps above need the program. The message starts with the
  // executable's error, so a missing program is not reported as an unavailable service.
  ASSERT_FALSE(base::Remove(bin_ + "/ormeld"));
  auto missing = core_->liaison().recoverNetworkAccessElevated(base::Background());
  EXPECT_TRUE(missing.Message().starts_with("network recovery executable: ")) << missing;
}

TEST_F(ServiceLiaisonTest, TheFirewallAnswerIsCachedFor3SecondsAndAReleaseDiscardsALateOne) {
  startApp();
  std::atomic<int> queries{0};
  std::atomic<bool> fail{false};
  base::Signal gate;
  std::atomic<bool> hold{false};
  base::Signal held;
  core_->liaison().networkBlockQuery = [&](const base::Context&) -> base::Result<bool> {
    ++queries;
    if (hold) {
      held.Fire();
      gate.Wait();
    }
    if (fail) return base::Fail(base::errors::New("query network block: exit status 1"));
    return true;
  };
  const auto ctx = base::Background();
  EXPECT_TRUE(core_->networkBlocking(ctx));
  // The clock runs 0, 2, 3 and 6 s in this case, with queries at 0, 3 and 6 s and a second one at
  // 6 s after the release.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(core_->networkBlocking(ctx));
  EXPECT_EQ(queries.load(), 1) << "two calls within 3 s, one query";

  // A failed query keeps the answer, counts as a check and is logged.
  clock_.Advance(std::chrono::seconds(1));
  fail = true;
  EXPECT_TRUE(core_->networkBlocking(ctx));
  // Still at 3 s: the failed query restarted the 3 s, so this call does not ask again.
  EXPECT_TRUE(core_->networkBlocking(ctx));
  EXPECT_EQ(queries.load(), 2);
  EXPECT_NE(supportLog().find("firewall status unavailable: query network block: exit status 1"), std::string::npos)
      << supportLog();

  // A release while a query runs: its answer is dropped, and the next call asks again.
  fail = false;
  hold = true;
  clock_.Advance(std::chrono::seconds(3));
  auto late = std::async(std::launch::async, [&] { return core_->networkBlocking(ctx); });
  // Without this wait the next call might come before the late one and run the query itself, and
  // then block on the gate.
  held.Wait();
  EXPECT_TRUE(core_->networkBlocking(ctx)) << "a query runs: the cached answer";
  core_->control().markNetworkBlockReleased();
  gate.Fire();
  // The query itself returned true, but it began before the release, so its caller is told that
  // nothing blocks.
  EXPECT_FALSE(late.get());
  hold = false;
  // The clock has not moved since the third query. Only the release makes this call ask again,
  // which gives the fourth.
  EXPECT_TRUE(core_->networkBlocking(ctx));
  EXPECT_EQ(queries.load(), 4);

  // Off the real machine nothing is asked.
  startApp(false);
  core_->liaison().networkBlockQuery = [&](const base::Context&) -> base::Result<bool> { return base::Fail(base::errors::New("asked")); };
  EXPECT_FALSE(core_->networkBlocking(ctx));
}

TEST_F(ServiceLiaisonTest, TheBlockQueryRunsThroughTheScriptHostAndKeepsItsOutputOutOfTheLog) {
  const std::string record = dir_.root() + "/scripts.jsonl";
  // Writes what the script host is to answer and points the environment at it. Each call replaces
  // the plan, so it holds for the queries that follow.
  auto plan = [&](JSON rule) {
    ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/plan.json", base::Dump(JSON{{"record", record}, {"rules", {rule}}})));
    ::setenv("ORMEL_SCRIPTHOST_PLAN", (dir_.root() + "/plan.json").c_str(), 1);
  };
  plan(JSON{{"stdout", "  blocked\r\n"}});
  startApp();
  // The spaces and line end around the word must be trimmed. The fallback values here and below
  // are the opposite of what is expected, so a failed query cannot pass as an answer.
  EXPECT_EQ(core_->liaison().queryNetworkBlock(base::Background()).value_or(false), true);
  auto recorded = base::Parse(base::Split(base::ReadFile(record).value_or(""), "\n")[0]);
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["script"], networkBlockQueryScript());
  plan(JSON{{"stdout", "clear"}});
  EXPECT_EQ(core_->liaison().queryNetworkBlock(base::Background()).value_or(true), false);
  // The output names a rule and an address and the script fails, so the check below shows that the
  // error carries the exit status and nothing of that text.
  plan(JSON{{"stdout", "rule Koravi Kill Switch - Allow 10.9.8.7"}, {"exit", 1}});
  auto failed = core_->liaison().queryNetworkBlock(base::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "query network block: exit status 1");
}

TEST_F(ServiceLiaisonTest, TheDebugExportCarriesTheServiceReportAndItsSanitisedLogs) {
  serviceRecord(platform::ServiceState::kStopped);
  ASSERT_FALSE(base::MkdirAll(bin_ + "/logs"));
  ASSERT_FALSE(base::WriteFileAtomic(bin_ + "/logs/koravi-recovery.log", "recovery step device_id=dev-42 done\n"));
  // An indented configuration block between two plain lines: the block must be replaced as a whole
  // while the lines around it stay. No tun2socks log is written, which tests the file that cannot
  // be read.
  ASSERT_FALSE(base::WriteFileAtomic(bin_ + "/logs/koravi-proxycore.log",
                                     "config:\n{\n  \"outbounds\": [\n    {\"id\": \"uuid-secret\"}\n  ]\n}\nstarted\n"));
  startApp();
  const std::string text = core_->liaison().appendServiceDebugLogs();
  EXPECT_TRUE(text.starts_with("===== service-status =====\n{")) << text;
  EXPECT_NE(text.find(R"("State":"stopped")"), std::string::npos) << text;
  EXPECT_NE(text.find("===== service/koravi-recovery.log =====\nrecovery step device_id=[redacted] done\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("===== service/koravi-proxycore.log =====\nconfig:\n[node configuration omitted]\nstarted\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("koravi-tun2socks.log"), std::string::npos) << "an unreadable file leaves no note";
  EXPECT_EQ(text.find("uuid-secret"), std::string::npos);
  // One line end is the last log's own, and the other closes the service part.
  EXPECT_TRUE(text.ends_with("\n\n"));

  // Without the record the diagnostics fail, yet the export must still succeed and open with the
  // service part, which then holds the fallback line.
  ASSERT_FALSE(base::Remove(dir_.root() + "/sm/OrmelService.json"));
  auto exported = dt::CallBound(*app_, "ExportDebugLogs", JSON::array());
  ASSERT_TRUE(exported) << exported.error();
  const std::string file = base::ReadFile(exported->get<std::string>()).value_or("");
  EXPECT_TRUE(file.starts_with("===== service-status =====\nservice diagnostics unavailable\n")) << file;
}

}  // namespace
}  // namespace ormel::desktop::connection
