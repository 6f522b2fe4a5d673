/*
 * Runs the forwarder process and the network set-up around it as one unit, guarded by a single
 * mutex. Start looks up the bypass hosts without the lock, then holds it while it cleans routes,
 * launches the process in a job, waits for readiness and runs the configure script. Once the
 * process is recorded, a later failure leaves it recorded for Stop to tear down. A background task
 * waits for the process and sends its exit through a queue, which exitedLocked turns into a
 * lasting error for the other methods. Route verdicts are cached for kHealthEvery; a repair drops
 * the cached one and a clear recovery check renews it.
 */
#include "internal/service/network/adapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/resolver.h"
#include "internal/service/network/cleanup.h"
#include "internal/service/network/loop_guard.h"
#include "internal/service/network/powershell.h"
#include "internal/service/network/scripts.h"
#include "internal/service/network/stop_timing.h"
#include "internal/service/network/wintun_log.h"

namespace ormel::service::network {

namespace {

int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The forwarder log as the forwarder's output, for appending; a file past the cap is started
// anew, so that a long-lived service does not grow it without end.
base::Result<int> openTun2socksLog(const Env& env) {
  const std::filesystem::path path(env.log_path);
  if (env.log_path.empty()) return base::Fail(base::errors::New("no forwarder log path"));
  if (base::Error e = base::MkdirAll(path.parent_path(), 0755)) return base::Fail(e);
  // The caller owns the descriptor: Start closes it when no process could be launched, and
  // otherwise keeps it in log_fd_ until Stop or the destructor.
  return base::OpenAppendFile(path, {.mode = 0644, .max_bytes = kTun2socksLogCap});
}

// A signal is looked at before the exit code, since a killed process has no meaningful code. Exit
// code 0 gives an empty error, which exitedLocked later replaces with a text of its own.
base::Error exitResult(const base::Result<base::ProcessResult>& r) {
  if (!r) return r.error();
  if (r->signaled) return base::errors::Errorf("signal: {}", ::strsignal(r->signal));
  if (r->exit_code != 0) return base::errors::Make<ExitError>(r->exit_code);
  return {};
}

}  // namespace

Resolver SystemResolver() {
  return [resolve = platform::SystemResolver()](const base::Context& ctx,
                                                const std::string& host) -> base::Result<std::vector<base::Addr>> {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    // The cancellable lookup: it ends with ctx, whatever the system's resolver does.
    auto texts = resolve(ctx, host);
    if (!texts) return base::Fail(texts.error());
    std::vector<base::Addr> out;
    for (const auto& t : *texts) {
      // An answer that does not parse is skipped, so a successful lookup can still give an empty
      // list.
      if (auto addr = base::ParseAddr(t)) out.push_back(*addr);
    }
    return out;
  };
}

std::vector<std::string> ResolveBypassHosts(const base::Context& ctx, const std::vector<std::string>& hosts,
                                            const Resolver& resolve) {
  std::vector<std::string> out;
  auto add = [&](const base::Addr& a) {
    std::string text = normalizeRouteAddr(a).String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (const auto& raw : hosts) {
    std::string host(base::TrimSpace(raw));
    if (host.empty()) continue;
    if (auto a = base::ParseAddr(host)) {
      add(*a);
      continue;
    }
    auto answers = resolve(ctx, host);
    // One name that fails does not stop the rest. An ended context also lands here, which is why
    // Start checks ctx again after the call.
    if (!answers) continue;
    for (const auto& a : *answers) add(a);
  }
  return out;
}

WintunAdapter::WintunAdapter(Env env, WintunDeps deps) : env_(std::move(env)), deps_(std::move(deps)) {
  if (!deps_.jobs) deps_.jobs = platform::NewLinuxJobObjects();
  if (!deps_.program) deps_.program = [] { return tun2socksPath(); };
  if (!deps_.resolve) deps_.resolve = SystemResolver();
  if (!deps_.run) deps_.run = PowerShellRunner(env_);
  if (!deps_.recovery_run) {
    // Holds its own copy of env and ignores the stage name that the other runner is given.
    deps_.recovery_run = [env = env_](const base::Context& ctx, const std::string& script, std::string_view) {
      return RunPowerShell(env, ctx, script);
    };
  }
  // Must come before the default for ready is filled in below: afterwards ready is never empty and
  // this condition could not hold. A caller's own ready without a watch is left to ticks.
  if (!deps_.ready && !deps_.watch) {
    deps_.watch = [](std::function<void()> on_change) {
      return platform::SystemNetworkStatusOS()->NotifyInterfaceChange(std::move(on_change));
    };
  }
  if (!deps_.ready) {
    deps_.ready = [ip = env_.iphelper] {
      // A null helper becomes an error of the readiness test instead of a null dereference.
      if (!ip) return base::Result<bool>(base::Fail(base::errors::New("no IP helper")));
      return wintunReady(*ip);
    };
  }
}

WintunAdapter::~WintunAdapter() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (cmd_) cmd_->Close();
    cmd_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
  }
  // Waited for after the lock is released and the process closed: the task sits in Wait until the
  // process ends, so waiting before the close could block for as long as the forwarder lives.
  tasks_.Wait();
}

