/*
 * Carries bytes between a client's link and a remote socket, and supplies the threads, dialing and
 * address conversions this needs. Dial or DialUDP turns a destination into a connected socket,
 * which Relay or RelayDatagrams then serves until an end, a failure or idleness. Relay runs an
 * uplink, a downlink and a watchdog over one RelayState; they share it without a lock, so they
 * must all run on the same thread. Each direction starts by copying through a buffer and may pass
 * to splice when both ends are plain sockets. A side that fails closes both ends, which is what
 * wakes the other coroutines.
 */
#include "internal/proxycore/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/text.h"

namespace ormel::proxycore::detail {

using base::Error;
using base::Result;
using namespace asio::experimental::awaitable_operators;

// Each context is run by one thread, hence the concurrency hint of 1. The work guards keep run()
// from returning while a context has nothing to do. A count of zero or less becomes 1, because
// Next() divides by the number of contexts and First() takes element 0.
IoPool::IoPool(int threads) {
  if (threads <= 0) threads = 1;
  for (int i = 0; i < threads; ++i) {
    ctx_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(asio::make_work_guard(*ctx_.back()));
  }
}

// The threads are joined first, so no handler is running when its context is destroyed.
IoPool::~IoPool() {
  Stop();
  // Pending handlers, and the coroutine frames they own, are destroyed with their context;
  // the first context (the accept loops) goes first.
  guards_.clear();
  // Reset one by one because a vector does not promise the order in which it destroys its
  // elements.
  for (auto& c : ctx_) c.reset();
  ctx_.clear();
}

// Hands out contexts in turn: with three, the calls get 0, 1, 2, 0 and so on. The lock covers
// next_, so callers may be on different threads.
asio::io_context& IoPool::Next() {
  std::lock_guard lk(mu_);
  return *ctx_[next_++ % ctx_.size()];
}

void IoPool::Run() {
  for (auto& c : ctx_) {
    asio::io_context* ctx = c.get();
    threads_.emplace_back([ctx] {
      // An exception that left the thread function would terminate the process; caught here, it
      // ends just this thread.
      try {
        ctx->run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "proxycore: io thread ended: %s\n", e.what());
      }
    });
  }
}

