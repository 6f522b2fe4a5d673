// One served pipe connection: JSONLineServer's rules on the server's event loop.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <asio.hpp>

#include "internal/ipc/line_server.h"
#include "internal/ipc/pipe_serving.h"

namespace ormel::ipc {

namespace errors = base::errors;

namespace {

using Socket = asio::local::stream_protocol::socket;

base::Error fromAsio(std::string_view op, const asio::error_code& ec) {
  return errors::New(fmt::format("{} pipe: {}", op, ec.message()));
}

// Everything here runs on the event loop, except the handler call itself, which runs on a
// pool thread and comes back with its response line through the loop.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Handler* handler, PipeServing& on, Socket sock, const base::Context& parent,
             std::function<void(base::Error)> done)
      : handler_(handler), on_(on), sock_(std::move(sock)), done_(std::move(done)) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
  }

  void start() {
    id_ = on_.track([weak = weak_from_this()](base::Error why) {
      if (auto self = weak.lock()) self->finish(std::move(why));
    });
    if (base::Error e = ctx_.Err()) return finish(e);
    read();
  }

  void finish(base::Error result) {
    if (closed_) return;
    closed_ = true;
    on_.untrack(id_);
    // Ends the handler's context first: a call in progress learns at once that nobody waits.
    cancel_();
    // A handler thread may be writing its answer straight to the socket: it is closed once the
    // call is back.
    if (!calling_) closeSocket();
    auto done = std::move(done_);
    if (done) done(std::move(result));
  }

 private:
  // Reads on while a request is handled too, so that a client leaving is seen at once; but
  // never more than one line's worth ahead, so a client cannot make the server hold more.
  // The wait costs no system call (the socket is already in the loop's epoll set); the read
  // follows once there is something to read.
  void read() {
    if (reading_ || eof_ || closed_ || lines_.Buffered() >= kMaxLineBytes) return;
    reading_ = true;
    sock_.async_wait(Socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) return self->finish(fromAsio("read", ec));
      self->readNow();
    });
  }

  void readNow() {
    asio::error_code ec;
    size_t n = sock_.read_some(asio::buffer(buf_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return read();
    if (n > 0) {
      if (on_.stats) on_.stats->bytes_received.fetch_add(n, std::memory_order_relaxed);
      lines_.Append(std::string_view(buf_.data(), n));
    }
    if (ec == asio::error::eof) {
      eof_ = true;
      lines_.Finish();
      // With nothing left to answer the connection simply ends. Otherwise a client that only
      // shut its sending side down still reads its answers; one that closed its end is gone,
      // and so is every reason to go on with its requests.
      if (!busy_ && lines_.Buffered() == 0) return finish({});
      if (peerClosed()) {
        cancel_();
        return finish(ctx_.Err());
      }
    } else if (ec) {
      return finish(fromAsio("read", ec));
    }
    if (!busy_) pump();
    read();
  }

  // Nobody else holds the descriptor (a call out defers this), so closing it is enough.
  void closeSocket() {
    asio::error_code ignored;
    sock_.close(ignored);
  }

  // On the handler's thread: as much of line as the socket takes without waiting. The loop
  // does not close the socket while a call is out, so the descriptor is this connection's.
  // -1 when the socket failed.
  ssize_t sendNow(const std::string& line) {
    size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::send(sock_.native_handle(), line.data() + sent, line.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    return static_cast<ssize_t>(sent);
  }

  // Back on the loop after a call: the rest of its answer, if the socket did not take it all.
  void answered(std::string line, ssize_t sent) {
    calling_ = false;
    if (closed_) return closeSocket();
    if (base::Error e = ctx_.Err()) return finish(e);
    if (sent < 0) return finish(errors::New("write pipe: connection lost"));
    if (static_cast<size_t>(sent) == line.size()) return afterWrite();
    write(line.substr(static_cast<size_t>(sent)));
  }

  bool peerClosed() {
    pollfd p{sock_.native_handle(), POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  // Takes the next line when no request is in progress.
  void pump() {
    auto line = lines_.Next();
    if (!line) return finish(line.error());  // too long: unanswered
    if (!*line) {
      if (eof_) finish({});
      return;
    }
    if (base::Error e = ctx_.Err()) return finish(e);
    auto req = DecodeRequestLine(**line);
    busy_ = true;
    if (!req) return write(JSONLineServer::badJSON(req.error()));
    // The hand-off holds the connection and the loop until the answer is written as far as
    // the socket takes it at once and the rest handed to the loop; the call itself needs
    // neither beyond it. Writing from the handler's thread saves the client a thread switch.
    auto resp = std::make_shared<std::string>();
    calling_ = true;
    bool started = on_.pool.Run(
        [c = this, req = std::move(*req), resp] { *resp = JSONLineServer::respond(c->handler_, c->ctx_, req); },
        [self = shared_from_this(), resp, guard = asio::make_work_guard(on_.io)]() mutable {
          // Nothing more for a client that left or a server that stops.
          ssize_t sent = self->ctx_.Err() ? 0 : self->sendNow(*resp);
          asio::io_context& io = self->on_.io;
          // The connection's last reference goes back to the loop, which owns its socket.
          asio::post(io, [self = std::move(self), resp = std::move(resp), sent]() mutable {
            self->answered(std::move(*resp), sent);
          });
          guard.reset();
        });
    if (!started) {
      calling_ = false;
      finish(errors::New("no thread for the request"));
    }
  }

  void write(std::string line) {
    if (closed_) return;
    out_ = std::move(line);
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->finish(fromAsio("write", ec));
      self->afterWrite();
    });
  }

  void afterWrite() {
    busy_ = false;
    if (base::Error e = ctx_.Err()) return finish(e);
    pump();
    read();
  }

  Handler* handler_;
  PipeServing& on_;
  Socket sock_;
  std::function<void(base::Error)> done_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  LineReader lines_;
  std::array<char, 16384> buf_;
  std::string out_;
  bool reading_ = false;
  bool eof_ = false;
  bool busy_ = false;     // a line is being answered
  bool calling_ = false;  // its handler call is out on a pool thread
  bool closed_ = false;
  uint64_t id_ = 0;
};

}  // namespace

void JSONLineServer::serveConnection(Handler* handler, const base::Context& ctx,
                                     std::shared_ptr<platform::PipeConn> conn, PipeServing& on,
                                     std::function<void(base::Error)> done) const {
  if (handler == nullptr) {
    conn->Close();
    if (done) done(ErrMissingHandler);
    return;
  }
  int fd = conn->ReleaseHandle();
  asio::error_code ec;
  Socket sock(on.io);
  if (fd >= 0) sock.assign(asio::local::stream_protocol(), fd, ec);
  // Reads are made once the loop says there is data; one that finds none must not wait.
  if (fd >= 0 && !ec) sock.non_blocking(true, ec);
  if (fd < 0 || ec) {
    if (fd >= 0) ::close(fd);
    if (done) done(fd < 0 ? errors::New("pipe connection already closed") : fromAsio("serve", ec));
    return;
  }
  auto c = std::make_shared<Connection>(handler, on, std::move(sock), ctx, std::move(done));
  c->start();
}

}  // namespace ormel::ipc
