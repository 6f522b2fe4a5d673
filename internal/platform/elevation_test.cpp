/*
 * Checks the elevation helpers at three levels: the exact text of the argument vector and script,
 * real processes started through the system form, and the fake's record of starts. The middle test
 * needs root, since otherwise a prompt would wait for a person. Its unwaited start is observed
 * through a marker file, because the start result says nothing about what the program did later.
 */
#include "internal/platform/elevation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/base/files.h"

namespace ormel::platform {
namespace {

TEST(Elevation, ArgumentVectorAndTheWaitedScriptOfWindows) {
  const ElevatedStart s{.program = "/opt/Koravi VPN/ormeld", .args = {"--recover-network-access"}, .wait = true};
  EXPECT_EQ(ElevatedArgv(s, true), (std::vector<std::string>{"/opt/Koravi VPN/ormeld", "--recover-network-access"}));
  EXPECT_EQ(ElevatedArgv(s, false),
            (std::vector<std::string>{"/usr/bin/pkexec", "/opt/Koravi VPN/ormeld", "--recover-network-access"}));
  // A path with an apostrophe stays one literal: nothing after it can become a command.
  const ElevatedStart quoted{.program = "C:\\Users\\O'Brien'; Remove-Item C:\\ -Recurse; '\\ormeld.exe",
                             .args = {"--recover-network-access"},
                             .wait = true};
  // Both apostrophes in the path come out doubled, so the text between them stays part of the file
  // name.
  EXPECT_EQ(ElevatedWaitScript(quoted, "network recovery failed: "),
            "$p = Start-Process -FilePath 'C:\\Users\\O''Brien''; Remove-Item C:\\ -Recurse; ''\\ormeld.exe' "
            "-ArgumentList '--recover-network-access' -Verb RunAs -Wait -PassThru\n"
            "if ($p.ExitCode -ne 0) { throw ('network recovery failed: ' + $p.ExitCode) }\n");
  EXPECT_EQ(PowerShellLiteral("it's"), "'it''s'");
  EXPECT_EQ(PowerShellLiteral(""), "''");
}

TEST(Elevation, TheSystemFormRunsTheProgramWaitedOrNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "without root the start goes through pkexec's prompt";
  auto e = SystemElevation();
  auto code = e->Start(base::Background(), {.program = "/bin/sh", .args = {"-c", "exit 3"}, .wait = true});
  // An exit code other than 0 is still a successful result; an error would mean that the program
  // did not start.
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 3);

  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "ormel-elevation-");
  ASSERT_TRUE(dir);
  const std::string marker = *dir + "/started";
  // Wait keeps its default of false, so the 0 below means "started" and not the shell's exit code.
  auto started = e->Start(base::Background(), {.program = "/bin/sh", .args = {"-c", "echo $$ > '" + marker + "'"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 0);
  // Not waited for: it runs on its own and leaves its mark.
  for (int i = 0; i < 500 && !base::Exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(base::Exists(marker));
  // Even without waiting, a program that does not exist has to be reported by the start itself.
  auto missing = e->Start(base::Background(), {.program = *dir + "/none", .wait = false});
  EXPECT_FALSE(missing);
  (void)base::RemoveAll(*dir);
}

TEST(Elevation, TheFakeRecordsAndRefuses) {
  FakeElevation f;
  // An error becomes -1, which none of the codes set here equals, so a failed start cannot pass as
  // an exit code.
  EXPECT_EQ(f.Start(base::Background(), {.program = "/x", .args = {"-a"}, .wait = true}).value_or(-1), 0);
  f.SetExitCode(7);
  EXPECT_EQ(f.Start(base::Background(), {.program = "/x", .wait = true}).value_or(-1), 7);
  // The code is still 7, but a start that is not waited for answers 0.
  EXPECT_EQ(f.Start(base::Background(), {.program = "/x", .wait = false}).value_or(-1), 0);
  f.Refuse(base::errors::New("declined"));
  EXPECT_FALSE(f.Start(base::Background(), {.program = "/y"}));
  // The refused /y is listed too, and no entry carries the pkexec prefix.
  EXPECT_EQ(f.Starts(), (std::vector<std::vector<std::string>>{{"/x", "-a"}, {"/x"}, {"/x"}, {"/y"}}));
}

}  // namespace
}  // namespace ormel::platform
