/*
 * Opens TCP connections through a SOCKS5 proxy. The returned dialer checks the addresses, connects
 * to the proxy, runs the handshake on the blocking socket and hands the descriptor to its caller.
 * Two things bound the handshake: socket timeouts taken from the context's deadline, and a
 * callback that shuts the socket down when the context ends. The callback has to be disarmed
 * before the descriptor is closed or handed on.
 */
#include "internal/reachability/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/platform/http_client.h"

namespace ormel::reachability {

namespace errors = base::errors;
using base::Error;

namespace {

// "127.0.0.1:40212" of a socket's own or peer address, "?" when unknown.
std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  char buf[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    return "?";
  }
  return base::JoinHostPort(buf, std::to_string(port));
}

// The failure of one socket operation: "read tcp 127.0.0.1:40212->127.0.0.1:10808: EOF".
Error ioError(std::string_view op, int fd, int err) {
  std::string why;
  // Callers pass 0 when recv returned 0, meaning the other side ended the stream; errno plays no
  // part then.
  if (err == 0) {
    why = "EOF";
  } else if (err == EAGAIN || err == EWOULDBLOCK) {
    why = "i/o timeout";  // the handshake deadline (SO_RCVTIMEO / SO_SNDTIMEO) passed
  } else {
    why = base::ErrnoText(err);
  }
  return errors::New(fmt::format("{} tcp {}->{}: {}", op, sockName(fd, false), sockName(fd, true), why));
}

Error writeAll(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the proxy has closed would raise SIGPIPE,
    // which ends the process by default. With it the call fails with EPIPE.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ioError("write", fd, errno);
    }
    // send may take only part of the data; the loop goes on with the rest.
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// Send and receive limits of a blocking socket; zero clears them.
void setIOTimeout(int fd, base::Duration d) {
  timeval tv{};
  if (d > base::Duration::zero()) {
    // A zero timeval means no limit, so a tiny remainder must not round down to it. 300 ns becomes
    // 1 µs and is then raised to 1000 µs; 1.5 s gives tv_sec 1 and tv_usec 500000.
    auto us = std::max<int64_t>(1000, std::chrono::ceil<std::chrono::microseconds>(d).count());
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Strictly decimal, no sign.
bool parsePort(std::string_view s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first other character, so "80x" parses as 80 but leaves p short of the
  // end and is refused.
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// Unblocks a handshake when the context ends by shutting the connection down. The socket is
// shut down, never closed, from the context's side: the descriptor stays the dialer's, and
// once disarmed the callback cannot touch it (nor a later socket with the same number).
struct HandshakeGuard {
  // Held both for the shutdown and for disarming, so neither can happen halfway through the other.
  std::mutex mu;
  // -1 means disarmed: the callback then does nothing.
  int fd = -1;
};

}  // namespace

namespace detail {

// Reads exactly len bytes, however recv splits them. On an error or an early end of stream it
// returns how many had arrived, together with the error.
std::pair<size_t, Error> readFull(int fd, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::recv(fd, p + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {got, ioError("read", fd, errno)};
    }
    if (n == 0) return {got, ioError("read", fd, 0)};
    got += static_cast<size_t>(n);
  }
  return {got, {}};
}

// Runs the exchange in its fixed order: greeting, method choice, connect request, reply. The
// socket is never closed here, and on success nothing of the reply is left unread.
Error socks5Handshake(int fd, std::string_view host, uint16_t port) {
  const uint8_t greeting[] = {0x05, 0x01, 0x00};
  if (Error e = writeAll(fd, greeting, sizeof greeting)) return e;
  uint8_t method[2];
  if (auto [n, e] = readFull(fd, method, sizeof method); e) return e;
  if (method[0] != 0x05 || method[1] != 0x00) return errors::New("socks5: proxy rejected no-auth method");

  std::vector<uint8_t> req = {0x05, 0x01, 0x00};
  auto addr = base::ParseAddr(host);
  if (addr && addr->Zone().empty() && (addr->Is4() || addr->Is4In6())) {
    req.push_back(0x01);
    auto b = addr->As4();
    req.insert(req.end(), b.begin(), b.end());
  } else if (addr && addr->Zone().empty()) {
    req.push_back(0x04);
    auto b = addr->As16();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    // The length of a name is sent in a single byte.
    if (host.size() > 255) return errors::New("socks5: hostname too long");
    req.push_back(0x03);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: port 443 is sent as 0x01 0xBB.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (Error e = writeAll(fd, req.data(), req.size())) return e;

  uint8_t head[4];
  // Only the fixed part is read, because its last byte decides how long the rest is.
  if (auto [n, e] = readFull(fd, head, sizeof head); e) return e;
  if (head[0] != 0x05) return errors::New("socks5: bad reply version");
  if (head[1] != 0x00) return errors::New(fmt::format("socks5: connect failed (code {})", head[1]));
  size_t skip = 0;
  switch (head[3]) {
    case 0x01: skip = 4; break;
    case 0x04: skip = 16; break;
    case 0x03: {
      uint8_t l = 0;
      if (auto [n, e] = readFull(fd, &l, 1); e) return e;
      skip = l;
      break;
    }
    default: return errors::New("socks5: bad address type in reply");
  }
  // Room for the longest name, 255 bytes, plus the port. The values are not used but must be
  // consumed, or the caller would take them for the first bytes from the target.
  uint8_t rest[255 + 2];
  if (auto [n, e] = readFull(fd, rest, skip + 2); e) return e;
  return {};
}

}  // namespace detail

Dialer SOCKS5Dialer(std::string proxyAddress) {
  return [proxy = std::move(proxyAddress)](const base::Context& ctx, std::string_view network,
                                           std::string_view address) -> base::Result<int> {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return base::Fail(errors::New(fmt::format("socks5: unsupported network {}", base::Quote(network))));
    }
    auto hp = base::SplitHostPort(address);
    if (!hp) return base::Fail(hp.error());
    uint16_t port = 0;
    if (!parsePort(hp->second, port)) {
      return base::Fail(errors::New(fmt::format("socks5: invalid port {}", base::Quote(hp->second))));
    }
    auto php = base::SplitHostPort(proxy);
    uint16_t proxy_port = 0;
    if (!php || !parsePort(php->second, proxy_port)) {
      return base::Fail(errors::New(fmt::format("socks5: invalid proxy address {}", base::Quote(proxy))));
    }

    auto fd = platform::DialTCP(ctx, php->first, proxy_port, kSOCKS5ConnectTimeout);
    if (!fd) return fd;

    // From here on the descriptor belongs to this function, so each error exit goes through fail,
    // which closes it.
    auto fail = [&](Error e) -> base::Result<int> {
      ::close(*fd);
      return base::Fail(std::move(e));
    };
    if (auto dl = ctx.Deadline()) {
      base::Duration left = dl->Sub(ctx.GetClock().Now());
      // Stops here because setIOTimeout would take zero as "no limit".
      if (left <= base::Duration::zero()) return fail(ctx.Err() ? ctx.Err() : base::DeadlineExceeded);
      // This limits each single send or recv; the callback below covers the handshake as a whole.
      setIOTimeout(*fd, left);
    }
    // Shared ownership keeps the guard alive for a callback that is still running when this
    // function returns.
    auto guard = std::make_shared<HandshakeGuard>();
    guard->fd = *fd;
    auto stop = base::AfterDone(ctx, [guard] {
      std::lock_guard lock(guard->mu);
      if (guard->fd >= 0) ::shutdown(guard->fd, SHUT_RDWR);
    });
    Error err = detail::socks5Handshake(*fd, hp->first, port);
    {
      std::lock_guard lock(guard->mu);
      // Must come before any close: the number could be reused for another socket, which a late
      // callback would then shut down.
      guard->fd = -1;
    }
    stop();
    if (err) {
      // A connection shut down by the context's end reads as an end of stream; say why.
      if (Error c = ctx.Err()) return fail(errors::Errorf("socks5: handshake with {}: {}", proxy, c));
      return fail(err);
    }
    // The handshake may succeed just as the context ends, and the callback may already have shut
    // the socket down, so it is not handed out.
    if (Error c = ctx.Err()) return fail(errors::Errorf("socks5: handshake with {}: {}", proxy, c));
    // The caller goes on using this socket, and a leftover handshake limit would cut off its later
    // reads and writes.
    setIOTimeout(*fd, base::Duration::zero());
    return *fd;
  };
}

}  // namespace ormel::reachability
