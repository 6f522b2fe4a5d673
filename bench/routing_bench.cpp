// A routing change pushed into a running tunnel by the desktop program, over ormeld installed as
// the service in the two network namespaces of the service's tests (the real proxy-core
// engine, ormel-tun2socks and ormel-vlessserver; the fake backend on HTTPS in this process).
// Connected in rules mode, for 10 rounds after one warm-up: SaveRoutingPreferences with 1,000
// user rules until it answers applied, and its parts measured alone: the preferences' digest,
// the routing candidate (preferences, templates from the backend, the section built) and the
// service's swap (UpdateRouting of the same candidate under a new version). Then
// GetRoutingPreferences per call, in rules mode with those rules and in global mode.
// Needs root and /dev/net/tun.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/netns_main.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/connection/routing_live.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/service_netns.h"

namespace {

using namespace ormel;
namespace dt = desktop::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
// ORMEL_ROUTING_BENCH_RULES overrides: 1,000 rules make an UpdateRouting line of about 83 KB,
// above the pipe's 65,536-byte limit, so that count is refused before it reaches the service.
const int kRules = std::getenv("ORMEL_ROUTING_BENCH_RULES") ? std::atoi(std::getenv("ORMEL_ROUTING_BENCH_RULES")) : 1000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 1,000 rules of the front end, domains and addresses to all three outbounds; round changes
// the first rule, so that every round is a new choice.
base::Json userRules(int round) {
  static const char* kTags[] = {"direct", "proxy", "block"};
  base::Json rules = base::Json::array();
  for (int i = 0; i < kRules; ++i) {
    base::Json r{{"outboundTag", kTags[(i + round) % 3]}};
    if (i % 2) {
      r["domain"] = {fmt::format("full:host-{}-{}.example", i, i == 0 ? round : 0)};
    } else {
      r["ip"] = {fmt::format("198.18.{}.{}/32", i / 256, i % 256)};
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

int child() {
  dt::ServiceNetnsApp s;
  if (auto e = s.Start({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN})) {
    std::fprintf(stderr, "set-up: %s\n", e.Message().c_str());
    return 1;
  }
  s.fb.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{"routing_enabled":true}})"));
  desktop::App& app = *s.app;
  auto* core = dynamic_cast<desktop::connection::Core*>(app.Connection());
  if (!core) {
    std::fprintf(stderr, "no connection core\n");
    return 1;
  }
  (void)app.RefreshAppConfig(base::Background());
  auto save = [&](const std::string& mode, const base::Json& rules) {
    return dt::CallBound(app, "SaveRoutingPreferences",
                         base::Json::array({{{"mode", mode}, {"selectedTemplateId", "bypass-cn"}, {"userRules", rules}}}));
  };
  if (!save("rules", base::Json::array())) {
    std::fprintf(stderr, "the first save failed\n");
    return 1;
  }
  auto c = dt::CallBound(app, "ConnectNode", {"n1"});
  if (!c || (*c).value("status", "") != "connected") {
    std::fprintf(stderr, "ConnectNode: %s\n", c ? c->dump().c_str() : c.error().Message().c_str());
    return 1;
  }

  std::vector<double> total, digest, candidate, swap;
  int applied = 0;
  for (int round = 0; round <= kRounds; ++round) {
    const base::Json rules = userRules(round);
    const auto t0 = Clock::now();
    auto out = save("rules", rules);
    const auto t1 = Clock::now();
    if (!out) {
      std::fprintf(stderr, "SaveRoutingPreferences: %s\n", out.error().Message().c_str());
      return 1;
    }
    // The pipe call has 3 s: a swap that takes longer is left unapplied (the output says why).
    const std::string pending = out->value("pendingReason", "");

    auto prefs = app.Routing().ResolvePreferences(base::Background());
    if (!prefs || prefs->UserRules.size() != size_t(kRules)) {
      std::fprintf(stderr, "the stored rules: %zu\n", prefs ? prefs->UserRules.size() : 0);
      return 1;
    }
    const auto d0 = Clock::now();
    const std::string d = desktop::connection::routingPreferencesDigest(*prefs);
    const auto d1 = Clock::now();
    auto cand = app.Preparer().RoutingCandidate(base::Background());
    const auto d2 = Clock::now();
    if (!cand || d.empty()) {
      std::fprintf(stderr, "no routing candidate\n");
      return 1;
    }

    // On a loaded machine the service's own recovery may be restarting the tunnel: wait for it.
    auto st = app.IPC().GetStatus(base::Background());
    for (int i = 0; i < 300 && !(st && st->status == "connected" && st->routing); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      st = app.IPC().GetStatus(base::Background());
    }
    if (!st || !st->routing) {
      std::fprintf(stderr, "no routing snapshot: %s\n", st ? st->status.c_str() : st.error().Message().c_str());
      return 1;
    }
    ipc::UpdateRoutingParams p;
    p.sessionId = st->attemptId;
    p.selection = *st->routing;
    // Above both the running snapshot and every version the App has used up.
    p.selection.version = std::max(st->routing->version, core->routing().routingVersion()) + 1;
    p.selection.requestId = "bench-" + std::to_string(p.selection.version);
    p.configJson = base::Dump(base::Json{{"routing", cand->Config}});
    p.deadline = base::RealClock().Now().Add(std::chrono::seconds(10)).UTC();
    const auto s0 = Clock::now();
    auto r = app.IPC().UpdateRouting(base::Background(), p);
    const auto s1 = Clock::now();
    if (!r || !r->applied) {
      std::printf("UpdateRouting with %d rules (%zu bytes of configuration): %s\n", kRules, p.configJson.size(),
                  r ? r->reason.c_str() : r.error().Message().c_str());
      return 1;
    }
    if (round == 0) continue;  // the warm-up
    if (pending.empty()) {
      ++applied;
    } else {
      std::printf("  round %d not applied: %s after %.1f ms\n", round, pending.c_str(), ms(t1 - t0));
    }
    total.push_back(ms(t1 - t0));
    digest.push_back(ms(d1 - d0));
    candidate.push_back(ms(d2 - d1));
    swap.push_back(ms(s1 - s0));
  }
  std::printf("SaveRoutingPreferences with %d rules: median %.1f ms (min %.1f, max %.1f) over %d rounds, %d applied\n",
              kRules, median(total), *std::min_element(total.begin(), total.end()),
              *std::max_element(total.begin(), total.end()), kRounds, applied);
  std::printf("  digest %.3f ms, candidate %.1f ms, service swap (UpdateRouting) %.1f ms\n", median(digest),
              median(candidate), median(swap));

  auto perCall = [&](const char* what) {
    constexpr int kCalls = 200;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto r = dt::CallBound(app, "GetRoutingPreferences", base::Json::array());
      if (!r) return false;
    }
    std::printf("GetRoutingPreferences, %s: %.2f ms per call (%d calls)\n", what, ms(Clock::now() - t0) / kCalls, kCalls);
    return true;
  };
  if (!perCall("rules mode, 1,000 rules, applied")) return 1;
  if (!save("global", base::Json::array())) return 1;
  if (!perCall("global mode, applied")) return 1;
  (void)dt::CallBound(app, "StopTunnel", {"user"});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("ORMEL_ROUTING_BENCH_CHILD")) return child();
  return bench::RunOnTheClientSide(argc, argv, "rb", ORMEL_VLESSSERVER_BIN, "ORMEL_ROUTING_BENCH_CHILD=1");
}
