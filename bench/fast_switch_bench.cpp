// A manual connect whose first server is silent (the far side drops what comes for its address
// without an answer), over ormeld installed as the service in the namespaces of the service's
// tests: ConnectNode to "connected" on the second server, with the initial fast switch's watch
// (the real engine's preflight reports "tcp_timeout") and with the plain probe alone (the same
// connect marked as an automatic switch, which never watches). Rounds alternate between the
// two. Needs root and /dev/net/tun.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/netns_main.h"
#include "internal/desktop/connection/recovery_hooks.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/service_netns.h"

namespace {

using namespace ormel;
namespace dt = desktop::testing;
namespace st = service::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr const char* kSilentAddr = "10.203.0.1";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int child() {
  dt::ServiceNetnsApp s;
  // A device on a network: while it is down the watch reads nothing.
  if (auto e = s.Start({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN},
                       [](dt::TestAppOptions& o) { o.networkSource = dt::ConnectedNetworkSource(); })) {
    std::fprintf(stderr, "set-up: %s\n", e.Message().c_str());
    return 1;
  }
  s.fb.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, dt::serversBody({"n1", "n2"})));
  s.fb.On("GET", dt::configPathOf("n1"), tools::Reply::Json(200, dt::connectConfigBody("n1", kSilentAddr, st::kVlessPort)));
  s.fb.On("GET", dt::configPathOf("n2"),
          tools::Reply::Json(200, dt::connectConfigBody("n2", st::kVlessAddr, st::kVlessPort)));
  desktop::App& app = *s.app;
  std::map<std::string, std::vector<double>> took;
  for (int round = 0; round < 2 * kRounds; ++round) {
    const bool watched = round % 2 == 0;
    const base::Context ctx =
        watched ? base::Background() : base::WithValue<desktop::connection::AutoSwitchKey>(base::Background(), true);
    const auto t0 = Clock::now();
    auto c = app.Connection()->ConnectNode(ctx, "n1", true);
    const auto t1 = Clock::now();
    if (!c || (*c).value("status", "") != "connected" || (*c).value("nodeId", "") != "n2") {
      std::fprintf(stderr, "ConnectNode: %s\n%s\n", c ? c->dump().c_str() : c.error().Message().c_str(),
                   s.machine.serviceLog().c_str());
      return 1;
    }
    took[watched ? "with the watch" : "the plain probe alone"].push_back(ms(t1 - t0));
    auto d = dt::CallBound(app, "StopTunnel", {"user"});
    if (!d || (*d).value("status", "") != "disconnected") {
      std::fprintf(stderr, "StopTunnel: %s\n", d ? d->dump().c_str() : d.error().Message().c_str());
      return 1;
    }
  }
  std::printf("ConnectNode to \"connected\" on the second server, the first silent (%d rounds each):\n", kRounds);
  for (auto& [what, v] : took) {
    std::sort(v.begin(), v.end());
    std::printf("  %-22s median %.0f ms (min %.0f, max %.0f)\n", what.c_str(), v[v.size() / 2], v.front(), v.back());
  }
  for (const auto& r : dt::DiagnosticRecords(app, "initial_fast_switch")) {
    std::printf("  initial_fast_switch: evidence %s after %lld ms\n", r["fields"].value("evidence", "").c_str(),
                static_cast<long long>(r["fields"].value("confirm_ms", int64_t{0})));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORMEL_FAST_SWITCH_BENCH_CHILD")) return child();
  return bench::RunOnTheClientSide(argc, argv, "fb", ORMEL_VLESSSERVER_BIN, "ORMEL_FAST_SWITCH_BENCH_CHILD=1", false,
                                   [](st::TunnelNamespaces& net, std::vector<std::string>&) { return net.AddSilentAddress(kSilentAddr); });
}
