#include "tools/tun2socks/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "tools/tun2socks/flow_table.h"

namespace ormel::tun2socks {

namespace {

using steady = std::chrono::steady_clock;

Level g_level = Level::kInfo;
std::mutex g_log_mu;

template <typename... A>
void logf(Level lvl, fmt::format_string<A...> f, A&&... args) {
  if (lvl < g_level) return;
  static constexpr const char* names[] = {"debug", "info", "warning", "error"};
  std::string line = fmt::format("level={} msg=\"{}\"\n", names[int(lvl)], fmt::format(f, std::forward<A>(args)...));
  std::lock_guard<std::mutex> l(g_log_mu);
  FILE* out = lvl >= Level::kWarn ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string errnoText(int e) { return std::strerror(e); }

// The fake peer every flow is given, with a port of its own; inside 198.18.0.0/15, which the
// adapter's half-default routes send into the device.
constexpr uint32_t kFakePeer = (198u << 24) | (18u << 16) | (255u << 8) | 254u;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// Incremental checksum update for one 16-bit word (RFC 1624: HC' = ~(~HC + ~m + m')).
void adjust16(uint8_t* sum, uint16_t old, uint16_t now) {
  uint32_t s = uint16_t(~get16(sum)) + uint32_t(uint16_t(~old)) + now;
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  put16(sum, uint16_t(~s));
}
void adjust32(uint8_t* sum, uint32_t old, uint32_t now) {
  adjust16(sum, uint16_t(old >> 16), uint16_t(now >> 16));
  adjust16(sum, uint16_t(old), uint16_t(now));
}

// What a device opened with IFF_VNET_HDR puts before each packet (the kernel's virtio-net
// header; its own header file is not C++).
struct VnetHeader {
  uint8_t flags = 0, gsoType = 0;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsChecksum = 1;

// A checksum the kernel has left to finish (an offloaded one) holds only the pseudo-header's
// sum, not complemented: it follows the addresses alone.
void adjustPartial32(uint8_t* sum, uint32_t old, uint32_t now) {
  uint32_t s = uint32_t(get16(sum)) + uint16_t(~(old >> 16)) + uint16_t(~old) + (now >> 16) + (now & 0xffff);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  put16(sum, uint16_t(s));
}

// Rewrites one IPv4 TCP packet's addresses and ports, keeping both checksums right; partial
// when the TCP checksum is left to the kernel.
void rewrite(uint8_t* ip, uint8_t* tcp, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, bool partial) {
  uint32_t os = get32(ip + 12), od = get32(ip + 16);
  uint16_t osp = get16(tcp), odp = get16(tcp + 2);
  adjust32(ip + 10, os, src);
  adjust32(ip + 10, od, dst);
  if (partial) {
    adjustPartial32(tcp + 16, os, src);
    adjustPartial32(tcp + 16, od, dst);
  } else {
    adjust32(tcp + 16, os, src);
    adjust32(tcp + 16, od, dst);
    adjust16(tcp + 16, osp, sport);
    adjust16(tcp + 16, odp, dport);
  }
  put32(ip + 12, src);
  put32(ip + 16, dst);
  put16(tcp, sport);
  put16(tcp + 2, dport);
}

std::string ipText(uint32_t a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }

// The sum of the IPv4 pseudo-header of a transport segment, for a full checksum.
uint32_t pseudoSum(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  return (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto + uint32_t(len);
}
uint16_t checksum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (; n > 1; p += 2, n -= 2) s += get16(p);
  if (n) s += uint32_t(p[0]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// An IPv4 header of 20 bytes for a payload of len bytes, with its checksum.
void putIPv4(uint8_t* ip, uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  std::memset(ip, 0, 20);
  ip[0] = 0x45;
  put16(ip + 2, uint16_t(20 + len));
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = proto;
  put32(ip + 12, src);
  put32(ip + 16, dst);
  put16(ip + 10, checksum(ip, 20));
}

// The reset that answers a SYN for which no flow can be made.
std::array<uint8_t, 40> resetFor(const uint8_t* ip, const uint8_t* tcp, size_t seglen) {
  std::array<uint8_t, 40> out{};
  const uint32_t src = get32(ip + 16), dst = get32(ip + 12);
  putIPv4(out.data(), src, dst, IPPROTO_TCP, 20);
  uint8_t* t = out.data() + 20;
  put16(t, get16(tcp + 2));
  put16(t + 2, get16(tcp));
  put32(t + 8, uint32_t(get32(tcp + 4) + 1 + seglen));
  t[12] = 5 << 4;
  t[13] = 0x14;  // RST, ACK
  put16(t + 16, checksum(t, 20, pseudoSum(src, dst, IPPROTO_TCP, 20)));
  return out;
}

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kProxyLimit = std::chrono::seconds(10);
// What one read takes from a socket; shared by the flows of a thread, since a flow keeps bytes
// of its own only while the other side cannot take them.
constexpr size_t kScratch = 256 * 1024;

std::string errorText(const std::error_code& ec) { return ec.message(); }

// Ends a flow with a reset rather than a close, so the application sees it fail at once.
void abortSocket(tcp::socket& s) {
  std::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// The relay's threads: each runs one io_context, and a flow lives on one of them.
class Loops {
 public:
  explicit Loops(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ctx_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(ctx_.back()->get_executor());
      // Makes the loop's reactor now: its descriptors are then there from the start, not
      // taken from the flows' room later.
      asio::steady_timer warm(*ctx_.back());
    }
  }
  ~Loops() { Stop(); }
  void Start() {
    for (auto& c : ctx_) threads_.emplace_back([c = c.get()] { c->run(); });
  }
  void Stop() {
    for (auto& c : ctx_) c->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  asio::io_context& Next() { return *ctx_[next_.fetch_add(1) % ctx_.size()]; }
  asio::io_context& First() { return *ctx_[0]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ctx_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// Local address and port pairs carried at once, datagrams from the device waiting for each,
// and how long one without a datagram either way is kept.
constexpr size_t kMaxUdpFlows = 1024;
constexpr int kUdpQueue = 256;
constexpr size_t kUdpPending = 64;
constexpr auto kUdpIdle = std::chrono::seconds(60);

struct UdpKey {
  uint32_t a = 0;
  uint16_t sp = 0;
  auto operator<=>(const UdpKey&) const = default;
};

// One local address and port's datagrams: a SOCKS5 UDP ASSOCIATE of its own, whatever the
// destinations. Lives on one loop; only inflight is touched by the device thread.
struct UdpFlow {
  UdpFlow(asio::io_context& c, UdpKey k) : ctx(c), ctl(c), sock(c), key(k) {}
  asio::io_context& ctx;
  tcp::socket ctl;
  asio::ip::udp::socket sock;
  UdpKey key;
  std::atomic<int> inflight{0};
  bool ready = false;
  std::deque<std::string> pending;  // until the association stands
  steady::time_point last = steady::now();

  void Send(std::string datagram) {
    last = steady::now();
    if (!ready) {
      if (pending.size() < kUdpPending) pending.push_back(std::move(datagram));
      return;
    }
    // A datagram the socket cannot take now is lost, as on any UDP path; it never waits.
    std::error_code ec;
    sock.send(asio::buffer(datagram), 0, ec);
  }
};

// The SOCKS5 UDP header for an IPv4 destination.
std::string socksUdpHeader(uint32_t d, uint16_t dp) {
  std::string h(10, '\0');
  h[3] = 1;
  put32(reinterpret_cast<uint8_t*>(h.data()) + 4, d);
  put16(reinterpret_cast<uint8_t*>(h.data()) + 8, dp);
  return h;
}

size_t loopCount() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

class Forwarder {
 public:
  explicit Forwarder(const Options& o) : opts_(o), loops_(loopCount()), acceptor_(loops_.First()) {}

  int run() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return fail("eventfd: " + errnoText(errno));
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (int rc = openDevice()) return rc;
    if (int rc = listen()) return rc;
    logf(Level::kInfo, "device {} up mtu {}; proxy socks5://{}:{}", opts_.device, opts_.mtu, opts_.proxy_host,
         opts_.proxy_port);
    asio::co_spawn(loops_.First(), acceptLoop(), asio::detached);
    loops_.Start();
    std::thread tun([this] { pumpDevice(); });
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logf(Level::kInfo, "signal {}: stopping", sig);
    stop_ = true;
    eventfd_write(wake_, 1);
    tun.join();
    loops_.Stop();
    ::close(tun_);
    return 0;
  }

 private:
  int fail(const std::string& msg) {
    logf(Level::kError, "{}", msg);
    std::fprintf(stderr, "ormel-tun2socks: %s\n", msg.c_str());
    return 1;
  }

  int openDevice() {
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (tun_ < 0) return fail("open /dev/net/tun: " + errnoText(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, opts_.device.c_str(), IFNAMSIZ - 1);
    vnet_ = ::ioctl(tun_, TUNSETIFF, &ifr) == 0;
    if (!vnet_) {
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      if (::ioctl(tun_, TUNSETIFF, &ifr) != 0) return fail("create device " + opts_.device + ": " + errnoText(errno));
    }
    // With checksum and segmentation offload the kernel hands over TCP segments of up to 64 KiB
    // at once, and takes them back so, which saves most of the reads and writes per byte.
    if (vnet_) offload_ = ::ioctl(tun_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) == 0;
    if (vnet_ && !offload_) logf(Level::kInfo, "device {}: no offloads ({}): plain packets", opts_.device, errnoText(errno));
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail("socket: " + errnoText(errno));
    ifreq req{};
    std::strncpy(req.ifr_name, opts_.device.c_str(), IFNAMSIZ - 1);
    req.ifr_mtu = opts_.mtu;
    int rc = 0;
    if (::ioctl(s, SIOCSIFMTU, &req) != 0) rc = fail("set mtu of " + opts_.device + ": " + errnoText(errno));
    if (rc == 0 && ::ioctl(s, SIOCGIFFLAGS, &req) != 0) rc = fail("read flags of " + opts_.device + ": " + errnoText(errno));
    req.ifr_flags = short(req.ifr_flags | IFF_UP);
    if (rc == 0 && ::ioctl(s, SIOCSIFFLAGS, &req) != 0) rc = fail("bring up " + opts_.device + ": " + errnoText(errno));
    ::close(s);
    return rc;
  }

  int listen() {
    std::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    // A burst of thousands of new flows waits in the backlog rather than being refused.
    if (!ec) acceptor_.bind(tcp::endpoint(tcp::v4(), 0), ec);
    if (!ec) acceptor_.listen(4096, ec);
    if (!ec) acceptor_.native_non_blocking(true, ec);
    if (ec) return fail("listen: " + errorText(ec));
    port_ = acceptor_.local_endpoint().port();
    return 0;
  }

  void pumpDevice() {
    const size_t hdr = vnet_ ? sizeof(VnetHeader) : 0;
    std::vector<uint8_t> buf(hdr + (offload_ ? 65536 : size_t(opts_.mtu)) + 64);
    pollfd fds[2] = {{tun_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      for (int burst = 0; burst < 256; ++burst) {
        ssize_t n = ::read(tun_, buf.data(), buf.size());
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) logf(Level::kError, "read {}: {}", opts_.device, errnoText(errno));
          break;
        }
        if (size_t(n) < hdr) continue;
        const bool partial = hdr && (reinterpret_cast<const VnetHeader*>(buf.data())->flags & kNeedsChecksum);
        handle(buf.data() + hdr, size_t(n) - hdr, partial);
      }
    }
  }

  // A packet of ours, or a rewritten one with the header it was read with just before it.
  void writeDevice(const uint8_t* p, size_t n, bool readWithHeader = false) {
    static const VnetHeader plain{};
    ssize_t w;
    if (!vnet_) {
      w = ::write(tun_, p, n);
    } else if (readWithHeader) {
      w = ::write(tun_, p - sizeof(VnetHeader), n + sizeof(VnetHeader));
    } else {
      iovec v[2] = {{const_cast<VnetHeader*>(&plain), sizeof plain}, {const_cast<uint8_t*>(p), n}};
      w = ::writev(tun_, v, 2);
    }
    if (w < 0) logf(Level::kDebug, "write {}: {}", opts_.device, errnoText(errno));
  }

  void handle(uint8_t* ip, size_t n, bool partial) {
    if (n < 28 || (ip[0] >> 4) != 4) return;
    size_t ihl = size_t(ip[0] & 0xf) * 4;
    if (ihl < 20 || n < ihl + 8) return;
    if ((get16(ip + 6) & 0x1fff) != 0) return;  // a later fragment carries no ports
    if (ip[9] == IPPROTO_TCP && n >= ihl + 20) handleTCP(ip, ip + ihl, n - ihl, partial);
    if (ip[9] == IPPROTO_UDP) handleUDP(ip, ip + ihl, n - ihl);
  }

  void handleUDP(const uint8_t* ip, const uint8_t* udp, size_t seglen) {
    const size_t len = get16(udp + 4);
    if (len < 8 || len > seglen) return;
    const UdpKey k{get32(ip + 12), get16(udp)};
    const uint32_t d = get32(ip + 16);
    const uint16_t dp = get16(udp + 2);
    if (d >= 0xe0000000) return;  // multicast and broadcast stay on the machine
    std::shared_ptr<UdpFlow> f;
    {
      std::lock_guard<std::mutex> l(udpMu_);
      auto it = udp_.find(k);
      if (it != udp_.end()) {
        f = it->second;
      } else if (udp_.size() >= kMaxUdpFlows) {
        logf(Level::kDebug, "udp {}:{}: dropped, {} flows are open", ipText(k.a), k.sp, udp_.size());
        return;
      } else {
        f = std::make_shared<UdpFlow>(loops_.Next(), k);
        udp_.emplace(k, f);
        asio::co_spawn(f->ctx, udpFlow(f), asio::detached);
      }
    }
    if (f->inflight.fetch_add(1) >= kUdpQueue) {
      f->inflight--;
      return;
    }
    std::string datagram = socksUdpHeader(d, dp);
    datagram.append(reinterpret_cast<const char*>(udp + 8), len - 8);
    asio::post(f->ctx, [f, datagram = std::move(datagram)]() mutable {
      f->inflight--;
      f->Send(std::move(datagram));
    });
  }

  // The UDP ASSOCIATE of f: empty, or why it failed.
  asio::awaitable<std::string> socksAssociate(UdpFlow& f) {
    std::error_code ec;
    {
      std::lock_guard<std::mutex> l(fdMu_);
      f.ctl.open(tcp::v4(), ec);
    }
    if (ec) co_return "open a proxy connection: " + errorText(ec);
    const auto proxyAddr = asio::ip::make_address_v4(opts_.proxy_host, ec);
    if (auto [cec] = co_await f.ctl.async_connect(tcp::endpoint(proxyAddr, opts_.proxy_port), kNoThrow); cec)
      co_return "connect proxy: " + errorText(cec);
    uint8_t buf[22];
    if (auto [wec, n] = co_await asio::async_write(f.ctl, asio::buffer("\x05\x01\x00", 3), kNoThrow); wec)
      co_return "proxy closed during the greeting";
    if (auto [rec, n] = co_await asio::async_read(f.ctl, asio::buffer(buf, 2), kNoThrow); rec || buf[0] != 5 || buf[1] != 0)
      co_return "proxy refused the greeting";
    const uint8_t req[10] = {5, 3, 0, 1};
    if (auto [wec, n] = co_await asio::async_write(f.ctl, asio::buffer(req), kNoThrow); wec)
      co_return "proxy closed during the association";
    if (auto [rec, n] = co_await asio::async_read(f.ctl, asio::buffer(buf, 4), kNoThrow); rec || buf[0] != 5)
      co_return "proxy closed during the association";
    if (buf[1] != 0) co_return fmt::format("proxy answered {}", buf[1]);
    if (buf[3] != 1) co_return "the proxy's relay has no IPv4 address";
    if (auto [rec, n] = co_await asio::async_read(f.ctl, asio::buffer(buf, 6), kNoThrow); rec) co_return "bad proxy reply";
    // An unspecified relay address means the proxy's own.
    asio::ip::address_v4 relay(get32(buf) == 0 ? proxyAddr.to_uint() : get32(buf));
    {
      std::lock_guard<std::mutex> l(fdMu_);
      f.sock.open(asio::ip::udp::v4(), ec);
    }
    if (!ec) f.sock.connect(asio::ip::udp::endpoint(relay, get16(buf + 4)), ec);
    if (!ec) f.sock.non_blocking(true, ec);
    if (ec) co_return "open the relay socket: " + errorText(ec);
    co_return std::string();
  }

  asio::awaitable<void> udpFlow(std::shared_ptr<UdpFlow> f) {
    asio::steady_timer limit(f->ctx, kProxyLimit);
    auto r = co_await (socksAssociate(*f) || limit.async_wait(kNoThrow));
    std::string why = r.index() == 0 ? std::get<0>(r) : "no answer from the proxy";
    if (!why.empty()) {
      logf(Level::kWarn, "udp {}:{}: {}", ipText(f->key.a), f->key.sp, why);
    } else {
      logf(Level::kDebug, "udp {}:{} open", ipText(f->key.a), f->key.sp);
      f->ready = true;
      for (auto& d : f->pending) f->Send(std::move(d));
      f->pending.clear();
      co_await (udpControl(*f) || udpReceive(*f) || udpIdle(*f));
    }
    {
      std::lock_guard<std::mutex> l(udpMu_);
      if (auto it = udp_.find(f->key); it != udp_.end() && it->second == f) udp_.erase(it);
    }
    std::error_code ec;
    f->ctl.close(ec);
    f->sock.close(ec);
  }

  // The association ends with its control connection.
  static asio::awaitable<void> udpControl(UdpFlow& f) {
    char sink[256];
    for (;;) {
      if (auto [ec, n] = co_await f.ctl.async_read_some(asio::buffer(sink), kNoThrow); ec) co_return;
    }
  }

  static asio::awaitable<void> udpIdle(UdpFlow& f) {
    asio::steady_timer t(f.ctx);
    while (steady::now() - f.last < kUdpIdle) {
      t.expires_at(f.last + kUdpIdle);
      co_await t.async_wait(kNoThrow);
    }
  }

  // Each datagram from the relay goes into the device whole, from the address it names, or
  // not at all.
  asio::awaitable<void> udpReceive(UdpFlow& f) {
    std::vector<uint8_t> buf(65536), pkt;
    for (;;) {
      auto [ec, n] = co_await f.sock.async_receive(asio::buffer(buf), kNoThrow);
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return;
      f.last = steady::now();
      if (n < 10 || buf[2] != 0 || buf[3] != 1) continue;
      const size_t plen = n - 10;
      if (28 + plen > size_t(opts_.mtu)) {
        logf(Level::kDebug, "udp {}:{}: a datagram of {} bytes does not fit the mtu", ipText(f.key.a), f.key.sp, plen);
        continue;
      }
      const uint32_t src = get32(buf.data() + 4);
      pkt.assign(28 + plen, 0);
      putIPv4(pkt.data(), src, f.key.a, IPPROTO_UDP, 8 + plen);
      uint8_t* u = pkt.data() + 20;
      put16(u, get16(buf.data() + 8));
      put16(u + 2, f.key.sp);
      put16(u + 4, uint16_t(8 + plen));
      std::memcpy(u + 8, buf.data() + 10, plen);
      uint16_t sum = checksum(u, 8 + plen, pseudoSum(src, f.key.a, IPPROTO_UDP, 8 + plen));
      put16(u + 6, sum == 0 ? 0xffff : sum);
      writeDevice(pkt.data(), pkt.size());
    }
  }

  void handleTCP(uint8_t* ip, uint8_t* tcp, size_t seglen, bool partial) {
    const uint32_t src = get32(ip + 12), dst = get32(ip + 16);
    const uint16_t sport = get16(tcp), dport = get16(tcp + 2);
    if (dst == kFakePeer && sport == port_) {
      // The listener's side of a flow, back to the application.
      auto k = flows_.Lookup(dport);
      if (!k) return;
      rewrite(ip, tcp, k->d, k->dp, k->a, k->sp, partial);
      writeDevice(ip, get16(ip + 2), true);
      return;
    }
    const uint8_t flags = tcp[13];
    const bool syn = (flags & 0x02) && !(flags & 0x10);
    const bool rst = flags & 0x04;
    auto fp = flows_.Outbound(FlowKey{src, dst, sport, dport}, syn, rst, steady::now());
    if (!fp) {
      if (syn) {
        logf(Level::kWarn, "flow {}:{} -> {}:{} reset: no port left", ipText(src), sport, ipText(dst), dport);
        auto r = resetFor(ip, tcp, seglen - size_t(tcp[12] >> 4) * 4);
        writeDevice(r.data(), r.size());
      }
      return;
    }
    if (syn) logf(Level::kDebug, "flow {}:{} -> {}:{} as port {}", ipText(src), sport, ipText(dst), dport, *fp);
    rewrite(ip, tcp, kFakePeer, *fp, src, port_, partial);
    writeDevice(ip, get16(ip + 2), true);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto& loop = loops_.Next();
      auto [ec, accepted] = co_await acceptor_.async_accept(loop, kNoThrow);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        co_await acceptFailed(ec);
        continue;
      }
      tcp::socket sock(std::move(accepted));
      std::error_code pec;
      auto peer = sock.remote_endpoint(pec);
      std::optional<FlowKey> k;
      // Only the flows of the device reach the relay; anything else that finds the port is refused.
      if (!pec && peer.address().is_v4() && peer.address().to_v4().to_uint() == kFakePeer)
        k = flows_.Open(peer.port(), steady::now());
      if (!k) {
        abortSocket(sock);
        continue;
      }
      asio::co_spawn(loop, flow(std::move(sock), *k, peer.port()), asio::detached);
    }
  }

  // Without a descriptor for it the flow cannot even be accepted: the spare one makes room to
  // take it and reset it, so that it neither waits in the backlog nor keeps the loop spinning.
  // fdMu_ keeps the other loops from taking the spare's room in between.
  asio::awaitable<void> acceptFailed(const std::error_code& ec) {
    const bool noFds = ec.value() == EMFILE || ec.value() == ENFILE;
    if (noFds) {
      std::lock_guard<std::mutex> l(fdMu_);
      if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (spare_ >= 0) {
        ::close(spare_);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c >= 0) {
          linger lg{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          ::close(c);
          const uint16_t port = ntohs(peer.sin_port);
          if (auto k = flows_.Open(port, steady::now())) {
            logf(Level::kWarn, "flow to {}:{} reset: accept: {}", ipText(k->d), k->dp, errorText(ec));
            flows_.Release(port, steady::now());
          }
        }
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (c >= 0) co_return;
      }
    }
    logf(Level::kWarn, "accept: {}", errorText(ec));
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(kNoThrow);
  }

  // SOCKS5 CONNECT to the flow's destination on up: empty, or why it failed.
  asio::awaitable<std::string> socksConnect(tcp::socket& up, const FlowKey& k) {
    std::error_code ec;
    {
      std::lock_guard<std::mutex> l(fdMu_);
      up.open(tcp::v4(), ec);
    }
    if (ec) co_return "open a proxy connection: " + errorText(ec);
    up.set_option(tcp::no_delay(true), ec);
    tcp::endpoint proxy(asio::ip::make_address_v4(opts_.proxy_host, ec), opts_.proxy_port);
    if (auto [cec] = co_await up.async_connect(proxy, kNoThrow); cec) co_return "connect proxy: " + errorText(cec);
    uint8_t buf[22];
    if (auto [wec, n] = co_await asio::async_write(up, asio::buffer("\x05\x01\x00", 3), kNoThrow); wec)
      co_return "proxy closed during the greeting";
    if (auto [rec, n] = co_await asio::async_read(up, asio::buffer(buf, 2), kNoThrow); rec || buf[0] != 5 || buf[1] != 0)
      co_return "proxy refused the greeting";
    uint8_t req[10] = {5, 1, 0, 1};
    put32(req + 4, k.d);
    put16(req + 8, k.dp);
    if (auto [wec, n] = co_await asio::async_write(up, asio::buffer(req), kNoThrow); wec)
      co_return "proxy closed during connect";
    if (auto [rec, n] = co_await asio::async_read(up, asio::buffer(buf, 4), kNoThrow); rec || buf[0] != 5)
      co_return "proxy closed during connect";
    if (buf[1] != 0) co_return fmt::format("proxy answered {}", buf[1]);
    size_t rest = buf[3] == 1 ? 6 : buf[3] == 4 ? 18 : 0;
    if (buf[3] == 3) {
      uint8_t l = 0;
      auto [lec, n] = co_await asio::async_read(up, asio::buffer(&l, 1), kNoThrow);
      rest = lec ? 0 : size_t(l) + 2;
    }
    uint8_t skip[260];
    if (rest == 0) co_return "bad proxy reply";
    if (auto [sec, n] = co_await asio::async_read(up, asio::buffer(skip, rest), kNoThrow); sec) co_return "bad proxy reply";
    co_return std::string();
  }

  asio::awaitable<void> flow(tcp::socket client, FlowKey k, uint16_t port) {
    std::error_code ec;
    client.set_option(tcp::no_delay(true), ec);
    tcp::socket up(client.get_executor());
    asio::steady_timer limit(client.get_executor(), kProxyLimit);
    auto r = co_await (socksConnect(up, k) || limit.async_wait(kNoThrow));
    std::string why = r.index() == 0 ? std::get<0>(r) : "no answer from the proxy";
    if (!why.empty()) {
      logf(Level::kWarn, "{}:{}: {}", ipText(k.d), k.dp, why);
      abortSocket(client);
      flows_.Release(port, steady::now());
      co_return;
    }
    logf(Level::kDebug, "relay {}:{} open", ipText(k.d), k.dp);
    client.non_blocking(true, ec);
    up.non_blocking(true, ec);
    co_await (pipe(client, up) && pipe(up, client));
    client.close(ec);
    up.close(ec);
    flows_.Release(port, steady::now());
  }

  // One direction: to the end of from, then half-close of to. A reset ends both ways.
  static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    thread_local std::vector<char> scratch(kScratch);
    std::error_code ec;
    for (;;) {
      if (auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow); wec) break;
      size_t n = from.read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec == asio::error::eof) break;
      if (ec) {
        to.shutdown(tcp::socket::shutdown_both, ec);
        break;
      }
      size_t w = to.write_some(asio::buffer(scratch.data(), n), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        w = 0;
        ec.clear();
      }
      if (!ec && w < n) {
        std::string rest(scratch.data() + w, n - w);
        auto [aec, m] = co_await asio::async_write(to, asio::buffer(rest), kNoThrow);
        ec = aec;
      }
      if (ec) {
        from.shutdown(tcp::socket::shutdown_both, ec);
        break;
      }
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  }

  Options opts_;
  int tun_ = -1, wake_ = -1, spare_ = -1;
  bool vnet_ = false, offload_ = false;
  std::mutex fdMu_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  FlowTable flows_;
  Loops loops_;
  tcp::acceptor acceptor_;
  std::mutex udpMu_;
  std::map<UdpKey, std::shared_ptr<UdpFlow>> udp_;
};

}  // namespace

int Run(const Options& opts) {
  g_level = opts.level;
  // Every thread made from here on leaves these to the main thread's sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Each flow holds two descriptors: thousands of flows need more than the usual soft limit.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  Forwarder f(opts);
  return f.run();
}

}  // namespace ormel::tun2socks
