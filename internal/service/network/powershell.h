#pragma once
// The one runner of the service's PowerShell scripts: it wraps each script so that a failure
// names itself on standard error, runs it in the script host bounded by the caller's context,
// and turns a failure into one error whose bracketed diagnostic block holds only whitelisted
// words. PowerShellDiagnostic reduces any text holding such a block to the same words.
//
// Failure text: "powershell failed: [powershell-diagnostics exit=N stderr=present|empty
// exception=E fqid=F category=C command=M[ firewall_step=S]]: <run error>: <stdout+stderr>".
// The run error keeps the exit status (ExitError) and, when the context ended, its error.

#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/service/network/env.h"

namespace ormel::service::network {

// "exit status N": a script host that ended with a code other than 0.
class ExitError : public base::ErrorNode {
 public:
  explicit ExitError(int code) : code_(code) {}
  std::string Message() const override;
  int Code() const { return code_; }

 private:
  int code_;
};

// The wrapped script: the firewall-step prelude, the trap that writes the ORMEL_PS_ERROR line
// and re-throws, the script on its own lines, and the closing check of the last statement.
std::string diagnosedPowerShellScript(std::string_view script);
// The caller's script inside a wrapped one; nothing when the wrapper is not exactly ours.
// (The script host uses it to check what the runner sends.)
std::optional<std::string> undiagnosedPowerShellScript(std::string_view wrapped);
// The closing check alone: the runner's wrapper ends with it, the clean-up timing script too.
std::string_view powerShellClosingCheck();

// The whitelisted words; "unknown" for anything else.
std::string powerShellException(std::string_view type);
std::string powerShellCategory(std::string_view category);
std::string powerShellCommand(std::string_view command);
std::string powerShellFirewallStep(std::string_view step);
std::string powerShellFQID(std::string_view fqid);

// None when run_err is none, else the failure text.
base::Error powerShellResult(std::string_view std_out, std::string_view std_err, const base::Error& run_err);
// "exit=.. stderr=.. exception=.. fqid=.. category=..[ command=..][ firewall_step=..]", or "".
std::string PowerShellDiagnostic(std::string_view text);

// Runs one script through env.script_host ("-NoProfile -ExecutionPolicy Bypass -File
// <file>"), killed when ctx ends. The wrapped script travels in a file of its own, in a fresh
// folder only the service's user may enter, removed after the run: a command line is bounded
// (a kill switch with a few hundred bypass addresses would not fit), a file is not. Success exactly when the host exited with 0 and ctx was
// still live at the end. Each failure also appends one line to the forwarder log. The stage
// "route_cleanup" has its timing lines filtered out and reported (stop_timing.h).
// The host's arguments after its path, the script file last.
std::vector<std::string> scriptHostArgs(const std::string& script_file);

base::Error runPowerShellForStage(const Env& env, const base::Context& ctx, std::string_view script,
                                  std::string_view stage);
// The stage "policy".
base::Error RunPowerShell(const Env& env, const base::Context& ctx, std::string_view script);
// runPowerShellForStage as a replaceable runner.
ScriptRunner PowerShellRunner(const Env& env);

}  // namespace ormel::service::network