// Signals every context before joining any thread, so they wind down side by side. A second call
// finds no threads, which lets the destructor call it again after an explicit Stop. It must not
// run on a pool thread, since a thread cannot join itself.
void IoPool::Stop() {
  for (auto& c : ctx_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

// Serves the handshake's leftover bytes first and does not touch the socket while some remain.
// With 10 pending bytes and a 4-byte buffer, reads return 4, 4 and 2, and the next one goes to the
// socket.
asio::awaitable<IOResult> SocketStream::ReadSome(asio::mutable_buffer buf) {
  if (pendingPos_ < pending_.size()) {
    size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
    std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (pendingPos_ == pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
    }
    co_return IOResult{{}, n};
  }
  auto [ec, n] = co_await sock_.async_read_some(buf, kNoThrow);
  co_return IOResult{ec, n};
}

// async_write goes on until the whole buffer is sent or an error occurs, so buf must stay valid
// until this completes.
asio::awaitable<std::error_code> SocketStream::Write(asio::const_buffer buf) {
  auto [ec, n] = co_await asio::async_write(sock_, buf, kNoThrow);
  co_return ec;
}

// Closes just the sending half, so the peer sees the end while its own bytes can still arrive. An
// error is dropped, as the connection may already be gone.
void SocketStream::CloseWrite() {
  std::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

// Operations still waiting on the socket complete with an error, which is how a relay's other
// direction gets woken.
void SocketStream::Close() {
  std::error_code ec;
  sock_.close(ec);
}

// A higher max_ lets more severities through Enabled(). A level not listed here leaves 0, the
// strictest setting.
Logger::Logger(std::shared_ptr<LogHandler> h, std::string level, bool access) : h_(std::move(h)), access_(access) {
  if (level == "debug") max_ = 4;
  else if (level == "info") max_ = 3;
  else if (level == "warning") max_ = 2;
  else if (level == "error") max_ = 1;
  else max_ = 0;
}

void Logger::Log(Severity s, std::string content) const {
  if (!Enabled(s)) return;
  h_->Handle(GeneralMessage{s, std::move(content)});
}

// Depends on the access switch alone; the level does not filter these messages.
void Logger::Access(AccessMessage m) const {
  if (!h_ || !access_) return;
  h_->Handle(std::move(m));
}

namespace {

// Lives in Relay's frame and is shared by its coroutines. remote and t are references, so the
// caller must keep both alive until Relay completes.
struct RelayState {
  RelayState(Link l, tcp::socket& r, const Timeouts& to, HeaderParser h)
      : link(std::move(l)), remote(r), t(to), header(std::move(h)), awaitingHeader(static_cast<bool>(header)),
        limit(to.connIdle) {}
  Link link;
  tcp::socket& remote;
  const Timeouts& t;
  HeaderParser header;
  // Initialized from the member header, not the moved-from parameter, so header has to be declared
  // first.
  bool awaitingHeader;
  Clock::time_point last = Clock::now();
  std::chrono::milliseconds limit;
  bool upDone = false, downDone = false, closed = false;
  Error err;

  // Closing both ends makes the pending reads and writes complete, so the other direction finishes
  // too. closed is set first and makes further calls do nothing.
  void CloseAll() {
    if (closed) return;
    closed = true;
    std::error_code ec;
    remote.close(ec);
    link.reader->Close();
    link.writer->Close();
  }
  // Keeps the first error. Aborted operations and bad descriptors are echoes of the relay's own
  // closing, and once closed is set nothing more is recorded, so a deliberate close does not read
  // as a failure.
  void Fail(const std::error_code& ec) {
    if (!err && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor && !closed) {
      err = base::errors::New(ec.message());
    }
    CloseAll();
  }
  // A server that refuses closes the connection; whether the uplink's write or the downlink's read
  // meets that first is a race, and either way the response header never came.
  void FailRemote(const std::error_code& ec) {
    // Set before Fail runs, which leaves an existing err alone. A server that closes early thus
    // gives "failed to decode response header > EOF" instead of the bare socket message.
    if (awaitingHeader && !err && !closed && ec != asio::error::operation_aborted) {
      err = base::errors::New(fmt::format("failed to decode response header > {}",
                                          ec == asio::error::eof ? "EOF" : base::ToLowerASCII(ec.message())));
    }
    Fail(ec);
  }
};

// The socket under a chain of counting readers or writers, with the counters on the way; no
// socket when the chain ends in something else, or in a stream with handshake bytes unread.
struct PlainEnd {
  tcp::socket* sock = nullptr;
  std::vector<Counter*> counters;
};
// Peels counters from the outermost inwards: a counter around a counter around a socket yields two
// counters and that socket. Handshake bytes still unread rule the socket out, because splice reads
// the descriptor directly and would pass them by. The pointers are borrowed and valid while the
// link holds the chain.
template <class End, class Counting>
PlainEnd plainEnd(End* e) {
  PlainEnd out;
  while (auto* c = dynamic_cast<Counting*>(e)) {
    out.counters.push_back(c->GetCounter().get());
    e = c->Inner().get();
  }
  if (auto* s = dynamic_cast<SocketStream*>(e); s && !s->HasPending()) out.sock = &s->Socket();
  return out;
}

struct Spliced {
  std::error_code ec;  // asio::error::eof at from's end
  bool writing = false;  // ec came from the write side
};

// To be called straight after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return std::error_code(errno, asio::error::get_system_category()); }

// A pipe for splicing one direction; none when the process is out of descriptors, and then the
// copy loop carries the stream on instead of failing it.
class RelayPipe {
 public:
  RelayPipe() {
    // Non-blocking, so that splice reports EAGAIN and the coroutine can wait instead of holding up
    // the thread.
    if (::pipe2(fd_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fd_[0] = fd_[1] = -1;
      return;
    }
    // A pipe that holds a whole read; where the system refuses, its default (64 KiB) serves.
    (void)::fcntl(fd_[1], F_SETPIPE_SZ, int(kRelayBuffer));
  }
  ~RelayPipe() {
    if (fd_[0] < 0) return;
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  // A copy would close the same two descriptors a second time.
  RelayPipe(const RelayPipe&) = delete;
  RelayPipe& operator=(const RelayPipe&) = delete;
  explicit operator bool() const { return fd_[0] >= 0; }
  int ReadEnd() const { return fd_[0]; }
  int WriteEnd() const { return fd_[1]; }

 private:
  int fd_[2];
};

// Moves from's bytes to to through the pipe until from's end or a failure, counting them on the
// way in and out. A socket that would block is waited for only right after it said so: the
// loop's poll is edge-triggered and runs on this thread, so no readiness can have been taken
// in between.
asio::awaitable<Spliced> spliceStream(RelayState& st, const RelayPipe& pipe, tcp::socket& from, tcp::socket& to,
                                      const std::vector<Counter*>& in, const std::vector<Counter*>& out) {
  // Bytes now in the pipe. A new read starts only at 0, so EAGAIN from the first splice means that
  // the socket is empty, not that the pipe is full, and an end or read error leaves nothing behind
  // in the pipe. If 131,072 bytes come in and 100,000 go out, held is 31,072 and the next round
  // writes again before reading.
  size_t held = 0;
  for (;;) {
    if (held == 0) {
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.WriteEnd(), nullptr, kRelayBuffer, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return Spliced{asio::error::eof, false};
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return Spliced{lastError(), false};
        // After the wait the splice is tried again, since readiness says nothing about how many
        // bytes will move.
        if (auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow); ec) co_return Spliced{ec, false};
        continue;
      }
      held = size_t(n);
      st.last = Clock::now();
      for (Counter* c : in) c->Add(n);
    }
    // Asks for no more than held, so a partial write simply leaves a smaller remainder for the
    // next round.
    const ssize_t m = ::splice(pipe.ReadEnd(), nullptr, to.native_handle(), nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return Spliced{lastError(), true};
      if (auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kNoThrow); ec) co_return Spliced{ec, true};
      continue;
    }
    held -= size_t(m);
    for (Counter* c : out) c->Add(m);
  }
}

// Bytes that arrive together with an error are written before the error is acted on, so the last
// piece of a stream is not lost.
asio::awaitable<void> uplink(RelayState& st) {
  std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
  for (;;) {
    IOResult r = co_await st.link.reader->ReadSome(asio::buffer(buf.get(), kRelayBuffer));
    if (r.n > 0) {
      st.last = Clock::now();
      auto [ec, n] = co_await asio::async_write(st.remote, asio::buffer(buf.get(), r.n), kNoThrow);
      if (ec) {
        st.FailRemote(ec);
        co_return;
      }
      // A read that fills the buffer marks a bulk stream. The bytes just read have already been
      // written, so splicing from here keeps the order. closed is checked because the other
      // direction may have closed the sockets during the write.
      if (r.n == kRelayBuffer && !st.closed) {
        if (PlainEnd from = plainEnd<Reader, SizeCountingReader>(st.link.reader.get()); from.sock) {
          if (RelayPipe pipe; pipe) {
            // Frees 128 KiB for as long as the pipe carries the stream. spliceStream returns with
            // an error code in each case, eof included, so the loop ends below and does not use
            // the buffer again.
            buf.reset();
            const std::vector<Counter*> none;
            const Spliced sp = co_await spliceStream(st, pipe, *from.sock, st.remote, from.counters, none);
            if (sp.writing) {
              st.FailRemote(sp.ec);
              co_return;
            }
            r.ec = sp.ec;
          }
        }
      }
    }
    if (r.ec) {
      // A clean end is passed on as a half-close, and the downlink may go on. last is reset along
      // with limit, so quiet time before the end does not count against the new limit.
      if (r.ec == asio::error::eof && !st.closed) {
        std::error_code ec;
        st.remote.shutdown(tcp::socket::shutdown_send, ec);
        st.upDone = true;
        st.limit = st.t.downlinkOnly;
        st.last = Clock::now();
      } else {
        st.Fail(r.ec);
      }
      co_return;
    }
  }
}

asio::awaitable<void> downlink(RelayState& st) {
  std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
  // Response bytes collected until the parser recognizes a whole header, which may arrive split
  // over several reads.
  std::string head;
  for (;;) {
    auto [ec, n] = co_await st.remote.async_read_some(asio::buffer(buf.get(), kRelayBuffer), kNoThrow);
    if (n > 0) {
      st.last = Clock::now();
      const char* p = buf.get();
      size_t len = n;
      if (st.awaitingHeader) {
        head.append(p, n);
        auto h = st.header(head);
        if (!h) {
          st.err = base::errors::Errorf("failed to decode response header > {}", h.error());
          st.CloseAll();
          co_return;
        }
        // 0 means the header is incomplete: the bytes stay in head and nothing is written yet. If
        // head holds 100 bytes and the parser returns 2, the other 98 go to the client.
        if (*h == 0) {
          len = 0;
        } else {
          st.awaitingHeader = false;
          p = head.data() + *h;
          len = head.size() - *h;
        }
      }
      if (len > 0) {
        std::error_code wec = co_await st.link.writer->Write(asio::buffer(p, len));
        if (wec) {
          st.Fail(wec);
          co_return;
        }
      }
      // p may point into head, so head is released only after the write has finished.
      if (!st.awaitingHeader && !head.empty()) head = std::string();
      // Splicing must wait until the header is stripped, since bytes moved through the pipe cannot
      // be inspected here.
      if (n == kRelayBuffer && !ec && !st.awaitingHeader && !st.closed) {
        if (PlainEnd to = plainEnd<Writer, SizeCountingWriter>(st.link.writer.get()); to.sock) {
          if (RelayPipe pipe; pipe) {
            buf.reset();
            const std::vector<Counter*> none;
            const Spliced sp = co_await spliceStream(st, pipe, st.remote, *to.sock, none, to.counters);
            if (sp.writing) {
              st.Fail(sp.ec);
              co_return;
            }
            ec = sp.ec;
          }
        }
      }
    }
    if (ec) {
      // Before the header is complete even a clean end counts as a failure.
      if (st.awaitingHeader) {
        st.FailRemote(ec);
        co_return;
      }
      if (ec == asio::error::eof && !st.closed) {
        st.link.writer->CloseWrite();
        st.downDone = true;
        st.limit = st.t.uplinkOnly;
        st.last = Clock::now();
      } else {
        st.Fail(ec);
      }
      co_return;
    }
  }
}

// Traffic does not touch the timer; it moves last, and the deadline is worked out again on waking.
// With a limit of 300 s and bytes last seen at 200 s, the timer fires at 300 s, finds the deadline
// at 500 s and waits again.
asio::awaitable<void> watchdog(RelayState& st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(st.last + st.limit);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec || st.closed || (st.upDone && st.downDone)) co_return;
    if (Clock::now() >= st.last + st.limit) {
      st.CloseAll();
      co_return;
    }
  }
}

// && waits for both directions, also when one has failed; the other then ends because CloseAll
// closed its sockets.
asio::awaitable<void> bothWays(RelayState& st) { co_await (uplink(st) && downlink(st)); }

}  // namespace

