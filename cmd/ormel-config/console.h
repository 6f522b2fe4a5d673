#pragma once
// ormel-config's commands: one start runs one command and ends. The service commands talk to
// the tunnel service over its pipe with one pipe client (requests "req-1", "req-2", ...); the
// configuration output needs no service; the scripted connect test is smoke.h's.
//
// Exit codes: 0 on success; 1 when the command failed (one line on the error stream); 2 when
// a switch is unknown or its value bad (the parser's message and the usage).

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/ipc/client.h"
#include "internal/ipc/records.h"

namespace ormel::configtool {

// What the recovery notice and the tunnel stop allow the service in all.
inline constexpr base::Duration kServiceCommandLimit = std::chrono::seconds(20);

struct ConsoleEnv {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The service pipe; the default pipe when null.
  std::shared_ptr<ipc::Transport> transport{};
  // The scripted connect test with the values of the hold and node switches; runSmoke over
  // the desktop program's App when empty.
  std::function<base::Error(int hold, const std::string& node)> smoke{};
  // The service commands' limits (tests shorten them). The kill switch waits as long as the
  // service may take over the firewall: a shorter wait would call a change that is still being
  // made a failure.
  base::Duration serviceLimit = kServiceCommandLimit;
  base::Duration killSwitchLimit = ipc::kKillSwitchCallLimit;
};

int Run(std::span<const std::string> args, const ConsoleEnv& env);

// The commands; each writes its output line(s) to out and returns the error to print. Each
// service command allows the service its limit in all.
base::Error runNotifyRecovery(ipc::Client& client, const std::string& trigger, std::FILE* out,
                              base::Duration limit = kServiceCommandLimit);
base::Error runStopTunnel(ipc::Client& client, std::FILE* out, base::Duration limit = kServiceCommandLimit);
// "on", "1", "true" / "off", "0", "false", exactly; the mode is sent as given. An answer
// without both "enabled" and "mode" is a failure: nothing says what the service applied.
base::Error runKillSwitch(const std::shared_ptr<ipc::Transport>& transport, const std::string& value,
                          const std::string& mode, std::FILE* out, base::Duration limit = ipc::kKillSwitchCallLimit);
// The proxy-core document for the server record at serverPath, into outPath (0600 when new)
// or onto out.
base::Error run(const std::string& serverPath, const std::string& outPath, const std::string& mode, std::FILE* out);

// The configuration document as written: indented by two spaces, keys sorted, "<", ">" and
// "&" escaped, one line end.
base::Result<std::string> configurationText(const std::string& serverJSON, const std::string& mode);

}  // namespace ormel::configtool
