// Keep-connected recovery on the real proxy-core path: the wake refresh (the engine stopped and
// started in place, its refresh_ms as the runtime records it, on the real clock) and a same-node
// restart after a stall (adapter and engine started again and the recovery probe through 10810
// passing), timed on the real clock. The handler runs the proxy-core engine and the forwarder-
// driven adapter in a network namespace of its own, towards ormel-vlessserver in a second one;
// the monitor runs on injected ticks (a FakeClock for the restart, so that a stall needs no
// waiting). The program makes the namespaces and re-runs itself on the client's side (root and
// /dev/net/tun needed; it says so and stops elsewhere).

#include <benchmark/benchmark.h>
#include <cstdio>

#include "internal/service/recovery_probe.h"
#include "internal/service/testing/monitor.h"
#include "bench/netns_main.h"
#include "internal/service/testing/netns.h"

namespace base = ormel::base;
namespace ipc = ormel::ipc;
namespace svc = ormel::service;
namespace st = ormel::service::testing;

namespace {

constexpr int kRounds = 5;

std::string control;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A tunnel whose monitor moves one tick at a time on the given clock.
struct Monitored {
  explicit Monitored(const base::Clock* clock) {
    svc::RuntimeOptions ro = svc::ProductionMonitorOptions();
    ro.clock = clock;
    ro.ticks = ticks;
    ro.tick_handled = [this] { handled.Handled(); };
    ro.retry_delay = [](base::Duration d) { return d; };
    ro.diagnostics = nullptr;
    ro.diagnostic_sink = nullptr;
    ro.wake = &wake;
    ro.wake_flag_path = [] { return std::string(); };
    ro.wake_sink = [this](const ormel::logging::Record& r) {
      if (r.Event == "wake_refresh") last = r;
    };
    err = t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN, std::move(ro));
  }
  std::string connect(bool kill_switch) {
    auto doc = st::vlessDocumentForWeb();
    if (!doc) return doc.error().Message();
    ipc::StartTunnelParams p;
    p.configJson = *doc;
    p.nodeId = "node-bench";
    p.connectionId = "conn-bench";
    p.autoSelect = true;
    p.killSwitch = kill_switch;
    p.probeTargets = {fmt::format("http://{}:{}/64", st::kWebAddr, st::kWebPort)};
    if (auto r = t.handler->StartTunnel(base::Background(), p); !r) return r.error().Message();
    auto s = t.settle();
    if (s.status != "connected") return s.status + ": " + s.error;
    if (auto e = t.adapter->RepairRoutes(base::Background())) return e.Message();
    return "";
  }
  bool tick() {
    const uint64_t want = handled.Count() + 1;
    ticks->Tick();
    return handled.WaitFor(want);
  }

  std::shared_ptr<st::ManualTicker> ticks = std::make_shared<st::ManualTicker>();
  st::TickCounter handled;
  svc::wakeState wake;
  ormel::logging::Record last;
  st::RealTunnel t;
  base::Error err;
};

void BM_WakeRefresh(benchmark::State& state) {
  Monitored m(&base::RealClock());
  std::string err = m.err ? m.err.Message() : m.connect(false);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  double refreshMs = 0;
  for (auto _ : state) {
    const base::Time at = base::RealClock().Now();
    m.wake.suspend(at);
    m.wake.resume(at.StripMonotonic().Add(std::chrono::seconds(120)));
    auto t0 = std::chrono::steady_clock::now();
    if (!m.tick()) {
      state.SkipWithError("the monitor did not handle its tick");
      break;
    }
    state.SetIterationTime(since(t0));
    if (!m.last.Fields.contains("refreshed") || m.last.Fields.at("refreshed") != true) {
      state.SkipWithError(("no refresh: " + ormel::base::Dump(ormel::base::Json(m.last.Fields))).c_str());
      break;
    }
    refreshMs += double(m.last.Fields.at("refresh_ms").get<int64_t>());
  }
  state.counters["refresh_ms"] = benchmark::Counter(refreshMs / double(std::max<int64_t>(1, state.iterations())));
  (void)m.t.handler->StopTunnel(base::Background(), {"", "user"});
}
BENCHMARK(BM_WakeRefresh)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SameNodeRestartToPassingProbe(benchmark::State& state) {
  base::FakeClock clock;
  Monitored m(&clock);
  // With the kill switch on the service restarts the same node itself, 2 s after the stop.
  std::string err = m.err ? m.err.Message() : m.connect(true);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  auto status = [&] { return m.t.handler->GetStatus(base::Background()); };
  auto tick = [&](base::Duration d) {
    clock.Advance(d);
    return m.tick();
  };
  for (auto _ : state) {
    state.PauseTiming();
    (void)tick(std::chrono::seconds(1));
    (void)st::tellVlessServer(control, "refuse");
    for (int i = 0; i < 30 && !status().recovering; ++i) (void)tick(std::chrono::seconds(1));
    (void)st::tellVlessServer(control, "normal");
    (void)tick(std::chrono::seconds(1));
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    (void)tick(std::chrono::seconds(1));
    state.SetIterationTime(since(t0));
    auto s = status();
    if (s.recovering || s.recoveryResult != "same_node") {
      state.SkipWithError(("no same-node restart: " + s.recoveryResult).c_str());
      break;
    }
  }
  (void)m.t.handler->StopTunnel(base::Background(), {"", "user"});
}
BENCHMARK(BM_SameNodeRestartToPassingProbe)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

int clientSide(int argc, char** argv) {
  control = std::getenv("ORMEL_VLESS_CONTROL");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORMEL_RECOVERY_BENCH_CHILD")) return clientSide(argc, argv);
  return ormel::bench::RunOnTheClientSide(argc, argv, "w", ORMEL_VLESSSERVER_BIN, "ORMEL_RECOVERY_BENCH_CHILD=1", true);
}
