#pragma once
// The runtime's records of what it did: the recovery journal (the last 20 steps, shown to
// clients as recoveryDiagnostics) and the stop-timing records of a data-plane stop.

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/ipc/records.h"
#include "internal/logging/diagnostic_store.h"

namespace ormel::service {

inline constexpr size_t kJournalSize = 20;

// Appends entry and keeps the newest kJournalSize.
void appendJournal(std::vector<ipc::RecoveryDiagnostic>& journal, ipc::RecoveryDiagnostic entry);

// "timeout" for a passed deadline, "cancelled" for a cancellation, "failed" for another error,
// "ok" for none.
std::string_view stopTimingOutcome(const base::Error& err);

// The "stop_timing" record of one stage (extra fields after, and over, the standard ones), or
// nothing for a stage that is not recorded.
std::optional<logging::Record> stopTimingRecord(std::string_view stage, base::Duration elapsed, const base::Error& err,
                                                const nlohmann::json::object_t& extra = {});

}  // namespace ormel::service
