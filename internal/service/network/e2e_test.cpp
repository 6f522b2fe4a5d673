// The data path end to end, inside two network namespaces the test makes and joined by a veth
// pair: curl in the first -> KoraviTUN -> ormel-tun2socks (started by WintunAdapter::Start in
// its job) -> the SOCKS5 inbound of EmbeddedProxyCoreEngine running a builder document -> VLESS ->
// ormel-vlessserver in the second -> an HTTP server there, at an address routed into the tunnel.
// The configure script answers from the script host's plan; the routes come from the adapter's
// native repair. Needs root, /dev/net/tun, ip and curl; under CI=true a machine without them fails.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing/environment.h"
#include "tools/vlessserver/client_document.h"
#include "internal/platform/folders.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/job.h"
#include "internal/platform/registry.h"
#include "internal/proxycore/testing/support.h"
#include "internal/service/engine/proxycore_engine.h"
#include "internal/service/network/adapter.h"
#include "internal/service/network/loop_guard.h"
#include "internal/service/network/powershell.h"
#include "internal/service/network/scripts.h"
#include "internal/service/network/owned_routes.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::network {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90";
constexpr const char* kVlessAddr = "10.201.0.1";
constexpr int kVlessPort = 4443;
constexpr const char* kWebAddr = "10.202.0.80";
constexpr int kWebPort = 8080;
constexpr size_t kBody = 1 << 20;

using testing::run;

std::string selfPath() {
  char self[4096] = {};
  (void)!::readlink("/proc/self/exe", self, sizeof self - 1);
  return self;
}

base::ProcessOptions childEnv(const std::string& flag) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.emplace_back(flag + "=1");
  base::ProcessOptions opts;
  opts.env = env;
  return opts;
}

base::ProcessOptions quiet() {
  base::ProcessOptions o;
  o.std_out = base::Output::Discard();
  o.std_err = base::Output::Discard();
  return o;
}

TEST(E2E, CurlThroughTheTunnelToAServerBehindVless) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  struct Namespace {
    std::string name;
    ~Namespace() { (void)run({"ip", "netns", "del", name}); }
  };
  Namespace a{fmt::format("ormel-e2e-a-{}", ::getpid())}, b{fmt::format("ormel-e2e-b-{}", ::getpid())};
  ASSERT_TRUE(run({"ip", "netns", "add", a.name}));
  ASSERT_TRUE(run({"ip", "netns", "add", b.name}));
  const std::vector<std::vector<std::string>> setup = {
      {a.name, "link", "set", "lo", "up"},
      {b.name, "link", "set", "lo", "up"},
      {a.name, "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1", "netns", b.name},
      {a.name, "addr", "add", "10.201.0.2/24", "dev", "uplink0"},
      {b.name, "addr", "add", "10.201.0.1/24", "dev", "uplink1"},
      {b.name, "addr", "add", std::string(kWebAddr) + "/32", "dev", "lo"},
      {a.name, "link", "set", "uplink0", "up"},
      {b.name, "link", "set", "uplink1", "up"},
      {a.name, "route", "add", "default", "via", "10.201.0.1", "dev", "uplink0", "metric", "10"},
  };
  for (const auto& args : setup) {
    std::vector<std::string> argv = {"ip", "-n"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    ASSERT_TRUE(r) << r.error();
  }
  // The far side: the VLESS server (its standard input held open) and the web server.
  auto vless = base::Process::Start(
      base::Background(),
      {"ip", "netns", "exec", b.name, "/bin/sh", "-c",
       fmt::format("sleep 60 | exec {} --listen {}:{} --user {}", ORMEL_VLESSSERVER_BIN, kVlessAddr, kVlessPort, kUser)},
      quiet());
  ASSERT_TRUE(vless) << vless.error();
  auto web_opts = childEnv("ORMEL_E2E_WEB");
  web_opts.std_out = base::Output::Discard();
  auto web = base::Process::Start(base::Background(),
                                  {"ip", "netns", "exec", b.name, selfPath(), "--gtest_filter=E2EWeb.*",
                                   "--gtest_also_run_disabled_tests"},
                                  web_opts);
  ASSERT_TRUE(web) << web.error();
  auto child = base::Run(base::Background(),
                         {"ip", "netns", "exec", a.name, selfPath(), "--gtest_filter=E2EChild.*",
                          "--gtest_also_run_disabled_tests"},
                         childEnv("ORMEL_E2E_CHILD"));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
}

// What the web server sends before each body.
std::string responseHead() {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kBody);
}

// The web server of the far namespace: GET /<n> answers n pattern bytes. Runs until killed.
TEST(E2EWeb, DISABLED_Serve) {
  ASSERT_TRUE(std::getenv("ORMEL_E2E_WEB"));
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kWebPort);
  ::inet_pton(AF_INET, kWebAddr, &sa.sin_addr);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 64), 0);
  const std::string body = proxycore::testing::Pattern(kBody);
  // Never joined: the test ends this process with a kill.
  std::list<std::thread> served;
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    served.emplace_back([c, &body] {
      std::string req;
      char buf[4096];
      ssize_t r;
      while (req.find("\r\n\r\n") == std::string::npos && (r = ::recv(c, buf, sizeof buf, 0)) > 0) req.append(buf, size_t(r));
      std::string out = responseHead() + body;
      size_t off = 0;
      while (off < out.size()) {
        ssize_t w = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += size_t(w);
      }
      ::close(c);
    });
  }
}

