// A live routing update through the tunnel handler on the running proxy core (the runtime over
// the proxy-core engine and the no-op adapter, on loopback): the time from the request to
// "applied" for a rules-mode template of 1,000 domain rules, alternating between two such
// templates so that every call swaps; and the throughput of a download through the SOCKS5
// inbound and the VLESS server while swaps run back to back, beside the same download with no
// swap.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bench/fast_source.h"
#include "bench/engine_env.h"
#include "bench/vless_connection.h"
#include "internal/config/proxycore.h"
#include "internal/platform/folders.h"
#include "internal/proxycore/testing/support.h"
#include "internal/routing/policy.h"
#include "internal/service/engine/proxycore_engine.h"
#include "internal/service/engine/swappable_router.h"
#include "internal/service/handler.h"
#include "internal/service/network/adapter.h"
#include "tools/vlessserver/vless_server.h"

namespace {

using namespace ormel;
using nlohmann::json;

constexpr const char* kHost = "src.test";

// A rules-mode section whose template holds n domain rules to outbound.
json section(int n, const char* outbound) {
  routing::Template t;
  t.ID = "bench";
  for (int i = 0; i < n; ++i) t.Rules.push_back({"field", {"domain:site-" + std::to_string(i) + ".test"}, {}, "", "", outbound});
  routing::ConfigBuilder b;
  b.AllowLAN = true;
  b.Mode = std::string(routing::ModeRules);
  b.Templates = {t};
  b.SelectedTemplateID = "bench";
  return b.Build();
}

struct Env {
  std::filesystem::path dir;
  bench::FastSource source;
  std::unique_ptr<tools::VlessServer> vless;
  std::shared_ptr<service::engine::EmbeddedProxyCoreEngine> core;
  std::unique_ptr<service::TunnelHandler> handler;
  std::string session;
  uint16_t socks = 0;
  uint64_t version = 1;

  Env() {
    dir = *base::MkdirTemp(std::filesystem::temp_directory_path(), "routing-bench-");
    vless = bench::startEngineRun(dir, kHost);

    config::ProxyCoreBuilder b;
    b.AllowLAN = true;
    auto text = b.Build(bench::vlessConnection(), section(1000, "direct"));
    if (!text) throw std::runtime_error(text.error().Message());
    json doc = json::parse(*text);
    for (auto& in : doc["inbounds"]) in["port"] = 0;
    for (auto& out : doc["outbounds"]) {
      if (out["tag"] == "proxy") {
        out["settings"]["vnext"][0]["address"] = "127.0.0.1";
        out["settings"]["vnext"][0]["port"] = vless->Port();
      }
    }
    doc["log"]["loglevel"] = "warning";

    core = std::make_shared<service::engine::EmbeddedProxyCoreEngine>();
    core->WithResolver([](const base::Context&, const std::string& h) -> base::Result<std::vector<std::string>> {
      if (h == kHost) return std::vector<std::string>{"127.0.0.1"};
      return base::Fail(base::errors::New("no such host"));
    });
    auto rt = std::make_shared<service::TunnelRuntime>(core, std::make_shared<service::network::NoopAdapter>());
    handler = service::NewTunnelHandler(rt);
    handler->WithKillSwitch([](const base::Context&, bool, std::string_view) { return base::Error{}; });
    ipc::StartTunnelParams p;
    p.configJson = doc.dump();
    p.nodeId = "bench";
    p.allowLAN = true;
    auto started = handler->StartTunnel(base::Background(), p);
    if (!started) throw std::runtime_error(started.error().Message());
    session = started->attemptId;
    for (int i = 0; i < 10000 && handler->GetStatus(base::Background()).status != "connected"; ++i) {
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(1));
    }
    if (handler->GetStatus(base::Background()).status != "connected") throw std::runtime_error("no tunnel");
    socks = core->instanceForTest()->InboundAddress("local-socks-proxy")->second;
  }
  ~Env() {
    (void)handler->StopTunnel(base::Background(), {"", "user"});
    handler.reset();
    std::filesystem::remove_all(dir);
  }

  // One live update to the next candidate; empty when applied, else the reason.
  std::string swap(const std::string& candidate) {
    ++version;
    ipc::RoutingSelection s;
    s.mode = "rules";
    s.templateId = "bench";
    s.version = version;
    s.requestId = "routing-" + std::to_string(version);
    auto r = handler->UpdateRouting(base::Background(), session, s, candidate, "");
    return r.applied ? "" : r.reason;
  }
};

Env& env() {
  static Env e;
  return e;
}

const std::string& candidate(bool proxy) {
  static const std::string a = json{{"routing", section(1000, "proxy")}}.dump();
  static const std::string b = json{{"routing", section(1000, "direct")}}.dump();
  return proxy ? a : b;
}

void BM_LiveSwap1000RuleTemplate(benchmark::State& state) {
  Env& e = env();
  bool flip = false;
  for (auto _ : state) {
    if (auto why = e.swap(candidate(flip = !flip)); !why.empty()) state.SkipWithError(why.c_str());
  }
  state.counters["rules"] = 1000;
}

// A 256 MiB download through the proxy; with swaps != 0 live updates run back to back
// meanwhile. The template's catch-all sends the test host to the proxy in both candidates.
void BM_DownloadDuringSwaps(benchmark::State& state) {
  Env& e = env();
  const bool swapping = state.range(0) != 0;
  constexpr uint64_t kSize = 256ull << 20;
  std::vector<char> buf(256 * 1024);
  double seconds = 0;
  uint64_t swaps = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread swapper;
    if (swapping) {
      swapper = std::thread([&] {
        bool flip = false;
        while (!stop) {
          if (e.swap(candidate(flip = !flip)).empty()) ++swaps;
        }
      });
    }
    auto t0 = std::chrono::steady_clock::now();
    const bool ok = bench::Fetch(e.socks, kHost, e.source.Port(), kSize, buf);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    if (swapper.joinable()) swapper.join();
    if (!ok) state.SkipWithError("download failed or differs in length");
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kSize);
  state.counters["MiB_per_s"] = bytes / seconds / (1 << 20);
  state.counters["swaps_during"] = static_cast<double>(swaps) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_LiveSwap1000RuleTemplate)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DownloadDuringSwaps)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
