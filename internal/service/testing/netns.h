#pragma once
// The real proxy-core data path for the handler's namespace test and its benchmark. Two
// network namespaces joined by a veth pair: the client's (10.201.0.2), where this program
// re-runs itself and the tunnel comes up, and the far one (10.201.0.1), where
// ormel-vlessserver listens and an HTTP server answers "GET /<n>" with n pattern bytes at
// 10.202.0.80:8080, an address reached only through the tunnel. In the client's namespace a
// handler runs over a runtime of the proxy-core engine and the forwarder-driven adapter
// (ormel-tun2socks in its job), with a firewall policy that only records its calls.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/testing/netns.h"
#include "tools/vlessserver/client_document.h"
#include "internal/platform/folders.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/job.h"
#include "internal/platform/registry.h"
#include "internal/proxycore/testing/support.h"
#include "internal/service/engine/proxycore_engine.h"
#include "internal/service/engine/swappable_router.h"
#include "internal/service/handler.h"
#include "internal/service/network/adapter.h"
#include "internal/service/testing/fakes.h"

namespace ormel::service::testing {

inline constexpr const char* kVlessUser = "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90";
inline constexpr const char* kVlessAddr = "10.201.0.1";
inline constexpr int kVlessPort = 4443;
inline constexpr const char* kWebAddr = "10.202.0.80";
inline constexpr int kWebPort = 8080;

// Writes one command line to the VLESS server of the far side through its control FIFO.
inline base::Error tellVlessServer(const std::string& control_path, const std::string& line) {
  const int fd = ::open(control_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::errors::New("the server's control FIFO is not open");
  const std::string text = line + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok ? base::Error{} : base::errors::New("the command did not reach the server");
}

inline base::Result<std::string> runChecked(std::vector<std::string> argv) {
  auto r = base::Run(base::Background(), argv);
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) return base::Fail(base::errors::New(fmt::format("{}: {}", fmt::join(argv, " "), r->std_err)));
  return r->std_out;
}

// The builder's document for the far VLESS server, routing everything through it.
inline base::Result<std::string> vlessDocument(int port = kVlessPort) {
  return tools::GlobalClientDocument(kVlessAddr, port, kVlessUser);
}

// The same, with the rules that send private addresses direct taken out: the far side's web
// server has a private address, and its downloads are to count as payload of the tunnel.
inline base::Result<std::string> vlessDocumentForWeb(int port = kVlessPort) {
  auto doc = vlessDocument(port);
  if (!doc) return doc;
  base::Json parsed = base::Json::parse(*doc);
  auto& rules = parsed["routing"]["rules"];
  for (auto it = rules.begin(); it != rules.end();) {
    const bool privateDirect = it->contains("ip") && (*it)["outboundTag"] == "direct";
    it = privateDirect ? rules.erase(it) : it + 1;
  }
  return base::Dump(parsed);
}

// The two namespaces with the VLESS server and the HTTP server of the far side; all removed
// by the destructor.
class TunnelNamespaces {
 public:
  explicit TunnelNamespaces(const std::string& tag)
      : client(fmt::format("ormel-svc{}-a-{}", tag, ::getpid())),
        far(fmt::format("ormel-svc{}-b-{}", tag, ::getpid())),
        control_path((std::filesystem::temp_directory_path() / fmt::format("ormel-vlessctl-{}-{}", tag, ::getpid())).string()) {}
  ~TunnelNamespaces() {
    stop_ = true;
    for (auto& w : webs_) w.join();
    // A server's standard input ends with the last writer: it leaves.
    for (int fd : controls_) ::close(fd);
    for (const auto& f : fifos_) (void)::unlink(f.c_str());
    for (auto& v : vless_) {
      (void)v->Kill();
      (void)v->Wait();
    }
    for (const auto& ns : made_) (void)runChecked({"ip", "netns", "del", ns});
  }

