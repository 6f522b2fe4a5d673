#pragma once
// The service's life under the service manager: the handler given to the dispatcher builds
// the production tunnel handler, runs the residue clean-up while reporting start-pending,
// records the outcome (the start-up file and event 1), serves the pipe (a new listener 1 s
// after any failure, event 2), forwards power events into the wake state, and on stop or
// shutdown ends the current tunnel and reports its exit code (1 when the pipe task or the
// shutdown failed).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/named_pipe_server.h"
#include "internal/logging/diagnostic_store.h"
#include "internal/platform/event_log.h"
#include "internal/platform/power.h"
#include "internal/platform/service_manager.h"
#include "internal/service/handler.h"
#include "internal/service/wake_state.h"

namespace ormel::service {

inline constexpr std::string_view kStartupRecoveryFile = "koravi-service-startup.json";
inline constexpr uint32_t kEventStartupRecovery = 1;
inline constexpr uint32_t kEventPipeFailure = 2;
inline constexpr std::string_view kPipeFailureEvent = "step=named_pipe result=failed action=rebuild";
inline constexpr uint32_t kStartPendingWaitHintMs = 15'000;

// The start-up record.
struct serviceStartupRecovery {
  std::string at;
  std::string result;
  std::string step;
  int64_t elapsedMs = 0;
  std::string powershell;

  std::string JSON() const;
};

// The record of a clean-up that took elapsed and ended with err, written at the clock's time.
serviceStartupRecovery startupRecoveryDiagnostic(base::Duration elapsed, const base::Error& err,
                                                 const base::Clock& clock = base::RealClock());

// The residue gate: callers one at a time; once a clean-up has succeeded every later call
// passes at once.
class serviceResidueRecovery {
 public:
  explicit serviceResidueRecovery(std::function<base::Error(const base::Context&)> recover)
      : recover_(std::move(recover)) {}
  base::Error run(const base::Context& ctx);
  bool pending() const;

 private:
  std::function<base::Error(const base::Context&)> recover_;
  mutable std::mutex slotMu_;
  std::condition_variable slotFree_;
  bool slotTaken_ = false;
  bool pending_ = true;
};

// The clean-up within limit (60 s) of ctx, in a task of tasks: check-point 1 at once and one
// more every interval. The clean-up's error, else the limit's: none in time, the deadline
// error after the limit, cancellation when ctx ended. A clean-up still running sees its
// context end.
base::Error runServiceStartup(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& cleanup,
                              const std::function<void(uint32_t checkpoint)>& report, base::Duration interval,
                              const base::Clock& clock, base::TaskGroup& tasks,
                              base::Duration limit = std::chrono::seconds(60));

// Serves until ctx ends (its error is the result), recording each failure of serve and
// starting it again after delay.
base::Error serveServicePipe(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& serve,
                             base::Duration delay, const std::function<void(const base::Error&)>& failed,
                             const base::Clock& clock);

// The service's pipe server over handler: root and the login accounts may connect
// (platform::ReadLoginUsers); other local users, system accounts among them, are refused.
ipc::NamedPipeServer ServicePipeServer(std::string name, std::shared_ptr<ipc::Handler> handler);

// What one service start is built from.
struct ServiceHostParts {
  std::shared_ptr<TunnelHandler> handler;
  // WarmTun2socks under the service context; none: no warm-up.
  std::function<void(const base::Context&)> warm;
};

struct ServiceHostOptions {
  std::string pipeName;
  const base::Clock* clock = &base::RealClock();
  // Builds the production handler (NewProductionTunnelHandler).
  std::function<base::Result<ServiceHostParts>()> build;
  // Serves the pipe for handler until ctx ends; empty: ServicePipeServer.
  std::function<base::Error(const base::Context&, std::shared_ptr<ipc::Handler>)> serve;
  std::shared_ptr<platform::EventLog> events;
  std::shared_ptr<platform::PowerNotifications> power;
  wakeState* wake = &processWakeState();
  // The start-up file; empty: none is written.
  std::string startupPath;
  // Gets a record when the start-up file cannot be saved; null: the failure is dropped.
  logging::DiagnosticStore* diagnostics = nullptr;
  base::Duration startupLimit = std::chrono::seconds(60);
  base::Duration startupTick = std::chrono::seconds(5);
  base::Duration pipeRetry = std::chrono::seconds(1);
};

// <folder of the running program>/logs/koravi-service-startup.json, or "" when unknown.
std::string startupRecoveryPath();

// The handler the dispatcher runs.
class windowsServiceHandler final : public platform::ServiceHandler {
 public:
  explicit windowsServiceHandler(ServiceHostOptions opts) : opts_(std::move(opts)) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, platform::ChangeQueue& requests,
                                    const platform::StatusReporter& report) override;

 private:
  void recordServiceStartupRecovery(base::Duration elapsed, const base::Error& err);
  void recordServicePipeFailure(const base::Error& err);

  ServiceHostOptions opts_;
};

}  // namespace ormel::service
