// ormeld as the service beside v2ray, in the two network namespaces of the service's tests
// (ormel-vlessserver and a page server on the far side). Figures, as counters:
//   start_ms       `ormeld --start-service` until it returns (the service reports running)
//   rss_idle_kib   the daemon's resident memory, running with no tunnel
//   rss_up_kib     the same with a VLESS tunnel up after a 4 MiB page through KoraviTUN
//                  (the forwarder's own memory is forwarder_kib)
//   v2ray_*_kib    v2ray with a SOCKS inbound and a VLESS outbound to the same server, idle
//                  and after the same page through its SOCKS inbound
//   *_ratio        ormeld / v2ray
//   status_<n>_{idle,up}_per_s  GetStatus answers a second with n clients asking at once
//                  (a connection per call, as the desktop program), with no tunnel and with the
//                  VLESS tunnel up; status_<n>_ratio is up / idle
// Needs root, /dev/net/tun, ip, curl and /usr/bin/v2ray.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/testing/netns.h"
#include "internal/ipc/client.h"
#include "internal/service/testing/netns.h"

namespace {

using namespace ormel;
namespace fs = std::filesystem;
using service::testing::runChecked;

// 4 << 20 is 4194304 bytes; pageURL puts this number in the path, and both programs fetch the same
// page.
constexpr size_t kPage = 4 << 20;

// Finds a line such as "VmRSS:   12345 kB" and reads from behind the six characters of its label;
// strtoll skips the blanks and stops at the unit, giving 12345. The result is -1 when the process
// is gone or its status has no such line.
int64_t rssKiB(int pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Memory is read a second after a start or a transfer, so that short-lived work has time to end
// first.
void settle() { (void)base::RealClock().Sleep(base::Background(), std::chrono::seconds(1)); }

std::string pageURL() {
  return fmt::format("http://{}:{}/{}", service::testing::kWebAddr, service::testing::kWebPort, kPage);
}

// The memory fields are in KiB, the v2 ones being v2ray's. A figure that was never reached stays
// 0.
struct figures {
  double start_ms = 0, idle = 0, up = 0, forwarder = 0, v2idle = 0, v2up = 0;
  std::map<std::string, double> status;  // counter name to calls a second
};

// GetStatus answers a second from the service with clients asking at once for 3 s.
double statusRate(int clients) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> answered{0};
  std::vector<std::thread> callers;
  // Each thread has its own client; the callers share only the two atomics.
  for (int i = 0; i < clients; ++i) {
    callers.emplace_back([&] {
      ipc::Client c(std::make_shared<ipc::NamedPipeTransport>());
      while (!stop.load()) {
        // Only answers count: a failed call is tried again without adding to the rate.
        if (c.GetStatus(base::Background())) answered.fetch_add(1);
      }
    });
  }
  const base::Time t0 = base::RealClock().Now();
  (void)base::RealClock().Sleep(base::Background(), std::chrono::seconds(3));
  // Callers finish the call they are in before they see the flag. The time is taken after the
  // joins, so those late answers are counted along with the time they took: 6000 answers in 3.01 s
  // give about 1993 a second.
  stop.store(true);
  for (auto& t : callers) t.join();
  return static_cast<double>(answered.load()) / std::chrono::duration<double>(base::RealClock().Since(t0)).count();
}

// One client, then eight, for about 3 s each. BM_DaemonMemory builds the same names, such as
// "status_8_up_per_s", to find the rates again, so the two formats must stay alike.
void statusRates(figures& f, const char* state) {
  for (int n : {1, 8}) f.status[fmt::format("status_{}_{}_per_s", n, state)] = statusRate(n);
}

// Takes the service through its whole life: install, start, idle figures, tunnel, page, figures
// again, stop and uninstall. An error returns at once and leaves the later figures at 0.
base::Error measureOrmeld(figures& f, const std::string& dir) {
  const std::string bin = dir + "/bin";
  if (auto e = base::MkdirAll(bin, 0755)) return e;
  // All three programs go into one folder of this run. The copied path also tells this run's
  // forwarder from any other in the /proc search further down.
  for (auto [from, to] : {std::pair{ORMELD_BIN, "ormeld"}, std::pair{ORMEL_SCRIPTHOST_BIN, "ormel-scripthost"},
                          std::pair{ORMEL_TUN2SOCKS_BIN, "ormel-tun2socks"}}) {
    std::error_code ec;
    fs::copy_file(from, bin + "/" + to, ec);
    if (ec) return base::errors::New(ec.message());
  }
  proxycore::testing::WriteGeoFiles(bin);
  (void)base::WriteFileAtomic(dir + "/plan.json", R"({"rules":[]})");
  ::setenv("ORMEL_SERVICE_MANAGER_DIR", (dir + "/sm").c_str(), 1);
  ::setenv("ORMEL_PROGRAMDATA_DIR", (dir + "/pd").c_str(), 1);
  ::setenv("ORMEL_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  ::setenv("ORMEL_SCRIPTHOST_PLAN", (dir + "/plan.json").c_str(), 1);
  // The folders are set in the environment before this first child, since a process takes its
  // environment when it starts.
  if (auto r = runChecked({bin + "/ormeld", "--install-service"}); !r) return r.error();
  // Covers the whole --start-service command, its own process start included, in whole
  // milliseconds.
  const base::Time t0 = base::RealClock().Now();
  if (auto r = runChecked({bin + "/ormeld", "--start-service"}); !r) return r.error();
  f.start_ms = static_cast<double>(base::DurationMillis(base::RealClock().Since(t0)));
  // The daemon is not a child of this process, so its pid comes from the service manager's record.
  // A missing or unreadable record ends as pid 0 and so as the error below.
  auto rec = base::Parse(base::ReadFile(dir + "/sm/OrmelService.json").value_or("{}"));
  const int pid = rec ? rec->value("pid", 0) : 0;
  if (pid <= 0) return base::errors::New("no service process");
  settle();
  f.idle = static_cast<double>(rssKiB(pid));
  // The rates come after the memory reading, so the load of up to eight callers doesn't show in
  // rss_idle_kib.
  statusRates(f, "idle");

  ipc::Client c(std::make_shared<ipc::NamedPipeTransport>());
  auto doc = service::testing::vlessDocument();
  if (!doc) return doc.error();
  ipc::StartTunnelParams p;
  p.configJson = *doc;
  p.nodeId = "node-bench";
  auto started = c.StartTunnel(base::Background(), p);
  if (!started) return started.error();
  std::string status;
  // At most 700 polls with 100 ms between them, so a little over 70 s; "failed" ends the wait
  // early with the service's own error.
  for (int i = 0; i < 700 && status != "connected"; ++i) {
    auto s = c.GetStatus(base::Background());
    if (!s) return s.error();
    status = s->status;
    if (status == "failed") return base::errors::New(s->error);
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(100));
  }
  if (status != "connected") return base::errors::New("tunnel not connected");
  // The two halves together cover all of IPv4 and are more specific than a default route, so they
  // win over it without replacing it, and the page goes through the tunnel.
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (auto r = runChecked({"ip", "route", "replace", prefix, "dev", "KoraviTUN"}); !r) return r.error();
  }
  if (auto r = runChecked({"curl", "-sS", "--max-time", "30", "-o", "/dev/null", pageURL()}); !r) return r.error();
  settle();
  f.up = static_cast<double>(rssKiB(pid));
  statusRates(f, "up");
  // The forwarder's pid isn't known here, so it is found by the program its exe link points to,
  // while the tunnel is still up. Entries that aren't processes, or can't be read, give an empty
  // path and don't match; the folder's name is the pid.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == fs::path(bin) / "ormel-tun2socks") {
      f.forwarder = static_cast<double>(rssKiB(std::atoi(e.path().filename().c_str())));
    }
  }
  (void)c.StopTunnel(base::Background(), {"", "user"});
  (void)runChecked({bin + "/ormeld", "--uninstall-service"});
  return {};
}