asio::awaitable<Error> Relay(Link link, tcp::socket& remote, const Timeouts& t, HeaderParser onFirstDown) {
  RelayState st(std::move(link), remote, t, std::move(onFirstDown));
  // || cancels the loser and waits for it to finish, so st outlives each coroutine that refers to
  // it. An idle timeout leaves err empty and so returns no error.
  co_await (bothWays(st) || watchdog(st));
  co_return st.err;
}

base::Addr ToAddr(const asio::ip::address& a) {
  if (a.is_v4()) return base::Addr::From4(a.to_v4().to_bytes());
  base::Addr r = base::Addr::From16(a.to_v6().to_bytes());
  return r.Is4In6() ? r.Unmap() : r;
}

// Mapped addresses become IPv4 here, so that sockets opened from the endpoint's protocol get the
// right family.
asio::ip::address FromAddr(const base::Addr& a) {
  base::Addr u = a.Unmap();
  if (u.Is4()) return asio::ip::address_v4(u.As4());
  return asio::ip::address_v6(a.As16());
}

std::string EndpointString(const tcp::endpoint& ep) {
  return base::JoinHostPort(ToAddr(ep.address()).String(), std::to_string(ep.port()));
}

Destination ToDestination(const tcp::endpoint& ep) {
  Destination d;
  d.ip = ToAddr(ep.address());
  d.port = ep.port();
  return d;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kNoThrow);
}

