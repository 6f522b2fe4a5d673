// The TUN data path beside the SOCKS5 inbound directly, in one run, inside two network
// namespaces it makes (and removes) joined by a veth pair:
//   tunnel: client -> KoraviTUN -> ormel-tun2socks -> SOCKS5 inbound -> VLESS -> ormel-vlessserver -> source
//   direct: client -> SOCKS5 inbound -> VLESS -> ormel-vlessserver -> source
// The core is the service's EmbeddedProxyCoreEngine running the builder's document.
// Figures: one 256 MiB download each, and connections per second (1 KiB each, 8 clients, 2 s).
// Needs root, /dev/net/tun and ip. Run: ormel_tun_bench (it re-runs itself in each namespace).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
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

namespace {

using namespace ormel;
using steady = std::chrono::steady_clock;

constexpr const char* kUser = "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90";
constexpr const char* kVlessAddr = "10.203.0.1";
constexpr int kVlessPort = 4443;
constexpr const char* kSourceAddr = "10.204.0.80";
constexpr int kSourcePort = 9000;
constexpr uint64_t kDownload = 256ull << 20;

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
  std::list<std::thread> served;  // never joined: the bench ends this process with a kill
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    served.emplace_back([c] {
      uint64_t n = 0;
      if (readN(c, &n, sizeof n)) {
        while (n > 0) {
          size_t k = size_t(std::min<uint64_t>(n, block.size()));
          if (!sendAll(c, block.data(), k)) break;
          n -= k;
        }
      }
      ::close(c);
    });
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

uint64_t fetch(bool socks, uint64_t n) {
  int s = dial(socks);
  if (s < 0) return 0;
  uint64_t got = 0;
  if (sendAll(s, &n, sizeof n)) {
    std::vector<char> buf(256 * 1024);
    ssize_t r;
    while ((r = ::recv(s, buf.data(), buf.size(), 0)) > 0) got += uint64_t(r);
  }
  ::close(s);
  return got;
}

void measure(const char* name, bool socks, double& mibs, double& cps) {
  auto t0 = steady::now();
  uint64_t got = fetch(socks, kDownload);
  double secs = std::chrono::duration<double>(steady::now() - t0).count();
  mibs = got == kDownload ? double(got) / (1 << 20) / secs : 0;
  std::atomic<uint64_t> conns{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  auto c0 = steady::now();
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        if (fetch(socks, 1024) == 1024) conns++;
      }
    });
  }
  (void)base::RealClock().Sleep(base::Background(), std::chrono::seconds(2));
  stop = true;
  for (auto& t : clients) t.join();
  cps = double(conns) / std::chrono::duration<double>(steady::now() - c0).count();
  std::printf("%-7s download %llu MiB: %8.1f MiB/s   connections: %8.0f /s\n", name,
              static_cast<unsigned long long>(kDownload >> 20), mibs, cps);
}

int client(const std::string& dir) {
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
  service::network::StartOptions opts;
  opts.bypass_hosts = {kVlessAddr};
  if (base::Error e = adapter.Start(base::Background(), opts)) return std::fprintf(stderr, "start: %s\n", e.Message().c_str()), 1;
  if (base::Error e = adapter.RepairRoutes(base::Background())) return std::fprintf(stderr, "routes: %s\n", e.Message().c_str()), 1;
  // The far side may still be coming up.
  for (int i = 0; i < 100 && fetch(true, 1) != 1; ++i) (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(50));
  double dm = 0, dc = 0, tm = 0, tc = 0;
  measure("direct", true, dm, dc);
  measure("tunnel", false, tm, tc);
  std::printf("tunnel/direct: download %.2f, connections %.2f\n", dm > 0 ? tm / dm : 0, dc > 0 ? tc / dc : 0);
  (void)adapter.Stop(base::Background());
  (void)core.Stop(base::Background(), {"bench"});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--source") return serveSource();
  if (argc == 3 && std::string_view(argv[1]) == "--client") return client(argv[2]);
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
  if (!vless || !source) return 1;
  base::ProcessOptions show;
  show.std_out = base::Output::Inherit();
  show.std_err = base::Output::Inherit();
  auto r = base::Run(base::Background(), {"ip", "netns", "exec", a, self, "--client", *dir}, show);
  return r && r->exit_code == 0 ? 0 : 1;
}
