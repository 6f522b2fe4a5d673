/*
 * Accepts TCP connections, decodes the VLESS request at the head of each, checks its user id and
 * relays traffic to the requested target, with faults that can be switched on while it runs. Start
 * validates the options, binds the socket and spawns acceptLoop, which gives each client its own
 * serveConn coroutine. From there a TCP request runs pumpUp and pumpDown beside dropWatch, and a
 * UDP request goes to serveUDP. The control methods never touch a connection directly: they change
 * atomics in Impl, and the coroutines poll these.
 */
#include "tools/vlessserver/vless_server.h"

#include <mutex>
#include <set>

#include "internal/base/text.h"
#include "internal/proxycore/io.h"
#include "internal/proxycore/vless_codec.h"

namespace ormel::tools {

using namespace ormel::proxycore;
using detail::kNoThrow;
using detail::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using detail::udp;

// The two sockets of one relayed connection. The target stays empty until the request has been
// accepted, and down counts payload bytes sent to the client, without the VLESS response header.
struct Conn {
  tcp::socket client;
  std::optional<tcp::socket> target;
  uint64_t down = 0;
  explicit Conn(tcp::socket s) : client(std::move(s)) {}
  // Closing makes pending reads and writes on both sockets finish with an error, which is how one
  // coroutine ends the others. Errors are ignored because several of them may call this for the
  // same connection.
  void CloseAll() {
    std::error_code ec;
    client.close(ec);
    if (target) target->close(ec);
  }
};

}  // namespace

// State shared by the control methods and the coroutines on the pool. The users, the resolver and
// the port are set before the pool runs and only read afterwards; what changes later is atomic,
// and the mutex serves Close alone.
struct VlessServer::Impl {
  std::unique_ptr<detail::IoPool> pool;
  std::unique_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::vector<std::array<uint8_t, 16>> users;
  std::atomic<int> mode{static_cast<int>(VlessMode::kNormal)};
  std::atomic<uint64_t> dropAfter{0};
  std::atomic<uint64_t> accepted{0}, rejected{0};
  // A generation number: each connection remembers the value it started with and is dropped once
  // the two differ, so connections made after a DropAll are unaffected.
  std::atomic<uint64_t> dropEpoch{0};
  std::function<std::string(const std::string&)> resolve;
  std::mutex mu;
  bool closed = false;

  VlessMode Mode() const { return static_cast<VlessMode>(mode.load()); }
};

