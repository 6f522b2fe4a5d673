/*
 * Runs the service from start to stop. Execute reports start-pending while left-over state is
 * cleaned up, then serves the pipe on a task and answers control requests until a stop or the end
 * of the pipe. The clean-up sits behind one serviceResidueRecovery gate, shared by the start-up
 * and the handler's before-start hook: a failed run is tried again there, a successful one is not
 * repeated. One context ends the tasks, and Execute waits for them before it returns, because they
 * use its local variables.
 */
#include "internal/service/service_host.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/ipc/named_pipe_server.h"
#include "internal/platform/folders.h"
#include "internal/platform/host.h"
#include "internal/service/firewall/residue.h"
#include "internal/service/network/powershell.h"
#include "internal/service/service_control.h"

namespace ormel::service {

namespace errors = base::errors;
using platform::ServiceState;
using platform::ServiceStatus;

std::string serviceStartupRecovery::JSON() const {
  base::OrderedJson j;
  j["at"] = at;
  j["result"] = result;
  j["step"] = step;
  j["elapsed_ms"] = elapsedMs;
  if (!powershell.empty()) j["powershell"] = powershell;
  return base::Dump(j);
}

serviceStartupRecovery startupRecoveryDiagnostic(base::Duration elapsed, const base::Error& err,
                                                 const base::Clock& clock) {
  serviceStartupRecovery r;
  r.at = base::FormatRFC3339Nano(clock.Now().UTC());
  // A clock that was set back can give a negative span, which is recorded as 0.
  r.elapsedMs = elapsed > base::Duration::zero() ? base::DurationMillis(elapsed) : 0;
  r.step = "startup_recovery";
  if (!err) {
    r.result = "complete";
    return r;
  }
  r.result = "failed";
  // Looks for the step error inside err; without one, or with a step not listed here, the general
  // name set above stays.
  if (const auto* step = errors::As<firewall::serviceResidueStepError>(err)) {
    const std::string& s = step->Step();
    if (s == "adapter_stop" || s == "saved_policy" || s == "policy_cleanup") r.step = s;
  }
  r.powershell = network::PowerShellDiagnostic(err.Message());
  return r;
}

// Lets one caller at a time through and runs the recovery until it has succeeded once. If the
// first of two callers fails, the second runs it again; if the first succeeds, the second finds
// nothing pending and returns at once.
base::Error serviceResidueRecovery::run(const base::Context& ctx) {
  {
    // Woken when the context ends, so that a caller never waits past it for the slot.
    const uint64_t sub = ctx.Done().Subscribe([this] {
      // Taking the lock closes the gap between the waiter's check and its sleep, in which the
      // notification would be lost.
      std::lock_guard l(slotMu_);
      slotFree_.notify_all();
    });
    std::unique_lock l(slotMu_);
    slotFree_.wait(l, [&] { return !slotTaken_ || ctx.Err(); });
    // A free slot wins over an ended context; the check after the recovery then returns the
    // context's error.
    const bool got = !slotTaken_;
    if (got) slotTaken_ = true;
    // The subscribed callback takes this mutex, so the subscription is not removed while holding
    // it.
    l.unlock();
    ctx.Done().Unsubscribe(sub);
    if (!got) return ctx.Err();
  }
  auto release = [this] {
    std::lock_guard l(slotMu_);
    slotTaken_ = false;
    slotFree_.notify_all();
  };
  bool pending;
  {
    // Read after the slot was gained, so it includes the result of the previous holder.
    std::lock_guard l(slotMu_);
    pending = pending_;
  }
  if (!pending) {
    release();
    return {};
  }
  base::Error e = recover_ ? recover_(ctx) : base::Error{};
  // A recovery that reports success after its context ended does not count, and the next caller
  // repeats it.
  if (!e) e = ctx.Err();
  if (!e) {
    std::lock_guard l(slotMu_);
    pending_ = false;
  }
  release();
  return e;
}

bool serviceResidueRecovery::pending() const {
  std::lock_guard l(slotMu_);
  return pending_;
}

// Runs the clean-up on a task while this thread keeps reporting rising checkpoints: 1 at once,
// then 2, 3 and so on at each interval. Returns the clean-up's error, the limit's or ctx's error,
// or none.
base::Error runServiceStartup(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& cleanup,
                              const std::function<void(uint32_t checkpoint)>& report, base::Duration interval,
                              const base::Clock& clock, base::TaskGroup& tasks, base::Duration limit) {
  auto [limited, cancelLimited] = base::WithTimeout(ctx, limit, &clock);
  // Ends when the clean-up has answered, or with the limit.
  auto [waiting, cancelWaiting] = base::WithCancel(limited);
  uint32_t checkpoint = 1;
  report(checkpoint);
  struct outcome {
    std::mutex mu;
    bool done = false;
    base::Error err;
  };
  // Shared with the task, which may still be running after the limit has ended this function. For
  // the same reason the task holds its own copy of cleanup.
  auto result = std::make_shared<outcome>();
  const bool started = tasks.Go([cleanup, limited, result, cancelWaiting] {
    base::Error e = cleanup(limited);
    {
      std::lock_guard l(result->mu);
      result->done = true;
      result->err = e;
    }
    // Comes after the outcome is stored, so the loop it ends finds the answer.
    cancelWaiting();
  });
  if (!started) {
    cancelWaiting();
    cancelLimited();
    return errors::New("service start-up clean-up could not be started");
  }
  auto ticker = clock.NewTicker(interval);
  while (ticker->Next(waiting)) report(++checkpoint);
  ticker->Stop();
  base::Error out;
  {
    std::lock_guard l(result->mu);
    // The clean-up's own error goes first. Without an answer, or with a success that came after
    // the limit, the context's error below decides.
    if (result->done && result->err) out = result->err;
  }
  if (!out) out = limited.Err();
  cancelWaiting();
  // Must follow the reading of limited.Err(), or a good start would look cancelled.
  cancelLimited();
  return out;
}

// Serves again after each return, with or without an error, and ends only with the context's
// error.
base::Error serveServicePipe(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& serve,
                             base::Duration delay, const std::function<void(const base::Error&)>& failed,
                             const base::Clock& clock) {
  for (;;) {
    if (base::Error e = ctx.Err()) return e;
    base::Error err = serve(ctx);
    // Checked before the failure is reported, so an ordinary stop leaves no failure record.
    if (base::Error e = ctx.Err()) return e;
    if (failed) failed(err);
    if (base::Error e = clock.Sleep(ctx, delay)) return e;
  }
}

std::string startupRecoveryPath() {
  return (platform::ProgramDir() / "logs" / std::string(kStartupRecoveryFile)).string();
}

void windowsServiceHandler::recordServiceStartupRecovery(base::Duration elapsed, const base::Error& err) {
  const std::string json = startupRecoveryDiagnostic(elapsed, err, *opts_.clock).JSON();
  if (!opts_.startupPath.empty()) {
    const std::filesystem::path path(opts_.startupPath);
    // The file and the event are independent: a failure here does not keep the event from being
    // sent.
    base::Error e = base::MkdirAll(path.parent_path(), 0755);
    if (!e) e = base::WriteStateFile(path, json, 0644);
    // The event below still carries the outcome; the log says why the file is missing or old.
    if (e && opts_.diagnostics) {
      logging::Record rec;
      rec.Level = "warn";
      rec.Cat = "recovery";
      rec.Event = "startup_record_save_failed";
      rec.Fields["error"] = e.Message();
      (void)opts_.diagnostics->Record(rec);
    }
  }
  if (opts_.events) {
    (void)opts_.events->Report(kEventSource, err ? platform::EventType::kWarning : platform::EventType::kInformation,
                               kEventStartupRecovery, json);
  }
}

void windowsServiceHandler::recordServicePipeFailure(const base::Error&) {
  // The text is fixed: a listener's error may name paths of the machine.
  if (opts_.events) {
    (void)opts_.events->Report(kEventSource, platform::EventType::kWarning, kEventPipeFailure, kPipeFailureEvent);
  }
}

ipc::NamedPipeServer ServicePipeServer(std::string name, std::shared_ptr<ipc::Handler> handler) {
  ipc::NamedPipeServer server;
  server.PipeName = std::move(name);
  server.Handler = std::move(handler);
  server.Listen.allow_other_users = true;
  // Read when the server is built. The default serve function in Execute builds one per attempt,
  // so a retry reads the users again.
  server.Listen.admit = platform::ReadLoginUsers();
  return server;
}

std::pair<bool, uint32_t> windowsServiceHandler::Execute(const std::vector<std::string>&,
                                                         platform::ChangeQueue& requests,
                                                         const platform::StatusReporter& report) {
  const base::Clock& clock = *opts_.clock;
  auto [serviceCtx, cancel] = base::WithCancel(base::Background());
  // Without parts the service ends with code 1 before it has reported any status.
  auto parts = opts_.build ? opts_.build() : base::Fail(errors::New("no service handler"));
  if (!parts) {
    cancel();
    return {false, 1};
  }
  std::shared_ptr<TunnelHandler> handler = parts->handler;
  // The gate holds a plain pointer to the handler, because the handler's hook below holds the gate
  // and shared pointers both ways would form a cycle.
  auto gate = std::make_shared<serviceResidueRecovery>(
      [h = handler.get()](const base::Context& ctx) { return h->recoverServiceResidue(ctx); });
  handler->WithBeforeStart([gate](const base::Context& ctx) { return gate->run(ctx); });

  base::TaskGroup tasks;
  ServiceStatus starting;
  starting.state = ServiceState::kStartPending;
  starting.wait_hint_ms = kStartPendingWaitHintMs;
  const base::Time began = clock.Now();
  base::Error startup = runServiceStartup(
      serviceCtx, [gate](const base::Context& ctx) { return gate->run(ctx); },
      [&](uint32_t checkpoint) {
        starting.checkpoint = checkpoint;
        report(starting);
      },
      opts_.startupTick, clock, tasks, opts_.startupLimit);
  // A failed clean-up is recorded but does not stop the service; the gate stays pending for the
  // before-start hook.
  recordServiceStartupRecovery(clock.Since(began), startup);

  auto serve = opts_.serve;
  if (!serve) {
    serve = [name = opts_.pipeName](const base::Context& ctx, std::shared_ptr<ipc::Handler> h) {
      // Best effort: without it the pipe still serves, up to the lower limit.
      (void)platform::RaiseOpenFileLimit();
      return ServicePipeServer(name, std::move(h)).Serve(ctx);
    };
  }
  base::Signal pipeDone;
  auto pipeErr = std::make_shared<base::Error>();
  // Several locals are captured by reference, which holds because tasks.Wait() runs before they go
  // away. The error is stored before the signal fires.
  tasks.Go([&, serviceCtx = serviceCtx, pipeErr, pipeDone] {
    *pipeErr = serveServicePipe(
        serviceCtx, [&](const base::Context& ctx) { return serve(ctx, handler); }, opts_.pipeRetry,
        [this](const base::Error& e) { recordServicePipeFailure(e); }, clock);
    pipeDone.Fire();
  });

  ServiceStatus running;
  running.state = ServiceState::kRunning;
  running.accepts = platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPowerEvent;
  report(running);

  std::function<void()> unregister;
  if (opts_.power) {
    wakeState* wake = opts_.wake;
    unregister = opts_.power->Register([wake, &clock](uint32_t type) { handlePowerBroadcast(type, *wake, clock); });
  }
  if (parts->warm) tasks.Go([warm = parts->warm, serviceCtx = serviceCtx] { warm(serviceCtx); });

  // Called only after pipeDone has fired, when the task no longer writes the error. A cancelled
  // context is the normal end, not a failure.
  auto failedPipe = [&] { return *pipeErr && !errors::Is(*pipeErr, base::Canceled); };
  uint32_t code = 0;
  for (bool done = false; !done;) {
    if (base::Signal::WaitAny({pipeDone, requests.Pending()}) == 0) {
      code = failedPipe() ? 1 : 0;
      break;
    }
    auto r = requests.TryPop();
    if (!r) continue;
    switch (r->kind) {
      case platform::ChangeKind::kInterrogate:
        report(r->current);
        break;
      case platform::ChangeKind::kStop:
      case platform::ChangeKind::kShutdown: {
        ServiceStatus stopping;
        stopping.state = ServiceState::kStopPending;
        // Reported before the shutdown, which may take a while.
        report(stopping);
        // The handler shuts down while the pipe is still served. Then the cancel ends the pipe,
        // and the wait makes its error readable for the exit code.
        base::Error shutdown = handler->Shutdown();
        cancel();
        pipeDone.Wait();
        code = (failedPipe() || shutdown) ? 1 : 0;
        done = true;
        break;
      }
      case platform::ChangeKind::kPowerEvent:
        handlePowerBroadcast(r->event_type, *opts_.wake, clock);
        break;
      default:
        report(running);
        break;
    }
  }
  // The callback refers to this function's clock, so it must be gone before the return.
  if (unregister) unregister();
  // Needed when the pipe ended by itself: nothing has cancelled the context yet, and the wait
  // below could hang on the warm-up task.
  cancel();
  (void)handler->Shutdown();
  tasks.Wait();
  return {false, code};
}

}  // namespace ormel::service
