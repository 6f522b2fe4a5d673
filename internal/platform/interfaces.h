#pragma once
// The machine's network interfaces as the system lists them: every interface with its flags
// and each of its addresses. The network status, the IP helper and the service's physical-
// network test all read interfaces through this one reader.
//
// Windows meaning: the adapters of GetAdaptersAddresses with their unicast addresses and
// operational status. Linux form (linux/interfaces_linux.cpp): getifaddrs.

#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/netaddr.h"

namespace ormel::platform {

struct InterfaceAddress {
  std::string name;
  bool up = false;       // administratively up
  bool running = false;  // operationally up
  bool loopback = false;
  // The address with its on-link prefix length, host bits kept; invalid for an entry that
  // carries none (a link without addresses, or another family).
  base::Prefix address;
};

// One entry per interface and address, in the system's order; an interface without
// addresses appears once, with an invalid address. An error when the list cannot be read.
base::Result<std::vector<InterfaceAddress>> ReadInterfaceAddresses();

}  // namespace ormel::platform
