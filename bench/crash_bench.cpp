// The crash reporter's filter at its limits: beforeSend of a fatal event that carries two
// crash-output tails of 32 KiB (the desktop's and the tunnel service's) and a stack of 40
// frames, and the envelope of the filtered event.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/base/files.h"
#include "internal/platform/folders.h"
#include "internal/reporting/crash_event.h"
#include "internal/reporting/crash_reporter.h"
#include "internal/reporting/manager.h"

namespace {

using namespace ormel;

// Crash output as the fatal output writes it, with the odd address and home folder to scrub.
std::string tail(size_t n) {
  std::string out = "uncaught exception: std::runtime_error: decode https://api.koravi.example/api/v1/x failed\n";
  out += "thread 4242 [running]:\n";
  // Two lines are added a turn, numbered so that they differ, until the text has at least n bytes.
  for (int i = 0; out.size() < n; ++i) {
    out += "_ZN5ormel7desktop3App" + std::to_string(i) + "DecodeEv(...)\n";
    out += "\t/home/alice/Koravi VPN/KoraviVPN:0 +0x1a2b" + std::to_string(i) + "\n";
  }
  // Cuts to exactly n, so the last line may end in its middle. An n shorter than the two opening
  // lines cuts those as well.
  out.resize(n);
  return out;
}

// The surroundings a fatal event is filtered in: a manager with analytics and crash reports on, a
// reporter that has seen five requests, and one full event that is built once and used in every
// round.
struct Fixture {
  std::string root;
  std::shared_ptr<reporting::Manager> manager;
  std::shared_ptr<reporting::CrashReporter> reporter;
  reporting::crashevent::Event event;

  Fixture() {
    root = base::MkdirTemp(platform::TempDir(), "ormel-crash-bench-").value();
    reporting::Options o;
    o.Directory = root + "/reporting";
    o.Version = "1.1.6";
    o.Build = "1145";
    o.Channel = "release";
    o.Region = "US";
    manager = reporting::Manager::New(o).value();
    reporting::Config c;
    c.Known = true;
    c.AnalyticsEnabled = true;
    c.CrashEnabled = true;
    manager->ApplyConfig(c);
    reporter = reporting::CrashReporter::New(manager);
    // The fixed part ends in 11 digits of the UUID's last group of 12, so i must stay a single
    // digit: 0 to 4 give five valid, distinct ids.
    for (int i = 0; i < 5; ++i) {
      reporter->ObserveRequest("123e4567-e89b-42d3-a456-42661417400" + std::to_string(i), "/api/v1/client/servers", 200,
                               base::RealClock().Now());
    }
    event = reporting::runtimeFatalEvent(tail(32768));
    event.Tags = {{"runtime_replay", "true"}};
    // An older release than the 1.1.6 and 1145 set in the options, as for a crash of an earlier
    // build, in line with the replay tag.
    event.Release = "ormel-windows@1.1.5+1100";
    event.Attachments.push_back({"tunnel_tail.log", "text/plain", tail(32768)});
    event.EventID = reporting::crashevent::NewEventID();
  }
  ~Fixture() {
    // The reporter is closed before the manager it was made from, and the folder goes last because
    // the manager's directory lies in it.
    reporter->Close();
    manager->Close();
    (void)base::RemoveAll(root);
  }
};

void BM_BeforeSendTwoTails(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // The output is not fed back: filtering text that was already scrubbed would be different
    // work.
    auto out = f.reporter->beforeSend(f.event, {});
    // An empty result means the filter dropped the event; as an error, that can't pass for a fast
    // round.
    if (!out) state.SkipWithError("dropped");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BeforeSendTwoTails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnvelopeOfTheFilteredEvent(benchmark::State& state) {
  Fixture f;
  // Filtering and reading the DSN happen once, before the loop, so only the encoding is timed.
  auto filtered = f.reporter->beforeSend(f.event, {}).value();
  auto dsn = reporting::crashevent::ParseDSN("https://qm_j_tarsu_plimbex@api.koravi.example/api/r/e/31").value();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string env = reporting::crashevent::EncodeEnvelope(filtered, dsn, base::RealClock().Now());
    bytes = env.size();
    benchmark::DoNotOptimize(env);
  }
  // The envelope size of the last round.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EnvelopeOfTheFilteredEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
