// The console tool's connect test (ormel-config -smoke -smoke-hold 1) on the real path: ormeld
// installed as the service in the two network namespaces of the service's tests (the real
// proxy-core engine, ormel-tun2socks and ormel-vlessserver, the HTTPS check page on the far
// side), the fake backend on loopback. For 5 runs after one warm-up, each a new start of the
// program: the time from the start to each step's line as it arrives, so that a step's share
// is the gap to the line before it (the connect: the routing step, the connect run with its
// probe and the connect report; the disconnect: the stop and the wait for the disconnect
// report's delivery; the traffic line includes the 1 s hold), and the whole run to the
// program's exit. Needs root and /dev/net/tun.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/netns_main.h"
#include "cmd/ormel-config/testing/smoke_netns.h"

namespace {

using namespace ormel;
namespace ct = configtool::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
const std::vector<std::string> kSteps = {"build",   "service-ipc", "app-config", "session",
                                         "grouped", "connect",     "traffic",    "disconnect"};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int child() {
  if (auto e = ct::TrustCheckPageHere()) {
    std::fprintf(stderr, "trust: %s\n", e.Message().c_str());
    return 1;
  }
  ct::SmokeMachine m;
  if (auto e = m.Start({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN})) {
    std::fprintf(stderr, "set-up: %s\n", e.Message().c_str());
    return 1;
  }
  std::map<std::string, std::vector<double>> gaps;
  std::vector<double> whole;
  for (int run = 0; run <= kRuns; ++run) {
    std::vector<std::pair<std::string, Clock::time_point>> seen;
    const auto t0 = Clock::now();
    auto r = m.Run(ORMEL_CONFIG_BIN, {"-smoke", "-smoke-hold", "1"}, [&](std::string_view line) {
      auto j = base::Parse(line);
      if (j && j->contains("step")) seen.emplace_back((*j)["step"].get<std::string>(), Clock::now());
    });
    const auto t1 = Clock::now();
    if (!r || r->exit_code != 0 || seen.size() != kSteps.size()) {
      std::fprintf(stderr, "run %d: %s%s\n", run, r ? r->std_out.c_str() : r.error().Message().c_str(),
                   r ? r->std_err.c_str() : "");
      return 1;
    }
    if (run == 0) continue;  // the warm-up
    whole.push_back(ms(t1 - t0));
    Clock::time_point prev = t0;
    for (const auto& [step, at] : seen) {
      gaps[step].push_back(ms(at - prev));
      prev = at;
    }
    gaps["exit after the last line"].push_back(ms(t1 - prev));
  }
  std::printf("ormel-config -smoke -smoke-hold 1, %d runs (median ms from the line before; min, max):\n", kRuns);
  auto row = [&](const std::string& name) {
    const auto& v = gaps[name];
    std::printf("  %-26s %8.1f  (%.1f, %.1f)\n", name.c_str(), median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  };
  for (const auto& s : kSteps) row(s);
  row("exit after the last line");
  std::printf("  %-26s %8.1f  (%.1f, %.1f)\n", "whole run", median(whole), *std::min_element(whole.begin(), whole.end()),
              *std::max_element(whole.begin(), whole.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORMEL_SMOKE_BENCH_CHILD")) return child();
  // Held here, on the far side, while the run inside goes on.
  ct::CheckPage check;
  return bench::RunOnTheClientSide(argc, argv, "sb", ORMEL_VLESSSERVER_BIN, "ORMEL_SMOKE_BENCH_CHILD=1", false,
                                   [&](service::testing::TunnelNamespaces& net, std::vector<std::string>& env) {
                                     if (auto e = check.Start(net)) return e;
                                     for (auto& v : check.Env()) env.push_back(v);
                                     return base::Error{};
                                   });
}