namespace {

// Hyphens are skipped wherever they stand, and exactly 32 hex digits of either case must remain.
// Each pair gives one byte: "a3" becomes 10 * 16 + 3 = 163. On failure out may be partly written.
bool parseUUID(const std::string& s, std::array<uint8_t, 16>& out) {
  std::string hex;
  for (char c : s) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      // Setting this bit folds upper case to lower, so 'A' (0x41) becomes 'a' (0x61).
      c = static_cast<char>(c | 0x20);
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = v(hex[2 * i]), lo = v(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Waits while the server is told to stall; false when the connection was dropped meanwhile.
asio::awaitable<bool> whileStalled(VlessServer::Impl& m, Conn& c, uint64_t epoch) {
  while (m.Mode() == VlessMode::kStall) {
    if (!c.client.is_open() || m.dropEpoch.load() != epoch) co_return false;
    co_await detail::Sleep(std::chrono::milliseconds(20));
  }
  // Checked again after the loop, since a drop can arrive just as the stall ends, or when there
  // was no stall at all.
  co_return c.client.is_open() && m.dropEpoch.load() == epoch;
}

// Client to target. A stalled chunk is kept and written once the stall ends, and nothing more is
// read meanwhile.
asio::awaitable<void> pumpUp(VlessServer::Impl& m, Conn& c, uint64_t epoch) {
  std::unique_ptr<char[]> buf(new char[detail::kRelayBuffer]);
  for (;;) {
    auto [ec, n] = co_await c.client.async_read_some(asio::buffer(buf.get(), detail::kRelayBuffer), kNoThrow);
    if (n > 0) {
      if (!co_await whileStalled(m, c, epoch)) break;
      auto [wec, w] = co_await asio::async_write(*c.target, asio::buffer(buf.get(), n), kNoThrow);
      if (wec) break;
    }
    if (ec) {
      // The client finished sending but may still be receiving, so only the target's sending side
      // is shut and pumpDown carries on.
      if (ec == asio::error::eof) {
        std::error_code sec;
        c.target->shutdown(tcp::socket::shutdown_send, sec);
        co_return;
      }
      break;
    }
  }
  c.CloseAll();
}

// Target to client. The response header is held back and sent in one write with the first payload,
// or alone if the target closes without sending any.
asio::awaitable<void> pumpDown(VlessServer::Impl& m, Conn& c, uint64_t epoch) {
  std::unique_ptr<char[]> buf(new char[detail::kRelayBuffer]);
  std::string first = EncodeVlessResponse();
  for (;;) {
    auto [ec, n] = co_await c.target->async_read_some(asio::buffer(buf.get(), detail::kRelayBuffer), kNoThrow);
    if (n > 0) {
      if (!co_await whileStalled(m, c, epoch)) break;
      size_t len = n;
      bool drop = false;
      if (m.Mode() == VlessMode::kDrop) {
        uint64_t limit = m.dropAfter.load();
        // With a limit of 1000 and 900 bytes already sent, a 300 byte chunk is cut to 100 and the
        // connection closes after the write. If the mode was set when more than the limit had
        // already gone out, the length becomes 0 instead of wrapping below zero.
        if (c.down + len >= limit) {
          len = static_cast<size_t>(limit > c.down ? limit - c.down : 0);
          drop = true;
        }
      }
      std::vector<asio::const_buffer> out;
      if (!first.empty()) out.push_back(asio::buffer(first));
      out.push_back(asio::buffer(buf.get(), len));
      auto [wec, w] = co_await asio::async_write(c.client, out, kNoThrow);
      first.clear();
      c.down += len;
      if (wec || drop) break;
    }
    if (ec) {
      if (ec == asio::error::eof) {
        if (!first.empty()) co_await asio::async_write(c.client, asio::buffer(first), kNoThrow);
        std::error_code sec;
        c.client.shutdown(tcp::socket::shutdown_send, sec);
        co_return;
      }
      break;
    }
  }
  c.CloseAll();
}

// The pumps can sit in a read for as long as the peers are silent and would not notice a new
// epoch, so this polls for it and closes the sockets under them.
asio::awaitable<void> dropWatch(VlessServer::Impl& m, Conn& c, uint64_t epoch) {
  while (c.client.is_open()) {
    if (m.dropEpoch.load() != epoch) {
      c.CloseAll();
      co_return;
    }
    co_await detail::Sleep(std::chrono::milliseconds(20));
  }
}

// The UDP command: the datagrams framed on the stream go to the target from one socket, and
// what comes back is framed on the stream.
asio::awaitable<void> serveUDP(VlessServer::Impl& m, tcp::socket client, Destination target, std::string rest) {
  // Copied out first, because the client socket is moved into the stream further down.
  auto ex = client.get_executor();
  udp::socket sock(ex);
  udp::endpoint ep;
  std::string ip = target.IsDomain() ? (m.resolve ? m.resolve(target.domain) : std::string()) : target.ip.String();
  if (!ip.empty()) {
    auto a = base::ParseAddr(ip);
    if (!a) co_return;
    ep = udp::endpoint(detail::FromAddr(*a), target.port);
  } else {
    udp::resolver res(ex);
    auto [rec, results] = co_await res.async_resolve(target.domain, std::to_string(target.port), kNoThrow);
    if (rec || results.empty()) co_return;
    ep = *results.begin();
  }
  std::error_code ec;
  sock.open(ep.protocol(), ec);
  // Connecting fixes the peer, so the socket takes datagrams from this target only.
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return;
  auto stream = std::make_shared<detail::SocketStream>(std::move(client));
  // Datagrams that arrived in the same reads as the request header go back in front of the stream.
  stream->Prepend(std::move(rest));
  std::string header = EncodeVlessResponse();
  if (co_await stream->Write(asio::buffer(header))) co_return;
  Link link{stream, stream};
  co_await detail::RelayDatagrams(link, sock, std::chrono::seconds(60));
}

asio::awaitable<void> serveConn(VlessServer::Impl& m, tcp::socket sock) {
  auto conn = std::make_unique<Conn>(std::move(sock));
  Conn& c = *conn;
  // Taken before anything is awaited, so a DropAll during the handshake or the target connect
  // still counts for this connection.
  uint64_t epoch = m.dropEpoch.load();
  if (m.Mode() == VlessMode::kRefuse) {
    m.rejected++;
    co_return;
  }
  std::string buf;
  VlessRequest req;
  size_t used = 0;
  char chunk[2048];
  // The client has ten seconds to deliver its whole request. On expiry the socket is closed, the
  // pending read fails and the loop below counts a rejection.
  asio::steady_timer deadline(c.client.get_executor(), std::chrono::seconds(10));
  deadline.async_wait([&c](std::error_code ec) {
    if (!ec) c.CloseAll();
  });
  while (used == 0) {
    auto [ec, n] = co_await c.client.async_read_some(asio::buffer(chunk), kNoThrow);
    buf.append(chunk, n);
    auto r = DecodeVlessRequest(buf, req);
    // A result of 0 means the header is still incomplete, which is fatal only once the client can
    // send no more. A complete header is accepted even if the read also reported an error.
    if (!r || (ec && *r == 0) || buf.size() > 4096) {
      deadline.cancel();
      m.rejected++;
      co_return;
    }
    used = *r;
  }
  deadline.cancel();
  bool known = false;
  for (const auto& u : m.users) known = known || u == req.uuid;
  if (!known || (req.command != kVlessCommandTCP && req.command != kVlessCommandUDP)) {
    m.rejected++;
    co_return;
  }
  m.accepted++;
  if (req.command == kVlessCommandUDP) {
    co_await serveUDP(m, std::move(c.client), req.target, buf.substr(used));
    co_return;
  }
  if (m.Mode() == VlessMode::kStall) {
    // Hold the connection without answering until the mode changes or it is dropped.
    if (!co_await whileStalled(m, c, epoch)) co_return;
  }
  // Resolve the target: an address, a name the test's resolver knows, or one the system
  // knows.
  auto ex = c.client.get_executor();
  c.target.emplace(ex);
  // An empty string here means a domain that the resolver option did not answer, and it selects
  // the system lookup below.
  std::string ip = req.target.IsDomain() ? (m.resolve ? m.resolve(req.target.domain) : std::string()) : req.target.ip.String();
  if (!ip.empty()) {
    auto a = base::ParseAddr(ip);
    if (!a) co_return;
    auto [cec] = co_await c.target->async_connect(tcp::endpoint(detail::FromAddr(*a), req.target.port), kNoThrow);
    if (cec) co_return;
  } else {
    tcp::resolver res(ex);
    std::string service = std::to_string(req.target.port);
    auto [rec, results] = co_await res.async_resolve(req.target.domain, service, kNoThrow);
    if (rec || results.empty()) co_return;
    auto [cec, ep] = co_await asio::async_connect(*c.target, results, kNoThrow);
    if (cec) co_return;
  }
  std::error_code oec;
  c.target->set_option(tcp::no_delay(true), oec);
  // Payload read together with the header must reach the target before pumpUp starts, or the bytes
  // would arrive out of order. With a 30 byte header in a 100 byte buffer, 70 bytes are sent here.
  if (used < buf.size()) {
    auto [wec, w] = co_await asio::async_write(*c.target, asio::buffer(buf.data() + used, buf.size() - used), kNoThrow);
    if (wec) co_return;
  }
  // Ends when both pumps have finished, so a half-closed connection keeps its other direction, or
  // when dropWatch returns; the side still running is then cancelled. The sockets close when conn
  // is destroyed.
  co_await ((pumpUp(m, c, epoch) && pumpDown(m, c, epoch)) || dropWatch(m, c, epoch));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<VlessServer::Impl> m) {
  for (;;) {
    auto [ec, peer] = co_await m->acceptor->async_accept(m->pool->Next(), kNoThrow);
    if (ec) {
      // A closed acceptor ends the loop. Other errors are retried after a pause, so that a lasting
      // one does not spin the thread.
      if (!m->acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      co_await detail::Sleep(std::chrono::milliseconds(20));
      continue;
    }
    tcp::socket s(std::move(peer));
    std::error_code oec;
    s.set_option(tcp::no_delay(true), oec);
    auto ex = s.get_executor();
    asio::co_spawn(ex, serveConn(*m, std::move(s)), asio::detached);
  }
}

}  // namespace

base::Result<std::unique_ptr<VlessServer>> VlessServer::Start(const VlessServerOptions& opts) {
  auto m = std::make_shared<Impl>();
  m->resolve = opts.resolve;
  for (const auto& u : opts.users) {
    std::array<uint8_t, 16> id;
    if (!parseUUID(u, id)) return base::Fail(base::errors::New(fmt::format("invalid user id {}", base::Quote(u))));
    m->users.push_back(id);
  }
  auto addr = base::ParseAddr(opts.listen);
  if (!addr) return base::Fail(base::errors::New(fmt::format("invalid listen address {}", base::Quote(opts.listen))));
  m->pool = std::make_unique<detail::IoPool>(opts.threads);
  m->acceptor = std::make_unique<tcp::acceptor>(m->pool->First());
  tcp::endpoint ep(detail::FromAddr(*addr), opts.port);
  std::error_code ec;
  m->acceptor->open(ep.protocol(), ec);
  if (!ec) m->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) m->acceptor->bind(ep, ec);
  if (!ec) m->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::errors::New(fmt::format("listen {}: {}", opts.listen, ec.message())));
  // Read back because port 0 lets the system choose one.
  m->port = m->acceptor->local_endpoint().port();
  asio::co_spawn(m->pool->First(), acceptLoop(m), asio::detached);
  m->pool->Run();
  return std::unique_ptr<VlessServer>(new VlessServer(std::move(m)));
}

VlessServer::~VlessServer() { Close(); }

uint16_t VlessServer::Port() const { return impl_->port; }

void VlessServer::SetMode(VlessMode mode, uint64_t dropAfter) {
  // The limit is stored before the mode, so a pump that sees kDrop also sees its limit.
  impl_->dropAfter = dropAfter;
  impl_->mode = static_cast<int>(mode);
}

void VlessServer::DropAll() { impl_->dropEpoch++; }

uint64_t VlessServer::Accepted() const { return impl_->accepted.load(); }
uint64_t VlessServer::Rejected() const { return impl_->rejected.load(); }

void VlessServer::Close() {
  std::lock_guard lk(impl_->mu);
  // The destructor calls Close again after an explicit one, when the pool pointer is already null.
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->pool->Stop();
  std::error_code ec;
  impl_->acceptor->close(ec);
  // The acceptor was built on an executor of the pool, so it has to go first.
  impl_->acceptor.reset();
  impl_->pool.reset();
}

// Returns false for blank lines, unknown words and extra or missing arguments, leaving the server
// as it was. The byte count may have at most 18 digits, which always fits in 64 bits, so stoull
// cannot throw.
bool ApplyVlessCommand(VlessServer& s, const std::string& line) {
  std::vector<std::string> f = base::Fields(line);
  if (f.empty()) return false;
  if (f[0] == "normal" && f.size() == 1) s.SetMode(VlessMode::kNormal);
  else if (f[0] == "refuse" && f.size() == 1) s.SetMode(VlessMode::kRefuse);
  else if (f[0] == "stall" && f.size() == 1) s.SetMode(VlessMode::kStall);
  else if (f[0] == "dropall" && f.size() == 1) s.DropAll();
  else if (f[0] == "drop" && f.size() == 2 && !f[1].empty() && f[1].find_first_not_of("0123456789") == std::string::npos && f[1].size() < 19) {
    s.SetMode(VlessMode::kDrop, std::stoull(f[1]));
  } else {
    return false;
  }
  return true;
}

}  // namespace ormel::tools
