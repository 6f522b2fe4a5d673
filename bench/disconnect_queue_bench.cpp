// The disconnect queue against the fake backend: replaying a full queue (50 reports, the cap)
// and 1,000 additions to it. Reports the bytes written per iteration (write(2) calls of the
// process, from /proc/self/io: the file saves, and for the replay also the HTTP requests).
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>

#include "internal/auth/testing/temp_dir.h"
#include "internal/desktop/connection/disconnect_queue.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"

namespace {

using namespace ormel;
namespace dt = desktop::testing;
using desktop::connection::DisconnectQueue;

// The file holds pairs such as "wchar: 1234", and the stream splits them at the space, so the key
// keeps its colon. The count is a running total for the whole process, which is why callers
// subtract two readings. It gives 0 when the file can't be read.
int64_t writtenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (io >> key >> v) {
    if (key == "wchar:") return v;
  }
  return 0;
}

// Connection, request and event IDs follow i, while node IDs repeat after seven: 10 gives
// "conn-10" and "node-3". The other fields are fixed, so sizes differ only by the digits of i.
api::DisconnectRequest request(int i) {
  api::DisconnectRequest r;
  r.NodeID = "node-" + std::to_string(i % 7);
  r.ConnectionID = "conn-" + std::to_string(i);
  r.DeviceID = "device-0123456789abcdef";
  r.RequestID = "req-" + std::to_string(i);
  r.BytesSent = 123456789;
  r.BytesRecv = 987654321;
  r.Duration = 3600;
  r.DisconnectEventID = "evt-" + std::to_string(i);
  r.DisconnectReason = "user";
  r.NetworkType = "wifi";
  return r;
}

struct Env {
  auth::testing::TempDir dir;
  tools::FakeBackend fb;
  std::atomic<int> registered{0}, connects{0};
  std::shared_ptr<desktop::App> app;
  // Declared after app so that it is destroyed first: its deliver callback reaches app through
  // this. For the same reason an Env must stay where it was built.
  std::unique_ptr<DisconnectQueue> queue;

  Env() {
    auto url = fb.AddListener();
    dt::ServeConnect(fb, registered, connects, {"n1"});
    dt::TestAppOptions o;
    o.dataDir = dir.root() + "/data";
    o.baseURLs = {*url};
    app = dt::NewAppForTests(std::move(o));
    (void)app->EnsureSession(base::Background());
    queue = std::make_unique<DisconnectQueue>(desktop::connection::DisconnectQueueDeps{
        .path = dir.root() + "/data/pending-disconnects.json",
        .clock = &base::RealClock(),
        .deliver = [this](const base::Context& ctx,
                          const api::DisconnectRequest& r) { return app->ConnectionAPI().ReportDisconnect(ctx, r); },
        .log = {},
        .networkDown = {},
    });
  }
};

void BM_ReplayFullQueue(benchmark::State& state) {
  Env env;
  int64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 50; ++i) env.queue->enqueue(request(i));
    // Read after the 50 additions, so their file saves aren't charged to the replay.
    const int64_t before = writtenBytes();
    state.ResumeTiming();
    auto out = env.queue->replay(base::Background());
    state.PauseTiming();
    written += writtenBytes() - before;
    if (out.err) state.SkipWithError(out.err.Message().c_str());
    state.ResumeTiming();
  }
  // kAvgIterations divides the total by the iterations, giving the bytes of one replay.
  state.counters["bytes_written"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReplayFullQueue)->Unit(benchmark::kMillisecond);

void BM_ThousandAdditions(benchmark::State& state) {
  Env env;
  int64_t written = 0;
  // Runs on across iterations, so the second one adds 1000 to 1999 and no event ID comes twice.
  int serial = 0;
  for (auto _ : state) {
    const int64_t before = writtenBytes();
    // With a cap of 50 and an empty queue at the start, additions from the 51st on meet a full
    // queue, so this mostly measures that case.
    for (int i = 0; i < 1000; ++i) env.queue->enqueue(request(serial++));
    state.PauseTiming();
    // Counted before the replay below, which empties the queue for the next iteration; its HTTP
    // requests and saves stay out of both the time and the bytes.
    written += writtenBytes() - before;
    (void)env.queue->replay(base::Background());
    state.ResumeTiming();
  }
  state.counters["bytes_written"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ThousandAdditions)->Unit(benchmark::kMillisecond);

}  // namespace
