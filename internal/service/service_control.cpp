/*
 * Controls the service entry through a service manager reached by the environment's callbacks, so
 * the clock, the waits and the kill switch can all be replaced. Each operation opens its own
 * connection and handle, queries the state and sends a control only where that state calls for
 * one. Start and stop then poll until the wanted state is reached or a limit passes. Repair builds
 * on status, install and start, and uninstall on stop.
 */
#include "internal/service/service_control.h"

#include <unistd.h>

#include <fmt/format.h>

#include "internal/platform/scripthost.h"
#include "internal/platform/winerror.h"
#include "internal/service/kill_switch.h"

namespace ormel::service {

namespace errors = base::errors;
using platform::ServiceAccess;
using platform::ServiceState;

// An unlisted number is kept in the text, so 9 becomes "unknown(9)" and can still be traced.
std::string windowsServiceStateName(uint32_t state) {
  switch (state) {
    case 1: return "stopped";
    case 2: return "start_pending";
    case 3: return "stop_pending";
    case 4: return "running";
    case 5: return "continue_pending";
    case 6: return "pause_pending";
    case 7: return "paused";
    default: return fmt::format("unknown({})", state);
  }
}

// With always_quote false, /opt/ormel/svc stays bare, while /opt/my app/svc is quoted because of
// its blank. Unquoted, the blank would split the path into two arguments.
std::string serviceCommandLine(std::string_view path, bool always_quote) {
  const bool quote = always_quote || path.find_first_of(" \t") != std::string_view::npos;
  return quote ? fmt::format("\"{}\" --service", path) : fmt::format("{} --service", path);
}

namespace {

base::Result<std::unique_ptr<platform::Service>> openWindowsService(const ServiceControlEnv& env) {
  auto m = env.connect(ServiceAccess::kFull);
  if (!m) return base::Fail(m.error());
  return (*m)->Open(kServiceName, ServiceAccess::kFull);
}

// Asks for read access only, both from the manager and for the entry, so that a status query works
// without administrator rights.
base::Result<std::unique_ptr<platform::Service>> openWindowsServiceReadOnly(const ServiceControlEnv& env) {
  auto m = env.connect(ServiceAccess::kReadOnly);
  if (!m) return base::Fail(m.error());
  return (*m)->Open(kServiceName, ServiceAccess::kReadOnly);
}

base::Error waitForWindowsServiceState(const ServiceControlEnv& env, platform::Service& svc, ServiceState wanted,
                                       base::Duration limit) {
  // The state is queried before the time is checked, so even a limit of zero gets one query. The
  // last sleep is not shortened, so a wait can overrun its limit by up to one poll interval.
  const base::Time until = env.clock->Now().Add(limit);
  for (;;) {
    auto s = svc.Query();
    if (!s) return s.error();
    if (s->state == wanted) return {};
    // A service that ended while starting never becomes running: say so instead of waiting.
    if (wanted == ServiceState::kRunning && s->state == ServiceState::kStopped) {
      return errors::Errorf("{} stopped while starting (exit code {})", kServiceName, s->exit_code);
    }
    if (!env.clock->Now().Before(until)) break;
    (void)env.clock->Sleep(base::Background(), env.poll);
  }
  return errors::Errorf("timed out waiting for {} to become {}", kServiceName, windowsServiceStateName(wanted));
}

// The failure count starts again after 86,400 s, one day, without a failure. Restarts follow after
// 5, 30 and then 60 s.
base::Error configureWindowsServiceRecovery(const ServiceControlEnv& env, platform::Service& svc) {
  platform::FailureActions actions;
  actions.reset_period = std::chrono::seconds(86'400);
  actions.actions = {{"restart", std::chrono::seconds(5)}, {"restart", std::chrono::seconds(30)},
                     {"restart", std::chrono::seconds(60)}};
  if (base::Error e = svc.SetFailureActions(actions)) return e;
  // Without this the restarts apply only when the process dies without reporting that it stopped,
  // not when it stops with an error code.
  if (base::Error e = svc.SetFailureActionsOnNonCrash(true)) return e;
  // Registering the event source is optional: with no event log it is skipped, and its failure
  // does not fail the install.
  if (env.events) {
    (void)env.events->RegisterSource(kEventSource, kEventMessageFile,
                                     {platform::EventType::kError, platform::EventType::kWarning,
                                      platform::EventType::kInformation});
  }
  return {};
}

base::Error disableKillSwitch(const ServiceControlEnv& env) {
  // An environment without this callback has nothing to switch off, which counts as success.
  if (!env.disable_kill_switch) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), env.kill_switch_limit, env.clock);
  base::Error e = env.disable_kill_switch(ctx);
  cancel();
  return e;
}

}  // namespace

