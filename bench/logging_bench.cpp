// Lines per second through DiagnosticStore::Record (validation, encoding, redaction, append)
// beside the same lines encoded and appended without redaction, and redaction alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/logging/diagnostic_store.h"
#include "internal/logging/redact.h"

namespace {

using namespace ormel;
namespace fs = std::filesystem;

// A connect-attempt line of the usual shape: identifiers, an address, a message with an
// e-mail address and a URL, a few numbers.
logging::Record sampleRecord() {
  logging::Record r;
  r.Level = "info";
  r.Cat = "connect";
  r.Event = "attempt_finished";
  r.ConnID = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  r.NodeID = "node-de-fra-12";
  r.ReqID = "req-1042";
  r.Fields = {{"server", "203.0.113.57"},
              {"duration_ms", 1834},
              {"attempt", 2},
              {"ratio", 0.75},
              {"message", "probe via https://check.example.net/generate_204 ok for user bob@example.com"},
              {"stage", "tunnel_probe"}};
  return r;
}

struct TempDir {
  std::string path;
  TempDir() : path(*base::MkdirTemp(fs::temp_directory_path(), "logging-bench-")) {}
  ~TempDir() { base::RemoveAll(path); }
};

// A cap far above what a run writes, so every record takes the append path.
constexpr int64_t kNoCap = int64_t(1) << 40;

void BM_RecordRedacted(benchmark::State& state) {
  TempDir dir;
  logging::DiagnosticStore store(dir.path + "/diagnostics.jsonl", base::RealClock(), kNoCap);
  const logging::Record rec = sampleRecord();
  for (auto _ : state) {
    if (auto err = store.Record(rec)) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordRedacted);

// The same lines validated, encoded and appended (size check, open, write, close) without
// redaction.
void BM_RecordUnredacted(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.path + "/diagnostics.jsonl";
  auto files = logging::RealDiagnosticFiles();
  base::WriteFileAtomic(path, "");
  int64_t size = 0;
  const logging::Record rec = sampleRecord();
  for (auto _ : state) {
    if (!logging::detail::validDiagnosticRecord(rec)) state.SkipWithError("invalid");
    auto line = logging::detail::encodeDiagnosticRecord(rec, base::RealClock().Now().UTC());
    line->push_back('\n');
    auto got = files->Size(path);
    if (!got || *got != size) state.SkipWithError("size");
    if (files->Append(path, *line)) state.SkipWithError("append");
    size += static_cast<int64_t>(line->size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordUnredacted);

void BM_RedactJSONLine(benchmark::State& state) {
  const std::string line = *logging::detail::encodeDiagnosticRecord(sampleRecord(), base::RealClock().Now().UTC());
  for (auto _ : state) benchmark::DoNotOptimize(logging::RedactJSONLine(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactJSONLine);

}  // namespace
