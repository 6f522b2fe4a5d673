/*
 * Collects the service entry's state, configuration and recovery settings through read-only
 * queries and joins them with the last start-up record in one JSON text. A failing manager call
 * ends the report with that call's error, whereas an unusable start-up file only makes its own
 * part "unavailable". The record passes through startupRecordDiagnostic, which copies no unknown
 * key and replaces unexpected values with fixed ones.
 */
#include "internal/service/service_diagnostics.h"

#include <chrono>

#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/service/network/powershell.h"
#include "internal/service/service_host.h"

namespace ormel::service {

namespace {

constexpr int64_t kMaxStartupRecordBytes = 4096;
// One day: 24 x 3,600 x 1,000 ms.
constexpr int64_t kMaxStartupElapsedMs = 86'400'000;

// The service manager's action numbers (SC_ACTION_TYPE).
uint32_t recoveryActionNumber(std::string_view kind) {
  if (kind == "restart") return 1;
  if (kind == "reboot") return 2;
  if (kind == "run_command") return 3;
  // An unknown kind is reported like the service manager's "no action".
  return 0;
}

}  // namespace

base::Json startupRecordDiagnostic(std::string_view bytes) {
  const base::Json unavailable = "unavailable";
  // Checked before parsing; 4,096 bytes still pass, 4,097 do not.
  if (static_cast<int64_t>(bytes.size()) > kMaxStartupRecordBytes) return unavailable;
  auto parsed = base::Parse(bytes);
  if (!parsed || !parsed->is_object()) return unavailable;
  const base::Json& j = *parsed;
  // A missing key and a value of another type both give an empty string, which then takes the
  // default of its field below.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  int64_t elapsed = 0;
  if (auto it = j.find("elapsed_ms"); it != j.end() && it->is_number()) {
    const double v = it->get<double>();
    // Clamped while still a double, because converting one beyond the int64_t range is undefined.
    // So -5 gives 0 and 9e12 gives 86,400,000.
    elapsed = v <= 0 ? 0 : v >= static_cast<double>(kMaxStartupElapsedMs) ? kMaxStartupElapsedMs : static_cast<int64_t>(v);
  }
  base::Json out = base::Json::object();
  out["elapsed_ms"] = elapsed;
  out["result"] = text("result") == "complete" ? "complete" : "failed";
  const std::string step = text("step");
  // Free text in this field never reaches the report: "engine", for instance, becomes
  // "startup_recovery".
  out["step"] = step == "adapter_stop" || step == "saved_policy" || step == "policy_cleanup" ? step : "startup_recovery";
  auto at = base::ParseRFC3339(text("at"));
  // Parsed and formatted again, so only a real time gets through.
  out["at"] = at ? base::FormatRFC3339Nano(*at) : "unknown";
  if (std::string ps = network::PowerShellDiagnostic(text("powershell")); !ps.empty()) out["powershell"] = ps;
  return out;
}

base::Result<std::string> WindowsServiceDiagnostics(const ServiceControlEnv& env, const std::filesystem::path& logsDir) {
  auto m = env.connect(platform::ServiceAccess::kReadOnly);
  if (!m) return base::Fail(m.error());
  auto svc = (*m)->Open(kServiceName, platform::ServiceAccess::kReadOnly);
  if (!svc) return base::Fail(svc.error());
  auto status = (*svc)->Query();
  if (!status) return base::Fail(status.error());
  auto config = (*svc)->Config();
  if (!config) return base::Fail(config.error());
  auto actions = (*svc)->QueryFailureActions();
  if (!actions) return base::Fail(actions.error());
  auto nonCrash = (*svc)->QueryFailureActionsOnNonCrash();
  if (!nonCrash) return base::Fail(nonCrash.error());

  base::Json startup = "unavailable";
  // The reader has the same limit, and a failed read leaves the value set above.
  if (auto bytes = base::ReadStateFile(logsDir / std::string(kStartupRecoveryFile), {.max_bytes = kMaxStartupRecordBytes})) {
    startup = startupRecordDiagnostic(*bytes);
  }
  base::Json recovery = base::Json::array();
  for (const auto& a : actions->actions) {
    recovery.push_back({{"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(a.delay).count()},
                        {"type", recoveryActionNumber(a.kind)}});
  }
  base::Json report = {
      {"FailureActionsOnNonCrashFailures", *nonCrash},
      {"LastStartupRecovery", startup},
      {"RecoveryActions", recovery},
      {"RecoveryResetPeriod", std::chrono::duration_cast<std::chrono::seconds>(actions->reset_period).count()},
      {"ServiceSpecificExitCode", status->service_exit_code},
      {"StartType", static_cast<uint32_t>(config->start_type)},
      {"State", windowsServiceStateName(status->state)},
      {"Win32ExitCode", status->exit_code},
  };
  // Invalid UTF-8 is replaced, never thrown: the encoding cannot fail.
  return base::Dump(report);
}

}  // namespace ormel::service