namespace {

// The addresses of dest: its own, or what dns answers for its domain.
asio::awaitable<Result<std::vector<base::Addr>>> targetAddrs(const Destination& dest, DNSClient& dns, std::string_view net) {
  // A successful result holds at least one address; DialUDP's front() and Dial's final error
  // depend on that.
  std::vector<base::Addr> addrs;
  std::string target = base::JoinHostPort(dest.Host(), std::to_string(dest.port));
  if (dest.IsDomain()) {
    auto r = co_await dns.Lookup(dest.domain);
    if (!r) co_return base::Fail(base::errors::Errorf("dial {} {}: lookup {}: {}", net, target, dest.domain, r.error()));
    addrs = std::move(*r);
    if (addrs.empty())
      co_return base::Fail(base::errors::New(fmt::format("dial {} {}: lookup {}: no such host", net, target, dest.domain)));
  } else {
    addrs.push_back(dest.ip);
  }
  co_return addrs;
}

}  // namespace

asio::awaitable<Result<udp::socket>> DialUDP(asio::any_io_executor ex, const Destination& dest, DNSClient& dns,
                                             const std::string& sendThrough) {
  auto addrs = co_await targetAddrs(dest, dns, "udp");
  if (!addrs) co_return base::Fail(addrs.error());
  // Takes the first address alone: connecting a UDP socket sends nothing, so it could not show
  // which address answers.
  udp::endpoint ep(FromAddr(addrs->front()), dest.port);
  udp::socket s(ex);
  std::error_code ec;
  s.open(ep.protocol(), ec);
  // Port 0 leaves the local port to the system. Each step is skipped once ec is set, so the
  // message reports the first failure.
  if (auto from = base::ParseAddr(sendThrough); !ec && !sendThrough.empty() && from) s.bind(udp::endpoint(FromAddr(from->Unmap()), 0), ec);
  if (!ec) s.connect(ep, ec);
  if (ec) co_return base::Fail(base::errors::New(fmt::format("dial udp {}: {}", base::JoinHostPort(addrs->front().String(), std::to_string(dest.port)), ec.message())));
  co_return std::move(s);
}

