/*
 * Drives the policy against a fixture with its own registry, clock, name table and script host,
 * then checks which scripts were run and what was recorded. Ran() grows through a test, so the
 * expected sizes are running totals. Plan decides how the following scripts answer, and seed sets
 * Active and BlockApplied, standing in for changes made outside the policy object.
 */
#include "internal/service/firewall/policy.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/service/firewall/test_support.h"

namespace ormel::service::firewall {
namespace {

using namespace std::chrono_literals;
using testing::PolicyFixture;

class KillSwitchPolicyTest : public PolicyFixture {
 protected:
  // An error converts to true, so ASSERT_FALSE around this call means that the enable succeeded.
  base::Error on(std::string_view mode, std::vector<std::string> hosts = {}, bool lan = false) {
    return policy->ApplyKillSwitchPolicy(base::Background(), true, mode, lan, hosts);
  }
  base::Error off() { return policy->ApplyKillSwitchPolicy(base::Background(), false, "disconnected", false, {}); }
  std::string lastRecord() {
    auto r = Records();
    return r.empty() ? "" : r.back();
  }
};

TEST_F(KillSwitchPolicyTest, DisconnectedRepeatsWithin300sRunNothingWhileTheBlockStands) {
  // Both flags must be 1, or the registry check would turn the repeat at 299 s into a second
  // script.
  seed(1, 1);
  ASSERT_FALSE(on("disconnected"));
  EXPECT_EQ(Ran().size(), 1u);
  EXPECT_EQ(lastRecord(), "policy_path full mode=disconnected outcome=ok elapsed_ms=0");
  clock.Advance(299s);
  ASSERT_FALSE(on("disconnected"));
  EXPECT_EQ(Ran().size(), 1u);
  EXPECT_EQ(lastRecord(), "policy_path unchanged mode=disconnected outcome=ok elapsed_ms=0");
  // Now exactly 300 s after the full run, which is already too old. It also shows that the skip at
  // 299 s did not renew the key's age.
  clock.Advance(1s);
  ASSERT_FALSE(on("disconnected"));
  EXPECT_EQ(Ran().size(), 2u);
  EXPECT_EQ(lastRecord(), "policy_path full mode=disconnected outcome=ok elapsed_ms=0");
  // Another process lifted the block: the cache alone is no reason to skip.
  seed(0, 0);
  // Only 10 s after the last full run the key is still young enough, so the third script is owed
  // to the registry flags alone.
  clock.Advance(10s);
  ASSERT_FALSE(on("disconnected"));
  EXPECT_EQ(Ran().size(), 3u);
}

TEST_F(KillSwitchPolicyTest, StrictThenConnectedUpgradesNewHostsRebuildFailedUpgradeFallsBack) {
  dns["a.example"] = {"192.0.2.1"};
  dns["b.example"] = {"198.51.100.2"};
  ASSERT_FALSE(on("strict", {"a.example"}));
  ASSERT_FALSE(on("connected", {"a.example"}));
  auto ran = Ran();
  ASSERT_EQ(ran.size(), 2u);
  // Two scripts in total, the second being the upgrade: the same host kept its resolution and with
  // it the strict key.
  EXPECT_NE(ran[1].find("'upgrade_check'"), std::string::npos);
  EXPECT_EQ(lastRecord(), "policy_path upgrade mode=connected outcome=ok elapsed_ms=0 upgrade_ms=0");

  ASSERT_FALSE(on("strict", {"a.example"}));
  // The added host is not in the last resolution, so names are looked up again, the blocked ranges
  // change and no upgrade is tried; the record therefore has no upgrade_ms.
  ASSERT_FALSE(on("connected", {"a.example", "b.example"}));
  EXPECT_EQ(lastRecord(), "policy_path full mode=connected outcome=ok elapsed_ms=0");
  EXPECT_NE(Ran().back().find("'198.51.100.3/32'"), std::string::npos);

  ASSERT_FALSE(on("strict", {"a.example"}));
  // A script containing the first text fails with exit code 1; the full script does not match and
  // succeeds.
  Plan({{"$ormelFirewallStep = 'upgrade_check'", "", "Strict firewall policy is missing", 1}});
  ASSERT_FALSE(on("connected", {"a.example"}));
  EXPECT_EQ(lastRecord(), "policy_path upgrade_fallback mode=connected outcome=ok elapsed_ms=0 upgrade_ms=0");
  ran = Ran();
  ASSERT_GE(ran.size(), 2u);
  EXPECT_NE(ran[ran.size() - 2].find("'upgrade_check'"), std::string::npos);
  EXPECT_NE(ran.back().find("$mode = 'connected'"), std::string::npos);
}

TEST_F(KillSwitchPolicyTest, ASecondDisableRunsOnlyWhileActive) {
  ASSERT_FALSE(off());
  ASSERT_FALSE(off());
  EXPECT_EQ(Ran().size(), 1u);
  seed(1, 1);
  ASSERT_FALSE(off());
  EXPECT_EQ(Ran().size(), 2u);
  // Counts calls, not scripts: three disables were asked for and two ran.
  EXPECT_EQ(policy->killSwitchDisableRequests(), 3);
  // A failed disable runs again next time, whatever the registry says.
  Plan({{"", "", "boom", 1}});
  EXPECT_TRUE(off());
  EXPECT_EQ(Ran().size(), 3u);
  Plan({});
  // With these flags a disable that follows a successful one would be skipped, so the fourth
  // script comes from the remembered failure.
  seed(0, 0);
  ASSERT_FALSE(off());
  EXPECT_EQ(Ran().size(), 4u);
}

TEST_F(KillSwitchPolicyTest, AHostResolvingToNothingKeepsItsLastAddresses) {
  dns["a.example"] = {"192.0.2.1", "2001:db8::1", "not an address"};
  ASSERT_FALSE(on("connecting", {"a.example"}));
  const std::string first = Ran().back();
  EXPECT_NE(first.find("'192.0.2.0/32'"), std::string::npos);
  EXPECT_NE(first.find("'2001:db8::/128'"), std::string::npos);
  dns.erase("a.example");
  ASSERT_FALSE(on("connecting", {"a.example"}));
  // An equal script shows that the old addresses were used; without them the two neighbours would
  // merge into wider blocked ranges.
  EXPECT_EQ(Ran().back(), first);
  EXPECT_EQ(first.find("a.example"), std::string::npos);  // host names never reach a script
}

// Spread bypass addresses make a script far longer than one command-line argument may be
// (128 KiB here, about 32 K characters on Windows); the host still gets all of it.
TEST_F(KillSwitchPolicyTest, AThousandIPv4AndTwoHundredFiftyIPv6HostsReachTheHostWhole) {
  std::vector<std::string> many;
  // Each allowed address ends in 9, so the blocked prefixes hold its neighbour ending in 8 alone.
  std::vector<std::string> neighbours;
  for (int i = 0; i < 1000; ++i) {
    // The first two octets differ for each i, so no network repeats: i = 251 gives 31.1.71. and i
    // = 999 starts with 33.249.
    const std::string net = fmt::format("{}.{}.{}.", 30 + i / 250, i % 250, (i * 37) % 256);
    many.push_back(net + "9");
    neighbours.push_back("'" + net + "8/32'");
  }
  for (int i = 0; i < 250; ++i) {
    // The largest value, 249 * 131 + 1 = 32620, is 7f6c in hexadecimal and fits one group of an
    // IPv6 address.
    const std::string net = fmt::format("2001:db8:{:x}::", i * 131 + 1);
    many.push_back(net + "9");
    neighbours.push_back("'" + net + "8/128'");
  }
  dns["many.example"] = many;
  ASSERT_FALSE(on("connected", {"many.example"}));
  const auto ran = Ran();
  ASSERT_EQ(ran.size(), 1u);
  // Makes sure the script really passes the limit; a shorter one would prove nothing about long
  // scripts.
  EXPECT_GT(ran.back().size(), size_t{128} << 10);
  // Counted instead of checked one by one, so a truncated script gives one failure with a number
  // and not up to 1250 messages.
  size_t missing = 0;
  for (const auto& n : neighbours) missing += ran.back().find(n) == std::string::npos;
  EXPECT_EQ(missing, 0u);
}

TEST_F(KillSwitchPolicyTest, LANAllowanceOpensTheLocalNetworksAndDiscovery) {
  ASSERT_FALSE(on("strict", {}, true));
  const std::string s = Ran().back();
  EXPECT_NE(s.find("$allowLAN = $true"), std::string::npos);
  EXPECT_EQ(s.find("'192.168.1.0/24'"), std::string::npos);  // allowed, so not in the guard
  EXPECT_NE(s.find("'192.168.0.0/24'"), std::string::npos);
}

TEST_F(KillSwitchPolicyTest, AUserReleaseAbortsAHeldEnableAndItsDisableRuns) {
  // Holds the strict script for 20000 ms, so the release arrives while the enable is inside its
  // script with the policy mutex held.
  Plan({{"$mode = 'strict'", "", "", 0, 20000}});
  base::Error enable_err;
  std::thread t([&] { enable_err = on("strict"); });
  while (Ran().empty()) (void)base::RealClock().Sleep(base::Background(), 5ms);
  const base::Time start = base::RealClock().Now();
  // Must come before off(), which would otherwise wait at the policy mutex until the held script
  // ends.
  policy->cancelKillSwitchEnable();
  ASSERT_FALSE(off());
  // enable_err is written by the other thread and may be read only after the join.
  t.join();
  EXPECT_LT(base::RealClock().Since(start), 10s);  // well short of the 20 s the enable would have taken
  EXPECT_TRUE(base::errors::Is(enable_err, base::Canceled)) << enable_err.Message();
  auto ran = Ran();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_NE(ran[1].find("exit 0"), std::string::npos);
  // Still the enable's record: the disable finds a readable key without flags and adds none. The
  // elapsed time is 0 because the policy uses the fixture's clock, not the real one.
  EXPECT_EQ(lastRecord(), "policy_path full mode=strict outcome=failed elapsed_ms=0");
}

TEST_F(KillSwitchPolicyTest, AFailingStepNamesItself) {
  // An empty first text matches whichever script comes next. The last field of the error line is
  // the step that must turn up in the message.
  Plan({{"", "", "ORMEL_PS_ERROR|System.InvalidOperationException|unknown|InvalidOperation|Set-NetFirewallProfile|profile_block\n", 1}});
  base::Error err = on("strict");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("firewall_step=profile_block"), std::string::npos) << err.Message();
  Plan({{"", "", "ORMEL_PS_ERROR|System.Management.Automation.RuntimeException|unknown|NotSpecified|unknown|upgrade_check\n", 1}});
  err = policy->verifyConnectedKillSwitch(base::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("firewall_step=upgrade_check"), std::string::npos) << err.Message();
}

TEST_F(KillSwitchPolicyTest, OnlyTheModeWordsEnable) {
  // Empty, wrong case, a quote that would close a PowerShell string, a typographic quote, which
  // PowerShell also takes as a quote, and a plain unknown word.
  for (const char* bad : {"", "Strict", "strict'; Remove-Item x; '", "connected\u2019", "uninstall"}) {
    base::Error err = on(bad);
    EXPECT_TRUE(base::errors::Is(err, ErrKillSwitchMode)) << bad;
  }
  EXPECT_TRUE(Ran().empty());
  // A disable's word reaches no script.
  ASSERT_FALSE(policy->ApplyKillSwitchPolicy(base::Background(), false, "x'\u2018y", false, {}));
  ASSERT_EQ(Ran().size(), 1u);
  EXPECT_EQ(Ran()[0].find("x'"), std::string::npos);
}

TEST_F(KillSwitchPolicyTest, SavedStateKeepsMissingAndWrongTypeApart) {
  EXPECT_FALSE(policy->savedKillSwitchEnabled().value());  // key without values
  seed(1, 0);
  EXPECT_TRUE(policy->savedKillSwitchEnabled().value());
  ASSERT_FALSE(registry->SetString(kKillSwitchKey, "Active", "1"));
  // Without value() the check is on the result itself: it must hold an error, not the answer
  // false.
  EXPECT_FALSE(policy->savedKillSwitchEnabled());
  ASSERT_FALSE(registry->DeleteKey(kKillSwitchKey));
  EXPECT_FALSE(policy->savedKillSwitchEnabled().value());
  // An error other than file-not-found, so the key counts as unreadable and not as missing.
  registry->Fail("OpenKey", base::errors::New("denied"));
  EXPECT_FALSE(policy->savedKillSwitchEnabled());
}

TEST_F(KillSwitchPolicyTest, SuspectBaselineIsRecorded) {
  seed(1, 1);
  ASSERT_FALSE(registry->SetString(kKillSwitchKey, "DomainDefaultOutboundAction", "Allow"));
  ASSERT_FALSE(registry->SetString(kKillSwitchKey, "PrivateDefaultOutboundAction", "Block"));
  ASSERT_FALSE(registry->SetString(kKillSwitchKey, "PublicDefaultOutboundAction", "Weird"));
  policy->noteSuspectFirewallBaseline();
  // Private causes the record: Block without BaselineVerified. The unknown word of Public is only
  // listed as "other".
  EXPECT_EQ(lastRecord(), "firewall_baseline suspect_default saved=Domain:Allow,Private:Block,Public:other");
  ASSERT_FALSE(registry->SetDWORD(kKillSwitchKey, "BaselineVerified", 1));
  records.clear();
  // Private's Block is now verified and Public's odd word is no reason by itself, so nothing is
  // recorded although both flags are still 1.
  policy->noteSuspectFirewallBaseline();
  EXPECT_TRUE(Records().empty());
}

}  // namespace
}  // namespace ormel::service::firewall
