/*
 * Reduces a recovery report to fixed words plus an optional checked detail, then writes it to two
 * logs. Classification and detail extraction test the same patterns separately, and both writers
 * call the pair, so the logs agree on what a report says. The text log's appends share one
 * process-wide mutex; its failures are dropped.
 */
#include "internal/service/recovery_log.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/platform/scripthost.h"

namespace ormel::service {
namespace {

// The size is spelled out, so it has to change with the list: a size too large would leave empty
// entries, and an empty step would then count as listed.
constexpr std::array<std::string_view, 21> kStepWords = {
    "begin",          "guard",           "probe",           "engine",
    "switch",         "system",          "adapter",         "same_node",
    "background",     "engine_stop",     "policy_path",     "adapter_stop",
    "route_repair",   "policy_strict",   "policy_cleanup",  "adapter_process",
    "policy_connected", "firewall_baseline", "adapter_route_cleanup", "adapter_route_configure",
    "policy_verify_connected",
};

constexpr std::array<std::string_view, 9> kResultWords = {
    "start",     "failed",    "skipped",    "success", "complete", "cancelled",
    "exhausted", "recovering", "missing_connection_identity",
};

// Compiled at program start, before any task can report.
const RE2 kGuardPattern(
    R"(^uncertain cycle=[1-9]/[1-9] (takeover|routes|unknown):(timeout|query_failed) query=[a-z_]+ )"
    R"(phase=(start|complete|unknown) elapsed_ms=\d{1,5}( route_prefix=[0-9a-f:./]{1,12} route_candidates=\d{1,2} )"
    R"(route_active=\d{1,2})? guard_elapsed_ms=\d{1,5}$)");
// The first group spans the whole "saved=..." part and is the only one read out; the groups inside
// it just hold the alternatives.
const RE2 kBaselinePattern(
    R"(^suspect_default (saved=Domain:(Allow|Block|NotConfigured|missing|other),)"
    R"(Private:(Allow|Block|NotConfigured|missing|other),Public:(Allow|Block|NotConfigured|missing|other))$)");
// The leading groups do not capture, which makes the outcome the first group that
// safeRecoveryClassification reads.
const RE2 kPolicyPathPattern(
    R"(^(?:upgrade|full|upgrade_fallback|unchanged) mode=(?:connected|connecting|disconnected|strict) )"
    R"(outcome=(ok|failed) elapsed_ms=\d{1,6}( upgrade_ms=\d{1,6})?$)");

// Serialises the appends of every task in the process.
std::mutex gAppendMu;

template <size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The returned view may point into the caller's string, so it must not outlive the report.
std::string_view safeStep(std::string_view step) { return listed(kStepWords, step) ? step : "unknown"; }

std::string_view safeResult(std::string_view result) {
  return listed(kResultWords, result) ? result : "unknown";
}

// Keeps the written attempt to one digit: 7 becomes 3 and -2 becomes 0.
int64_t clampedAttempt(int64_t attempt) { return std::clamp<int64_t>(attempt, 0, 3); }

}  // namespace

RecoveryClassification safeRecoveryClassification(const ipc::RecoveryDiagnostic& d) {
  const std::string_view step = safeStep(d.step);
  // A guard or baseline result that misses its shape falls through to the plain word list, so a
  // guard report of "cancelled" keeps that word.
  if (step == "guard" && RE2::FullMatch(d.result, kGuardPattern)) return {std::string(step), "uncertain"};
  if (step == "firewall_baseline" && RE2::FullMatch(d.result, kBaselinePattern)) {
    return {std::string(step), "suspect_default"};
  }
  if (step == "policy_path") {
    std::string outcome;
    // No fall-through here: even a listed word such as "success" becomes "unknown" for this step.
    if (!RE2::FullMatch(d.result, kPolicyPathPattern, &outcome)) return {std::string(step), "unknown"};
    // The shape's "ok" is written as "complete"; its "failed" stays.
    return {std::string(step), outcome == "failed" ? "failed" : "complete"};
  }
  return {std::string(step), std::string(safeResult(d.result))};
}

std::string safeGuardDetail(const ipc::RecoveryDiagnostic& d) {
  const std::string_view step = safeStep(d.step);
  if (step == "guard") return RE2::FullMatch(d.result, kGuardPattern) ? d.result : std::string();
  if (step == "firewall_baseline") {
    std::string saved;
    // Returns just the "saved=..." part, since the result word already says "suspect_default".
    return RE2::FullMatch(d.result, kBaselinePattern, &saved) ? saved : std::string();
  }
  if (step == "policy_path") return RE2::FullMatch(d.result, kPolicyPathPattern) ? d.result : std::string();
  return {};
}

void appendRecoveryLog(const std::string& path, const ipc::RecoveryDiagnostic& d) {
  if (path.empty() || d.at.IsZero()) return;
  const auto words = safeRecoveryClassification(d);
  std::string line = base::FormatRFC3339Nano(d.at.UTC());
  line += " step=" + words.step;
  line += " attempt=" + std::to_string(clampedAttempt(d.attempt));
  line += " result=" + words.result;
  if (std::string detail = safeGuardDetail(d); !detail.empty()) {
    // Blanks separate the line's fields, so the detail must hold none to stay a single field.
    std::replace(detail.begin(), detail.end(), ' ', ',');
    line += " detail=" + detail;
  }
  line += '\n';

  // Taken once the line is built and held through the append, so that another task cannot write
  // between the size check and the write.
  std::lock_guard lock(gAppendMu);
  const std::filesystem::path file(path);
  if (base::MkdirAll(file.parent_path(), 0755)) return;
  (void)base::AppendLogFile(file, line, kRecoveryLogMaxBytes, 0644);
}

std::string recoveryLogPath() {
  auto dir = platform::ExecutableDir();
  if (!dir) return {};
  return (std::filesystem::path(*dir) / "logs" / "koravi-recovery.log").string();
}

void productionRecoveryDiagnostic(const RecoveryLogTargets& targets, const ipc::RecoveryDiagnostic& d) {
  if (targets.diagnostics != nullptr) {
    const auto words = safeRecoveryClassification(d);
    // The report's time is not passed on, so a report without one still reaches this log though
    // the text log skips it.
    logging::Record rec;
    rec.Level = "info";
    rec.Cat = "recovery";
    rec.Event = "recovery_step";
    rec.NodeID = d.nodeId;
    rec.Fields["step"] = words.step;
    rec.Fields["result"] = words.result;
    rec.Fields["attempt"] = clampedAttempt(d.attempt);
    if (std::string detail = safeGuardDetail(d); !detail.empty()) rec.Fields["detail"] = std::move(detail);
    (void)targets.diagnostics->Record(rec);
  }
  // Runs whatever the store returned, so a failure in one log does not cost the other its line.
  appendRecoveryLog(targets.recoveryLogPath, d);
}

}  // namespace ormel::service