base::Error measureV2ray(figures& f, const std::string& dir) {
  using nlohmann::json;
  // The listen port, 10809, has to match the one curl is given below. Address, port and user are
  // the constants of the service's tests.
  json doc = {{"log", {{"loglevel", "warning"}}},
              {"inbounds", json::array({{{"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", 10809},
                                         {"settings", {{"auth", "noauth"}}}}})},
              {"outbounds", json::array({{{"protocol", "vless"},
                                          {"settings", {{"vnext", json::array({{{"address", service::testing::kVlessAddr},
                                                                                {"port", service::testing::kVlessPort},
                                                                                {"users", json::array({{{"id", service::testing::kVlessUser},
                                                                                                        {"encryption", "none"}}})}}})}}}}})}};
  (void)base::WriteFileAtomic(dir + "/v2ray.json", doc.dump());
  base::ProcessOptions po;
  po.std_out = base::Output::Discard();
  po.std_err = base::Output::Discard();
  auto v = base::Process::Start(base::Background(), {"/usr/bin/v2ray", "-config", dir + "/v2ray.json"}, po);
  if (!v) return v.error();
  settle();
  f.v2idle = static_cast<double>(rssKiB((*v)->Pid()));
  // The result is kept, not returned at once, so that v2ray is still killed and waited for when
  // the transfer fails.
  auto r = runChecked({"curl", "-sS", "--max-time", "30", "--socks5", "127.0.0.1:10809", "-o", "/dev/null", pageURL()});
  settle();
  f.v2up = static_cast<double>(rssKiB((*v)->Pid()));
  (void)(*v)->Kill();
  (void)(*v)->Wait();
  return r ? base::Error{} : r.error();
}

