/*
 * Turns a tunnel record and its resolved endpoint into a running WireGuard adapter. The driver
 * block is built first, then the system's tables are brought in line for each address family, and
 * the adapter goes up last. Routes and addresses are compared with what the interface already has,
 * so only differences are written. The first error ends the sequence, and steps already applied
 * stay in place.
 */
#include "internal/service/wgengine/adapter_config.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/platform/winerror.h"

namespace ormel::service::wgengine {

namespace errors = base::errors;
using base::Error;
using base::Result;
using platform::WireGuardInterfaceBlock;
using platform::WireGuardPeerBlock;

// Touches no adapter: a key that cannot be decoded or an unusable endpoint fails here, before
// anything is changed.
Result<WireGuardInterfaceBlock> driverBlock(const config::WireGuardTunnelConfig& c, const Endpoint& endpoint) {
  auto priv = decodeKey(c.PrivateKey);
  if (!priv) return base::Fail(priv.error());
  auto pub = decodeKey(c.Peer.PublicKey);
  if (!pub) return base::Fail(pub.error());
  WireGuardPeerBlock peer;
  // Replacing the allowed addresses, like replacing the peers below, makes this block the full
  // configuration, so nothing from an earlier one lingers.
  peer.flags = WireGuardPeerBlock::kHasPublicKey | WireGuardPeerBlock::kHasPersistentKeepalive |
               WireGuardPeerBlock::kHasEndpoint | WireGuardPeerBlock::kReplaceAllowedIPs;
  peer.public_key = *pub;
  // The preshared key is optional. Its flag is set only together with a decoded key, so an absent
  // one is not handed over as a key of zeros.
  if (!c.Peer.PresharedKey.empty()) {
    auto psk = decodeKey(c.Peer.PresharedKey);
    if (!psk) return base::Fail(psk.error());
    peer.preshared_key = *psk;
    peer.flags |= WireGuardPeerBlock::kHasPresharedKey;
  }
  // Validation bounds the keepalive; the driver's field holds 16 bits.
  peer.persistent_keepalive = static_cast<uint16_t>(std::clamp<int64_t>(c.Peer.PersistentKeepalive, 0, 65535));
  // An IPv4 endpoint written in mapped IPv6 form becomes plain IPv4. Zoned addresses and port 0
  // are refused.
  const base::Addr addr = endpoint.addr.Unmap();
  if (!addr.IsValid() || !addr.Zone().empty() || endpoint.port == 0) {
    return base::Fail(errors::Errorf("wireguard endpoint: {}", errors::New("invalid address " + addr.String())));
  }
  peer.endpoint = addr;
  peer.endpoint_port = endpoint.port;
  for (const auto& p : c.Peer.AllowedIPs) {
    // IPv4 stays IPv4; everything else goes as IPv6.
    peer.allowed_ips.push_back(p);
  }
  WireGuardInterfaceBlock block;
  block.flags = WireGuardInterfaceBlock::kHasPrivateKey | WireGuardInterfaceBlock::kReplacePeers;
  block.private_key = *priv;
  block.peers.push_back(std::move(peer));
  return block;
}

namespace {

base::Addr unspecified(bool ipv6) { return ipv6 ? base::Addr::From16({}) : base::Addr::From4({}); }

// Whatever is not IPv4 counts as IPv6, so an entry is handled in exactly one of the two family
// passes.
bool ofFamily(const base::Addr& a, bool ipv6) { return ipv6 ? !a.Is4() : a.Is4(); }

// Makes the interface's routes of the family exactly want (compared by destination).
uint32_t replaceRoutes(platform::IPHelper& ip, uint32_t index, bool ipv6, const std::vector<platform::ForwardRow>& want) {
  std::vector<platform::ForwardRow> rows;
  if (uint32_t code = ip.GetIpForwardTable2(rows)) return code;
  std::vector<platform::ForwardRow> have;
  for (const auto& r : rows) {
    // The table covers the whole machine; other interfaces and the other family must stay out of
    // the delete loop.
    if (r.interface_index == index && ofFamily(r.destination.Addr(), ipv6)) have.push_back(r);
  }
  // The next hop must match as well as the destination. The metric is not compared, so a matching
  // route keeps the one it has.
  auto same = [](const platform::ForwardRow& a, const platform::ForwardRow& b) {
    return a.destination.Masked() == b.destination.Masked() && a.next_hop == b.next_hop;
  };
  // Stale routes go first, then missing ones are added: with A and B present and B and C wanted, A
  // is deleted, B is left alone and C is created. An entry that is already gone is as good as
  // deleted.
  for (const auto& h : have) {
    if (std::none_of(want.begin(), want.end(), [&](const auto& w) { return same(h, w); })) {
      uint32_t code = ip.DeleteIpForwardEntry2(h);
      if (code && code != platform::kErrorNotFound) return code;
    }
  }
  for (const auto& w : want) {
    if (std::any_of(have.begin(), have.end(), [&](const auto& h) { return same(h, w); })) continue;
    uint32_t code = ip.CreateIpForwardEntry2(w);
    // Already present is the wanted state. This also covers two allowed addresses that mask to the
    // same destination, since have is not updated after a create.
    if (code && code != platform::kErrorObjectAlreadyExists) return code;
  }
  return 0;
}

// Works like replaceRoutes, but compares the address with its prefix length: the same address
// under another length is removed and added again.
uint32_t replaceAddresses(platform::IPHelper& ip, uint32_t index, bool ipv6, const std::vector<base::Prefix>& want) {
  std::vector<platform::UnicastAddressRow> rows;
  if (uint32_t code = ip.GetUnicastIpAddressTable(ipv6, rows)) return code;
  for (const auto& r : rows) {
    if (r.interface_index != index) continue;
    if (std::find(want.begin(), want.end(), r.address) != want.end()) continue;
    uint32_t code = ip.DeleteUnicastIpAddressEntry(r);
    if (code && code != platform::kErrorNotFound) return code;
  }
  for (const auto& w : want) {
    // The rows are not read again after the deletes. That is sound because only addresses outside
    // want were deleted.
    bool present = std::any_of(rows.begin(), rows.end(),
                               [&](const auto& r) { return r.interface_index == index && r.address == w; });
    if (present) continue;
    uint32_t code = ip.CreateUnicastIpAddressEntry({index, w});
    if (code && code != platform::kErrorObjectAlreadyExists) return code;
  }
  return 0;
}

}  // namespace

Error configureFamily(platform::IPHelper& ip, uint64_t luid, bool ipv6, const config::WireGuardTunnelConfig& c) {
  const auto index = static_cast<uint32_t>(luid);
  std::vector<platform::ForwardRow> routes;
  bool default_route = false;
  for (const auto& p : c.Peer.AllowedIPs) {
    if (!ofFamily(p.Addr(), ipv6)) continue;
    platform::ForwardRow r;
    r.interface_index = index;
    // Host bits are cleared, since a route's destination is a network. The next hop is the
    // family's zero address, which makes the route on-link.
    r.destination = p.Masked();
    r.next_hop = unspecified(ipv6);
    r.metric = 0;
    routes.push_back(r);
    // A zero-length prefix covers the whole family and decides the interface metric below.
    if (p.Bits() == 0) default_route = true;
  }
  std::vector<base::Prefix> addresses;
  for (const auto& a : c.Addresses) {
    if (ofFamily(a.Addr(), ipv6)) addresses.push_back(a);
  }
  std::vector<std::string> dns;
  for (const auto& d : c.DNS) {
    // The validity check matters in the IPv6 pass, where ofFamily accepts whatever is not IPv4.
    if (d.IsValid() && ofFamily(d, ipv6)) dns.push_back(d.String());
  }

  if (uint32_t code = replaceRoutes(ip, index, ipv6, routes)) {
    return errors::Errorf("set wireguard routes: {}", platform::WinErrorOf(code));
  }
  if (uint32_t code = replaceAddresses(ip, index, ipv6, addresses)) {
    return errors::Errorf("set wireguard addresses: {}", platform::WinErrorOf(code));
  }
  // The row is read, changed and written back, so fields not set here keep their current values.
  // For IPv6, a failed read also skips the DNS step.
  platform::IpInterfaceRow row{.interface_index = index, .ipv6 = ipv6};
  if (uint32_t code = ip.GetIpInterfaceEntry(row)) {
    // An adapter without IPv6 has no IPv6 row; the tunnel works over IPv4 alone.
    if (ipv6) return {};
    return errors::Errorf("read wireguard interface: {}", platform::WinErrorOf(code));
  }
  // The addresses come from the record, so router discovery and automatic addressing are off. With
  // no duplicate address detection probes, addresses need not wait for that check before use.
  row.router_discovery = false;
  row.dad_transmits = 0;
  row.managed_address_configuration = false;
  row.other_stateful_configuration = false;
  // An MTU of 0 leaves the interface's current value.
  if (c.MTU > 0) row.mtu = static_cast<uint32_t>(c.MTU);
  // Windows adds the interface metric to the route metric. With both at 0 the tunnel's default
  // route gets the lowest sum and is preferred over those with a higher one. The automatic metric
  // must be off for this value to count.
  if (default_route) {
    row.use_automatic_metric = false;
    row.metric = 0;
  }
  if (uint32_t code = ip.SetIpInterfaceEntry(row)) {
    return errors::Errorf("set wireguard interface metric: {}", platform::WinErrorOf(code));
  }
  std::string guid;
  // The DNS settings are addressed by GUID, not by index. A failed conversion is reported as a DNS
  // error too.
  uint32_t code = ip.ConvertInterfaceLuidToGuid(luid, guid);
  if (!code) {
    code = ip.SetInterfaceDnsSettings(guid, platform::kDnsSettingNameServer | (ipv6 ? platform::kDnsSettingIPv6 : 0),
                                      base::Join(dns, ","));
  }
  if (code) return errors::Errorf("set wireguard dns: {}", platform::WinErrorOf(code));
  return {};
}

Error configure(platform::WireGuardAdapter& adapter, platform::IPHelper& ip, const config::WireGuardTunnelConfig& c,
                const Endpoint& endpoint) {
  auto block = driverBlock(c, endpoint);
  if (!block) return block.error();
  if (Error e = adapter.SetConfiguration(*block)) return errors::Errorf("set wireguard configuration: {}", e);
  const uint64_t luid = adapter.LUID();
  for (bool ipv6 : {false, true}) {
    if (Error e = configureFamily(ip, luid, ipv6, c)) return e;
  }
  // Coming up last keeps traffic from using the tunnel before its routes, addresses and DNS
  // servers are in place.
  if (Error e = adapter.SetAdapterState(true)) return errors::Errorf("bring wireguard adapter up: {}", e);
  return {};
}

}  // namespace ormel::service::wgengine
