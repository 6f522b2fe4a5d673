// The proxy-core engine beside the bare core, on loopback, in one run:
//   throughput of SOCKS5 -> VLESS -> server (64 MiB downloads) through the engine (payload
//   counter, probe isolation, swappable router) and through a bare core instance of the same
//   builder document, alternating, reported as engine/core ratio of bytes per second (the
//   engine's payload counter must have seen every byte, or the run reports an error);
//   UpdateRouting latency with a routing section of 1,000 domain rules, alternating between two
//   candidates so that every call swaps.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "bench/fast_source.h"
#include "bench/engine_env.h"
#include "bench/vless_connection.h"
#include "internal/base/clock.h"
#include "internal/config/proxycore.h"
#include "internal/platform/folders.h"
#include "internal/proxycore/testing/support.h"
#include "internal/routing/policy.h"
#include "internal/routing/rules.h"
#include "internal/service/engine/proxycore_engine.h"
#include "tools/vlessserver/vless_server.h"

namespace {

using namespace ormel;
using nlohmann::json;
using proxycore::testing::Sock;
using proxycore::testing::SourceServer;

constexpr const char* kHost = "src.test";

platform::HostResolver loopback() {
  return [](const base::Context&, const std::string& h) -> base::Result<std::vector<std::string>> {
    if (h == kHost) return std::vector<std::string>{"127.0.0.1"};
    return base::Fail(base::errors::New("no such host"));
  };
}

// A global-mode builder document to the loopback VLESS server, on ephemeral ports.
json document(uint16_t vlessPort, int extraRules = 0, const char* extraOutbound = "proxy") {
  routing::ConfigBuilder rb;
  rb.Mode = std::string(routing::ModeGlobal);
  json section = rb.Build();
  if (extraRules > 0) {
    json rules = json::array();
    for (int i = 0; i < extraRules; ++i) {
      rules.push_back({{"type", "field"}, {"domain", json::array({"domain:site-" + std::to_string(i) + ".test"})},
                       {"outboundTag", extraOutbound}});
    }
    for (auto& r : section["rules"]) rules.push_back(r);
    section["rules"] = rules;
  }
  config::ProxyCoreBuilder b;
  b.AllowLAN = true;
  auto text = b.Build(bench::vlessConnection(), section);
  if (!text) throw std::runtime_error(text.error().Message());
  json doc = json::parse(*text);
  for (auto& in : doc["inbounds"]) in["port"] = 0;
  for (auto& out : doc["outbounds"]) {
    if (out["tag"] == "proxy") {
      out["settings"]["vnext"][0]["address"] = "127.0.0.1";
      out["settings"]["vnext"][0]["port"] = vlessPort;
    }
  }
  doc["log"]["loglevel"] = "warning";
  return doc;
}

struct Env {
  std::filesystem::path dir;
  bench::FastSource source;
  std::unique_ptr<tools::VlessServer> vless;
  std::unique_ptr<proxycore::Instance> core;
  service::engine::EmbeddedProxyCoreEngine engine;
  uint16_t corePort = 0, enginePort = 0;

  Env() {
    dir = *base::MkdirTemp(std::filesystem::temp_directory_path(), "engine-bench-");
    vless = bench::startEngineRun(dir, kHost);
    const std::string doc = document(vless->Port()).dump();

    auto cfg = proxycore::LoadConfig(service::engine::isolateProbeStats(doc).first);
    if (!cfg) throw std::runtime_error(cfg.error().Message());
    proxycore::InstanceOptions o;
    o.logHandler = std::make_shared<bench::DiscardLog>();
    core = std::move(*proxycore::Instance::New(*cfg, o));
    if (auto e = core->Start()) throw std::runtime_error(e.Message());
    corePort = core->InboundAddress("local-socks-proxy")->second;

    engine.WithResolver(loopback());
    auto [st, err] = engine.Start(base::Background(), {doc, "bench", ""});
    if (err) throw std::runtime_error(err.Message());
    enginePort = engine.instanceForTest()->InboundAddress("local-socks-proxy")->second;
  }
  ~Env() {
    (void)engine.Stop(base::Background(), {"bench"});
    core->Close();
    std::filesystem::remove_all(dir);
  }
};

Env& env() {
  static Env e;
  return e;
}

bool fetch(uint16_t socks, uint16_t target, uint64_t n, std::vector<char>& buf) {
  return bench::Fetch(socks, kHost, target, n, buf);
}

// Alternates the two paths in every iteration; the counters give each path's rate and their
// ratio (engine over bare core; 1.0 means no cost).
void BM_ThroughputEngineVsCore(benchmark::State& state) {
  Env& e = env();
  constexpr uint64_t kSize = 64ull << 20;
  std::vector<char> buf(256 * 1024);
  double coreSec = 0, engineSec = 0;
  const uint64_t counted0 = e.engine.ProxyDownlink(base::Background()).value_or(0);
  for (auto _ : state) {
    for (int which : {0, 1}) {
      auto t0 = std::chrono::steady_clock::now();
      if (!fetch(which == 0 ? e.corePort : e.enginePort, e.source.Port(), kSize, buf)) state.SkipWithError("download failed");
      double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (which == 0 ? coreSec : engineSec) += d;
    }
  }
  double n = static_cast<double>(state.iterations()) * static_cast<double>(kSize);
  // The engine's path must be the measured one: its payload counter saw every byte (it counts
  // a write once completed, so the last may trail the client's read by a moment).
  auto counted = [&] { return double(e.engine.ProxyDownlink(base::Background()).value_or(0) - counted0); };
  for (int i = 0; i < 100 && counted() < n; ++i) (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
  if (counted() < n) state.SkipWithError("the engine's payload counter missed bytes");
  state.counters["core_MiB_per_s"] = n / coreSec / (1 << 20);
  state.counters["engine_MiB_per_s"] = n / engineSec / (1 << 20);
  state.counters["engine_over_core"] = coreSec / engineSec;
  state.SetBytesProcessed(static_cast<int64_t>(2 * n));
}

void BM_UpdateRouting1000Rules(benchmark::State& state) {
  Env& e = env();
  const std::string running = document(e.vless->Port()).dump();
  // Candidates share every member but routing with the running document.
  json base = json::parse(running);
  json a = base, b = base;
  a["routing"] = document(e.vless->Port(), 1000, "proxy")["routing"];
  b["routing"] = document(e.vless->Port(), 1000, "direct")["routing"];
  const std::string ta = a.dump(), tb = b.dump();
  bool flip = false;
  for (auto _ : state) {
    if (auto err = e.engine.UpdateRouting(base::Background(), flip ? ta : tb)) state.SkipWithError(err.Message().c_str());
    flip = !flip;
  }
  state.counters["rules"] = static_cast<double>(a["routing"]["rules"].size());
  (void)e.engine.UpdateRouting(base::Background(), running);
}

BENCHMARK(BM_ThroughputEngineVsCore)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_UpdateRouting1000Rules)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
