/*
 * Lists the JSON keys of the traffic records in the order they are written; field keeps a key even
 * at zero or false, while omit drops it when there is no value.
 */
#include "internal/api/records_traffic.h"

namespace ormel::api {

using record_detail::RecordOf;

template <class F, RecordOf<TrafficStatePlan> R>
void describe(F& f, R& r) {
  // A plain number, so a limit of 0 gives no key.
  f.omit("code", r.Code).omit("name", r.Name).omit("device_limit", r.DeviceLimit);
}
ORMEL_API_RECORD_JSON(TrafficStatePlan)

template <class F, RecordOf<NetworkAccess> R>
void describe(F& f, R& r) {
  f.omit("allowed", r.Allowed)
      .omit("mode", r.Mode)
      .omit("reason", r.Reason)
      .omit("independent_nodes_allowed", r.IndependentNodesAllowed)
      .omit("shared_nodes_allowed", r.SharedNodesAllowed)
      .omit("upgrade_prompt_required", r.UpgradePromptRequired);
}
ORMEL_API_RECORD_JSON(NetworkAccess)

template <class F, RecordOf<TrafficState> R>
void describe(F& f, R& r) {
  // A default TrafficState writes just these five keys; the optional parts follow.
  f.field("is_unlimited", r.IsUnlimited)
      .field("is_exhausted", r.IsExhausted)
      .field("traffic_used", r.TrafficUsed)
      .field("traffic_limit", r.TrafficLimit)
      .field("traffic_remaining", r.TrafficRemaining)
      .omit("state_version", r.StateVersion)
      .omit("quota_cycle_id", r.QuotaCycleID)
      .omit("plan", r.Plan)
      .omit("network_access", r.NetworkAccess);
}
ORMEL_API_RECORD_JSON(TrafficState)

}  // namespace ormel::api
