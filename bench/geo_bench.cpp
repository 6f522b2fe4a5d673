// The service's checks against geo files of realistic size (10 MB geoip.dat, 5 MB
// geosite.dat): a routing candidate of the builder's with geo references, the inspection of
// both files, and the proxy-core log under a storm of equal messages from 8 threads.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/config/proxycore.h"
#include "internal/config/routing_candidate.h"
#include "internal/geoassets/geoassets.h"
#include "internal/geoassets/testing/geo_fixtures.h"
#include "internal/routing/policy.h"
#include "internal/routing/templates.h"
#include "internal/service/engine/core_log.h"
#include "bench/vless_connection.h"

namespace {

using namespace ormel;
namespace fs = std::filesystem;
using geoassets::testing::IPv4;
using geoassets::testing::IPv6Prefix;
using proxycore::DomainType;

// The generated files, made once and removed at exit.
struct GeoFolder {
  fs::path dir;
  size_t ipBytes = 0, siteBytes = 0;
  GeoFolder() {
    dir = base::MkdirTemp(fs::temp_directory_path(), "geo-bench-").value();
    std::string ip = geoassets::testing::RealisticGeoIP(
        10'000'000, {{"CN", {{IPv4(1, 0, 1, 0), 24}, {IPv6Prefix(0x2400), 16}}, false},
                     {"PRIVATE", {{IPv4(10, 0, 0, 0), 8}, {IPv4(192, 168, 0, 0), 16}}, false}});
    std::string site = geoassets::testing::RealisticGeoSite(
        5'000'000, {{"cn", {{DomainType::kDomain, "cn-site.test", {}}, {DomainType::kFull, "www.cn.test", {}}}}});
    ipBytes = ip.size();
    siteBytes = site.size();
    geoassets::testing::WriteFile(dir / "geoip.dat", ip);
    geoassets::testing::WriteFile(dir / "geosite.dat", site);
  }
  ~GeoFolder() { (void)base::RemoveAll(dir); }
};

const GeoFolder& folder() {
  static GeoFolder f;
  return f;
}

// The desktop's document in rules mode with the built-in CN bypass (geoip:cn, geoip:private,
// geosite:cn).
std::string builderDocument() {
  config::ProxyCoreBuilder b;
  b.AllowLAN = true;
  routing::ConfigBuilder rb;
  rb.Mode = "rules";
  rb.Templates = routing::BuiltInTemplates();
  rb.SelectedTemplateID = "bypass-cn";
  return b.Build(ormel::bench::vlessConnection(), rb.Build()).value();
}

void BM_ValidateRoutingCandidate(benchmark::State& state) {
  const GeoFolder& f = folder();
  const std::string doc = builderDocument();
  size_t refs = 0;
  for (size_t p = 0; (p = doc.find("\"geo", p)) != std::string::npos; ++p) ++refs;
  for (auto _ : state) {
    base::Error e = config::ValidateRoutingCandidate(doc, f.dir);
    if (e) state.SkipWithError(e.Message().c_str());
  }
  state.counters["geo_refs"] = double(refs);
  state.counters["geoip_MB"] = double(f.ipBytes) / 1e6;
  state.counters["geosite_MB"] = double(f.siteBytes) / 1e6;
}
BENCHMARK(BM_ValidateRoutingCandidate)->Unit(benchmark::kMillisecond);

void BM_InspectGeoAssets(benchmark::State& state) {
  const GeoFolder& f = folder();
  for (auto _ : state) {
    geoassets::GeoAssetsStatus s = geoassets::Inspect(f.dir.string());
    if (!s.Ready) state.SkipWithError("the generated files are not ready");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_InspectGeoAssets)->Unit(benchmark::kMillisecond);

// Handle of one equal message from 8 threads at once; the writer only counts its lines.
void BM_CoreLogHandleStorm(benchmark::State& state) {
  std::atomic<size_t> lines{0};
  auto log = service::engine::newCoreLogWithWriter([&](const std::string&) { ++lines; });
  const proxycore::LogMessage msg =
      proxycore::GeneralMessage{proxycore::Severity::kWarning, "proxy/vless: dial tcp 203.0.113.5:443: i/o timeout"};
  constexpr int kThreads = 8;
  const int perThread = int(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < perThread; ++i) log->Handle(msg);
      });
    }
    for (auto& t : ts) t.join();
  }
  log->closeContext(base::Background());
  state.SetItemsProcessed(int64_t(state.iterations()) * kThreads * perThread);
  state.counters["lines"] = double(lines.load());
}
BENCHMARK(BM_CoreLogHandleStorm)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
