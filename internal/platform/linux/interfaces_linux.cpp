// The Linux form of the interface reader (see interfaces.h).

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/interfaces.h"
#include "internal/platform/linux/netlink_linux.h"

namespace ormel::platform {
namespace {

int prefixLen(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += __builtin_popcount(b[i]);
  return bits;
}

// Null and families other than IP, such as the packet entries getifaddrs also lists, give an
// invalid Addr. The scope id of an IPv6 address is not carried over.
base::Addr addrOf(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return base::Addr::From4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return base::Addr::From16(b);
  }
  return {};
}

// PrefixFrom clears nothing, so the host bits stay as the interface carries them.
base::Prefix prefixOf(const ifaddrs& a) {
  const base::Addr addr = addrOf(a.ifa_addr);
  const int bits = prefixLen(a.ifa_netmask);
  if (!addr.IsValid() || bits < 0) return {};
  return base::PrefixFrom(addr, bits);
}

}  // namespace

// Gives one entry per address, not per interface: a name with two addresses appears twice, and an
// entry without an IP address stays in the list with an invalid prefix.
base::Result<std::vector<InterfaceAddress>> ReadInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // The IP helper answers with a code made from errno.
    const int e = errno;
    // Building the error may change errno, so it is put back afterwards for the caller that reads
    // it, GetAdaptersAddresses in the IP helper.
    base::Error err = linuxnet::SysError("getifaddrs", e);
    errno = e;
    return base::Fail(err);
  }
  std::vector<InterfaceAddress> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    InterfaceAddress e;
    e.name = a->ifa_name;
    e.up = (a->ifa_flags & IFF_UP) != 0;
    e.running = (a->ifa_flags & IFF_RUNNING) != 0;
    e.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    e.address = prefixOf(*a);
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace ormel::platform
