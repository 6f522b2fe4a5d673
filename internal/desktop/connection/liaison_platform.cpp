/*
 * Fills the platform bundle with the machine's own parts, runs hidden scripts through its script
 * host, and decides whether the service program may be started elevated. Both script calls go
 * through one runner and differ in their arguments and in whether they hand back the output. A
 * script's failure keeps all of its output for the caller, while the log text is cut down to
 * diagnostic words. Nothing is kept between calls.
 */
#include "internal/desktop/connection/liaison_platform.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/platform/folders.h"
#include "internal/platform/scripthost.h"
#include "internal/service/network/powershell.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
namespace fs = std::filesystem;

service::ServiceControlEnv unreachableServiceManager() {
  service::ServiceControlEnv env;
  env.connect = [](platform::ServiceAccess) -> base::Result<std::shared_ptr<platform::ServiceManager>> {
    return base::Fail(errors::New("no service manager"));
  };
  return env;
}

LiaisonPlatform MachineLiaisonPlatform() {
  LiaisonPlatform p;
  p.userRegistry = platform::UserRegistry();
  p.internetOptions = platform::SystemInternetOptions();
  p.elevation = platform::SystemElevation();
  p.scriptHost = [] { return platform::ScriptHostPath(); };
  p.serviceControl = service::MachineServiceControl();
  p.programDir = [] { return platform::ProgramDir(); };
  return p;
}

namespace {

// A host that is missing or cannot be run gives its error as it is; only a script that ran and
// ended with a nonzero code becomes a ScriptRunError.
base::Result<std::string> runScriptHost(const LiaisonPlatform& p, const base::Context& ctx,
                                        std::vector<std::string> args) {
  if (!p.scriptHost) return base::Fail(errors::New("script host is not available"));
  auto host = p.scriptHost();
  if (!host) return base::Fail(host.error());
  args.insert(args.begin(), *host);
  auto r = base::Run(ctx, std::move(args));
  if (!r) return base::Fail(r.error());
  // Standard output comes first and standard error after it, not in the order they were printed.
  std::string output = r->std_out + r->std_err;
  if (r->exit_code != 0) {
    base::Error run = errors::New(r->signaled ? "signal: " + std::to_string(r->signal)
                                              : "exit status " + std::to_string(r->exit_code));
    return base::Fail(base::Error(std::make_shared<ScriptRunError>(run, base::TrimSpace(output))));
  }
  return output;
}

// Only the administrator may write it: root's, no write for group or others.
base::Error adminOnly(const fs::path& path, bool stickyAllowed) {
  struct stat st{};
  // lstat looks at the link itself, so a link is refused instead of being judged by its target.
  if (::lstat(path.c_str(), &st) != 0) return base::MakeOSError("lstat", path.string(), errno);
  if (S_ISLNK(st.st_mode)) return errors::Errorf("{} is a symbolic link", path.string());
  if (st.st_uid != 0) return errors::Errorf("{} is not owned by the administrator", path.string());
  // In a sticky folder, users cannot rename or delete what others own. Mode 1777 therefore passes
  // where stickyAllowed is set, and 0777 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(stickyAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) {
    return errors::Errorf("{} may be written by other users", path.string());
  }
  return {};
}

}  // namespace

std::string ScriptRunError::logText() const {
  std::string diag = service::network::PowerShellDiagnostic(output_);
  return diag.empty() ? run_.Message() : run_.Message() + ": " + diag;
}

std::string scriptErrorLogText(const base::Error& err) {
  if (const auto* s = errors::As<ScriptRunError>(err)) return s->logText();
  return err.Message();
}

base::Error runHiddenPowerShell(const LiaisonPlatform& p, const base::Context& ctx, const std::string& script) {
  auto r = runScriptHost(p, ctx, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script});
  return r ? base::Error{} : r.error();
}

base::Result<std::string> runNetworkBlockQuery(const LiaisonPlatform& p, const base::Context& ctx,
                                               const std::string& script) {
  return runScriptHost(p, ctx, {"-NoProfile", "-NonInteractive", "-Command", script});
}

base::Result<std::string> elevatableServiceProgram(const LiaisonPlatform& p) {
  fs::path dir = p.programDir ? p.programDir() : fs::path();
  if (dir.empty()) return base::Fail(errors::New("the program folder is unknown"));
  std::error_code ec;
  // The walk below goes from parent to parent, so a relative path would end before reaching the
  // root.
  dir = fs::absolute(dir, ec).lexically_normal();
  if (ec) return base::Fail(errors::New("program folder: " + ec.message()));
  const fs::path program = dir / p.serviceProgram;
  struct stat st{};
  if (::lstat(program.c_str(), &st) != 0) return base::Fail(base::MakeOSError("stat", program.string(), errno));
  if (base::Error e = adminOnly(program, false)) return base::Fail(e);
  if (!S_ISREG(st.st_mode)) return base::Fail(errors::Errorf("{} is not a regular file", program.string()));
  // Stricter than for the folders above: here even a sticky folder that others may write is
  // refused.
  if (base::Error e = adminOnly(dir, false)) return base::Fail(e);
  for (fs::path up = dir.parent_path(); !up.empty(); up = up.parent_path()) {
    if (base::Error e = adminOnly(up, true)) return base::Fail(e);
    // The root is its own parent, so without this the loop would not end. For /opt/a/bin it checks
    // /opt/a, /opt and / in turn.
    if (up == up.root_path()) break;
  }
  return program.string();
}

}  // namespace ormel::desktop::connection
