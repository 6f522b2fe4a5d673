#pragma once
// The service's report for a debug export, taken with query rights only (anyone may ask):
// the service entry's state, exit codes, start type and failure actions, and the last
// start-up record rebuilt from its known fields (a file the service wrote, never passed on as
// it stands).

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/service/service_control.h"

namespace ormel::service {

// The start-up record as the report shows it: the rebuilt object, or "unavailable" for a file
// that is larger than 4,096 bytes or no JSON object.
base::Json startupRecordDiagnostic(std::string_view bytes);

// One JSON object, keys sorted: FailureActionsOnNonCrashFailures, LastStartupRecovery
// (from koravi-service-startup.json in logsDir), RecoveryActions, RecoveryResetPeriod,
// ServiceSpecificExitCode, StartType, State, Win32ExitCode. The manager's error when the entry
// or one of its queries fails.
base::Result<std::string> WindowsServiceDiagnostics(const ServiceControlEnv& env, const std::filesystem::path& logsDir);

}  // namespace ormel::service
