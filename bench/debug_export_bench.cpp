// A debug export whose service part carries 10 MB of service logs (the recovery, proxy-core and
// forwarder logs beside the program, a mix of plain lines, JSON lines and pretty-printed
// configurations), all through the sanitiser. Reports the export's size and the process's peak
// resident memory (VmHWM) after the runs.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench/peak_memory.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/test_app.h"

namespace {

using namespace ormel;
namespace dt = desktop::testing;

constexpr size_t kServiceLogBytes = 10 << 20;

using bench::peakResidentKiB;

// About bytes of log lines, as the service writes them.
std::string serviceLog(size_t bytes, int seed) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    switch ((i + seed) % 10) {
      case 0:
        out += "{\n  \"outbounds\": [\n    {\"protocol\": \"vless\", \"settings\": {\"id\": \"uuid-" + std::to_string(i) +
               "\"}}\n  ],\n  \"inbounds\": []\n}\n";
        break;
      case 1:
      case 2:
      case 3:
        out += R"({"ts":"2026-03-01T10:00:00.123Z","level":"info","cat":"recovery","event":"probe","device_id":"dev-)" +
               std::to_string(i) + R"(","ok":true,"ms":)" + std::to_string(i % 900) + "}\n";
        break;
      default:
        out += "2026-03-01 10:00:00 [info] tcp relay 10.0.0." + std::to_string(i % 250) + ":443 device_id=dev-" +
               std::to_string(i) + " bytes=" + std::to_string(i * 7) + "\n";
    }
  }
  return out;
}

struct Env {
  auth::testing::TempDir dir;
  std::shared_ptr<desktop::App> app;

  Env() {
    const std::string bin = dir.root() + "/bin";
    (void)base::MkdirAll(bin + "/logs");
    const char* names[] = {"koravi-recovery.log", "koravi-proxycore.log", "koravi-tun2socks.log"};
    for (int k = 0; k < 3; ++k) {
      (void)base::WriteFileAtomic(bin + "/logs/" + names[k], serviceLog(kServiceLogBytes / 3, k));
    }
    desktop::connection::LiaisonPlatform p;
    p.programDir = [bin] { return std::filesystem::path(bin); };
    dt::TestAppOptions o;
    o.dataDir = dir.root() + "/data";
    o.install = [p](desktop::AppDeps& d) { desktop::connection::Install(d, p); };
    app = dt::NewAppForTests(std::move(o));
  }
};

void BM_ExportDebugLogsWith10MBOfServiceLogs(benchmark::State& state) {
  Env env;
  const int64_t before = peakResidentKiB();
  size_t size = 0;
  for (auto _ : state) {
    auto path = env.app->ExportDebugLogs(base::Background());
    if (!path) {
      state.SkipWithError(path.error().Message().c_str());
      break;
    }
    size = static_cast<size_t>(std::filesystem::file_size(*path));
  }
  state.counters["export_bytes"] = static_cast<double>(size);
  state.counters["peak_rss_kib"] = static_cast<double>(peakResidentKiB());
  state.counters["peak_rss_before_kib"] = static_cast<double>(before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kServiceLogBytes));
}
BENCHMARK(BM_ExportDebugLogsWith10MBOfServiceLogs)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
