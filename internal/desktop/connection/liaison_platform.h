#pragma once
// What the kill-switch policy and the service liaison reach of the machine: the user's
// Internet Settings and their change notice, the hidden script host, the elevated start, the
// service manager's read-only view and the program folder beside which the service program
// and its logs lie. Tests and the test shell give their own.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/elevation.h"
#include "internal/platform/internet_settings.h"
#include "internal/platform/registry.h"
#include "internal/service/service_control.h"

namespace ormel::desktop::connection {

// A service manager nobody can reach: every query fails.
service::ServiceControlEnv unreachableServiceManager();

struct LiaisonPlatform {
  // The user's own hive, holding platform::kInternetSettingsKey.
  std::shared_ptr<platform::Registry> userRegistry;
  std::shared_ptr<platform::InternetOptions> internetOptions;
  std::shared_ptr<platform::Elevation> elevation;
  // The script host of the hidden scripts (PowerShell); an error when it cannot be found.
  std::function<base::Result<std::string>()> scriptHost;
  // The service manager, read-only.
  service::ServiceControlEnv serviceControl = unreachableServiceManager();
  // The desktop program's folder: the service program and the service's logs folder are
  // beside it. Empty when unknown.
  std::function<std::filesystem::path()> programDir;
  // The service program's file name in that folder.
  std::string serviceProgram = "ormeld";
};

// The machine's: the current user's hive, the script host beside this program, the system's
// elevation, the service manager and the program folder.
LiaisonPlatform MachineLiaisonPlatform();

// A hidden script that failed: "<run error>: <output trimmed>". The output may hold anything the
// script printed, so logs take logText: the run error and the whitelisted diagnostic words only.
class ScriptRunError final : public base::ErrorNode {
 public:
  ScriptRunError(base::Error run, std::string output) : run_(std::move(run)), output_(std::move(output)) {}
  std::string Message() const override { return run_.Message() + ": " + output_; }
  std::vector<base::Error> Unwrap() const override { return {run_}; }
  std::string logText() const;

 private:
  base::Error run_;
  std::string output_;
};

// The text of err for a log: a ScriptRunError's logText, else the error's own text.
std::string scriptErrorLogText(const base::Error& err);

// A hidden script run with "-NoProfile -ExecutionPolicy Bypass -Command", standard output and
// error together; a failure is a ScriptRunError.
base::Error runHiddenPowerShell(const LiaisonPlatform& p, const base::Context& ctx, const std::string& script);
// The same with "-NoProfile -NonInteractive -Command"; the output.
base::Result<std::string> runNetworkBlockQuery(const LiaisonPlatform& p, const base::Context& ctx,
                                               const std::string& script);

// The service program beside the desktop program, when only the administrator may change it:
// the file and its folder owned by root with no write for group or others, and every folder
// above owned by root and, when others may write, sticky. Else an error saying why.
base::Result<std::string> elevatableServiceProgram(const LiaisonPlatform& p);

}  // namespace ormel::desktop::connection
