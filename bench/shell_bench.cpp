// Bound calls of the front end (GetAppInfo, a call that touches no backend and no service):
// through the loopback test shell's HTTP bridge with 1 and 4 callers at once, each caller
// with its own keep-alive connection, and in-process through the shell's call runner alone
// (a task per call, answer back on the interface thread) and through the bound table's
// dispatch alone.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/desktop/assets/assets.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/testing/test_app.h"
#include "tools/testshell/test_shell.h"

namespace {

using namespace ormel;

struct Fixture {
  Fixture() {
    auto d = base::MkdirTemp("/tmp", "shell_bench-");
    root = *d;
    app = desktop::testing::NewAppForTests({.dataDir = root + "/data", .keyDir = root + "/keys"});
    platform::ShellOptions so;
    so.assets = desktopassets::Lookup;
    so.call = [this](const base::Context& ctx, uint32_t id, std::string_view args) {
      return desktop::Dispatch(*app, ctx, id, args);
    };
    shell = std::move(*testshell::NewTestShell(std::move(so), {}));
    (void)shell->CreateWindow({});
    loop = std::thread([this] { (void)shell->Run(); });
  }
  ~Fixture() {
    shell->Quit();
    loop.join();
    shell.reset();
    app.reset();
    base::RemoveAll(root);
  }
  std::string root;
  std::shared_ptr<desktop::App> app;
  std::unique_ptr<testshell::TestShell> shell;
  std::thread loop;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives for the run; its threads end with the process
  return *f;
}

const uint32_t kGetAppInfo = desktop::BindingID("GetAppInfo");

void BM_TestShellHTTP(benchmark::State& state) {
  Fixture& f = fixture();
  httplib::Client c("127.0.0.1", f.shell->Port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  httplib::Headers h = {{"X-Koravi-Token", f.shell->Token()}};
  const std::string body = base::Json{{"id", kGetAppInfo}, {"args", "[]"}}.dump();
  for (auto _ : state) {
    auto r = c.Post("/__koravi/call", h, body, "application/json");
    if (!r || r->status != 200 || r->body.find("\"ok\":true") == std::string::npos) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TestShellHTTP)->Threads(1)->Threads(4)->UseRealTime();

void BM_ShellCallRunner(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::promise<bool> done;
    f.shell->StartCall(0, kGetAppInfo, "[]", [&](base::Result<std::string> r) { done.set_value(r.has_value()); });
    if (!done.get_future().get()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShellCallRunner)->Threads(1)->Threads(4)->UseRealTime();

void BM_Dispatch(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = desktop::Dispatch(*f.app, base::Background(), kGetAppInfo, "[]");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Dispatch)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
