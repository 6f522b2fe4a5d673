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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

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
// A port freed by a finished flow waits this long, so that its last segments still map.
constexpr auto kPortQuiet = std::chrono::seconds(60);

struct FlowKey {
  uint32_t a = 0, d = 0;  // host order
  uint16_t sp = 0, dp = 0;
  auto operator<=>(const FlowKey&) const = default;
};

class Nat {
 public:
  // The fake port of a flow; a new one only for a first SYN.
  std::optional<uint16_t> outbound(const FlowKey& k, bool syn) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = fwd_.find(k);
    if (it != fwd_.end()) return it->second;
    if (!syn) return std::nullopt;
    auto now = steady::now();
    for (int tries = 0; tries < 65536 - 1024; ++tries) {
      uint16_t p = next_;
      next_ = next_ == 65535 ? 1024 : uint16_t(next_ + 1);
      auto r = rev_.find(p);
      if (r != rev_.end()) {
        if (!r->second.done || now - r->second.closed < kPortQuiet) continue;
        fwd_.erase(r->second.key);
        rev_.erase(r);
      }
      rev_[p] = Flow{k, false, {}};
      fwd_[k] = p;
      return p;
    }
    return std::nullopt;
  }
  std::optional<FlowKey> lookup(uint16_t port) {
    std::lock_guard<std::mutex> l(mu_);
    auto r = rev_.find(port);
    if (r == rev_.end()) return std::nullopt;
    return r->second.key;
  }
  void release(uint16_t port) {
    std::lock_guard<std::mutex> l(mu_);
    auto r = rev_.find(port);
    if (r == rev_.end()) return;
    r->second.done = true;
    r->second.closed = steady::now();
  }

 private:
  struct Flow {
    FlowKey key;
    bool done = false;
    steady::time_point closed;
  };
  std::mutex mu_;
  std::map<FlowKey, uint16_t> fwd_;
  std::unordered_map<uint16_t, Flow> rev_;
  uint16_t next_ = 20000;
};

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

// Rewrites one IPv4 TCP packet's addresses and ports, keeping both checksums right.
void rewrite(uint8_t* ip, uint8_t* tcp, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  uint32_t os = get32(ip + 12), od = get32(ip + 16);
  uint16_t osp = get16(tcp), odp = get16(tcp + 2);
  adjust32(ip + 10, os, src);
  adjust32(ip + 10, od, dst);
  adjust32(tcp + 16, os, src);
  adjust32(tcp + 16, od, dst);
  adjust16(tcp + 16, osp, sport);
  adjust16(tcp + 16, odp, dport);
  put32(ip + 12, src);
  put32(ip + 16, dst);
  put16(tcp, sport);
  put16(tcp + 2, dport);
}

