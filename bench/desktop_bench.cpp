// The server list the front end reads, for a catalogue of 2,000 servers: the list record built
// from a snapshot, the same with its JSON text, and a front-end load that reuses the snapshot.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/desktop/server_catalogue.h"

namespace {

using namespace ormel;
namespace fs = std::filesystem;

// Also the factor for the item rates, so items per second count servers, not whole lists.
constexpr int kServers = 2000;

// Independent, free shared and dedicated servers with display records, names in two
// languages, latencies and a few locked ones: the shape of a real answer.
api::GroupedServersResponse catalogue() {
  // This table and kSections are read with the same index k, so they must keep equal length and
  // order; the two independent categories share one section key. Server 6 has k = 2 and so becomes
  // "free_shared" in "free_shared_nodes", with country index 6, "FR".
  static const char* kCategories[] = {"independent_pro", "independent_free", "free_shared", "dedicated"};
  static const char* kSections[] = {"independent_nodes", "independent_nodes", "free_shared_nodes", "dedicated_nodes"};
  static const char* kCountries[] = {"DE", "JP", "US", "GB", "SG", "NL", "FR", "CA"};
  api::GroupedServersResponse r;
  r.NetworkAccess =
      api::NetworkAccess{.Allowed = true, .Mode = "full", .IndependentNodesAllowed = true, .SharedNodesAllowed = true};
  for (int i = 0; i < kServers; ++i) {
    api::GroupedServer s;
    const int k = i % 4;
    s.ID = "srv-" + std::to_string(i);
    s.Name = std::string("Server ") + kCountries[i % 8] + " " + std::to_string(i);
    s.NameI18n = {{"en", s.Name}, {"zh-Hans", "服务器 " + std::to_string(i)}};
    s.CountryCode = kCountries[i % 8];
    s.City = "City " + std::to_string(i % 40);
    s.Tier = k == 0 ? 1 : 0;
    s.Status = "online";
    // Over 0 to 1999 this locks 118 servers (0, 17, up to 1989), while the next line recommends
    // 40; servers 0, 850 and 1700 are both.
    s.Locked = i % 17 == 0;
    s.Recommended = i % 50 == 0;
    // Latencies run from 20 to 319 ms and then repeat: server 305 gets 25 again.
    s.Quality = api::ServerQuality{.LatencyMs = 20 + i % 300};
    s.Protocols = {{.Protocol = "vless", .NodeID = "node-" + std::to_string(i), .Port = 443, .Status = "online"}};
    api::ServerDisplay d;
    d.SchemaVersion = 1;
    d.Category = kCategories[k];
    d.SectionKey = kSections[k];
    d.Naming = api::ServerNaming{.Index = i, .ShortName = "S" + std::to_string(i), .FullName = s.Name};
    d.Location = api::ServerLocation{.CountryCode = s.CountryCode, .City = s.City, .CityLocalized = "城市",
                                     .PrimaryText = s.Name};
    s.Display = d;
    // The display above copies the name, country and city out of s, so the move has to stay the
    // last use of it.
    r.Servers.push_back(std::move(s));
  }
  return r;
}

const desktop::ServerSnapshot& snapshot() {
  // Built once, on the first call. Both callers fetch it ahead of their timed loop, so building it
  // never counts in their times.
  static const desktop::ServerSnapshot s =
      desktop::buildServerSnapshot(catalogue(), true, "u-1", base::RealClock().Now());
  return s;
}

void BM_ServerListOutput(benchmark::State& state) {
  const auto& snap = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(desktop::serverListOutput(snap, {}));
  state.SetItemsProcessed(state.iterations() * kServers);
}
BENCHMARK(BM_ServerListOutput)->Unit(benchmark::kMillisecond);

void BM_ServerListJSON(benchmark::State& state) {
  const auto& snap = snapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    // The list is rebuilt here too, so the cost of the text alone is this time less that of
    // BM_ServerListOutput.
    std::string text = base::Dump(desktop::serverListOutput(snap, {}));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ServerListJSON)->Unit(benchmark::kMillisecond);

// A front-end load within 30 s of the last fetch: no request, the list rebuilt from the
// published snapshot.
void BM_LoadServersReused(benchmark::State& state) {
  const fs::path dir = *base::MkdirTemp(fs::temp_directory_path(), "desktop-bench-");
  const auto answer = catalogue();
  // Nothing advances this clock, so the age of the first fetch doesn't grow with the number of
  // iterations; with a running clock a long run could leave the 30 s window and fetch again.
  base::FakeClock clock;
  int fetches = 0;
  // The fetch callback holds answer and fetches by reference, so both are declared before the
  // catalogue and outlive it. User, generation and mode stay constant, so nothing differs between
  // loads but the arguments.
  desktop::ServerCatalogue cat({
      .clock = &clock,
      .cacheFile = dir / "servers-cache.json",
      .channel = "release",
      .product = "ormel",
      .fetch = [&](const base::Context&) -> base::Result<api::GroupedServersResponse> {
        ++fetches;
        return answer;
      },
      .userID = [] { return std::string("u-1"); },
      .generation = [] { return uint64_t{1}; },
      .freeSharedEnabled = [] { return true; },
      .mode = [] { return desktop::ServerListMode{}; },
  });
  // Fills the snapshot outside the timed loop; this is the one load that may call fetch.
  if (!cat.load(base::Background(), true, false)) state.SkipWithError("first load failed");
  for (auto _ : state) {
    auto list = cat.load(base::Background(), false, false);
    benchmark::DoNotOptimize(list);
  }
  // A second fetch would mean that the loop timed something other than reuse, so the run reports
  // an error instead of a figure.
  if (fetches != 1) state.SkipWithError("a reused load fetched");
  std::error_code ec;
  // Has to be read before the folder is removed. With ec a missing file doesn't throw, but its
  // size then reads as the largest uintmax_t, about 1.8e19.
  state.counters["cache_file_bytes"] = static_cast<double>(fs::file_size(dir / "servers-cache.json", ec));
  fs::remove_all(dir, ec);
  state.SetItemsProcessed(state.iterations() * kServers);
}
BENCHMARK(BM_LoadServersReused)->Unit(benchmark::kMillisecond);

}  // namespace