// Runs in two processes told apart by ORMEL_DAEMON_BENCH_CHILD: the one without it only prepares
// the network and starts the other, which measures and sets the counters.
void BM_DaemonMemory(benchmark::State& state) {
  if (const char* child = std::getenv("ORMEL_DAEMON_BENCH_CHILD"); child == nullptr) {
    // The parent: namespaces, then this benchmark again inside the client's.
    service::testing::TunnelNamespaces net("m");
    if (auto e = net.Make(ORMEL_VLESSSERVER_BIN)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    // The filter keeps the other benchmarks out of the child, and the variable keeps the child
    // from making namespaces and starting a child of its own.
    auto r = net.RunOnClientSide({"--benchmark_filter=BM_DaemonMemory"}, {"ORMEL_DAEMON_BENCH_CHILD=1"});
    // The library expects the state loop to run through even when there is nothing to time here.
    for (auto _ : state) {
    }
    if (base::testing::ForwardChildRun(r) != 0) state.SkipWithError("the run inside the namespace failed");
    return;
  }
  figures f;
  auto d = base::MkdirTemp(fs::temp_directory_path(), "daemon-bench-");
  for (auto _ : state) {
    if (auto e = measureOrmeld(f, *d)) state.SkipWithError(e.Message().c_str());
    if (auto e = measureV2ray(f, *d)) state.SkipWithError(e.Message().c_str());
  }
  (void)base::RemoveAll(*d);
  state.counters["start_ms"] = f.start_ms;
  state.counters["rss_idle_kib"] = f.idle;
  state.counters["rss_up_kib"] = f.up;
  state.counters["forwarder_kib"] = f.forwarder;
  state.counters["v2ray_idle_kib"] = f.v2idle;
  state.counters["v2ray_up_kib"] = f.v2up;
  // The test also covers a reading of -1, so a missing v2ray figure gives 0 and not a false ratio.
  state.counters["idle_ratio"] = f.v2idle > 0 ? f.idle / f.v2idle : 0;
  state.counters["up_ratio"] = f.v2up > 0 ? f.up / f.v2up : 0;
  // Counts the forwarder with the daemon: 30000 and 10000 KiB against v2ray's 20000 give 2.0 here
  // and 1.5 in up_ratio.
  state.counters["up_with_forwarder_ratio"] = f.v2up > 0 ? (f.up + f.forwarder) / f.v2up : 0;
  for (const auto& [name, rate] : f.status) state.counters[name] = rate;
  for (int n : {1, 8}) {
    // A name that was never measured reads as 0, and its ratio is left out. The lookup adds that
    // name to the map, but the rates were already copied to the counters above.
    const double idle = f.status[fmt::format("status_{}_idle_per_s", n)];
    if (idle > 0) state.counters[fmt::format("status_{}_ratio", n)] = f.status[fmt::format("status_{}_up_per_s", n)] / idle;
  }
}
// One pass only: each would install and start the service again, and figures holds the values of a
// single pass.
BENCHMARK(BM_DaemonMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
