#pragma once
// The traffic state of an account and its network access: sent by the traffic-state call and
// inside login, profile, disconnect and server-list replies.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/api/records_json.h"

namespace ormel::api {

struct TrafficStatePlan {
  std::string Code{};
  std::string Name{};
  int64_t DeviceLimit = 0;
};

// Absent optional values mean unknown: an absent Allowed is not a false one.
struct NetworkAccess {
  std::optional<bool> Allowed{};
  std::string Mode{};  // "denied" is the value the connection gate acts on
  std::string Reason{};
  std::optional<bool> IndependentNodesAllowed{};
  std::optional<bool> SharedNodesAllowed{};
  std::optional<bool> UpgradePromptRequired{};
};

struct TrafficState {
  bool IsUnlimited = false;
  bool IsExhausted = false;
  int64_t TrafficUsed = 0;
  int64_t TrafficLimit = 0;
  int64_t TrafficRemaining = 0;
  // Orders the states of one account; 0 when the backend gave none.
  int64_t StateVersion = 0;
  std::string QuotaCycleID{};
  std::optional<TrafficStatePlan> Plan{};
  std::optional<api::NetworkAccess> NetworkAccess{};
};

ORMEL_API_DECLARE_JSON(TrafficStatePlan);
ORMEL_API_DECLARE_JSON(NetworkAccess);
ORMEL_API_DECLARE_JSON(TrafficState);

}  // namespace ormel::api
