#pragma once
// The forwarder as a process: finding the program beside the service, starting it inside a
// job (held until it is in the job, ended with the job), the exit queue its waiter fills, the
// readiness wait for its device, and the one-off warm-up run.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/platform/netstatus.h"
#include "internal/base/errors.h"
#include "internal/base/process.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/job.h"
#include "internal/service/network/env.h"

namespace ormel::service::network {

// The forwarder's file name beside the service (tun2socks.exe on Windows).
inline constexpr std::string_view kTun2socksName = "ormel-tun2socks";

// <folder of the running executable>/ormel-tun2socks, which must exist: "%s not found beside
// service executable: %w" otherwise; an unknown executable path comes back unchanged.
base::Result<std::string> tun2socksPath();
base::Result<std::string> tun2socksPathIn(const std::string& dir);

// One slot, filled once by the forwarder's waiter and then closed.
class exitQueue {
 public:
  void Send(base::Error err);
  // Closes without a result.
  void Close();
  // What a receive that does not wait finds: nothing yet (nullopt), or the closed queue with
  // the result sent before (none when it ended cleanly or was closed without one).
  std::optional<base::Error> TryReceive() const;
  base::Signal Done() const { return done_; }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  base::Error err_;
  base::Signal done_;
};

// The forwarder's command and, once started, its job and process.
class tunnelProcess {
 public:
  tunnelProcess(std::string program, std::vector<std::string> args, int out_fd)
      : program_(std::move(program)), args_(std::move(args)), out_fd_(out_fd) {}
  const std::string& Program() const { return program_; }
  const std::vector<std::string>& Args() const { return args_; }
  int Pid() const { return proc_ ? proc_->Pid() : 0; }
  // Kills the job's processes.
  base::Error Kill();
  // Waits for the exit, then closes the job.
  base::Result<base::ProcessResult> Wait();
  // Closes the job now: whatever still runs in it is killed.
  void Close();

 private:
  friend base::Error startTunnelProcess(platform::JobObjects& jobs, tunnelProcess& p);
  std::string program_;
  std::vector<std::string> args_;
  int out_fd_;
  std::unique_ptr<platform::Job> job_;
  std::shared_ptr<base::Process> proc_;
};

// The context's error when it has ended, else the command; not bound to the context.
// out_fd takes both output streams (the forwarder log); the environment and working folder
// are the service's.
base::Result<std::unique_ptr<tunnelProcess>> tunnelCommand(const base::Context& ctx, std::string program,
                                                           std::vector<std::string> args, int out_fd);
// Inside a job: "create tunnel job: %w", "configure tunnel job: %w", a start failure
// unchanged, "assign tunnel job: %w", "resume tunnel thread: %w"; nothing stays behind.
base::Error startTunnelProcess(platform::JobObjects& jobs, tunnelProcess& p);

// Error when the forwarder has exited: "tun2socks exited during startup[: %w]".
base::Error tunnelStartupExit(const exitQueue& q);
// Registers on_change for interface change notices; destroying the registration ends them.
using InterfaceWatch =
    std::function<base::Result<std::unique_ptr<platform::ChangeRegistration>>(std::function<void()> on_change)>;

// The first of: the limit or the caller's end, the forwarder's exit, an error of ready.
// Asks ready again on each interface change that watch reports, and on a tick of clock: every
// 25 ms without watch (or when it cannot register), every second with it.
base::Error waitForTunnelReady(const base::Context& ctx, const base::Clock& clock, const exitQueue& q,
                               const std::function<base::Result<bool>()>& ready, base::Duration limit,
                               const InterfaceWatch& watch = {});

// An adapter named exactly KoraviTUN that is up.
bool hasReadyWintun(const std::vector<platform::AdapterAddresses>& adapters);
// The adapter query with its caller-sized buffer (three overflows fail).
base::Result<bool> wintunReady(platform::IPHelper& ip);

// Runs the forwarder with "-version" alone (at most 60 s, output discarded, no job) and logs
// "tun2socks warm-up elapsed_ms=%d err=%v"; nothing when the program is missing.
void WarmTun2socks(const Env& env, const base::Context& ctx, const std::function<base::Result<std::string>()>& program = {});

}  // namespace ormel::service::network
