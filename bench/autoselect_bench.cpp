// Auto-select: one pre-probe batch of 16 candidates against 16 loopback TLS listeners (real
// TLS handshakes, any certificate), and ConnectAuto("list") until it answers "connected" over
// ormeld --pipe (the mock tunnel) and the fake backend, the tunnel stopped between rounds
// outside the timing.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace {

using namespace ormel;
namespace dt = desktop::testing;

// Members are destroyed from the last to the first, so the app goes before the service, the fake
// backend and the folder it works with. The atomics keep a Stack from being copied or moved, which
// the callbacks holding this depend on.
struct Stack {
  auth::testing::TempDir dir;
  tools::FakeBackend fb;
  std::atomic<int> registered{0}, connects{0};
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service;
  std::shared_ptr<desktop::App> app;
  // Not owned: it points at the object the recovery install hands to its callback.
  desktop::recovery::Recovery* recovery = nullptr;

  // The App over the fake backend, with the service when withService.
  explicit Stack(bool withService) {
    auto url = fb.AddListener();
    const std::vector<std::string> ids = {"n1", "n2", "n3"};
    dt::ServeConnect(fb, registered, connects, ids);
    // The test's own server list is extended, so the three candidates carry the same ids as the
    // servers that ServeConnect was given.
    base::Json servers = base::Json::parse(dt::serversBody(ids));
    base::Json candidates = base::Json::array();
    for (const auto& id : ids) candidates.push_back({{"node_id", id}, {"display_name", id}});
    // The total budget of 60000 ms equals three attempts at the 20000 ms limit, one for each
    // candidate.
    servers["auto_select"] = {{"schema_version", 1}, {"pool", "independent"}, {"total_budget_ms", 60000},
                              {"soft_notice_ms", 8000}, {"per_attempt_timeout_ms", 20000},
                              {"min_remaining_to_start_ms", 1000},
                              {"parallel_probe", {{"count", 2}, {"timeout_ms", 1500}}}, {"candidates", candidates}};
    // The replies are registered before the app is made, because EnsureSession and
    // RefreshAppConfig already run at the end of this constructor.
    fb.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, base::Dump(servers)));
    fb.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{"auto_select_enabled":true}})"));
    fb.On("POST", "/api/v1/client/activity", tools::Reply::Json(200, "{}"));
    dt::TestAppOptions o;
    o.dataDir = dir.root() + "/data";
    o.baseURLs = {*url};
    if (withService) {
      // The child and the app's transport must be given the same socket path, or the app would
      // call a service that isn't there.
      const std::string sock = dir.root() + "/ormeld.sock";
      service = std::move(*ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, dir.root() + "/programdata"));
      o.transport = std::make_shared<ipc::NamedPipeTransport>(sock);
    }
    // A fake network that is up with internet access keeps the state of the host out of the
    // figures.
    auto os = std::make_shared<platform::FakeNetworkStatusOS>();
    os->SetConnectivity({.connected = true, .internet = true});
    o.networkSource = std::make_shared<networkstatus::SystemSource>(os, base::RealClock());
    // A fixed pass stands in for the reachability probe, so its result doesn't depend on outside
    // hosts.
    o.probeRunner = [](const base::Context&, const std::vector<std::string>&) {
      reachability::Result r;
      r.Passed = true;
      r.DistinctSuccess = 2;
      return r;
    };
    o.install = [this](desktop::AppDeps& d) {
      desktop::connection::Install(d);
      desktop::recovery::Install(d, [this](desktop::recovery::Recovery& r) { recovery = &r; });
    };
    app = dt::NewAppForTests(std::move(o));
    (void)app->EnsureSession(base::Background());
    (void)app->RefreshAppConfig(base::Background());
  }
};

// The certificate, the listeners and the batch are made once before the loop, so only probeBatch
// is timed.
void BM_ProbeBatch16TLS(benchmark::State& state) {
  Stack stack(false);
  auto ca = tools::TestCA::New();
  tools::CertOptions name;
  name.dns_names = {"probe.example"};
  auto leaf = ca->Issue(name);
  tools::FakeBackend listeners;
  std::vector<api::AutoSelectCandidate> batch;
  for (int i = 0; i < 16; ++i) {
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    (void)listeners.AddListener(lo);
    api::AutoSelectCandidate c;
    c.NodeID = "n" + std::to_string(i);
    // The index fits because each turn adds exactly one listener to a backend that began with
    // none: candidate "n3" gets the port of the fourth.
    c.Probe = api::AutoSelectProbe{.Host = "127.0.0.1", .Port = listeners.Port(static_cast<size_t>(i))};
    batch.push_back(c);
  }
  for (auto _ : state) {
    // The same 1500 ms as timeout_ms of parallel_probe in the served list.
    auto ordered = stack.recovery->autoSelect().probeBatch(base::Background(), batch, std::chrono::milliseconds(1500));
    benchmark::DoNotOptimize(ordered);
  }
}
BENCHMARK(BM_ProbeBatch16TLS)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectAutoToConnected(benchmark::State& state) {
  Stack stack(true);
  for (auto _ : state) {
    auto r = dt::CallBound(*stack.app, "ConnectAuto", {"list"});
    // The result is tested before it is read, so a failed call and any other status both end the
    // run as an error.
    if (!r || (*r)["status"] != "connected") {
      state.SkipWithError("ConnectAuto did not connect");
      // SkipWithError doesn't leave a range-for loop by itself.
      break;
    }
    // Each round has to begin with the tunnel down, or the next ConnectAuto would not measure a
    // whole connect.
    state.PauseTiming();
    (void)dt::CallBound(*stack.app, "StopTunnel", {"user"});
    state.ResumeTiming();
  }
}
// Real time, because much of the work is done in the service's process, which this thread's CPU
// time would not show.
BENCHMARK(BM_ConnectAutoToConnected)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
