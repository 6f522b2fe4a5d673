#pragma once
// The service pipe's server: a listener on the pipe whose every connection is served by
// JSONLineServer. Connections are spread over a few event loops with a thread each, so a
// client that connects and sends nothing costs a socket and a small buffer, no thread. A
// handler call runs on the loop thread that read its line, and a loop gains a thread whenever
// a call there stays blocked, so calls on different connections run at once (pipe_serving.h).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/ipc/handler.h"
#include "internal/platform/pipe.h"

namespace ormel::ipc {

// What a server has done so far, for those who watch it (tests, benchmarks).
struct PipeServerStats {
  std::atomic<size_t> accepted{0};        // connections admitted
  std::atomic<size_t> open{0};            // connections being served now
  std::atomic<size_t> bytes_received{0};  // request bytes over all connections
  std::atomic<size_t> accept_pauses{0};   // accepts put off for want of descriptors or memory
};

// A connection over its user's bounds is answered with one "busy" failure carrying one of
// these, then closed.
extern const base::Error ErrTooManyConnections;  // "too many connections from this user"
extern const base::Error ErrTooMuchBuffered;     // "too many unanswered bytes from this user"

// What one peer user may hold at once. The desktop program opens a connection per request, so
// a user near these bounds is not the desktop program.
inline constexpr size_t kMaxConnectionsPerUser = 1024;
inline constexpr size_t kMaxBufferedBytesPerUser = 4 << 20;

// How long the server waits to accept again after running out of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptPause{250};

struct NamedPipeServer {
  // Empty: the service's pipe.
  std::string PipeName;
  std::shared_ptr<ipc::Handler> Handler;
  // Who may connect: by default the server's own user only (the test modes); the service
  // sets allow_other_users, the access the interactive user's desktop program needs.
  platform::ListenOptions Listen;
  // Called once the pipe is listening, with its socket path, before the first accept.
  std::function<void(const std::string& path)> OnListening;
  // Counters to keep up to date; none when empty.
  std::shared_ptr<PipeServerStats> Stats;
  // Bounds per peer user (by its uid): connections at once, and bytes of unfinished lines
  // held for it. The excess is refused with ErrTooManyConnections or ErrTooMuchBuffered.
  size_t MaxConnectionsPerUser = kMaxConnectionsPerUser;
  size_t MaxBufferedBytesPerUser = kMaxBufferedBytesPerUser;

  // Serves until ctx ends, then closes the listener and every connection, waits for the
  // handler calls in progress (their contexts have ended) and returns ctx's error.
  // ErrMissingHandler without a handler (nothing listens); a failure to create the listener
  // or to accept is returned as it is. Running out of descriptors or memory for a new
  // connection is no failure: the connections being served go on, and accepting begins again
  // after kAcceptPause.
  base::Error Serve(const base::Context& ctx) const;

  std::string pipeName() const;
};

}  // namespace ormel::ipc
