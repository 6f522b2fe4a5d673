#pragma once
// Refusing to connect beside another VPN: an adapter that is up, looks like a tunnel and holds
// the IPv4 default route (or both of its halves) is another VPN. Our own adapters never count.
//
// The detection never blocks a connect because of its own trouble: a failed system query, a
// buffer that keeps growing or a cancelled context all answer no.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/platform/iphelper.h"

namespace ormel::desktop::recovery {

struct OtherVPNAdapter {
  uint32_t index = 0;
  std::string name;
  std::string description;
  uint32_t ifType = 0;
  bool up = false;
};

struct OtherVPNRoute {
  uint32_t index = 0;
  base::Prefix prefix;  // invalid when the table gave a length above 32
};

// The adapter list's first buffer, and the largest one the system may ask for.
inline constexpr uint32_t kOtherVPNAdapterBuffer = 16384;
inline constexpr uint32_t kOtherVPNAdapterBufferLimit = 16 * 1024 * 1024;
inline constexpr int kOtherVPNAdapterCalls = 3;

// The adapter looks like a tunnel; up plays no part (callers filter on it).
bool isTunnelLikeAdapter(uint32_t index, std::string_view name, std::string_view description, uint32_t ifType,
                         bool up);
bool otherVPNHoldsDefaultRoute(const std::vector<OtherVPNAdapter>& adapters, const std::vector<OtherVPNRoute>& routes);
// The system check over the IP helper: one route-table read, at most three adapter-list reads.
bool detectOtherVPN(const base::Context& ctx, platform::IPHelper& ip);

// The one error every refused connect answers: kind "probe_failed" with otherVpn.
const base::Error& otherVPNConflictError();

}  // namespace ormel::desktop::recovery
