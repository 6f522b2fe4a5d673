// The forwarder for real: its command line, and inside a network namespace the test makes, TCP
// flows to an address routed into its device carried to a SOCKS5 server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/environment.h"
#include "internal/base/text.h"

namespace ormel::tun2socks {
namespace {

using namespace std::chrono_literals;

TEST(Tun2socksCommandLine, BadInputEndsWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"-version"}, 0, "ormel-tun2socks "},
      {{}, 2, "-device is required"},
      {{"-device", "KoraviTUN", "-proxy", "socks5://127.0.0.1:10808"}, 2, "bad -device KoraviTUN"},
      {{"-device", "tun://KoraviTUN"}, 2, "-proxy is required"},
      {{"-device", "tun://KoraviTUN", "-proxy", "http://127.0.0.1:10808"}, 2, "bad -proxy"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://localhost:10808"}, 2, "bad proxy address"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://127.0.0.1:99999"}, 2, "bad proxy address"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://127.0.0.1:1", "-mtu", "x"}, 2, "bad -mtu x"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://127.0.0.1:1", "-loglevel", "loud"}, 2, "bad -loglevel"},
      {{"-device", "tun://KoraviTUN", "-proxy"}, 2, "missing value for -proxy"},
      {{"-device", "tun://a-name-far-too-long", "-proxy", "socks5://127.0.0.1:1"}, 2, "bad device name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ORMEL_TUN2SOCKS_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = base::Run(base::Background(), argv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, c.code) << base::Join(c.args, " ");
    EXPECT_NE((r->std_out + r->std_err).find(c.says), std::string::npos) << r->std_out << r->std_err;
  }
}

TEST(Tun2socksCommandLine, ADeviceItCannotOpenEndsIt) {
  // lo exists and is no TUN device: the kernel refuses to attach to it, and nothing changes.
  auto r = base::Run(base::Background(), {ORMEL_TUN2SOCKS_BIN, "-device", "tun://lo", "-proxy", "socks5://127.0.0.1:1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->std_err.find("create device lo: "), std::string::npos) << r->std_err;
}

base::Result<std::string> run(std::vector<std::string> argv) {
  auto r = base::Run(base::Background(), argv);
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) return base::Fail(base::errors::New(base::Join(argv, " ") + ": " + r->std_err));
  return r->std_out;
}

TEST(Tun2socksNetns, CarriesFlowsToTheProxy) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  struct Namespace {
    std::string name = "ormel-t2s-" + std::to_string(::getpid());
    ~Namespace() { (void)run({"ip", "netns", "del", name}); }
  } ns;
  ASSERT_TRUE(run({"ip", "netns", "add", ns.name}));
  ASSERT_TRUE(run({"ip", "-n", ns.name, "link", "set", "lo", "up"}));
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.emplace_back("ORMEL_T2S_CHILD=1");
  base::ProcessOptions opts;
  opts.env = env;
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto child = base::Run(base::Background(),
                         {"ip", "netns", "exec", ns.name, self, "--gtest_filter=Tun2socksChild.*",
                          "--gtest_also_run_disabled_tests"},
                         opts);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
}

int listenLoopback(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(s, 64) != 0) return -1;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return s;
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

// A SOCKS5 server that records each CONNECT's destination and carries the stream to an echo
// server that answers the client's half-close with "END".
class Peers {
 public:
  Peers() {
    echo_ = listenLoopback(echo_port_);
    socks_ = listenLoopback(socks_port_);
    servers_.emplace_back([this] { serve(echo_, [](int c) { echo(c); }); });
    servers_.emplace_back([this] { serve(socks_, [this](int c) { socks(c); }); });
  }
  ~Peers() {
    ::shutdown(echo_, SHUT_RDWR);
    ::shutdown(socks_, SHUT_RDWR);
    for (auto& t : servers_) t.join();
    for (auto& t : threads_) t.join();
    ::close(echo_);
    ::close(socks_);
  }
  uint16_t SocksPort() const { return socks_port_; }
  std::vector<std::string> Destinations() {
    std::lock_guard<std::mutex> l(mu_);
    auto d = dests_;
    std::sort(d.begin(), d.end());
    return d;
  }