// The length goes high byte first: 300 bytes are preceded by 0x01 0x2c. The datagram must not
// exceed kMaxDatagram, as two bytes hold no more.
std::string FramePacket(std::string_view datagram) {
  std::string out;
  out.reserve(datagram.size() + 2);
  out.push_back(static_cast<char>(datagram.size() >> 8));
  out.push_back(static_cast<char>(datagram.size() & 0xff));
  out.append(datagram);
  return out;
}

// Leaves out and the buffer untouched when it returns false. After 00 03 a b c 00 it yields "abc",
// then false, because one byte is not a whole length. A length of 0 is a valid, empty datagram.
bool PacketDeframer::Next(std::string& out) {
  if (buf_.size() - pos_ < 2) return false;
  // The casts stop bytes of 0x80 and above from being sign-extended into the length.
  const size_t n = size_t(static_cast<uint8_t>(buf_[pos_])) << 8 | static_cast<uint8_t>(buf_[pos_ + 1]);
  if (buf_.size() - pos_ < 2 + n) return false;
  out.assign(buf_, pos_ + 2, n);
  pos_ += 2 + n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 64 * 1024) {
    // Consumed bytes are dropped in bulk past 64 KiB, instead of shifting the rest after each
    // datagram.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return true;
}

// Whichever of the three coroutines ends first ends the flow, and its result is the one returned.
// The lambdas capture by reference and are named, so they live in this frame until || has waited
// for the losers.
asio::awaitable<Error> RelayDatagrams(Link link, udp::socket& remote, std::chrono::milliseconds idle) {
  auto last = std::make_shared<Clock::time_point>(Clock::now());
  auto up = [&]() -> asio::awaitable<Error> {
    std::vector<char> buf(kRelayBuffer);
    PacketDeframer frames;
    std::string d;
    for (;;) {
      IOResult r = co_await link.reader->ReadSome(asio::buffer(buf));
      frames.Feed(std::string_view(buf.data(), r.n));
      while (frames.Next(d)) {
        *last = Clock::now();
        // A datagram the remote cannot take now is lost, as on any UDP path.
        std::error_code ec;
        remote.send(asio::buffer(d), 0, ec);
      }
      if (r.ec == asio::error::eof) co_return Error{};
      if (r.ec) co_return base::errors::New(base::ToLowerASCII(r.ec.message()));
    }
  };
  auto down = [&]() -> asio::awaitable<Error> {
    // Large enough for any UDP datagram, so none is truncated and each size fits FramePacket's two
    // bytes.
    std::vector<char> buf(kMaxDatagram);
    for (;;) {
      auto [ec, n] = co_await remote.async_receive(asio::buffer(buf), kNoThrow);
      // A refused datagram (an ICMP error of an earlier send) does not end the flow.
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return base::errors::New(base::ToLowerASCII(ec.message()));
      *last = Clock::now();
      std::string framed = FramePacket(std::string_view(buf.data(), n));
      if (auto wec = co_await link.writer->Write(asio::buffer(framed))) co_return base::errors::New(base::ToLowerASCII(wec.message()));
    }
  };
  auto watch = [&]() -> asio::awaitable<Error> {
    for (;;) {
      // Sleeps just the remainder: with idle at 60,000 ms and the last datagram 45,000 ms ago, it
      // waits 15,000 ms and looks again.
      auto wait = idle - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *last);
      if (wait <= std::chrono::milliseconds(0)) co_return Error{};
      co_await Sleep(wait);
    }
  };
  auto r = co_await (up() || down() || watch());
  std::error_code ec;
  remote.close(ec);
  link.writer->CloseWrite();
  co_return std::visit([](auto& e) { return e; }, r);
}

