#pragma once
// Dedicated nodes: regions, the account's nodes, creating, replacing the address, deleting.

#include <memory>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/records_dedicated.h"

namespace ormel::api {

class DedicatedNodeService {
 public:
  explicit DedicatedNodeService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<DedicatedRegionsResponse> Regions(const base::Context& ctx) const;
  base::Result<DedicatedNodesResponse> List(const base::Context& ctx) const;
  // The request's idempotency key travels in the body.
  base::Result<DedicatedNode> Create(const base::Context& ctx, const DedicatedCreateRequest& req) const;
  base::Result<DedicatedNode> Get(const base::Context& ctx, std::string_view node_id) const;
  // Never replayed: sent at most once per attempt and redirects are refused.
  base::Result<DedicatedNode> ReplaceIP(const base::Context& ctx, std::string_view node_id) const;
  base::Result<DedicatedNode> Delete(const base::Context& ctx, std::string_view node_id) const;

 private:
  std::shared_ptr<Client> client_;
};

// A 404 without a code: the backend has the feature switched off, which reads as an empty
// list rather than a failure.
bool IsDedicatedFeatureOff(const base::Error& err);

}  // namespace ormel::api
