// GetStatus round trips over the service pipe's socket, one connection per request, with the
// stand-in server in the same process.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/ipc/client.h"
#include "internal/ipc/testing/pipe_test_server.h"

namespace {

using namespace ormel;

// A status as the service reports a connected tunnel.
ipc::StatusResult connectedStatus() {
  ipc::StatusResult s;
  s.status = "connected";
  s.attemptId = "1767225600000000001";
  s.attempt = ipc::TunnelAttemptEvidence{"connected", base::Time::FromUnix(1767225600), base::Time::FromUnix(1767225670),
                                         {}, "", "", {{"core", 120}, {"adapter", 2400}, {"policy", 80}}};
  s.lastPayloadAt = base::Time::FromUnix(1767225700, 250000000);
  s.lastProbeOkAt = base::Time::FromUnix(1767225690);
  ipc::RoutingSnapshot r;
  r.mode = "rules";
  r.templateId = "bypass-cn";
  r.version = 3;
  r.requestId = "routing-3";
  r.sessionId = s.attemptId;
  r.configDigest = "3f1c9a";
  r.ruleCount = 14;
  r.defaultOutbound = "proxy";
  r.sniffing = true;
  r.geoReady = true;
  s.routing = r;
  return s;
}

struct Fixture {
  std::string dir;
  std::unique_ptr<ipc::testing::PipeTestServer> server;

  Fixture() {
    dir = *base::MkdirTemp(std::filesystem::temp_directory_path(), "ipc-bench-");
    setenv("ORMEL_RUNTIME_DIR", dir.c_str(), 1);
    ipc::StatusResult status = connectedStatus();
    auto s = ipc::testing::PipeTestServer::Start(
        R"(\\.\pipe\ormel-bench)", [status](const base::Context&, const ipc::Request& req) { return ipc::Success(req.id, status); });
    if (!s) std::abort();
    server = std::move(*s);
  }
  ~Fixture() {
    server->Close();
    (void)base::RemoveAll(dir);
  }
};

void BM_GetStatus(benchmark::State& state, bool with_timeout) {
  Fixture f;
  ipc::Client client(std::make_shared<ipc::NamedPipeTransport>(R"(\\.\pipe\ormel-bench)"));
  for (auto _ : state) {
    if (with_timeout) {
      // As the desktop polls: every call under its own limit.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(5));
      auto r = client.GetStatus(ctx);
      cancel();
      if (!r) state.SkipWithError(r.error().Message().c_str());
      benchmark::DoNotOptimize(r);
    } else {
      auto r = client.GetStatus(base::Background());
      if (!r) state.SkipWithError(r.error().Message().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_GetStatus, background, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_GetStatus, with_timeout, true)->UseRealTime();

}  // namespace
