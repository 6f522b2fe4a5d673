#pragma once
// The kill switch's PowerShell scripts, generated exactly: the wrapper that runs every body
// under the machine-wide mutex Global\KoraviFirewallPolicy, the enable script with its guard
// build, the TUN allowance and its verification, the connected upgrade, the disable script,
// the restore step and the residue clean-up. Only fixed texts, $true / $false, chunk numbers
// and psQuote literals of parsed addresses, program paths and the mode word enter a script.

#include <string>
#include <string_view>
#include <vector>

namespace ormel::service::firewall {

inline constexpr std::string_view kRulePrefix = "Koravi Kill Switch";
inline constexpr std::string_view kPolicyMutex = "Global\\KoraviFirewallPolicy";
// Guard rules hold at most this many prefixes each.
inline constexpr size_t kGuardChunk = 128;

// The psQuote forms joined by ","; an empty list gives an empty text.
std::string psStringArray(const std::vector<std::string>& items);

// The body with the rule helpers, inside the policy mutex.
std::string firewallPolicyScript(std::string_view body);

// The blocked prefixes as texts (guardPrefixTexts).
std::string firewallGuardScript(const std::vector<std::string>& guard);
std::string firewallTUNVerifyScript();
std::string firewallAllowTUNScript();
// mode is one of the mode words (policy.h); the caller checks it.
std::string firewallEnableScript(std::string_view mode, const std::vector<std::string>& programs, bool allow_lan,
                                 const std::vector<std::string>& guard);
std::string firewallConnectedUpgradeScript();
std::string firewallDisableScript();
// The restore step alone, shared by the disable and the residue scripts; expects $statePath.
std::string firewallRestoreScript();
// The verification run on its own (with the names it needs).
std::string firewallTUNVerifyAloneScript();

// The owned forwarder processes of the forwarder at path, stopped and awaited.
std::string serviceResidueProcessScript(std::string_view forwarder_path);
std::string serviceResidueScript(std::string_view forwarder_path, bool keep_kill_switch);

}  // namespace ormel::service::firewall
