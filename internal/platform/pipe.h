#pragma once
// The service pipe.
//
// Windows: the local named pipe "\\.\pipe\ormel-service" in byte mode, 65,536-byte input
// and output buffers, unlimited instances, remote clients refused, and a protected security
// descriptor granting full access to LocalSystem and Administrators and read/write to
// interactive users. Clients open it with the anonymous impersonation level and retry every
// 10 ms while all instances are busy.
//
// Linux stand-in: a Unix-domain stream socket in the runtime folder (/run/ormel, or
// $ORMEL_RUNTIME_DIR), one socket file per pipe name, 65,536-byte server send buffers
// (ApplyPipeBuffers). A client learns who serves the socket from SO_PEERCRED and refuses to
// send anything to a server that is not the service's user (root) or itself (a test-mode
// server), so a request, which may carry credentials, never reaches a process that squats on
// the socket path. The server learns each client's credentials the same way, when it asks.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace ormel::platform {

inline constexpr std::string_view kDefaultPipeName = R"(\\.\pipe\ormel-service)";
// Bytes of each direction's buffer.
inline constexpr int kPipeBufferSize = 65536;

// The socket folder: $ORMEL_RUNTIME_DIR when set and not empty, else "/run/ormel".
std::string PipeRuntimeDir();

// The socket path of a pipe name. An empty name is the default pipe; a name
// "\\.\pipe\<base>" is "<runtime folder>/<base>.sock"; an absolute path is used as it is
// (private sockets of tests and the demo). A base that is empty, "." or "..", or holds "/",
// "\" or NUL is refused, as is a path too long for a socket address.
base::Result<std::string> PipeSocketPath(std::string_view name);

// The server is not who the client expects; nothing was sent to it.
extern const base::Error ErrUntrustedPipeServer;

// Credentials of the process at the other end of a connection.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Gives a server's connection the pipe's buffer size. Accept does it; a server that serves
// TryAccept's connections itself does it once a connection may have answers waiting unread
// (its first answer goes into an empty buffer, so a client that asks once never needs it).
void ApplyPipeBuffers(int fd);

// One connected pipe instance. Read, Write and Close belong to the task that owns the
// connection; Interrupt may be called from any thread at any time (it is how the end of a
// context unblocks a pending read or write).
class PipeConn {
 public:
  PipeConn(int fd, PeerCred peer);
  // The peer is learnt when first asked for.
  explicit PipeConn(int fd);
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // Up to buf.size() bytes; 0 at the end of the stream.
  base::Result<size_t> Read(std::span<char> buf);
  // All of data, or an error.
  base::Error Write(std::string_view data);
  // Shuts both directions down: blocked and later reads and writes return at once.
  void Interrupt();
  // Interrupts and releases the connection; idempotent.
  void Close();
  // Hands the descriptor over to a caller that serves it another way (an event loop); the
  // connection is then closed without touching it. -1 once closed or released.
  int ReleaseHandle();

  // Unknown (the defaults) when it was not learnt before the connection was closed or released.
  PeerCred Peer() const;

 private:
  mutable std::mutex mu_;  // guards fd_ against Interrupt racing Close
  int fd_;
  int busy_ = 0;  // reads and writes in progress
  mutable std::optional<PeerCred> peer_;
};

struct DialOptions {
  // Users whose server the client accepts; empty means the defaults: root, the service's
  // user, and the caller's own effective user, for a test-mode server.
  std::vector<uid_t> trusted_server_uids;
};

// Opens a connection to the pipe under ctx. While the server's backlog is full, tries again
// every 10 ms until ctx ends (then ctx's error). A missing socket or a refused connection
// fails at once. A server of an untrusted user fails with ErrUntrustedPipeServer.
base::Result<std::shared_ptr<PipeConn>> DialPipe(const base::Context& ctx, std::string_view name,
                                                 const DialOptions& opts = {});

struct ListenOptions {
  // Let users other than the server's own connect (the service serving interactive users):
  // folder 0755 and socket 0666. Off (a test-mode server): folder 0700 and socket 0600.
  bool allow_other_users = false;
  // Called with each client's credentials; a connection it refuses is closed at once and
  // Accept goes on waiting. None admits every client the socket's mode lets in.
  std::function<bool(const PeerCred&)> admit;
};

// The users allowed on the service's pipe (the Windows pipe's interactive users, SYSTEM and
// Administrators): root and the login accounts, whose uids lie in UID_MIN..UID_MAX of
// login_defs (1000..60000 where it names none or cannot be read). System accounts (daemons,
// services, nobody) are refused. The range is read once, here.
struct LoginUsers {
  uid_t min = 1000;
  uid_t max = 60000;
  bool operator()(const PeerCred& peer) const { return peer.uid == 0 || (peer.uid >= min && peer.uid <= max); }
};
LoginUsers ReadLoginUsers(const std::string& login_defs = "/etc/login.defs");

// The server's end: the socket bound and listening until Close.
class PipeListener {
 public:
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Creates the runtime folder when missing (an existing one must belong to this user and be
  // writable by no one else), replaces a stale socket file (never a live one or a non-socket)
  // and listens.
  static base::Result<std::unique_ptr<PipeListener>> Listen(std::string_view name,
                                                            ListenOptions opts = {});

  // The next admitted connection; blocks until one arrives or Close is called (then an error
  // for which IsListenerClosed is true).
  base::Result<std::shared_ptr<PipeConn>> Accept();
  // The next admitted connection already waiting, without blocking: nullptr when none is.
  // For an event loop that waits on NativeHandle becoming readable; its buffers are the
  // caller's (ApplyPipeBuffers).
  base::Result<std::shared_ptr<PipeConn>> TryAccept();
  // The listening socket, to wait on for readability; it stays the listener's.
  int NativeHandle() const { return fd_; }
  // Stops listening, wakes a blocked Accept and removes the socket file. Safe from any thread.
  void Close();

  const std::string& Path() const { return path_; }

 private:
  PipeListener(int fd, int wake_read, int wake_write, std::string path, ListenOptions opts, dev_t file_dev,
               ino_t file_ino);
  // One accept on the non-blocking socket: a connection (with the pipe's buffers when buffers
  // is set), nullptr when none is waiting or one was refused (then refused is set), or the
  // listener's failure.
  base::Result<std::shared_ptr<PipeConn>> acceptOne(bool& refused, bool buffers);

  int fd_;
  int wake_read_;
  int wake_write_;
  std::string path_;
  ListenOptions opts_;
  dev_t file_dev_;
  ino_t file_ino_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
};

// Accept's error once the listener is closed.
extern const base::Error ErrListenerClosed;
// Accept's error while the process or the machine has no descriptor or buffer to spare. It is
// made in advance: a moment without descriptors is no moment to build an error, nor to start the
// sanitizers' own checks that need them.
extern const base::Error ErrAcceptOutOfResources;

}  // namespace ormel::platform
