#pragma once
// Hands a new adapter its configuration: the driver block (interface, peer, allowed
// addresses), then per family (IPv4, then IPv6) its routes, addresses, interface row and DNS
// servers, then the adapter state up.
//
// Errors: ErrInvalidKey, "wireguard endpoint: %w", "set wireguard configuration: %w",
// "set wireguard routes: %w", "set wireguard addresses: %w", "read wireguard interface: %w"
// (IPv4 only: an IPv6 row that cannot be read ends that family quietly), "set wireguard
// interface metric: %w", "set wireguard dns: %w", "bring wireguard adapter up: %w".

#include "internal/base/errors.h"
#include "internal/config/wireguard.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/wireguard.h"
#include "internal/service/wgengine/config.h"

namespace ormel::service::wgengine {

// The driver block of a record and its resolved endpoint.
base::Result<platform::WireGuardInterfaceBlock> driverBlock(const config::WireGuardTunnelConfig& c,
                                                            const Endpoint& endpoint);

base::Error configure(platform::WireGuardAdapter& adapter, platform::IPHelper& ip,
                      const config::WireGuardTunnelConfig& c, const Endpoint& endpoint);

// One family of the adapter. The IP helper here names interfaces by index, and the driver's
// LUID is that index.
base::Error configureFamily(platform::IPHelper& ip, uint64_t luid, bool ipv6, const config::WireGuardTunnelConfig& c);

}  // namespace ormel::service::wgengine
