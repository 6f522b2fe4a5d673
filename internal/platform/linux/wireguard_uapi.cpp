// wireguard-go's control protocol (see wireguard_uapi.h).

#include "internal/platform/linux/wireguard_uapi.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/linux/netlink_linux.h"

namespace ormel::platform::uapi {

namespace errors = base::errors;
using base::Error;
using base::Result;

namespace {

// Seconds between 1601-01-01 and 1970-01-01, the driver's and Unix's epochs.
constexpr uint64_t kEpochDelta = 11644473600ull;

std::string hex(const WireGuardKey& k) {
  std::string out;
  out.reserve(64);
  for (uint8_t b : k) out += fmt::format("{:02x}", b);
  return out;
}

bool unhex(std::string_view s, WireGuardKey& out) {
  if (s.size() != 64) return false;
  for (size_t i = 0; i < 32; i++) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, v, 16);
    // from_chars stops at the first character that is no hex digit and still reports success, so
    // "1g" would pass as 1 without the check on the end pointer.
    if (ec != std::errc() || p != s.data() + 2 * i + 2) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// The whole text must be a number that fits T: "12x" is refused although 12 was read, and so is an
// empty or too large value.
template <class T>
bool number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool isZero(const WireGuardKey& k) {
  for (uint8_t b : k) {
    if (b) return false;
  }
  return true;
}

}  // namespace

// Interface lines come first, because from a public_key line on, what follows belongs to that
// peer. A field without its has-flag is left out, which keeps the daemon's present value.
std::string SetRequest(const WireGuardInterfaceBlock& b) {
  std::string out = "set=1\n";
  if (b.flags & WireGuardInterfaceBlock::kHasPrivateKey) out += "private_key=" + hex(b.private_key) + "\n";
  if (b.flags & WireGuardInterfaceBlock::kHasListenPort) out += fmt::format("listen_port={}\n", b.listen_port);
  if (b.flags & WireGuardInterfaceBlock::kReplacePeers) out += "replace_peers=true\n";
  for (const auto& p : b.peers) {
    // A peer without a public key cannot be named in the protocol.
    if (!(p.flags & WireGuardPeerBlock::kHasPublicKey)) continue;
    out += "public_key=" + hex(p.public_key) + "\n";
    if (p.flags & WireGuardPeerBlock::kHasPresharedKey) out += "preshared_key=" + hex(p.preshared_key) + "\n";
    if (p.flags & WireGuardPeerBlock::kHasEndpoint) {
      out += fmt::format("endpoint={}\n", base::JoinHostPort(p.endpoint.WithZone("").String(),
                                                             std::to_string(p.endpoint_port)));
    }
    if (p.flags & WireGuardPeerBlock::kHasPersistentKeepalive) {
      out += fmt::format("persistent_keepalive_interval={}\n", p.persistent_keepalive);
    }
    if (p.flags & WireGuardPeerBlock::kReplaceAllowedIPs) out += "replace_allowed_ips=true\n";
    // The prefixes have no has-flag of their own. With kReplaceAllowedIPs set and an empty list,
    // the peer loses the prefixes it had; without that flag, these are added to them.
    for (const auto& a : p.allowed_ips) out += fmt::format("allowed_ip={}\n", a.Masked());
  }
  return out + "\n";
}

// Walks the lines with peer as the state: while it is null, keys describe the interface,
// afterwards the latest peer. Unknown keys are passed over, and nothing after the errno line is
// read.
Result<WireGuardInterfaceBlock> ParseGet(std::string_view answer) {
  WireGuardInterfaceBlock b;
  WireGuardPeerBlock* peer = nullptr;
  uint64_t hs_sec = 0, hs_nsec = 0;
  auto closePeer = [&] {
    // The handshake time comes on two lines, so it is put together once the peer ends. The result
    // counts 100 ns steps since 1601: 1 s and 500 ns give (1 + 11644473600) * 10000000 + 5 =
    // 116444736010000005. Both parts zero leave last_handshake as it was.
    if (peer && (hs_sec || hs_nsec)) peer->last_handshake = (hs_sec + kEpochDelta) * 10000000ull + hs_nsec / 100;
    hs_sec = hs_nsec = 0;
  };
  bool ended = false;
  for (std::string_view line : base::Split(answer, "\n")) {
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail(errors::New("uapi: line without \"=\""));
    std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);
    // Names the key but not the value, which may be a private or preshared key.
    auto bad = [&] { return base::Fail(errors::New(fmt::format("uapi: bad value of {}", key))); };
    if (key == "errno") {
      int64_t n = 0;
      if (!number(val, n)) return bad();
      if (n != 0) return base::Fail(errors::New(fmt::format("uapi errno {}", n)));
      ended = true;
      break;
    }
    if (key == "public_key") {
      // Has to run before emplace_back, which may move the peers and leave the old pointer
      // dangling.
      closePeer();
      peer = &b.peers.emplace_back();
      if (!unhex(val, peer->public_key)) return bad();
      peer->flags |= WireGuardPeerBlock::kHasPublicKey;
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        if (!unhex(val, b.private_key)) return bad();
        if (!isZero(b.private_key)) b.flags |= WireGuardInterfaceBlock::kHasPrivateKey;
      } else if (key == "listen_port") {
        if (!number(val, b.listen_port)) return bad();
        b.flags |= WireGuardInterfaceBlock::kHasListenPort;
      }
      continue;  // fwmark and whatever later versions add
    }
    if (key == "preshared_key") {
      if (!unhex(val, peer->preshared_key)) return bad();
      if (!isZero(peer->preshared_key)) peer->flags |= WireGuardPeerBlock::kHasPresharedKey;
    } else if (key == "endpoint") {
      auto hp = base::SplitHostPort(val);
      if (!hp) return bad();
      auto a = base::ParseAddr(hp->first);
      if (!a || !number(std::string_view(hp->second), peer->endpoint_port)) return bad();
      peer->endpoint = a->WithZone("");
      peer->flags |= WireGuardPeerBlock::kHasEndpoint;
    } else if (key == "persistent_keepalive_interval") {
      if (!number(val, peer->persistent_keepalive)) return bad();
      peer->flags |= WireGuardPeerBlock::kHasPersistentKeepalive;
    } else if (key == "last_handshake_time_sec") {
      if (!number(val, hs_sec)) return bad();
    } else if (key == "last_handshake_time_nsec") {
      if (!number(val, hs_nsec)) return bad();
    } else if (key == "tx_bytes") {
      if (!number(val, peer->tx_bytes)) return bad();
    } else if (key == "rx_bytes") {
      if (!number(val, peer->rx_bytes)) return bad();
    } else if (key == "allowed_ip") {
      auto p = base::ParsePrefix(val);
      if (!p) return bad();
      peer->allowed_ips.push_back(*p);
    }
  }
  // Running out of lines before errno means the answer was cut short, so the fields read so far
  // are not handed out.
  if (!ended) return base::Fail(errors::New("uapi: answer without errno"));
  closePeer();
  return b;
}

