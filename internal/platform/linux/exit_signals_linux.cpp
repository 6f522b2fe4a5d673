#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/platform/exit_signals.h"

namespace ormel::platform {

namespace {

sigset_t exitSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

class LinuxExitSignalWatch final : public ExitSignalWatch {
 public:
  LinuxExitSignalWatch(int sfd, std::function<void(const std::string&)> fn) : sfd_(sfd), fn_(std::move(fn)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~LinuxExitSignalWatch() override {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(sfd_);
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(sfd_, &info, sizeof info) != sizeof info) continue;
      const char* name = info.ssi_signo == SIGINT ? "interrupt" : info.ssi_signo == SIGTERM ? "terminate" : "other";
      fn_(name);
    }
  }

  int sfd_, wake_ = -1;
  std::function<void(const std::string&)> fn_;
  std::thread thread_;
};

}  // namespace

void BlockExitSignals() {
  sigset_t set = exitSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<ExitSignalWatch> WatchExitSignals(std::function<void(const std::string& name)> fn) {
  sigset_t set = exitSet();
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return nullptr;
  return std::make_unique<LinuxExitSignalWatch>(sfd, std::move(fn));
}

}  // namespace ormel::platform
