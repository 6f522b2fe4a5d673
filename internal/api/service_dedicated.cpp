/*
 * Lists, creates and manages dedicated nodes through typedCall. Calls about a single node get an
 * envelope back, and nodeOf unwraps it so that callers see only the node or the error.
 * IsDedicatedFeatureOff lets a caller judge such an error.
 */
#include "internal/api/service_dedicated.h"

#include "internal/api/endpoints.h"
#include "internal/api/service_call.h"
#include "internal/base/text.h"

namespace ormel::api {

using base::Result;

namespace {

// Takes the result by value so that the node can be moved out of the envelope rather than copied.
Result<DedicatedNode> nodeOf(Result<DedicatedNodeEnvelope> r) {
  if (!r) return base::Fail(r.error());
  return std::move(r->Node);
}

}  // namespace

Result<DedicatedRegionsResponse> DedicatedNodeService::Regions(const base::Context& ctx) const {
  return typedCall<DedicatedRegionsResponse>(*client_, ctx, authorized("/client/dedicated-nodes/regions"), MethodGet);
}

Result<DedicatedNodesResponse> DedicatedNodeService::List(const base::Context& ctx) const {
  return typedCall<DedicatedNodesResponse>(*client_, ctx, ClientDedicatedNodes(), MethodGet);
}

Result<DedicatedNode> DedicatedNodeService::Create(const base::Context& ctx, const DedicatedCreateRequest& req) const {
  return nodeOf(
      typedCall<DedicatedNodeEnvelope>(*client_, ctx, ClientDedicatedNodes(), MethodPost, RequestValue::Of(req)));
}

Result<DedicatedNode> DedicatedNodeService::Get(const base::Context& ctx, std::string_view node_id) const {
  return nodeOf(typedCall<DedicatedNodeEnvelope>(*client_, ctx, ClientDedicatedNode(node_id), MethodGet));
}

Result<DedicatedNode> DedicatedNodeService::ReplaceIP(const base::Context& ctx, std::string_view node_id) const {
  return nodeOf(
      typedCall<DedicatedNodeEnvelope>(*client_, ctx, ClientDedicatedReplaceIP(node_id), MethodPost, emptyObject()));
}

Result<DedicatedNode> DedicatedNodeService::Delete(const base::Context& ctx, std::string_view node_id) const {
  return nodeOf(typedCall<DedicatedNodeEnvelope>(*client_, ctx, ClientDedicatedNode(node_id), MethodDelete));
}

bool IsDedicatedFeatureOff(const base::Error& err) {
  auto api = AsAPIError(err);
  // A 404 alone is not enough: one that carries a code gives false, and only one whose code is
  // empty or blank counts as the feature being off. An err that is no API error gives false too.
  return api && api->StatusCode == 404 && base::TrimSpace(api->Code).empty();
}

}  // namespace ormel::api