  base::Error Make(const std::string& vless_server_bin) {
    for (const auto& ns : {client, far}) {
      if (auto r = runChecked({"ip", "netns", "add", ns}); !r) return r.error();
      made_.push_back(ns);
    }
    const std::vector<std::vector<std::string>> steps = {
        {client, "link", "set", "lo", "up"},
        {far, "link", "set", "lo", "up"},
        {client, "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1", "netns", far},
        {client, "addr", "add", "10.201.0.2/24", "dev", "uplink0"},
        {far, "addr", "add", "10.201.0.1/24", "dev", "uplink1"},
        {far, "addr", "add", std::string(kWebAddr) + "/32", "dev", "lo"},
        {client, "link", "set", "uplink0", "up"},
        {far, "link", "set", "uplink1", "up"},
        {client, "route", "add", "default", "via", "10.201.0.1", "dev", "uplink0", "metric", "10"},
    };
    for (const auto& s : steps) {
      std::vector<std::string> argv = {"ip", "-n"};
      argv.insert(argv.end(), s.begin(), s.end());
      if (auto r = runChecked(argv); !r) return r.error();
    }
    if (auto e = startVless(vless_server_bin, kVlessPort, control_path)) return e;
    return startWeb(kWebAddr);
  }

  // One more page server of the far side, at port kWebPort of addr, which is added to the far
  // side's loopback: a public address reaches rules that private ones never get to.
  base::Error AddPageServer(const std::string& addr) {
    if (auto r = runChecked({"ip", "-n", far, "addr", "add", addr + "/32", "dev", "lo"}); !r) return r.error();
    return startWeb(addr);
  }

  // One more VLESS server of the same user on the far address at port; its control FIFO.
  base::Result<std::string> AddVlessServer(const std::string& vless_server_bin, int port) {
    const std::string path = control_path + "-" + std::to_string(port);
    if (auto e = startVless(vless_server_bin, port, path)) return base::Fail(e);
    return path;
  }

  // What the client side sends to addr (outside both subnets) is dropped on the far side without
  // an answer: a server that never answers a SYN.
  base::Error AddSilentAddress(const std::string& addr) {
    auto r = runChecked({"ip", "-n", far, "route", "add", "blackhole", addr + "/32"});
    return r ? base::Error{} : r.error();
  }

  base::Result<base::ProcessResult> RunOnClientSide(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env) {
    return base::testing::RunSelfInNamespace(client, args, env);
  }

  const std::string client, far;
  // Lines written here reach the VLESS server's standard input ("refuse", "normal", ...).
  const std::string control_path;

 private:
  // Its standard input is a FIFO this object holds open: the server ends when it closes, and
  // any process may write commands to the FIFO meanwhile.
  base::Error startVless(const std::string& bin, int port, const std::string& fifo) {
    base::ProcessOptions quiet;
    quiet.std_out = base::Output::Discard();
    quiet.std_err = base::Output::Discard();
    (void)::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0) return base::errors::New("mkfifo failed");
    fifos_.push_back(fifo);
    auto v = base::Process::Start(base::Background(),
                                  {"ip", "netns", "exec", far, "/bin/sh", "-c",
                                   fmt::format("exec {} --listen {}:{} --user {} < '{}'", bin, kVlessAddr, port,
                                               kVlessUser, fifo)},
                                  quiet);
    if (!v) return v.error();
    vless_.push_back(std::move(*v));
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return base::errors::New("the server's control FIFO did not open");
    controls_.push_back(fd);
    return {};
  }

