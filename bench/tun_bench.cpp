// The TUN data path beside the SOCKS5 inbound directly, in one run, inside two network
// namespaces it makes (and removes) joined by a veth pair:
//   tunnel: client -> KoraviTUN -> ormel-tun2socks -> SOCKS5 inbound -> VLESS -> ormel-vlessserver -> source
//   direct: client -> SOCKS5 inbound -> VLESS -> ormel-vlessserver -> source
//   plain:  client -> source, before the tunnel is up
// The core is the service's EmbeddedProxyCoreEngine running the builder's document.
// Figures for each path: a 256 MiB download on one stream and on eight at once, connections
// per second (1 KiB each, 8 clients, 2 s), the round trip of 64 bytes (p50 and p99 of 2,000),
// UDP echoes per second (32 in flight, 2 s), and for the tunnel the forwarder's CPU seconds
// per GB carried; and how long the adapter takes to start.
// Last, the cliff case: 200,000 short connections through the tunnel, as fast as 16 clients
// make them (the forwarder's finished flows hold their fake ports for a minute), and how many
// failed; the goal is none.
// Needs root, /dev/net/tun and ip. Run: ormel_tun_bench [--no-offloads] [--rounds N] [--cliff N]
// [--rtt N] (it re-runs itself in each namespace); --no-offloads has the kernel refuse the
// device's offloads to the forwarder; --rounds measures the SOCKS5 and tunnel paths N times in
// turns (0: not at all) and adds the medians and ranges; --cliff sets the short connections of
// the last case (0: none); --rtt adds N round trips through the tunnel alone before it, which
// with --rounds 0 is what a trace of the forwarder's system calls per round trip wants.
// A round with a figure of 0 (a path that carried nothing) is invalid, and so is the run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "tools/vlessserver/client_document.h"
#include "internal/platform/folders.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/job.h"
#include "internal/platform/registry.h"
#include "internal/proxycore/testing/support.h"
#include "internal/service/engine/proxycore_engine.h"
#include "internal/service/network/adapter.h"
#include "tools/tun2socks/testing/refuse_offloads.h"

namespace {

using namespace ormel;
using steady = std::chrono::steady_clock;

constexpr const char* kUser = "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90";
constexpr const char* kVlessAddr = "10.203.0.1";
constexpr int kVlessPort = 4443;
constexpr const char* kSourceAddr = "10.204.0.80";
constexpr int kSourcePort = 9000;
constexpr int kSourceUdpPort = 9001;
constexpr uint64_t kDownload = 256ull << 20;
// A count that asks the source to echo instead.
constexpr uint64_t kEcho = ~0ull;

bool run(std::vector<std::string> argv) {
  auto r = base::Run(base::Background(), argv);
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", base::Join(argv, " ").c_str(), r ? r->std_err.c_str() : r.error().Message().c_str());
    return false;
  }
  return true;
}

bool sendAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

bool readN(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// The source: an 8-byte count in, that many bytes out, then close.
int serveSource() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kSourcePort);
  ::inet_pton(AF_INET, kSourceAddr, &sa.sin_addr);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1024) != 0) return 1;
  static const std::string block(256 * 1024, 'x');
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Detached, so that each ended thread gives its stack back: thousands of short connections
    // would otherwise slow every later one, and whichever path was measured later with them.
    std::thread([c] {
      uint64_t n = 0;
      if (readN(c, &n, sizeof n) && n == kEcho) {
        char buf[4096];
        ssize_t r;
        while ((r = ::recv(c, buf, sizeof buf, 0)) > 0) {
          if (!sendAll(c, buf, size_t(r))) break;
        }
      } else if (n > 0) {
        while (n > 0) {
          size_t k = size_t(std::min<uint64_t>(n, block.size()));
          if (!sendAll(c, block.data(), k)) break;
          n -= k;
        }
      }
      ::close(c);
    }).detach();
  }
}

// The source's UDP echo, beside the stream source.
int serveUdpEcho() {
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kSourceUdpPort);
  ::inet_pton(AF_INET, kSourceAddr, &sa.sin_addr);
  if (::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) ::sendto(u, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// A connection to the source, through the SOCKS5 inbound when socks is set; -1 on failure.
int dial(bool socks) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(socks ? 10808 : kSourcePort);
  ::inet_pton(AF_INET, socks ? "127.0.0.1" : kSourceAddr, &sa.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(s);
    return -1;
  }
  if (socks) {
    uint8_t b[10] = {5, 1, 0, 1};
    ::inet_pton(AF_INET, kSourceAddr, b + 4);
    b[8] = uint8_t(kSourcePort >> 8);
    b[9] = uint8_t(kSourcePort & 0xff);
    uint8_t r[10];
    if (!sendAll(s, "\x05\x01\x00", 3) || !readN(s, r, 2) || !sendAll(s, b, 10) || !readN(s, r, 10) || r[1] != 0) {
      ::close(s);
      return -1;
    }
  }
  return s;
}

