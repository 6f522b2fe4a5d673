// The network recovery and the repair through the real service program, elevated for real,
// under the stand-in service manager in temporary folders, inside a network namespace the test
// makes. Needs root and ip; under CI=true a machine without them fails.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/service/service_diagnostics.h"
#include "internal/service/testing/service_machine.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using ipc::JSON;

TEST(ServiceLiaisonNetns, RecoveryAndRepairThroughTheInstalledServiceProgram) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  base::testing::NamespaceGuard ns;
  const std::string name = fmt::format("ormel-liaison-{}", ::getpid());
  ASSERT_TRUE(base::testing::RunChecked({"ip", "netns", "add", name}));
  ns.name = name;
  ASSERT_TRUE(base::testing::RunChecked({"ip", "-n", name, "link", "set", "lo", "up"}));
  auto child = base::testing::RunSelfInNamespace(
      name, {"--gtest_filter=ServiceLiaisonNetnsChild.*", "--gtest_also_run_disabled_tests"}, {"ORMEL_LIAISON_CHILD=1"});
  EXPECT_EQ(base::testing::ChildRunFailure(child), "");
}

// The report with the fields that change from run to run set aside.
std::string stableReport(const std::string& report) {
  auto j = base::Parse(report);
  if (!j) return report;
  if ((*j)["LastStartupRecovery"].is_object()) {
    (*j)["LastStartupRecovery"]["at"] = "<at>";
    (*j)["LastStartupRecovery"]["elapsed_ms"] = 0;
  }
  return j->dump(2) + "\n";
}

TEST(ServiceLiaisonNetnsChild, DISABLED_RecoverThenRepair) {
  ASSERT_TRUE(std::getenv("ORMEL_LIAISON_CHILD")) << "runs only inside the test's namespace";
  service::testing::ServiceMachine m;
  ASSERT_FALSE(m.Make({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN}));
  auto installed = m.ormeld({"--install-service"});
  ASSERT_EQ(installed.exit_code, 0) << installed.std_err;
  ASSERT_EQ(m.ormeld({"--service-status"}).std_out, "stopped\n");

  const std::string data = m.dir + "/app";
  ASSERT_FALSE(base::MkdirAll(data));
  ASSERT_FALSE(base::WriteFileAtomic(data + "/desktop-settings.json", R"({"diagnosticLogsEnabled":true})"));
  LiaisonPlatform p;
  p.userRegistry = std::make_shared<platform::FakeRegistry>();
  p.internetOptions = std::make_shared<platform::FakeInternetOptions>();
  p.elevation = platform::SystemElevation();
  p.scriptHost = [bin = m.bin] { return base::Result<std::string>(bin + "/ormel-scripthost"); };
  p.serviceControl = service::MachineServiceControl();
  p.programDir = [bin = m.bin] { return std::filesystem::path(bin); };
  dt::TestAppOptions o;
  o.dataDir = data;
  o.transport = std::make_shared<ipc::NamedPipeTransport>();
  o.hostNetwork = true;
  o.install = [p](AppDeps& d) { Install(d, p); };
  auto app = dt::NewAppForTests(std::move(o));
  auto log = [&] { return base::ReadFile(app->SupportLogPath()).value_or(""); };

  // The service cannot stop anything: the elevated recovery gives the network back.
  auto recovered = dt::CallBound(*app, "RecoverNetworkAccess", JSON::array());
  ASSERT_TRUE(recovered) << recovered.error() << log();
  EXPECT_NE(m.scripts().find("Koravi Kill Switch"), std::string::npos) << "the kill switch went off: " << m.scripts();

  // A recovery that fails (its firewall step refused): both errors, the service's first.
  ASSERT_FALSE(base::WriteFileAtomic(
      m.dir + "/plan.json",
      base::Dump(JSON{{"record", m.record}, {"rules", JSON::array({JSON{{"match", "Koravi Kill Switch"}, {"exit", 1}}})}})));
  auto failed = dt::CallBound(*app, "RecoverNetworkAccess", JSON::array());
  EXPECT_EQ(dt::AppErrorOf(failed).Code, "LOCAL_SERVICE_UNAVAILABLE");
  EXPECT_NE(log().find("network recovery: network recovery failed: "), std::string::npos) << log();
  ASSERT_FALSE(base::WriteFileAtomic(m.dir + "/plan.json", base::Dump(JSON{{"record", m.record}, {"rules", JSON::array()}})));

  // The repair starts the service program elevated; the service runs and answers in 20 s.
  auto repaired = dt::CallBound(*app, "RepairBackgroundService", JSON::array());
  ASSERT_TRUE(repaired) << repaired.error() << log() << m.serviceLog();
  EXPECT_EQ(m.ormeld({"--service-status"}).std_out, "running\n");
  auto status = app->IPC().GetStatus(base::Background());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "disconnected");

  auto report = service::WindowsServiceDiagnostics(p.serviceControl, m.bin + "/logs");
  ASSERT_TRUE(report) << report.error();
  const std::string golden = std::string(ORMEL_SOURCE_DIR) + "/internal/desktop/connection/testdata/service_diagnostics_running.json";
  if (std::getenv("ORMEL_UPDATE_GOLDEN")) {
    ASSERT_FALSE(base::WriteFileAtomic(golden, stableReport(*report)));
  }
  EXPECT_EQ(stableReport(*report), base::ReadFile(golden).value_or("")) << *report;
  // Keys come sorted, as the compact report is written.
  EXPECT_TRUE(report->starts_with(R"({"FailureActionsOnNonCrashFailures":true,"LastStartupRecovery":{"at":")")) << *report;

  EXPECT_EQ(m.ormeld({"--stop-service"}).exit_code, 0);
}

}  // namespace
}  // namespace ormel::desktop::connection
