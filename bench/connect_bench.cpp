// The desktop program's connect and disconnect over ormeld installed as the service, in the two
// network namespaces of the service's tests (the real proxy-core engine, ormel-tun2socks and
// ormel-vlessserver; the fake backend on HTTPS in this process). For 10 rounds after one
// warm-up: ConnectNode until it answers "connected", split into its phases as
// GetConnectProgress shows them (configuring: the server's settings from the backend;
// connecting: the service's start, polled every 250 ms, and the adapter; probing: the probe
// through the tunnel, the connect report and the live record), with the service's own phases of
// the start from its attempt record, and StopTunnel until it answers "disconnected".
// Then GetConnectProgress per call, through the App's bindings as the window calls it.
// Needs root and /dev/net/tun.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/netns_main.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/service_netns.h"

namespace {

using namespace ormel;
namespace dt = desktop::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
const std::vector<std::string> kPhases = {"configuring", "connecting", "probing"};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// When each phase was first seen, polling the progress as fast as it answers.
class PhaseWatch {
 public:
  PhaseWatch(desktop::App& app, Clock::time_point start) : start_(start) {
    thread_ = std::thread([this, &app] {
      while (!stop_.load()) {
        auto r = dt::CallBound(app, "GetConnectProgress", base::Json::array());
        if (r) {
          const std::string phase = (*r).value("phase", "");
          if (!seen_.contains(phase)) seen_[phase] = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // The phases' lengths up to end, in ms; a phase never seen is 0.
  std::map<std::string, double> finish(Clock::time_point end) {
    stop_ = true;
    thread_.join();
    std::map<std::string, double> out;
    for (size_t i = 0; i < kPhases.size(); ++i) {
      auto it = seen_.find(kPhases[i]);
      if (it == seen_.end()) continue;
      Clock::time_point next = end;
      for (size_t j = i + 1; j < kPhases.size(); ++j) {
        if (auto n = seen_.find(kPhases[j]); n != seen_.end()) {
          next = n->second;
          break;
        }
      }
      out[kPhases[i]] = ms(next - it->second);
    }
    out["before the first phase"] = seen_.contains(kPhases[0]) ? ms(seen_[kPhases[0]] - start_) : 0;
    return out;
  }

 private:
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::map<std::string, Clock::time_point> seen_;
  std::thread thread_;
};

int child() {
  dt::ServiceNetnsApp s;
  if (auto e = s.Start({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN})) {
    std::fprintf(stderr, "set-up: %s\n", e.Message().c_str());
    return 1;
  }
  desktop::App& app = *s.app;
  std::vector<double> connect, stop;
  std::map<std::string, std::vector<double>> phases, service;
  for (int round = 0; round <= kRounds; ++round) {
    const auto t0 = Clock::now();
    PhaseWatch watch(app, t0);
    auto c = dt::CallBound(app, "ConnectNode", {"n1"});
    const auto t1 = Clock::now();
    auto split = watch.finish(t1);
    if (!c || (*c).value("status", "") != "connected") {
      std::fprintf(stderr, "ConnectNode: %s\n", c ? c->dump().c_str() : c.error().Message().c_str());
      return 1;
    }
    // The service's own start, as its attempt record splits it.
    std::map<std::string, int64_t> servicePhases;
    if (auto st = app.IPC().GetStatus(base::Background()); st && st->attempt) servicePhases = st->attempt->phaseMs;
    const auto t2 = Clock::now();
    auto d = dt::CallBound(app, "StopTunnel", {"user"});
    const auto t3 = Clock::now();
    if (!d || (*d).value("status", "") != "disconnected") {
      std::fprintf(stderr, "StopTunnel: %s\n", d ? d->dump().c_str() : d.error().Message().c_str());
      return 1;
    }
    if (round == 0) continue;  // the warm-up
    connect.push_back(ms(t1 - t0));
    stop.push_back(ms(t3 - t2));
    for (const auto& [k, v] : split) phases[k].push_back(v);
    for (const auto& [k, v] : servicePhases) service[k].push_back(double(v));
  }
  std::printf("ConnectNode to \"connected\": median %.1f ms (min %.1f, max %.1f) over %d rounds\n", median(connect),
              *std::min_element(connect.begin(), connect.end()), *std::max_element(connect.begin(), connect.end()),
              kRounds);
  std::printf("  before the first phase %.1f ms\n", median(phases["before the first phase"]));
  for (const auto& p : kPhases) std::printf("  %-12s %.1f ms\n", p.c_str(), median(phases[p]));
  std::printf("  the service's start (its attempt's phases):");
  for (const auto& [k, v] : service) std::printf(" %s %.0f ms", k.c_str(), median(v));
  std::printf("\n");
  std::printf("StopTunnel to \"disconnected\": median %.1f ms (min %.1f, max %.1f)\n", median(stop),
              *std::min_element(stop.begin(), stop.end()), *std::max_element(stop.begin(), stop.end()));

  constexpr int kCalls = 20000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    if (!dt::CallBound(app, "GetConnectProgress", base::Json::array())) return 1;
  }
  std::printf("GetConnectProgress: %.2f us per call (%d calls, idle)\n", ms(Clock::now() - t0) * 1000 / kCalls, kCalls);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORMEL_CONNECT_BENCH_CHILD")) return child();
  return bench::RunOnTheClientSide(argc, argv, "cb", ORMEL_VLESSSERVER_BIN, "ORMEL_CONNECT_BENCH_CHILD=1");
}
