// The kill switch's guard for 1,000 resolved bypass addresses (single-address prefixes spread
// over the whole space, from a fixed seed): the blocked prefixes (the exact complement), and
// the guard script built from them (prefix texts, chunks of 128, quoting). Arg: how many of
// the 1,000 are IPv6 (0: all IPv4; 250: a quarter IPv6). Counters: the blocked prefixes, the
// guard's rules and the script's size.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "internal/base/netaddr.h"
#include "internal/service/firewall/prefixes.h"
#include "internal/service/firewall/scripts.h"

namespace {

using namespace ormel;
namespace fw = ormel::service::firewall;

constexpr int kAddresses = 1000;

// splitmix64: the same addresses on every run.
uint64_t next(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::vector<base::Prefix> bypassPrefixes(int v6) {
  uint64_t seed = 20261216;
  std::vector<base::Prefix> out;
  for (int i = 0; i < kAddresses; ++i) {
    if (i < kAddresses - v6) {
      uint64_t r = next(seed);
      out.push_back(base::PrefixFrom(
          base::Addr::From4({uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)}), 32));
    } else {
      // Global unicast (2000::/3), as a resolver answers for a public host.
      std::array<uint8_t, 16> b{};
      uint64_t hi = next(seed), lo = next(seed);
      for (int k = 0; k < 8; ++k) {
        b[size_t(k)] = uint8_t(hi >> (56 - 8 * k));
        b[size_t(8 + k)] = uint8_t(lo >> (56 - 8 * k));
      }
      b[0] = uint8_t(0x20 | (b[0] & 0x1f));
      out.push_back(base::PrefixFrom(base::Addr::From16(b), 128));
    }
  }
  return out;
}

void BM_BlockedAddressPrefixes(benchmark::State& state) {
  const auto allowed = bypassPrefixes(int(state.range(0)));
  size_t blocked = 0;
  for (auto _ : state) {
    auto out = fw::blockedAddressPrefixes(allowed);
    blocked = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["allowed"] = double(allowed.size());
  state.counters["prefixes"] = double(blocked);
}
BENCHMARK(BM_BlockedAddressPrefixes)->Arg(0)->Arg(250)->Unit(benchmark::kMillisecond);

void BM_GuardScript(benchmark::State& state) {
  const auto blocked = fw::blockedAddressPrefixes(bypassPrefixes(int(state.range(0))));
  size_t texts = 0, bytes = 0;
  for (auto _ : state) {
    auto guard = fw::guardPrefixTexts(blocked);
    auto script = fw::firewallGuardScript(guard);
    texts = guard.size();
    bytes = script.size();
    benchmark::DoNotOptimize(script);
  }
  state.counters["prefixes"] = double(texts);
  state.counters["rules"] = double((texts + fw::kGuardChunk - 1) / fw::kGuardChunk);
  state.counters["script_KiB"] = double(bytes) / 1024;
}
BENCHMARK(BM_GuardScript)->Arg(0)->Arg(250)->Unit(benchmark::kMillisecond);

}  // namespace
