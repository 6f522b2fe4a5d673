#include "cmd/ormeld/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"

namespace ormel::ormeld {

InterruptContext::InterruptContext() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
  // the descriptor: back to the default first.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t blocked = stop;
  // A reader that has gone is a write error, not the end of the program.
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  sigfd_ = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (sigfd_ < 0) {
    err_ = base::MakeOSError("signalfd", "", errno);
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    err_ = base::MakeOSError("pipe", "", errno);
    return;
  }
  watcher_ = std::thread([this] {
    pollfd p[2] = {{sigfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (true) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) != 0) {
        signalfd_siginfo info;
        (void)!::read(sigfd_, &info, sizeof info);
        cancel_();
        return;
      }
    }
  });
}

InterruptContext::~InterruptContext() {
  if (watcher_.joinable()) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    watcher_.join();
  }
  for (int fd : {sigfd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  cancel_();
}

}  // namespace ormel::ormeld
