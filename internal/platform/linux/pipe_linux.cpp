// The service pipe as a Unix-domain socket (see pipe.h).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/context_wake.h"
#include "internal/platform/pipe.h"

namespace ormel::platform {

namespace errors = base::errors;
using base::Error;
using base::Result;

const Error ErrUntrustedPipeServer = errors::New("pipe server is not the service");
const Error ErrListenerClosed = errors::New("pipe listener closed");
const Error ErrAcceptOutOfResources = errors::New("accept: out of descriptors or buffers");

namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

Error sysError(std::string op, const std::string& path, int err) {
  return base::MakeOSError(std::move(op), path, err);
}

Result<PeerCred> peerCred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(sysError("getsockopt SO_PEERCRED", "", errno));
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

bool fillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A socket's status flags hold nothing but O_NONBLOCK here, so they are set without being read.
bool setBlocking(int fd) { return fcntl(fd, F_SETFL, 0) == 0; }

// Waits until fd becomes writable (a connect in progress) or ctx ends.
Error waitWritable(const base::Context& ctx, int fd) {
  ContextWake wake(ctx);
  while (true) {
    if (Error e = ctx.Err()) return e;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    int n = poll(p, wake.fd() >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return sysError("poll", "", errno);
    if (n > 0 && p[0].revents != 0) return {};
  }
}

// The effective user, asked once: it does not change in these programs.
uid_t effectiveUser() {
  static const uid_t uid = geteuid();
  return uid;
}

}  // namespace

// A Unix stream socket queues what it receives against the sender's send buffer, so the send
// buffer bounds both directions of a connection; the receive buffer setting would change
// nothing. Best effort: the kernel may round the size; the protocol does not depend on it.
void ApplyPipeBuffers(int fd) {
  int size = kPipeBufferSize;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

std::string PipeRuntimeDir() {
  const char* v = std::getenv("ORMEL_RUNTIME_DIR");
  if (v != nullptr && *v != '\0') return v;
  return "/run/ormel";
}

Result<std::string> PipeSocketPath(std::string_view name) {
  if (name.empty()) name = kDefaultPipeName;
  std::string path;
  if (name.starts_with('/')) {
    if (name.find('\0') != std::string_view::npos) {
      return base::Fail(errors::Errorf("invalid pipe name {}", base::Quote(name)));
    }
    path = std::string(name);
  } else if (name.starts_with(kPipePrefix)) {
    std::string_view base = name.substr(kPipePrefix.size());
    if (base.empty() || base == "." || base == ".." ||
        base.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
      return base::Fail(errors::Errorf("invalid pipe name {}", base::Quote(name)));
    }
    path = PipeRuntimeDir() + "/" + std::string(base) + ".sock";
  } else {
    return base::Fail(errors::Errorf("invalid pipe name {}", base::Quote(name)));
  }
  sockaddr_un addr;
  if (!fillAddr(path, addr)) {
    return base::Fail(errors::Errorf("pipe socket path too long: {}", path));
  }
  return path;
}

// ---- PipeConn ----

PipeConn::PipeConn(int fd, PeerCred peer) : fd_(fd), peer_(peer) {}

PipeConn::PipeConn(int fd) : fd_(fd) {}

PipeConn::~PipeConn() { Close(); }

PeerCred PipeConn::Peer() const {
  std::lock_guard lk(mu_);
  if (!peer_ && fd_ >= 0) {
    if (auto cred = peerCred(fd_)) peer_ = *cred;
  }
  return peer_.value_or(PeerCred{});
}

namespace {

// Counts a read or write in progress, so that Close knows whether one may be blocked.
class Busy {
 public:
  Busy(std::mutex& mu, int& fd, int& busy) : mu_(mu), busy_(busy) {
    std::lock_guard lk(mu_);
    fd_ = fd;
    ++busy_;
  }
  ~Busy() {
    std::lock_guard lk(mu_);
    --busy_;
  }
  int fd() const { return fd_; }

 private:
  std::mutex& mu_;
  int& busy_;
  int fd_;
};

}  // namespace

Result<size_t> PipeConn::Read(std::span<char> buf) {
  Busy busy(mu_, fd_, busy_);
  int fd = busy.fd();
  if (fd < 0) return base::Fail(errors::New("read on closed pipe connection"));
  while (true) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return base::Fail(sysError("read", "pipe", errno));
  }
}

Error PipeConn::Write(std::string_view data) {
  Busy busy(mu_, fd_, busy_);
  int fd = busy.fd();
  if (fd < 0) return errors::New("write on closed pipe connection");
  while (!data.empty()) {
    // MSG_NOSIGNAL: a server that went away is an error, not a SIGPIPE for the whole program.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", "pipe", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void PipeConn::Interrupt() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void PipeConn::Close() {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  // Shut down first so a read or write blocked in another thread returns before the
  // descriptor number can be reused. With none in progress the close alone ends the
  // connection, and the peer is woken once instead of twice.
  if (busy_ > 0) shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

int PipeConn::ReleaseHandle() {
  std::lock_guard lk(mu_);
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// ---- client ----

Result<std::shared_ptr<PipeConn>> DialPipe(const base::Context& ctx, std::string_view name,
                                           const DialOptions& opts) {
  auto path = PipeSocketPath(name);
  if (!path) return base::Fail(path.error());
  if (Error e = ctx.Err()) return base::Fail(e);

  sockaddr_un addr;
  fillAddr(*path, addr);

  int fd = -1;
  while (true) {
    // The pipe's buffers are the server's to set.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(sysError("socket", *path, errno));
    int rc;
    do {
      rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    int err = errno;
    if (err == EINPROGRESS) {
      if (Error e = waitWritable(ctx, fd)) {
        ::close(fd);
        return base::Fail(e);
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) break;
      err = soerr;
    }
    ::close(fd);
    fd = -1;
    if (err != EAGAIN) return base::Fail(sysError("connect", *path, err));
    // Every instance busy (the backlog is full): try again shortly, as on Windows.
    if (Error e = ctx.GetClock().Sleep(ctx, base::milliseconds(10))) return base::Fail(e);
  }

  auto cred = peerCred(fd);
  if (!cred) {
    ::close(fd);
    return base::Fail(cred.error());
  }
  std::vector<uid_t> trusted = opts.trusted_server_uids;
  if (trusted.empty()) trusted = {0, effectiveUser()};
  if (std::find(trusted.begin(), trusted.end(), cred->uid) == trusted.end()) {
    ::close(fd);
    return base::Fail(errors::Errorf("{}: {} is served by uid {}", ErrUntrustedPipeServer, *path, cred->uid));
  }
  if (!setBlocking(fd)) {
    int err = errno;
    ::close(fd);
    return base::Fail(sysError("fcntl", *path, err));
  }
  return std::make_shared<PipeConn>(fd, *cred);
}

// ---- server ----

namespace {

// The runtime folder: created with the wanted mode, or an existing one that nobody else can
// change (else another user could swap our socket for theirs).
Error prepareFolder(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return sysError("stat", dir, errno);
    if (Error e = base::MkdirAll(dir, mode)) return e;
    if (lstat(dir.c_str(), &st) != 0) return sysError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) return errors::Errorf("pipe runtime folder {} is not a folder", dir);
  if (st.st_uid != geteuid()) {
    return errors::Errorf("pipe runtime folder {} belongs to uid {}, not {}", dir, st.st_uid, geteuid());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errors::Errorf("pipe runtime folder {} is writable by other users", dir);
  }
  return {};
}

// Removes a socket file that nobody listens on any more. A live socket or anything that is
// not a socket stays.
Error clearStale(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return sysError("stat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return errors::Errorf("{} exists and is not a socket", path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket", path, errno);
  sockaddr_un addr;
  fillAddr(path, addr);
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
    return errors::Errorf("pipe {} is already served", path);
  }
  if (err != ECONNREFUSED) return sysError("connect", path, err);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("unlink", path, errno);
  return {};
}

}  // namespace

PipeListener::PipeListener(int fd, int wake_read, int wake_write, std::string path, ListenOptions opts,
                           dev_t file_dev, ino_t file_ino)
    : fd_(fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      path_(std::move(path)),
      opts_(std::move(opts)),
      file_dev_(file_dev),
      file_ino_(file_ino) {}

PipeListener::~PipeListener() {
  Close();
  ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

Result<std::unique_ptr<PipeListener>> PipeListener::Listen(std::string_view name, ListenOptions opts) {
  auto path = PipeSocketPath(name);
  if (!path) return base::Fail(path.error());
  std::string dir = path->substr(0, path->rfind('/'));
  if (dir.empty()) dir = "/";
  mode_t dir_mode = opts.allow_other_users ? 0755 : 0700;
  mode_t sock_mode = opts.allow_other_users ? 0666 : 0600;
  if (Error e = prepareFolder(dir, dir_mode)) return base::Fail(e);
  if (Error e = clearStale(*path)) return base::Fail(e);

  // Non-blocking: a client that gives up between the wake-up and accept must not block the
  // accepting thread (or an event loop) until the next one arrives.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(sysError("socket", *path, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    return base::Fail(std::move(e));
  };
  sockaddr_un addr;
  fillAddr(*path, addr);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(sysError("bind", *path, errno));
  }
  // The mode is fixed before listen: until then no client can connect, whatever the umask
  // let bind create.
  struct stat file {};
  if (chmod(path->c_str(), sock_mode) != 0 || lstat(path->c_str(), &file) != 0) {
    Error e = sysError("chmod", *path, errno);
    unlink(path->c_str());
    return fail(e);
  }
  ApplyPipeBuffers(fd);
  if (listen(fd, SOMAXCONN) != 0) {
    Error e = sysError("listen", *path, errno);
    unlink(path->c_str());
    return fail(e);
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error e = sysError("pipe", *path, errno);
    unlink(path->c_str());
    return fail(e);
  }
  return std::unique_ptr<PipeListener>(new PipeListener(fd, wake[0], wake[1], *path, std::move(opts), file.st_dev, file.st_ino));
}

Result<std::shared_ptr<PipeConn>> PipeListener::Accept() {
  while (true) {
    if (closed_.load()) return base::Fail(ErrListenerClosed);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("poll", path_, errno));
    }
    if (closed_.load() || (p[1].revents & POLLIN) != 0) return base::Fail(ErrListenerClosed);
    if ((p[0].revents & POLLIN) == 0) continue;
    bool refused = false;
    // A thread serving the connection may leave answers queued; the pipe bounds them.
    auto c = acceptOne(refused, true);
    if (!c || *c) return c;
  }
}

Result<std::shared_ptr<PipeConn>> PipeListener::TryAccept() {
  while (true) {
    if (closed_.load()) return base::Fail(ErrListenerClosed);
    bool refused = false;
    auto c = acceptOne(refused, false);
    // A refused client may have the next one behind it; only an empty queue ends here.
    if (!c || *c || !refused) return c;
  }
}

Result<std::shared_ptr<PipeConn>> PipeListener::acceptOne(bool& refused, bool buffers) {
  int c;
  do {
    c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) {
    int err = errno;
    // A client that gave up between the wake-up and accept is not the listener's failure.
    if (err == ECONNABORTED) refused = true;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) return std::shared_ptr<PipeConn>();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return base::Fail(ErrAcceptOutOfResources);
    return base::Fail(sysError("accept", path_, err));
  }
  if (buffers) ApplyPipeBuffers(c);
  // Only a server that admits by credentials needs them now; the connection learns them when
  // asked otherwise.
  if (!opts_.admit) return std::make_shared<PipeConn>(c);
  auto cred = peerCred(c);
  if (!cred || !opts_.admit(*cred)) {
    ::close(c);
    refused = true;
    return std::shared_ptr<PipeConn>();
  }
  return std::make_shared<PipeConn>(c, *cred);
}

