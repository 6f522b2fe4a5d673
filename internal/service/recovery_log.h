#pragma once
// The two written forms of a recovery step: a "recovery_step" line of the diagnostics log and
// a line of the plain-text koravi-recovery.log. Steps and results are reduced to fixed words and
// free text passes only in three fixed shapes, so that neither log can hold an address or a
// host name that a report carried.

#include <cstdint>
#include <string>

#include "internal/ipc/records.h"
#include "internal/logging/diagnostic_store.h"

namespace ormel::service {

// The recovery log never grows past this many bytes, line feeds included.
inline constexpr int64_t kRecoveryLogMaxBytes = 65'536;

struct RecoveryClassification {
  std::string step;
  std::string result;
};

// The step and result words a report may be written with ("unknown" for anything else).
RecoveryClassification safeRecoveryClassification(const ipc::RecoveryDiagnostic& d);
// The detail of a "guard", "firewall_baseline" or "policy_path" report whose result matches
// that step's shape in full; empty otherwise.
std::string safeGuardDetail(const ipc::RecoveryDiagnostic& d);

// Appends the report's line to the file at path, emptying the file first when the line would
// take it past kRecoveryLogMaxBytes. A report without a time writes nothing; every failure is
// ignored so that no recovery waits on the log.
void appendRecoveryLog(const std::string& path, const ipc::RecoveryDiagnostic& d);

// "<dir of the running program>/logs/koravi-recovery.log", or empty when that folder cannot be
// read.
std::string recoveryLogPath();

// Where productionRecoveryDiagnostic writes; a null store or an empty path skips that log.
struct RecoveryLogTargets {
  logging::DiagnosticStore* diagnostics = nullptr;
  std::string recoveryLogPath;
};

// Writes the report to both logs.
void productionRecoveryDiagnostic(const RecoveryLogTargets& targets, const ipc::RecoveryDiagnostic& d);

}  // namespace ormel::service
