#pragma once
// What connecting adds to the App: the operations the front end and the tray call to connect,
// disconnect and choose the connection mode. The App's library cannot depend on the connection
// core, so the App holds it behind this interface; connection::Install builds it.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/desktop/server_catalogue.h"
#include "internal/reachability/prober.h"

namespace ormel::desktop {

// Runs the reachability probe over the targets in place of the built-in runners (tests, and the
// test shell whose service has no SOCKS5 inbound).
using ProbeRunner =
    std::function<reachability::Result(const base::Context&, const std::vector<std::string>& targets)>;

// A bare tunnel start of the front end.
struct StartTunnelInput {
  std::string configJson;
  std::string nodeId;
  std::string connectionId;  // omitted when empty
};
base::Error DecodeJson(const base::Json& v, StartTunnelInput& in, std::string_view path);

struct ConnectionModeOutput {
  std::string Mode;
  std::string NodeID;  // omitted when empty
  bool AutoSelectAvailable = false;
};
void to_json(base::OrderedJson& j, const ConnectionModeOutput& o);

class ConnectionFeature {
 public:
  virtual ~ConnectionFeature() = default;

  // A connect run to the node: manual for ConnectNode, not for ReconnectNode. Errors are
  // untranslated AppErrors or errors the bound table translates.
  virtual base::Result<base::OrderedJson> ConnectNode(const base::Context& ctx, std::string_view nodeID,
                                                      bool manual) = 0;
  // A copy of the connect progress; never fails.
  virtual base::OrderedJson GetConnectProgress() const = 0;
  // The user's disconnect with the trigger word ("user" when empty).
  virtual base::Result<base::OrderedJson> StopTunnel(const base::Context& ctx, std::string_view word) = 0;
  // The service's attempt identifier.
  virtual base::Result<std::string> StartTunnel(const base::Context& ctx, const StartTunnelInput& in) = 0;
  virtual base::Error SetConnectionMode(const base::Context& ctx, std::string_view mode, std::string_view nodeID) = 0;
  virtual ConnectionModeOutput GetConnectionMode(const base::Context& ctx) = 0;
  // A connect through the backend's auto-select plan, and the answer to its prompt; both
  // answer "not_implemented" until auto-select is installed.
  virtual base::Result<base::OrderedJson> ConnectAuto(const base::Context& ctx, std::string_view trigger);
  virtual base::Result<base::OrderedJson> RespondAutoSelectPrompt(const base::Context& ctx, bool accept);
  // The stored mode for the server list.
  virtual ServerListMode serverListMode() = 0;
  // Tunnel truth and orphan tunnels: {"state": ...}; neither fails.
  virtual base::OrderedJson CheckOrphanTunnel(const base::Context& ctx, std::string_view trigger) = 0;
  virtual base::OrderedJson ConfirmTunnelPath(const base::Context& ctx, std::string_view source) = 0;
  virtual void ReportNetworkError(std::string_view code, std::string_view trigger, bool shown,
                                  std::string_view reason) = 0;
  // The routing choice shown with what the service runs; a save stores it and pushes it into a
  // connected tunnel. The input is the front end's record.
  virtual base::Result<base::OrderedJson> GetRoutingPreferences(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> SaveRoutingPreferences(const base::Context& ctx, const base::Json& input) = 0;
  // The connection state word after settling a connection the service no longer holds.
  virtual base::Result<std::string> ReconcileConnection(const base::Context& ctx) = 0;
  // The traffic state record, also meaningful beside an error (the last known state).
  virtual std::pair<base::OrderedJson, base::Error> GetTrafficState(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> GetTrafficStats(const base::Context& ctx) = 0;
  // First step of shutting down: no control task starts afterwards, and the running ones have
  // ended when it returns.
  virtual void Close() = 0;
  // The network given back: the user's disconnect, else the elevated network recovery; an
  // AppError only when both failed.
  virtual base::Error RecoverNetworkAccess(const base::Context& ctx) = 0;
  // The elevated repair of the service, then a wait of at most 20 s for it to answer.
  virtual base::Error RepairBackgroundService(const base::Context& ctx) = 0;
  // The device network's status record, never an error; opening the network's sign-in page
  // and the system's date-and-time settings. All answer "not_implemented" until the network
  // watch exists.
  virtual base::Result<base::OrderedJson> GetNetworkStatus(const base::Context& ctx);
  virtual base::Error OpenNetworkLogin(const base::Context& ctx);
  virtual base::Error OpenDateTimeSettings(const base::Context& ctx);
};

}  // namespace ormel::desktop