 private:
  void serve(int l, std::function<void(int)> fn) {
    for (;;) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> g(mu_);
      threads_.emplace_back([c, fn] {
        fn(c);
        ::close(c);
      });
    }
  }
  static void echo(int c) {
    char buf[65536];
    ssize_t r;
    while ((r = ::recv(c, buf, sizeof buf, 0)) > 0) {
      if (!sendAll(c, buf, size_t(r))) return;
    }
    sendAll(c, "END", 3);
  }
  void socks(int c) {
    uint8_t b[10];
    if (!readN(c, b, 3) || !sendAll(c, "\x05\x00", 2) || !readN(c, b, 10) || b[3] != 1) return;
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, b + 4, ip, sizeof ip);
    {
      std::lock_guard<std::mutex> l(mu_);
      dests_.push_back(fmt::format("{}:{}", ip, b[8] << 8 | b[9]));
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(echo_port_);
    if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    sendAll(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
    auto pipe = [](int from, int to) {
      char buf[65536];
      ssize_t r;
      while ((r = ::recv(from, buf, sizeof buf, 0)) > 0) {
        if (!sendAll(to, buf, size_t(r))) break;
      }
      ::shutdown(to, SHUT_WR);
    };
    std::thread t([&] { pipe(up, c); });
    pipe(c, up);
    t.join();
    ::close(up);
  }

  int echo_ = -1, socks_ = -1;
  uint16_t echo_port_ = 0, socks_port_ = 0;
  std::mutex mu_;
  std::vector<std::thread> servers_;
  std::list<std::thread> threads_;
  std::vector<std::string> dests_;
};

std::string operstate(const std::string& dev) {
  std::ifstream in("/sys/class/net/" + dev + "/operstate");
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(Tun2socksChild, DISABLED_Run) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  Peers peers;
  auto fwd = base::Process::Start(base::Background(),
                                  {ORMEL_TUN2SOCKS_BIN, "-device", "tun://KoraviTUN", "-proxy",
                                   fmt::format("socks5://127.0.0.1:{}", peers.SocksPort()), "-mtu", "1500",
                                   "-loglevel", "info"});
  ASSERT_TRUE(fwd) << fwd.error();
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = !operstate("KoraviTUN").empty();
    if (!up) (void)base::RealClock().Sleep(base::Background(), 10ms);
  }
  ASSERT_TRUE(up);
  ASSERT_TRUE(run({"ip", "addr", "add", "198.18.0.1/30", "dev", "KoraviTUN"}));
  ASSERT_TRUE(run({"ip", "route", "add", "0.0.0.0/1", "dev", "KoraviTUN"}));
  ASSERT_TRUE(run({"ip", "route", "add", "128.0.0.0/1", "dev", "KoraviTUN"}));
  EXPECT_EQ(run({"cat", "/sys/class/net/KoraviTUN/mtu"}).value_or(""), "1500\n");

  // Several flows at once, each a MiB of its own bytes out, echoed back, then a half-close.
  constexpr size_t kSize = 1 << 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      std::string data(kSize, '\0');
      std::mt19937 rng{uint32_t(i)};
      for (auto& ch : data) ch = char(rng());
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, i % 2 ? "10.99.0.1" : "203.0.113.9", &sa.sin_addr);
      sa.sin_port = htons(uint16_t(80 + i));
      if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
      std::string back;
      std::thread reader([&] {
        char buf[65536];
        ssize_t r;
        while ((r = ::recv(s, buf, sizeof buf, 0)) > 0) back.append(buf, size_t(r));
      });
      bool sent = sendAll(s, data.data(), data.size());
      ::shutdown(s, SHUT_WR);
      reader.join();
      ::close(s);
      if (sent && back == data + "END") good++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(peers.Destinations(),
            (std::vector<std::string>{"10.99.0.1:81", "10.99.0.1:83", "203.0.113.9:80", "203.0.113.9:82"}));

  ASSERT_FALSE((*fwd)->SignalGroup(SIGTERM));
  auto r = (*fwd)->Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->std_out << r->std_err;
  EXPECT_NE(r->std_out.find("device KoraviTUN up mtu 1500"), std::string::npos) << r->std_out;
  EXPECT_EQ(operstate("KoraviTUN"), "") << "the device outlived the forwarder";
}

}  // namespace
}  // namespace ormel::tun2socks
