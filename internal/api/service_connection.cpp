/*
 * Posts the connection reports through the client, one call per method, and hands back the decoded
 * reply or just an error. Only ReportDisconnect changes its request first; the others send it as
 * given. No state is kept between reports, so nothing here ties a disconnect to an earlier
 * connect.
 */
#include "internal/api/service_connection.h"

#include "internal/api/endpoints.h"
#include "internal/api/records_account.h"
#include "internal/api/server_info.h"
#include "internal/api/service_call.h"

namespace ormel::api {

base::Result<ConnectResponse> ConnectionService::ReportConnect(const base::Context& ctx,
                                                               const ConnectRequest& req) const {
  return typedCall<ConnectResponse>(*client_, ctx, ClientConnect(), MethodPost, RequestValue::Of(req));
}

base::Result<DisconnectResponse> ConnectionService::ReportDisconnect(const base::Context& ctx,
                                                                     const DisconnectRequest& req) const {
  // Works on a copy, since req is const and belongs to the caller. For example, reason "USER" goes
  // out as "user", "crashed" as "other" and network "wi-fi" as "unknown".
  DisconnectRequest sent = req;
  sent.DisconnectReason = NormalizeDisconnectReason(req.DisconnectReason);
  sent.NetworkType = NormalizeNetworkType(req.NetworkType);
  return typedCall<DisconnectResponse>(*client_, ctx, ClientDisconnect(), MethodPost, RequestValue::Of(sent));
}

base::Result<NodeProbeResponse> ConnectionService::ReportNodeProbe(const base::Context& ctx,
                                                                   const NodeProbeRequest& req) const {
  return typedCall<NodeProbeResponse>(*client_, ctx, ClientNodeProbe(), MethodPost, RequestValue::Of(req));
}

base::Error ConnectionService::ReportNodeObservation(const base::Context& ctx,
                                                     const NodeObservationRequest& req) const {
  // The reply is decoded and then dropped, so one that does not fit still gives an error.
  auto r = typedCall<MessageResponse>(*client_, ctx, ClientNodeObservations(), MethodPost, RequestValue::Of(req));
  return r ? base::Error() : r.error();
}

base::Error ConnectionService::ReportActivity(const base::Context& ctx, const ActivityRequest& req) const {
  return client_->Do(ctx, ClientActivity(), MethodPost, RequestValue::Of(req));
}

}  // namespace ormel::api
