#pragma once
// A minimal service-pipe server for tests and benchmarks: a real socket listener whose
// connections are read line by line with the protocol's framing and answered by a function.
// It stands in for the service's own server, which is not part of this package.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/ipc/protocol.h"
#include "internal/platform/pipe.h"

namespace ormel::ipc::testing {

// Answers one request; an error becomes a handler_error response. ctx ends when the server
// closes.
using HandlerFunc = std::function<base::Result<Response>(const base::Context& ctx, const Request& req)>;

class PipeTestServer {
 public:
  // Listens on pipe name (an absolute socket path or "\\.\pipe\<name>").
  static base::Result<std::unique_ptr<PipeTestServer>> Start(std::string name, HandlerFunc handler,
                                                             platform::ListenOptions opts = {});
  ~PipeTestServer();

  // Stops accepting, ends every open connection and handler context, and waits for them.
  void Close();

  const std::string& Name() const { return name_; }
  // Request bytes received over all connections so far.
  size_t BytesReceived() const { return received_.load(); }
  size_t Connections() const { return connections_.load(); }

 private:
  PipeTestServer(std::string name, HandlerFunc handler, std::unique_ptr<platform::PipeListener> listener);
  void acceptLoop();
  void serve(const std::shared_ptr<platform::PipeConn>& conn);

  std::string name_;
  HandlerFunc handler_;
  std::unique_ptr<platform::PipeListener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::set<std::shared_ptr<platform::PipeConn>> open_;
  std::atomic<size_t> received_{0};
  std::atomic<size_t> connections_{0};
  base::TaskGroup tasks_;
  std::once_flag closed_;
};

}  // namespace ormel::ipc::testing
