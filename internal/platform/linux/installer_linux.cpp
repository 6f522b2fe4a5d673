#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/files.h"
#include "internal/platform/installer.h"

extern char** environ;

namespace ormel::platform {

namespace {

// Between fork and exec only async-signal-safe calls: the start's errno goes to the parent
// through the pipe, which exec closes on success.
[[noreturn]] void childFail(int pipe_fd, int err) {
  (void)!::write(pipe_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

base::Error StartInstaller(int fd, const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::MakeOSError("pipe", path, errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return base::MakeOSError("fork", path, err);
  }
  if (pid == 0) {
    // The intermediate child ends at once, so the installer is nobody's child to reap.
    pid_t grand = ::fork();
    if (grand < 0) childFail(p[1], errno);
    if (grand > 0) ::_exit(0);
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    // No descriptor of the program leaks into the installer.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (::chdir(dir.c_str()) != 0) childFail(p[1], errno);
    ::fexecve(fd, argv.data(), environ);
    childFail(p[1], errno);
  }
  ::close(p[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(p[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return base::MakeOSError("start", path, err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::errors::New("start " + path + ": fork failed");
  return {};
}

}  // namespace ormel::platform