// Where a short connection's time goes: until it is dialed (for the SOCKS5 path, its
// handshake with the inbound too), the first byte of the answer, and its end.
struct Phases {
  double dialUs = 0, firstUs = 0, endUs = 0;
};

uint64_t fetch(bool socks, uint64_t n, Phases* ph = nullptr) {
  const auto t0 = steady::now();
  int s = dial(socks);
  if (s < 0) return 0;
  const auto t1 = steady::now();
  auto t2 = t1;
  uint64_t got = 0;
  if (sendAll(s, &n, sizeof n)) {
    std::vector<char> buf(256 * 1024);
    ssize_t r;
    while ((r = ::recv(s, buf.data(), buf.size(), 0)) > 0) {
      if (got == 0) t2 = steady::now();
      got += uint64_t(r);
    }
  }
  ::close(s);
  if (ph) {
    auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
    const auto t3 = steady::now();
    *ph = {us(t1 - t0), us(t2 - t1), us(t3 - t2)};
  }
  return got;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double mibs1 = 0, mibs8 = 0, cps = 0, p50us = 0, p99us = 0, dps = 0;
};

double download(bool socks, int streams) {
  std::atomic<uint64_t> got{0};
  auto t0 = steady::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i) ts.emplace_back([&] { got += fetch(socks, kDownload / uint64_t(streams)); });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(steady::now() - t0).count();
  return got == kDownload ? double(got) / (1 << 20) / secs : 0;
}

// The p50 and p99 round trip of 64 bytes over n round trips, in microseconds.
std::pair<double, double> roundTrips(bool socks, int n = 2000) {
  int s = dial(socks);
  if (s < 0) return {0, 0};
  std::vector<double> us;
  char buf[64] = {};
  if (sendAll(s, &kEcho, sizeof kEcho)) {
    for (int i = 0; i < n; ++i) {
      auto t0 = steady::now();
      if (!sendAll(s, buf, sizeof buf) || !readN(s, buf, sizeof buf)) break;
      us.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
    }
  }
  ::close(s);
  if (us.size() < size_t(n)) return {0, 0};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// UDP echoes per second with 32 in flight: straight to the source, or through the SOCKS5
// inbound's UDP ASSOCIATE when socks is set.
double udpRate(bool socks) {
  std::optional<proxycore::testing::SocksUdp> assoc;
  int u = -1;
  std::string header;
  if (socks) {
    assoc.emplace(10808);
    if (!assoc->Ok()) return 0;
    u = assoc->Fd();
    header = std::string("\x00\x00\x00\x01", 4) + proxycore::testing::IPv4Bytes(kSourceAddr);
    header.push_back(char(kSourceUdpPort >> 8));
    header.push_back(char(kSourceUdpPort & 0xff));
  } else {
    u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSourceUdpPort);
    ::inet_pton(AF_INET, kSourceAddr, &sa.sin_addr);
    if (::connect(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  }
  timeval tv{0, 200000};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string datagram = header + std::string(64, 'u');
  uint64_t back = 0;
  char buf[2048];
  auto t0 = steady::now();
  while (steady::now() - t0 < std::chrono::seconds(2)) {
    int sent = 0;
    for (; sent < 32; ++sent) {
      if (::send(u, datagram.data(), datagram.size(), 0) < 0) break;
    }
    for (int i = 0; i < sent; ++i) {
      if (::recv(u, buf, sizeof buf, 0) < 0) break;
      back++;
    }
  }
  double secs = std::chrono::duration<double>(steady::now() - t0).count();
  if (!socks) ::close(u);
  return double(back) / secs;
}

Figures measure(const char* name, bool socks) {
  Figures f;
  f.mibs1 = download(socks, 1);
  f.mibs8 = download(socks, 8);
  std::atomic<uint64_t> conns{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  std::mutex phasesMu;
  std::vector<double> dialUs, firstUs, endUs;
  auto c0 = steady::now();
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        Phases ph;
        if (fetch(socks, 1024, &ph) != 1024) continue;
        conns++;
        std::lock_guard<std::mutex> l(phasesMu);
        dialUs.push_back(ph.dialUs);
        firstUs.push_back(ph.firstUs);
        endUs.push_back(ph.endUs);
      }
    });
  }
  (void)base::RealClock().Sleep(base::Background(), std::chrono::seconds(2));
  stop = true;
  for (auto& t : clients) t.join();
  f.cps = double(conns) / std::chrono::duration<double>(steady::now() - c0).count();
  std::printf("%-7s connection phases (median): dialed %6.0f us, first byte %6.0f us, end %6.0f us\n", name,
              median(dialUs), median(firstUs), median(endUs));
  std::tie(f.p50us, f.p99us) = roundTrips(socks);
  f.dps = udpRate(socks);
  std::printf("%-7s 1 stream %8.1f MiB/s  8 streams %8.1f MiB/s  connections %7.0f /s  rtt p50 %6.0f us p99 %6.0f us  udp %7.0f /s\n",
              name, f.mibs1, f.mibs8, f.cps, f.p50us, f.p99us, f.dps);
  return f;
}

