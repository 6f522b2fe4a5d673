#include "tools/tun2socks/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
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

// For the lines of every flow: their arguments are not even formatted unless they are shown.
bool debugOn() { return g_level <= Level::kDebug; }

// The fake peers the flows are given, each flow a port of one of them: 198.18.255.254 and the
// addresses below it, inside 198.18.0.0/15, which the adapter's half-default routes send into
// the device. Each peer has 64,512 ports, and a finished flow holds its port for the kernel's
// TIME_WAIT: the peers together carry more short connections a minute than the SOCKS5 path.
constexpr uint32_t kFakePeerTop = (198u << 24) | (18u << 16) | (255u << 8) | 254u;
constexpr uint32_t kFakePeers = 32;
constexpr uint32_t fakePeerAddress(Slot s) { return kFakePeerTop - SlotPeer(s); }
// The slot a listener's address and port name, when the address is a fake peer's.
std::optional<Slot> fakeSlot(uint32_t addr, uint16_t port) {
  const uint32_t peer = kFakePeerTop - addr;
  if (addr > kFakePeerTop || peer >= kFakePeers) return std::nullopt;
  return MakeSlot(peer, port);
}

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
constexpr int kReadsPerTurn = 16;
// A flow's own buffer for the first read of each turn, which most small messages fit.
constexpr size_t kFirstRead = 512;

std::string errorText(const std::error_code& ec) { return ec.message(); }

