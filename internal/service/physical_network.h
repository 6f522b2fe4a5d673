#pragma once
// The machine's physical network as the keep-connected monitor sees it: whether it is online
// and a fingerprint that changes when its interfaces or addresses do. Both consider only the
// interfaces that are up, not loopback, and whose lower-cased name holds none of "wintun",
// "ormel", "tun" and "vpn" (the tunnel's own adapters and other VPNs' do not count).

#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/platform/interfaces.h"

namespace ormel::service {

// True when a physical interface has an address that is neither loopback, link-local
// unicast nor unspecified.
bool physicalNetworkOnline(const std::vector<platform::InterfaceAddress>& list);
// "<name>:<address>" of every address of every physical interface, sorted and joined by "|".
std::string physicalNetworkFingerprint(const std::vector<platform::InterfaceAddress>& list);

// The same over the machine's interfaces: offline, and an empty fingerprint, when they
// cannot be read.
bool PhysicalNetworkOnline();
std::string PhysicalNetworkID();

}  // namespace ormel::service
