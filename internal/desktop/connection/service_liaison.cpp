/*
 * Tells whether the background service can be reached, and starts its program elevated for work
 * this process has no rights for. Reachable means that a GetStatus call over the pipe succeeds;
 * the service manager's state matters only after such a call has failed. The wait before automatic
 * selection goes on only while the service is still starting, whereas the repair launches the
 * program first and then polls the pipe alone. Both elevated starts take their path from
 * elevatableServiceProgram, and a path it refuses is not launched.
 */
#include "internal/desktop/connection/service_liaison.h"

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/info_output.h"
#include "internal/service/service_diagnostics.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
namespace fs = std::filesystem;
using base::Error;

namespace {

Error serviceUnavailable() { return serviceUnavailableAppError().Err(); }

constexpr std::string_view kServiceLogFiles[] = {"koravi-recovery.log", "koravi-proxycore.log", "koravi-tun2socks.log"};

}  // namespace

// Each round probes first and asks for the state only when the probe failed, so an answering pipe
// ends the wait whatever the service manager says.
Error waitBackgroundService(const base::Context& ctx, const base::Clock& clock,
                            const std::function<base::Result<std::string>()>& state,
                            const std::function<Error(const base::Context&)>& probe, base::Duration interval,
                            base::Duration limit) {
  auto [wctx, cancel] = base::WithTimeout(ctx, limit, &clock);
  auto ended = [&]() -> Error {
    Error e = wctx.Err();
    return errors::Is(e, base::Canceled) ? e : serviceUnavailable();
  };
  Error result;
  for (;;) {
    if (wctx.Err()) {
      result = ended();
      break;
    }
    // A child of wctx, so a hanging probe is cut off after 750 ms, or sooner when the whole limit
    // runs out.
    auto [pctx, pcancel] = base::WithTimeout(wctx, kServiceProbeLimit, &clock);
    Error probed = probe(pctx);
    pcancel();
    if (!probed) break;
    // A probe that failed because the caller cancelled must not be judged by the service state, or
    // the cancellation would come out as an unavailable service.
    if (errors::Is(wctx.Err(), base::Canceled)) {
      result = wctx.Err();
      break;
    }
    auto s = state();
    // This also ends the wait for a "running" service whose pipe does not answer, and for a state
    // that cannot be read.
    if (!s || *s != "start_pending") {
      result = serviceUnavailable();
      break;
    }
    if (clock.Sleep(wctx, interval)) {
      result = ended();
      break;
    }
  }
  cancel();
  return result;
}

std::string networkBlockQueryScript() {
  // Without an enabled rule of that name the answer is "clear", even if a profile blocks outbound
  // traffic by default. With one, an action of 0 gives "blocked", be it a profile's default or a
  // rule's own. The Stop preference makes a failing step an error instead of a false "clear".
  return "$ErrorActionPreference = 'Stop'\n"
         "$policy = New-Object -ComObject HNetCfg.FwPolicy2\n"
         "$rules = @($policy.Rules | Where-Object { $_.Enabled -and $_.Name -like 'Koravi Kill Switch*' })\n"
         "$blocked = $false\n"
         "if ($rules.Count -gt 0) {\n"
         "  foreach ($profile in @(1, 2, 4)) {\n"
         "    if ($policy.DefaultOutboundAction($profile) -eq 0) { $blocked = $true }\n"
         "  }\n"
         "  foreach ($rule in $rules) {\n"
         "    if ($rule.Action -eq 0) { $blocked = $true }\n"
         "  }\n"
         "}\n"
         "if ($blocked) { 'blocked' } else { 'clear' }\n";
}

ServiceLiaison::ServiceLiaison(App& app, const LiaisonPlatform& platform) : app_(app), platform_(platform) {}

Error ServiceLiaison::probeService(const base::Context& ctx) {
  auto r = app_.IPC().GetStatus(ctx);
  return r ? Error{} : r.error();
}

Error ServiceLiaison::ensureBackgroundService(const base::Context& ctx) {
  if (!app_.HostNetwork()) return {};
  return waitBackgroundService(
      ctx, app_.Clock(), [this] { return service::WindowsServiceStatus(platform_.serviceControl); },
      [this](const base::Context& c) { return probeService(c); }, kServicePollInterval, kServiceWaitLimit);
}

