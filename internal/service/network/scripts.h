#pragma once
// The PowerShell scripts of the TUN adapter's network: configure, route repair, route
// verification and the recovery guard's takeover check, the clean-up (plain, with timing
// markers, and split into its stage parts) and the loop-guard rule. Only literals made by
// policyPSArray and the constants $true / $false enter a script; everything else is fixed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/service/network/env.h"

namespace ormel::service::network {

struct ConfigureOptions {
  bool lan_allowed = false;
  bool kill_switch = false;
};

// The text as a single-quoted PowerShell literal. PowerShell ends such a literal at U+0027 and at
// U+2018 to U+201B alike, so each of the five is doubled.
std::string psQuote(std::string_view text);

// The plain IPv4 and IPv6 addresses among values (an IPv4-mapped one as IPv4, zones and
// anything else left out), each in canonical text as a single-quoted literal, joined by ",".
std::string policyPSArray(const std::vector<std::string>& values);

std::string wintunConfigureScript(const ConfigureOptions& opts, const std::vector<std::string>& bypass);
std::string wintunRouteRepairScript(const std::vector<std::string>& bypass);
// adapter and address are fixed texts of the service ("KoraviTUN", "198.18.0.1").
std::string wintunVerifyScript(std::string_view adapter, std::string_view tun_ipv4);
std::string wintunTakeoverScript();
// The takeover script, followed by the verification script when a forwarder runs.
std::string wintunRecoveryCheckScript(bool forwarder_running);

std::string wintunCleanupScript();
std::string wintunCleanupTimingScript();
// The routes, nrpt and dns parts; one single part when the cuts are not found in order.
std::vector<std::string> wintunCleanupScriptParts(bool timing);

std::string wintunLoopGuardScript(const std::vector<std::string>& bypass);
std::string wintunLoopGuardRemoveScript();

// Runs the verification script for KoraviTUN and 198.18.0.1 under the stage "route_verify".
base::Error verifyWintunRoutes(const ScriptRunner& run, const base::Context& ctx);

}  // namespace ormel::service::network
