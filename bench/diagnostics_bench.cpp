// A diagnostics upload with both diagnostics logs, the desktop's and the service's, at their
// 2,500,000-byte limit: the metadata, the merge, the zip and the POST to the fake backend on
// loopback HTTPS. Reports the time of one upload and the process's peak resident memory (VmHWM).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/peak_memory.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/desktop/account/account.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/https_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/logging/diagnostic_store.h"
#include "tools/fakebackend/fake_backend.h"

namespace {

using namespace ormel;
namespace dt = desktop::testing;

constexpr int64_t kLogBytes = 2'500'000;

using bench::peakResidentKiB;

// Records into the store until its file holds about kLogBytes.
void fill(logging::DiagnosticStore& store, const std::string& cat) {
  // The bound ends the filling even if the file never reaches the size. Otherwise it stops once
  // the file holds 2,498,000 bytes.
  for (int i = 0; i < 200000; ++i) {
    logging::Record r;
    r.Level = "info";
    r.Cat = cat;
    r.Event = "bench_step";
    r.ConnID = "conn-" + std::to_string(i % 97);
    r.Fields = {{"i", i}, {"elapsed_ms", i % 1000}, {"note", "a line of ordinary size for the log"}};
    (void)store.Record(r);
    // Asks for the size at every 500th record only, to keep the set-up short. If the size can't be
    // read, the cast gives -1, which is under the threshold, and filling goes on.
    if (i % 500 == 0) {
      std::error_code ec;
      if (static_cast<int64_t>(std::filesystem::file_size(store.Path(), ec)) >= kLogBytes - 2000) return;
    }
  }
}

struct Env {
  // Declared first and so destroyed last, after the app and the backend that are set up around it.
  auth::testing::TempDir dir;
  tools::FakeBackend fb;
  std::shared_ptr<desktop::App> app;
  // Not owned: it points into the app and is valid only until app is reset.
  desktop::ReportingFeature* reporting = nullptr;

  Env() {
    auto url = dt::AddHTTPSListener(fb);
    fb.On("GET", "/api/v1/ping", tools::Reply::Json(200, "{}"));
    fb.On("POST", "/api/v1/client/register",
          tools::Reply::Json(200, R"({"token":"guest-1","user":{"id":"g-1","is_guest":true},"device":{"id":"d-1"}})"));
    // This flag turns diagnostics uploads on for the app, which learns of it through
    // RefreshAppConfig below, before the first upload.
    fb.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{"diagnostics_upload_enabled":true}})"));
    fb.On("POST", "/api/v1/client/diagnostics", tools::Reply::Json(200, R"({"code":"DX-1","expires_at":"x"})"));
    desktop::account::ReportingOptions ro;
    ro.serviceDiagnosticsLog = dir.root() + "/service-diagnostics.jsonl";
    {
      // The inner scope closes and destroys this store before the app exists; what remains is the
      // file, which the app finds by the path in ro.
      logging::DiagnosticStore service(ro.serviceDiagnosticsLog, base::RealClock(), logging::kDiagnosticMaxBytes);
      fill(service, "tunnel");
      service.Close();
    }
    dt::TestAppOptions o;
    o.dataDir = dir.root() + "/data";
    o.baseURLs = {url ? *url : std::string()};
    o.caPEM = dt::loopbackCerts()->caPEM;
    // Takes ro by value, so the callback doesn't depend on this constructor's local.
    o.install = [ro](desktop::AppDeps& d) {
      desktop::connection::Install(d);
      desktop::account::Install(d, ro);
    };
    app = dt::NewAppForTests(std::move(o));
    (void)app->EnsureSession(base::Background());
    (void)app->RefreshAppConfig(base::Background());
    // Goes through the app's own store, so it can only follow the app's creation.
    fill(app->Diagnostics(), "app");
    reporting = app->Reporting();
  }
  ~Env() {
    // The app goes first, while the backend it talks to still answers.
    app.reset();
    fb.Stop();
  }
};

void BM_UploadDiagnosticsWithBothLogsFull(benchmark::State& state) {
  Env env;
  // Taken after the set-up, so that filling the logs is in the baseline. VmHWM never falls: if the
  // set-up peaked higher than the uploads, both memory counters show the same value. The backend
  // runs in this process, so its memory counts too.
  const int64_t before = peakResidentKiB();
  std::error_code ec;
  const auto desktopBytes = std::filesystem::file_size(env.app->Diagnostics().Path(), ec);
  for (auto _ : state) {
    auto r = env.reporting->UploadDiagnostics(base::Background(), "user", "", "");
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  size_t archive = 0;
  // Keeps the size of the last upload's body, or 0 if none arrived.
  for (const auto& req : env.fb.RequestsFor("POST", "/api/v1/client/diagnostics")) archive = req.body.size();
  state.counters["desktop_log_bytes"] = static_cast<double>(desktopBytes);
  state.counters["upload_body_bytes"] = static_cast<double>(archive);
  state.counters["peak_rss_kib"] = static_cast<double>(peakResidentKiB());
  state.counters["peak_rss_before_kib"] = static_cast<double>(before);
}
// A fixed count keeps the peak comparable between runs, since the backend keeps the request bodies
// it received.
BENCHMARK(BM_UploadDiagnosticsWithBothLogsFull)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
