/*
 * Finds the forwarder, starts it in a job and waits until its device is ready or the start has
 * failed. tunnelCommand only builds the object; startTunnelProcess gives it a job and a process,
 * and before that Kill and Wait return errors. The exit queue carries the forwarder's end to
 * waitForTunnelReady: the result is stored under a mutex, then a signal wakes the wait.
 * WarmTun2socks stands apart from all this and just runs the program once to its end.
 */
#include "internal/service/network/tunnel_process.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "internal/base/files.h"
#include "internal/platform/scripthost.h"
#include "internal/platform/winerror.h"
#include "internal/service/network/adapter.h"
#include "internal/service/network/wintun_log.h"

namespace ormel::service::network {

base::Result<std::string> tun2socksPathIn(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / kTun2socksName).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::Fail(base::errors::Errorf("{} not found beside service executable: {}", kTun2socksName,
                                           base::MakeOSError("stat", path, errno)));
  return path;
}

base::Result<std::string> tun2socksPath() {
  auto dir = platform::ExecutableDir();
  if (!dir) return base::Fail(dir.error());
  return tun2socksPathIn(*dir);
}

void exitQueue::Send(base::Error err) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The first outcome stays: a second Send, or one after Close, is dropped, so readers never see
    // the result change.
    if (closed_) return;
    err_ = std::move(err);
    closed_ = true;
  }
  // Fired after closed_ is set and the lock is given back, so a woken waiter finds the result in
  // TryReceive and does not run into the held mutex.
  done_.Fire();
}

void exitQueue::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  done_.Fire();
}

std::optional<base::Error> exitQueue::TryReceive() const {
  std::lock_guard<std::mutex> l(mu_);
  // There are two layers to tell apart: nullopt means no exit yet, while an optional holding an
  // empty error means an end without a failure. Reading does not use the result up, so it can be
  // asked for again.
  if (!closed_) return std::nullopt;
  return err_;
}

base::Error tunnelProcess::Kill() {
  if (!job_) return base::errors::New("tun2socks is not running");
  return job_->Terminate();
}

base::Result<base::ProcessResult> tunnelProcess::Wait() {
  if (!proc_) return base::Fail(base::errors::New("tun2socks was not started"));
  auto r = proc_->Wait();
  // Closing the job kills what still runs in it, so this has to come after the wait; done earlier
  // it would end the very process being waited for.
  if (job_) job_->Close();
  return r;
}

void tunnelProcess::Close() {
  if (job_) job_->Close();
}

base::Result<std::unique_ptr<tunnelProcess>> tunnelCommand(const base::Context& ctx, std::string program,
                                                           std::vector<std::string> args, int out_fd) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  return std::make_unique<tunnelProcess>(std::move(program), std::move(args), out_fd);
}

base::Error startTunnelProcess(platform::JobObjects& jobs, tunnelProcess& p) {
  std::vector<std::string> argv = {p.program_};
  argv.insert(argv.end(), p.args_.begin(), p.args_.end());
  base::ProcessOptions opts;
  opts.std_out = base::Output::Fd(p.out_fd_);
  opts.std_err = base::Output::Fd(p.out_fd_);
  auto jp = platform::StartInJob(jobs, std::move(argv), std::move(opts), "tunnel");
  if (!jp) return jp.error();
  // The job and the process are handed over only on success; a failed start leaves p as it was.
  p.job_ = std::move(jp->job);
  p.proc_ = std::move(jp->process);
  return {};
}

base::Error tunnelStartupExit(const exitQueue& q) {
  auto got = q.TryReceive();
  // An exit without an error fails the start-up as well; its message just lacks a cause.
  if (!got) return {};
  if (*got) return base::errors::Errorf("tun2socks exited during startup: {}", *got);
  return base::errors::New("tun2socks exited during startup");
}

