/*
 * Reduces the error of a recovery guard run to a verdict and a one-line reason, working on the
 * error's text alone. Fixed phrases in it decide the finding, and marker lines tell how far the
 * guard script came. The diagnostic functions build on each other: progress and finding are read
 * first, then joined, then the elapsed time is added. Marker values are copied out only after
 * passing a list or range check, so stray script output cannot enter the reason.
 */
#include "internal/service/network/recovery_guard.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace ormel::service::network {

namespace {

// Matched as substrings in this order, so the first entry found wins when a text holds several.
// The phrases must equal what the guard reports; a reworded one turns blocked into uncertain.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFindings = {{
    {"Another Windows VPN is connected", "windows_vpn"},
    {"Another virtual network owns the default route", "virtual_default_route"},
    {"missing TUN route", "missing_route"},
    {"missing TUN IPv4 address", "missing_address"},
    {"TUN adapter is not Up", "adapter_not_up"},
}};

// Takes the whole string or nothing: empty, overflowing or trailing text such as "12x" fails. A
// minus sign passes, so callers check the range themselves.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s[0] == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string recoveryFindingReason(const base::Error& err) {
  if (!err) return "";
  const std::string text = err.Message();
  for (const auto& [message, finding] : kFindings) {
    if (text.find(message) != std::string::npos) return std::string(finding);
  }
  return "";
}

RecoveryVerdict classifyRecoveryGuard(const base::Context&, const base::Error& err) {
  if (!err) return kRecoveryClear;
  if (!recoveryFindingReason(err).empty()) return kRecoveryBlocked;
  return kRecoveryUncertain;
}

std::string recoveryGuardFailure(std::string_view query, const base::Context& ctx, const base::Error& err) {
  std::string name = (query == "takeover" || query == "routes") ? std::string(query) : "unknown";
  std::string word = recoveryFindingReason(err);
  // A finding outranks the ended context: a guard that named its reason before running out of time
  // is not reported as a timeout.
  if (word.empty()) word = ctx.Err() ? "timeout" : "query_failed";
  return name + ":" + word;
}

std::string recoveryQueryProgress(const base::Error& err, std::string_view prefix, const std::vector<std::string>& queries) {
  std::string query = "process_start", phase = "unknown";
  int64_t elapsed = 0;
  const std::string text = err ? err.Message() : std::string();
  for (const auto& line : base::Split(text, "\n")) {
    // The marker may stand inside a line, since the failure text puts "exit status 1: " directly
    // before the first line of output.
    auto at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string rest = std::string(prefix) + base::TrimSpace(std::string_view(line).substr(at + prefix.size()));
    std::vector<std::string> f = base::Split(rest, "|");
    int64_t ms = 0;
    // A line that does not count is skipped without resetting anything, so the last valid marker
    // stands.
    if (f.size() != 4 || std::find(queries.begin(), queries.end(), f[1]) == queries.end()) continue;
    if ((f[2] != "start" && f[2] != "complete") || !parseInt(f[3], ms) || ms < 0 || ms > 60'000) continue;
    query = f[1];
    phase = f[2];
    elapsed = ms;
  }
  return fmt::format("query={} phase={} elapsed_ms={}", query, phase, elapsed);
}

std::string recoveryTakeoverProgress(const base::Error& err) {
  return recoveryQueryProgress(err, "ORMEL_TAKEOVER|", {"command", "profiles_user", "profiles_all", "adapters", "routes"});
}

std::string recoveryRouteProgress(const base::Error& err) {
  return recoveryQueryProgress(err, "ORMEL_ROUTES|", {"adapter", "addresses", "routes", "verify"});
}

std::string recoveryRouteCheckDiagnostic(const base::Error& err) {
  std::string out;
  const std::string text = err ? err.Message() : std::string();
  for (const auto& line : base::Split(text, "\n")) {
    // Here the marker must open the trimmed line, unlike the progress markers.
    std::vector<std::string> f = base::Split(base::TrimSpace(line), "|");
    if (f.size() != 4 || f[0] != "ORMEL_ROUTE_CHECK") continue;
    if (f[1] != "0.0.0.0/1" && f[1] != "128.0.0.0/1" && f[1] != "::/1" && f[1] != "8000::/1") continue;
    int64_t candidates = 0, active = 0;
    if (!parseInt(f[2], candidates) || !parseInt(f[3], active)) continue;
    // With active at least 0 and at most candidates, candidates cannot be negative either. "1|2"
    // is dropped because 2 active exceed 1 candidate.
    if (active < 0 || active > candidates || candidates > 64) continue;
    out = fmt::format(" route_prefix={} route_candidates={} route_active={}", f[1], candidates, active);
  }
  return out;
}

std::string recoveryGuardDiagnostic(const base::Context& ctx, const base::Error& err) {
  std::string routes = recoveryRouteProgress(err);
  // This text is what recoveryQueryProgress returns when no marker counted, and process_start is
  // in neither query list, so no real marker produces it. It must change together with the
  // defaults and format there, or takeover failures would be labelled routes.
  const bool takeover = routes == "query=process_start phase=unknown elapsed_ms=0";
  std::string progress = takeover ? recoveryTakeoverProgress(err) : routes;
  return recoveryGuardFailure(takeover ? "takeover" : "routes", ctx, err) + " " + progress +
         recoveryRouteCheckDiagnostic(err);
}

std::string recoveryGuardExecutionDiagnostic(const base::Context& ctx, const base::Error& err, base::Duration elapsed) {
  // Clamped at both ends: 70000 becomes 60000 and -5 becomes 0.
  int64_t ms = std::clamp<int64_t>(base::DurationMillis(elapsed), 0, 60'000);
  return fmt::format("{} guard_elapsed_ms={}", recoveryGuardDiagnostic(ctx, err), ms);
}

}  // namespace ormel::service::network
