// The Linux form of the IP helper (see iphelper.h).

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/interfaces.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/linux/netlink_linux.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {

namespace {

// The kernel's answer as the Windows code the callers act on.
uint32_t winCode(int err) {
  // Errors outside these groups, such as EINVAL or ENETUNREACH, all come out as
  // kErrorInvalidParameter, so a caller cannot tell them apart.
  switch (err) {
    case 0: return kErrorSuccess;
    case ESRCH:
    case ENOENT:
    case ENODEV: return kErrorNotFound;
    case EEXIST: return kErrorObjectAlreadyExists;
    case EPERM:
    case EACCES: return kErrorAccessDenied;
    default: return kErrorInvalidParameter;
  }
}

// Every family but AF_INET is read as 16 bytes, so callers must settle the family first and data
// must hold that many bytes. The copy avoids any need for alignment.
base::Addr addrFromBytes(int family, const void* data) {
  if (family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), data, 4);
    return base::Addr::From4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), data, 16);
  return base::Addr::From16(b);
}

// One route message as rows: one per next hop of a multipath route, else one.
struct RouteMessage {
  uint32_t table = 0;
  std::vector<ForwardRow> rows;
};

// A unicast IPv4 or IPv6 route (not a cached one); false for anything else.
bool readRoute(const nlmsghdr& nh, RouteMessage& out) {
  if (nh.nlmsg_type != RTM_NEWROUTE) return false;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&nh));
  if (rt->rtm_type != RTN_UNICAST || (rt->rtm_flags & RTM_F_CLONED)) return false;
  if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return false;
  const base::Addr zero = rt->rtm_family == AF_INET ? base::Addr::From4({}) : base::Addr::From16({});
  // The header field has only 8 bits, so this is a first value: a table such as 1000 arrives in
  // RTA_TABLE, which replaces it below.
  out.table = rt->rtm_table;
  ForwardRow row;
  base::Addr dst = zero;
  const rtattr* multipath = nullptr;
  int len = static_cast<int>(RTM_PAYLOAD(&nh));
  for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    switch (a->rta_type) {
      case RTA_TABLE: out.table = *static_cast<const uint32_t*>(RTA_DATA(a)); break;
      case RTA_DST: dst = addrFromBytes(rt->rtm_family, RTA_DATA(a)); break;
      case RTA_GATEWAY: row.next_hop = addrFromBytes(rt->rtm_family, RTA_DATA(a)); break;
      case RTA_OIF: row.interface_index = *static_cast<const uint32_t*>(RTA_DATA(a)); break;
      case RTA_PRIORITY: row.metric = *static_cast<const uint32_t*>(RTA_DATA(a)); break;
      // Only remembered here: the hops copy row, which is complete only after the last attribute
      // has been read.
      case RTA_MULTIPATH: multipath = a; break;
      default: break;
    }
  }
  row.destination = base::PrefixFrom(dst, rt->rtm_dst_len);
  row.protocol = rt->rtm_protocol;
  // A route without a gateway gets the zero address as its next hop, the same form that change()
  // reads as on-link.
  if (!row.next_hop.IsValid()) row.next_hop = zero;
  out.rows.clear();
  if (!multipath) {
    out.rows.push_back(row);
    return true;
  }
  // Traffic is spread over every next hop: each is a route of its own interface.
  int left = static_cast<int>(RTA_PAYLOAD(multipath));
  // The remaining length is reduced before the pointer moves, because both steps use the length of
  // the current hop.
  for (auto* nh2 = static_cast<const rtnexthop*>(RTA_DATA(multipath)); RTNH_OK(nh2, left);
       left -= RTNH_ALIGN(nh2->rtnh_len), nh2 = RTNH_NEXT(nh2)) {
    ForwardRow hop = row;
    hop.interface_index = static_cast<uint32_t>(nh2->rtnh_ifindex);
    // Reset for each hop, so that one without its own gateway counts as on-link.
    hop.next_hop = zero;
    // rtnh_len covers the 8-byte hop header and the attributes after it. A hop of 16 bytes leaves
    // 8, just enough for an IPv4 gateway: 4 bytes of attribute header and 4 of address.
    int alen = static_cast<int>(nh2->rtnh_len) - static_cast<int>(sizeof(rtnexthop));
    for (auto* a = RTNH_DATA(nh2); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == RTA_GATEWAY) hop.next_hop = addrFromBytes(rt->rtm_family, RTA_DATA(a));
    }
    out.rows.push_back(hop);
  }
  return true;
}

