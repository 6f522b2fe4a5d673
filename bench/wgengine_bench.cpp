// The WireGuard engine against wireguard-go configured with wg in a second network namespace:
// the time from Start to "connected" (a real handshake each time), and one download through
// the tunnel beside the same download over the bare veth pair, with their ratio. The program
// makes the namespaces and re-runs itself on the engine's side (root, wireguard-go and wg
// needed; it says so and stops elsewhere).

#include <benchmark/benchmark.h>
#include <net/if.h>

#include <cstdio>

#include "internal/base/files.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"
#include "internal/platform/wireguard.h"
#include "internal/service/wgengine/engine.h"
#include "internal/service/wgengine/testing/netns.h"
#include "internal/service/wgengine/testing/records.h"

namespace base = ormel::base;
namespace platform = ormel::platform;
namespace wg = ormel::service::wgengine;
namespace wgt = ormel::service::wgengine::testing;

namespace {

// 16 MiB, that is 16777216 bytes. The servers in main, the download loop and the closing summary
// share this size and the round count, so both ends stay in step.
constexpr size_t kDownload = 16 << 20;
constexpr int kRounds = 5;
constexpr int kTunnelPort = 18080, kVethPort = 18081;

// Lives on engineSide's stack for the whole benchmark run. The two totals are summed by download,
// because the closing ratio needs the times of two separate benchmarks.
struct Side {
  std::string dir;
  std::shared_ptr<platform::IPHelper> ip;
  std::shared_ptr<platform::WireGuardDriver> driver;
  std::unique_ptr<wg::Engine> engine;
  double tunnel_seconds = 0, veth_seconds = 0;
};
// Benchmark functions take nothing but a State, so they reach the engine through this pointer;
// engineSide sets it before running them.
Side* side = nullptr;

// The peer's key comes from the environment of the re-run process. The endpoint is the peer's veth
// address, so the tunnel's packets cross the same pair that the bare download uses.
wg::StartRequest request() {
  wgt::Record r;
  r.public_key = std::getenv("ORMEL_WG_PEER_PUBLIC");
  r.endpoint = fmt::format("{}:{}", wgt::kPeerVethAddr, wgt::kPeerPort);
  return {r.JSON(), "", ""};
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_StartToConnected(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = side->engine->Start(base::Background(), request());
    // With UseManualTime this value is what gets reported. It is taken before Stop, so tear-down
    // is not counted.
    state.SetIterationTime(seconds(t0));
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    side->engine->Stop(base::Background(), {});
  }
}
BENCHMARK(BM_StartToConnected)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void download(benchmark::State& state, const char* addr, int port, double& total) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string err = wgt::Download(addr, port, kDownload);
    total += seconds(t0);
    if (!err.empty()) state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
}

// Starts the engine once, ahead of the timed loop, so the handshake stays out of the download
// time.
void BM_DownloadThroughTunnel(benchmark::State& state) {
  auto r = side->engine->Start(base::Background(), request());
  if (r.err) {
    state.SkipWithError(r.err.Message().c_str());
    for (auto _ : state) {
    }
    return;
  }
  download(state, wgt::kPeerTunnelAddr, kTunnelPort, side->tunnel_seconds);
  side->engine->Stop(base::Background(), {});
}
BENCHMARK(BM_DownloadThroughTunnel)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DownloadOverVeth(benchmark::State& state) { download(state, wgt::kPeerVethAddr, kVethPort, side->veth_seconds); }
BENCHMARK(BM_DownloadOverVeth)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMillisecond);

int engineSide(int argc, char** argv) {
  Side s;
  s.dir = base::MkdirTemp(std::filesystem::temp_directory_path().string(), "wgbench-").value();
  s.ip = platform::NewLinuxIPHelper(platform::NewFileRegistry(s.dir + "/registry"));
  platform::WireGuardGoOptions o;
  o.interface_name = std::getenv("ORMEL_WG_IF");
  s.driver = platform::NewWireGuardGoDriver(o);
  s.engine = std::make_unique<wg::Engine>(wg::EngineOptions{s.driver, s.ip, nullptr, &base::RealClock()});
  side = &s;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A total stays zero when a benchmark filter leaves its download out, and then there is no ratio
  // to print.
  if (s.veth_seconds > 0 && s.tunnel_seconds > 0) {
    // 16 MiB times 5 is 80 MiB. With 2 s through the tunnel and 0.5 s over veth the line shows
    // 40.0 and 160.0 MiB/s and a ratio of 0.250; equal sizes let the ratio come from the times
    // alone.
    const double mib = double(kDownload) * kRounds / (1 << 20);
    std::printf("download of %d x %zu MiB: tunnel %.1f MiB/s, bare veth %.1f MiB/s, tunnel/veth %.3f\n", kRounds,
                kDownload >> 20, mib / s.tunnel_seconds, mib / s.veth_seconds, s.veth_seconds / s.tunnel_seconds);
  }
  (void)base::RemoveAll(s.dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked first: the re-run process must go on to the benchmarks and not make namespaces again.
  if (std::getenv("ORMEL_WG_BENCH_CHILD")) return engineSide(argc, argv);
  if (::geteuid() != 0 || ::access("/usr/bin/wireguard-go", X_OK) != 0 || ::access("/usr/bin/wg", X_OK) != 0) {
    std::printf("needs root, /usr/bin/wireguard-go and /usr/bin/wg (scripts/setup installs them)\n");
    return 0;
  }
  wgt::WireGuardNamespaces net("b");
  if (auto e = net.Make(wgt::kPrivateKey)) {
    std::fprintf(stderr, "set-up: %s\n", e.Message().c_str());
    return 1;
  }
  // Both servers are declared after net, so they are destroyed before it.
  wgt::DownloadServer tunnel(net.peer_ns, wgt::kPeerTunnelAddr, kTunnelPort, kDownload, kRounds, 60000);
  wgt::DownloadServer veth(net.peer_ns, wgt::kPeerVethAddr, kVethPort, kDownload, kRounds, 60000);
  std::vector<std::string> args(argv + 1, argv + argc);
  return base::testing::ForwardChildRun(net.RunOnEngineSide(args, {"ORMEL_WG_BENCH_CHILD=1"}));
}
