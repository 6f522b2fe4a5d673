#include "internal/ipc/named_pipe_server.h"

#include <unistd.h>

#include <cerrno>

#include <asio.hpp>

#include "internal/base/files.h"

#include "internal/ipc/line_server.h"
#include "internal/ipc/pipe_serving.h"
#include "internal/ipc/protocol.h"

namespace ormel::ipc {

namespace errors = base::errors;

std::string NamedPipeServer::pipeName() const { return PipeName.empty() ? std::string(kDefaultPipeName) : PipeName; }

namespace {

// The stop as the end of ctx reaches it: a callback on the cancelling thread may still be
// running when Serve has finished, so the stop is withdrawn under the lock before the loop
// and the acceptor go.
struct StopRef {
  std::mutex mu;
  std::function<void()> stop;

  void fire() {
    std::lock_guard lk(mu);
    if (stop) stop();
  }
  void withdraw() {
    std::lock_guard lk(mu);
    stop = nullptr;
  }
};

class Acceptor {
 public:
  Acceptor(PipeServing& on, platform::PipeListener& listener, Handler* handler, const base::Context& ctx)
      : on_(on), strand_(asio::make_strand(on.io)), listener_(listener), handler_(handler), ctx_(ctx), wait_(strand_) {}

  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

  base::Error start() {
    int fd = ::dup(listener_.NativeHandle());
    if (fd < 0) return base::MakeOSError("dup", listener_.Path(), errno);
    asio::error_code ec;
    wait_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return errors::New(fmt::format("watch pipe listener: {}", ec.message()));
    }
    arm();
    return {};
  }

  // Ends serving: no more accepts, every connection closed. err is Serve's result.
  void stop(base::Error err) {
    if (stopped_) return;
    stopped_ = true;
    result_ = std::move(err);
    asio::error_code ignored;
    wait_.close(ignored);
    listener_.Close();
    on_.CloseAll(result_);
  }

  const base::Error& result() const { return result_; }

 private:
  void arm() {
    wait_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& ec) {
      if (stopped_) return;
      if (ec) return stop(errors::New(fmt::format("accept on pipe {}: {}", listener_.Path(), ec.message())));
      acceptWaiting();
    });
  }

  // One connection per wake-up: the wait is armed again either way, and the loop's epoll set,
  // edge-triggered, reports the listener at once while more clients wait. Draining the queue
  // instead would cost an accept that finds it empty on every wake-up.
  void acceptWaiting() {
    auto conn = listener_.TryAccept();
    if (!conn) return stop(ctx_.Err() ? ctx_.Err() : conn.error());
    if (*conn) {
      if (on_.stats) {
        on_.stats->accepted.fetch_add(1);
        on_.stats->open.fetch_add(1);
      }
      JSONLineServer().serveConnection(handler_, ctx_, std::move(*conn), on_, [stats = on_.stats](base::Error) {
        if (stats) stats->open.fetch_sub(1);
      });
    }
    arm();
  }

  PipeServing& on_;
  asio::strand<asio::io_context::executor_type> strand_;
  platform::PipeListener& listener_;
  Handler* handler_;
  base::Context ctx_;
  asio::posix::stream_descriptor wait_;
  bool stopped_ = false;
  base::Error result_;
};

}  // namespace

base::Error NamedPipeServer::Serve(const base::Context& ctx) const {
  if (!Handler) return ErrMissingHandler;
  auto listener = platform::PipeListener::Listen(pipeName(), Listen);
  if (!listener) return listener.error();
  if (OnListening) OnListening((*listener)->Path());

  PipeServing on(Stats.get());
  Acceptor acceptor(on, **listener, Handler.get(), ctx);
  if (base::Error e = acceptor.start()) {
    (*listener)->Close();
    return e;
  }
  auto stop = std::make_shared<StopRef>();
  stop->stop = [&acceptor, ctx] { asio::post(acceptor.strand(), [&acceptor, ctx] { acceptor.stop(ctx.Err()); }); };
  base::Signal done = ctx.Done();
  uint64_t sub = done.Subscribe([stop] { stop->fire(); });
  on.Run();
  // The loop ran out of work: stopped, every connection closed, every handler call back.
  done.Unsubscribe(sub);
  stop->withdraw();
  (*listener)->Close();
  return acceptor.result();
}

}  // namespace ormel::ipc