// Ends a flow with a reset rather than a close, so the application sees it fail at once.
void abortSocket(tcp::socket& s) {
  std::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// The relay's threads: each runs one io_context, and a flow lives on one of them. A keeper
// thread besides them keeps a burst of flows from holding the loops' memory for good (Take).
class Loops {
 public:
  explicit Loops(size_t n) : lanes_(n) {
    for (size_t i = 0; i < n; ++i) {
      // One thread per context, yet with the reactor's locks, which the keeper relies on.
      ctx_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(ctx_.back()->get_executor());
      // Makes the loop's reactor now: its descriptors are then there from the start, not
      // taken from the flows' room later.
      asio::steady_timer warm(*ctx_.back());
    }
  }
  ~Loops() { Stop(); }
  // Empty, or why a thread could not be made (a limit on the tasks, say); then the threads
  // already made are ended again.
  std::string Start() {
    try {
      for (auto& c : ctx_) threads_.emplace_back([c = c.get()] { c->run(); });
      keeper_ = std::thread([this] { keep(); });
    } catch (const std::system_error& e) {
      Stop();
      return e.what();
    }
    return {};
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> l(keeperMu_);
      stopping_ = true;
    }
    keeperCv_.notify_one();
    if (keeper_.joinable()) keeper_.join();
    for (auto& c : ctx_) c->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  size_t Size() const { return ctx_.size(); }
  asio::io_context& At(size_t i) { return *ctx_[i]; }

  // A flow of loop i holds n descriptors there (until Give); both run on that loop's thread.
  // Asio keeps a record for each descriptor a loop has held at once, for the loop's life, and
  // would make it on the loop's thread among the flows' coroutine frames: after a burst of
  // flows, those records would pin nearly every page the frames left. The keeper makes them
  // ahead of need, in its own thread's arena, and gives the free pages back once most flows
  // have ended.
  void Take(size_t i, size_t n) {
    Lane& l = lanes_[i];
    l.used += n;
    if (l.used + kAhead / 2 > l.made.load() && !l.asked.exchange(true)) wakeKeeper();
    const size_t now = ++flows_;
    size_t p = peak_.load();
    while (now > p && !peak_.compare_exchange_weak(p, now)) {
    }
  }
  void Give(size_t i, size_t n) {
    lanes_[i].used -= n;
    const size_t now = --flows_;
    size_t p = peak_.load();
    if (p >= kTrimAfter && now <= p / 8 && peak_.compare_exchange_strong(p, now)) {
      trim_ = true;
      wakeKeeper();
    }
  }

 private:
  // Descriptor records made for a loop at a time, and the flows a burst must have reached for
  // its end to be worth a trim.
  static constexpr size_t kAhead = 256, kTrimAfter = 64;
  struct Lane {
    size_t used = 0;  // on the loop's thread only
    std::atomic<size_t> made{0};
    std::atomic<bool> asked{false};
  };

  void wakeKeeper() {
    {
      std::lock_guard<std::mutex> l(keeperMu_);
      woken_ = true;
    }
    keeperCv_.notify_one();
  }

  void keep() {
    std::unique_lock<std::mutex> l(keeperMu_);
    for (;;) {
      keeperCv_.wait(l, [this] { return stopping_ || woken_; });
      if (stopping_) return;
      woken_ = false;
      l.unlock();
      for (size_t i = 0; i < lanes_.size(); ++i) {
        if (!lanes_[i].asked) continue;
        // A record made for no descriptor (epoll refuses -1) and freed again waits in the
        // loop's pool for the next descriptor opened there.
        auto& reactor = asio::use_service<asio::detail::reactor>(*ctx_[i]);
        std::vector<asio::detail::reactor::per_descriptor_data> made(kAhead);
        for (auto& d : made) (void)reactor.register_descriptor(-1, d);
        for (auto& d : made) reactor.cleanup_descriptor_data(d);
        lanes_[i].made += kAhead;
        lanes_[i].asked = false;
      }
      if (trim_.exchange(false)) ::malloc_trim(0);
      l.lock();
    }
  }

  // Before the contexts: the flows they still hold when destroyed give their descriptors back.
  std::vector<Lane> lanes_;
  std::atomic<size_t> flows_{0}, peak_{0};
  std::atomic<bool> trim_{false};
  std::mutex keeperMu_;
  std::condition_variable keeperCv_;
  bool stopping_ = false, woken_ = false;
  std::thread keeper_;
  std::vector<std::unique_ptr<asio::io_context>> ctx_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Local address and port pairs carried at once, and datagrams from the device waiting for each.
constexpr size_t kMaxUdpFlows = 1024;
constexpr int kUdpQueue = 256;
constexpr size_t kUdpPending = 64;

struct UdpKey {
  uint32_t a = 0;
  uint16_t sp = 0;
  auto operator<=>(const UdpKey&) const = default;
};

// One local address and port's datagrams: a SOCKS5 UDP ASSOCIATE of its own, whatever the
// destinations. Lives on one loop; only inflight is touched by the device thread.
struct UdpFlow {
  UdpFlow(asio::io_context& c, UdpKey k, size_t l) : ctx(c), ctl(c), sock(c), key(k), lane(l) {}
  asio::io_context& ctx;
  tcp::socket ctl;
  asio::ip::udp::socket sock;
  UdpKey key;
  size_t lane;
  std::atomic<int> inflight{0};
  bool ready = false;
  std::deque<std::string> pending;  // until the association stands
  steady::time_point last = steady::now();

  std::vector<std::string> outbox;  // read from the device in the current burst

  void Send(std::string datagram) {
    if (Queue(std::move(datagram))) Flush();
  }

  // Keeps a datagram for the next Flush: whether it is the first one since the last.
  bool Queue(std::string datagram) {
    last = steady::now();
    if (!ready) {
      if (pending.size() < kUdpPending) pending.push_back(std::move(datagram));
      return false;
    }
    outbox.push_back(std::move(datagram));
    return outbox.size() == 1;
  }

  // Sends what Queue kept, many datagrams to a call. One the socket cannot take now is lost,
  // as on any UDP path; it never waits.
  void Flush() {
    std::array<mmsghdr, 64> m{};
    std::array<iovec, 64> v{};
    for (size_t done = 0; done < outbox.size();) {
      const size_t n = std::min(outbox.size() - done, m.size());
      for (size_t i = 0; i < n; ++i) {
        v[i] = {outbox[done + i].data(), outbox[done + i].size()};
        m[i].msg_hdr = {};
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(sock.native_handle(), m.data(), unsigned(n), MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Any other error (an earlier datagram refused, say) belongs to the first one.
      done += sent > 0 ? size_t(sent) : 1;
    }
    outbox.clear();
  }
};

// A warning that a flood of packets would repeat for each: given at most once a second, with
// the count of the events it stands for.
class Report {
 public:
  // Whether to report the event now: 0, or how many events since the last report, this one
  // included.
  uint64_t Due(steady::time_point now) {
    const int64_t t = now.time_since_epoch().count();
    const uint64_t n = pending_.fetch_add(1) + 1;
    int64_t last = last_.load();
    if (t - last < std::chrono::duration_cast<steady::duration>(std::chrono::seconds(1)).count() ||
        !last_.compare_exchange_strong(last, t))
      return 0;
    pending_.fetch_sub(n);
    return n;
  }

 private:
  std::atomic<int64_t> last_{std::numeric_limits<int64_t>::min() / 2};
  std::atomic<uint64_t> pending_{0};
};

// The SOCKS5 UDP header for an IPv4 destination.
std::string socksUdpHeader(uint32_t d, uint16_t dp) {
  std::string h(10, '\0');
  h[3] = 1;
  put32(reinterpret_cast<uint8_t*>(h.data()) + 4, d);
  put16(reinterpret_cast<uint8_t*>(h.data()) + 8, dp);
  return h;
}

// A flow's two descriptors, counted on its loop for as long as the flow lives.
struct FlowHold {
  FlowHold(Loops& l, size_t lane) : loops(l), lane(lane) { loops.Take(lane, 2); }
  ~FlowHold() { loops.Give(lane, 2); }
  FlowHold(const FlowHold&) = delete;
  FlowHold& operator=(const FlowHold&) = delete;
  Loops& loops;
  size_t lane;
};

size_t loopCount() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }

class Forwarder {
 public:
  explicit Forwarder(const Options& o) : opts_(o), loops_(loopCount()) {}

  int run() {
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (int rc = openDevice()) return rc;
    if (int rc = listen()) return rc;
    logf(Level::kInfo, "device {} up mtu {}; proxy socks5://{}:{}", opts_.device, opts_.mtu, opts_.proxy_host,
         opts_.proxy_port);
    for (size_t i = 0; i < loops_.Size(); ++i) asio::co_spawn(loops_.At(i), acceptLoop(i), asio::detached);
    for (size_t i = 0; i < queues_.size(); ++i) readDevice(i);
    if (std::string why = loops_.Start(); !why.empty()) return fail("start the relay threads: " + why);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logf(Level::kInfo, "signal {}: stopping", sig);
    loops_.Stop();
    return 0;
  }

 private:
  int fail(const std::string& msg) {
    logf(Level::kError, "{}", msg);
    std::fprintf(stderr, "ormel-tun2socks: %s\n", msg.c_str());
    return 1;
  }

  // A queue of the device per loop where the kernel has them (the kernel then keeps each flow
  // on the queue it was last written to, so a flow's packets and its relay share one thread),
  // else a single queue that all loops write to.
  int openDevice() {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("open /dev/net/tun: " + errnoText(errno));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, opts_.device.c_str(), IFNAMSIZ - 1);
    const short multi = loops_.Size() > 1 ? IFF_MULTI_QUEUE : 0;
    bool made = false;
    for (short flags : {short(IFF_VNET_HDR | multi), short(IFF_VNET_HDR), short(multi), short(0)}) {
      ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | flags);
      if ((made = ::ioctl(fd, TUNSETIFF, &ifr) == 0)) break;
    }
    if (!made) {
      const int e = errno;
      ::close(fd);
      return fail("create device " + opts_.device + ": " + errnoText(e));
    }
    vnet_ = ifr.ifr_flags & IFF_VNET_HDR;
    queues_.push_back(fd);
    if (ifr.ifr_flags & IFF_MULTI_QUEUE) {
      while (queues_.size() < loops_.Size()) {
        int q = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (q >= 0 && ::ioctl(q, TUNSETIFF, &ifr) == 0) {
          queues_.push_back(q);
          continue;
        }
        logf(Level::kInfo, "device {}: {} of {} queues ({})", opts_.device, queues_.size(), loops_.Size(), errnoText(errno));
        if (q >= 0) ::close(q);
        break;
      }
    }
    // With checksum and segmentation offload the kernel hands over TCP segments of up to 64 KiB
    // at once, and takes them back so, which saves most of the reads and writes per byte.
    if (vnet_) offload_ = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) == 0;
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
    for (size_t i = 0; i < queues_.size(); ++i) {
      readers_.push_back(std::make_unique<asio::posix::stream_descriptor>(loops_.At(i), queues_[i]));
      buffers_.emplace_back((vnet_ ? sizeof(VnetHeader) : 0) + (offload_ ? 65536 : size_t(opts_.mtu)) + 64);
      outboxes_.emplace_back();
    }
    return rc;
  }

  // A listener per loop: a flow's port names its loop, and the loop accepts it there.
  int listen() {
    for (size_t i = 0; i < loops_.Size(); ++i) {
      auto& a = *acceptors_.emplace_back(std::make_unique<tcp::acceptor>(loops_.At(i)));
      std::error_code ec;
      a.open(tcp::v4(), ec);
      // A burst of thousands of new flows waits in the backlog rather than being refused.
      if (!ec) a.bind(tcp::endpoint(tcp::v4(), 0), ec);
      // Accepted sockets inherit it: the application's small writes go out at once.
      if (!ec) a.set_option(tcp::no_delay(true), ec);
      if (!ec) a.listen(4096, ec);
      if (!ec) a.native_non_blocking(true, ec);
      if (ec) return fail("listen: " + errorText(ec));
      ports_.push_back(a.local_endpoint().port());
    }
    return 0;
  }

  size_t laneOf(uint16_t fakePort) const { return fakePort % ports_.size(); }

  // Reads what queue i holds on its loop, a bounded burst at a time so that the loop's flows
  // get their turn in between. A burst cut short leaves packets in the queue that the poll will
  // not report again: the next burst then comes after the loop's other work, without a wait.
  // Between bursts the loop reads the queue itself: a read that finds it empty waits for the
  // poll's next report with the interest set as it stands, where a wait for readiness would
  // change the set at every wake-up. A read returns one packet, so a burst goes on reading
  // until the queue is empty: the poll reports the queue again only for a packet that comes
  // after that.
  void readDevice(size_t i) {
    readers_[i]->async_read_some(asio::buffer(buffers_[i]), [this, i](const std::error_code& ec, size_t n) {
      if (ec == asio::error::operation_aborted || ec == asio::error::eof) return;
      if (ec) {
        logf(Level::kError, "read {}: {}", opts_.device, errorText(ec));
      } else {
        packet(i, n);
      }
      readBurst(i);
    });
  }
  void packet(size_t i, size_t n) {
    const size_t hdr = vnet_ ? sizeof(VnetHeader) : 0;
    auto& buf = buffers_[i];
    if (n < hdr) return;
    const bool partial = hdr && (reinterpret_cast<const VnetHeader*>(buf.data())->flags & kNeedsChecksum);
    handle(i, buf.data() + hdr, n - hdr, partial);
  }
  void readBurst(size_t i) {
    auto& buf = buffers_[i];
    bool drained = false;
    for (int burst = 0; burst < 64 && !drained; ++burst) {
      ssize_t n = ::read(queues_[i], buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) logf(Level::kError, "read {}: {}", opts_.device, errnoText(errno));
        drained = true;
        break;
      }
      packet(i, size_t(n));
    }
    for (auto& f : outboxes_[i]) f->Flush();
    outboxes_[i].clear();
    if (drained) {
      readDevice(i);
    } else {
      asio::post(loops_.At(i), [this, i] { readBurst(i); });
    }
  }

  // A packet of ours, or a rewritten one with the header it was read with just before it, into
  // the queue of lane.
  void writeDevice(size_t lane, const uint8_t* p, size_t n, bool readWithHeader = false) {
    static const VnetHeader plain{};
    const int fd = queues_[lane % queues_.size()];
    ssize_t w;
    if (!vnet_) {
      w = ::write(fd, p, n);
    } else if (readWithHeader) {
      w = ::write(fd, p - sizeof(VnetHeader), n + sizeof(VnetHeader));
    } else {
      iovec v[2] = {{const_cast<VnetHeader*>(&plain), sizeof plain}, {const_cast<uint8_t*>(p), n}};
      w = ::writev(fd, v, 2);
    }
    if (w < 0) logf(Level::kDebug, "write {}: {}", opts_.device, errnoText(errno));
  }

  void handle(size_t lane, uint8_t* ip, size_t n, bool partial) {
    if (n < 28 || (ip[0] >> 4) != 4) return;
    size_t ihl = size_t(ip[0] & 0xf) * 4;
    if (ihl < 20 || n < ihl + 8) return;
    if ((get16(ip + 6) & 0x1fff) != 0) return;  // a later fragment carries no ports
    if (ip[9] == IPPROTO_TCP && n >= ihl + 20) handleTCP(lane, ip, ip + ihl, n - ihl, partial);
    if (ip[9] == IPPROTO_UDP) handleUDP(lane, ip, ip + ihl, n - ihl);
  }

  void handleUDP(size_t lane, const uint8_t* ip, const uint8_t* udp, size_t seglen) {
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
        f = std::make_shared<UdpFlow>(loops_.At(lane), k, lane);
        udp_.emplace(k, f);
        asio::co_spawn(f->ctx, udpFlow(f), asio::detached);
      }
    }
    std::string datagram = socksUdpHeader(d, dp);
    datagram.append(reinterpret_cast<const char*>(udp + 8), len - 8);
    if (f->lane == lane) {
      // Read on the flow's own loop: sent with the rest of the burst.
      if (f->Queue(std::move(datagram))) outboxes_[lane].push_back(std::move(f));
      return;
    }
    if (f->inflight.fetch_add(1) >= kUdpQueue) {
      f->inflight--;
      return;
    }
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
    // The greeting and the request at once: a round trip to the proxy fewer.
    const uint8_t req[13] = {5, 1, 0, 5, 3, 0, 1};
    if (auto [wec, n] = co_await asio::async_write(f.ctl, asio::buffer(req), kNoThrow); wec)
      co_return "proxy closed during the greeting";
    if (auto [rec, n] = co_await asio::async_read(f.ctl, asio::buffer(buf, 2), kNoThrow); rec || buf[0] != 5 || buf[1] != 0)
      co_return "proxy refused the greeting";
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
    const FlowHold hold(loops_, f->lane);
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

  asio::awaitable<void> udpIdle(UdpFlow& f) {
    const auto idle = std::chrono::seconds(opts_.udp_idle_seconds);
    asio::steady_timer t(f.ctx);
    while (steady::now() - f.last < idle) {
      t.expires_at(f.last + idle);
      co_await t.async_wait(kNoThrow);
    }
  }

  // Each datagram from the relay goes into the device whole, from the address it names, or
  // not at all.
  // Datagrams are taken many to a call, each into a slot of the loop's own that leaves room in
  // front for the IPv4 and UDP headers to take the place of the SOCKS5 one.
  asio::awaitable<void> udpReceive(UdpFlow& f) {
    constexpr size_t kBatch = 16, kRoom = 28 - 10, kSlot = kRoom + 65536;
    thread_local std::vector<uint8_t> slots(kBatch * kSlot);
    for (bool more = false;;) {
      // A full batch may have left datagrams behind, which the poll will not report again.
      if (more) {
        co_await asio::post(f.ctx, asio::use_awaitable);
      } else if (auto [ec] = co_await f.sock.async_wait(asio::ip::udp::socket::wait_read, kNoThrow); ec) {
        co_return;
      }
      more = false;
      std::array<mmsghdr, kBatch> m{};
      std::array<iovec, kBatch> v{};
      for (size_t i = 0; i < kBatch; ++i) {
        v[i] = {slots.data() + i * kSlot + kRoom, kSlot - kRoom};
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(f.sock.native_handle(), m.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) continue;
        co_return;
      }
      f.last = steady::now();
      more = size_t(got) == kBatch;
      for (int i = 0; i < got; ++i) {
        uint8_t* pkt = slots.data() + size_t(i) * kSlot;
        const uint8_t* h = pkt + kRoom;
        const size_t n = m[i].msg_len;
        if (n < 10 || (m[i].msg_hdr.msg_flags & MSG_TRUNC) || h[2] != 0 || h[3] != 1) continue;
        const size_t plen = n - 10;
        if (28 + plen > size_t(opts_.mtu)) {
          logf(Level::kDebug, "udp {}:{}: a datagram of {} bytes does not fit the mtu", ipText(f.key.a), f.key.sp, plen);
          continue;
        }
        const uint32_t src = get32(h + 4);
        const uint16_t sport = get16(h + 8);
        putIPv4(pkt, src, f.key.a, IPPROTO_UDP, 8 + plen);
        uint8_t* u = pkt + 20;
        put16(u, sport);
        put16(u + 2, f.key.sp);
        put16(u + 4, uint16_t(8 + plen));
        put16(u + 6, 0);
        uint16_t sum = checksum(u, 8 + plen, pseudoSum(src, f.key.a, IPPROTO_UDP, 8 + plen));
        put16(u + 6, sum == 0 ? 0xffff : sum);
        writeDevice(f.lane, pkt, 28 + plen);
      }
    }
  }

  // Each rewritten segment goes into the queue of its flow's lane, so that the kernel sends
  // the flow's later segments, both ways, to the loop that relays it.
  void handleTCP(size_t lane, uint8_t* ip, uint8_t* tcp, size_t seglen, bool partial) {
    const uint32_t src = get32(ip + 12), dst = get32(ip + 16);
    const uint16_t sport = get16(tcp), dport = get16(tcp + 2);
    if (auto slot = fakeSlot(dst, dport); slot && sport == ports_[laneOf(dport)]) {
      // The listener's side of a flow, back to the application.
      auto k = flows_.Lookup(*slot);
      if (!k) return;
      rewrite(ip, tcp, k->d, k->dp, k->a, k->sp, partial);
      writeDevice(laneOf(dport), ip, get16(ip + 2), true);
      return;
    }
    const uint8_t flags = tcp[13];
    const bool syn = (flags & 0x02) && !(flags & 0x10);
    const bool rst = flags & 0x04;
    const auto now = steady::now();
    bool dry = false;
    // With a queue per loop, a new flow is relayed on the loop whose queue it came in on: its
    // accept and its relay then wake no other thread. A single queue's loop would carry them all.
    const size_t prefer = queues_.size() == loops_.Size() ? lane : FlowTable::kAnyLane;
    auto fp = flows_.Outbound(FlowKey{src, dst, sport, dport}, syn, rst, now, &dry, prefer);
    if (dry)
      logf(Level::kWarn, "all {} fake peers' ports are in use: finished flows give theirs up before their quiet time, the oldest first",
           kFakePeers);
    if (!fp) {
      if (syn) {
        if (const uint64_t more = noPortReport_.Due(now))
          logf(Level::kWarn, "flow {}:{} -> {}:{} reset: no port left{}", ipText(src), sport, ipText(dst), dport,
               more > 1 ? fmt::format(" ({} flows reset since the last report)", more - 1) : "");
        auto r = resetFor(ip, tcp, seglen - size_t(tcp[12] >> 4) * 4);
        writeDevice(lane, r.data(), r.size());
      }
      return;
    }
    const uint16_t port = SlotPort(*fp);
    if (syn && debugOn())
      logf(Level::kDebug, "flow {}:{} -> {}:{} as {}:{}", ipText(src), sport, ipText(dst), dport, ipText(fakePeerAddress(*fp)), port);
    rewrite(ip, tcp, fakePeerAddress(*fp), port, src, ports_[laneOf(port)], partial);
    writeDevice(laneOf(port), ip, get16(ip + 2), true);
  }

  asio::awaitable<void> acceptLoop(size_t lane) {
    tcp::acceptor& acceptor = *acceptors_[lane];
    for (;;) {
      tcp::endpoint peer;
      auto [ec, accepted] = co_await acceptor.async_accept(peer, kNoThrow);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        co_await acceptFailed(acceptor, ec);
        continue;
      }
      tcp::socket sock(std::move(accepted));
      std::optional<FlowKey> k;
      // Only the flows of the device reach the relay; anything else that finds the port is refused.
      std::optional<Slot> slot;
      if (peer.address().is_v4()) slot = fakeSlot(peer.address().to_v4().to_uint(), peer.port());
      if (slot) k = flows_.Open(*slot, steady::now());
      if (!k) {
        abortSocket(sock);
        continue;
      }
      asio::co_spawn(loops_.At(lane), flow(std::move(sock), *k, *slot), asio::detached);
    }
  }

  // Without a descriptor for it the flow cannot even be accepted: the spare one makes room to
  // take it and reset it, so that it neither waits in the backlog nor keeps the loop spinning.
  // fdMu_ keeps the other loops from taking the spare's room in between.
  asio::awaitable<void> acceptFailed(tcp::acceptor& acceptor, const std::error_code& ec) {
    const bool noFds = ec.value() == EMFILE || ec.value() == ENFILE;
    if (noFds) {
      std::lock_guard<std::mutex> l(fdMu_);
      if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (spare_ >= 0) {
        ::close(spare_);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c >= 0) {
          linger lg{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          ::close(c);
          auto slot = fakeSlot(ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
          if (auto k = slot ? flows_.Open(*slot, steady::now()) : std::nullopt) {
            logf(Level::kWarn, "flow to {}:{} reset: accept: {}", ipText(k->d), k->dp, errorText(ec));
            flows_.Release(*slot, steady::now());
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

  // Opens up to the proxy and sends it the greeting and the CONNECT at once (a round trip to the
  // proxy fewer for each flow): empty, or why it failed.
  asio::awaitable<std::string> socksRequest(tcp::socket& up, const FlowKey& k) {
    std::error_code ec;
    {
      std::lock_guard<std::mutex> l(fdMu_);
      up.open(tcp::v4(), ec);
    }
    if (ec) co_return "open a proxy connection: " + errorText(ec);
    up.set_option(tcp::no_delay(true), ec);
    if (!ec) up.native_non_blocking(true, ec);
    if (ec) co_return "open a proxy connection: " + errorText(ec);
    tcp::endpoint proxy(asio::ip::make_address_v4(opts_.proxy_host, ec), opts_.proxy_port);
    uint8_t req[13] = {5, 1, 0, 5, 1, 0, 1};
    put32(req + 7, k.d);
    put16(req + 11, k.dp);
    size_t sent = 0;
    // The proxy listens on this machine, where the handshake is mostly over by the time
    // connect returns: the request then goes out at once, without a wait for the socket to
    // become writable (a change of the poll's interest set, a wake-up and a check of the
    // socket's error). A connection still being made takes no data yet and waits as usual.
    if (::connect(up.native_handle(), proxy.data(), socklen_t(proxy.size())) == 0 || errno == EINPROGRESS) {
      const ssize_t w = ::send(up.native_handle(), req, sizeof req, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return "connect proxy: " + errnoText(errno);
      sent = w > 0 ? size_t(w) : 0;
      if (w < 0) {
        if (auto [wec] = co_await up.async_wait(tcp::socket::wait_write, kNoThrow); wec)
          co_return "connect proxy: " + errorText(wec);
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(up.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) co_return "connect proxy: " + errnoText(err);
      }
    } else {
      co_return "connect proxy: " + errnoText(errno);
    }
    if (sent == sizeof req) co_return std::string();
    if (auto [wec, n] = co_await asio::async_write(up, asio::buffer(req + sent, sizeof req - sent), kNoThrow); wec)
      co_return "proxy closed during the greeting";
    co_return std::string();
  }

  // The proxy's answers to the greeting and the CONNECT: empty, or why it failed.
  static asio::awaitable<std::string> socksAnswer(tcp::socket& up) {
    // Both answers up to the bound address's first byte, which says how long the rest is. Never
    // more: the destination's own first bytes may follow at once.
    uint8_t buf[2 + 4 + 1 + 255 + 2];
    auto [rec, got] = co_await asio::async_read(up, asio::buffer(buf, 7), kNoThrow);
    if (got < 2 || buf[0] != 5 || buf[1] != 0) co_return "proxy refused the greeting";
    if (got < 4 || buf[2] != 5) co_return "proxy closed during connect";
    if (buf[3] != 0) co_return fmt::format("proxy answered {}", buf[3]);
    if (rec) co_return "bad proxy reply";
    const size_t rest = buf[5] == 1 ? 5 : buf[5] == 4 ? 17 : buf[5] == 3 ? size_t(buf[6]) + 2 : 0;
    if (rest == 0) co_return "bad proxy reply";
    if (auto [sec, n] = co_await asio::async_read(up, asio::buffer(buf + 7, rest), kNoThrow); sec) co_return "bad proxy reply";
    co_return std::string();
  }

  // The SOCKS5 CONNECT to the flow's destination on up: empty, or why it failed.
  asio::awaitable<std::string> socksConnect(tcp::socket& up, const FlowKey& k) {
    std::string why = co_await socksRequest(up, k);
    if (why.empty()) why = co_await socksAnswer(up);
    co_return why;
  }

  asio::awaitable<void> flow(tcp::socket client, FlowKey k, Slot slot) {
    const FlowHold hold(loops_, laneOf(SlotPort(slot)));
    std::error_code ec;
    tcp::socket up(client.get_executor());
    asio::steady_timer limit(client.get_executor(), kProxyLimit);
    auto r = co_await (socksConnect(up, k) || limit.async_wait(kNoThrow));
    std::string why = r.index() == 0 ? std::get<0>(r) : "no answer from the proxy";
    if (!why.empty()) {
      logf(Level::kWarn, "{}:{}: {}", ipText(k.d), k.dp, why);
      abortSocket(client);
      flows_.Release(slot, steady::now());
      co_return;
    }
    if (debugOn()) logf(Level::kDebug, "relay {}:{} open", ipText(k.d), k.dp);
    co_await (pipe(client, up) && pipe(up, client));
    client.close(ec);
    up.close(ec);
    flows_.Release(slot, steady::now());
  }

  // One direction: to the end of from, then half-close of to. A reset ends both ways.
  // Each turn's first read goes through the loop into a small buffer of the flow's own: a small
  // message then costs one read and no re-arming of the poll. Only a full small buffer (a
  // stream) goes on reading directly into the loop's larger scratch buffer, until the socket
  // runs dry or the turn is over, so that the loop's other flows get theirs.
  static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    thread_local std::vector<char> scratch(kScratch);
    std::array<char, kFirstRead> first;
    std::error_code ec;
    for (bool open = true; open;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(first), kNoThrow);
      if (rec) {
        if (rec != asio::error::eof) to.shutdown(tcp::socket::shutdown_both, ec);
        break;
      }
      if (!co_await relay(to, first.data(), n)) {
        from.shutdown(tcp::socket::shutdown_both, ec);
        break;
      }
      for (int reads = 0; n == first.size() && reads < kReadsPerTurn; ++reads) {
        const ssize_t m = ::recv(from.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (m <= 0) {
          if (m < 0) to.shutdown(tcp::socket::shutdown_both, ec);
          open = false;
          break;
        }
        // Only once the scratch bytes are written: the loop's other flows read into it too.
        if (!co_await relay(to, scratch.data(), size_t(m))) {
          from.shutdown(tcp::socket::shutdown_both, ec);
          open = false;
          break;
        }
        if (size_t(m) < scratch.size()) break;
        if (reads + 1 == kReadsPerTurn) co_await asio::post(from.get_executor(), asio::use_awaitable);
      }
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  }

  // Writes n bytes to to: at once where its buffer has room, the rest through the loop.
  static asio::awaitable<bool> relay(tcp::socket& to, const char* p, size_t n) {
    ssize_t w = ::send(to.native_handle(), p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
    const size_t done = w < 0 ? 0 : size_t(w);
    if (done == n) co_return true;
    std::string rest(p + done, n - done);
    auto [ec, m] = co_await asio::async_write(to, asio::buffer(rest), kNoThrow);
    co_return !ec;
  }

  Options opts_;
  Report noPortReport_;
  int spare_ = -1;
  bool vnet_ = false, offload_ = false;
  std::mutex fdMu_;
  FlowTable flows_{1024, 65535, kFakePeers, loopCount()};
  Loops loops_;
  std::vector<int> queues_;  // owned by readers_
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> readers_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<std::vector<std::shared_ptr<UdpFlow>>> outboxes_;  // UDP flows with datagrams of a burst to send
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<uint16_t> ports_;  // of acceptors_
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
