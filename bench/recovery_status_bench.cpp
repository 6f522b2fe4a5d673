// The front end's recovery status poll: one GetRecoveryStatus over the service program's pipe
// test mode (a status read and applied, the ladder and hint checks), and the application of one
// service status alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "internal/base/files.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"

namespace {

using namespace ormel;
namespace fs = std::filesystem;
namespace recovery = desktop::recovery;

struct Env {
  std::string dir;
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service;
  std::shared_ptr<desktop::App> app;
  recovery::Recovery* r = nullptr;

  bool make(benchmark::State& state) {
    auto d = base::MkdirTemp(fs::temp_directory_path().string(), "recovery-status-bench-");
    if (!d) {
      state.SkipWithError("temporary folder");
      return false;
    }
    dir = *d;
    const std::string sock = dir + "/ormeld.sock";
    auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, dir + "/programdata");
    if (!s) {
      state.SkipWithError("ormeld --pipe");
      return false;
    }
    service = std::move(*s);
    desktop::testing::TestAppOptions o;
    o.dataDir = dir + "/data";
    o.transport = std::make_shared<ipc::NamedPipeTransport>(sock);
    o.install = [this](desktop::AppDeps& deps) {
      desktop::connection::Install(deps);
      recovery::Install(deps, [this](recovery::Recovery& built) { r = &built; });
    };
    app = desktop::testing::NewAppForTests(std::move(o));
    return r != nullptr;
  }
  ~Env() {
    app.reset();
    service.reset();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
};

void BM_GetRecoveryStatusOverPipe(benchmark::State& state) {
  Env env;
  if (!env.make(state)) return;
  for (auto _ : state) {
    auto st = env.r->keepConnected().GetRecoveryStatus(base::Background());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_GetRecoveryStatusOverPipe)->Unit(benchmark::kMicrosecond);

// A connected status with a recovery result already applied: the common poll.
void BM_ObserveRecoveryNow(benchmark::State& state) {
  Env env;
  if (!env.make(state)) return;
  ipc::StatusResult st;
  st.status = "connected";
  st.recoveryGeneration = 3;
  st.recoveryResult = "same_node";
  for (auto _ : state) env.r->keepConnected().observeRecoveryNow(st, false, std::nullopt);
}
BENCHMARK(BM_ObserveRecoveryNow);

}  // namespace
