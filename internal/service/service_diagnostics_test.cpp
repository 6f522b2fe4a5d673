/*
 * Checks the start-up record rebuilding on literal inputs, and then the whole report against a
 * file-backed service manager in a temporary directory. The second test first asks while no entry
 * exists and then writes a record and an oversized start-up file by hand, so the report is built
 * without installing or starting a service.
 */
#include "internal/service/service_diagnostics.h"

#include <gtest/gtest.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/platform/winerror.h"

namespace ormel::service {
namespace {

using base::Json;

TEST(StartupRecordDiagnostic, RebuildsOnlyTheKnownFields) {
  // Only the fields inside the brackets may come out; the text after them stands for output that
  // must not reach the report.
  const std::string block =
      "powershell failed: [powershell-diagnostics exit=1 stderr=present exception=unknown fqid=unknown "
      "category=unknown command=unknown]: exit status 1: secret 10.1.2.3";
  struct Case {
    const char* what;
    std::string bytes;
    Json want;
  };
  const Case cases[] = {
      {"a complete record",
       R"({"at":"2026-03-01T10:00:00.5+01:00","result":"complete","step":"startup_recovery","elapsed_ms":1200})",
       Json{{"at", "2026-03-01T10:00:00.5+01:00"}, {"result", "complete"}, {"step", "startup_recovery"}, {"elapsed_ms", 1200}}},
      {"negative time, unknown step, other result, bad time",
       R"({"at":"yesterday","result":"completed","step":"engine","elapsed_ms":-5,"extra":"dropped"})",
       Json{{"at", "unknown"}, {"result", "failed"}, {"step", "startup_recovery"}, {"elapsed_ms", 0}}},
      {"a known step, an elapsed time beyond a day, a PowerShell failure",
       Json{{"at", "2026-03-01T09:00:00Z"}, {"result", "failed"}, {"step", "saved_policy"}, {"elapsed_ms", 9e12},
            {"powershell", block}}
           .dump(),
       Json{{"at", "2026-03-01T09:00:00Z"},
            {"result", "failed"},
            {"step", "saved_policy"},
            {"elapsed_ms", 86400000},
            {"powershell", "exit=1 stderr=present exception=unknown fqid=unknown category=unknown command=unknown"}}},
      {"4,097 bytes", R"({"result":"complete","pad":")" + std::string(4097 - 30, 'x') + R"("})", "unavailable"},
      {"not JSON", "startup ok", "unavailable"},
      {"not an object", "[1,2]", "unavailable"},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.what) == "4,097 bytes") {
      // The fixed text around the padding is 30 bytes long, which makes the total 4,097. The input
      // is valid JSON, so its size alone can be the reason for the refusal.
      ASSERT_EQ(c.bytes.size(), 4097u);
    }
    EXPECT_EQ(startupRecordDiagnostic(c.bytes), c.want) << c.what;
  }
}

TEST(WindowsServiceDiagnostics, TheManagersErrorAndAFileTooLargeForTheReport) {
  auth::testing::TempDir dir;
  ServiceControlEnv env;
  // Not created yet: the first call must treat an absent directory like an absent entry.
  const std::string sm = dir.root() + "/sm";
  env.connect = [sm](platform::ServiceAccess a) { return platform::ConnectServiceManager(a, sm); };
  auto missing = WindowsServiceDiagnostics(env, dir.root() + "/logs");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsWinError(missing.error(), 1060)) << missing.error();

  ASSERT_FALSE(base::MkdirAll(sm));
  // Names three fields and leaves out the rest, so the report also shows what the manager assumes
  // for a missing start type and missing failure actions.
  ASSERT_FALSE(base::WriteFileAtomic(sm + "/OrmelService.json", R"({"command_line":"ormeld --service","state":1,"exit_code":1067})"));
  ASSERT_FALSE(base::MkdirAll(dir.root() + "/logs"));
  // 5,000 bytes exceed the limit of 4,096, which must cost the report this one part and nothing
  // else.
  ASSERT_FALSE(base::WriteFileAtomic(dir.root() + "/logs/koravi-service-startup.json", std::string(5000, ' ')));
  auto report = WindowsServiceDiagnostics(env, dir.root() + "/logs");
  ASSERT_TRUE(report) << report.error();
  // Compared as text, so the order of the keys is checked too.
  EXPECT_EQ(*report,
            R"({"FailureActionsOnNonCrashFailures":false,"LastStartupRecovery":"unavailable","RecoveryActions":[],)"
            R"("RecoveryResetPeriod":0,"ServiceSpecificExitCode":0,"StartType":3,"State":"stopped","Win32ExitCode":1067})");
}

}  // namespace
}  // namespace ormel::service
