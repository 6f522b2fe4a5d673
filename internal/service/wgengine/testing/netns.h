#pragma once
// Two network namespaces joined by a veth pair for the engine's namespace tests and its
// benchmark: the engine's side (10.205.0.2) and the peer's (10.205.0.1), where wireguard-go
// runs configured with wg, the independent client of its protocol (tunnel address 10.77.0.1,
// port 51820). A program re-runs itself on the engine's side; loopback-free download servers
// run on the peer's side in threads of the caller. Everything made is removed by the
// destructor, also after a failure.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/sync.h"
#include "internal/base/testing/netns.h"
#include "internal/base/text.h"

namespace ormel::service::wgengine::testing {

inline constexpr const char* kPeerVethAddr = "10.205.0.1";
inline constexpr const char* kEngineVethAddr = "10.205.0.2";
inline constexpr const char* kPeerTunnelAddr = "10.77.0.1";
inline constexpr int kPeerPort = 51820;

// The trimmed standard output of argv.
inline base::Result<std::string> Sh(std::vector<std::string> argv, std::optional<std::string> input = {}) {
  auto r = base::testing::RunChecked(argv, std::move(input));
  if (!r) return base::Fail(r.error());
  return base::TrimSpace(*r);
}

// The byte at offset i of every download.
inline char PayloadByte(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 11); }

// Serves size bytes to each of the first count connections on addr:port inside the
// namespace, waiting at most wait_ms for each; the listening socket is made in the namespace
// before the constructor returns.
class DownloadServer {
 public:
  DownloadServer(const std::string& ns, const std::string& addr, int port, size_t size, int count = 1,
                 int wait_ms = 10000) {
    base::Signal ready;
    thread_ = std::thread([=, this] {
      int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
        err_ = "setns failed";
        ready.Fire();
        return;
      }
      ::close(nsfd);
      int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 1) != 0) {
        err_ = std::string("listen: ") + std::strerror(errno);
        ::close(ls);
        ready.Fire();
        return;
      }
      ready.Fire();
      pollfd p{ls, POLLIN, 0};
      for (int served = 0; served < count && ::poll(&p, 1, wait_ms) == 1; served++) {
        int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> buf(64 * 1024);
        for (size_t off = 0; c >= 0 && off < size;) {
          size_t n = std::min(buf.size(), size - off);
          for (size_t k = 0; k < n; k++) buf[k] = PayloadByte(off + k);
          ssize_t w = ::send(c, buf.data(), n, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
        if (c >= 0) ::close(c);
      }
      ::close(ls);
    });
    ready.Wait();
  }
  ~DownloadServer() { thread_.join(); }
  const std::string& Error() const { return err_; }

 private:
  std::thread thread_;
  std::string err_;
};

// Downloads from addr:port to the end; the error text, or empty when every byte matched
// PayloadByte and there were size of them.
inline std::string Download(const std::string& addr, int port, size_t size) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string e = std::string("connect: ") + std::strerror(errno);
    ::close(s);
    return e;
  }
  std::vector<char> buf(64 * 1024);
  uint64_t got = 0;
  std::string err;
  for (;;) {
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n < 0) {
      err = std::string("recv: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t k = 0; k < n && err.empty(); k++) {
      if (buf[k] != PayloadByte(got + k)) err = fmt::format("byte {} differs", got + k);
    }
    got += static_cast<uint64_t>(n);
    if (!err.empty()) break;
  }
  ::close(s);
  if (err.empty() && got != size) err = fmt::format("{} bytes of {}", got, size);
  return err;
}

class WireGuardNamespaces {
 public:
  // tag keeps names apart between programs running at once ("t" for tests, "b" for the
  // benchmark); the pid between runs.
  explicit WireGuardNamespaces(const std::string& tag)
      : engine_ns(fmt::format("ormel-wge{}-{}", tag, ::getpid())),
        peer_ns(fmt::format("ormel-wgp{}-{}", tag, ::getpid())),
        engine_if(fmt::format("owe{}{}", tag, ::getpid() % 1000000)),
        peer_if(fmt::format("owp{}{}", tag, ::getpid() % 1000000)) {}

