/*
 * Writes a failed reachability probe into the diagnostic log in a set order: a summary line, then
 * lines for the probed targets up to the caps, then one line on the service's own view. Targets,
 * status words and error texts pass through reducing helpers on the way, so the raw strings stay
 * out of the log. The service is asked last and under its own time budget, so a slow answer holds
 * up none of the probe lines.
 */
#include "internal/desktop/recovery/probe_diagnostics.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/api/url.h"
#include "internal/appconfig/snapshot.h"
#include "internal/desktop/app.h"
#include "internal/desktop/recovery/node_health.h"
#include "internal/ipc/client.h"

namespace ormel::desktop::recovery {

namespace {

// The cast cuts toward zero: 12345 ms and 999 µs gives 12345.
int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string captureTargetLabel(const std::string& target, const std::vector<std::string>& builtin) {
  // The whole string has to match, so a built-in address without its trailing slash is labelled
  // "configured".
  if (std::find(builtin.begin(), builtin.end(), target) == builtin.end()) return "configured";
  auto u = api::ParseURL(target);
  return u ? u->Hostname() : "configured";
}

std::string captureStatusWord(std::string_view status) {
  for (std::string_view w : {ipc::StatusConnected, ipc::StatusConnecting, ipc::StatusDisconnected,
                             ipc::StatusDisconnecting, ipc::StatusFailed})
    if (status == w) return std::string(w);
  return "unknown";
}

void captureProbeFailureDiagnostics(App& app, const base::Context& ctx, const reachability::Result& probe) {
  // Settings that fail to load count as logs switched off.
  auto settings = app.loadDesktopSettings();
  if (!settings || !settings->DiagnosticLogsEnabled) return;
  app.writeDiagnosticLog(fmt::format(
      "connect capture=before_probe_stop proxy={} kill_switch_requested={} allow_lan_requested={} passed={} "
      "successes={} duration_ms={}",
      kCaptureProxy, settings->KillSwitchEnabled, settings->AllowLANEnabled, probe.Passed, probe.SuccessCount(),
      wholeMs(probe.TotalDuration)));
  const std::vector<std::string> builtin = appconfig::BuiltinProbeTargets();
  // A probe with fewer rounds than the cap, or with none, gives fewer lines; the index stays
  // within the vector.
  const size_t rounds = std::min(probe.Rounds.size(), size_t(kCaptureRounds));
  for (size_t i = 0; i < rounds; ++i) {
    const auto& results = probe.Rounds[i].Results;
    const size_t targets = std::min(results.size(), size_t(kCaptureTargetsPerRound));
    for (size_t j = 0; j < targets; ++j) {
      const reachability::TargetResult& t = results[j];
      // Rounds are printed from 1 but targets from 0.
      app.writeDiagnosticLog(fmt::format(
          "connect probe round={} target_index={} target={} ok={} http_status={} duration_ms={} error={}", i + 1, j,
          captureTargetLabel(t.Target, builtin), t.OK, t.Status, wholeMs(t.Duration), diagnosticProbeError(t.Error)));
    }
  }
  const std::string unavailable = "connect before_probe_stop service_status=unavailable error=";
  if (base::Error e = ctx.Err()) {
    app.writeDiagnosticLog(unavailable + diagnosticProbeError(e.Message()));
    return;
  }
  // The budget is derived from ctx, so an ended connect also ends this call before the two seconds
  // are up.
  auto [sctx, cancel] = base::WithTimeout(ctx, kCaptureStatusBudget, &app.Clock());
  auto st = app.IPC().GetStatus(sctx);
  cancel();
  if (!st) {
    app.writeDiagnosticLog(unavailable + diagnosticProbeError(st.error().Message()));
    return;
  }
  app.writeDiagnosticLog(fmt::format("connect before_probe_stop service_status={} recovering={} service_error={}",
                                     captureStatusWord(st->status), st->recovering,
                                     diagnosticProbeError(st->error)));
}

}  // namespace ormel::desktop::recovery
