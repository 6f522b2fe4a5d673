#pragma once
// The service's pipe server (NamedPipeServer) around a function, for tests and benchmarks:
// started on a thread of its own, listening when Start returns, stopped by Close.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/named_pipe_server.h"
#include "internal/ipc/protocol.h"
#include "internal/platform/pipe.h"

namespace ormel::ipc::testing {

// Answers one request; an error becomes a handler_error response. ctx ends when the client
// leaves or the server closes.
using HandlerFunc = ipc::HandlerFunc;

class PipeTestServer {
 public:
  // Listens on pipe name (an absolute socket path or "\\.\pipe\<name>").
  static base::Result<std::unique_ptr<PipeTestServer>> Start(std::string name, HandlerFunc handler,
                                                             platform::ListenOptions opts = {});
  ~PipeTestServer();

  // Stops accepting, ends every open connection and handler context, and waits for them.
  void Close();
  // What Serve returned; empty until Close.
  base::Error Result() const;

  const std::string& Name() const { return name_; }
  // Request bytes received over all connections so far.
  size_t BytesReceived() const { return stats_->bytes_received.load(); }
  size_t Connections() const { return stats_->accepted.load(); }
  size_t OpenConnections() const { return stats_->open.load(); }

 private:
  PipeTestServer(std::string name);

  std::string name_;
  std::shared_ptr<PipeServerStats> stats_ = std::make_shared<PipeServerStats>();
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  mutable std::mutex mu_;
  base::Error result_;
  std::once_flag closed_;
};

}  // namespace ormel::ipc::testing
