#pragma once
// The roles of ormeld: the test modes on standard input and output and on a pipe, each
// inside a crash-run record, and the kill-switch switches.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/named_pipe_server.h"
#include "cmd/ormeld/handler_factory.h"
#include "cmd/ormeld/switches.h"

namespace ormel::ormeld {

// Begins a crash-run record in the build channel's crash folder under the program-data
// folder, runs action, and stops the record normally. A record that cannot be begun or
// stopped is reported on err and never stops the action. Returns the action's result.
base::Error runWithCrashRecord(const std::function<base::Error()>& action, std::FILE* err);

// Who may open the pipe: the test modes serve their own user only; the service serves every
// local user, as the service pipe's access list lets interactive users in.
enum class PipeAudience { kOwner, kLocalUsers };

// The pipe server of a role, not yet serving.
ipc::NamedPipeServer NewPipeServer(std::string pipeName, std::shared_ptr<ipc::Handler> handler, PipeAudience audience);

// Serves requests from standard input to standard output until its end (success) or ctx ends.
base::Error RunStdio(const base::Context& ctx);
// Serves the pipe, owner-only, until ctx ends (its cancellation is the result); says
// "ormeld listening on <name>" on err once listening. The geo-file downloads go to assets'
// host when it names one.
base::Error RunPipe(const base::Context& ctx, const std::string& pipeName, const AssetHostOverride& assets,
                    std::FILE* err);

// The kill-switch switches: the machine's firewall policy on in mode, or off, with LAN not
// allowed and no hosts let through, without a time limit. The policy's error is the result.
base::Error RunKillSwitch(bool enabled, std::string_view mode);

// The service role: hands this process to the service manager as OrmelService with the
// service handler serving pipeName. Refuses a process that the manager did not start.
base::Error RunService(const std::string& pipeName);

// The service-control switches, each one operation of the machine's service manager.
base::Error RunServiceControl(Action action, std::FILE* out);

// The network-access recovery within 45 s.
base::Error RunRecoverNetworkAccess();

}  // namespace ormel::ormeld
