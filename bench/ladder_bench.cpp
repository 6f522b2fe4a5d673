// The recovery ladder: one run climbed from S0 to S3 and finished, with its records in the
// diagnostics log, and both pickers over a catalogue of 2,000 servers.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "internal/base/files.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/server_catalogue.h"
#include "internal/desktop/testing/test_app.h"

namespace {

using namespace ormel;
namespace fs = std::filesystem;
namespace recovery = desktop::recovery;

constexpr int kServers = 2000;

// Independent servers in eight countries and forty cities, one section, every fifth naming two
// alternates.
desktop::ServerSnapshot catalogue() {
  static const char* kCountries[] = {"DE", "JP", "US", "GB", "SG", "NL", "FR", "CA"};
  api::GroupedServersResponse r;
  r.NetworkAccess =
      api::NetworkAccess{.Allowed = true, .Mode = "full", .IndependentNodesAllowed = true, .SharedNodesAllowed = true};
  for (int i = 0; i < kServers; ++i) {
    api::GroupedServer s;
    s.ID = "srv-" + std::to_string(i);
    s.Name = s.ID;
    s.CountryCode = kCountries[i % 8];
    s.City = "City " + std::to_string(i % 40);
    s.Status = "online";
    s.Locked = i % 17 == 0;
    s.Protocols = {{.Protocol = "vless", .NodeID = s.ID, .Port = 443, .Status = "online", .Config = std::nullopt}};
    s.Display = api::ServerDisplay{};
    s.Display->Category = "independent_free";
    s.Display->SectionKey = "independent_nodes";
    if (i % 5 == 0) s.Alternates = {"srv-" + std::to_string((i + 8) % kServers), "srv-" + std::to_string((i + 16) % kServers)};
    r.Servers.push_back(std::move(s));
  }
  return desktop::buildServerSnapshot(std::move(r), false, "", base::RealClock().Now());
}

// The origin near the end of the list, so that each picker walks most of it; tried holds the
// servers of its city before it, so the city pass finds nothing early.
struct Fixture {
  desktop::ServerSnapshot snap = catalogue();
  api::GroupedServer origin = snap.sections.at(0).Servers.at(kServers - 9);
  std::set<std::string> tried = [this] {
    std::set<std::string> t;
    for (int i = 0; i < kServers - 9; ++i)
      if (i % 40 == (kServers - 9) % 40) t.insert("srv-" + std::to_string(i));
    return t;
  }();
};

void BM_SameRegionCandidates(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto c = recovery::ladderSameRegionCandidates(f.snap.sections, {}, &f.tried, 2, f.origin);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * kServers);
}
BENCHMARK(BM_SameRegionCandidates);

void BM_SectionFallback(benchmark::State& state) {
  Fixture f;
  // Every server but the last few tried: the walk goes to the end.
  std::set<std::string> tried;
  for (int i = 0; i < kServers - 3; ++i) tried.insert("srv-" + std::to_string(i));
  for (auto _ : state) {
    auto c = recovery::ladderSectionFallback(f.snap.sections, {}, &tried, 2, f.origin);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * kServers);
}
BENCHMARK(BM_SectionFallback);

// A run begun at S0, raised to S1, S2 and S3 and finished: eight records written to the App's
// diagnostics log (which keeps itself under its cap).
void BM_LadderClimbWithRecords(benchmark::State& state) {
  auto dir = base::MkdirTemp(fs::temp_directory_path().string(), "ladder-bench-");
  if (!dir) {
    state.SkipWithError("temporary folder");
    return;
  }
  recovery::Recovery* r = nullptr;
  desktop::testing::TestAppOptions o;
  o.dataDir = *dir + "/data";
  o.install = [&r](desktop::AppDeps& d) {
    desktop::connection::Install(d);
    recovery::Install(d, [&r](recovery::Recovery& built) { r = &built; });
  };
  auto app = desktop::testing::NewAppForTests(std::move(o));
  const recovery::LadderOrigin origin{.NodeID = "srv-1", .AutoPool = "", .Category = "", .CountryCode = "DE",
                                      .Endpoint = ""};
  // The log is started afresh every 1,000 climbs, so that it stays below its cap.
  const std::string path = app->Diagnostics().Path();
  std::error_code ec;
  int64_t n = 0;
  for (auto _ : state) {
    if (++n % 1000 == 0) {
      state.PauseTiming();
      (void)base::Remove(path);
      state.ResumeTiming();
    }
    const uint64_t id = r->ladderBegin("in_session_stall", "S0", origin);
    r->ladderAdvance(id, "S1");
    r->ladderAdvance(id, "S2");
    r->ladderAdvance(id, "S3");
    r->ladderFinish(id, "superseded");
  }
  state.SetItemsProcessed(state.iterations() * 8);
  state.counters["log_bytes"] = static_cast<double>(fs::file_size(path, ec));
  app.reset();
  (void)base::RemoveAll(*dir);
}
BENCHMARK(BM_LadderClimbWithRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
