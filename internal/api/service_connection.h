#pragma once
// The connection reports: connect, disconnect, node probes, node observations, activity.

#include <memory>

#include "internal/api/client.h"
#include "internal/api/records_connection.h"

namespace ormel::api {

class ConnectionService {
 public:
  explicit ConnectionService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<ConnectResponse> ReportConnect(const base::Context& ctx, const ConnectRequest& req) const;
  // The reason and the network type are normalised before they are sent.
  base::Result<DisconnectResponse> ReportDisconnect(const base::Context& ctx, const DisconnectRequest& req) const;
  base::Result<NodeProbeResponse> ReportNodeProbe(const base::Context& ctx, const NodeProbeRequest& req) const;
  base::Error ReportNodeObservation(const base::Context& ctx, const NodeObservationRequest& req) const;
  // The reply body is not read.
  base::Error ReportActivity(const base::Context& ctx, const ActivityRequest& req) const;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace ormel::api