Error ServiceLiaison::RepairBackgroundService(const base::Context& ctx) {
  // Here a missing host network is an error, whereas ensureBackgroundService counts it as success.
  if (!app_.HostNetwork()) return serviceUnavailable();
  if (Error e = ctx.Err()) return wrapError(e);
  if (Error e = launchBackgroundServiceRepair(ctx)) {
    app_.writeDiagnosticLog("service repair launch failed: " + e.Message());
    return serviceUnavailable();
  }
  const base::Clock& clock = app_.Clock();
  // The 20 s count from after the launch. The service state is not consulted, since a service
  // still stopped at this point may yet be started by the elevated program.
  const base::Time launched = clock.Now();
  while (clock.Since(launched) < kServiceWaitLimit) {
    auto [pctx, pcancel] = base::WithTimeout(ctx, kServiceProbeLimit, &clock);
    Error probed = probeService(pctx);
    pcancel();
    if (!probed) return {};
    if (clock.Sleep(ctx, kServicePollInterval)) break;
  }
  if (errors::Is(ctx.Err(), base::Canceled)) return wrapError(ctx.Err());
  return serviceUnavailable();
}

Error ServiceLiaison::launchBackgroundServiceRepair(const base::Context& ctx) {
  auto program = elevatableServiceProgram(platform_);
  if (!program) return program.error();
  if (!platform_.elevation) return errors::New("elevation is not available");
  auto r = platform_.elevation->Start(ctx, {.program = *program, .args = {"--repair-service"}, .wait = false});
  return r ? Error{} : r.error();
}

Error ServiceLiaison::recoverNetworkAccessElevated(const base::Context& ctx) {
  auto program = elevatableServiceProgram(platform_);
  if (!program) {
    // A missing program keeps its plain error; any other refusal is joined behind the
    // service-unavailable error.
    if (base::IsNotExist(program.error())) return errors::Errorf("network recovery executable: {}", program.error());
    // Elevating a file another user could have replaced would run that user's program as the
    // administrator.
    return errors::Join(serviceUnavailable(), errors::Errorf("network recovery executable: {}", program.error()));
  }
  if (!platform_.elevation) return errors::New("elevation is not available");
  auto code = platform_.elevation->Start(ctx, {.program = *program, .args = {"--recover-network-access"}, .wait = true});
  if (!code) return code.error();
  if (*code != 0) return errors::Errorf("network recovery failed: {}", *code);
  return {};
}

base::Result<bool> ServiceLiaison::queryNetworkBlock(const base::Context& ctx) {
  auto [qctx, cancel] = base::WithTimeout(ctx, kNetworkBlockQueryLimit, &app_.Clock());
  auto out = runNetworkBlockQuery(platform_, qctx, networkBlockQueryScript());
  cancel();
  // The script's own words stay out of the logs: only the whitelisted diagnostic ones pass.
  if (!out) return base::Fail(errors::New("query network block: " + scriptErrorLogText(out.error())));
  // Anything but this exact word, even empty output, counts as not blocked.
  return base::TrimSpace(*out) == "blocked";
}

std::string ServiceLiaison::appendServiceDebugLogs() {
  std::string text = "===== service-status =====\n";
  const fs::path dir = platform_.programDir ? platform_.programDir() : fs::path();
  auto report = service::WindowsServiceDiagnostics(platform_.serviceControl, dir.empty() ? fs::path() : dir / "logs");
  text += report ? safeDebugLog(*report) : "service diagnostics unavailable\n";
  if (dir.empty()) return text;
  for (std::string_view name : kServiceLogFiles) {
    // A log that cannot be read is left out without failing the export.
    auto content = base::ReadStateFile(dir / "logs" / std::string(name), {.max_bytes = int64_t{64} << 20});
    if (!content) continue;
    text += "\n===== service/" + std::string(name) + " =====\n" + safeDebugLog(*content);
  }
  return text + "\n";
}

}  // namespace ormel::desktop::connection