  base::Error startWeb(const std::string& addr) {
    base::Signal ready;
    std::string err;
    webs_.emplace_back([this, ready, &err, addr] {
      int nsfd = ::open(("/var/run/netns/" + far).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
        err = "setns failed";
        ready.Fire();
        return;
      }
      ::close(nsfd);
      int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kWebPort);
      ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 64) != 0) {
        err = "web listen failed";
        ::close(l);
        ready.Fire();
        return;
      }
      ready.Fire();
      std::list<std::thread> served;
      pollfd p{l, POLLIN, 0};
      while (!stop_) {
        if (::poll(&p, 1, 100) != 1) continue;
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        served.emplace_back([c] { serve(c); });
      }
      for (auto& t : served) t.join();
      ::close(l);
    });
    ready.Wait();
    if (!err.empty()) return base::errors::New(err);
    return {};
  }

  static void serve(int c) {
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    ssize_t r;
    while (req.find("\r\n\r\n") == std::string::npos && (r = ::recv(c, buf, sizeof buf, 0)) > 0) req.append(buf, size_t(r));
    size_t n = 0;
    if (auto sp = req.find(' '); sp != std::string::npos) n = std::strtoull(req.c_str() + sp + 2, nullptr, 10);
    const std::string body = proxycore::testing::Pattern(n);
    std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body;
    for (size_t off = 0; off < out.size();) {
      ssize_t w = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += size_t(w);
    }
    ::close(c);
  }

  std::vector<std::string> made_;
  std::vector<std::unique_ptr<base::Process>> vless_;
  std::vector<int> controls_;
  std::vector<std::string> fifos_;
  std::list<std::thread> webs_;
  std::atomic<bool> stop_{false};
};

// The client side's service: geo files in a program folder of its own, a file key store, the
// script host answering every script with success, the machine's IP helper and jobs.
class RealTunnel {
 public:
  base::Error Make(const std::string& scripthost_bin, const std::string& tun2socks_bin, RuntimeOptions runtime_opts = {}) {
    if (auto e = engine::RegisterSwappableRouter()) return e;
    auto d = base::MkdirTemp(std::filesystem::temp_directory_path().string(), "service-netns-");
    if (!d) return d.error();
    dir = *d;
    proxycore::testing::WriteGeoFiles(dir);
    old_program_dir_ = platform::OverrideProgramDir(dir);
    if (auto e = base::WriteFileAtomic(dir + "/plan.json",
                                       base::Dump(base::Json{{"record", dir + "/record.jsonl"}, {"rules", base::Json::array()}}))) {
      return e;
    }
    ::setenv("ORMEL_SCRIPTHOST_PLAN", (dir + "/plan.json").c_str(), 1);
    auto reg = platform::NewFileRegistry(dir + "/registry");
    network::Env env;
    env.registry = reg;
    env.iphelper = platform::NewLinuxIPHelper(reg);
    env.script_host = scripthost_bin;
    env.log_path = dir + "/logs/koravi-tun2socks.log";
    network::WintunDeps deps;
    deps.jobs = platform::NewLinuxJobObjects();
    deps.program = [tun2socks_bin] { return base::Result<std::string>(tun2socks_bin); };
    adapter = std::make_shared<network::WintunAdapter>(env, deps);
    core = std::make_shared<engine::EmbeddedProxyCoreEngine>();
    auto rt = std::make_shared<TunnelRuntime>(core, adapter, std::move(runtime_opts));
    handler = NewTunnelHandler(rt, {});
    handler->WithPolicyKillSwitch([this](const base::Context& ctx, bool enabled, std::string_view mode, bool lan,
                                         const std::vector<std::string>& hosts) {
      return policy.Apply(ctx, enabled, mode, lan, hosts);
    });
    return {};
  }
  ~RealTunnel() {
    handler.reset();
    adapter.reset();
    core.reset();
    if (!dir.empty()) {
      platform::OverrideProgramDir(old_program_dir_);
      ::unsetenv("ORMEL_SCRIPTHOST_PLAN");
      (void)base::RemoveAll(dir);
    }
  }

  // Waits on the real clock until the attempt is connected or has ended; its status.
  ipc::StatusResult settle(base::Duration limit = std::chrono::seconds(70)) {
    const base::Time until = base::RealClock().Now().Add(limit);
    for (;;) {
      auto s = handler->GetStatus(base::Background());
      const bool settled = s.status != "connecting" && s.status != "disconnecting";
      if (settled || base::RealClock().Now().After(until)) return s;
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(2));
    }
  }

  std::string dir;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  RecordingPolicy policy{log};
  std::shared_ptr<network::WintunAdapter> adapter;
  std::shared_ptr<engine::EmbeddedProxyCoreEngine> core;
  std::unique_ptr<TunnelHandler> handler;

 private:
  std::filesystem::path old_program_dir_;
};

}  // namespace ormel::service::testing
