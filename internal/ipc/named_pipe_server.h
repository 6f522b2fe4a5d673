#pragma once
// The service pipe's server: a listener on the pipe whose every connection is served by
// JSONLineServer. All connections share one event loop, so a client that connects and sends
// nothing costs a socket and a small buffer, no thread. A handler call runs on the loop thread
// that read its line, and the loop gains a thread whenever a call would leave it none, so
// calls on different connections run at once (pipe_serving.h).

#include <atomic>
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
};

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

  // Serves until ctx ends, then closes the listener and every connection, waits for the
  // handler calls in progress (their contexts have ended) and returns ctx's error.
  // ErrMissingHandler without a handler (nothing listens); a failure to create the listener
  // or to accept is returned as it is.
  base::Error Serve(const base::Context& ctx) const;

  std::string pipeName() const;
};

}  // namespace ormel::ipc
