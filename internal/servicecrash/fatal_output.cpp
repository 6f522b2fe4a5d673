#include "internal/servicecrash/fatal_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "internal/base/files.h"

namespace ormel::servicecrash::detail {
namespace {

struct redirectState {
  std::mutex mu;
  // A duplicate of the standard error the process had before the first redirection; -1
  // when none is in force, -2 when fd 2 was closed then.
  int saved = -1;
  uint64_t current = 0;
  uint64_t next = 0;
};

redirectState& state() {
  static redirectState s;
  return s;
}

void flushStderr() {
  std::cerr.flush();
  std::fflush(stderr);
}

}  // namespace

base::Result<uint64_t> redirectFatalOutput(int fd) {
  redirectState& s = state();
  std::lock_guard lock(s.mu);
  flushStderr();
  bool savedHere = false;
  if (s.saved == -1) {
    int dup = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (dup < 0 && errno != EBADF) return base::Fail(base::MakeOSError("redirect", "standard error", errno));
    s.saved = dup < 0 ? -2 : dup;
    savedHere = true;
  }
  int rc;
  do {
    rc = ::dup2(fd, STDERR_FILENO);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int err = errno;
    if (savedHere) {
      if (s.saved >= 0) ::close(s.saved);
      s.saved = -1;
    }
    return base::Fail(base::MakeOSError("redirect", "standard error", err));
  }
  s.current = ++s.next;
  return s.current;
}

base::Error endFatalOutput(uint64_t id) {
  redirectState& s = state();
  std::lock_guard lock(s.mu);
  if (id == 0 || id != s.current) return {};
  flushStderr();
  if (s.saved >= 0) {
    int rc;
    do {
      rc = ::dup2(s.saved, STDERR_FILENO);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return base::MakeOSError("restore", "standard error", errno);
    ::close(s.saved);
  } else {
    ::close(STDERR_FILENO);
  }
  s.saved = -1;
  s.current = 0;
  return {};
}

}  // namespace ormel::servicecrash::detail