base::Error InstallWindowsService(const ServiceControlEnv& env, std::string path) {
  if (path.empty()) {
    auto own = env.own_path();
    if (!own) return own.error();
    path = *own;
  }
  auto m = env.connect(ServiceAccess::kFull);
  if (!m) return m.error();
  auto svc = (*m)->Open(kServiceName, ServiceAccess::kFull);
  // Only the answer that no entry exists leads to creating one. Other errors, such as a refused
  // access, are returned further down.
  if (!svc && platform::IsWinError(svc.error(), platform::kErrorServiceDoesNotExist)) {
    platform::ServiceConfig c;
    c.display_name = kServiceDisplayName;
    c.description = kServiceDescription;
    c.own_process = true;
    c.start_type = platform::StartType::kAutomatic;
    c.error_control = platform::ErrorControl::kIgnore;
    c.account = "LocalSystem";
    c.command_line = serviceCommandLine(path, false);
    auto created = (*m)->Create(kServiceName, c);
    if (!created) return created.error();
    return configureWindowsServiceRecovery(env, **created);
  }
  if (!svc) return svc.error();
  // The existing configuration is read and changed in two fields, so the remaining settings of the
  // entry are written back as they were.
  auto c = (*svc)->Config();
  if (!c) return c.error();
  c->command_line = serviceCommandLine(path, true);
  c->start_type = platform::StartType::kAutomatic;
  if (base::Error e = (*svc)->SetConfig(*c)) return e;
  return configureWindowsServiceRecovery(env, **svc);
}

base::Error StartWindowsService(const ServiceControlEnv& env) {
  auto svc = openWindowsService(env);
  if (!svc) return svc.error();
  auto s = (*svc)->Query();
  if (!s) return s.error();
  if (s->state == ServiceState::kRunning) return {};
  // A service still stopping takes no start request: it is waited for first.
  if (s->state == ServiceState::kStopPending) {
    if (base::Error e = waitForWindowsServiceState(env, **svc, ServiceState::kStopped, env.stop_wait)) return e;
    // Updates the local copy after the wait, so that the test below sees a stopped service and
    // sends the start.
    s->state = ServiceState::kStopped;
  }
  // A service already starting gets no second start request and is only waited for. After a
  // pending stop the two waits add up, by default to 15 s plus 90 s.
  if (s->state != ServiceState::kStartPending) {
    if (base::Error e = (*svc)->Start()) return e;
  }
  return waitForWindowsServiceState(env, **svc, ServiceState::kRunning, env.start_wait);
}

base::Error StopWindowsService(const ServiceControlEnv& env) {
  auto svc = openWindowsService(env);
  if (!svc) return svc.error();
  auto s = (*svc)->Query();
  if (!s) return s.error();
  if (s->state == ServiceState::kStopped) return {};
  // One already stopping takes no second stop control; it is only waited for.
  if (s->state != ServiceState::kStopPending) {
    if (base::Error e = (*svc)->Stop()) return e;
  }
  return waitForWindowsServiceState(env, **svc, ServiceState::kStopped, env.stop_wait);
}

base::Result<std::string> WindowsServiceStatus(const ServiceControlEnv& env) {
  auto svc = openWindowsServiceReadOnly(env);
  if (!svc) return base::Fail(svc.error());
  auto s = (*svc)->Query();
  if (!s) return base::Fail(s.error());
  return windowsServiceStateName(s->state);
}

// An existing entry is only started, and its path and settings are left alone. The install runs
// only when the entry is missing.
base::Error RepairWindowsService(const ServiceControlEnv& env) {
  auto status = WindowsServiceStatus(env);
  if (!status) {
    if (!platform::IsWinError(status.error(), platform::kErrorServiceDoesNotExist)) return status.error();
    if (base::Error e = InstallWindowsService(env)) return e;
  }
  return StartWindowsService(env);
}

base::Error UninstallWindowsService(const ServiceControlEnv& env) {
  auto svc = openWindowsService(env);
  if (!svc) {
    // The kill switch is turned off even when the entry cannot be opened, since its rules could
    // otherwise go on blocking the machine with no service left. A missing entry then counts as
    // uninstalled, and only this step's error is returned.
    base::Error off = disableKillSwitch(env);
    if (platform::IsWinError(svc.error(), platform::kErrorServiceDoesNotExist)) return off;
    return off ? errors::Join(svc.error(), off) : svc.error();
  }
  // finishWindowsServiceUninstall: every step runs whatever the others did.
  std::vector<base::Error> failed;
  auto step = [&](std::string_view name, base::Error e) {
    if (e) failed.push_back(errors::Errorf("{}: {}", name, e));
  };
  step("stop service", StopWindowsService(env));
  step("disable kill switch", disableKillSwitch(env));
  // Uses the handle opened at the top, while the stop step opened one of its own. The deletion is
  // requested even if the stop timed out.
  step("delete service", (*svc)->Delete());
  if (failed.empty()) return {};
  // A single failure is returned as it is, already prefixed with its step's name; only several are
  // joined.
  if (failed.size() == 1) return failed.front();
  return errors::Join(failed);
}

// The clock, the waits and the poll interval are not set here and keep the defaults of the struct.
ServiceControlEnv MachineServiceControl() {
  ServiceControlEnv env;
  env.connect = [](ServiceAccess access) { return platform::ConnectServiceManager(access); };
  env.events = platform::NewFileEventLog();
  env.own_path = []() -> base::Result<std::string> {
    char buf[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return base::Fail(errors::New("own program path unknown"));
    // readlink writes no terminating zero, so the string is built from the returned length.
    return std::string(buf, static_cast<size_t>(n));
  };
  env.disable_kill_switch = [](const base::Context& ctx) -> base::Error {
    // The policy is created when the callback runs, so an environment used only for a status query
    // never sets one up.
    auto policy = NewMachineKillSwitchPolicy();
    if (!policy) return policy.error();
    return (*policy)->ApplyKillSwitchPolicy(ctx, false, "uninstall", false, {});
  };
  return env;
}

}  // namespace ormel::service
