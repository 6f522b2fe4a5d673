#include "internal/ipc/named_pipe_server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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

// Not on a strand: while one loop thread serves the first line of a connection it accepted,
// which may take long, another accepts the next. The lock keeps the listener's wait and the
// stop apart.
class Acceptor {
 public:
  Acceptor(PipeServing& on, platform::PipeListener& listener, Handler* handler, const base::Context& ctx)
      : on_(on), listener_(listener), handler_(handler), ctx_(ctx), wait_(on.io()), pause_(on.io()) {}

  base::Error start() {
    int fd = ::dup(listener_.NativeHandle());
    if (fd < 0) return base::MakeOSError("dup", listener_.Path(), errno);
    asio::error_code ec;
    std::lock_guard lk(mu_);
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
    std::lock_guard lk(mu_);
    stopLocked(std::move(err));
  }

  // Once the loop has run out of work.
  const base::Error& result() const { return result_; }

 private:
  void stopLocked(base::Error err) {
    if (stopped_) return;
    stopped_ = true;
    result_ = std::move(err);
    asio::error_code ignored;
    wait_.close(ignored);
    pause_.cancel();
    listener_.Close();
    on_.CloseAll(result_);
  }

  void arm() {
    wait_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [this](const asio::error_code& ec) { acceptWaiting(ec); });
  }

  // One connection per wake-up: the wait is armed again either way, and the loop's epoll set,
  // edge-triggered, reports the listener at once while more clients wait. Draining the queue
  // instead would cost an accept that finds it empty on every wake-up.
  void acceptWaiting(const asio::error_code& ec) {
    std::shared_ptr<platform::PipeConn> conn;
    bool here = true;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      if (ec) return stopLocked(errors::New(fmt::format("accept on pipe {}: {}", listener_.Path(), ec.message())));
      auto c = listener_.TryAccept();
      if (!c && !ctx_.Err() && errors::Is(c.error(), platform::ErrAcceptOutOfResources)) {
        // Nothing is wrong with the listener or the connections being served: the client
        // waits in the listen queue until a descriptor is free again.
        if (on_.stats) on_.stats->accept_pauses.fetch_add(1);
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this](const asio::error_code& ec) {
          if (!ec) acceptWaiting({});
        });
        return;
      }
      if (!c) return stopLocked(ctx_.Err() ? ctx_.Err() : c.error());
      conn = std::move(*c);
      // With more clients waiting to be accepted, this one is served by its own loop, so
      // that this thread accepts the next at once; otherwise it is served here, without a
      // hand-over to another thread.
      here = !listenerReady();
      arm();
    }
    if (!conn) return;
    if (on_.stats) {
      on_.stats->accepted.fetch_add(1);
      on_.stats->open.fetch_add(1);
    }
    JSONLineServer().serveConnection(
        handler_, ctx_, std::move(conn), on_,
        [stats = on_.stats](base::Error) {
          if (stats) stats->open.fetch_sub(1);
        },
        here);
  }

  bool listenerReady() const {
    pollfd p{listener_.NativeHandle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  PipeServing& on_;
  platform::PipeListener& listener_;
  Handler* handler_;
  base::Context ctx_;
  std::mutex mu_;
  asio::posix::stream_descriptor wait_;
  asio::steady_timer pause_;
  bool stopped_ = false;
  base::Error result_;
};

}  // namespace

base::Error NamedPipeServer::Serve(const base::Context& ctx) const {
  if (!Handler) return ErrMissingHandler;
  auto listener = platform::PipeListener::Listen(pipeName(), Listen);
  if (!listener) return listener.error();
  if (OnListening) OnListening((*listener)->Path());

  PipeServing on(Stats.get(), {MaxConnectionsPerUser, MaxBufferedBytesPerUser});
  Acceptor acceptor(on, **listener, Handler.get(), ctx);
  if (base::Error e = acceptor.start()) {
    (*listener)->Close();
    return e;
  }
  auto stop = std::make_shared<StopRef>();
  stop->stop = [&acceptor, ctx, &on] { asio::post(on.io(), [&acceptor, ctx] { acceptor.stop(ctx.Err()); }); };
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
