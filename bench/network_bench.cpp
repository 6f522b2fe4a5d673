// Route removal and repair planning over a 10,000-row table, and native clean-up of 500
// recorded routes on real routes inside a network namespace of this process's own (root only;
// skipped with a message elsewhere).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <net/if.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"
#include "internal/service/network/owned_routes.h"

namespace net = ormel::service::network;
namespace base = ormel::base;

namespace {

// The number is read from its most significant byte, so 0xC0A80001 gives 192.168.0.1.
base::Addr v4(uint32_t n) { return base::Addr::From4({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}); }

std::vector<net::systemRoute> table(size_t n) {
  std::vector<net::systemRoute> out;
  for (size_t i = 0; i < n; i++) {
    out.push_back({i, base::PrefixFrom(v4(0x0A000000u + uint32_t(i)), 32), uint32_t(2 + i % 4), v4(0xC0A80001u),
                   uint32_t(i % 3)});
  }
  // The default route comes on top of the n host routes, so table(10000) returns 10,001 rows.
  out.push_back({n, base::PrefixFrom(v4(0), 0), 2, v4(0xC0A80001u), 25});
  return out;
}

void BM_RemoveOwnedRoutes(benchmark::State& state) {
  auto sys = table(10000);
  std::vector<net::routeKey> keys;
  // Every twentieth row, 0 to 10,000 inclusive, is owned: 501 keys, the default route last among
  // them.
  for (size_t i = 0; i < sys.size(); i += 20) keys.push_back(sys[i].key());
  auto owned = net::appendOwnedRoutes({}, keys);
  for (auto _ : state) {
    // The callback reports success without touching a real route, so the time is that of the
    // matching alone.
    auto remain = net::removeOwnedRoutes(owned, sys, [](const net::systemRoute&) { return base::Error(); });
    benchmark::DoNotOptimize(remain);
  }
}
BENCHMARK(BM_RemoveOwnedRoutes)->Unit(benchmark::kMillisecond);

void BM_PlanRouteRepair(benchmark::State& state) {
  auto sys = table(10000);
  std::map<uint32_t, net::repairInterface> ifs;
  // The table's rows cycle through interfaces 2 to 5, so each row finds its interface here.
  for (uint32_t i = 2; i < 6; i++) ifs[i] = {true, true, i, i};
  // Of the table's rows only the default route covers the two IPv4 addresses, and no row is IPv6.
  std::vector<std::string> bypass = {"203.0.113.7", "203.0.113.8", "2001:db8::7"};
  for (auto _ : state) {
    auto plan = net::planRouteRepair(sys, ifs, 9, bypass);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanRouteRepair)->Unit(benchmark::kMillisecond);

// False both when the command cannot be run and when it exits with a non-zero code.
bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = base::Run(base::Background(), args);
  return r && r->exit_code == 0;
}

// unshare comes first in the chain: if it fails, no ip command runs, and once it succeeds the
// child processes inherit the new namespace.
void BM_NativeCleanup500(benchmark::State& state) {
  // A namespace of this thread's own: gone with the process, the host's routes untouched.
  if (::unshare(CLONE_NEWNET) != 0 || !ip({"link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1"}) || !ip({"link", "set", "uplink1", "up"}) ||
      !ip({"link", "set", "uplink0", "up"}) || !ip({"addr", "add", "10.200.0.2/16", "dev", "uplink0"})) {
    state.SkipWithError("needs root and a network namespace");
    return;
  }
  auto dir = base::MkdirTemp("/tmp", "ormel-bench-").value();
  auto reg = ormel::platform::NewFileRegistry(dir + "/registry");
  net::Env env;
  env.registry = reg;
  env.iphelper = ormel::platform::NewLinuxIPHelper(reg);
  const uint32_t index = ::if_nametoindex("uplink0");
  std::vector<net::routeKey> keys;
  for (uint32_t i = 0; i < 500; i++) {
    keys.push_back({base::PrefixFrom(v4(0xCB007100u + (i << 8)), 24).Masked(), index, v4(0)});
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Clean-up uses up the routes and their record, so both are made again, untimed, before each
    // pass.
    for (const auto& k : keys) (void)net::createSystemRoute(env, k);
    (void)reg->CreateKey(net::kNetworkStateKey);
    (void)reg->SetString(net::kNetworkStateKey, net::kCreatedRoutesValue, net::encodeOwnedRoutes(net::appendOwnedRoutes({}, keys)));
    state.ResumeTiming();
    if (auto err = net::cleanupOwnedRoutesNative(env, base::Background())) state.SkipWithError(err.Message().c_str());
  }
  (void)base::RemoveAll(dir);
}
// The count is fixed because the library would otherwise choose it from the timed part alone,
// repeating the costly untimed set-up many times.
BENCHMARK(BM_NativeCleanup500)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
