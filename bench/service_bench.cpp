// A tunnel attempt on the real proxy-core path: StartTunnel to "connected" and StopTunnel to
// its answer, each with its phases (the attempt's phase_ms) as counters in milliseconds. The
// handler runs the proxy-core engine and the forwarder-driven adapter (ormel-tun2socks) in a
// network namespace of its own, towards ormel-vlessserver in a second one; the firewall policy
// only records its calls. The status is polled every millisecond. The program makes the
// namespaces and re-runs itself on the client's side (root and /dev/net/tun needed; it says so
// and stops elsewhere).

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>

#include "bench/netns_main.h"
#include "internal/service/testing/netns.h"

namespace base = ormel::base;
namespace ipc = ormel::ipc;
namespace st = ormel::service::testing;

namespace {

constexpr int kRounds = 10;

st::RealTunnel* tunnel = nullptr;
std::string document;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

ipc::StartTunnelParams params() {
  ipc::StartTunnelParams p;
  p.configJson = document;
  p.nodeId = "node-bench";
  p.connectionId = "conn-bench";
  return p;
}

// Starts and waits for "connected"; the attempt's status, or an error text.
std::string startConnected(ipc::StatusResult& out) {
  auto r = tunnel->handler->StartTunnel(base::Background(), params());
  if (!r) return r.error().Message();
  for (;;) {
    out = tunnel->handler->GetStatus(base::Background());
    if (out.status == "connected") return "";
    if (out.status != "connecting") return out.status + ": " + out.error;
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(1));
  }
}

void addPhases(std::map<std::string, double>& sums, const ipc::StatusResult& s,
               std::initializer_list<const char*> phases) {
  for (const char* p : phases) {
    auto it = s.attempt->phaseMs.find(p);
    if (it != s.attempt->phaseMs.end()) sums[p] += double(it->second);
  }
}

void report(benchmark::State& state, const std::map<std::string, double>& sums) {
  for (const auto& [phase, ms] : sums) {
    state.counters[phase + "_ms"] = benchmark::Counter(ms / double(state.iterations()));
  }
}

void BM_StartTunnelToConnected(benchmark::State& state) {
  std::map<std::string, double> sums;
  for (auto _ : state) {
    ipc::StatusResult s;
    auto t0 = std::chrono::steady_clock::now();
    std::string err = startConnected(s);
    state.SetIterationTime(seconds(t0));
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    addPhases(sums, s,
              {"policy_strict", "engine", "adapter", "adapter_route_cleanup", "adapter_process",
               "adapter_route_configure", "policy_connected"});
    (void)tunnel->handler->StopTunnel(base::Background(), {"", "user"});
  }
  report(state, sums);
}
BENCHMARK(BM_StartTunnelToConnected)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StopTunnel(benchmark::State& state) {
  std::map<std::string, double> sums;
  for (auto _ : state) {
    ipc::StatusResult s;
    if (std::string err = startConnected(s); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto r = tunnel->handler->StopTunnel(base::Background(), {"", "user"});
    state.SetIterationTime(seconds(t0));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    addPhases(sums, tunnel->handler->GetStatus(base::Background()), {"adapter_stop", "engine_stop", "policy_cleanup"});
  }
  report(state, sums);
}
BENCHMARK(BM_StopTunnel)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

int clientSide(int argc, char** argv) {
  st::RealTunnel t;
  if (auto e = t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN)) {
    std::fprintf(stderr, "set-up: %s\n", e.Message().c_str());
    return 1;
  }
  auto doc = st::vlessDocument();
  if (!doc) {
    std::fprintf(stderr, "document: %s\n", doc.error().Message().c_str());
    return 1;
  }
  document = *doc;
  tunnel = &t;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tunnel = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORMEL_SERVICE_BENCH_CHILD")) return clientSide(argc, argv);
  return ormel::bench::RunOnTheClientSide(argc, argv, "b", ORMEL_VLESSSERVER_BIN, "ORMEL_SERVICE_BENCH_CHILD=1");
}
