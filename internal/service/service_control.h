#pragma once
// Installation and control of the service entry OrmelService through the service manager:
// install (or point an existing entry at this program again), repair, start, stop, the
// status query (read-only, for anyone; the desktop program links it) and uninstall.
// Every failure is the manager's error; a wait that runs out gives
// "timed out waiting for OrmelService to become <state>".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/event_log.h"
#include "internal/platform/service_manager.h"

namespace ormel::service {

inline constexpr std::string_view kServiceName = "OrmelService";
inline constexpr std::string_view kServiceDisplayName = "Ormel VPN Service";
inline constexpr std::string_view kServiceDescription = "Privileged tunnel service for Ormel VPN.";
inline constexpr std::string_view kEventSource = "OrmelService";
inline constexpr std::string_view kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";

// "stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending",
// "paused", else "unknown(<code>)".
std::string windowsServiceStateName(uint32_t state);
inline std::string windowsServiceStateName(platform::ServiceState s) {
  return windowsServiceStateName(static_cast<uint32_t>(s));
}

struct ServiceControlEnv {
  // Connects to the manager with the access asked for.
  std::function<base::Result<std::shared_ptr<platform::ServiceManager>>(platform::ServiceAccess)> connect;
  std::shared_ptr<platform::EventLog> events;
  const base::Clock* clock = &base::RealClock();
  // This program's own path.
  std::function<base::Result<std::string>()> own_path;
  // The kill switch off for an uninstall (mode "uninstall", LAN not allowed, no hosts).
  std::function<base::Error(const base::Context&)> disable_kill_switch;
  base::Duration start_wait = std::chrono::seconds(90);
  base::Duration stop_wait = std::chrono::seconds(15);
  base::Duration poll = std::chrono::milliseconds(250);
  base::Duration kill_switch_limit = std::chrono::seconds(10);
};

// The machine's: the manager under ServiceManagerDir(), its event log, the real clock, the
// running executable, and the machine's firewall policy.
ServiceControlEnv MachineServiceControl();

// An empty path means this program's own.
base::Error InstallWindowsService(const ServiceControlEnv& env, std::string path = {});
base::Error UninstallWindowsService(const ServiceControlEnv& env);
base::Error RepairWindowsService(const ServiceControlEnv& env);
base::Error StartWindowsService(const ServiceControlEnv& env);
base::Error StopWindowsService(const ServiceControlEnv& env);
// The state's name; WinError 1060 when no entry exists. Needs no administrator rights.
base::Result<std::string> WindowsServiceStatus(const ServiceControlEnv& env);

// The recorded command line of a new entry: the path (quoted when it holds a blank or a tab)
// and " --service".
std::string serviceCommandLine(std::string_view path, bool always_quote);

}  // namespace ormel::service