base::Error waitForTunnelReady(const base::Context& ctx, const base::Clock& clock, const exitQueue& q,
                               const std::function<base::Result<bool>()>& ready, base::Duration limit,
                               const InterfaceWatch& watch) {
  auto [wctx, cancel] = base::WithTimeout(ctx, limit, &clock);
  // Cancels the timeout context on every way out of the function, the early returns in the loop
  // included.
  struct Release {
    base::CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};
  // A change fires the signal of the round it falls in; each round takes a fresh one before it
  // asks, so that no change between the question and the wait is lost.
  struct Changes {
    std::mutex mu;
    base::Signal current;
    void Fire() {
      std::lock_guard<std::mutex> l(mu);
      current.Fire();
    }
    base::Signal Take() {
      std::lock_guard<std::mutex> l(mu);
      // A fired signal stays fired. Kept for the next round, it would end each wait at once and
      // make the loop spin.
      if (current.Fired()) current = base::Signal();
      return current;
    }
  };
  // The callback holds its own share, so a notice that arrives while this function is returning
  // still finds the mutex and the signal alive.
  auto changes = std::make_shared<Changes>();
  std::unique_ptr<platform::ChangeRegistration> reg;
  if (watch) {
    auto r = watch([changes] { changes->Fire(); });
    if (r) reg = std::move(*r);
  }
  const base::Duration every = reg ? kReadyWatchedTick : kReadyTick;
  for (;;) {
    if (base::Error e = wctx.Err()) return e;
    if (base::Error e = tunnelStartupExit(q)) return e;
    base::Signal changed = changes->Take();
    auto ok = ready();
    if (!ok) return ok.error();
    // The limit and the exit are asked about again because ready() may take time: a device that is
    // up does not count when the context has ended or the forwarder has exited in the meantime.
    if (base::Error e = wctx.Err()) return e;
    if (*ok) return tunnelStartupExit(q);
    // The tick, cut short by a change or the forwarder's exit.
    auto [tick, stop_tick] = base::WithTimeout(wctx, every, &clock);
    // The tick is a child of wctx, so the limit and the caller's cancellation end this wait too.
    // The wait does not say what woke it; the checks at the top of the loop find out.
    base::Signal::WaitAny({tick.Done(), q.Done(), changed});
    stop_tick();
  }
}

bool hasReadyWintun(const std::vector<platform::AdapterAddresses>& adapters) {
  for (const auto& a : adapters) {
    if (a.friendly_name == kTunAdapterName && a.oper_status == platform::kIfOperStatusUp) return true;
  }
  return false;
}

base::Result<bool> wintunReady(platform::IPHelper& ip) {
  uint32_t size = 16384;
  // Only code 111 leads to another try, with three calls in all. Code 232 is answered as not
  // ready, so a polling caller carries on, while other codes become an error that ends its wait.
  for (int i = 0; i < 3; ++i) {
    std::vector<platform::AdapterAddresses> list;
    uint32_t rc = ip.GetAdaptersAddresses(0, size, list);
    if (rc == 0) return hasReadyWintun(list);
    if (rc == 232) return false;
    if (rc != 111) return base::Fail(base::errors::Errorf("adapter readiness query failed: {}", platform::WinErrorOf(rc)));
  }
  return base::Fail(base::errors::New("adapter readiness query buffer changed repeatedly"));
}

void WarmTun2socks(const Env& env, const base::Context& ctx, const std::function<base::Result<std::string>()>& program) {
  auto path = program ? program() : tun2socksPath();
  if (!path) return;
  // The limit and the logged duration both go by env.clock, so a substituted clock governs the two
  // together.
  auto [wctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60), env.clock);
  base::ProcessOptions opts;
  opts.std_out = base::Output::Discard();
  opts.std_err = base::Output::Discard();
  const base::Time start = env.clock->Now();
  auto r = base::Run(wctx, {*path, "-version"}, opts);
  cancel();
  base::Error err = r ? base::Error{} : r.error();
  // A non-zero exit comes back as a successful run, so it is turned into an error here to show in
  // the log line.
  if (r && r->exit_code != 0) err = base::errors::Errorf("exit status {}", r->exit_code);
  appendWintunLog(env, fmt::format("tun2socks warm-up elapsed_ms={} err={}",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->Since(start)).count(),
                                   err ? err.Message() : "<nil>"));
}

}  // namespace ormel::service::network
