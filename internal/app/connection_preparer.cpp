/*
 * Turns a node ID into what a connection needs: the fetched server, either a WireGuard document or
 * a proxy core document with its routing, and the connect request that describes this device.
 * Prepare fetches the server and chooses the branch; the proxy branch gets its routing from
 * RoutingCandidate and hands it to the builder together with the server's settings. Failures come
 * back as a Result, and the first one ends the preparation.
 */
#include "internal/app/connection_preparer.h"

#include "internal/config/wireguard.h"
#include "internal/platform/host.h"
#include "internal/routing/policy.h"

namespace ormel::app {

namespace errors = base::errors;
using base::Result;

ConnectionPreparer::ConnectionPreparer(api::ServerService serverService, RoutingManager routingManager,
                                       DeviceIDProvider deviceIDProvider, std::string appVersion,
                                       DeviceNameProvider deviceNameProvider)
    : serverService_(std::move(serverService)),
      routingManager_(std::move(routingManager)),
      deviceIDProvider_(std::move(deviceIDProvider)),
      appVersion_(std::move(appVersion)),
      deviceNameProvider_(std::move(deviceNameProvider)) {}

ConnectionPreparer NewConnectionPreparer(api::ServerService serverService, RoutingManager routingManager,
                                         DeviceIDProvider deviceIDProvider, std::string appVersion) {
  return ConnectionPreparer(std::move(serverService), std::move(routingManager), std::move(deviceIDProvider),
                            std::move(appVersion), defaultDeviceName);
}

// The change is made to a copy, so the preparer it is called on keeps its own builder.
ConnectionPreparer ConnectionPreparer::WithProxyCoreBuilder(config::ProxyCoreBuilder builder) const {
  ConnectionPreparer out = *this;
  out.proxyCoreBuilder_ = std::move(builder);
  return out;
}

ConnectionPreparer ConnectionPreparer::WithRoutingEnabled(RoutingSwitch enabled) const {
  ConnectionPreparer out = *this;
  out.routingEnabled_ = std::move(enabled);
  return out;
}

Result<std::string> ConnectionPreparer::deviceID(const base::Context& ctx) const {
  // Having no provider is not an error: the request then carries an empty device ID.
  if (!deviceIDProvider_) return std::string();
  return deviceIDProvider_(ctx);
}

// With the switch missing or off, routing is global, yet the stored preferences are still loaded
// so that their other fields carry over. Mode is overwritten in the returned value and an empty
// template ID gets the default; a failed load is an error even here.
Result<RoutingSelection> ConnectionPreparer::RoutingCandidate(const base::Context& ctx) const {
  if (routingEnabled_ && routingEnabled_()) return routingManager_.BuildConfigWithPreferences(ctx);
  auto stored = routingManager_.loadPreferences(ctx);
  if (!stored) return base::Fail(stored.error());
  routing::ConfigBuilder global{.Mode = std::string(routing::ModeGlobal)};
  routing::RoutingPreferences prefs = std::move(*stored);
  prefs.Mode = std::string(routing::ModeGlobal);
  if (prefs.SelectedTemplateID.empty()) prefs.SelectedTemplateID = std::string(routing::DefaultTemplateID);
  return RoutingSelection{global.Build(), std::move(prefs)};
}

Result<PreparedRouting> ConnectionPreparer::prepareRouting(const base::Context& ctx,
                                                           const config::ProxyCoreConnectionConfig& conn) const {
  auto candidate = RoutingCandidate(ctx);
  if (!candidate) return base::Fail(candidate.error());
  auto doc = proxyCoreBuilder_.Build(conn, candidate->Config);
  if (!doc) return base::Fail(doc.error());
  // The builder reads the candidate's config above, so it may be moved out only now.
  return PreparedRouting{std::move(*doc), std::move(candidate->Config), std::move(candidate->Preferences)};
}

// Serves callers that already hold the server: it fetches nothing and needs no device ID.
Result<PreparedRouting> ConnectionPreparer::PrepareRouting(const base::Context& ctx,
                                                           const api::ServerInfo& server) const {
  auto conn = config::FromServerInfo(server);
  if (!conn) return base::Fail(conn.error());
  return prepareRouting(ctx, *conn);
}

Result<ConnectionPreparation> ConnectionPreparer::Prepare(const base::Context& ctx, std::string_view nodeID) const {
  if (nodeID.empty()) return base::Fail(errors::New("node id is required"));
  auto server = serverService_.FetchConfig(ctx, nodeID);
  if (!server) return base::Fail(server.error());

  ConnectionPreparation out;
  // A WireGuard server never consults the routing settings, and the proxy and routing fields of
  // the result keep their defaults.
  if (server->IsWireGuard()) {
    auto wg = config::WireGuardFromServerInfo(*server);
    if (!wg) return base::Fail(wg.error());
    // Encoding can throw, and the exception is turned into an error here so that callers have only
    // the Result to check.
    try {
      out.WireGuardConfig = config::EncodeWireGuardConfig(*wg);
    } catch (const std::exception&) {
      return base::Fail(errors::New("encode wireguard config"));
    }
  } else {
    auto conn = config::FromServerInfo(*server);
    if (!conn) return base::Fail(conn.error());
    auto routed = prepareRouting(ctx, *conn);
    if (!routed) return base::Fail(routed.error());
    out.ProxyCoreConfig = std::move(routed->Document);
    out.RoutingConfig = std::move(routed->Config);
    out.RoutingPreferences = std::move(routed->Preferences);
  }

  // The device ID is asked for last, so a bad server or routing failure ends the call before the
  // provider runs.
  auto device = deviceID(ctx);
  if (!device) return base::Fail(device.error());

  out.Connect = api::ConnectRequest{
      .NodeID = std::string(nodeID),
      .Product = std::string(kConnectProduct),
      .Platform = std::string(kConnectPlatform),
      .DeviceID = std::move(*device),
      .DeviceName = deviceNameProvider_ ? deviceNameProvider_() : std::string(),
      .AppVersion = appVersion_,
      .RequestID = {},
  };
  // Both branches read the server, so it is moved into the result only at the end.
  out.Server = std::move(*server);
  return out;
}

// A failed lookup and an empty name are treated alike, so the fallback name covers both.
std::string deviceNameFromHostName(const Result<std::string>& hostName) {
  if (!hostName || hostName->empty()) return std::string(kFallbackDeviceName);
  return *hostName;
}

std::string defaultDeviceName() { return deviceNameFromHostName(platform::HostName()); }

}  // namespace ormel::app
