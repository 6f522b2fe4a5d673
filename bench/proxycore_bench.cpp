// The stand-in proxy core beside the system's v2ray, on loopback, in one run:
//   throughput of SOCKS5 -> freedom and SOCKS5 -> VLESS -> server (one download of 64 MiB),
//   connection rate of the same two paths (8 clients, each connection: SOCKS5 handshake,
//   an 8-byte request, 1 KiB back, close).
// Ours: one core instance (freedom, and VLESS to tools/vlessserver). v2ray: one process with
// a SOCKS inbound to freedom, and a SOCKS inbound to its VLESS outbound to its own VLESS
// inbound. Compare bytes_per_second and items_per_second of the pairs. v2ray runs with its
// default policy; VLESS carries no half-close, so its server side holds each connection for
// its uplink-only time (1 s) after the download, which bounds its VLESS connection rate.

#include <benchmark/benchmark.h>

#include <asio/experimental/as_tuple.hpp>

#include <filesystem>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/proxycore/core.h"
#include "internal/proxycore/testing/support.h"
#include "tools/vlessserver/vless_server.h"
#include "bench/engine_env.h"
#include "bench/fast_source.h"

namespace {

using namespace ormel;
using nlohmann::json;
using proxycore::testing::Sock;
using proxycore::testing::SourceServer;
using bench::FastSource;

// One user for both sides: the VLESS server, v2ray's server inbound and the two client outbounds
// must carry the same id, or the server would not accept the client.
constexpr const char* kUUID = "27a3c9c1-6d2f-4a8e-b7a1-0c5e9f3d2b64";

// Binding to port 0 makes the system pick a free port. The acceptor closes on return, which
// releases the port for v2ray to bind. v2ray needs this because its ports are written into its
// configuration before it starts.
uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Both proxies and the download source stay up together for the whole run, so the compared paths
// share one source and one machine state.
struct Env {
  FastSource source;
  std::unique_ptr<tools::VlessServer> vless;
  std::unique_ptr<proxycore::Instance> core;
  uint16_t coreDirect = 0, coreVless = 0;
  std::unique_ptr<base::Process> v2ray;
  // Ends the context v2ray was started under; the destructor uses it to stop the process.
  base::CancelFunc cancel;
  uint16_t v2Direct = 0, v2Vless = 0;
  std::filesystem::path dir;

  Env() {
    tools::VlessServerOptions vo;
    vo.users = {kUUID};
    vo.threads = 4;
    vless = std::move(*tools::VlessServer::Start(vo));
    // Shared by both inbounds, which differ in their tag alone. Port 0 leaves the choice to the
    // system, so the real ports are read back after Start.
    json socks = {{"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", 0}, {"settings", {{"auth", "noauth"}}}};
    json in1 = socks, in2 = socks;
    in1["tag"] = "direct-in";
    in2["tag"] = "vless-in";
    // The one routing rule sends vless-in to the proxy outbound; direct-in matches no rule and is
    // left to the first outbound, direct. The stats and policy sections turn on the outbound
    // traffic counters, so our figures include the cost of counting.
    json doc = {{"log", {{"loglevel", "warning"}}},
                {"inbounds", json::array({in1, in2})},
                {"outbounds", json::array({{{"tag", "direct"}, {"protocol", "freedom"}},
                                           {{"tag", "proxy"}, {"protocol", "vless"},
                                            {"settings", {{"vnext", json::array({{{"address", "127.0.0.1"}, {"port", vless->Port()},
                                                                                  {"users", json::array({{{"id", kUUID}, {"encryption", "none"}}})}}})}}}}})},
                {"routing", {{"rules", json::array({{{"type", "field"}, {"inboundTag", {"vless-in"}}, {"outboundTag", "proxy"}}})}}},
                {"stats", json::object()},
                {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}}};
    auto cfg = proxycore::LoadConfig(doc.dump());
    if (!cfg) throw std::runtime_error(cfg.error().Message());
    proxycore::InstanceOptions o;
    o.logHandler = std::make_shared<bench::DiscardLog>();
    core = std::move(*proxycore::Instance::New(*cfg, o));
    if (auto e = core->Start()) throw std::runtime_error(e.Message());
    // Asked for after Start, since the configuration named port 0 and the bound port is not known
    // earlier.
    coreDirect = core->InboundAddress("direct-in")->second;
    coreVless = core->InboundAddress("vless-in")->second;

