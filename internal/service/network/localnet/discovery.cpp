/*
 * Reduces the adapter table and the registry search lists to two lists of text: on-link prefixes
 * and DNS search domains. nativeLocalAdapters queries the system, localAdaptersFromNative turns
 * the answer into localAdapterInfo records, and the two ForAdapters functions filter those without
 * touching the system. The prefixes flag decides how much is read: hardware and prefixes are
 * filled in only when it is true, so a list made with false is of use only for the search domains.
 */
#include "internal/service/network/localnet/discovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/winerror.h"
#include "internal/service/network/env.h"

namespace ormel::service::network::localnet {

namespace errors = base::errors;
using base::Result;

namespace {

bool isTunAdapter(std::string_view name) { return base::ToLowerASCII(name) == base::ToLowerASCII(kTunAdapterName); }

void logLine(const Discovery& d, std::string_view text) {
  if (d.log) d.log(text);
}

}  // namespace

std::vector<std::string> localNetworkPrefixesForAdapters(const std::vector<localAdapterInfo>& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) {
    if (!a.up || !a.hardware || a.loopback || isTunAdapter(a.name)) continue;
    for (const auto& p : a.prefixes) {
      // The address is checked as well as the adapter, since a hardware adapter that is up can
      // also carry a loopback address.
      if (!p.IsValid() || p.Addr().IsLoopback()) continue;
      out.push_back(fmt::format("{}/{}", p.Addr().WithZone("").String(), p.Bits()));
    }
  }
  return out;
}

std::vector<std::string> localDNSSearchDomainsForAdapters(const std::vector<std::string>& global,
                                                          const std::vector<localAdapterInfo>& adapters) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    // The first place wins, which keeps global entries ahead of adapter suffixes. The comparison
    // is exact, so names that differ only in letter case both stay.
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) return;
    out.push_back(std::move(s));
  };
  for (const auto& g : global) add(g);
  for (const auto& a : adapters) {
    // Adapters that are down count here, unlike for the prefixes. A suffix that is blank after
    // trimming is dropped by add.
    if (!isTunAdapter(a.name)) add(base::TrimSpace(a.dnsSuffix));
  }
  return out;
}

std::vector<std::string> globalDNSSearchList(std::string_view tcpip, std::string_view policy, bool policy_present) {
  std::vector<std::string> out;
  for (const auto& entry : base::Split(policy_present ? policy : tcpip, ",")) {
    std::string t = base::TrimSpace(entry);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::pair<std::string, bool> readDNSSearchList(platform::Registry& registry, std::string_view key) {
  // Absent and unreadable mean the same: no list from there.
  auto v = registry.GetString(key, kSearchListValue);
  if (!v) return {"", false};
  return {*v, true};
}

std::vector<localAdapterInfo> localAdaptersFromNative(const std::vector<platform::AdapterAddresses>& list, bool prefixes,
                                                      const InterfaceRowReader& readRow) {
  std::vector<localAdapterInfo> out;
  for (const auto& n : list) {
    localAdapterInfo a;
    a.name = n.friendly_name;
    a.dnsSuffix = n.dns_suffix;
    a.loopback = n.if_type == kIfTypeSoftwareLoopback;
    a.up = n.oper_status == platform::kIfOperStatusUp;
    if (prefixes && a.up && !a.loopback && !isTunAdapter(a.name)) {
      platform::InterfaceRow row;
      // The IPv4 index is 0 on an adapter without IPv4; the IPv6 index then names the interface.
      const uint32_t index = n.ipv4_index ? n.ipv4_index : n.ipv6_index;
      // An empty reader or a failed read leaves hardware false: the adapter stays in the list but
      // brings no prefixes.
      a.hardware = readRow && readRow(index, row) == 0 && row.hardware_interface;
      if (a.hardware) {
        for (const auto& p : n.unicast) {
          if (p.IsValid()) a.prefixes.push_back(p);
        }
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<localAdapterInfo>> nativeLocalAdapters(platform::IPHelper& ip, bool prefixes) {
  const uint32_t flags = prefixes ? platform::kGaaAdaptersWithPrefixes : platform::kGaaAdaptersNoUnicast;
  uint32_t size = kAdapterQueryBuffer;
  std::vector<platform::AdapterAddresses> list;
  for (int query = 0;; query++) {
    // Two overflows still leave a third query; after a third overflow the loop gives up here
    // instead of retrying for ever.
    if (query == 3) return base::Fail(errors::New("adapter query buffer changed repeatedly"));
    uint32_t code = ip.GetAdaptersAddresses(flags, size, list);
    if (code == platform::kErrorBufferOverflow) continue;
    // No data means no adapters, which is a success with an empty list, so callers log nothing.
    if (code == platform::kErrorNoData) return std::vector<localAdapterInfo>{};
    if (code != 0) return base::Fail(errors::Errorf("GetAdaptersAddresses: {}", platform::WinErrorOf(code)));
    break;
  }
  return localAdaptersFromNative(list, prefixes, [&](uint32_t index, platform::InterfaceRow& row) {
    return ip.GetIfEntry2Ex(index, row);
  });
}

std::vector<std::string> LocalNetworkPrefixes(const Discovery& d) {
  auto adapters = nativeLocalAdapters(*d.iphelper, true);
  if (!adapters) {
    logLine(d, "local network prefix query failed: " + adapters.error().Message());
    return {};
  }
  return localNetworkPrefixesForAdapters(*adapters);
}

std::vector<std::string> LocalDNSSearchDomains(const Discovery& d) {
  auto [tcpip, tcpip_ok] = readDNSSearchList(*d.registry, kTcpipParametersKey);
  auto [policy, policy_ok] = readDNSSearchList(*d.registry, kDNSClientPolicyKey);
  // policy_ok has to travel beside the text, because an empty policy value still hides the TCP/IP
  // list and an absent one does not.
  auto global = globalDNSSearchList(tcpip_ok ? tcpip : "", policy, policy_ok);
  auto adapters = nativeLocalAdapters(*d.iphelper, false);
  if (!adapters) {
    logLine(d, "local DNS adapter query failed: " + adapters.error().Message());
    // The registry entries are still worth returning, so an empty list replaces the error; the
    // dereference below needs a value.
    adapters = std::vector<localAdapterInfo>{};
  }
  return localDNSSearchDomainsForAdapters(global, *adapters);
}

}  // namespace ormel::service::network::localnet
