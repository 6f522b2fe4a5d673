/*
 * Checks the PowerShell runner from its pure text functions up to whole runs. The first tests
 * build failure texts from hand-written standard error and read the diagnostic block back out of
 * them, so writer and reader are held to the same words. The runner tests then set planned answers
 * for a script host, call the runner, and compare the returned error with the scripts that ran and
 * the lines logged. Plans must be set before the run they answer.
 */
#include "internal/service/network/powershell.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/service/network/stop_timing.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::network {
namespace {

using testing::HostFixture;

// Stands for a host that ended with this code; the block's exit=N is taken from it, and an error
// of another kind gives exit=-1.
base::Error exitErr(int code) { return base::errors::Make<ExitError>(code); }

// Each case runs both ways: standard error is turned into a failure text, then that whole text is
// reduced to its block again.
TEST(PowerShellResult, DiagnosticBlockFromMarkerLines) {
  struct Case {
    // The words between the block's opening name and its closing bracket, exactly as
    // PowerShellDiagnostic must return them.
    std::string name, std_err, want_block;
  };
  // Counting the marker, an error line has four to six fields. With four, the command comes from
  // the step line before it; a fifth field that is present but empty overrides the step and gives
  // unknown. A sixth field adds firewall_step, except when it is the word unknown, which adds
  // nothing.
  const std::vector<Case> cases = {
      {"step then empty command field", "ORMEL_PS_STEP|Get-NetRoute\nORMEL_PS_ERROR|System.Management.Automation.RuntimeException|PathNotFound|ObjectNotFound||unknown\n",
       "exit=1 stderr=present exception=RuntimeException fqid=PathNotFound category=ObjectNotFound command=unknown"},
      {"step then four fields keeps the step", "ORMEL_PS_STEP|Get-NetRoute\nORMEL_PS_ERROR|CimException|PathNotFound|ObjectNotFound\n",
       "exit=1 stderr=present exception=CimException fqid=PathNotFound category=ObjectNotFound command=Get-NetRoute"},
      {"listed firewall step", "ORMEL_PS_ERROR|RuntimeException|PathNotFound|NotSpecified|Set-NetFirewallProfile|profile_block",
       "exit=1 stderr=present exception=RuntimeException fqid=PathNotFound category=NotSpecified command=Set-NetFirewallProfile firewall_step=profile_block"},
      {"unlisted firewall step", "ORMEL_PS_ERROR|RuntimeException|PathNotFound|NotSpecified|New-Item|rm -rf",
       "exit=1 stderr=present exception=RuntimeException fqid=PathNotFound category=NotSpecified command=New-Item firewall_step=unknown"},
      {"step unknown gives no token", "ORMEL_PS_ERROR|RuntimeException|PathNotFound|NotSpecified|New-Item|unknown",
       "exit=1 stderr=present exception=RuntimeException fqid=PathNotFound category=NotSpecified command=New-Item"},
      {"HRESULT with a blank", "ORMEL_PS_ERROR|CimException|HRESULT 0x80070057,New-NetRoute|InvalidArgument|New-NetRoute",
       "exit=1 stderr=present exception=CimException fqid=HRESULT_0x80070057,New-NetRoute category=InvalidArgument command=New-NetRoute"},
      {"identifier with an unlisted command part", "ORMEL_PS_ERROR|IOException|PathNotFound,Evil-Command|WriteError|New-Item",
       "exit=1 stderr=present exception=IOException fqid=unknown category=WriteError command=New-Item"},
      {"empty command part", "ORMEL_PS_ERROR|IOException|PathNotFound,|WriteError",
       "exit=1 stderr=present exception=IOException fqid=unknown category=WriteError command=unknown"},
      {"foreign namespace and unlisted names", "ORMEL_PS_ERROR|Contoso.RuntimeException|Whatever|Bad Category|Get-Secret",
       "exit=1 stderr=present exception=unknown fqid=unknown category=unknown command=unknown"},
      {"IO prefix", "ORMEL_PS_ERROR|System.IO.IOException|UnauthorizedAccess|PermissionDenied|New-ItemProperty",
       "exit=1 stderr=present exception=IOException fqid=UnauthorizedAccess category=PermissionDenied command=New-ItemProperty"},
      {"seven fields is no error line", "ORMEL_PS_ERROR|A|B|C|D|E|F", "exit=1 stderr=present exception=unknown fqid=unknown category=unknown command=unknown"},
      {"nothing on standard error", "", "exit=1 stderr=empty exception=unknown fqid=unknown category=unknown command=unknown"},
  };
  for (const auto& c : cases) {
    base::Error err = powerShellResult("out", c.std_err, exitErr(1));
    ASSERT_TRUE(err) << c.name;
    // The expected text stops after the exit status, so the raw output that follows is left to the
    // next test.
    EXPECT_TRUE(err.Message().starts_with("powershell failed: [powershell-diagnostics " + c.want_block + "]: exit status 1: "))
        << c.name << "\n" << err.Message();
    // The raw marker lines still follow the block here, so the reader must take the block's words.
    // HRESULT_0x80070057 must also pass the whitelist in its underscore form, because a blank
    // inside a value would split the blank-separated block.
    EXPECT_EQ(PowerShellDiagnostic(err.Message()), c.want_block) << c.name;
  }
  // The run error alone decides about failure: an error marker on standard error does not turn a
  // successful run into a failed one.
  EXPECT_FALSE(powerShellResult("out", "ORMEL_PS_ERROR|x|y|z", {}));
}

TEST(PowerShellResult, KeepsTheCauseAndTheRawOutputAfterTheBlock) {
  // Blanks and line ends around the joined output go, the line end between the two streams stays:
  // "partial output\nboom".
  base::Error err = powerShellResult("  partial output\n", "boom\n", exitErr(3));
  // The exit code must stay reachable through the wrapping error, not just as text.
  EXPECT_NE(base::errors::As<ExitError>(err), nullptr);
  EXPECT_TRUE(err.Message().ends_with(": exit status 3: partial output\nboom")) << err.Message();
  // An error without an exit status, such as a host that never started, is written as exit=-1.
  base::Error none = powerShellResult("", "", base::errors::New("start failed"));
  EXPECT_NE(none.Message().find("exit=-1 stderr=empty"), std::string::npos);
}

// Words inside an existing block are checked again. An unlisted word becomes unknown by itself,
// while a block that cannot be parsed yields nothing at all.
TEST(PowerShellDiagnostic, OnlyWhitelistedWordsLeave) {
  EXPECT_EQ(PowerShellDiagnostic("no block here"), "");
  // The exit number does not fit a 32-bit integer, so the whole block is refused instead of being
  // reported with a wrapped or clipped code.
  EXPECT_EQ(PowerShellDiagnostic("[powershell-diagnostics exit=99999999999999 stderr=empty exception=x fqid=y category=z]"), "");
  // Text around the block is dropped, and a block without command or firewall_step gets neither
  // added.
  EXPECT_EQ(PowerShellDiagnostic("x [powershell-diagnostics exit=2 stderr=empty exception=IOException fqid=PathNotFound category=Sneaky] y"),
            "exit=2 stderr=empty exception=IOException fqid=PathNotFound category=unknown");
  // -1 is a valid exit value, and optional fields that were given come back even when their words
  // are replaced.
  EXPECT_EQ(PowerShellDiagnostic("[powershell-diagnostics exit=-1 stderr=present exception=Evil fqid=HRESULT_0x80070057 category=ReadError command=Get-Evil firewall_step=bad_step]"),
            "exit=-1 stderr=present exception=unknown fqid=HRESULT_0x80070057 category=ReadError command=unknown firewall_step=unknown");
}

TEST(DiagnosedScript, WrapsAndUnwraps) {
  // Two lines without a final line end: unwrapping has to return the script byte for byte, adding
  // or losing no line break.
  const std::string inner = "Get-NetRoute\n$x = 1";
  std::string wrapped = diagnosedPowerShellScript(inner);
  EXPECT_TRUE(wrapped.starts_with("$ormelFirewallStep = 'unknown'\ntrap {"));
  // The five placeholders after the marker make the six-field form of the error line that the
  // block is built from.
  EXPECT_NE(wrapped.find("ORMEL_PS_ERROR|{0}|{1}|{2}|{3}|{4}"), std::string::npos);
  EXPECT_TRUE(wrapped.ends_with(powerShellClosingCheck()));
  EXPECT_EQ(undiagnosedPowerShellScript(wrapped), inner);
  // Unwrapping demands an exact wrapper: a bare script, one missing its first byte and one missing
  // its last byte all give nothing.
  EXPECT_FALSE(undiagnosedPowerShellScript(inner));
  EXPECT_FALSE(undiagnosedPowerShellScript(wrapped.substr(1)));
  EXPECT_FALSE(undiagnosedPowerShellScript(wrapped.substr(0, wrapped.size() - 1)));
}

class RunnerTest : public HostFixture {};

TEST_F(RunnerTest, SuccessLogsNothing) {
  EXPECT_FALSE(RunPowerShell(env, base::Background(), "Get-NetRoute"));
  // The host records the caller's script without the wrapper, which shows that what the runner
  // sent could be unwrapped.
  EXPECT_EQ(Ran(), std::vector<std::string>{"Get-NetRoute"});
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(RunnerTest, FailureGivesTheTextAndOneLogLine) {
  // A plan entry holds the script text it answers, standard output, standard error, the exit code
  // and a delay.
  Plan({{"New-NetRoute", "some output", "ORMEL_PS_STEP|New-NetRoute\nORMEL_PS_ERROR|Microsoft.Management.Infrastructure.CimException|HRESULT 0x80070057,New-NetRoute|InvalidArgument|New-NetRoute|unknown\n", 1, 0}});
  base::Error err = runPowerShellForStage(env, base::Background(), "New-NetRoute -DestinationPrefix x", "route_configure");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "powershell failed: [powershell-diagnostics exit=1 stderr=present exception=CimException "
      "fqid=HRESULT_0x80070057,New-NetRoute category=InvalidArgument command=New-NetRoute]: exit status 1: some output"))
      << err.Message();
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  // The log line repeats the block but gives sizes in place of the output: "some output" is 11
  // bytes.
  EXPECT_TRUE(lines[0].starts_with("powershell failed: [powershell-diagnostics exit=1 stderr=present exception=CimException "
                                   "fqid=HRESULT_0x80070057,New-NetRoute category=InvalidArgument command=New-NetRoute] "
                                   "script=route_configure stdout_bytes=11 stderr_bytes="))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" context active")) << lines[0];
}