int WintunAdapter::Pid() const {
  std::lock_guard<std::mutex> l(mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

// Call with mu_ held. The exit is sent once and TryReceive takes it out of the queue, so it is
// kept in exit_err_ for later calls. A clean exit is stored as an error too, because a forwarder
// that has ended is a failure whatever its code.
bool WintunAdapter::exitedLocked() {
  if (exit_err_) return true;
  if (!wait_done_) return false;
  auto got = wait_done_->TryReceive();
  if (!got) return false;
  exit_err_ = *got ? *got : base::errors::New("tun2socks exited");
  return true;
}

base::Error WintunAdapter::Start(const base::Context& ctx, const StartOptions& opts) {
  if (base::Error e = ctx.Err()) return base::errors::Errorf("adapter_start/context: {}", e);
  // Three answers: nullopt means nothing is recorded and the start goes on, an empty error means a
  // forwarder is already running and Start succeeds unchanged, and a set error means it has died.
  auto running = [&]() -> std::optional<base::Error> {
    if (!cmd_) return std::nullopt;
    // A forwarder that has ended is no tunnel: the caller stops the adapter.
    if (exitedLocked()) return base::errors::Errorf("tun2socks stopped: {}", *exit_err_);
    return base::Error{};
  };
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto r = running()) return *r;
  }
  // Looked up without the lock, which Health and Stop need meanwhile; the lookup ends with ctx.
  std::vector<std::string> bypass = ResolveBypassHosts(ctx, opts.bypass_hosts, deps_.resolve);
  if (base::Error e = ctx.Err()) return base::errors::Errorf("adapter_start/context: {}", e);
  std::lock_guard<std::mutex> l(mu_);
  auto observe = [&](std::string_view stage, std::string_view phase) {
    if (opts.observe) opts.observe(stage, phase);
  };
  // Asked again because another Start may have finished while the lock was free for the lookup.
  if (auto r = running()) return *r;
  auto program = deps_.program();
  if (!program) return base::errors::Errorf("adapter_start/binary: {}", program.error());
  base::Error e = routes_.prepareStart(
      ctx, [&](const base::Context& c) { return cleanupWintunRoutes(env_, deps_.loop_guard.get(), c, bypass, deps_.run); },
      observe);
  if (e) return base::errors::Errorf("adapter_start/route_cleanup: {}", e);
  auto fd = openTun2socksLog(env_);
  if (!fd) return base::errors::Errorf("adapter_start/log_open: {}", fd.error());
  const std::string host = opts.endpoint.host.empty() ? "127.0.0.1" : opts.endpoint.host;
  const int port = opts.endpoint.port == 0 ? 10808 : opts.endpoint.port;
  std::vector<std::string> args = {"-device",  "tun://KoraviTUN", "-proxy",   fmt::format("socks5://{}:{}", host, port),
                                   "-mtu",     "1500",            "-loglevel", "info"};
  auto cmd = tunnelCommand(ctx, *program, std::move(args), *fd);
  if (!cmd) {
    ::close(*fd);
    return base::errors::Errorf("adapter_start/command: {}", cmd.error());
  }
  observe("adapter_process", "start");
  if (base::Error se = startTunnelProcess(*deps_.jobs, **cmd)) {
    ::close(*fd);
    appendWintunLog(env_, "tun2socks start failed: " + se.Message());
    observe("adapter_process", "failed");
    return base::errors::Errorf("adapter_start/process_start: {}", se);
  }
  // From here on the failure paths no longer close the descriptor or forget the process; Stop does
  // both.
  cmd_ = std::shared_ptr<tunnelProcess>(std::move(*cmd));
  bypass_ips_ = bypass;
  log_fd_ = *fd;
  wait_done_ = std::make_shared<exitQueue>();
  exit_err_.reset();
  // The task holds its own references to the process and the queue, so Stop may drop the members
  // while Wait is still blocked. An exit that comes late then goes to the old queue, not to that
  // of a later Start.
  tasks_.Go([proc = cmd_, q = wait_done_] { q->Send(exitResult(proc->Wait())); });

  // The lock stays held for this wait, up to kReadyLimit, so Health, Stop and Pid block meanwhile.
  if (base::Error we = waitForTunnelReady(ctx, *env_.clock, *wait_done_, deps_.ready, kReadyLimit, deps_.watch)) {
    appendWintunLog(env_, "tun2socks exited during startup: " + we.Message());
    observe("adapter_process", "failed");
    return base::errors::Errorf("adapter_start/process_wait: {}", we);
  }
  observe("adapter_process", "complete");
  // Noted before the script runs, so the state has moved on even if the script fails halfway.
  routes_.configuring();
  observe("adapter_route_configure", "start");
  ConfigureOptions co{opts.LANAllowed(), opts.kill_switch};
  if (base::Error ce = deps_.run(ctx, wintunConfigureScript(co, bypass), "route_configure")) {
    appendWintunLog(env_, "tun route configuration failed: " + ce.Message());
    observe("adapter_route_configure", "failed");
    return base::errors::Errorf("adapter_start/route_configure: {}", ce);
  }
  observe("adapter_route_configure", "complete");
  if (deps_.loop_guard && !bypass.empty()) deps_.loop_guard->Start(bypass);
  appendWintunLog(env_, fmt::format("tun2socks started pid={} bypass_ips={}", cmd_->Pid(), base::Join(bypass, ",")));
  return {};
}