LoginUsers ReadLoginUsers(const std::string& login_defs) {
  LoginUsers users;
  auto text = base::ReadFile(login_defs);
  if (!text) return users;
  auto number = [](const std::string& v) -> std::optional<uid_t> {
    if (v.empty() || v.size() > 10 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    if (n >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(n);
  };
  LoginUsers found = users;
  for (const std::string& line : base::Split(*text, "\n")) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() < 2 || f[0].starts_with("#")) continue;
    if (f[0] == "UID_MIN") {
      if (auto n = number(f[1])) found.min = *n;
    } else if (f[0] == "UID_MAX") {
      if (auto n = number(f[1])) found.max = *n;
    }
  }
  // A range that admits root's neighbours or nobody at all is a broken file, not a policy.
  if (found.min == 0 || found.min > found.max) return users;
  return found;
}

void PipeListener::Close() {
  std::lock_guard lk(close_mu_);
  if (closed_.exchange(true)) return;
  char b = 1;
  (void)!write(wake_write_, &b, 1);
  // Remove the socket file only while it is still ours: a newer server may have replaced it.
  struct stat now {};
  if (lstat(path_.c_str(), &now) == 0 && now.st_dev == file_dev_ && now.st_ino == file_ino_) {
    unlink(path_.c_str());
  }
}

}  // namespace ormel::platform
