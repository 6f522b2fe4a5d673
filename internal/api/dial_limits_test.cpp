// The overall limit of the HTTPS client bounds connecting and name lookup too.
//
// The pinning dial every client installs connected with its own 30 s limit inside curl's
// socket callback, out of curl's reach, and name lookup was a blocking getaddrinfo that
// ignored every limit. Here a listener whose accept queue is full (a SYN that is never
// answered) and a resolver that never answers (in a network namespace this test makes, with
// its own resolv.conf) must each end the request at the earliest limit, with a time-out.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/api/client.h"
#include "internal/api/testing/loopback.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing/environment.h"
#include "internal/platform/lookup.h"

namespace ormel::api {
namespace {

using base::Background;
using namespace std::chrono_literals;

constexpr base::Duration kOverall = 1s;
// Slack for a loaded machine (and the sanitizers) above each limit.
constexpr base::Duration kSlack = 1500ms;

base::Duration since(base::Time t0) { return base::RealClock().Now().Sub(t0); }

Endpoint ep(std::string path) {
  Endpoint e;
  e.Path = std::move(path);
  return e;
}

std::shared_ptr<Client> clientFor(const std::string& base_url) {
  platform::HTTPClientOptions ho;
  ho.timeout = kOverall;
  return NewClient(LoopbackOnlyForTests(), WithChannel("dev"), WithBaseURLCandidates({base_url}),
                   WithHTTPClient(std::make_shared<platform::HTTPClient>(ho)));
}

// Ping stops at the overall limit; a caller's deadline and a per-attempt limit shorter than
// the overall one end a request sooner, each as a time-out.
void expectEveryLimitEndsIt(Client& c) {
  base::Time t0 = base::RealClock().Now();
  EXPECT_FALSE(c.Ping(Background()));
  EXPECT_LT(since(t0), kOverall + kSlack);

  auto [short_ctx, cancel] = base::WithTimeout(Background(), 300ms);
  t0 = base::RealClock().Now();
  base::Error err = c.Do(short_ctx, ep("/client/servers"), MethodGet);
  cancel();
  EXPECT_TRUE(platform::IsTimeout(err)) << err;
  EXPECT_LT(since(t0), 300ms + kSlack);

  Endpoint attempt = ep("/client/servers").WithTimeout(400ms);
  t0 = base::RealClock().Now();
  err = c.Do(Background(), attempt, MethodGet);
  EXPECT_TRUE(platform::IsTimeout(err)) << err;
  EXPECT_LT(since(t0), 400ms + kSlack);
}

// A loopback listener whose accept queue is full: the next SYN is dropped, so a connect
// hangs as it would towards a silent host.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connect until one does not complete: the queue is then full.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        full_ = true;
        break;
      }
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  bool Full() const { return full_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(DialLimits, AFullAcceptQueueEndsAtTheOverallLimit) {
  FullListener l;
  ASSERT_TRUE(l.Full()) << "the accept queue did not fill";
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1", l.Port());

  // The HTTPS client alone, with a dial function of a 30 s connect limit.
  {
    platform::HTTPClientOptions ho;
    ho.timeout = kOverall;
    ho.dial = [](const base::Context& ctx, const platform::DialTarget& t) {
      return platform::DialTCP(ctx, t.host, t.port, 30s);
    };
    platform::HTTPClient http(ho);
    platform::HTTPRequest req;
    req.url = url + "/ping";
    base::Time t0 = base::RealClock().Now();
    auto r = http.Do(Background(), req);
    base::Duration took = since(t0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(platform::IsTimeout(r.error())) << r.error();
    EXPECT_GE(took, kOverall - 50ms);
    EXPECT_LT(took, kOverall + kSlack) << r.error();
  }

  // Through the backend client and its pinning transport: Do and Ping alike.
  auto c = clientFor(url);
  base::Time t0 = base::RealClock().Now();
  base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet);
  base::Duration took = since(t0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::IsTimeout(err)) << err;
  EXPECT_LT(took, kOverall + kSlack) << err;
  expectEveryLimitEndsIt(*c);
}

// ---- a resolver that never answers, inside a network namespace of its own

constexpr const char* kChildEnv = "ORMEL_DIAL_LIMITS_NETNS_CHILD";

// Inside the namespace: loopback up, a UDP socket on 127.0.0.1:53 that reads nothing, and a
// resolv.conf naming it bind-mounted over the system's (the mount namespace is private).
std::string silentResolverSetup(int& udp, const std::string& dir) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return "SIOCGIFFLAGS lo";
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return "SIOCSIFFLAGS lo";
  ::close(s);
  udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "bind 127.0.0.1:53";
  const std::string conf = dir + "/resolv.conf";
  if (base::WriteFileAtomic(conf, "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n", 0644)) return "write resolv.conf";
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical("/etc/resolv.conf", ec);
  if (ec) target = "/etc/resolv.conf";
  if (::mount(conf.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind-mount resolv.conf";
  return {};
}

// The half of the test that runs in the namespace (this program started again by the test
// below with kChildEnv set); run by itself it has nothing to do.
TEST(DialLimitsNamespaceChild, ASilentResolverEndsAtTheEarliestLimit) {
  const char* dir = std::getenv(kChildEnv);
  if (!dir) return;
  int udp = -1;
  std::string failed = silentResolverSetup(udp, dir);
  ASSERT_EQ(failed, "");

  // The lookup itself, under its own limit.
  base::Time t0 = base::RealClock().Now();
  auto ips = platform::LookupHost(Background(), "api.silent.test", 500ms);
  ASSERT_FALSE(ips);
  EXPECT_TRUE(platform::IsTimeout(ips.error())) << ips.error();
  EXPECT_LT(since(t0), 500ms + kSlack);

  auto c = clientFor("https://api.silent.test/api/v1");
  t0 = base::RealClock().Now();
  base::Error err = c->Do(Background(), ep("/client/servers"), MethodGet);
  base::Duration took = since(t0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(platform::IsTimeout(err)) << err;
  EXPECT_FALSE(platform::IsDNSError(err)) << err;
  EXPECT_GE(took, kOverall - 50ms);
  EXPECT_LT(took, kOverall + kSlack) << err;
  expectEveryLimitEndsIt(*c);

  // Cancellation ends the lookup at once, with the context's error.
  auto [cctx, ccancel] = base::WithCancel(Background());
  auto [timer, tcancel] = base::WithTimeout(Background(), 200ms);
  auto stop = base::AfterDone(timer, ccancel);
  t0 = base::RealClock().Now();
  err = c->Do(cctx, ep("/client/servers"), MethodGet);
  EXPECT_TRUE(base::errors::Is(err, base::Canceled)) << err;
  EXPECT_LT(since(t0), 200ms + kSlack);
  stop();
  tcancel();
  ccancel();

  // Nothing of a lookup outlives it: the client goes at once.
  t0 = base::RealClock().Now();
  c.reset();
  EXPECT_LT(since(t0), 200ms);
  ::close(udp);
}

std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

TEST(DialLimits, ASilentResolverInANetworkNamespaceEndsAtTheOverallLimit) {
  if (std::getenv(kChildEnv)) return;  // the child runs only its own half
  ORMEL_REQUIRE(::geteuid() == 0 ? std::string() : std::string("needs root to make a network namespace"));
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/unshare"));
  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "dial-limits-");
  ASSERT_TRUE(dir) << dir.error();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildEnv) + "=" + *dir);
  base::ProcessOptions po;
  po.env = env;
  auto [ctx, cancel] = base::WithTimeout(Background(), 120s);
  auto r = base::Run(ctx, {"/usr/bin/unshare", "--net", "--mount", selfPath(),
                           "--gtest_filter=DialLimitsNamespaceChild.ASilentResolverEndsAtTheEarliestLimit"},
                     po);
  cancel();
  (void)base::RemoveAll(*dir);
  ASSERT_TRUE(r) << r.error();
  // A namespace that cannot be made is the machine's lack, not this code's.
  if (r->exit_code != 0 && r->std_err.find("unshare failed") != std::string::npos) {
    ORMEL_REQUIRE("cannot make a network namespace: " + r->std_err);
  }
  EXPECT_EQ(r->exit_code, 0) << r->std_out << r->std_err;
  EXPECT_NE(r->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << r->std_out << r->std_err;
}

}  // namespace
}  // namespace ormel::api