base::Error WintunAdapter::Health(const base::Context& ctx) {
  if (base::Error e = ctx.Err()) return e;
  std::lock_guard<std::mutex> l(mu_);
  // The context may have ended while waiting for the lock; no check can run under it, so the last
  // verdict is given.
  if (ctx.Err()) return last_health_err_;
  if (!cmd_) return base::errors::New("tun2socks is not running");
  // An exit seen earlier is reported without another log line, so repeated health checks do not
  // fill the log.
  if (exit_err_) return base::errors::Errorf("tun2socks stopped: {}", *exit_err_);
  if (exitedLocked()) {
    appendWintunLog(env_, "tun2socks health failure: " + exit_err_->Message());
    return base::errors::Errorf("tun2socks stopped: {}", *exit_err_);
  }
  const base::Time now = env_.clock->Now();
  // With a check at 0 s, a call at 3 s returns the stored verdict and one at 5 s checks again.
  // Failures are cached in the same way.
  if (!last_health_at_ || now.Sub(*last_health_at_) >= kHealthEvery) {
    last_health_at_ = now;
    last_health_err_ = verifyWintunRoutes(deps_.run, ctx);
    if (last_health_err_) appendWintunLog(env_, "wintun route health warning: " + last_health_err_.Message());
  }
  return last_health_err_;
}

TrafficStats WintunAdapter::Stats(const base::Context&) { return {}; }

base::Error WintunAdapter::Stop(const base::Context& ctx) {
  const base::Time asked = env_.clock->Now();
  std::lock_guard<std::mutex> l(mu_);
  recordStopTiming(ctx, "adapter_lock_wait", env_.clock->Since(asked));
  return stopLocked(ctx);
}

