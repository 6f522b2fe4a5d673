/*
 * Compares the generated PowerShell with stored golden files, so a change in a script body shows
 * up as a text difference. Scripts pass through firewallPolicyScript first, which makes the mutex
 * wrapper part of each golden. The other two tests check chunking and quoting directly, on inputs
 * the goldens do not vary.
 */
#include "internal/service/firewall/scripts.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/service/firewall/prefixes.h"
#include "internal/service/network/scripts.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::firewall {
namespace {

// With ORMEL_UPDATE_GOLDEN set to exactly "1" the text replaces the golden and nothing is
// compared, so such a run says nothing about correctness; only a failed write fails it.
void golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(ORMEL_FIREWALL_TESTDATA) + "/" + name;
  if (const char* u = std::getenv("ORMEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    ASSERT_FALSE(base::WriteFileAtomic(path, text, 0644));
    return;
  }
  EXPECT_EQ(network::testing::readText(path), text) << "golden " << name << " differs (ORMEL_UPDATE_GOLDEN=1 rewrites it)";
}

const std::vector<std::string> kPrograms = {"C:\\Program Files\\Koravi VPN\\KoraviVPN.exe",
                                            "C:\\Program Files\\Koravi VPN\\ormeld.exe",
                                            "C:\\Program Files\\Koravi VPN\\tun2socks.exe"};

TEST(FirewallScripts, Golden) {
  // The guard comes from the real prefix code, so a change in how blocked ranges are computed also
  // changes the enable goldens.
  const auto guard = guardPrefixTexts(blockedAddressPrefixes({*base::ParsePrefix("192.0.2.1/32")}));
  for (const char* mode : {"strict", "connected", "disconnected", "connecting"}) {
    for (bool lan : {false, true}) {
      // Mode and LAN choice select the file: "strict" with LAN allowed reads
      // enable_strict_lan.ps1.
      golden(std::string("enable_") + mode + (lan ? "_lan" : "") + ".ps1",
             firewallPolicyScript(firewallEnableScript(mode, kPrograms, lan, guard)));
    }
  }
  golden("upgrade.ps1", firewallPolicyScript(firewallConnectedUpgradeScript()));
  golden("disable.ps1", firewallPolicyScript(firewallDisableScript()));
  golden("tun_verify.ps1", firewallPolicyScript(firewallTUNVerifyAloneScript()));
  golden("residue_keep.ps1", firewallPolicyScript(serviceResidueScript(kPrograms[2], true)));
  golden("residue_remove.ps1", firewallPolicyScript(serviceResidueScript(kPrograms[2], false)));
}

TEST(FirewallScripts, GuardChunksOf128) {
  std::vector<std::string> guard;
  // 129 is kGuardChunk plus one, so index 128 must land alone in a second chunk.
  for (int i = 0; i < 129; i++) guard.push_back("10.0.0." + std::to_string(i) + "/32");
  auto s = firewallGuardScript(guard);
  size_t chunks = 0;
  for (size_t at = s.find("$guardChunks += ,@("); at != std::string::npos; at = s.find("$guardChunks += ,@(", at + 1)) chunks++;
  EXPECT_EQ(chunks, 2u);
  EXPECT_NE(s.find("$guardChunks += ,@('10.0.0.128/32')\n"), std::string::npos);
  EXPECT_EQ(firewallGuardScript({}).find("$guardChunks += "), std::string::npos);
}

TEST(PsQuote, DoublesEveryKindOfSingleQuote) {
  // PowerShell also accepts U+2018 to U+201B as single-quote delimiters. Each must be doubled, or
  // the Remove-Item case would end its literal early and run as a command.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"a'b", "'a''b'"},
      {"a\u2018b", "'a\u2018\u2018b'"},
      {"a\u2019b", "'a\u2019\u2019b'"},
      {"a\u201Ab", "'a\u201A\u201Ab'"},
      {"a\u201Bb", "'a\u201B\u201Bb'"},
      {"\u2019; Remove-Item C:\\ -Recurse; \u2019", "'\u2019\u2019; Remove-Item C:\\ -Recurse; \u2019\u2019'"},
      {"\u201C\"double\u201D", "'\u201C\"double\u201D'"},  // double quotes end nothing here
  };
  for (const auto& c : cases) EXPECT_EQ(network::psQuote(c.in), c.out) << c.in;
  EXPECT_EQ(psStringArray({}), "");
  EXPECT_EQ(psStringArray({"a", "b'c"}), "'a','b''c'");
}

}  // namespace
}  // namespace ormel::service::firewall