std::string ipText(uint32_t a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

class Forwarder {
 public:
  explicit Forwarder(const Options& o) : opts_(o) {}

  int run() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return fail("eventfd: " + errnoText(errno));
    if (int rc = openDevice()) return rc;
    if (int rc = listen()) return rc;
    logf(Level::kInfo, "device {} up mtu {}; proxy socks5://{}:{}", opts_.device, opts_.mtu, opts_.proxy_host,
         opts_.proxy_port);
    std::thread tun([this] { pumpDevice(); });
    std::thread acc([this] { acceptLoop(); });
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
    acc.join();
    {
      std::lock_guard<std::mutex> l(conns_mu_);
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    ::close(tun_);
    ::close(listener_);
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
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, opts_.device.c_str(), IFNAMSIZ - 1);
    if (::ioctl(tun_, TUNSETIFF, &ifr) != 0) return fail("create device " + opts_.device + ": " + errnoText(errno));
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
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return fail("socket: " + errnoText(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener_, 1024) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return fail("listen: " + errnoText(errno));
    port_ = ntohs(sa.sin_port);
    return 0;
  }

  void pumpDevice() {
    std::vector<uint8_t> buf(size_t(opts_.mtu) + 64);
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
        if (handle(buf.data(), size_t(n))) {
          if (::write(tun_, buf.data(), size_t(n)) < 0) logf(Level::kDebug, "write {}: {}", opts_.device, errnoText(errno));
        }
      }
    }
  }

  // True when the packet was rewritten and goes back into the device.
  bool handle(uint8_t* ip, size_t n) {
    if (n < 40 || (ip[0] >> 4) != 4) return false;
    size_t ihl = size_t(ip[0] & 0xf) * 4;
    if (ihl < 20 || n < ihl + 20 || ip[9] != IPPROTO_TCP) return false;
    if ((get16(ip + 6) & 0x1fff) != 0) return false;  // a later fragment carries no ports
    uint8_t* tcp = ip + ihl;
    const uint32_t src = get32(ip + 12), dst = get32(ip + 16);
    const uint16_t sport = get16(tcp), dport = get16(tcp + 2);
    if (dst == kFakePeer && sport == port_) {
      // The listener's side of a flow, back to the application.
      auto k = nat_.lookup(dport);
      if (!k) return false;
      rewrite(ip, tcp, k->d, k->dp, k->a, k->sp);
      return true;
    }
    const uint8_t flags = tcp[13];
    const bool syn = (flags & 0x02) && !(flags & 0x10);
    auto fp = nat_.outbound(FlowKey{src, dst, sport, dport}, syn);
    if (!fp) return false;
    if (syn) logf(Level::kDebug, "flow {}:{} -> {}:{} as port {}", ipText(src), sport, ipText(dst), dport, *fp);
    rewrite(ip, tcp, kFakePeer, *fp, src, port_);
    return true;
  }

  void acceptLoop() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) break;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::optional<FlowKey> k;
      // Only the flows of the device reach the relay; anything else that finds the port is refused.
      if (ntohl(peer.sin_addr.s_addr) == kFakePeer) k = nat_.lookup(ntohs(peer.sin_port));
      if (!k) {
        ::close(c);
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> l(conns_mu_);
      reapLocked();
      live_.insert(c);
      conns_.emplace_back([this, c, k = *k, fport = ntohs(peer.sin_port)] { relay(c, k, fport); });
    }
  }

  void reapLocked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (finished_.count(it->get_id())) {
        finished_.erase(it->get_id());
        it->join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // SOCKS5 CONNECT to the flow's destination; the connected socket or -1.
  int socksConnect(const FlowKey& k) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    {
      std::lock_guard<std::mutex> l(conns_mu_);
      live_.insert(s);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(opts_.proxy_port);
    ::inet_pton(AF_INET, opts_.proxy_host.c_str(), &sa.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string why;
    uint8_t buf[22];
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      why = "connect proxy: " + errnoText(errno);
    } else if (!writeAll(s, "\x05\x01\x00", 3) || !readFull(s, buf, 2) || buf[0] != 5 || buf[1] != 0) {
      why = "proxy refused the greeting";
    } else {
      uint8_t req[10] = {5, 1, 0, 1};
      put32(req + 4, k.d);
      put16(req + 8, k.dp);
      if (!writeAll(s, reinterpret_cast<const char*>(req), sizeof req) || !readFull(s, buf, 4) || buf[0] != 5) {
        why = "proxy closed during connect";
      } else if (buf[1] != 0) {
        why = fmt::format("proxy answered {}", buf[1]);
      } else {
        size_t rest = buf[3] == 1 ? 6 : buf[3] == 4 ? 18 : 0;
        if (buf[3] == 3) {
          uint8_t l = 0;
          rest = readFull(s, &l, 1) ? size_t(l) + 2 : 0;
        }
        uint8_t skip[260];
        if (rest == 0 || !readFull(s, skip, rest)) why = "bad proxy reply";
      }
    }
    if (!why.empty()) {
      logf(Level::kWarn, "{}:{}: {}", ipText(k.d), k.dp, why);
      closeLive(s);
      return -1;
    }
    timeval none{0, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return s;
  }

  void closeLive(int fd) {
    std::lock_guard<std::mutex> l(conns_mu_);
    live_.erase(fd);
    ::close(fd);
  }

  // One direction: to the end of from, then half-close of to.
  static void pipeOne(int from, int to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t r = ::recv(from, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (r < 0) ::shutdown(to, SHUT_RDWR);  // a reset: end both ways
        break;
      }
      if (!writeAll(to, buf.data(), size_t(r))) {
        ::shutdown(from, SHUT_RDWR);
        break;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  void relay(int client, FlowKey k, uint16_t fport) {
    int up = stop_ ? -1 : socksConnect(k);
    if (up >= 0) {
      logf(Level::kDebug, "relay {}:{} open", ipText(k.d), k.dp);
      std::thread back([&] { pipeOne(up, client); });
      pipeOne(client, up);
      back.join();
      closeLive(up);
    }
    closeLive(client);
    nat_.release(fport);
    std::lock_guard<std::mutex> l(conns_mu_);
    finished_.insert(std::this_thread::get_id());
  }

  Options opts_;
  int tun_ = -1, listener_ = -1, wake_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  Nat nat_;
  std::mutex conns_mu_;
  std::list<std::thread> conns_;
  std::set<std::thread::id> finished_;
  std::set<int> live_;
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
  Forwarder f(opts);
  return f.run();
}

}  // namespace ormel::tun2socks