TEST_F(RunnerTest, ContextEndKillsTheHost) {
  Plan({{"Slow", "", "started\n", 0, 30000}});
  // The runner gets a clock that this test never advances, so the end has to come from the
  // context's own 300 ms.
  base::FakeClock clock;
  env.clock = &clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  const base::Time wall = base::RealClock().Now();
  base::Error err = runPowerShellForStage(env, ctx, "Slow", "policy");
  cancel();
  ASSERT_TRUE(err);
  // The bound lies far above the 300 ms limit, to allow for a slow machine, and far below the
  // planned delay of 30000, so waiting for the host would fail the test.
  EXPECT_LT(base::RealClock().Since(wall), std::chrono::seconds(10));
  EXPECT_TRUE(base::errors::Is(err, base::DeadlineExceeded)) << err.Message();
  // The planned exit code 0 is never reached; a killed host counts as having no exit status.
  EXPECT_NE(err.Message().find("exit=-1"), std::string::npos) << err.Message();
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("context deadline exceeded")) << lines[0];
}

// A context that ended beforehand is still a failure of the run, so it is logged once although no
// script reached the host.
TEST_F(RunnerTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error err = RunPowerShell(env, ctx, "Anything");
  EXPECT_TRUE(base::errors::Is(err, base::Canceled));
  EXPECT_TRUE(Ran().empty());
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_TRUE(LogLines()[0].ends_with("context canceled"));
}

