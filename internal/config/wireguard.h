#pragma once
// The WireGuard tunnel record: the whole contract between the desktop program and the service
// for a WireGuard tunnel, built from the backend's WireGuard parameters (separate fields or
// wg-quick text) and validated on both sides. Its private and preshared keys never appear in
// its text form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/api/server_info.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/netaddr.h"

namespace ormel::config {

inline constexpr int64_t kDefaultWireGuardMTU = 1280;

struct WireGuardPeer {
  std::string PublicKey{};
  std::string PresharedKey{};
  std::string Endpoint{};  // "host:port", an IPv6 literal in square brackets
  std::vector<base::Prefix> AllowedIPs{};
  int64_t PersistentKeepalive = 0;  // seconds; 0 is off

  friend bool operator==(const WireGuardPeer&, const WireGuardPeer&) = default;
};

struct WireGuardTunnelConfig {
  std::string PrivateKey{};
  std::vector<base::Prefix> Addresses{};
  std::vector<base::Addr> DNS{};
  int64_t MTU = 0;
  WireGuardPeer Peer{};

  // The first failing check, in a fixed order (keys, addresses, allowed prefixes, MTU,
  // keepalive, endpoint).
  base::Error Validate() const;
  // True when an allowed prefix is the IPv4 default route.
  bool FullTunnel() const;
  // One line for logs; never shows either secret key.
  std::string String() const;

  friend bool operator==(const WireGuardTunnelConfig&, const WireGuardTunnelConfig&) = default;
};

// The validated tunnel record of a WireGuard server; no record on any error, a failed
// validation included, so nothing half-built can be sent on.
base::Result<WireGuardTunnelConfig> WireGuardFromServerInfo(const api::ServerInfo& server);

// The record from the separate fields (each trimmed); allowed addresses default to everything.
base::Result<WireGuardTunnelConfig> wireGuardFromFields(const api::WireGuardConfig& fields);

// The record from wg-quick text: one [Interface] and exactly one [Peer] section. No default but
// the MTU: the caller fills the endpoint and Validate catches the rest.
base::Result<WireGuardTunnelConfig> ParseWGQuick(std::string_view text);

// A key of standard Base64 with padding for exactly 32 bytes (trimmed first); "" passes only
// when optional.
base::Error validateWireGuardKey(std::string_view key, bool optional);

// Comma-separated prefixes; bare addresses become single-address prefixes when allowed.
base::Result<std::vector<base::Prefix>> parsePrefixList(std::string_view text, bool allowBare);
// Comma-separated addresses; "" gives none.
base::Result<std::vector<base::Addr>> parseAddrList(std::string_view text);
// The first text that is non-empty after trimming, trimmed; "" when none.
std::string firstNonEmpty(const std::vector<std::string_view>& values);

// The JSON form ("private_key", "addresses", "dns", "mtu", "peer") that travels to the service.
std::string EncodeWireGuardConfig(const WireGuardTunnelConfig& c);
void to_json(base::OrderedJson& j, const WireGuardPeer& p);
void to_json(base::OrderedJson& j, const WireGuardTunnelConfig& c);
base::Error DecodeJson(const base::Json& v, WireGuardPeer& out, std::string_view path);
base::Error DecodeJson(const base::Json& v, WireGuardTunnelConfig& out, std::string_view path);

}  // namespace ormel::config

template <>
struct fmt::formatter<ormel::config::WireGuardTunnelConfig> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ormel::config::WireGuardTunnelConfig& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
