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

const base::Error ErrTooManyConnections = errors::New("too many connections from this user");
const base::Error ErrTooMuchBuffered = errors::New("too many unanswered bytes from this user");

namespace {

using Socket = asio::local::stream_protocol::socket;
using Strand = asio::strand<asio::io_context::executor_type>;

base::Error fromAsio(std::string_view op, const asio::error_code& ec) {
  return errors::New(fmt::format("{} pipe: {}", op, ec.message()));
}

// Everything runs on the connection's strand, the handler call included (it holds the strand
// while it runs), once the first pass on the accepting thread is over; only the watch that
// notices the client leaving during a call runs beside it.
class Connection : public std::enable_shared_from_this<Connection>, public PipeServing::CallWatch {
 public:
  Connection(Handler* handler, PipeServing& on, PipeServing::Shard& shard, Socket sock, uid_t peer,
             const base::Context& parent, std::function<void(base::Error)> done)
      : handler_(handler),
        on_(on),
        shard_(shard),
        strand_(asio::make_strand(shard.io)),
        sock_(std::move(sock)),
        done_(std::move(done)),
        peer_(peer) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    fd_ = sock_.native_handle();
    PipeServing::Join(shard_);
  }
  ~Connection() {
    if (!closed_) PipeServing::Leave(shard_);
  }

  // On the accepting loop thread; accepting (the shard whose account holds that thread) is
  // null when the connection is better served by its own shard from the start.
  void start(PipeServing::Shard* accepting) {
    use_ = on_.AdmitPeer(peer_);
    if (!use_) return refuse(ErrTooManyConnections);
    base::Error closing;
    if (on_.Closing(closing)) return finish(closing);
    if (base::Error e = ctx_.Err()) return finish(e);
    if (accepting == nullptr) return handOver([self = shared_from_this()] { self->readNow(); });
    // The request has usually come with the connection: it is read and answered on this
    // thread, without a round through a loop's queue, before anything else knows the
    // connection. It is registered for closing, and goes to its own shard, only once it waits.
    callShard_ = accepting;
    firstPass_ = true;
    readNow();
  }

  // The end of the first pass: from here on the connection runs on its own shard's strand,
  // where next runs, and a server that closes reaches it.
  template <class F>
  void handOver(F next) {
    firstPass_ = false;
    callShard_ = &shard_;
    base::Error closing;
    id_ = on_.Track(
        [weak = weak_from_this()](base::Error why) {
          if (auto self = weak.lock()) {
            asio::post(self->strand_, [self, why = std::move(why)]() mutable { self->finish(std::move(why)); });
          }
        },
        closing);
    if (id_ == 0) return finish(closing);
    asio::post(strand_, std::move(next));
  }

 private:
  void finish(base::Error result) {
    if (closed_) return;
    closed_ = true;
    PipeServing::Leave(shard_);
    on_.Untrack(id_);
    if (use_) on_.LeavePeer(peer_, *use_, charged_);
    charged_ = 0;
    cancel_();
    {
      // The watch may be looking at the descriptor right now.
      std::lock_guard lk(watchMu_);
      fd_ = -1;
      asio::error_code ignored;
      sock_.close(ignored);
    }
    auto done = std::move(done_);
    if (done) done(std::move(result));
  }