// A bare name is refused before anything starts, so the search path never decides which program
// runs.
TEST_F(RunnerTest, HostOnlyByAbsolutePath) {
  env.script_host = "ormel-scripthost";
  base::Error err = RunPowerShell(env, base::Background(), "Get-NetRoute");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is not an absolute path"), std::string::npos) << err.Message();
  EXPECT_TRUE(Ran().empty());
}

TEST_F(RunnerTest, CleanupTimingLinesAreFilteredAndReported) {
  // The first plan closes its routes stage, with a start at 0 and ok at 12, and is seen once as 12
  // ms. The second starts nrpt and exits with 2 without closing it.
  Plan({{"Cleanup", "", "ORMEL_STOP|routes|start|0\nORMEL_STOP|routes|ok|12\n", 0, 0},
        {"Failing", "", "ORMEL_STOP|nrpt|start|5\n", 2, 0}});
  std::vector<std::string> seen;
  // The observer travels inside the context, so the runner needs no extra parameter for it.
  base::Context ctx = WithStopTimingObserver(base::Background(), [&](std::string_view stage, base::Duration d, const base::Error& e) {
    seen.push_back(fmt::format("{} {} {}", stage, base::DurationMillis(d), e ? "err" : "ok"));
  });
  EXPECT_FALSE(runPowerShellForStage(env, ctx, "Cleanup", "route_cleanup"));
  EXPECT_EQ(seen, std::vector<std::string>{"route_cleanup_routes 12 ok"});
  base::Error err = runPowerShellForStage(env, ctx, "Failing", "route_cleanup");
  ASSERT_TRUE(err);
  // Only timing lines were written: after filtering, standard error is empty.
  EXPECT_NE(err.Message().find("stderr=empty"), std::string::npos) << err.Message();
  ASSERT_EQ(seen.size(), 2u);
  // A stage left open when the host fails is still reported, with an error; its duration is not
  // pinned here.
  EXPECT_TRUE(seen[1].starts_with("route_cleanup_nrpt ")) << seen[1];
  EXPECT_TRUE(seen[1].ends_with(" err"));
  // Other stages keep the lines.
  EXPECT_NE(runPowerShellForStage(env, ctx, "Failing", "policy").Message().find("stderr=present"), std::string::npos);
}

}  // namespace
}  // namespace ormel::service::network