namespace {

int connectTo(const std::filesystem::path& socket, base::Duration timeout) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // One byte of sun_path stays free for the terminating zero that sa{} supplies: with Linux's 108
  // bytes, a path of 107 fits and one of 108 is refused.
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // 1500 ms becomes 1 s and 500000 us. Zero in both fields would mean no limit. The options are
  // set before connect because the send limit bounds that wait too.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, which Exchange reports.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::string> Exchange(const std::filesystem::path& socket, std::string_view request, base::Duration timeout) {
  linuxnet::FD s(connectTo(socket, timeout));
  if (s.fd < 0) return base::Fail(linuxnet::SysError("uapi connect", errno));
  // send may take just part of the request, so off moves on by what went out. MSG_NOSIGNAL turns a
  // closed peer into an EPIPE error instead of a SIGPIPE that could end the process.
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(s.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(linuxnet::SysError("uapi send", errno));
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  // The answer ends with its errno line and a blank line; the peer keeps the connection open.
  while (!(answer.ends_with("\n\n") && answer.find("errno=") != std::string::npos)) {
    // The limit set in connectTo holds per call, so a slow but steady answer may take longer in
    // total. When it passes, recv fails with EAGAIN and is reported as a read error.
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(linuxnet::SysError("uapi read", errno));
    if (n == 0) return base::Fail(errors::New("uapi read: connection closed before the answer ended"));
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > (1u << 20)) return base::Fail(errors::New("uapi read: answer too long"));
  }
  return answer;
}

Error Set(const std::filesystem::path& socket, const WireGuardInterfaceBlock& block, base::Duration timeout) {
  auto a = Exchange(socket, SetRequest(block), timeout);
  if (!a) return a.error();
  // ParseGet serves for its errno check here; the block it returns is dropped.
  auto r = ParseGet(*a);
  return r ? Error() : r.error();
}

Result<WireGuardInterfaceBlock> Get(const std::filesystem::path& socket, base::Duration timeout) {
  auto a = Exchange(socket, "get=1\n\n", timeout);
  if (!a) return base::Fail(a.error());
  return ParseGet(*a);
}

// Connects and hangs up without a request, so true says that something listens, not that it would
// answer. A socket file left behind without a listener refuses the connection and gives false.
bool Listening(const std::filesystem::path& socket) {
  int fd = connectTo(socket, std::chrono::milliseconds(200));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace ormel::platform::uapi