// The route the kernel picks, rules and all, for a public address of the family.
bool lookupPublicRoute(bool v6, RouteMessage& out) {
  // This only asks the kernel for its routing decision; no packet goes to the address. The full
  // prefix length, 32 or 128, makes it a query for a single host.
  rtmsg rt{};
  rt.rtm_family = v6 ? AF_INET6 : AF_INET;
  rt.rtm_dst_len = v6 ? 128 : 32;
  // The route itself, with every next hop and the table it was found in (else the answer
  // names the main table), not the cached result for one flow.
  rt.rtm_flags = RTM_F_FIB_MATCH | RTM_F_LOOKUP_TABLE;
  linuxnet::Message m(RTM_GETROUTE, 0, &rt, sizeof rt);
  if (v6) {
    const std::array<uint8_t, 16> dst = {0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11};
    m.Attr(RTA_DST, dst.data(), dst.size());
  } else {
    const std::array<uint8_t, 4> dst = {1, 1, 1, 1};
    m.Attr(RTA_DST, dst.data(), dst.size());
  }
  bool found = false;
  // The first message that parses wins: once found is true, readRoute is not called again and out
  // keeps its rows. An answer that is no unicast route, such as a blackhole, leaves found false.
  const int code = m.Send([&](const nlmsghdr& nh) { found = found || readRoute(nh, out); });
  return code == 0 && found;
}

// Works on two stores. Addresses, routes and MTUs are read from and changed in the kernel, while
// DNS servers, the flush counter and the other interface options are only recorded in reg_, under
// keys that include the interface's GUID where they belong to one.
class linuxIPHelper final : public IPHelper {
 public:
  explicit linuxIPHelper(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}

  base::Error Load(std::string_view, std::string_view) override { return {}; }

  // Meant to be called twice: if size is too small, it is set to the needed value and
  // kErrorBufferOverflow is returned, and the caller tries again. The vector is changed only on
  // success.
  uint32_t GetAdaptersAddresses(uint32_t flags, uint32_t& size, std::vector<AdapterAddresses>& out) override {
    auto list = ReadInterfaceAddresses();
    // Relies on ReadInterfaceAddresses leaving the errno of getifaddrs in place.
    if (!list) return winCode(errno);
    std::map<uint32_t, AdapterAddresses> by_index;
    std::vector<uint32_t> order;
    for (const InterfaceAddress& a : *list) {
      uint32_t index = ::if_nametoindex(a.name.c_str());
      if (index == 0) continue;  // gone meanwhile
      auto [it, fresh] = by_index.try_emplace(index);
      AdapterAddresses& ad = it->second;
      // The list has an entry per address, so later entries of the same interface only add to the
      // adapter made here. The separate order vector keeps the order of first appearance, which
      // the map, sorted by index, would lose.
      if (fresh) {
        order.push_back(index);
        ad.friendly_name = a.name;
        ad.adapter_name = GuidOfIndex(index);
        ad.ipv4_index = ad.ipv6_index = index;
        ad.if_type = linuxnet::IfTypeOf(a.name);
        ad.description = linuxnet::LinkKindOf(a.name);
      }
      // Needs both flags, so an interface that is enabled but has no carrier does not count as up.
      if (a.up && a.running) ad.oper_status = kIfOperStatusUp;
      if (flags & kGaaSkipUnicast) continue;
      if (a.address.IsValid()) ad.unicast.push_back(a.address);
    }
    // Windows sizes the buffer by what it holds; a few hundred bytes per adapter will do.
    uint32_t needed = 0;
    // One adapter with two addresses needs 512 + 2 * 64 = 640, so a size of 600 is answered with
    // an overflow and 640.
    for (const auto& [i, ad] : by_index) needed += 512 + 64 * static_cast<uint32_t>(ad.unicast.size());
    if (by_index.empty()) return kErrorNoData;
    if (size < needed) {
      size = needed;
      return kErrorBufferOverflow;
    }
    out.clear();
    for (uint32_t i : order) out.push_back(std::move(by_index[i]));
    return 0;
  }