  ~WireGuardNamespaces() {
    if (peer_) {
      (void)peer_->Kill();
      (void)peer_->Wait();
    }
    for (const auto& ns : made_) (void)Sh({"ip", "netns", "del", ns});
    std::error_code ec;
    for (const auto& i : {engine_if, peer_if}) std::filesystem::remove("/var/run/wireguard/" + i + ".sock", ec);
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }

  // The namespaces, the veth pair and the configured peer; the engine's public key is that
  // of engine_private.
  base::Error Make(const std::string& engine_private) {
    for (const auto& ns : {engine_ns, peer_ns}) {
      if (auto r = Sh({"ip", "netns", "add", ns}); !r) return r.error();
      made_.push_back(ns);
    }
    const std::vector<std::vector<std::string>> steps = {
        {engine_ns, "link", "set", "lo", "up"},
        {peer_ns, "link", "set", "lo", "up"},
        {engine_ns, "link", "add", "wgv0", "type", "veth", "peer", "name", "wgv1", "netns", peer_ns},
        {engine_ns, "addr", "add", std::string(kEngineVethAddr) + "/24", "dev", "wgv0"},
        {peer_ns, "addr", "add", std::string(kPeerVethAddr) + "/24", "dev", "wgv1"},
        {engine_ns, "link", "set", "wgv0", "up"},
        {peer_ns, "link", "set", "wgv1", "up"},
    };
    for (const auto& s : steps) {
      std::vector<std::string> argv = {"ip", "-n"};
      argv.insert(argv.end(), s.begin(), s.end());
      if (auto r = Sh(argv); !r) return r.error();
    }
    auto dir = base::MkdirTemp(std::filesystem::temp_directory_path().string(), "wgpeer-");
    if (!dir) return dir.error();
    dir_ = *dir;
    auto peer_private = Sh({"wg", "genkey"});
    if (!peer_private) return peer_private.error();
    auto pub = Sh({"wg", "pubkey"}, *peer_private + "\n");
    if (!pub) return pub.error();
    peer_public = *pub;
    auto engine_pub = Sh({"wg", "pubkey"}, engine_private + "\n");
    if (!engine_pub) return engine_pub.error();
    if (auto e = base::WriteFileAtomic(dir_ + "/peer.key", *peer_private + "\n")) return e;

    base::ProcessOptions po;
    po.std_out = base::Output::Discard();
    po.std_err = base::Output::Discard();
    auto p = base::Process::Start(base::Background(), {"ip", "netns", "exec", peer_ns, "wireguard-go", "-f", peer_if}, po);
    if (!p) return p.error();
    peer_ = std::move(*p);
    const std::string sock = "/var/run/wireguard/" + peer_if + ".sock";
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++) {
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
    }
    const std::vector<std::vector<std::string>> peer_steps = {
        {"ip", "netns", "exec", peer_ns, "wg", "set", peer_if, "private-key", dir_ + "/peer.key", "listen-port",
         std::to_string(kPeerPort), "peer", *engine_pub, "allowed-ips", "10.77.0.2/32,fd77::2/128"},
        {"ip", "-n", peer_ns, "addr", "add", std::string(kPeerTunnelAddr) + "/32", "dev", peer_if},
        {"ip", "-n", peer_ns, "-6", "addr", "add", "fd77::1/128", "dev", peer_if, "nodad"},
        {"ip", "-n", peer_ns, "link", "set", peer_if, "up"},
        {"ip", "-n", peer_ns, "route", "add", "10.77.0.2/32", "dev", peer_if},
    };
    for (const auto& s : peer_steps) {
      if (auto r = Sh(s); !r) return r.error();
    }
    return {};
  }

  // Runs this program with args inside the engine's namespace, with extra environment entries.
  base::Result<base::ProcessResult> RunOnEngineSide(std::vector<std::string> args, std::vector<std::string> env) {
    env.push_back("ORMEL_WG_IF=" + engine_if);
    env.push_back("ORMEL_WG_PEER_PUBLIC=" + peer_public);
    return base::testing::RunSelfInNamespace(engine_ns, args, env);
  }

  const std::string engine_ns, peer_ns, engine_if, peer_if;
  std::string peer_public;

 private:
  std::vector<std::string> made_;
  std::unique_ptr<base::Process> peer_;
  std::string dir_;
};

}  // namespace ormel::service::wgengine::testing