// The builder's document for the VLESS server of the far namespace, global mode.
base::Result<std::string> builderDocument() {
  return tools::GlobalClientDocument(kVlessAddr, kVlessPort, kUser);
}

class E2EChild : public testing::HostFixture {};

TEST_F(E2EChild, DISABLED_Run) {
  ASSERT_TRUE(std::getenv("ORMEL_E2E_CHILD")) << "runs only inside the test's namespace";
  // The engine reads the geo files from the program folder.
  auto assets = std::filesystem::path(dir_) / "assets";
  std::filesystem::create_directories(assets);
  proxycore::testing::WriteGeoFiles(assets);
  const auto oldProgramDir = platform::OverrideProgramDir(assets);
  ASSERT_FALSE(engine::RegisterSwappableRouter());
  auto doc = builderDocument();
  ASSERT_TRUE(doc) << doc.error();
  engine::EmbeddedProxyCoreEngine core;
  // Every address here is literal: a name would be a fault, never a look-up.
  core.WithResolver([](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    return base::Fail(base::errors::New("lookup " + host + ": no such host"));
  });
  auto [status, err] = core.Start(base::Background(), {*doc, "e2e-node", ""});
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(status, engine::kStatusConnected);

  auto reg = platform::NewFileRegistry(dir_ + "/registry");
  env.registry = reg;
  env.iphelper = platform::NewLinuxIPHelper(reg);
  WintunDeps deps;
  deps.jobs = platform::NewLinuxJobObjects();
  deps.program = [] { return base::Result<std::string>(ORMEL_TUN2SOCKS_BIN); };
  auto guard = std::make_shared<LoopGuard>(env, PowerShellRunner(env));
  deps.loop_guard = guard;
  WintunAdapter adapter(env, deps);
  StartOptions opts;
  opts.bypass_hosts = {kVlessAddr};
  ASSERT_FALSE(adapter.Start(base::Background(), opts));
  // The loop guard's rule for the server, queued once the network was configured.
  guard->Wait();
  auto loopScripts = [&] {
    std::vector<std::string> out;
    for (const auto& s : Ran()) {
      if (s == wintunLoopGuardScript({kVlessAddr}) || s == wintunLoopGuardRemoveScript()) out.push_back(s);
    }
    return out;
  };
  ASSERT_FALSE(loopScripts().empty());
  EXPECT_EQ(loopScripts().back(), wintunLoopGuardScript({kVlessAddr}));
  const int pid = adapter.Pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid);
  ASSERT_FALSE(adapter.RepairRoutes(base::Background()));
  auto owned = parseOwnedRoutes(reg->GetString(kNetworkStateKey, kCreatedRoutesValue).value_or(""));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->size(), 5u);  // the bypass host route and the four half-default routes

  // The VLESS server may still be coming up: the first request waits for it.
  std::vector<std::string> outs;
  for (int i = 0; i < 4; ++i) outs.push_back(fmt::format("{}/body-{}", dir_, i));
  const std::string url = fmt::format("http://{}:{}/{}", kWebAddr, kWebPort, kBody);
  ASSERT_TRUE(run({"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0", "--max-time", "10",
                   "-o", outs[0], url}));
  std::vector<std::unique_ptr<base::Process>> curls;
  for (int i = 1; i < 4; ++i) {
    auto p = base::Process::Start(base::Background(), {"curl", "-sS", "--max-time", "10", "-o", outs[size_t(i)], url});
    ASSERT_TRUE(p) << p.error();
    curls.push_back(std::move(*p));
  }
  for (auto& p : curls) {
    auto r = p->Wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->std_err;
  }
  const std::string want = proxycore::testing::Pattern(kBody);
  for (const auto& o : outs) EXPECT_TRUE(testing::readText(o) == want) << o << " differs";
  // Every byte came through the engine's SOCKS5 inbound and its "proxy" outbound, counted once.
  // The core counts a write once it has completed, so the last may trail curl's read a moment.
  const uint64_t moved = outs.size() * (responseHead().size() + kBody);
  for (int i = 0; i < 100 && core.ProxyDownlink(base::Background()).value_or(0) < moved; ++i) {
    (void)base::RealClock().Sleep(base::Background(), 10ms);
  }
  EXPECT_EQ(core.ProxyDownlink(base::Background()).value_or(0), moved);

  ASSERT_FALSE(adapter.Stop(base::Background()));
  guard->Wait();
  EXPECT_EQ(loopScripts().back(), wintunLoopGuardRemoveScript());
  EXPECT_EQ(adapter.Pid(), 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the forwarder was not reaped";
  EXPECT_EQ(::if_nametoindex("KoraviTUN"), 0u) << "the device outlived the stop";
  EXPECT_EQ(reg->GetString(kNetworkStateKey, kCreatedRoutesValue).value_or(""), "[]");
  auto routes = run({"ip", "route", "show"}).value_or("");
  EXPECT_EQ(routes.find("KoraviTUN"), std::string::npos) << routes;
  EXPECT_EQ(routes.find(std::string(kVlessAddr) + " via"), std::string::npos) << routes;
  auto [stopped, stopErr] = core.Stop(base::Background(), {"e2e"});
  EXPECT_FALSE(stopErr) << stopErr;
  EXPECT_EQ(stopped.Status, engine::kStatusDisconnected);
  platform::OverrideProgramDir(oldProgramDir);
}

}  // namespace
}  // namespace ormel::service::network