  // Waits until the socket holds more, then reads it. Never more than one line's worth is
  // held unread, so a client cannot make the server hold more.
  //
  // Until a first answer the wait is a bare one and the read the connection's own: most
  // connections carry one request, and a descriptor that stays as accepted costs no system
  // call to change it. A connection that asks again is read by the loop itself: a wait re-arms
  // the descriptor in the loop's epoll set every time, a read only tries the socket first.
  void read() {
    if (firstPass_ && !closed_) return handOver([self = shared_from_this()] { self->read(); });
    if (eof_ || closed_ || lines_.Buffered() >= kMaxLineBytes) return;
    // Answered lines are no longer held for the peer.
    if (!charge()) return;
    if (answered_ == 0) {
      sock_.async_wait(Socket::wait_read,
                       asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
                         if (self->closed_) return;
                         if (ec) return self->finish(fromAsio("read", ec));
                         self->readNow();
                       }));
      return;
    }
    sock_.async_read_some(asio::buffer(buf_), asio::bind_executor(strand_, [self = shared_from_this()](
                                                                                const asio::error_code& ec, size_t n) {
                            if (self->closed_) return;
                            self->received(ec, n);
                          }));
  }

  // What the socket holds now; waits for more when it holds nothing.
  void readNow() {
    if (closed_) return;
    while (true) {
      ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n > 0) return received({}, static_cast<size_t>(n));
      if (n == 0) return received(asio::error::eof, 0);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return read();
      return received(asio::error_code(errno, asio::system_category()), 0);
    }
  }

  void received(const asio::error_code& ec, size_t n) {
    if (n > 0) {
      lines_.Append(std::string_view(buf_.data(), n));
      const bool charged = charge();
      // Counted after the charge, so a watcher that sees the bytes also sees them charged.
      if (on_.stats) on_.stats->bytes_received.fetch_add(n, std::memory_order_relaxed);
      if (!charged) return;
    }
    if (ec == asio::error::eof) {
      eof_ = true;
      lines_.Finish();
      // With nothing left to answer the connection simply ends. Otherwise a client that only
      // shut its sending side down still reads its answers; one that closed its end is gone,
      // and so is every reason to go on with its requests.
      if (lines_.Buffered() == 0) return finish({});
      if (peerClosed(fd_)) return finish(base::Canceled);
    } else if (ec) {
      return finish(fromAsio("read", ec));
    }
    serve();
  }

  // Brings what the peer user is charged for up to what the connection holds; a user past
  // the bound is refused on this connection, which then closes.
  bool charge() {
    const size_t now = lines_.Buffered();
    if (now == charged_) return true;
    if (!on_.ChargePeer(*use_, charged_, now)) {
      refuse(ErrTooMuchBuffered);
      return false;
    }
    charged_ = now;
    return true;
  }

  // One failure line with an empty id, written only if the socket takes it at once, then the
  // end of the connection.
  void refuse(const base::Error& why) {
    const std::string line = EncodeResponseLine(Failure("", code::Busy, why));
    size_t sent = 0;
    if (sock_.is_open()) (void)sendNow(line, sent);
    finish(why);
  }

  static bool peerClosed(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  // Answers the complete lines held, one after another, then waits for more.
  void serve() {
    while (!closed_) {
      auto line = lines_.Next();
      if (!line) return finish(line.error());  // too long: unanswered
      if (!*line) {
        if (eof_) return finish({});
        return read();
      }
      if (base::Error e = ctx_.Err()) return finish(e);
      std::string resp;
      if (auto req = DecodeRequestLine(**line)) {
        resp = call(*req);
        // A client that left, or a server that stops, gets nothing more.
        if (base::Error e = ctx_.Err()) return finish(e);
      } else {
        resp = JSONLineServer::badJSON(req.error());
      }
      // The buffer bound matters once answers can pile up unread behind the first one.
      if (answered_++ == 1) platform::ApplyPipeBuffers(fd_);
      size_t sent = 0;
      if (!sendNow(resp, sent)) return finish(errors::New("write pipe: connection lost"));
      if (sent < resp.size()) return writeRest(resp.substr(sent));
    }
  }

  std::string call(const Request& req) {
    setInCall(true);
    on_.EnterCall(*callShard_, this);
    std::string resp = JSONLineServer::respond(handler_, ctx_, req);
    on_.LeaveCall(*callShard_, this);
    setInCall(false);
    return resp;
  }

  void setInCall(bool in) {
    std::lock_guard lk(watchMu_);
    inCall_ = in;
  }

  // While a call runs the strand is held, so the client's leaving is noticed here: it ends
  // the call's context and nothing else. One watch per call, armed by the watchdog while the
  // call runs (nothing on the strand touches the socket meanwhile); a client that sends more
  // instead of leaving ends the watch, as the next line is read only after the answer. The
  // loop may report the socket readable for the request read before the call (that report
  // comes late when every loop thread is in a call): with nothing to read and the client still
  // there, the watch waits again.
  void ArmWatch() override {
    sock_.async_wait(Socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      std::lock_guard lk(self->watchMu_);
      if (self->fd_ < 0) return;
      pollfd p{self->fd_, POLLIN | POLLRDHUP, 0};
      const bool ready = poll(&p, 1, 0) > 0;
      if (ready && (p.revents & (POLLHUP | POLLERR)) != 0) return self->cancel_();
      if (!ready && self->inCall_) self->ArmWatch();
    });
  }

  // As much of line as the socket takes without waiting; false when the socket failed.
  bool sendNow(const std::string& line, size_t& sent) {
    while (sent < line.size()) {
      ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  }

  void writeRest(std::string rest) {
    if (firstPass_) {
      return handOver([self = shared_from_this(), rest = std::move(rest)]() mutable { self->writeRest(std::move(rest)); });
    }
    out_ = std::move(rest);
    asio::async_write(sock_, asio::buffer(out_),
                      asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->finish(fromAsio("write", ec));
                        self->serve();
                      }));
  }

  Handler* handler_;
  PipeServing& on_;
  PipeServing::Shard& shard_;
  Strand strand_;
  Socket sock_;
  std::function<void(base::Error)> done_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex watchMu_;  // guards fd_ and inCall_ against the watch
  bool inCall_ = false;
  int fd_ = -1;
  LineReader lines_;
  std::array<char, 16384> buf_;
  std::string out_;
  bool eof_ = false;
  bool closed_ = false;
  uint64_t id_ = 0;  // 0 until registered for closing
  bool firstPass_ = false;
  PipeServing::Shard* callShard_;  // whose account a call is on: the thread's shard
  size_t answered_ = 0;
  const uid_t peer_;
  std::shared_ptr<PipeServing::PeerUse> use_;  // null until admitted
  size_t charged_ = 0;  // bytes the peer user is charged for on this connection
};

}  // namespace

void JSONLineServer::serveConnection(Handler* handler, const base::Context& ctx,
                                     std::shared_ptr<platform::PipeConn> conn, PipeServing& on,
                                     std::function<void(base::Error)> done, bool here) const {
  if (handler == nullptr) {
    conn->Close();
    if (done) done(ErrMissingHandler);
    return;
  }
  const uid_t peer = conn->Peer().uid;
  int fd = conn->ReleaseHandle();
  asio::error_code ec;
  PipeServing::Shard& shard = on.Next();
  Socket sock(shard.io);
  if (fd >= 0) sock.assign(asio::local::stream_protocol(), fd, ec);
  if (fd < 0 || ec) {
    if (fd >= 0 && !sock.is_open()) ::close(fd);
    if (done) done(fd < 0 ? errors::New("pipe connection already closed") : fromAsio("serve", ec));
    return;
  }
  auto c = std::make_shared<Connection>(handler, on, shard, std::move(sock), peer, ctx, std::move(done));
  c->start(here ? &on.Accepting() : nullptr);
}

}  // namespace ormel::ipc
