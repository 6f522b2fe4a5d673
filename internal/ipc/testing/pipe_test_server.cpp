/*
 * Runs the pipe server on its own thread around a handler function, under a context the object
 * owns. Start returns once the server reports listening, or fails with what Serve returned. Close
 * cancels the context and joins the thread.
 */
#include "internal/ipc/testing/pipe_test_server.h"

namespace ormel::ipc::testing {

PipeTestServer::PipeTestServer(std::string name) : name_(std::move(name)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

base::Result<std::unique_ptr<PipeTestServer>> PipeTestServer::Start(std::string name, HandlerFunc handler,
                                                                    platform::ListenOptions opts) {
  // The name is copied here because the parameter is moved into the server below.
  std::unique_ptr<PipeTestServer> s(new PipeTestServer(name));
  NamedPipeServer server;
  server.PipeName = std::move(name);
  server.Handler = std::make_shared<FuncHandler>(std::move(handler));
  server.Listen = std::move(opts);
  server.Stats = s->stats_;
  base::Signal listening, ended;
  server.OnListening = [listening](const std::string&) { listening.Fire(); };
  s->thread_ = std::thread([p = s.get(), server = std::move(server), ended] {
    base::Error e = server.Serve(p->ctx_);
    {
      std::lock_guard lk(p->mu_);
      p->result_ = e;
    }
    ended.Fire();
  });
  // Both signals may have fired by now; a server that did listen counts as started even if it has
  // ended since.
  if (base::Signal::WaitAny({listening, ended}) == 1 && !listening.Fired()) {
    s->Close();
    base::Error e = s->Result();
    return base::Fail(e ? e : base::errors::New("pipe test server ended before listening"));
  }
  return s;
}

PipeTestServer::~PipeTestServer() { Close(); }

void PipeTestServer::Close() {
  std::call_once(closed_, [this] {
    // Serve runs under this context, so cancelling must come before the join or the join could
    // wait forever.
    cancel_();
    if (thread_.joinable()) thread_.join();
  });
}

base::Error PipeTestServer::Result() const {
  std::lock_guard lk(mu_);
  return result_;
}

}  // namespace ormel::ipc::testing
