/*
 * Lets one process per id hold a lock file in a private folder, while later starts pass their
 * arguments to it over a Unix socket. AcquireSingleInstance tries the lock in a loop: the winner
 * replaces the socket and gets a LinuxSingleInstance whose thread accepts connections; a loser
 * sends one JSON line and waits for "ok". The lock decides who is first and the socket merely
 * carries the message, so the socket is created and removed while the lock is held.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/platform/single_instance.h"

namespace ormel::platform {

namespace {

// Both ends use this limit: readLine stops beyond it and AcquireSingleInstance refuses to send
// more. The sender's count includes the newline.
constexpr size_t kMaxStartBytes = 64 * 1024;

base::Error sysError(const std::string& what, int err) {
  return base::errors::Errorf("{}: {}", what, std::strerror(err));
}

// A private folder of this user: made 0700 when missing, refused when someone else owns it or
// others may write to it.
base::Error ensurePrivateDir(const std::string& dir) {
  // An existing folder passes here and is judged below, so two starts that create it at the same
  // moment can both go on.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("create " + dir, errno);
  struct stat st{};
  // lstat looks at the path itself, so a symbolic link to a folder fails the S_ISDIR test instead
  // of passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return sysError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::errors::Errorf("{} is not a folder", dir);
  if (st.st_uid != ::geteuid()) return base::errors::Errorf("{} belongs to another user", dir);
  // Group and other bits are taken away rather than refused: 0755 & 077 is 055, so the folder is
  // set to 0700, while 0700 gives 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return sysError("chmod " + dir, errno);
  return {};
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path needs a final zero byte, which the memset supplies. With Linux's 108-byte sun_path,
  // 107 bytes fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

using Deadline = std::chrono::steady_clock::time_point;

// What is left of the time until deadline, in whole milliseconds for poll; 0 once it passed.
int msLeft(Deadline deadline) {
  // The cast cuts towards zero, so 0.9 ms left counts as 0 and poll looks once without waiting.
  // The upper bound keeps a far deadline from overflowing poll's int, where a negative value means
  // no timeout.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)) : 0;
}

// Reads one line of at most kMaxStartBytes before the deadline; empty on failure.
std::string readLine(int fd, Deadline deadline) {
  std::string buf;
  char chunk[4096];
  while (buf.size() <= kMaxStartBytes) {
    pollfd p{fd, POLLIN, 0};
    // Polling before the read keeps a silent peer from holding a blocking descriptor past the
    // deadline.
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return {};
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    buf.append(chunk, static_cast<size_t>(n));
    auto nl = buf.find('\n');
    // A line can arrive in pieces, hence the search through the whole buffer. Bytes after the
    // newline are dropped, as a connection carries one line each way.
    if (nl != std::string::npos) return buf.substr(0, nl);
  }
  return {};
}

// All of s before the deadline (the descriptor may be non-blocking).
bool writeAll(int fd, std::string_view s, Deadline deadline) {
  while (!s.empty()) {
    // MSG_DONTWAIT leaves the waiting to the poll below, which knows the deadline. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
  }
  return true;
}

// Owns both descriptors and the serving thread until Release. The callback runs on that thread.
class LinuxSingleInstance final : public SingleInstance {
 public:
  LinuxSingleInstance(int lockFd, int listenFd, std::string sockPath, std::function<void(SecondStart)> cb)
      : lockFd_(lockFd), listenFd_(listenFd), sockPath_(std::move(sockPath)), cb_(std::move(cb)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started after wakeFd_ is set, because serve() polls it at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~LinuxSingleInstance() override { Release(); }

  void Release() override {
    // Lets the destructor follow an explicit Release without closing the descriptors twice.
    if (released_) return;
    released_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
    // The thread has to end before its descriptors are closed, so this also waits for a start
    // being handled, callback included. The lock is freed last: otherwise a new instance could
    // bind its socket at this path and then lose it to the unlink.
    if (thread_.joinable()) thread_.join();
    ::unlink(sockPath_.c_str());
    ::close(listenFd_);
    ::close(wakeFd_);
    ::flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a stop wins over starts still in the queue.
      if (fds[1].revents != 0) return;
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
    std::string line = readLine(c, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    auto parsed = base::Parse(line);
    // Leaving without a reply makes serve() close the connection, which the sender reports as
    // kNoAnswer and may retry.
    if (!parsed || !parsed->is_object()) return;
    SecondStart s;
    auto args = parsed->find("args");
    if (args != parsed->end() && args->is_array()) {
      for (const auto& a : *args) {
        if (a.is_string()) s.args.push_back(a.get<std::string>());
      }
    }
    auto cwd = parsed->find("cwd");
    if (cwd != parsed->end() && cwd->is_string()) s.workingDir = cwd->get<std::string>();
    // The reply goes out before the callback, so a slow callback does not use up the sender's
    // deadline.
    writeAll(c, "ok\n", std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (cb_) cb_(std::move(s));
  }

  int lockFd_, listenFd_, wakeFd_ = -1;
  std::string sockPath_;
  std::function<void(SecondStart)> cb_;
  std::thread thread_;
  bool released_ = false;
};

// kNotListening means no connection was made; kNoAnswer means one was made but no "ok" came back.
enum class HandOver { kTaken, kNotListening, kNoAnswer };

// Sends the start's line to the instance at path before the deadline. Connecting does not
// wait: a socket nobody listens on yet (or that is gone) is kNotListening, and so is a full
// queue of an instance that does not accept, which may still drain before the deadline.
HandOver handOver(const sockaddr_un& addr, const std::string& line, Deadline deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return HandOver::kNotListening;
  HandOver out = HandOver::kNoAnswer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    out = HandOver::kNotListening;
  } else if (writeAll(fd, line, deadline) && readLine(fd, deadline) == "ok") {
    out = HandOver::kTaken;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string SingleInstanceRuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/koravi-vpn";
  // /tmp is shared, so the user id in the name keeps the folders of different users apart.
  return "/tmp/koravi-vpn-" + std::to_string(::geteuid());
}

base::Result<SingleInstanceResult> AcquireSingleInstance(const std::string& dir, const std::string& id,
                                                         const SecondStart& self,
                                                         std::function<void(SecondStart)> onSecondStart,
                                                         base::Duration limit) {
  // A slash would move the lock and socket files out of dir.
  if (id.empty() || id.find('/') != std::string::npos) return base::Fail(base::errors::New("bad instance id"));
  if (auto err = ensurePrivateDir(dir)) return base::Fail(err);
  const std::string lockPath = dir + "/" + id + ".lock";
  const std::string sockPath = dir + "/" + id + ".sock";
  sockaddr_un addr{};
  if (!fillAddress(sockPath, addr)) return base::Fail(base::errors::Errorf("socket path too long: {}", sockPath));
  base::Json j = {{"args", self.args}, {"cwd", self.workingDir}};
  // JSON escapes newlines inside strings, so the one added here is the only one and marks the end.
  // Arguments that are not valid UTF-8 get replacement characters; the default handler would
  // throw.
  const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  // The first instance may hold the lock before it listens: a later start tries until the
  // deadline.
  for (;;) {
    // O_CLOEXEC matters for the lock: a program started later would inherit the descriptor and
    // keep the lock held after this process ends. The file itself stays on disk, since the flock,
    // not the file's existence, marks a running instance.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return base::Fail(sysError("open " + lockPath, errno));
    if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(sockPath.c_str());  // a stale one of an instance that died
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        // Saved first, because close may change errno.
        int e = errno;
        if (fd >= 0) ::close(fd);
        ::close(lockFd);
        return base::Fail(sysError("listen " + sockPath, e));
      }
      SingleInstanceResult r;
      // The serving thread starts in the constructor, so onSecondStart can run before this
      // function returns.
      r.instance = std::make_unique<LinuxSingleInstance>(lockFd, fd, sockPath, std::move(onSecondStart));
      return r;
    }
    ::close(lockFd);
    // The instance reads no more than this, so a longer start would only look refused.
    if (line.size() > kMaxStartBytes) {
      return base::Fail(base::errors::Errorf("the start's arguments are too long to hand to the running instance "
                                             "({} bytes, at most {})",
                                             line.size(), kMaxStartBytes));
    }
    const HandOver h = handOver(addr, line, deadline);
    if (h == HandOver::kTaken) return SingleInstanceResult{nullptr, true};
    // Stays true once a connection was made, so a later kNotListening does not change which error
    // is reported.
    answered = answered || h == HandOver::kNoAnswer;
    // Tested after the attempt, so even a zero limit tries the lock and the hand-over once.
    if (msLeft(deadline) == 0) break;
    base::RealClock().Sleep(base::Background(), std::min<base::Duration>(std::chrono::milliseconds(50),
                                                                         std::chrono::milliseconds(msLeft(deadline))));
  }
  return base::Fail(base::errors::New(answered ? "another instance is running but did not take the start in time"
                                               : "another instance holds the lock but does not answer"));
}

}  // namespace ormel::platform