  uint32_t GetIfEntry2Ex(uint32_t index, InterfaceRow& row) override {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, name)) return kErrorFileNotFound;
    row.hardware_interface = linuxnet::IsHardware(name);
    std::string oper = linuxnet::ReadLine(std::filesystem::path("/sys/class/net") / name / "operstate");
    // Some drivers, the loopback one among them, report "unknown" while they work, so it counts as
    // up.
    row.oper_status = (oper == "up" || oper == "unknown") ? kIfOperStatusUp : 2;
    return 0;
  }

  uint32_t GetIpForwardTable2(std::vector<ForwardRow>& out) override {
    out.clear();
    auto err = linuxnet::Dump(RTM_GETROUTE, AF_UNSPEC, [&](const nlmsghdr& nh) {
      RouteMessage r;
      // The dump covers both families and may bring routes of other tables; only the main table is
      // listed at this stage.
      if (!readRoute(nh, r) || r.table != RT_TABLE_MAIN) return;
      for (ForwardRow& row : r.rows) out.push_back(std::move(row));
    });
    if (err) return kErrorInvalidParameter;
    // Windows has one table; here an ip rule may send traffic to a default route of another
    // one. What the kernel chooses for a public destination is shown as the default route it is.
    for (bool v6 : {false, true}) {
      RouteMessage chosen;
      // A choice from the main table is in the list already and would appear twice. A failed
      // lookup, as on a host without IPv6, is no error either.
      if (!lookupPublicRoute(v6, chosen) || chosen.table == RT_TABLE_MAIN) continue;
      for (ForwardRow& row : chosen.rows) {
        row.destination = base::PrefixFrom(v6 ? base::Addr::From16({}) : base::Addr::From4({}), 0);
        out.push_back(std::move(row));
      }
    }
    return 0;
  }

  uint32_t DeleteIpForwardEntry2(const ForwardRow& row) override { return change(RTM_DELROUTE, 0, row); }

  uint32_t CreateIpForwardEntry2(const ForwardRow& row) override {
    // With NLM_F_EXCL an existing route is not replaced; the caller gets
    // kErrorObjectAlreadyExists.
    return change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, row);
  }

  uint32_t SetInterfaceDnsSettings(std::string_view guid, uint64_t flags, std::string_view servers) override {
    if (!(flags & kDnsSettingNameServer)) return kErrorInvalidParameter;
    // The servers are only recorded under this key, in separate branches for IPv4 and IPv6, so
    // setting one family leaves the other as it was.
    std::string key = fmt::format("{}\\{}\\{}", kInterfaceDnsKey, (flags & kDnsSettingIPv6) ? "Tcpip6" : "Tcpip", guid);
    if (auto e = reg_->CreateKey(key)) return kErrorAccessDenied;
    if (auto e = reg_->SetString(key, "NameServer", servers)) return kErrorAccessDenied;
    return 0;
  }

  void DnsFlushResolverCache() override {
    if (reg_->CreateKey(kDnsCacheKey)) return;
    uint64_t n = 0;
    // A missing count reads as 0, so the first flush stores 1. The method returns nothing, so
    // registry failures end here.
    if (auto v = reg_->GetString(kDnsCacheKey, "FlushCount")) n = std::strtoull(v->c_str(), nullptr, 10);
    (void)reg_->SetString(kDnsCacheKey, "FlushCount", std::to_string(n + 1));
  }

  uint32_t GetUnicastIpAddressTable(bool ipv6, std::vector<UnicastAddressRow>& out) override {
    out.clear();
    const int family = ipv6 ? AF_INET6 : AF_INET;
    auto err = linuxnet::Dump(RTM_GETADDR, static_cast<uint8_t>(family), [&](const nlmsghdr& nh) {
      if (nh.nlmsg_type != RTM_NEWADDR) return;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&nh));
      // A row of the other family would be read with the wrong address length.
      if (ifa->ifa_family != family) return;
      base::Addr local, address;
      int len = static_cast<int>(IFA_PAYLOAD(&nh));
      for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL) local = addrFromBytes(family, RTA_DATA(a));
        if (a->rta_type == IFA_ADDRESS) address = addrFromBytes(family, RTA_DATA(a));
      }
      // IFA_ADDRESS is the far end on a point-to-point link; IFA_LOCAL is ours.
      base::Addr own = local.IsValid() ? local : address;
      if (auto p = prefixKeepingHost(own, ifa->ifa_prefixlen); p.IsValid()) out.push_back({ifa->ifa_index, p});
    });
    return err ? kErrorInvalidParameter : 0;
  }

  uint32_t CreateUnicastIpAddressEntry(const UnicastAddressRow& row) override {
    return changeAddr(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, row);
  }
  uint32_t DeleteUnicastIpAddressEntry(const UnicastAddressRow& row) override { return changeAddr(RTM_DELADDR, 0, row); }

  // The row is input and output: the caller sets interface_index and ipv6, and the rest is filled
  // in. On an error it is left unchanged.
  uint32_t GetIpInterfaceEntry(IpInterfaceRow& row) override {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(row.interface_index, name)) return kErrorNotFound;
    const std::filesystem::path v6 = std::filesystem::path("/proc/sys/net/ipv6/conf") / name;
    std::string mtu;
    if (row.ipv6) {
      // Any answer but "0" means that the interface has no usable IPv6, which is reported as a
      // missing row.
      if (linuxnet::ReadLine(v6 / "disable_ipv6") != "0") return kErrorNotFound;
      mtu = linuxnet::ReadLine(v6 / "mtu");
    } else {
      mtu = linuxnet::ReadLine(std::filesystem::path("/sys/class/net") / name / "mtu");
    }
    if (mtu.empty()) return kErrorNotFound;
    const uint32_t index = row.interface_index;
    const bool ipv6 = row.ipv6;
    // Clears what the caller left in the row, so an option absent from the registry gets the
    // default of IpInterfaceRow. The two input fields are saved first because this line wipes
    // them.
    row = IpInterfaceRow{};
    row.interface_index = index;
    row.ipv6 = ipv6;
    row.mtu = static_cast<uint32_t>(std::strtoul(mtu.c_str(), nullptr, 10));
    const std::string key = rowKey(row);
    // Both helpers leave the field alone when the registry has no such value.
    auto num = [&](std::string_view value, uint32_t& out) {
      if (auto v = reg_->GetString(key, value)) out = static_cast<uint32_t>(std::strtoul(v->c_str(), nullptr, 10));
    };
    auto flag = [&](std::string_view value, bool& out) {
      if (auto v = reg_->GetString(key, value)) out = *v == "1";
    };
    flag("RouterDiscovery", row.router_discovery);
    num("DadTransmits", row.dad_transmits);
    flag("ManagedAddressConfiguration", row.managed_address_configuration);
    flag("OtherStatefulConfiguration", row.other_stateful_configuration);
    flag("UseAutomaticMetric", row.use_automatic_metric);
    num("Metric", row.metric);
    return 0;
  }

  // Reading the current row first rejects a missing interface and shows whether the MTU differs;
  // an MTU of 0 means no change. The kernel comes before the registry, so a refused MTU leaves the
  // stored options as they were.
  uint32_t SetIpInterfaceEntry(const IpInterfaceRow& row) override {
    IpInterfaceRow now{.interface_index = row.interface_index, .ipv6 = row.ipv6};
    if (uint32_t code = GetIpInterfaceEntry(now)) return code;
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(row.interface_index, name)) return kErrorNotFound;
    if (row.mtu != 0 && row.mtu != now.mtu) {
      if (row.ipv6) {
        std::ofstream f(std::filesystem::path("/proc/sys/net/ipv6/conf") / name / "mtu");
        f << row.mtu;
        f.close();
        // The stream buffers the number, so a refusal by the kernel may show only when close
        // flushes it; the test has to come after that.
        if (!f) return kErrorInvalidParameter;
      } else {
        ifinfomsg ifi{};
        ifi.ifi_family = AF_UNSPEC;
        ifi.ifi_index = static_cast<int>(row.interface_index);
        // The IPv4 MTU is that of the link itself, so this request changes the device and not just
        // one protocol.
        linuxnet::Message m(RTM_NEWLINK, 0, &ifi, sizeof ifi);
        m.Attr32(IFLA_MTU, row.mtu);
        if (int e = m.Send()) return winCode(e);
      }
    }
    const std::string key = rowKey(row);
    if (reg_->CreateKey(key)) return kErrorAccessDenied;
    const std::pair<std::string_view, std::string> values[] = {
        {"RouterDiscovery", row.router_discovery ? "1" : "0"},
        {"DadTransmits", std::to_string(row.dad_transmits)},
        {"ManagedAddressConfiguration", row.managed_address_configuration ? "1" : "0"},
        {"OtherStatefulConfiguration", row.other_stateful_configuration ? "1" : "0"},
        {"UseAutomaticMetric", row.use_automatic_metric ? "1" : "0"},
        {"Metric", std::to_string(row.metric)},
    };
    for (const auto& [n, v] : values) {
      if (reg_->SetString(key, n, v)) return kErrorAccessDenied;
    }
    return 0;
  }

  uint32_t ConvertInterfaceLuidToGuid(uint64_t luid, std::string& guid) override {
    char name[IF_NAMESIZE] = {};
    // Here a LUID is simply the interface index. The range check must come before the cast, or
    // 0x100000001 would be cut to 1 and name another interface.
    if (luid > UINT32_MAX || !::if_indextoname(static_cast<uint32_t>(luid), name)) return kErrorNotFound;
    guid = GuidOfIndex(static_cast<uint32_t>(luid));
    return 0;
  }

 private:
  // Reading and writing share this key, so what SetIpInterfaceEntry stores is what
  // GetIpInterfaceEntry finds, with IPv4 and IPv6 apart.
  static std::string rowKey(const IpInterfaceRow& row) {
    return fmt::format("{}\\{}\\{}", kIpInterfaceKey, row.ipv6 ? "Tcpip6" : "Tcpip", GuidOfIndex(row.interface_index));
  }

  static uint32_t changeAddr(uint16_t type, uint16_t flags, const UnicastAddressRow& row) {
    if (!row.address.IsValid()) return kErrorInvalidParameter;
    // The zone is dropped because the interface is given by ifa_index.
    const base::Addr a = row.address.Addr().WithZone("");
    const bool v4 = a.Is4();
    ifaddrmsg ifa{};
    ifa.ifa_family = v4 ? AF_INET : AF_INET6;
    ifa.ifa_prefixlen = static_cast<uint8_t>(row.address.Bits());
    ifa.ifa_index = row.interface_index;
    // Without duplicate address detection a new IPv6 address is usable at once instead of staying
    // tentative for a while.
    ifa.ifa_flags = v4 ? 0 : IFA_F_NODAD;
    linuxnet::Message m(type, flags, &ifa, sizeof ifa);
    if (v4) {
      auto b = a.As4();
      // IPv4 tells the local address from the far end; sending the same value for both makes this
      // an ordinary address without a peer.
      m.Attr(IFA_LOCAL, b.data(), 4);
      m.Attr(IFA_ADDRESS, b.data(), 4);
    } else {
      auto b = a.As16();
      m.Attr(IFA_ADDRESS, b.data(), 16);
    }
    return winCode(m.Send());
  }

  static base::Prefix prefixKeepingHost(const base::Addr& a, int bits) {
    auto p = base::ParsePrefix(fmt::format("{}/{}", a.WithZone("").String(), bits));
    return p ? *p : base::Prefix();
  }

  static uint32_t change(uint16_t type, uint16_t flags, const ForwardRow& row) {
    const base::Addr& dst = row.destination.Addr();
    if (!row.destination.IsValid()) return kErrorInvalidParameter;
    const bool v4 = dst.Is4();
    rtmsg rt{};
    rt.rtm_family = v4 ? AF_INET : AF_INET6;
    rt.rtm_dst_len = static_cast<uint8_t>(row.destination.Bits());
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_type = RTN_UNICAST;
    // An unset next hop and the zero address both mean on-link, so rows from readRoute can be
    // passed back in.
    const bool gateway = row.next_hop.IsValid() && !row.next_hop.IsUnspecified();
    if (type == RTM_NEWROUTE) {
      rt.rtm_protocol = RTPROT_STATIC;
      // Link scope marks destinations reached directly, which lets the kernel accept them as
      // gateways of other routes.
      rt.rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    } else {
      // For an IPv4 delete this scope matches any scope, and the protocol left at zero matches any
      // protocol, so routes made by others can be removed too.
      rt.rtm_scope = RT_SCOPE_NOWHERE;
    }
    linuxnet::Message m(type, flags, &rt, sizeof rt);
    auto masked = row.destination.Masked().Addr();
    if (v4) {
      auto b = masked.As4();
      m.Attr(RTA_DST, b.data(), 4);
    } else {
      auto b = masked.As16();
      m.Attr(RTA_DST, b.data(), 16);
    }
    m.Attr32(RTA_OIF, row.interface_index);
    if (gateway) {
      if (v4) {
        auto b = row.next_hop.Unmap().As4();
        m.Attr(RTA_GATEWAY, b.data(), 4);
      } else {
        auto b = row.next_hop.As16();
        m.Attr(RTA_GATEWAY, b.data(), 16);
      }
    }
    // On a delete the metric helps to pick one of several routes with the same destination and
    // interface.
    m.Attr32(RTA_PRIORITY, row.metric);
    return winCode(m.Send());
  }

  std::shared_ptr<Registry> reg_;
};

}  // namespace

// The registry must not be null: the DNS and interface methods use it without a check.
std::shared_ptr<IPHelper> NewLinuxIPHelper(std::shared_ptr<Registry> registry) {
  return std::make_shared<linuxIPHelper>(std::move(registry));
}

}  // namespace ormel::platform