    dir = *base::MkdirTemp(std::filesystem::temp_directory_path(), "proxycore-bench-");
    v2Direct = freePort();
    v2Vless = freePort();
    uint16_t v2Server = freePort();
    // One process plays client and server. A VLESS download goes in at vless-in, out through proxy
    // to server-in, and from there, matching no rule, through the first outbound, direct, to the
    // source.
    json v2 = {{"log", {{"loglevel", "warning"}}},
               {"inbounds", json::array({{{"tag", "direct-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", v2Direct}, {"settings", {{"auth", "noauth"}}}},
                                         {{"tag", "vless-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", v2Vless}, {"settings", {{"auth", "noauth"}}}},
                                         {{"tag", "server-in"}, {"protocol", "vless"}, {"listen", "127.0.0.1"}, {"port", v2Server},
                                          {"settings", {{"clients", json::array({{{"id", kUUID}}})}, {"decryption", "none"}}}}})},
               {"outbounds", json::array({{{"tag", "direct"}, {"protocol", "freedom"}},
                                          {{"tag", "proxy"}, {"protocol", "vless"},
                                           {"settings", {{"vnext", json::array({{{"address", "127.0.0.1"}, {"port", v2Server},
                                                                                 {"users", json::array({{{"id", kUUID}, {"encryption", "none"}}})}}})}}}}})},
               {"routing", {{"rules", json::array({{{"type", "field"}, {"inboundTag", {"vless-in"}}, {"outboundTag", "proxy"}}})}}}};
    (void)base::WriteFileAtomic(dir / "v2ray.json", v2.dump());
    auto [ctx, c] = base::WithCancel(base::Background());
    cancel = c;
    base::ProcessOptions po;
    // Standard output is dropped to keep the benchmark's report readable; standard error is passed
    // on, so that v2ray's complaints at start-up are seen.
    po.std_out = base::Output::Discard();
    po.std_err = base::Output::Inherit();
    auto p = base::Process::Start(ctx, {"/usr/bin/v2ray", "-config", (dir / "v2ray.json").string()}, po);
    if (!p) throw std::runtime_error(p.error().Message());
    v2ray = std::move(*p);
    // Tries the VLESS inbound up to 250 times, 20 ms apart, so about 5 s. The loop ends either
    // way: if v2ray never listens, the benchmarks report failed downloads.
    for (int i = 0; i < 250 && !Sock::Connect(v2Vless).Ok(); ++i) (void)base::RealClock().Sleep(ctx, std::chrono::milliseconds(20));
  }
  // The cancel must come before Wait, which would otherwise block on a process that has no reason
  // to end. The folder goes last, as it holds the configuration v2ray runs from.
  ~Env() {
    core->Close();
    cancel();
    (void)v2ray->Wait();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and kept until exit. The library may call a benchmark function several
// times while it settles the iteration count, and the set-up must not be repeated. The callers
// reach it before their timed loops, so its cost is not measured.
Env& env() {
  static Env e;
  return e;
}

bool fetch(uint16_t socks, uint16_t target, uint64_t n, std::vector<char>& buf) {
  return bench::Fetch(socks, "127.0.0.1", target, n, buf);
}

// Even numbers are ours and odd ones v2ray; 0 and 1 are freedom, 2 and 3 VLESS. The order must
// match the names in nameOf and the Arg values below.
uint16_t portOf(int which) {
  Env& e = env();
  switch (which) {
    case 0: return e.coreDirect;
    case 1: return e.v2Direct;
    case 2: return e.coreVless;
    default: return e.v2Vless;
  }
}

// The index is not checked, so which must lie in 0 to 3.
const char* nameOf(int which) {
  static const char* names[] = {"ours_freedom", "v2ray_freedom", "ours_vless", "v2ray_vless"};
  return names[which];
}

void BM_Throughput(benchmark::State& state) {
  uint16_t port = portOf(static_cast<int>(state.range(0)));
  uint16_t target = env().source.Port();
  constexpr uint64_t kSize = 64ull << 20;
  // Allocated once outside the loop, so that the downloads do not pay for it.
  std::vector<char> buf(256 * 1024);
  state.SetLabel(nameOf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    if (!fetch(port, target, kSize, buf)) state.SkipWithError("download failed");
  }
  // Ten iterations, for example, count as 10 x 67,108,864 = 671,088,640 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// One iteration is 8 threads making 50 connections in turn, 400 in all. Starting and joining the
// threads is part of the measured time.
void BM_ConnectionRate(benchmark::State& state) {
  uint16_t port = portOf(static_cast<int>(state.range(0)));
  uint16_t target = env().source.Port();
  constexpr int kClients = 8, kEach = 50;
  state.SetLabel(nameOf(static_cast<int>(state.range(0))));
  // Counted by the client threads and turned into an error after the loop, so that the benchmark
  // state is touched by the main thread alone.
  std::atomic<int> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; ++c) {
      ts.emplace_back([&] {
        std::vector<char> buf(4096);
        for (int i = 0; i < kEach; ++i) {
          if (!fetch(port, target, 1024, buf)) failed++;
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  if (failed) state.SkipWithError("connections failed");
  // Items are connections: 5 iterations give 5 x 8 x 50 = 2000.
  state.SetItemsProcessed(state.iterations() * kClients * kEach);
}

// Pairs interleaved, so that a change of the machine's load hits both sides alike.
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
// Wall time matters here, since the work is done in the client threads and the proxies while the
// benchmark thread waits in join.
BENCHMARK(BM_ConnectionRate)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
