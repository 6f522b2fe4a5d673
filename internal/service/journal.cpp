/*
 * Keeps the recovery journal at a fixed length and turns the duration and result of one stop stage
 * into a log record. Nothing is stored or locked here: the caller owns the journal and must keep
 * two appends to it from overlapping.
 */
#include "internal/service/journal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "internal/base/context.h"

namespace ormel::service {

void appendJournal(std::vector<ipc::RecoveryDiagnostic>& journal, ipc::RecoveryDiagnostic entry) {
  journal.push_back(std::move(entry));
  // With 21 entries the range is just the first one, so the oldest goes and the order stays.
  if (journal.size() > kJournalSize) journal.erase(journal.begin(), journal.end() - kJournalSize);
}

std::string_view stopTimingOutcome(const base::Error& err) {
  if (!err) return "ok";
  if (base::errors::Is(err, base::DeadlineExceeded)) return "timeout";
  if (base::errors::Is(err, base::Canceled)) return "cancelled";
  return "failed";
}

std::optional<logging::Record> stopTimingRecord(std::string_view stage, base::Duration elapsed, const base::Error& err,
                                                const nlohmann::json::object_t& extra) {
  static constexpr std::array<std::string_view, 13> kStages = {
      "engine_stop",        "process_kill",         "process_wait",          "route_cleanup",
      "policy_cleanup",     "adapter_lock_wait",    "route_cleanup_dns",     "runtime_lock_wait",
      "route_cleanup_nrpt", "route_cleanup_routes", "route_cleanup_skipped", "route_cleanup_fallback",
      "route_cleanup_loop_guard"};
  // A new stage name has to be added to the list above, or its timing yields no record.
  if (std::find(kStages.begin(), kStages.end(), stage) == kStages.end()) return std::nullopt;
  logging::Record rec;
  rec.Level = "info";
  rec.Cat = "recovery";
  rec.Event = "stop_timing";
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  rec.Fields["stage"] = std::string(stage);
  // Fractions are cut off, so 1.9 ms gives 1, and a negative duration gives 0.
  rec.Fields["elapsed_ms"] = std::max<int64_t>(ms, 0);
  rec.Fields["outcome"] = std::string(stopTimingOutcome(err));
  for (const auto& [k, v] : extra) rec.Fields[k] = v;
  return rec;
}

}  // namespace ormel::service
