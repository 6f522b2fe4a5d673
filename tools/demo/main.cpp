// ormel-demo: the demo's helper.
//   ormel-demo page --listen ADDR:PORT        serves "GET /<n>" with n bytes until killed
//   ormel-demo connect --server ADDR:PORT --user UUID
//                                             StartTunnel over the service's pipe with the
//                                             builder's VLESS document; waits for "connected"
//   ormel-demo status | stats | disconnect    GetStatus, GetTrafficStats, StopTunnel
//   ormel-demo geofiles DIR [--full]          writes small geo files for the proxy core;
//                                             --full pads each to the least size a geo-file
//                                             update accepts
//   ormel-demo backend-script --server ADDR:PORT --user UUID --check URL
//       [--wireguard ADDR:PORT --wireguard-private-key KEY --wireguard-peer-key KEY
//        --wireguard-address CIDR]             the fake-backend program's script for the
//                                             console tool's connect test
//   ormel-demo certs DIR --ip ADDR            a test certificate authority and a server
//                                             certificate for ADDR (backend_script.h)
//   ormel-demo check-page --listen ADDR:PORT --cert FILE --key FILE
//                                             the tunnel's HTTPS check page until killed
// Errors go to standard error with exit code 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/geoassets/geoassets.h"
#include "internal/geoassets/testing/geo_fixtures.h"
#include "tools/demo/backend_script.h"
#include "tools/vlessserver/client_document.h"
#include "internal/ipc/client.h"
#include "internal/proxycore/testing/support.h"

namespace {

using namespace ormel;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

using demo::flag;
using demo::splitHostPort;

void servePage(int c) {
  std::string req;
  char buf[4096];
  ssize_t r;
  while (req.find("\r\n\r\n") == std::string::npos && (r = ::recv(c, buf, sizeof buf, 0)) > 0) req.append(buf, size_t(r));
  size_t n = 0;
  if (auto sp = req.find(" /"); sp != std::string::npos) n = std::strtoull(req.c_str() + sp + 2, nullptr, 10);
  n = std::min<size_t>(n, 64 << 20);
  std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", n);
  out.append(n, 'k');
  for (size_t off = 0; off < out.size();) {
    ssize_t w = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += size_t(w);
  }
  ::close(c);
}

int page(const std::vector<std::string>& args) {
  std::string host;
  int port = 0;
  if (!splitHostPort(flag(args, "--listen"), host, port)) return fail("page: --listen ADDR:PORT is required");
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return fail("page: not an IPv4 address: " + host);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 64) != 0) {
    return fail("page: cannot listen on " + flag(args, "--listen"));
  }
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    servePage(c);  // one page at a time is all the demo asks
  }
}

template <class F>
auto call(F&& fn) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto r = fn(ctx);
  cancel();
  return r;
}

int connect(ipc::Client& c, const std::vector<std::string>& args) {
  std::string address;
  int port = 0;
  if (!splitHostPort(flag(args, "--server"), address, port)) {
    return fail("connect: --server ADDR:PORT is required");
  }
  auto doc = tools::GlobalClientDocument(address, port, flag(args, "--user"));
  if (!doc) return fail("connect: " + doc.error().Message());
  ipc::StartTunnelParams p;
  p.configJson = *doc;
  p.nodeId = "demo-node";
  p.connectionId = "demo-connection";
  auto started = call([&](const base::Context& ctx) { return c.StartTunnel(ctx, p); });
  if (!started) return fail("connect: " + started.error().Message());
  for (int i = 0; i < 700; ++i) {
    auto s = call([&](const base::Context& ctx) { return c.GetStatus(ctx); });
    if (!s) return fail("status: " + s.error().Message());
    if (s->status == "connected") {
      std::printf("attempt %s connected\n", started->attemptId.c_str());
      return 0;
    }
    if (s->status == "failed") return fail("connect failed: " + s->error);
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(100));
  }
  return fail("connect: not connected within 70 s");
}

// The small files, each padded (with a field readers skip) to its minimum size.
int fullGeoFiles(const std::filesystem::path& dir) {
  proxycore::testing::WriteGeoFiles(dir);
  for (const auto& asset : geoassets::Assets()) {
    const std::filesystem::path path = dir / asset.name;
    auto small = base::ReadFile(path);
    if (!small) return fail(small.error().Message());
    std::string full = geoassets::testing::PadTo(std::move(*small), static_cast<size_t>(asset.minSize));
    if (base::Error e = base::WriteFileAtomic(path, full, 0644)) return fail(e.Message());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return fail("usage: ormel-demo page|connect|status|stats|disconnect|geofiles|backend-script|certs|check-page [flags]");
  }
  if (args[0] == "page") return page(args);
  if (args[0] == "backend-script") return demo::BackendScript(args);
  if (args[0] == "certs") return demo::Certs(args);
  if (args[0] == "check-page") return demo::CheckPage(args);
  if (args[0] == "geofiles" && (args.size() == 2 || (args.size() == 3 && args[2] == "--full"))) {
    return args.size() == 3 ? fullGeoFiles(args[1]) : (proxycore::testing::WriteGeoFiles(args[1]), 0);
  }
  ipc::Client c(std::make_shared<ipc::NamedPipeTransport>());
  if (args[0] == "connect") return connect(c, args);
  if (args[0] == "status") {
    auto s = call([&](const base::Context& ctx) { return c.GetStatus(ctx); });
    if (!s) return fail(s.error().Message());
    std::printf("%s\n", s->status.c_str());
    return 0;
  }
  if (args[0] == "stats") {
    auto s = call([&](const base::Context& ctx) { return c.GetTrafficStats(ctx); });
    if (!s) return fail(s.error().Message());
    std::printf("sent=%llu received=%llu\n", static_cast<unsigned long long>(s->bytesSent),
                static_cast<unsigned long long>(s->bytesRecv));
    return 0;
  }
  if (args[0] == "disconnect") {
    auto s = call([&](const base::Context& ctx) { return c.StopTunnel(ctx, {"", "user"}); });
    if (!s) return fail(s.error().Message());
    std::printf("%s\n", s->status.c_str());
    return 0;
  }
  return fail("unknown command " + args[0]);
}
