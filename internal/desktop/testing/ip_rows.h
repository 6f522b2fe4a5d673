#pragma once
// Rows of the IP helper's tables for the fakes of tests: a default IPv4 route and an adapter
// with one unicast address.

#include <cstdint>

#include "internal/base/netaddr.h"
#include "internal/platform/iphelper.h"

namespace ormel::desktop::testing {

inline platform::ForwardRow DefaultRoute(uint32_t index, const char* nextHop, uint32_t metric) {
  platform::ForwardRow r;
  r.interface_index = index;
  r.destination = *base::ParsePrefix("0.0.0.0/0");
  r.next_hop = *base::ParseAddr(nextHop);
  r.metric = metric;
  return r;
}

// address with its prefix length ("192.168.1.23/24").
inline platform::AdapterAddresses Adapter(uint32_t index, const char* name, const char* address) {
  platform::AdapterAddresses a;
  a.friendly_name = name;
  a.ipv4_index = index;
  a.unicast = {*base::ParsePrefix(address)};
  return a;
}

}  // namespace ormel::desktop::testing
