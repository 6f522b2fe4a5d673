/*
 * Carries out the roles that the switches select. The two test modes build a handler, serve it
 * until the input ends or the context is cancelled, and turn a requested cancellation into
 * success. The service role instead fills an options object and gives it to the dispatcher, which
 * runs the handler. The kill-switch, service-control and recovery roles are single calls: each
 * gets its machine object first and returns that failure before doing any work.
 */
#include "cmd/ormeld/modes.h"

#include <unistd.h>

#include "cmd/ormeld/handler_factory.h"
#include "internal/ipc/line_server.h"
#include "internal/ipc/named_pipe_server.h"
#include "internal/platform/event_log.h"
#include "internal/platform/host.h"
#include "internal/platform/pipe.h"
#include "internal/base/files.h"
#include "internal/platform/machine_folder.h"
#include "internal/platform/power.h"
#include "internal/platform/service_manager.h"
#include "internal/service/diaglog/diaglog.h"
#include "internal/service/network_recovery.h"
#include "internal/service/production.h"
#include "internal/service/service_control.h"
#include "internal/service/service_host.h"
#include "internal/service/kill_switch.h"
#include "internal/servicecrash/crash_run.h"
#include "internal/version/version.h"

namespace ormel::ormeld {

// The record begins before the action and stops after it, so a process killed in between leaves
// its marker behind. An action that returns an error still counts as a normal stop, and its error
// passes through unchanged.
base::Error runWithCrashRecord(const std::function<base::Error()>& action, std::FILE* err) {
  auto run = servicecrash::Begin(servicecrash::Directory(version::AppChannel()));
  if (!run) std::fputs("ormeld crash recording unavailable\n", err);
  base::Error result = action();
  if (run && run->Stop()) std::fputs("ormeld normal-stop marker unavailable\n", err);
  return result;
}

namespace {

// An interrupt or a termination request is how a test mode is asked to stop: a clean end.
base::Error stoppedCleanly(const base::Context& ctx, base::Error e) {
  // All three conditions are needed: a server that fails for another reason while an interrupt
  // arrives must still report that failure.
  if (e && ctx.Err() == base::Canceled && base::errors::Is(e, base::Canceled)) return {};
  return e;
}

}  // namespace

// Serve gets a bare pointer, so the local shared pointer must live until it returns. No override
// is passed on, as the asset switches are refused for this mode.
base::Error RunStdio(const base::Context& ctx) {
  auto handler = NewModeHandler();
  if (!handler) return handler.error();
  ipc::FdReader in(STDIN_FILENO, ctx);
  ipc::FdWriter out(STDOUT_FILENO);
  return stoppedCleanly(ctx, ipc::JSONLineServer().Serve(handler->get(), ctx, in, out));
}

// Both audience settings must agree: for kLocalUsers the socket is opened to others and the login
// users are set as the ones to admit, while kOwner leaves admit at its default.
ipc::NamedPipeServer NewPipeServer(std::string pipeName, std::shared_ptr<ipc::Handler> handler, PipeAudience audience) {
  // Best effort: without it the pipe still serves, up to the lower limit.
  (void)platform::RaiseOpenFileLimit();
  ipc::NamedPipeServer server;
  server.PipeName = std::move(pipeName);
  server.Handler = std::move(handler);
  server.Listen.allow_other_users = audience == PipeAudience::kLocalUsers;
  if (audience == PipeAudience::kLocalUsers) server.Listen.admit = platform::ReadLoginUsers();
  return server;
}

base::Error RunPipe(const base::Context& ctx, const std::string& pipeName, const AssetHostOverride& assets,
                   std::FILE* err) {
  auto handler = NewModeHandler(assets);
  if (!handler) return handler.error();
  ipc::NamedPipeServer server = NewPipeServer(pipeName, std::move(*handler), PipeAudience::kOwner);
  // Runs inside Serve, so capturing the locals by reference holds. The flush lets a parent that
  // waits for this line see it at once, even when err is buffered.
  server.OnListening = [&](const std::string&) {
    std::fprintf(err, "ormeld listening on %s\n", pipeName.c_str());
    std::fflush(err);
  };
  return stoppedCleanly(ctx, server.Serve(ctx));
}

base::Error RunKillSwitch(bool enabled, std::string_view mode) {
  auto policy = service::NewMachineKillSwitchPolicy();
  if (!policy) return policy.error();
  return (*policy)->ApplyKillSwitchPolicy(base::Background(), enabled, mode, false, {});
}

base::Error RunService(const std::string& pipeName) {
  // The service's pipe folder lets every local user reach the socket, even when the lock
  // files' folder inside it was made first.
  (void)base::MkdirAll(platform::PipeRuntimeDir(), 0755, {.chmod_existing = true});
  service::ServiceHostOptions o;
  o.pipeName = pipeName;
  // A callback, so the production handler is not made here but when the service handler calls it.
  o.build = [] { return service::NewProductionTunnelHandler(); };
  o.events = platform::NewFileEventLog();
  o.power = std::make_shared<platform::NoPowerNotifications>();
  o.startupPath = service::startupRecoveryPath();
  o.diagnostics = service::diaglog::diagnosticStore();
  service::windowsServiceHandler handler(std::move(o));
  return platform::RunServiceDispatcher(service::kServiceName, handler);
}

// Only the status action writes to out, for example "stopped"; the others report through their
// error alone.
base::Error RunServiceControl(Action action, std::FILE* out) {
  const service::ServiceControlEnv env = service::MachineServiceControl();
  switch (action) {
    case Action::kInstallService: return service::InstallWindowsService(env);
    case Action::kUninstallService: return service::UninstallWindowsService(env);
    case Action::kRepairService: return service::RepairWindowsService(env);
    case Action::kStartService: return service::StartWindowsService(env);
    case Action::kStopService: return service::StopWindowsService(env);
    case Action::kServiceStatus: {
      auto state = service::WindowsServiceStatus(env);
      if (!state) return state.error();
      std::fprintf(out, "%s\n", state->c_str());
      return {};
    }
    default: return base::errors::New("not a service-control switch");
  }
}

base::Error RunRecoverNetworkAccess() {
  auto env = service::MachineNetworkRecovery();
  if (!env) return env.error();
  // The time limit starts after the environment is ready, so preparing it does not use up the 45
  // seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(45));
  base::Error e = service::RecoverWindowsNetworkAccess(ctx, *env);
  cancel();
  return e;
}

}  // namespace ormel::ormeld