// Tries the addresses in order with a new socket for each and returns the first that connects;
// otherwise the last failure is reported. The timeout applies to each address, so three silent
// ones at 4,000 ms take about 12 seconds.
asio::awaitable<Result<tcp::socket>> Dial(asio::any_io_executor ex, const Destination& dest, DNSClient& dns,
                                          const std::string& sendThrough, std::chrono::milliseconds timeout) {
  auto found = co_await targetAddrs(dest, dns, "tcp");
  if (!found) co_return base::Fail(found.error());
  std::vector<base::Addr> addrs = std::move(*found);
  // Stays invalid when sendThrough is empty or does not parse, and then no bind is done.
  base::Addr from;
  if (!sendThrough.empty()) {
    auto a = base::ParseAddr(sendThrough);
    if (a) from = a->Unmap();
  }
  Error last;
  for (const auto& addr : addrs) {
    tcp::endpoint ep(FromAddr(addr), dest.port);
    std::string epText = EndpointString(ep);
    tcp::socket s(ex);
    std::error_code ec;
    s.open(ep.protocol(), ec);
    if (ec) {
      last = base::errors::New(fmt::format("dial tcp {}: socket: {}", epText, ec.message()));
      continue;
    }
    if (from.IsValid()) {
      // A socket cannot be bound to an address of the other family, so such a target is passed
      // over and the next one tried.
      if (from.Is4() != addr.Unmap().Is4()) {
        last = base::errors::New(fmt::format("dial tcp {}: no address of the family of {}", epText, sendThrough));
        continue;
      }
      s.bind(tcp::endpoint(FromAddr(from), 0), ec);
      if (ec) {
        last = base::errors::New(fmt::format("dial tcp {}: bind {}: {}", epText, sendThrough, ec.message()));
        continue;
      }
    }
    asio::steady_timer timer(ex, timeout);
    // Index 1 means that the timer finished first; the connect is then cancelled and the socket
    // closes as it leaves scope.
    auto r = co_await (s.async_connect(ep, kNoThrow) || timer.async_wait(kNoThrow));
    if (r.index() == 1) {
      last = base::errors::New(fmt::format("dial tcp {}: i/o timeout", epText));
      continue;
    }
    auto [cec] = std::get<0>(r);
    if (cec) {
      last = base::errors::New(fmt::format("dial tcp {}: connect: {}", epText, base::ToLowerASCII(cec.message())));
      continue;
    }
    // Turns off Nagle's algorithm, so small writes are not held back. A failure here does not
    // spoil the connection.
    s.set_option(tcp::no_delay(true), ec);
    co_return std::move(s);
  }
  co_return base::Fail(last);
}

}  // namespace ormel::proxycore::detail
