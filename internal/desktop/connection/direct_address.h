#pragma once
// The address the proxy core's "direct" outbound binds to: the IPv4 address of the physical
// adapter that carries the machine's best default route, so that what the routing sends direct
// leaves through the real network instead of looping back into the tunnel adapter. Best
// effort: every failure gives empty text, and the document then has no sendThrough.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/api/client.h"
#include "internal/base/context.h"
#include "internal/platform/iphelper.h"

namespace ormel::desktop::connection {

// The adapter buffer's first size, and the largest size an overflow answer may ask for.
inline constexpr uint32_t kDirectAdapterBuffer = 16u << 10;
inline constexpr uint32_t kDirectAdapterBufferMax = 16u << 20;
inline constexpr int kDirectAdapterCalls = 3;

struct DirectIPv4Route {
  uint32_t index = 0;
  uint32_t metric = 0;
  bool gateway = false;  // the next hop is a real address, not 0.0.0.0
};

struct DirectIPv4Adapter {
  uint32_t index = 0;
  std::string name;  // the friendly name
  uint32_t metric = 0;
  std::vector<std::string> addresses;  // unicast, in the system's order; "" for one with no text
};

std::vector<DirectIPv4Adapter> directIPv4AdaptersFromNative(const std::vector<platform::AdapterAddresses>& native);
// The best route (lowest route metric, then adapter metric, then table order) through a known
// adapter other than the tunnel's, with a gateway; its adapter's first plain IPv4 address that
// is not link-local. Empty when there is none.
std::string directIPv4Source(const std::vector<DirectIPv4Route>& routes, const std::vector<DirectIPv4Adapter>& adapters);
// One forwarding-table read and at most three adapter reads; empty on any failure or once ctx
// has ended (then without a platform call).
std::string directSendThroughAddress(const base::Context& ctx, platform::IPHelper& ip);

// Called right before each start request is sent: the backend client resolves and pins its
// own hosts while the system's DNS still answers normally. Replaceable (tests).
extern std::function<void(const base::Context&, api::Client&)> prepareControlPlaneDNS;

}  // namespace ormel::desktop::connection
