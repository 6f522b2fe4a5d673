// The analytics manager at its limits: Track into a full queue of 500 events (the writer task
// replaces reporting.json outside the lock), four threads tracking into that full queue for
// 20 s while a fifth reads CurrentState (the slowest Track and CurrentState, their 99.9th
// percentiles and how many took over 10 ms are the counters "max_track_ms", "p999_track_ms",
// "over_10ms_tracks" and the same for "state"; the file's replacements "writes"), and the Flush
// of the 500 queued events in five batches of 100 to a loopback HTTPS relay. Times per Track
// and per batch are the counters "per_track" and "per_batch".
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/platform/folders.h"
#include "internal/platform/http_client.h"
#include "internal/reporting/manager.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace {

using namespace ormel;

// The backend is declared before the client, so it is destroyed after it and the client never
// outlives its server.
struct Relay {
  tools::FakeBackend backend;
  std::shared_ptr<platform::HTTPClient> client;
  std::string base_url;

  Relay() {
    auto ca = tools::TestCA::New();
    tools::CertOptions co;
    // The relay is reached by its loopback address, so the certificate has to name that address
    // for the client's host check to pass.
    co.ip_addresses = {"127.0.0.1"};
    auto leaf = ca->Issue(co);
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    base_url = backend.AddListener(lo).value();
    backend.On("POST", "/api/r/a/batch/", tools::Reply::Json(200, "{}"));
    platform::HTTPClientOptions ho;
    // The client is given the authority that issued the relay's certificate; without it the TLS
    // handshake would fail.
    ho.ca_pem = ca->CertPEM();
    client = std::make_shared<platform::HTTPClient>(ho);
  }
};

// A folder whose reporting.json holds 500 queued events of the kinds the program sends most.
std::string fullQueueFile(const std::string& dir) {
  std::string q;
  // Numbers run from 1 to 500 into the property q, so the last event carries 500, the same value
  // as the document's sequence.
  for (int i = 1; i <= 500; ++i) {
    if (i > 1) q += ",";
    q += R"({"event":"connect_success","properties":{"mode":"quick","node_type":"independent_pro","ms_b":"1-3s",)"
         R"("attempt":1,"net":"wifi","node_cc":"DE","product":"ormel","platform":"windows",)"
         R"("distinct_id":"123e4567-e89b-42d3-a456-426614174000","$process_person_profile":false,"q":)" +
         std::to_string(i) +
         R"(,"consent_v":1,"channel":"direct","app_ver":"1.1.6","build":"1145","env":"production","member":"vip"},)"
         R"("timestamp":"2026-01-01T00:00:00.123456789Z"})";
  }
  // Consent is given and analytics are enabled in the stored config, so that neither setting
  // stands in the way of Track or Flush.
  std::string text = R"({"install_id":"123e4567-e89b-42d3-a456-426614174000",)"
                     R"("sentry_install_id":"223e4567-e89b-42d3-a456-426614174000",)"
                     R"("installed_at":"2026-01-01T00:00:00Z","preferences":{"usage_analytics":true,)"
                     R"("crash_reports":true,"consent_version":1,"needs_consent":false},)"
                     R"("config":{"Known":true,"AnalyticsEnabled":true,"CrashEnabled":true},"queue":[)" +
                     q + R"(],"sequence":500})";
  (void)base::MkdirAll(dir, 0700);
  (void)base::WriteFileAtomic(dir + "/reporting.json", text, 0600);
  // Returned so that the call can be nested in options(): the file is then on disk before
  // Manager::New opens the folder.
  return dir;
}

// With a null relay neither an HTTP client nor a base URL is set, which suits the benchmarks that
// measure Track and not sending.
reporting::Options options(const std::string& dir, const Relay* relay) {
  reporting::Options o;
  o.Directory = dir;
  o.Version = "1.1.6";
  o.Build = "1145";
  o.Channel = "release";
  o.Region = "US";
  if (relay) {
    o.HTTPClient = relay->client;
    // Copied into the closure, so BaseURL stays usable without holding the relay pointer.
    std::string url = relay->base_url;
    o.BaseURL = [url] { return url; };
  }
  return o;
}

