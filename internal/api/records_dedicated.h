#pragma once
// Records of the dedicated nodes: regions, the nodes of the account, and the create request.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/api/records_json.h"

namespace ormel::api {

struct DedicatedRegion {
  std::string RegionID{};
  std::string Name{};
  std::string CountryCode{};
  bool Recommended = false;
  bool Available = false;
  int64_t EstimatedReadySeconds = 0;
};

struct DedicatedRegionsResponse {
  std::vector<DedicatedRegion> Regions{};
  std::vector<std::string> Protocols{};
  std::string PromoUntil{};
  int64_t MaxPerUser = 0;
  int64_t IPChangeLimit = 0;
  int64_t TrafficQuotaBytes = 0;
  int64_t GracePeriodSeconds = 0;
};

struct DedicatedNode {
  std::string ID{};
  std::string Status{};
  std::string ProgressStep{};
  std::string RegionID{};
  std::string Protocol{};
  std::string ServerID{};
  int64_t IPChangesRemaining = 0;
  int64_t TrafficQuotaBytes = 0;
  int64_t TrafficUsedBytes = 0;
  bool TrafficExhausted = false;
  std::string ExpiresAt{};
  std::string GraceUntil{};
  std::string FailureReason{};
  std::string CreatedAt{};
};

struct DedicatedNodesResponse {
  std::vector<DedicatedNode> Nodes{};
  std::string PromoUntil{};
};

struct DedicatedNodeEnvelope {
  DedicatedNode Node{};
};

// The idempotency key travels in the body and is always sent; an empty protocol is left out.
struct DedicatedCreateRequest {
  std::string RegionID{};
  std::string IdempotencyKey{};
  std::string Protocol{};
};

ORMEL_API_DECLARE_JSON(DedicatedRegion);
ORMEL_API_DECLARE_JSON(DedicatedRegionsResponse);
ORMEL_API_DECLARE_JSON(DedicatedNode);
ORMEL_API_DECLARE_JSON(DedicatedNodesResponse);
ORMEL_API_DECLARE_JSON(DedicatedNodeEnvelope);
ORMEL_API_DECLARE_JSON(DedicatedCreateRequest);

}  // namespace ormel::api
