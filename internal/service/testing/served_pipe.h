#pragma once
// A tunnel handler served on a pipe of the test's own, as the desktop program and the console
// tool reach the service, from construction until the object goes.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/ipc/named_pipe_server.h"

namespace ormel::service::testing {

class ServedPipe {
 public:
  ServedPipe(ipc::Handler& handler, std::string pipe_name) {
    server_.PipeName = std::move(pipe_name);
    server_.Handler = std::shared_ptr<ipc::Handler>(&handler, [](ipc::Handler*) {});
    base::Signal listening;
    server_.OnListening = [listening](const std::string&) { listening.Fire(); };
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop_ = std::move(cancel);
    // A server that cannot listen returns at once: the wait ends with it.
    serving_ = std::thread([this, ctx = ctx, listening] {
      (void)server_.Serve(ctx);
      listening.Fire();
    });
    listening.Wait();
  }
  ~ServedPipe() {
    stop_();
    serving_.join();
  }
  ServedPipe(const ServedPipe&) = delete;
  ServedPipe& operator=(const ServedPipe&) = delete;

  const std::string& name() const { return server_.PipeName; }

 private:
  ipc::NamedPipeServer server_;
  std::function<void()> stop_;
  std::thread serving_;
};

}  // namespace ormel::service::testing
