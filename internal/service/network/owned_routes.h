#pragma once
// The routes the service created, recorded under its own registry key so that exactly those
// are removed, even after a crash; the native forms of the three clean-up stages (owned
// routes, name-resolution-policy rules, TUN DNS servers); the native route repair; and the
// adapter's route-ownership flag.
//
// Record: HKLM\Software\Koravi VPN\Network value CreatedRoutes, a JSON array of
// {"DestinationPrefix":..,"InterfaceIndex":..,"NextHop":..} (a single object is read as one
// entry; empty or absent means none). Native failures that leave the work to the script are
// wrapped around ErrNativeCleanupUnsupported.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/platform/iphelper.h"
#include "internal/service/network/env.h"

namespace ormel::service::network {

inline const base::Error ErrNativeCleanupUnsupported = base::errors::New("native cleanup unsupported");
inline const base::Error ErrOwnedRoutesRemain = base::errors::New("Failed to remove owned VPN routes");

struct routeKey {
  base::Prefix prefix;  // masked
  uint32_t index = 0;
  base::Addr nextHop;   // normalised
  friend bool operator==(const routeKey&, const routeKey&) = default;
};
bool operator<(const routeKey& a, const routeKey& b);

struct ownedRoute {
  std::string raw;  // the entry's compact JSON, written back unchanged
  base::Prefix prefix;
  uint32_t index = 0;
  base::Addr nextHop;
  bool valid = false;
  routeKey key() const { return {prefix, index, nextHop}; }
};

struct systemRoute {
  size_t id = 0;  // position in the table read
  base::Prefix prefix;
  uint32_t index = 0;
  base::Addr nextHop;
  uint32_t metric = 0;
  routeKey key() const { return {prefix, index, nextHop}; }
};

struct repairInterface {
  bool up = false;
  bool hardware = false;
  uint32_t metric4 = 0;
  uint32_t metric6 = 0;
  uint32_t metric(bool v6) const { return v6 ? metric6 : metric4; }
};

// A zone dropped, an IPv4-mapped address as IPv4.
base::Addr normalizeRouteAddr(const base::Addr& a);
// A decimal integer from 1 to 2,147,483,647 in the JSON text (a JSON string holding one too).
std::optional<uint32_t> ownedRouteIndex(std::string_view json_text);

base::Result<std::vector<ownedRoute>> parseOwnedRoutes(std::string_view text);
std::string encodeOwnedRoutes(const std::vector<ownedRoute>& routes);
// The owned routes that remain: invalid ones, and those whose deletion failed. Only system
// routes of metric exactly 1 on an interface other than 0 are deleted.
std::vector<ownedRoute> removeOwnedRoutes(const std::vector<ownedRoute>& owned, const std::vector<systemRoute>& system,
                                          const std::function<base::Error(const systemRoute&)>& del);
ownedRoute ownedRouteJSON(const routeKey& key);
std::vector<ownedRoute> appendOwnedRoutes(std::vector<ownedRoute> owned, const std::vector<routeKey>& keys);

struct systemRouteTable {
  std::vector<platform::ForwardRow> rows;
  std::vector<systemRoute> routes;
};
base::Result<systemRouteTable> readSystemRouteTable(const Env& env);

// The "routes", "nrpt" and "dns" stages.
base::Error cleanupOwnedRoutesNative(const Env& env, const base::Context& ctx);
base::Error cleanupNRPTNative(const Env& env, const base::Context& ctx);
base::Error cleanupTunDNSNative(const Env& env, const base::Context& ctx);

struct adapterLookup {
  bool found = false;
  std::string guid;
};
base::Result<adapterLookup> adapterGUIDByName(const Env& env, std::string_view name);

// The TUN interface index (0 when absent) and the interfaces by index.
struct repairInterfaces {
  uint32_t tun_index = 0;
  std::map<uint32_t, repairInterface> interfaces;
};
base::Result<repairInterfaces> readRepairInterfaces(const Env& env);
// Host routes of the bypass addresses through the best physical default route of their
// family, then the four half-default routes on the TUN interface; only what is missing.
base::Result<std::vector<routeKey>> planRouteRepair(const std::vector<systemRoute>& system,
                                                    const std::map<uint32_t, repairInterface>& interfaces,
                                                    uint32_t tun_index, const std::vector<std::string>& bypass);
base::Error createSystemRoute(const Env& env, const routeKey& key);
base::Error recordOwnedRoutes(const Env& env, const std::vector<routeKey>& keys);

struct repairResult {
  int added = 0;
  base::Error err;
};
repairResult repairRoutesNative(const Env& env, const base::Context& ctx, const std::vector<std::string>& bypass);

// Whether the routes the adapter may have created are known to be cleaned up; not clean at
// first. Guarded by the adapter's lock.
class routeOwnership {
 public:
  using Observe = std::function<void(std::string_view stage, std::string_view phase)>;
  base::Error prepareStart(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& cleanup,
                           const Observe& observe);
  void configuring() { clean_ = false; }
  void cleaned(const base::Error& err) { clean_ = !err; }
  bool stopCleanup(bool forwarder_running) const { return !clean_ || forwarder_running; }
  bool clean() const { return clean_; }

 private:
  bool clean_ = false;
};

}  // namespace ormel::service::network
