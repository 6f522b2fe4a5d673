/*
 * Pins down how ormeld's switches behave once parsed: which action wins when several are given,
 * what the text switches hold when left out, and the exact wording of the version, placeholder and
 * usage text. Each check parses arguments into a new Switches and then reads the result through
 * Choose or the stored pointers.
 */
#include "cmd/ormeld/switches.h"

#include <gtest/gtest.h>

#include "internal/platform/host.h"
#include "internal/version/version.h"

namespace ormel::ormeld {
namespace {

TEST(Switches, TheFirstActionInOrderWins) {
  struct Case {
    std::vector<std::string> args;
    Action want;
  };
  // Between them the rows cover each neighbouring pair of Choose's order, so swapping two adjacent
  // entries there fails a case. Most rows put the winner last on the command line, as in "--pipe
  // --stdio" giving kStdio, to show that position does not decide. Single and double dashes are
  // mixed because both are accepted.
  const std::vector<Case> cases = {
      {{}, Action::kPlaceholder},
      {{"--pipe-name", "/tmp/x.sock"}, Action::kPlaceholder},
      {{"-kill-switch-mode=connected"}, Action::kPlaceholder},
      {{"--stdio", "--pipe", "--version"}, Action::kVersion},
      {{"--pipe", "--service", "-version"}, Action::kVersion},
      {{"--uninstall-service", "--install-service"}, Action::kInstallService},
      {{"--start-service", "--repair-service", "--uninstall-service"}, Action::kUninstallService},
      {{"--start-service", "--repair-service"}, Action::kRepairService},
      {{"--stop-service", "--start-service"}, Action::kStartService},
      {{"--service-status", "--stop-service"}, Action::kStopService},
      {{"--enable-kill-switch", "--service-status"}, Action::kServiceStatus},
      {{"--disable-kill-switch", "--enable-kill-switch"}, Action::kEnableKillSwitch},
      {{"--recover-network-access", "--disable-kill-switch"}, Action::kDisableKillSwitch},
      {{"--stdio", "--recover-network-access"}, Action::kRecoverNetworkAccess},
      {{"--pipe", "--stdio"}, Action::kStdio},
      {{"-pipe"}, Action::kPipe},
      {{"--service", "--install-service", "--stdio"}, Action::kService},
  };
  for (const auto& c : cases) {
    // Built anew for each case: a switch set by an earlier row would otherwise still be true and
    // could win.
    Switches sw;
    ASSERT_FALSE(sw.flags.Parse(c.args));
    EXPECT_EQ(sw.Choose(), c.want) << (c.args.empty() ? "" : c.args.front());
  }
}

TEST(Switches, DefaultsAndLines) {
  Switches sw;
  ASSERT_FALSE(sw.flags.Parse(std::vector<std::string>{"--enable-kill-switch"}));
  EXPECT_EQ(*sw.killSwitchMode, "disconnected");
  EXPECT_EQ(*sw.pipeName, R"(\\.\pipe\ormel-service)");
  // The system name is written out, so these expectations hold only for a Linux build target.
  const std::string target = "linux/" + std::string(platform::kBuildTarget.arch);
  EXPECT_EQ(VersionLine(), "ormeld " + version::AppVersion() + " (" + target + ")");
  EXPECT_EQ(PlaceholderLine(),
            "ormeld service placeholder (" + target + "). Use --stdio for mock IPC or --pipe on Windows.");
  // Every switch with its help text, and the defaults of the two text switches.
  std::string usage = sw.flags.Usage();
  // Substring checks, so the order of entries is left open. A text switch shows its type and a
  // quoted default in which each backslash is doubled; a boolean one shows neither.
  for (std::string_view want : {"  -stdio\n    \tRun mock JSON-line IPC over stdin/stdout\n",
                                "  -kill-switch-mode string\n    \tKill switch mode: disconnected, connecting, "
                                "connected (default \"disconnected\")\n",
                                "  -pipe-name string\n    \tWindows Named Pipe name (default "
                                "\"\\\\\\\\.\\\\pipe\\\\ormel-service\")\n",
                                "  -version\n    \tPrint version\n"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want << "\n" << usage;
  }
}

}  // namespace
}  // namespace ormel::ormeld
