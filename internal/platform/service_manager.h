#pragma once
// The service manager: service entries with their settings, failure actions and state, the
// start of a service's program, controls sent to it, and the dispatcher a service program
// hands itself to.
//
// Windows meaning: OpenSCManager / OpenService with an access mask (full, or connect plus
// query-configuration and query-status only), CreateService, QueryServiceConfig,
// ChangeServiceConfig, ChangeServiceConfig2 (description, failure actions, failure actions
// on non-crash failures), QueryServiceStatus, StartService, ControlService, DeleteService,
// and StartServiceCtrlDispatcher with a handler that receives change requests and reports
// its status. Errors are the service manager's codes (winerror.h): 5 for a caller without
// administrator rights, 1060 for a missing entry, 1056 for a start of a service that is not
// stopped, 1061 for a control the service does not accept now, 1062 for a control to a
// stopped service, 1063 for a dispatcher in a process the manager did not start.
//
// Linux form (linux/service_manager_linux.cpp): one JSON record per service,
// "<root>/<name>.json", changed under an flock of "<root>/<name>.lock" (root:
// ServiceManagerDir()). Full access needs the effective user root; the read-only open works
// for anyone. A start runs the recorded command line (double quotes group, no shell) as a
// detached daemon: its own session, standard input from /dev/null, its output appended to
// "<root>/<name>.log", the caller's environment plus a one-time start token that the
// dispatcher must show. The dispatcher reports every status into the record and turns
// signals into change requests (SIGTERM stop, SIGPWR shutdown, SIGUSR1 interrogate,
// SIGRTMIN suspend, SIGRTMIN+1 resume, SIGHUP a parameter change). A record that names a
// process that is gone (or another one under a reused id) reads as stopped with exit code
// 1067. Failure actions are recorded, never performed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace ormel::platform {

enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Controls a service accepts (SERVICE_ACCEPT_*).
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPowerEvent = 0x40;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t accepts = 0;
  uint32_t exit_code = 0;
  // The service's own exit code (dwServiceSpecificExitCode); 0 unless it reported one.
  uint32_t service_exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  int pid = 0;
};

enum class StartType : uint32_t { kBoot = 0, kSystem = 1, kAutomatic = 2, kManual = 3, kDisabled = 4 };
enum class ErrorControl : uint32_t { kIgnore = 0, kNormal = 1, kSevere = 2, kCritical = 3 };

struct ServiceConfig {
  std::string display_name;
  std::string description;
  // SERVICE_WIN32_OWN_PROCESS.
  bool own_process = true;
  StartType start_type = StartType::kManual;
  ErrorControl error_control = ErrorControl::kNormal;
  std::string account = "LocalSystem";
  // The program and its arguments as one command line.
  std::string command_line;
  std::vector<std::string> dependencies;
};

struct RecoveryAction {
  // "restart", "reboot", "run_command" or "none".
  std::string kind = "restart";
  base::Duration delay{};
};

struct FailureActions {
  base::Duration reset_period{};
  std::vector<RecoveryAction> actions;
};

// An opened service entry.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<ServiceStatus> Query() = 0;
  virtual base::Result<ServiceConfig> Config() = 0;
  virtual base::Error SetConfig(const ServiceConfig& config) = 0;
  virtual base::Error SetFailureActions(const FailureActions& actions) = 0;
  // Failure actions on a stop with a non-zero exit code too.
  virtual base::Error SetFailureActionsOnNonCrash(bool on) = 0;
  // QueryServiceConfig2 of the failure actions and of their non-crash flag.
  virtual base::Result<FailureActions> QueryFailureActions() = 0;
  virtual base::Result<bool> QueryFailureActionsOnNonCrash() = 0;
  // StartService: 1056 unless stopped.
  virtual base::Error Start() = 0;
  // ControlService(SERVICE_CONTROL_STOP): 1062 when stopped, 1061 when stop is not accepted now.
  virtual base::Error Stop() = 0;
  // Marks the entry for deletion; it goes once the service has stopped.
  virtual base::Error Delete() = 0;
};

enum class ServiceAccess { kFull, kReadOnly };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Result<std::unique_ptr<Service>> Open(std::string_view name, ServiceAccess access) = 0;
  // 1073 when the entry exists.
  virtual base::Result<std::unique_ptr<Service>> Create(std::string_view name, const ServiceConfig& config) = 0;
};

// The records' folder: $ORMEL_SERVICE_MANAGER_DIR when set and not empty, else
// "/var/lib/ormel-services".
std::string ServiceManagerDir();

// Connects to the manager over root (ServiceManagerDir() when empty): 5 for full access
// without root rights.
base::Result<std::shared_ptr<ServiceManager>> ConnectServiceManager(ServiceAccess access, std::string root = {});

// ---- the service program's side

enum class ChangeKind { kInterrogate, kStop, kShutdown, kPowerEvent, kParamChange };

// PBT_APMSUSPEND, PBT_APMRESUMESUSPEND, PBT_APMRESUMEAUTOMATIC.
inline constexpr uint32_t kPowerSuspend = 4;
inline constexpr uint32_t kPowerResumeSuspend = 7;
inline constexpr uint32_t kPowerResumeAutomatic = 18;

struct ChangeRequest {
  ChangeKind kind = ChangeKind::kInterrogate;
  uint32_t event_type = 0;
  // The status last reported, which an interrogate sends back.
  ServiceStatus current;
};

// The change requests the dispatcher hands to the handler, in order.
class ChangeQueue {
 public:
  void Push(ChangeRequest r);
  // The oldest request, if any.
  std::optional<ChangeRequest> TryPop();
  // Fired while a request waits.
  base::Signal Pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<ChangeRequest> q_;
  base::RearmableSignal ready_;
};

using StatusReporter = std::function<void(const ServiceStatus&)>;

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // The service's life; returns (whether the exit code is the service's own, exit code) once it
  // has stopped.
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, ChangeQueue& requests,
                                            const StatusReporter& report) = 0;
};

// Hands this process to the manager as the service name and runs handler until it returns;
// then reports stopped with its exit code. 1063 when the manager did not start this process
// for that service.
base::Error RunServiceDispatcher(std::string_view name, ServiceHandler& handler, std::string root = {});

// The environment value that carries the start token to the service's program.
inline constexpr std::string_view kServiceStartTokenEnv = "ORMEL_SERVICE_START_TOKEN";

}  // namespace ormel::platform
