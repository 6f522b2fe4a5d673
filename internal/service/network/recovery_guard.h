#pragma once
// Reading the recovery guard's failure: the verdict (clear, uncertain, blocked) and a one-line
// reason built from the guard script's progress markers.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace ormel::service::network {

// 0 clear (nothing stands against recovery), 1 uncertain (the check could not finish),
// 2 blocked (recovery must not take the network).
using RecoveryVerdict = int;
inline constexpr RecoveryVerdict kRecoveryClear = 0;
inline constexpr RecoveryVerdict kRecoveryUncertain = 1;
inline constexpr RecoveryVerdict kRecoveryBlocked = 2;

// Clear without an error; blocked only with one of the five findings; any other error is
// uncertain, whether the guard's limit still ran or not: a query that failed or a host that
// could not start says nothing about another network owning the machine.
RecoveryVerdict classifyRecoveryGuard(const base::Context& guard_ctx, const base::Error& err);
// "windows_vpn", "virtual_default_route", "missing_route", "missing_address",
// "adapter_not_up", or "".
std::string recoveryFindingReason(const base::Error& err);
// "<takeover|routes|unknown>:<finding|timeout|query_failed>".
std::string recoveryGuardFailure(std::string_view query, const base::Context& ctx, const base::Error& err);
// "query=%s phase=%s elapsed_ms=%d" of the last counting marker line.
std::string recoveryQueryProgress(const base::Error& err, std::string_view prefix, const std::vector<std::string>& queries);
std::string recoveryTakeoverProgress(const base::Error& err);
std::string recoveryRouteProgress(const base::Error& err);
// " route_prefix=%s route_candidates=%d route_active=%d" of the last route-check line, or "".
std::string recoveryRouteCheckDiagnostic(const base::Error& err);
// The reason without the elapsed time.
std::string recoveryGuardDiagnostic(const base::Context& ctx, const base::Error& err);
// "<reason> guard_elapsed_ms=%d" (clamped to 0 … 60,000).
std::string recoveryGuardExecutionDiagnostic(const base::Context& ctx, const base::Error& err, base::Duration elapsed);

}  // namespace ormel::service::network
