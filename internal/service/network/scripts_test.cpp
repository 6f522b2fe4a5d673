/*
 * Pins the generated PowerShell as text; no script is run. Whole scripts are compared with golden
 * files, while direct checks cover the fragments that other code relies on, such as the stage
 * seams and the messages classifyRecoveryGuard has to recognise. The bypass list mixes three
 * usable addresses with three entries that must leave no trace in the output.
 */
#include "internal/service/network/scripts.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/service/network/powershell.h"
#include "internal/service/network/recovery_guard.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::network {
namespace {

// Compares text with testdata/<name>; ORMEL_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& name, const std::string& text) {
  const std::string path = std::string(ORMEL_NETWORK_TESTDATA) + "/" + name;
  // Only the exact value 1 rewrites. Such a run can't fail on a difference, so the changed files
  // need reading before they are kept.
  if (const char* u = std::getenv("ORMEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    // A failed assertion returns from this helper only; the calling test goes on to its next
    // golden.
    ASSERT_FALSE(base::WriteFileInPlace(path, text, 0644));
    return;
  }
  EXPECT_EQ(testing::readText(path), text) << "golden " << name << " differs (ORMEL_UPDATE_GOLDEN=1 rewrites it)";
}

// IPv4, IPv6, IPv4-mapped, zoned and host-name entries: only the plain addresses go in.
const std::vector<std::string> kBypass = {"203.0.113.7", "2001:db8::7", "::ffff:198.51.100.9", "fe80::1%eth0",
                                          "vpn.example.com", "203.0.113.7'; Remove-Item C:\\ -Recurse; '"};

TEST(Scripts, PolicyPSArrayTakesOnlyPlainAddresses) {
  EXPECT_EQ(policyPSArray(kBypass), "'203.0.113.7','2001:db8::7','198.51.100.9'");
  EXPECT_EQ(policyPSArray({}), "");
  EXPECT_EQ(policyPSArray({"2001:DB8:0:0::1"}), "'2001:db8::1'");
}

// The flags change just $true and $false in the text; both branches are present in all four files
// and are chosen when the script runs.
TEST(Scripts, ConfigureGoldenPerLANAndKillSwitch) {
  for (bool lan : {false, true}) {
    for (bool ks : {false, true}) {
      std::string s = wintunConfigureScript({lan, ks}, kBypass);
      EXPECT_NE(s.find("$bypass = @('203.0.113.7','2001:db8::7','198.51.100.9')"), std::string::npos);
      EXPECT_EQ(s.find("vpn.example.com"), std::string::npos);
      EXPECT_EQ(s.find("eth0"), std::string::npos);
      // Shows that the entry with the quote was dropped whole and not merely escaped.
      EXPECT_EQ(s.find("Remove-Item"), std::string::npos);
      expectGolden(fmt::format("configure_lan-{}_ks-{}.ps1", lan ? "true" : "false", ks ? "on" : "off"), s);
    }
  }
}

TEST(Scripts, EveryOtherScriptAndPartGolden) {
  expectGolden("repair.ps1", wintunRouteRepairScript(kBypass));
  expectGolden("verify.ps1", wintunVerifyScript("KoraviTUN", "198.18.0.1"));
  expectGolden("takeover.ps1", wintunTakeoverScript());
  expectGolden("recovery_check_forwarder.ps1", wintunRecoveryCheckScript(true));
  EXPECT_EQ(wintunRecoveryCheckScript(false), wintunTakeoverScript());
  expectGolden("cleanup.ps1", wintunCleanupScript());
  expectGolden("cleanup_timing.ps1", wintunCleanupTimingScript());
  const char* stages[] = {"routes", "nrpt", "dns"};
  for (bool timing : {false, true}) {
    auto parts = wintunCleanupScriptParts(timing);
    // Has to be an ASSERT: the fallback returns a single part, and the loop would then index past
    // its end.
    ASSERT_EQ(parts.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      expectGolden(fmt::format("cleanup{}_part_{}.ps1", timing ? "_timing" : "", stages[i]), parts[i]);
    }
  }
  expectGolden("loop_guard.ps1", wintunLoopGuardScript(kBypass));
  expectGolden("loop_guard_remove.ps1", wintunLoopGuardRemoveScript());
  expectGolden("wrapped_example.ps1", diagnosedPowerShellScript("Get-NetRoute"));
}

TEST(Scripts, CleanupPartsCutWhereTheStagesBegin) {
  auto plain = wintunCleanupScriptParts(false);
  EXPECT_TRUE(plain[0].ends_with("\n$null | Out-Null\n"));
  EXPECT_TRUE(plain[1].starts_with("$ErrorActionPreference = 'Stop'\nGet-DnsClientNrptRule -ErrorAction"));
  EXPECT_TRUE(plain[2].starts_with("$ErrorActionPreference = 'Stop'\n$adapter=Get-NetAdapter"));
  auto timing = wintunCleanupScriptParts(true);
  // The part must start its own clock before its first marker, which would otherwise read an unset
  // variable.
  EXPECT_NE(timing[1].find("$ormelStopClock = [System.Diagnostics.Stopwatch]::StartNew()\n[Console]::Error.WriteLine('ORMEL_STOP|nrpt|start|'"), std::string::npos);
  EXPECT_TRUE(timing[2].ends_with("'ORMEL_STOP|dns|ok|' + $ormelStopClock.ElapsedMilliseconds)\n"));
  // The comment is compared with its case.
  EXPECT_NE(wintunCleanupScript().find("$_.Comment -ceq 'Koravi LAN DNS'"), std::string::npos);
}

// Takes the messages from the script itself, so a throw added later is classified here without
// being listed by hand.
TEST(Scripts, EveryVerifyAndTakeoverMessageIsAFinding) {
  const std::string text = wintunRecoveryCheckScript(true);
  // The optional bracket covers throw ('missing TUN route ' + ...). Only the fixed start is
  // captured, so it must be recognised without a prefix behind it.
  RE2 thrown(R"(throw \(?'([^']*)')");
  re2::StringPiece in(text);
  std::string message;
  int n = 0;
  while (RE2::FindAndConsume(&in, thrown, &message)) {
    n++;
    base::Error err = base::errors::New("powershell failed: [...]: exit status 1: " + message);
    if (message == "Windows VPN query failed") {
      // A failed query is no finding: the verdict is uncertain, not blocked.
      EXPECT_EQ(classifyRecoveryGuard(base::Background(), err), kRecoveryUncertain);
      continue;
    }
    EXPECT_NE(recoveryFindingReason(err), "") << message;
    EXPECT_EQ(classifyRecoveryGuard(base::Background(), err), kRecoveryBlocked) << message;
  }
  // Three throws come from the takeover script and three from the verification. Without the count,
  // a pattern that matched nothing would let the test pass.
  EXPECT_EQ(n, 6);
}

TEST(Scripts, RouteScriptsMarkEveryCommandTheyRun) {
  for (const std::string& s : {wintunConfigureScript({true, false}, kBypass), wintunRouteRepairScript(kBypass)}) {
    for (const char* cmd : {"Get-NetAdapter", "Get-NetRoute", "New-NetRoute"}) {
      EXPECT_NE(s.find(std::string("Write-OrmelStep '") + cmd + "'"), std::string::npos) << cmd;
    }
    // The head lists all adapters and filters by name, which raises no error when none matches, so
    // it builds this one itself.
    EXPECT_NE(s.find("'CmdletizationQuery_NotFound_Name,Get-NetAdapter', ([System.Management.Automation.ErrorCategory]::ObjectNotFound)"), std::string::npos);
    // The clean-up considers only live routes with metric 1, so this value is part of how owned
    // routes are found again.
    EXPECT_NE(s.find("-RouteMetric 1 -PolicyStore ActiveStore"), std::string::npos);
  }
}

}  // namespace
}  // namespace ormel::service::network
