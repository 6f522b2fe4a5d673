#pragma once
// The step between the user's choice of a node and the request that asks the service to start
// a tunnel: the server's current connection settings are fetched, turned into the proxy-core
// document (with the user's routing) or the WireGuard record, and the connect report is
// filled. It also builds a fresh routing section for a tunnel that is already running.
//
// A plain value: the With* operations return changed copies. No state is kept between calls,
// so every preparation reads the routing switch, the preferences and the templates afresh.
// No locks: it is as thread-safe as its providers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/records_connection.h"
#include "internal/api/server_info.h"
#include "internal/api/service_servers.h"
#include "internal/app/routing_manager.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/config/proxycore.h"
#include "internal/routing/rules.h"

namespace ormel::app {

using DeviceIDProvider = api::DeviceIDProvider;
using DeviceNameProvider = std::function<std::string()>;
// Whether the user's routing preferences apply; absent counts as false.
using RoutingSwitch = std::function<bool()>;

inline constexpr std::string_view kConnectProduct = "ormel";
inline constexpr std::string_view kConnectPlatform = "windows";
inline constexpr std::string_view kFallbackDeviceName = "Windows PC";

struct ConnectionPreparation {
  api::ServerInfo Server{};             // as the backend returned it
  std::string ProxyCoreConfig{};        // VLESS servers; empty for WireGuard
  std::string WireGuardConfig{};        // WireGuard servers; empty for VLESS
  api::ConnectRequest Connect{};        // the connect report, with an empty request id
  std::optional<base::Json> RoutingConfig{};       // the section the document was built with
  routing::RoutingPreferences RoutingPreferences{};  // effective; empty for WireGuard
};

// A proxy-core document with the routing it was built from.
struct PreparedRouting {
  std::string Document{};
  base::Json Config{};
  routing::RoutingPreferences Preferences{};
};

class ConnectionPreparer {
 public:
  ConnectionPreparer(api::ServerService serverService, RoutingManager routingManager,
                     DeviceIDProvider deviceIDProvider, std::string appVersion, DeviceNameProvider deviceNameProvider);

  ConnectionPreparer WithProxyCoreBuilder(config::ProxyCoreBuilder builder) const;
  ConnectionPreparer WithRoutingEnabled(RoutingSwitch enabled) const;

  base::Result<ConnectionPreparation> Prepare(const base::Context& ctx, std::string_view nodeID) const;
  // For a server record the caller already holds: fetches nothing.
  base::Result<PreparedRouting> PrepareRouting(const base::Context& ctx, const api::ServerInfo& server) const;
  // The section an UpdateRouting request sends for a running tunnel, without LAN rules.
  base::Result<RoutingSelection> RoutingCandidate(const base::Context& ctx) const;

  base::Result<PreparedRouting> prepareRouting(const base::Context& ctx,
                                               const config::ProxyCoreConnectionConfig& conn) const;
  // "" and no error when there is no provider.
  base::Result<std::string> deviceID(const base::Context& ctx) const;

 private:
  api::ServerService serverService_;
  RoutingManager routingManager_;
  DeviceIDProvider deviceIDProvider_;
  std::string appVersion_;
  DeviceNameProvider deviceNameProvider_;
  config::ProxyCoreBuilder proxyCoreBuilder_{};
  RoutingSwitch routingEnabled_{};
};

// The preparer of the desktop program: defaultDeviceName names the device.
ConnectionPreparer NewConnectionPreparer(api::ServerService serverService, RoutingManager routingManager,
                                         DeviceIDProvider deviceIDProvider, std::string appVersion);

// The computer's host name, or "Windows PC" when it cannot be read or is empty.
std::string defaultDeviceName();
std::string deviceNameFromHostName(const base::Result<std::string>& hostName);

}  // namespace ormel::app
