#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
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

// The write end of the watch's pipe while a watch lives, else -1. A library may start a thread
// before main blocks the signals, and the kernel can hand the signal to that thread: the
// handler then runs there and only passes the signal number on, or keeps it for the watch to
// come when none is watching yet.
std::atomic<int> g_signalPipe{-1};
std::atomic<int> g_pendingSignal{0};

extern "C" void onExitSignal(int sig) {
  const int saved = errno;
  const int fd = g_signalPipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto w = ::write(fd, &b, 1);
  } else {
    int none = 0;
    g_pendingSignal.compare_exchange_strong(none, sig);
  }
  errno = saved;
}

// Once per process: the handler stays for its life.
void installHandler() {
  static const bool installed = [] {
    struct sigaction sa{};
    sa.sa_handler = onExitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return true;
  }();
  (void)installed;
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminate" : "other"; }

class LinuxExitSignalWatch final : public ExitSignalWatch {
 public:
  LinuxExitSignalWatch(int sfd, int pipe_r, int pipe_w, std::function<void(const std::string&)> fn)
      : sfd_(sfd), pipeR_(pipe_r), pipeW_(pipe_w), fn_(std::move(fn)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    installHandler();
    g_signalPipe.store(pipeW_);
    // A signal that came before the watch.
    if (const int early = g_pendingSignal.exchange(0); early != 0) {
      const unsigned char b = static_cast<unsigned char>(early);
      [[maybe_unused]] auto w = ::write(pipeW_, &b, 1);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~LinuxExitSignalWatch() override {
    g_signalPipe.store(-1);
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(sfd_);
    ::close(pipeR_);
    ::close(pipeW_);
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[3] = {{sfd_, POLLIN, 0}, {pipeR_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        if (::read(sfd_, &info, sizeof info) == sizeof info) fn_(signalName(static_cast<int>(info.ssi_signo)));
      }
      if (fds[1].revents != 0) {
        unsigned char b = 0;
        if (::read(pipeR_, &b, 1) == 1) fn_(signalName(b));
      }
    }
  }

  int sfd_, pipeR_, pipeW_, wake_ = -1;
  std::function<void(const std::string&)> fn_;
  std::thread thread_;
};

}  // namespace

void BlockExitSignals() {
  sigset_t set = exitSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  installHandler();
}

std::unique_ptr<ExitSignalWatch> WatchExitSignals(std::function<void(const std::string& name)> fn) {
  sigset_t set = exitSet();
  // Non-blocking: a signal the signalfd showed can still be taken by a thread that does not
  // block it, and a blocking read would then wait for good.
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return nullptr;
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(sfd);
    return nullptr;
  }
  return std::make_unique<LinuxExitSignalWatch>(sfd, p[0], p[1], std::move(fn));
}

}  // namespace ormel::platform
