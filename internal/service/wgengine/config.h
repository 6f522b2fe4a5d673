#pragma once
// What the WireGuard engine reads: the tunnel record sent by the desktop program, its keys and
// the peer's endpoint resolved to one address.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/pinning.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/config/wireguard.h"
#include "internal/platform/wireguard.h"

namespace ormel::service::wgengine {

inline constexpr base::Duration kResolveTimeout = std::chrono::seconds(5);

inline const base::Error ErrConfigNotJSON = base::errors::New("wireguard config is not valid json");
inline const base::Error ErrInvalidKey = base::errors::New("invalid wireguard key");

// The record of the JSON text, validated: "wireguard config is not valid json" when it does
// not parse; otherwise the record's first failing check.
base::Result<config::WireGuardTunnelConfig> DecodeConfig(std::string_view json);

// A key as standard Base64 with padding for exactly 32 bytes, taken as it stands (blanks
// around it make it invalid): ErrInvalidKey otherwise.
base::Result<platform::WireGuardKey> decodeKey(std::string_view text);

struct Endpoint {
  base::Addr addr;  // IPv4 whenever the answer is IPv4 or IPv4-mapped
  uint16_t port = 0;
};

// "host:port": an IP literal taken as it stands, a name looked up for both families under
// ctx limited to 5 s, the first IPv4 answer preferred. Errors: "wireguard endpoint must be
// host:port", "wireguard endpoint port out of range", "resolve wireguard endpoint: %w".
base::Result<Endpoint> resolveEndpoint(const base::Context& ctx, std::string_view endpoint,
                                       const api::HostResolver& resolver, const base::Clock& clock);

}  // namespace ormel::service::wgengine
