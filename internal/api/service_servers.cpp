/*
 * Reads server lists, one server's settings, the traffic state and the routing templates, all with
 * GET on the shared client. Most calls decode straight into a record. The traffic state arrives in
 * two shapes, so it is first held as raw JSON in rawObject and decoded once its shape is known.
 */
#include "internal/api/service_servers.h"

#include "internal/api/endpoints.h"
#include "internal/api/service_call.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Error;
using base::Result;

Result<std::vector<ServerInfo>> ServerService::FetchServers(const base::Context& ctx) const {
  auto r = typedCall<ServersResponse>(*client_, ctx, ClientServers(), MethodGet);
  if (!r) return base::Fail(r.error());
  return std::move(r->Servers);
}

Result<GroupedServersResponse> ServerService::FetchGroupedServers(const base::Context& ctx) const {
  Endpoint ep = ClientServers();
  // Same endpoint as FetchServers with format=grouped added; the reply then has another shape,
  // hence the other record type.
  ep.Path = withQuery(ep.Path, {{"format", "grouped"}});
  return typedCall<GroupedServersResponse>(*client_, ctx, ep, MethodGet);
}

Result<ServerInfo> ServerService::FetchConfig(const base::Context& ctx, std::string_view server_id) const {
  auto ep = ClientServerConfig(server_id);
  // A refused ID ends the call here, before the endpoint is dereferenced for its timeout.
  if (!ep) return base::Fail(ep.error());
  return typedCall<ServerInfo>(*client_, ctx, ep->WithTimeout(kServerConfigTimeout), MethodGet);
}

namespace {

// The reply as an object of members; null (or an empty body) reads as no members.
struct rawObject {
  base::Json members;
};

// Accepts null and objects but refuses other JSON such as [1], so the code below has two cases to
// handle.
Error DecodeJson(const base::Json& v, rawObject& out, std::string_view path) {
  if (!v.is_null() && !v.is_object()) return base::json_detail::typeError(v, path, "map[string]json");
  out.members = v;
  return {};
}

}  // namespace

Result<TrafficState> TrafficService::FetchTrafficState(const base::Context& ctx) const {
  const Endpoint ep = authorized("/client/traffic-state");
  rawObject raw;
  if (Error e = client_->Do(ctx, ep, MethodGet, {}, ReplyTarget::Into(raw))) return base::Fail(e);

  const base::Json& obj = raw.members;
  TrafficState state;
  auto wrapped = obj.is_object() ? obj.find("traffic_state") : obj.end();
  // A null "traffic_state" counts as absent, and the outer object is then read as the bare form.
  if (obj.is_object() && wrapped != obj.end() && !wrapped->is_null()) {
    if (Error e = DecodeJson(*wrapped, state, "traffic_state"))
      return base::Fail(errors::Make<DecodeError>(ep.Path, e));
    auto access = obj.find("network_access");
    // The state's own access wins over the one beside it.
    if (!state.NetworkAccess && access != obj.end()) {
      NetworkAccess na;
      // DecodeJson returns an error, so "!" means success. A malformed neighbour is ignored rather
      // than failing the state, while null yields a present but empty record.
      if (!DecodeJson(*access, na, "network_access")) state.NetworkAccess = std::move(na);
    }
    return state;
  }
  // Bare form. A null reply also lands here and gives a state with its default values.
  if (Error e = DecodeJson(obj, state, {})) return base::Fail(errors::Make<DecodeError>(ep.Path, e));
  return state;
}

Result<RoutingTemplatesResponse> RoutingService::FetchTemplatesResponse(const base::Context& ctx) const {
  return typedCall<RoutingTemplatesResponse>(*client_, ctx, authorized("/client/routing-templates"), MethodGet);
}

Result<std::vector<RoutingTemplateDTO>> RoutingService::FetchTemplates(const base::Context& ctx) const {
  auto r = FetchTemplatesResponse(ctx);
  if (!r) return base::Fail(r.error());
  return std::move(r->Templates);
}

}  // namespace ormel::api
