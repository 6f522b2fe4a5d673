#pragma once
// Local network discovery: which networks and names count as the machine's own while LAN
// access is allowed. The on-link prefixes of the physical adapters that are up, and the DNS
// search suffixes (the machine's search list, or the one set by policy, then every adapter's
// own suffix). Both the service and the desktop program run this; neither operation fails
// its caller: a failure is one line in the forwarder log and less data.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"

namespace ormel::service::network::localnet {

inline constexpr std::string_view kTcpipParametersKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr std::string_view kDNSClientPolicyKey = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr std::string_view kSearchListValue = "SearchList";
inline constexpr uint32_t kAdapterQueryBuffer = 16384;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;

struct Discovery {
  std::shared_ptr<platform::IPHelper> iphelper;
  std::shared_ptr<platform::Registry> registry;
  // Appends one line to the forwarder log; empty: failures go unrecorded.
  std::function<void(std::string_view)> log;
};

// "address/length" texts (IPv4 dotted, IPv6 canonical without zone), host bits kept; empty
// when the adapter query fails.
std::vector<std::string> LocalNetworkPrefixes(const Discovery& d);
std::vector<std::string> LocalDNSSearchDomains(const Discovery& d);

// One adapter as the system reports it.
struct localAdapterInfo {
  std::string name;
  bool up = false;
  // Known only where prefixes were asked for; false otherwise.
  bool hardware = false;
  bool loopback = false;
  // Collected only for eligible hardware adapters.
  std::vector<base::Prefix> prefixes;
  std::string dnsSuffix;
};

std::vector<std::string> localNetworkPrefixesForAdapters(const std::vector<localAdapterInfo>& adapters);
std::vector<std::string> localDNSSearchDomainsForAdapters(const std::vector<std::string>& global,
                                                          const std::vector<localAdapterInfo>& adapters);
// The policy list when present (even when empty), else the TCP/IP one, split at ",",
// trimmed, empty entries dropped.
std::vector<std::string> globalDNSSearchList(std::string_view tcpip, std::string_view policy, bool policy_present);
// The "SearchList" value of the key, and whether it could be read.
std::pair<std::string, bool> readDNSSearchList(platform::Registry& registry, std::string_view key);
// Errors: "GetAdaptersAddresses: %w", "adapter query buffer changed repeatedly".
base::Result<std::vector<localAdapterInfo>> nativeLocalAdapters(platform::IPHelper& ip, bool prefixes);
using InterfaceRowReader = std::function<uint32_t(uint32_t index, platform::InterfaceRow& row)>;
std::vector<localAdapterInfo> localAdaptersFromNative(const std::vector<platform::AdapterAddresses>& list,
                                                      bool prefixes, const InterfaceRowReader& readRow);

}  // namespace ormel::service::network::localnet
