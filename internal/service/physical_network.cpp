/*
 * Turns the platform's interface list into a yes/no answer or a comparable string. The lower-case
 * functions work on a list they are given; the capitalised ones read a fresh list per call. Both
 * share one interface filter, but only the online test weighs the kind of address.
 */
#include "internal/service/physical_network.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace ormel::service {
namespace {

bool physical(const platform::InterfaceAddress& a) {
  if (!a.up || a.loopback) return false;
  const std::string name = base::ToLowerASCII(a.name);
  // Matched anywhere in the name, so "tun0" and "My VPN 2" both drop out.
  for (const char* word : {"wintun", "ormel", "tun", "vpn"}) {
    if (name.find(word) != std::string::npos) return false;
  }
  return true;
}

bool linkLocalUnicast(const base::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    return b[0] == 169 && b[1] == 254;
  }
  const auto b = a.As16();
  // The mask keeps the top two bits, so fe80 through febf match and fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

bool physicalNetworkOnline(const std::vector<platform::InterfaceAddress>& list) {
  for (const auto& a : list) {
    if (!physical(a) || !a.address.IsValid()) continue;
    const base::Addr addr = a.address.Addr().Unmap();
    if (!addr.IsLoopback() && !linkLocalUnicast(addr) && !addr.IsUnspecified()) return true;
  }
  return false;
}

std::string physicalNetworkFingerprint(const std::vector<platform::InterfaceAddress>& list) {
  std::vector<std::string> parts;
  for (const auto& a : list) {
    if (!physical(a) || !a.address.IsValid()) continue;
    parts.push_back(fmt::format("{}:{}", a.name, a.address.String()));
  }
  // Without the sort, the same addresses listed in another order would read as a changed network.
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, "|"));
}

bool PhysicalNetworkOnline() {
  auto list = platform::ReadInterfaceAddresses();
  return list && physicalNetworkOnline(*list);
}

std::string PhysicalNetworkID() {
  auto list = platform::ReadInterfaceAddresses();
  return list ? physicalNetworkFingerprint(*list) : std::string();
}

}  // namespace ormel::service