// Call with mu_ held. Each step runs even if an earlier one failed, and the errors are joined at
// the end, so the adapter is idle afterwards in either case.
base::Error WintunAdapter::stopLocked(const base::Context& ctx) {
  std::vector<base::Error> errs;
  if (routes_.stopCleanup(cmd_ != nullptr)) {
    const base::Time t = env_.clock->Now();
    base::Error e = cleanupWintunRoutes(env_, deps_.loop_guard.get(), ctx, bypass_ips_, deps_.run);
    routes_.cleaned(e);
    recordStopTiming(ctx, "route_cleanup", env_.clock->Since(t), e);
    errs.push_back(e);
  } else {
    recordStopTiming(ctx, "route_cleanup_skipped", base::Duration::zero());
  }
  if (cmd_) {
    appendWintunLog(env_, fmt::format("stopping tun2socks pid={}", cmd_->Pid()));
    base::Time t = env_.clock->Now();
    base::Error ke = exitedLocked() ? base::Error{} : cmd_->Kill();
    recordStopTiming(ctx, "process_kill", env_.clock->Since(t), ke);
    errs.push_back(ke);
    if (!exitedLocked()) {
      t = env_.clock->Now();
      // Built on Background, not on ctx: a caller whose context has ended still gives the killed
      // process its kExitWait to go.
      auto [wctx, cancel] = base::WithTimeout(base::Background(), kExitWait, env_.clock);
      base::Signal::WaitAny({wait_done_->Done(), wctx.Done()});
      cancel();
      // The queue decides, not the signal that woke the wait, so an exit arriving just as the
      // limit passes still counts.
      const bool timed_out = !wait_done_->TryReceive();
      recordStopTiming(ctx, "process_wait", env_.clock->Since(t), timed_out ? base::DeadlineExceeded : base::Error{});
      if (timed_out) errs.push_back(base::errors::New("timed out waiting for tun2socks to exit"));
    }
  }
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
  // A forwarder that would not end goes with its job all the same.
  if (cmd_) cmd_->Close();
  cmd_.reset();
  bypass_ips_.clear();
  wait_done_.reset();
  exit_err_.reset();
  last_health_at_.reset();
  last_health_err_ = {};
  return base::errors::Join(errs);
}

base::Error WintunAdapter::RepairRoutes(const base::Context& ctx) {
  if (base::Error e = ctx.Err()) return e;
  std::lock_guard<std::mutex> l(mu_);
  if (!cmd_ || exit_err_) return {};
  const base::Time t = env_.clock->Now();
  repairResult r = repairRoutesNative(env_, ctx, bypass_ips_);
  const std::string ips = base::Join(bypass_ips_, ",");
  if (!r.err) {
    // Without this, Health could go on returning a verdict from before the repair for up to
    // kHealthEvery.
    last_health_at_.reset();
    appendWintunLog(env_, fmt::format("tun route repaired native added={} elapsed_ms={} bypass_ips={}", r.added,
                                      wholeMs(env_.clock->Since(t)), ips));
    return {};
  }
  appendWintunLog(env_, fmt::format("native route repair added={} falling back to powershell: {}", r.added, r.err));
  base::Error e = deps_.run(ctx, wintunRouteRepairScript(bypass_ips_), "route_repair");
  // Cleared before the result is looked at, since a script that failed may have changed some
  // routes.
  last_health_at_.reset();
  if (e) {
    appendWintunLog(env_, "tun route repair failed: " + e.Message());
    return base::errors::Errorf("adapter_repair/route_configure: {}", e);
  }
  appendWintunLog(env_, "tun route repaired bypass_ips=" + ips);
  return {};
}

std::pair<RecoveryVerdict, std::string> WintunAdapter::CheckRecovery(const base::Context& ctx) {
  if (ctx.Err()) return {kRecoveryUncertain, ""};
  std::lock_guard<std::mutex> l(mu_);
  auto [gctx, cancel] = base::WithTimeout(ctx, kRecoveryLimit, env_.clock);
  const base::Time t = env_.clock->Now();
  base::Error e = deps_.recovery_run(gctx, wintunRecoveryCheckScript(cmd_ != nullptr), "policy");
  // Both the verdict and the diagnostic read gctx, so cancel is called only after them; an earlier
  // cancel would end the context they judge by.
  RecoveryVerdict v = classifyRecoveryGuard(gctx, e);
  if (v != kRecoveryClear) {
    std::string reason = recoveryGuardExecutionDiagnostic(gctx, e, env_.clock->Since(t));
    appendWintunLog(env_, std::string(v == kRecoveryUncertain ? "recovery guard uncertain reason="
                                                              : "recovery guard blocked reason=") +
                              reason);
    cancel();
    return {v, reason};
  }
  cancel();
  // A clear check without an error stands in for a route check, so the next Health can skip its
  // script. With no forwarder there is no health to renew.
  if (cmd_ && !e) {
    last_health_at_ = env_.clock->Now();
    last_health_err_ = {};
  }
  return {kRecoveryClear, ""};
}

}  // namespace ormel::service::network
