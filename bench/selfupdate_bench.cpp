// The direct update's download and check of a 64 MiB installer over loopback TLS: the asset
// host is a FakeBackend TLS listener in this process that streams the body from a generator
// (so the server never holds it either), reached through the download client's dial hook.
// Reports the rate and how far the process's peak resident memory grew during one download
// (the peak is reset before each), which shows that the body is never held whole.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/peak_memory.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/selfupdate/updater.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace {

using namespace ormel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kSize = 64u << 20;
constexpr size_t kPiece = 64u << 10;

// The i-th piece of the body: a pattern that differs from piece to piece.
std::string piece(size_t i) {
  std::string p(kPiece, '\0');
  for (size_t k = 0; k < kPiece; ++k) p[k] = static_cast<char>((i * 131 + k * 7) & 0xff);
  return p;
}


// Resets the peak to the current resident set.
void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void BM_DownloadAndVerify64MiB(benchmark::State& state) {
  auto ca = tools::TestCA::New();
  if (!ca) return state.SkipWithError("no test CA");
  tools::CertOptions co;
  co.dns_names = {selfupdate::AssetHost()};
  auto leaf = ca->Issue(co);
  tools::FakeBackend fb;
  tools::ListenerOptions lo;
  lo.cert_chain_pem = leaf->cert_pem;
  lo.key_pem = leaf->key_pem;
  if (!fb.AddListener(lo)) return state.SkipWithError("no listener");
  base::Sha256Hasher h;
  for (size_t i = 0; i < kSize / kPiece; ++i) h.Write(piece(i));
  const std::string digest = h.SumHex();
  tools::Reply r;
  r.stream_length = static_cast<int64_t>(kSize);
  r.stream = [](const base::Context&, std::string& out) {
    // Called on the server's thread for one request at a time; the offset is its own.
    thread_local size_t next = 0;
    if (next * kPiece >= kSize) {
      next = 0;
      out.clear();
      return true;
    }
    out = piece(next++);
    if (next * kPiece >= kSize) next = 0;
    return true;
  };
  fb.On("GET", "/win/setup.exe", r);

  auto root = base::MkdirTemp(fs::temp_directory_path(), "selfupdate-bench-");
  if (!root) return state.SkipWithError("no temp folder");
  int port = fb.Port(0);
  selfupdate::DirectDownload dd{"9.9.9", "", "https://" + selfupdate::AssetHost() + "/win/setup.exe", digest,
                                static_cast<int64_t>(kSize)};
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base::RemoveAll(*root + "/updates");
    selfupdate::UpdaterOptions o;
    o.http.ca_pem = ca->CertPEM();
    o.http.dial = [port](const base::Context& ctx, const platform::DialTarget&) {
      return platform::DialTCP(ctx, "127.0.0.1", port, 5s);
    };
    auto u = selfupdate::New(*root + "/updates", std::move(o));
    resetPeak();
    long before = static_cast<long>(bench::peakResidentKiB());
    state.ResumeTiming();
    u->Start(dd, "9.9.9");
    selfupdate::Status st = u->Wait();
    state.PauseTiming();
    growth = std::max(growth, static_cast<long>(bench::peakResidentKiB()) - before);
    if (st.State != "ready") {
      state.SkipWithError(("download ended " + st.State + " " + st.ErrorCode).c_str());
      break;
    }
    u.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth);
  fb.Stop();
  base::RemoveAll(*root);
}
BENCHMARK(BM_DownloadAndVerify64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
