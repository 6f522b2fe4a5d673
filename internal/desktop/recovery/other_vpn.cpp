/*
 * Decides whether some other VPN already carries the machine's IPv4 traffic, by joining the route
 * table and the adapter list on the interface index. detectOtherVPN reads the routes, then the
 * adapters, reduces both to small structs and hands them to otherVPNHoldsDefaultRoute, which makes
 * no system call and so can be tested with plain tables. That function keeps the adapters
 * isTunnelLikeAdapter accepts, then looks for a /0 route, or both /1 halves, on one of them.
 */
#include "internal/desktop/recovery/other_vpn.h"

#include <array>
#include <map>
#include <utility>

#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/platform/netstatus.h"
#include "internal/platform/winerror.h"

namespace ormel::desktop::recovery {

namespace {

// Entries must be lower case: they are searched for, case-sensitively, in a description that has
// been lowered first.
constexpr std::array<std::string_view, 14> kTunnelWords = {
    "wireguard", "openvpn",  "tap-windows", "wintun",    "anyconnect", "globalprotect", "fortinet",
    "nordlynx",  "tailscale", "zerotier",   "pritunl",   "softether",  "expressvpn",    "proton"};

constexpr std::array<std::string_view, 2> kOwnAdapters = {"KoraviTUN", "Ormel WireGuard"};

}  // namespace

bool isTunnelLikeAdapter(uint32_t, std::string_view name, std::string_view description, uint32_t ifType, bool) {
  // Our own names go first, because our adapter can also have the tunnel type or a tunnel word in
  // its description.
  for (std::string_view own : kOwnAdapters) {
    if (base::EqualFold(name, own)) return false;
  }
  if (ifType == platform::kIfTypeTunnel || ifType == platform::kIfTypePPP) return true;
  const std::string d = base::ToLowerASCII(description);
  for (std::string_view w : kTunnelWords) {
    if (d.find(w) != std::string::npos) return true;
  }
  return false;
}

bool otherVPNHoldsDefaultRoute(const std::vector<OtherVPNAdapter>& adapters, const std::vector<OtherVPNRoute>& routes) {
  // Per tunnel adapter: holds the lower half, holds the upper half.
  std::map<uint32_t, std::pair<bool, bool>> tunnels;
  for (const auto& a : adapters) {
    if (a.up && isTunnelLikeAdapter(a.index, a.name, a.description, a.ifType, a.up)) tunnels[a.index];
  }
  if (tunnels.empty()) return false;
  for (const auto& r : routes) {
    auto it = tunnels.find(r.index);
    if (it == tunnels.end() || !r.prefix.IsValid() || !r.prefix.Addr().Is4()) continue;
    if (r.prefix.Bits() == 0) return true;
    if (r.prefix.Bits() != 1) continue;
    const bool upper = (r.prefix.Addr().As4()[0] & 0x80) != 0;
    (upper ? it->second.second : it->second.first) = true;
  }
  for (const auto& [index, halves] : tunnels) {
    if (halves.first && halves.second) return true;
  }
  return false;
}

bool detectOtherVPN(const base::Context& ctx, platform::IPHelper& ip) {
  if (ctx.Err()) return false;
  std::vector<platform::ForwardRow> table;
  if (ip.GetIpForwardTable2(table) != 0) return false;
  std::vector<OtherVPNRoute> routes;
  for (const auto& row : table) {
    if (!row.destination.Addr().Is4()) continue;
    routes.push_back({row.interface_index, row.destination});
  }
  if (routes.empty() || ctx.Err()) return false;

  std::vector<platform::AdapterAddresses> list;
  uint32_t size = kOtherVPNAdapterBuffer;
  bool read = false;
  for (int call = 0; call < kOtherVPNAdapterCalls && !read; ++call) {
    // size is passed by reference and may come back changed after an overflow, so it is checked
    // again before each call.
    if (ctx.Err() || size == 0 || size > kOtherVPNAdapterBufferLimit) return false;
    const uint32_t code = ip.GetAdaptersAddresses(platform::kGaaAdaptersNoUnicast, size, list);
    if (code == 0) {
      read = true;
    } else if (code != platform::kErrorBufferOverflow) {
      return false;
    }
  }
  if (!read || ctx.Err()) return false;
  std::vector<OtherVPNAdapter> adapters;
  for (const auto& a : list) {
    adapters.push_back({a.ipv4_index, a.friendly_name, a.description, a.if_type,
                        a.oper_status == platform::kIfOperStatusUp});
  }
  return otherVPNHoldsDefaultRoute(adapters, routes);
}

const base::Error& otherVPNConflictError() {
  static const base::Error err = [] {
    AppError a;
    a.Kind = "probe_failed";
    a.MessageText = "检测到其他 VPN 正在运行，请先断开后重试";
    a.Retryable = true;
    a.OtherVPN = true;
    return a.Err();
  }();
  return err;
}

}  // namespace ormel::desktop::recovery