// The CPU seconds the forwarder of this namespace has used so far; negative when not found.
double forwarderCpuSeconds() {
  char own[256] = {};
  if (::readlink("/proc/self/ns/net", own, sizeof own - 1) <= 0) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string comm;
    if (auto c = base::ReadFile((e.path() / "comm").string()); c) comm = base::TrimSpace(*c);
    if (comm != "ormel-tun2socks") continue;
    char ns[256] = {};
    if (::readlink((e.path() / "ns/net").c_str(), ns, sizeof ns - 1) <= 0 || std::string(ns) != own) continue;
    auto stat = base::ReadFile((e.path() / "stat").string());
    if (!stat) continue;
    auto fields = base::Split(stat->substr(stat->rfind(')') + 2), " ");
    if (fields.size() < 13) continue;
    return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(::sysconf(_SC_CLK_TCK));
  }
  return -1;
}

std::string loadAverage() {
  auto s = base::ReadFile("/proc/loadavg");
  if (!s) return "unknown";
  auto f = base::Split(*s, " ");
  return f.size() >= 3 ? f[0] + " " + f[1] + " " + f[2] : "unknown";
}

struct ShortRun {
  double secs = 0;
  int failed = 0;
};

// n short connections (1 KiB each) through the tunnel, by clients at once.
ShortRun shortConnections(int n, int clients) {
  std::atomic<int> next{0}, failed{0};
  const auto t0 = steady::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      while (next++ < n) {
        if (fetch(false, 1024) != 1024) failed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  return {std::chrono::duration<double>(steady::now() - t0).count(), failed.load()};
}

int client(const std::string& dir, bool noOffloads, int rounds, int cliff, int rtts) {
  bool valid = true;
  auto assets = std::filesystem::path(dir) / "assets";
  std::filesystem::create_directories(assets);
  proxycore::testing::WriteGeoFiles(assets);
  auto doc = tools::GlobalClientDocument(kVlessAddr, kVlessPort, kUser);
  if (!doc) return std::fprintf(stderr, "config: %s\n", doc.error().Message().c_str()), 1;
  // The service's engine runs the core; it reads the geo files from the program folder.
  platform::OverrideProgramDir(assets);
  if (base::Error e = service::engine::RegisterSwappableRouter()) return std::fprintf(stderr, "%s\n", e.Message().c_str()), 1;
  service::engine::EmbeddedProxyCoreEngine core;
  core.WithResolver([](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    return base::Fail(base::errors::New("lookup " + host + ": no such host"));
  });
  if (auto [st, e] = core.Start(base::Background(), {*doc, "bench", ""}); e) {
    return std::fprintf(stderr, "engine: %s\n", e.Message().c_str()), 1;
  }

  for (int i = 0; i < 100 && fetch(false, 1) != 1; ++i) (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(50));
  measure("plain", false);

  service::network::Env env;
  auto reg = platform::NewFileRegistry(dir + "/registry");
  env.registry = reg;
  env.iphelper = platform::NewLinuxIPHelper(reg);
  env.script_host = ORMEL_SCRIPTHOST_BIN;
  env.log_path = dir + "/logs/koravi-tun2socks.log";
  (void)base::WriteFileAtomic(dir + "/plan.json", R"({"rules":[]})");
  ::setenv("ORMEL_SCRIPTHOST_PLAN", (dir + "/plan.json").c_str(), 1);
  service::network::WintunDeps deps;
  deps.jobs = platform::NewLinuxJobObjects();
  deps.program = [] { return base::Result<std::string>(ORMEL_TUN2SOCKS_BIN); };
  service::network::WintunAdapter adapter(env, deps);
  // The forwarder inherits the refusal.
  if (noOffloads && !tun2socks::testing::RefuseTunOffloads()) return std::fprintf(stderr, "cannot refuse offloads\n"), 1;
  std::printf("device offloads: %s\n", noOffloads ? "refused" : "as the kernel grants them");
  service::network::StartOptions opts;
  opts.bypass_hosts = {kVlessAddr};
  const auto started = steady::now();
  if (base::Error e = adapter.Start(base::Background(), opts)) return std::fprintf(stderr, "start: %s\n", e.Message().c_str()), 1;
  std::printf("adapter start (forwarder ready, routes configured): %.1f ms\n",
              std::chrono::duration<double, std::milli>(steady::now() - started).count());
  if (base::Error e = adapter.RepairRoutes(base::Background())) return std::fprintf(stderr, "routes: %s\n", e.Message().c_str()), 1;
  // The far side may still be coming up.
  for (int i = 0; i < 100 && fetch(true, 1) != 1; ++i) (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(50));
  // On a shared machine the load drifts: each round measures both paths back to back, in turns
  // first, and the medians of the rounds' ratios are what stands.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::vector<std::array<double, 7>> ratios;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d of %d, load %s\n", round + 1, rounds, loadAverage().c_str());
    Figures socks, tun;
    double cpu = -1;
    auto tunnel = [&] {
      const double cpu0 = forwarderCpuSeconds();
      tun = measure("tunnel", false);
      const double cpu1 = forwarderCpuSeconds();
      // Both downloads; the connection, round-trip and UDP figures add little next to them.
      if (cpu0 >= 0 && cpu1 >= 0) cpu = (cpu1 - cpu0) / (2.0 * double(kDownload) / 1e9);
    };
    if (round % 2 == 0) {
      socks = measure("socks5", true);
      tunnel();
    } else {
      tunnel();
      socks = measure("socks5", true);
    }
    for (const auto* f : {&socks, &tun}) {
      if (f->mibs1 <= 0 || f->mibs8 <= 0 || f->cps <= 0 || f->p50us <= 0 || f->dps <= 0) {
        std::printf("round %d: invalid, the %s path carried nothing in one of its figures\n", round + 1,
                    f == &socks ? "socks5" : "tunnel");
        valid = false;
      }
    }
    ratios.push_back({ratio(tun.mibs1, socks.mibs1), ratio(tun.mibs8, socks.mibs8), ratio(tun.cps, socks.cps),
                      ratio(tun.p50us, socks.p50us), ratio(tun.p99us, socks.p99us), ratio(tun.dps, socks.dps), cpu});
    const auto& q = ratios.back();
    std::printf("tunnel/socks5: 1 stream %.2f, 8 streams %.2f, connections %.2f, rtt p50 %.2f, p99 %.2f, udp %.2f\n", q[0],
                q[1], q[2], q[3], q[4], q[5]);
    if (cpu >= 0) std::printf("forwarder: %.2f CPU s per GB\n", cpu);
  }
  if (rounds > 1) {
    static constexpr const char* names[] = {"1 stream", "8 streams", "connections", "rtt p50", "rtt p99", "udp", "forwarder CPU s per GB"};
    std::printf("median [min, max] of %d rounds, tunnel/socks5:", rounds);
    for (size_t i = 0; i < std::size(names); ++i) {
      std::vector<double> v;
      for (const auto& q : ratios) v.push_back(q[i]);
      std::sort(v.begin(), v.end());
      std::printf("%s %s %.2f [%.2f, %.2f]", i ? "," : "", names[i], v[v.size() / 2], v.front(), v.back());
    }
    std::printf("; load %s\n", loadAverage().c_str());
  }
  if (rtts > 0) {
    const auto [p50, p99] = roundTrips(false, rtts);
    std::printf("%d round trips of 64 bytes through the tunnel: p50 %.0f us, p99 %.0f us\n", rtts, p50, p99);
    if (p50 <= 0) valid = false;
  }
  if (cliff > 0) {
    const auto c = shortConnections(cliff, 16);
    std::printf("cliff: %d short connections through the tunnel in %.1f s (%.0f /s): %d failed (goal 0)%s; load %s\n",
                cliff, c.secs, double(cliff) / c.secs, c.failed,
                c.secs > 60 ? ", slower than the 60 s the case asks for" : "", loadAverage().c_str());
    if (c.failed > 0) valid = false;
  }
  (void)adapter.Stop(base::Background());
  (void)core.Stop(base::Background(), {"bench"});
  return valid ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--source") return serveSource();
  if (argc == 2 && std::string_view(argv[1]) == "--udp-echo") return serveUdpEcho();
  bool noOffloads = false, isClient = false;
  int rounds = 1, cliff = 200000, rtts = 0;
  std::string clientDir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-offloads") {
      noOffloads = true;
    } else if (a == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) >= 0) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--cliff" && i + 1 < argc && std::atoi(argv[i + 1]) >= 0) {
      cliff = std::atoi(argv[++i]);
    } else if (a == "--rtt" && i + 1 < argc && std::atoi(argv[i + 1]) >= 0) {
      rtts = std::atoi(argv[++i]);
    } else if (a == "--client" && i + 1 < argc) {
      isClient = true;
      clientDir = argv[++i];
    } else {
      return std::fprintf(stderr, "usage: ormel_tun_bench [--no-offloads] [--rounds N] [--cliff N] [--rtt N]\n"), 2;
    }
  }
  if (isClient) return client(clientDir, noOffloads, rounds, cliff, rtts);
  if (::geteuid() != 0) return std::fprintf(stderr, "ormel_tun_bench: needs root\n"), 1;
  const std::string a = fmt::format("ormel-bench-a-{}", ::getpid()), b = fmt::format("ormel-bench-b-{}", ::getpid());
  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "ormel-tun-bench-");
  if (!dir) return 1;
  struct Cleanup {
    std::string a, b, dir;
    ~Cleanup() {
      (void)base::Run(base::Background(), {"ip", "netns", "del", a});
      (void)base::Run(base::Background(), {"ip", "netns", "del", b});
      (void)base::RemoveAll(dir);
    }
  } cleanup{a, b, *dir};
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "netns", "add", a},
      {"ip", "netns", "add", b},
      {"ip", "-n", a, "link", "set", "lo", "up"},
      {"ip", "-n", b, "link", "set", "lo", "up"},
      {"ip", "-n", a, "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1", "netns", b},
      {"ip", "-n", a, "addr", "add", "10.203.0.2/24", "dev", "uplink0"},
      {"ip", "-n", b, "addr", "add", "10.203.0.1/24", "dev", "uplink1"},
      {"ip", "-n", b, "addr", "add", std::string(kSourceAddr) + "/32", "dev", "lo"},
      {"ip", "-n", a, "link", "set", "uplink0", "up"},
      {"ip", "-n", b, "link", "set", "uplink1", "up"},
      {"ip", "-n", a, "route", "add", "default", "via", "10.203.0.1", "dev", "uplink0", "metric", "10"},
      // Thousands of connections a second would otherwise run short of ports on either side within
      // a round, and measure the kernel's search for a free one instead of the paths.
      {"ip", "netns", "exec", a, "sysctl", "-qw", "net.ipv4.ip_local_port_range=1024 65535", "net.ipv4.tcp_tw_reuse=1"},
      {"ip", "netns", "exec", b, "sysctl", "-qw", "net.ipv4.ip_local_port_range=1024 65535", "net.ipv4.tcp_tw_reuse=1"},
  };
  for (const auto& argv2 : setup) {
    if (!run(argv2)) return 1;
  }
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  base::ProcessOptions quiet;
  quiet.std_out = base::Output::Discard();
  quiet.std_err = base::Output::Discard();
  auto vless = base::Process::Start(
      base::Background(),
      {"ip", "netns", "exec", b, "/bin/sh", "-c",
       fmt::format("sleep 600 | exec {} --listen {}:{} --user {}", ORMEL_VLESSSERVER_BIN, kVlessAddr, kVlessPort, kUser)},
      quiet);
  auto source = base::Process::Start(base::Background(), {"ip", "netns", "exec", b, self, "--source"}, quiet);
  auto udpEcho = base::Process::Start(base::Background(), {"ip", "netns", "exec", b, self, "--udp-echo"}, quiet);
  if (!vless || !source || !udpEcho) return 1;
  base::ProcessOptions show;
  show.std_out = base::Output::Inherit();
  show.std_err = base::Output::Inherit();
  std::vector<std::string> argvClient = {"ip", "netns", "exec", a, self, "--client", *dir};
  if (noOffloads) argvClient.push_back("--no-offloads");
  argvClient.insert(argvClient.end(), {"--rounds", std::to_string(rounds), "--cliff", std::to_string(cliff), "--rtt", std::to_string(rtts)});
  auto r = base::Run(base::Background(), argvClient, show);
  return r && r->exit_code == 0 ? 0 : 1;
}
