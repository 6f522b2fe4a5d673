// The front end's once-a-second network poll: GetNetworkStatus through the bound table, with
// the device on Wi-Fi and no connection, and during a pause (a manual connection over ormeld
// --pipe and the fake backend, then the Wi-Fi adapter down). The status source's reading is
// reused for 250 ms, as in the program.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "tools/fakebackend/fake_backend.h"

namespace {

using namespace ormel;
namespace dt = desktop::testing;

// pause() reports the same index and type again with up set to false, so the source sees this one
// adapter go down.
const platform::NetworkAdapter kWifi{.index = 12, .if_type = platform::kIfTypeWireless, .description = "Wi-Fi", .up = true};

// Members are destroyed in reverse order: dir comes first so that the folder outlives the service
// object, whose socket and data lie inside it.
struct Stack {
  auth::testing::TempDir dir;
  tools::FakeBackend fb;
  std::atomic<int> registered{0}, connects{0};
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service;
  std::shared_ptr<platform::FakeNetworkStatusOS> os = std::make_shared<platform::FakeNetworkStatusOS>();
  std::shared_ptr<desktop::App> app;
  // Owned by app and not valid after app.reset(), which is why the destructor closes it first.
  desktop::connection::Core* core = nullptr;

  Stack() {
    auto url = fb.AddListener();
    dt::ServeConnect(fb, registered, connects, {"n1"});
    (void)base::MkdirAll(dir.root() + "/data", 0700);
    (void)base::WriteFileAtomic(dir.root() + "/data/desktop-settings.json",
                                R"({"keepConnectedEnabled":false,"keepConnectedExplicit":true})");
    const std::string sock = dir.root() + "/ormeld.sock";
    service = std::move(*ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, dir.root() + "/programdata"));
    // The device is put online before the app is built, so the app never starts from an empty
    // adapter list.
    os->SetAdapters({kWifi});
    os->SetConnectivity({.connected = true, .internet = true});
    dt::TestAppOptions o;
    o.dataDir = dir.root() + "/data";
    o.baseURLs = {*url};
    o.transport = std::make_shared<ipc::NamedPipeTransport>(sock);
    // The fake OS supplies the readings, but their age runs on the real clock, so a reading
    // expires during the benchmark as it does in the program.
    o.networkSource = std::make_shared<networkstatus::SystemSource>(os, base::RealClock());
    // A canned pass with three successes, so no reachability request leaves the machine and the
    // result does not vary between runs.
    o.probeRunner = [](const base::Context&, const std::vector<std::string>&) {
      reachability::Result r;
      r.Passed = true;
      r.DistinctSuccess = 3;
      return r;
    };
    o.install = [](desktop::AppDeps& d) { desktop::connection::Install(d); };
    app = dt::NewAppForTests(std::move(o));
    core = dynamic_cast<desktop::connection::Core*>(app->Connection());
  }
  ~Stack() {
    core->Close();
    app.reset();
  }
  // A manual connection paused by the Wi-Fi adapter going down; false when it did not pause.
  bool pause() {
    // There must be a connection before the adapter goes down, or there would be nothing to pause.
    auto r = dt::CallBound(*app, "ConnectNode", {"n1"});
    if (!r) return false;
    os->SetAdapters({{.index = 12, .if_type = platform::kIfTypeWireless, .description = "Wi-Fi", .up = false}});
    os->SetConnectivity({});
    // Fired after both setters, so whoever reads the OS on this signal finds the adapter down and
    // the connectivity gone together.
    os->FireChange();
    // 3000 turns with a 5 ms sleep give the pause at least 15 s before this returns false.
    for (int i = 0; i < 3000; ++i) {
      (void)dt::CallBound(*app, "GetNetworkStatus", base::Json::array());
      // Both conditions are needed: the node may be recorded while the pause is still under way,
      // and timing must not start until that has ended.
      if (core->network().pausedNode() == "n1" && !core->network().pausing()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// The code is checked in each iteration, so a stack that leaves the wanted state ends the run with
// an error and does not time another path. SkipWithError does not leave the loop itself, hence the
// break.
void poll(benchmark::State& state, Stack& stack, const char* wantCode) {
  for (auto _ : state) {
    auto r = dt::CallBound(*stack.app, "GetNetworkStatus", base::Json::array());
    if (!r || (*r)["code"] != wantCode) {
      state.SkipWithError("unexpected network status");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_GetNetworkStatusIdle(benchmark::State& state) {
  Stack stack;
  poll(state, stack, "");
}
// Wall time, because the benchmark thread's CPU time would leave out what it spends waiting on
// other threads or processes.
BENCHMARK(BM_GetNetworkStatusIdle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetNetworkStatusPaused(benchmark::State& state) {
  Stack stack;
  if (!stack.pause()) {
    state.SkipWithError("the connection did not pause");
    return;
  }
  poll(state, stack, "V2");
}
BENCHMARK(BM_GetNetworkStatusPaused)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
