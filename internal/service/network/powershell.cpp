/*
 * Runs PowerShell scripts and turns their failures into errors with a short diagnostic in
 * brackets. A script is wrapped so that it reports errors as marked lines on stderr, written to a
 * temporary file and run by the script host. powerShellResult reads those lines and builds the
 * error, and PowerShellDiagnostic later picks the diagnostic out of the error's text for the log.
 * The names in it have to be on the fixed lists below, and anything else becomes "unknown". The
 * patterns, the marked lines and the lists must therefore be changed together.
 */
#include "internal/service/network/powershell.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/platform/folders.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/service/network/stop_timing.h"
#include "internal/service/network/wintun_log.h"

namespace ormel::service::network {

namespace errors = base::errors;

namespace {

// Gives the step a value before the script runs, since the trap and the closing check print it
// whether or not the script sets it. powerShellResult takes 'unknown' to mean that no step was
// named.
constexpr std::string_view kPrelude = "$ormelFirewallStep = 'unknown'\n";
// Catches terminating errors. The line has the marker and five fields, in the order
// powerShellResult reads them, and the throw afterwards lets the script still fail.
constexpr std::string_view kTrap =
    "trap {\n"
    "  [Console]::Error.WriteLine((\"ORMEL_PS_ERROR|{0}|{1}|{2}|{3}|{4}\" -f $_.Exception.GetType().FullName, "
    "$_.FullyQualifiedErrorId, $_.CategoryInfo.Category, $_.InvocationInfo.MyCommand.Name, $ormelFirewallStep))\n"
    "  throw\n"
    "}\n";
// Catches a last command that failed without a terminating error, which would otherwise end with
// exit code 0. Its first line must come straight after the script, because $? is overwritten by
// the next statement.
constexpr std::string_view kClosingCheck =
    "$ormelLastCommandSucceeded = $?\n"
    "if (-not $ormelLastCommandSucceeded) {\n"
    "  if ($Error.Count -gt 0) {\n"
    "    $ormelLastError = $Error[0]\n"
    "    [Console]::Error.WriteLine((\"ORMEL_PS_ERROR|{0}|{1}|{2}|{3}|{4}\" -f $ormelLastError.Exception.GetType().FullName, "
    "$ormelLastError.FullyQualifiedErrorId, $ormelLastError.CategoryInfo.Category, "
    "$ormelLastError.InvocationInfo.MyCommand.Name, $ormelFirewallStep))\n"
    "  }\n"
    "  exit 1\n"
    "}\n";

constexpr std::array<std::string_view, 10> kExceptions = {
    "CimException",          "RuntimeException",    "CommandNotFoundException", "ParameterBindingException",
    "ParameterBindingValidationException", "UnauthorizedAccessException", "ItemNotFoundException",
    "PSArgumentException",   "InvalidOperationException", "IOException"};
constexpr std::array<std::string_view, 4> kExceptionPrefixes = {
    "System.Management.Automation.", "System.", "System.IO.", "Microsoft.Management.Infrastructure."};
constexpr std::array<std::string_view, 24> kCategories = {
    "NotSpecified",  "ObjectNotFound", "PermissionDenied", "InvalidArgument",     "InvalidOperation",
    "ResourceUnavailable", "ResourceExists", "OperationStopped", "NotImplemented", "InvalidData",
    "WriteError",    "ReadError",      "OpenError",        "CloseError",          "AuthenticationError",
    "SecurityError", "LimitsExceeded", "MetadataError",    "SyntaxError",         "ParserError",
    "ConnectionError", "ProtocolError", "DeviceError",     "OperationTimeout"};
constexpr std::array<std::string_view, 23> kCommands = {
    "New-Item",           "Get-NetRoute",          "New-NetRoute",          "Get-NetAdapter",
    "Remove-NetRoute",    "New-ItemProperty",      "New-NetIPAddress",      "Get-ItemProperty",
    "Get-NetIPAddress",   "Set-NetIPInterface",    "Get-NetFirewallRule",   "New-NetFirewallRule",
    "Remove-ItemProperty", "Add-DnsClientNrptRule", "Get-DnsClientNrptRule", "Get-NetFirewallProfile",
    "Remove-NetFirewallRule", "Set-NetFirewallProfile", "Remove-DnsClientNrptRule",
    "Get-DnsClientGlobalSetting", "Get-DnsClientServerAddress", "Set-DnsClientServerAddress",
    "Get-NetFirewallInterfaceFilter"};
constexpr std::array<std::string_view, 14> kFirewallSteps = {
    "tun_wait",      "allow_lan",    "allow_tun",      "tun_verify",     "guard_query",
    "guard_initial", "guard_replace", "allow_program", "profile_block",  "allow_loopback",
    "allow_discovery", "guard_complement", "guard_interfaces", "upgrade_check"};
// HRESULT_0x80070057 is written with an underscore because the diagnostic pattern allows no space
// in an fqid; powerShellFQID converts the form with a space.
constexpr std::array<std::string_view, 12> kFQIDs = {
    "PathNotFound", "UnauthorizedAccess", "ItemNotFoundException", "NamedParameterNotFound",
    "CommandNotFoundException", "ParameterBindingException", "CmdletizationQuery_NotFound",
    "CmdletizationQuery_NotFound_Name", "ParameterArgumentValidationError", "System.UnauthorizedAccessException",
    "NoMatchingMSFT_NetAdapterObjectsFound", "HRESULT_0x80070057"};
// Kept apart from kCommands, as the part after the comma in an fqid can be a cmdlet's full class
// name.
constexpr std::array<std::string_view, 12> kFQIDCommands = {
    "Get-NetRoute", "New-NetRoute", "Get-NetAdapter", "Remove-NetRoute", "New-NetFirewallRule",
    "Add-DnsClientNrptRule", "Get-DnsClientNrptRule", "Remove-DnsClientNrptRule", "Set-DnsClientServerAddress",
    "Microsoft.PowerShell.Commands.NewItemCommand", "Microsoft.PowerShell.Commands.GetItemPropertyCommand",
    "Microsoft.PowerShell.Commands.NewItemPropertyCommand"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <size_t N>
std::string exactOrUnknown(const std::array<std::string_view, N>& list, std::string_view v) {
  return listed(list, v) ? std::string(v) : "unknown";
}

const RE2& diagnosticPattern() {
  // Must match what powerShellResult writes. The command and the step are optional, and a group
  // that took no part in the match gives an empty string.
  static const RE2 re(
      R"(\[powershell-diagnostics exit=(-?[0-9]+) stderr=(empty|present) exception=([A-Za-z0-9]+) )"
      R"(fqid=([A-Za-z0-9_,.-]+) category=([A-Za-z0-9]+)(?: command=([A-Za-z0-9-]+))?)"
      R"((?: firewall_step=([A-Za-z0-9_-]+))?\])");
  return re;
}

// Compiled when the program starts, not at the first failure.
[[maybe_unused]] const RE2& kDiagnosticPatternAtStart = diagnosticPattern();

}  // namespace

std::string ExitError::Message() const { return fmt::format("exit status {}", code_); }

std::string diagnosedPowerShellScript(std::string_view script) {
  std::string out;
  out.reserve(kPrelude.size() + kTrap.size() + script.size() + kClosingCheck.size() + 2);
  out += kPrelude;
  out += kTrap;
  out += '\n';
  out += script;
  out += '\n';
  out += kClosingCheck;
  return out;
}

// The exact inverse of diagnosedPowerShellScript; text that wasn't wrapped by it gives nullopt.
// The length check comes first so that the offsets and the subtraction below can't run out of
// range. An empty script has exactly head + tail characters and comes back as an empty string, not
// as nullopt.
std::optional<std::string> undiagnosedPowerShellScript(std::string_view wrapped) {
  const size_t head = kPrelude.size() + kTrap.size() + 1;
  const size_t tail = kClosingCheck.size() + 1;
  if (wrapped.size() < head + tail) return std::nullopt;
  if (!wrapped.starts_with(kPrelude) || wrapped.substr(kPrelude.size(), kTrap.size()) != kTrap ||
      wrapped[head - 1] != '\n' || !wrapped.ends_with(kClosingCheck) || wrapped[wrapped.size() - tail] != '\n') {
    return std::nullopt;
  }
  return std::string(wrapped.substr(head, wrapped.size() - head - tail));
}

std::string_view powerShellClosingCheck() { return kClosingCheck; }

std::string powerShellException(std::string_view type) {
  for (auto name : kExceptions) {
    if (type == name) return std::string(name);
    for (auto prefix : kExceptionPrefixes) {
      // The lengths must add up, so nothing may stand between prefix and name:
      // System.IO.IOException fits "System.IO." and gives IOException, while
      // System.Foo.IOException fits no prefix and is unknown.
      if (type.size() == prefix.size() + name.size() && type.starts_with(prefix) && type.ends_with(name)) {
        return std::string(name);
      }
    }
  }
  return "unknown";
}

std::string powerShellCategory(std::string_view category) { return exactOrUnknown(kCategories, category); }
std::string powerShellCommand(std::string_view command) { return exactOrUnknown(kCommands, command); }
std::string powerShellFirewallStep(std::string_view step) { return exactOrUnknown(kFirewallSteps, step); }

// Splits at the first comma into an id and an optional command, and both must be listed: "HRESULT
// 0x80070057,New-NetRoute" becomes "HRESULT_0x80070057,New-NetRoute", but an unlisted command
// makes the whole value unknown. Its own results pass through unchanged, which
// PowerShellDiagnostic needs, as it filters the same values a second time.
std::string powerShellFQID(std::string_view fqid) {
  std::string_view id = fqid;
  std::optional<std::string_view> command;
  if (auto comma = fqid.find(','); comma != std::string_view::npos) {
    id = fqid.substr(0, comma);
    command = fqid.substr(comma + 1);
  }
  std::string reported;
  if (id == "HRESULT 0x80070057") {
    reported = "HRESULT_0x80070057";
  } else if (listed(kFQIDs, id)) {
    reported = std::string(id);
  } else {
    return "unknown";
  }
  if (!command) return reported;
  if (!listed(kFQIDCommands, *command)) return "unknown";
  return reported + "," + std::string(*command);
}

// The run's error alone decides on failure: without one, text on stderr is ignored. The exit code
// stays -1 when the run has no ExitError, as when the host didn't start or was ended by a signal.
base::Error powerShellResult(std::string_view std_out, std::string_view std_err, const base::Error& run_err) {
  if (!run_err) return {};
  int exit_code = -1;
  if (const auto* ex = errors::As<ExitError>(run_err)) exit_code = ex->Code();
  std::string exception = "unknown", fqid = "unknown", category = "unknown", command = "unknown", step;
  for (const auto& raw : base::Split(std_err, "\n")) {
    std::vector<std::string> f = base::Split(base::TrimSpace(raw), "|");
    // Trimming also removes the carriage return of a Windows line end. Later lines replace earlier
    // ones, so the last reported error is the one described.
    if (f.size() == 2 && f[0] == "ORMEL_PS_STEP") {
      command = powerShellCommand(f[1]);
    } else if (f.size() >= 4 && f.size() <= 6 && f[0] == "ORMEL_PS_ERROR") {
      exception = powerShellException(f[1]);
      fqid = powerShellFQID(f[2]);
      category = powerShellCategory(f[3]);
      // An error line with four fields names no command, so the one from an earlier ORMEL_PS_STEP
      // line is kept.
      if (f.size() >= 5) command = powerShellCommand(f[4]);
      if (f.size() == 6 && f[5] != "unknown") {
        step = " firewall_step=" + powerShellFirewallStep(f[5]);
      } else {
        step.clear();
      }
    }
  }
  // The raw output goes after the diagnostic, so a lookalike in the script's output can't be
  // matched before the real one.
  std::string output = base::TrimSpace(std::string(std_out) + std::string(std_err));
  return errors::Errorf("powershell failed: [powershell-diagnostics exit={} stderr={} exception={} fqid={} category={} "
                        "command={}{}]: {}: {}",
                        exit_code, std_err.empty() ? "empty" : "present", exception, fqid, category, command, step,
                        run_err, output);
}

// Takes the first diagnostic in the text and checks each name against the lists again, since the
// text may come from elsewhere; without a match the result is empty.
std::string PowerShellDiagnostic(std::string_view text) {
  std::string exit_text, stderr_word, exception, fqid, category, command, step;
  if (!RE2::PartialMatch(text, diagnosticPattern(), &exit_text, &stderr_word, &exception, &fqid, &category, &command,
                         &step)) {
    return "";
  }
  int exit_code = 0;
  auto [p, ec] = std::from_chars(exit_text.data(), exit_text.data() + exit_text.size(), exit_code);
  // The pattern sets no limit on the digits, so a number too big for int, such as 99999999999,
  // ends here with an empty result.
  if (ec != std::errc() || p != exit_text.data() + exit_text.size()) return "";
  std::string out = fmt::format("exit={} stderr={} exception={} fqid={} category={}", exit_code, stderr_word,
                                powerShellException(exception), powerShellFQID(fqid), powerShellCategory(category));
  if (!command.empty()) out += " command=" + powerShellCommand(command);
  if (!step.empty()) out += " firewall_step=" + powerShellFirewallStep(step);
  return out;
}

std::vector<std::string> scriptHostArgs(const std::string& script_file) {
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script_file};
}

namespace {

// The script's file, gone with this value: in a folder of its own that only this user may
// enter (made 0700, never one that existed), written before the host starts.
struct ScriptFile {
  std::string dir;
  std::string path;
  ScriptFile() = default;
  // The source's folder name is cleared explicitly, because a moved-from string may keep its value
  // and its destructor would then delete the folder still in use.
  ScriptFile(ScriptFile&& o) noexcept : dir(std::move(o.dir)), path(std::move(o.path)) { o.dir.clear(); }
  ScriptFile(const ScriptFile&) = delete;
  ~ScriptFile() {
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
};

base::Result<ScriptFile> writeScriptFile(std::string_view wrapped) {
  auto dir = base::MkdirTemp(platform::TempDir(), "ormel-script-");
  if (!dir) return base::Fail(dir.error());
  ScriptFile f;
  // Set before the write, so that if the write fails the destructor removes the new folder on the
  // way out.
  f.dir = *dir;
  f.path = f.dir + "/script.ps1";
  if (base::Error e = base::WriteFileAtomic(f.path, wrapped, 0600)) return base::Fail(e);
  return f;
}

}  // namespace

base::Error runPowerShellForStage(const Env& env, const base::Context& ctx, std::string_view script,
                                  std::string_view stage) {
  const base::Time start = env.clock->Now();
  std::string wrapped = diagnosedPowerShellScript(script);
  std::string std_out, std_err;
  base::Error run_err;
  // The file belongs to this if statement and lives until the end of its last branch, so the
  // script isn't deleted before the host has finished.
  if (!std::filesystem::path(env.script_host).is_absolute()) {
    // Never a search: a writable folder on the search path would run another program.
    run_err = errors::Errorf("script host {} is not an absolute path", base::Quote(env.script_host));
  } else if (auto file = writeScriptFile(wrapped); !file) {
    run_err = file.error();
  } else {
    base::ProcessOptions opts;
    opts.std_out = base::Output::Capture();
    opts.std_err = base::Output::Capture();
    std::vector<std::string> argv = {env.script_host};
    for (auto& a : scriptHostArgs(file->path)) argv.push_back(std::move(a));
    auto res = base::Run(ctx, argv, std::move(opts));
    if (res) {
      std_out = std::move(res->std_out);
      std_err = std::move(res->std_err);
      if (res->exit_code != 0 || res->signaled) {
        // Just a normal exit gives an ExitError; a signal gives plain text, and the diagnostic
        // then shows exit=-1.
        run_err = res->signaled ? errors::New(fmt::format("signal: {}", res->signal == 9 ? "killed" : std::to_string(res->signal)))
                                : errors::Make<ExitError>(res->exit_code);
      }
    } else if (const auto* pe = errors::As<base::ProcessError>(res.error())) {
      // A run that was broken off may still have printed something, and that output is kept for
      // the diagnostic.
      std_out = pe->Partial().std_out;
      std_err = pe->Partial().std_err;
      run_err = pe->Partial().signaled ? errors::New("signal: killed") : res.error();
    } else {
      run_err = res.error();
    }
  }
  const bool cleanup = stage == "route_cleanup";
  // The timing marks are taken out before the error is built, so that marks alone don't count as
  // stderr being present. The untouched copy is what recordCleanupTimings needs.
  const std::string raw_err = std_err;
  if (cleanup) std_err = withoutCleanupTimings(std_err);
  // A cancelled or expired context makes the run a failure even if the host exited with 0, and
  // joining keeps both causes in the error.
  if (ctx.Err()) run_err = errors::Join(run_err, ctx.Err());
  base::Error result = powerShellResult(std_out, std_err, run_err);
  const base::Duration elapsed = env.clock->Since(start);
  // Done on success as well as failure, as the stage times are wanted in both cases.
  if (cleanup) recordCleanupTimings(ctx, raw_err, elapsed, result);
  if (result) {
    // The log line takes the filtered diagnostic and the byte counts, not the output itself, which
    // stays in the returned error.
    appendWintunLog(env, fmt::format("powershell failed: [powershell-diagnostics {}] script={} stdout_bytes={} "
                                     "stderr_bytes={} elapsed_ms={} {}",
                                     PowerShellDiagnostic(result.Message()), stage, std_out.size(), std_err.size(),
                                     base::DurationMillis(elapsed), startupContextDiagnostic(ctx)));
  }
  return result;
}

base::Error RunPowerShell(const Env& env, const base::Context& ctx, std::string_view script) {
  return runPowerShellForStage(env, ctx, script, "policy");
}

ScriptRunner PowerShellRunner(const Env& env) {
  // Env is captured by value, so the runner may outlive the reference it was made from; what Env
  // points to, such as the clock, must still exist when it is called.
  return [env](const base::Context& ctx, const std::string& script, std::string_view stage) {
    return runPowerShellForStage(env, ctx, script, stage);
  };
}

}  // namespace ormel::service::network
