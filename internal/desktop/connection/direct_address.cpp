/*
 * Picks the local IPv4 address of the adapter behind the best default route.
 * directSendThroughAddress reads the forwarding table, then the adapters, and hands both as plain
 * structs to directIPv4Source, which makes no platform call and so can be checked with made-up
 * tables. Routes and adapters are joined by interface index.
 */
#include "internal/desktop/connection/direct_address.h"

#include "internal/base/text.h"

namespace ormel::desktop::connection {

namespace {

constexpr uint32_t kBufferOverflow = 111;
constexpr std::string_view kTunnelAdapterName = "KoraviTUN";

bool plainIPv4(std::string_view text) {
  auto a = base::ParseAddr(text);
  if (!a || !a->Is4()) return false;
  const auto b = a->As4();
  return !(b[0] == 169 && b[1] == 254);
}

}  // namespace

std::function<void(const base::Context&, api::Client&)> prepareControlPlaneDNS =
    [](const base::Context& ctx, api::Client& client) { client.PrepareControlPlaneDNS(ctx); };

std::vector<DirectIPv4Adapter> directIPv4AdaptersFromNative(const std::vector<platform::AdapterAddresses>& native) {
  std::vector<DirectIPv4Adapter> out;
  for (const auto& a : native) {
    DirectIPv4Adapter d{a.ipv4_index, a.friendly_name, a.ipv4_metric, {}};
    for (const auto& u : a.unicast) d.addresses.push_back(u.IsValid() ? u.Addr().String() : std::string());
    out.push_back(std::move(d));
  }
  return out;
}

std::string directIPv4Source(const std::vector<DirectIPv4Route>& routes, const std::vector<DirectIPv4Adapter>& adapters) {
  const DirectIPv4Route* best = nullptr;
  const DirectIPv4Adapter* bestAdapter = nullptr;
  for (const auto& r : routes) {
    if (!r.gateway) continue;
    const DirectIPv4Adapter* a = nullptr;
    for (const auto& cand : adapters) {
      if (cand.index == r.index) {
        a = &cand;
        break;
      }
    }
    if (!a || base::EqualFold(a->name, kTunnelAdapterName)) continue;
    // Adapter metric counts only when the route metrics tie, and >= keeps the earlier route when
    // both are equal. Routes at 30 and 30 with adapters at 10 and 5 pick the second, since 5 >= 10
    // is false.
    if (best && (r.metric > best->metric || (r.metric == best->metric && a->metric >= bestAdapter->metric))) continue;
    best = &r;
    bestAdapter = a;
  }
  if (!bestAdapter) return {};
  // Only the winning adapter is searched: without a usable address there, the answer is empty and
  // not the next route's address.
  for (const auto& text : bestAdapter->addresses) {
    if (plainIPv4(text)) return base::ParseAddr(text)->String();
  }
  return {};
}

std::string directSendThroughAddress(const base::Context& ctx, platform::IPHelper& ip) {
  if (ctx.Err()) return {};
  std::vector<platform::ForwardRow> table;
  if (ip.GetIpForwardTable2(table) != 0 || table.empty()) return {};
  std::vector<DirectIPv4Route> routes;
  for (const auto& row : table) {
    if (!row.destination.IsValid() || !row.destination.Addr().Is4() || row.destination.Bits() != 0) continue;
    if (!row.next_hop.Is4()) continue;
    routes.push_back({row.interface_index, row.metric, !row.next_hop.IsUnspecified()});
  }
  if (routes.empty() || ctx.Err()) return {};

  std::vector<platform::AdapterAddresses> native;
  uint32_t size = kDirectAdapterBuffer;
  for (int call = 1;; ++call) {
    if (ctx.Err()) return {};
    const uint32_t code = ip.GetAdaptersAddresses(platform::kGaaAdaptersWithPrefixes, size, native);
    if (code == 0) break;
    // The overflowing call has put the size it wants into size, which the next call passes on; an
    // overflow on the last allowed call ends the attempt.
    if (code != kBufferOverflow || call == kDirectAdapterCalls) return {};
    if (size == 0 || size > kDirectAdapterBufferMax) return {};
  }
  if (ctx.Err()) return {};
  return directIPv4Source(routes, directIPv4AdaptersFromNative(native));
}

}  // namespace ormel::desktop::connection
