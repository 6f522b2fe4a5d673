#include "cmd/ormeld/modes.h"

#include <unistd.h>

#include "cmd/ormeld/handler_factory.h"
#include "internal/ipc/line_server.h"
#include "internal/ipc/named_pipe_server.h"
#include "internal/platform/host.h"
#include "internal/service/kill_switch.h"
#include "internal/servicecrash/crash_run.h"
#include "internal/version/version.h"

namespace ormel::ormeld {

base::Error runWithCrashRecord(const std::function<base::Error()>& action, std::FILE* err) {
  auto run = servicecrash::Begin(servicecrash::Directory(version::AppChannel()));
  if (!run) std::fputs("ormeld crash recording unavailable\n", err);
  base::Error result = action();
  if (run && run->Stop()) std::fputs("ormeld normal-stop marker unavailable\n", err);
  return result;
}

base::Error RunStdio(const base::Context& ctx) {
  auto handler = NewModeHandler();
  ipc::FdReader in(STDIN_FILENO, ctx);
  ipc::FdWriter out(STDOUT_FILENO);
  return ipc::JSONLineServer().Serve(handler.get(), ctx, in, out);
}

ipc::NamedPipeServer NewPipeServer(std::string pipeName, std::shared_ptr<ipc::Handler> handler, PipeAudience audience) {
  // Best effort: without it the pipe still serves, up to the lower limit.
  (void)platform::RaiseOpenFileLimit();
  ipc::NamedPipeServer server;
  server.PipeName = std::move(pipeName);
  server.Handler = std::move(handler);
  server.Listen.allow_other_users = audience == PipeAudience::kLocalUsers;
  return server;
}

base::Error RunPipe(const base::Context& ctx, const std::string& pipeName, std::FILE* err) {
  ipc::NamedPipeServer server = NewPipeServer(pipeName, NewModeHandler(), PipeAudience::kOwner);
  server.OnListening = [&](const std::string&) {
    std::fprintf(err, "ormeld listening on %s\n", pipeName.c_str());
    std::fflush(err);
  };
  return server.Serve(ctx);
}

base::Error RunKillSwitch(bool enabled, std::string_view mode) {
  auto policy = service::NewMachineKillSwitchPolicy();
  if (!policy) return policy.error();
  return (*policy)->ApplyKillSwitchPolicy(base::Background(), enabled, mode, false, {});
}

}  // namespace ormel::ormeld