void BM_TrackIntoFullQueue(benchmark::State& state) {
  std::string root = base::MkdirTemp(platform::TempDir(), "ormel-reporting-bench-").value();
  auto m = reporting::Manager::New(options(fullQueueFile(root + "/reporting"), nullptr)).value();
  const base::Json props = {{"key", "server_search"}};
  for (auto _ : state) m->Track("feature_use", props);
  // An inverted rate is time divided by count: 1000 calls in 0.5 s show as 0.0005 s per Track.
  state.counters["per_track"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The manager goes before its folder, because its writer task may still be replacing the file
  // there.
  m.reset();
  (void)base::RemoveAll(root);
}
// A fixed count, so that runs are compared over the same number of calls.
BENCHMARK(BM_TrackIntoFullQueue)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TrackAtCapFourThreads(benchmark::State& state) {
  std::string root = base::MkdirTemp(platform::TempDir(), "ormel-reporting-bench-").value();
  auto m = reporting::Manager::New(options(fullQueueFile(root + "/reporting"), nullptr)).value();
  const base::Duration run = std::chrono::seconds(state.range(0));
  const base::Clock& clock = base::RealClock();
  auto micros = [&](const base::Time& t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock.Now().Sub(t0)).count();
  };
  // Each tracking thread appends to a vector of its own, so no lock of the benchmark's adds to the
  // times. The outer vector has its full size from the start, which keeps the threads' references
  // valid.
  std::vector<std::vector<int64_t>> trackTimes(4);
  std::vector<int64_t> stateTimes;
  int64_t writes = 0;
  for (auto _ : state) {
    const base::Time end = clock.Now().Add(run);
    std::vector<std::thread> threads;
    for (auto& times : trackTimes) {
      threads.emplace_back([&] {
        const base::Json props = {{"key", "server_search"}};
        // The deadline is checked between calls, so a Track begun just before the end is still
        // finished and recorded.
        while (clock.Now().Sub(end) < base::Duration::zero()) {
          const base::Time t0 = clock.Now();
          m->Track("feature_use", props);
          times.push_back(micros(t0));
        }
      });
    }
    threads.emplace_back([&] {
      // Starts at 0, so the file found first is counted too. Several replacements between two
      // looks count as one.
      ino_t last = 0;
      while (clock.Now().Sub(end) < base::Duration::zero()) {
        const base::Time t0 = clock.Now();
        (void)m->CurrentState();
        // Taken before the stat call, so the file check does not add to the CurrentState time.
        stateTimes.push_back(micros(t0));
        // Each replacement is a new file: a new inode.
        struct stat st {};
        if (::stat((root + "/reporting/reporting.json").c_str(), &st) == 0 && st.st_ino != last) {
          last = st.st_ino;
          writes++;
        }
      }
    });
    // The sample vectors and the write count are read without a lock below, which is sound only
    // after this join.
    for (auto& t : threads) t.join();
  }
  std::vector<int64_t> tracks;
  for (const auto& times : trackTimes) tracks.insert(tracks.end(), times.begin(), times.end());
  // The q-th quantile in milliseconds.
  auto quantile = [](std::vector<int64_t> v, double q) {
    if (v.empty()) return 0.0;
    // The position is rounded down: 5001 samples at 0.999 give index 4995, and q = 1 gives the
    // last index, the maximum.
    auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return static_cast<double>(*at) / 1000;
  };
  state.counters["tracks"] = static_cast<double>(tracks.size());
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["max_track_ms"] = quantile(tracks, 1);
  state.counters["p999_track_ms"] = quantile(tracks, 0.999);
  // The samples are in microseconds, so 10 ms is 10000; a call of exactly that length is not
  // counted.
  state.counters["over_10ms_tracks"] =
      static_cast<double>(std::count_if(tracks.begin(), tracks.end(), [](int64_t us) { return us > 10000; }));
  state.counters["max_state_ms"] = quantile(stateTimes, 1);
  state.counters["p999_state_ms"] = quantile(stateTimes, 0.999);
  state.counters["over_10ms_states"] =
      static_cast<double>(std::count_if(stateTimes.begin(), stateTimes.end(), [](int64_t us) { return us > 10000; }));
  m.reset();
  (void)base::RemoveAll(root);
}
// The argument is the run's length in seconds, and the single iteration keeps the library from
// repeating the 20 s.
BENCHMARK(BM_TrackAtCapFourThreads)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FlushFiveHundred(benchmark::State& state) {
  Relay relay;
  std::string root = base::MkdirTemp(platform::TempDir(), "ormel-reporting-bench-").value();
  int64_t batches = 0;
  for (auto _ : state) {
    // Flush empties the queue, so each iteration writes the full file again and opens a new
    // manager on it, outside the measured time.
    state.PauseTiming();
    auto m = reporting::Manager::New(options(fullQueueFile(root + "/reporting"), &relay)).value();
    size_t before = relay.backend.CountFor("POST", "/api/r/a/batch/");
    state.ResumeTiming();
    if (base::Error e = m->Flush(base::Background())) state.SkipWithError(e.Message().c_str());
    state.PauseTiming();
    // The number of requests the relay really received, not an assumed five per Flush.
    batches += static_cast<int64_t>(relay.backend.CountFor("POST", "/api/r/a/batch/") - before);
    relay.backend.ClearLog();
    // Dropped while the timer is paused, and before the next iteration writes the file this
    // manager uses.
    m.reset();
    state.ResumeTiming();
  }
  state.counters["batches"] = static_cast<double>(batches);
  // Time divided by batches: 50 batches in 1 s show as 0.02 s each.
  state.counters["per_batch"] =
      benchmark::Counter(static_cast<double>(batches), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  (void)base::RemoveAll(root);
}
BENCHMARK(BM_FlushFiveHundred)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
