/*
 * Maps the members of the dedicated node records to their JSON keys. One describe template per
 * record serves both directions: decodeRecord runs it with a FieldReader over a fresh record, and
 * encodeRecord runs it with a FieldWriter over a const one. The macro after it then defines the
 * DecodeJson and to_json that callers and enclosing records use.
 */
#include "internal/api/records_dedicated.h"

namespace ormel::api {

using record_detail::RecordOf;

// RecordOf accepts exactly this record, const or not, and keeps the describe overloads apart.
// Decoding deduces R as DedicatedRegion, encoding as const DedicatedRegion.
template <class F, RecordOf<DedicatedRegion> R>
void describe(F& f, R& r) {
  f.field("region_id", r.RegionID)
      .field("name", r.Name)
      .field("country_code", r.CountryCode)
      .field("recommended", r.Recommended)
      .field("available", r.Available)
      .field("estimated_ready_seconds", r.EstimatedReadySeconds);
}
ORMEL_API_RECORD_JSON(DedicatedRegion)

template <class F, RecordOf<DedicatedRegionsResponse> R>
void describe(F& f, R& r) {
  // The region list is written even when empty. The difference between field and omit matters only
  // for writing; a reply without "regions" still decodes, to an empty list.
  f.field("regions", r.Regions)
      .omit("protocols", r.Protocols)
      .omit("promo_until", r.PromoUntil)
      .omit("max_per_user", r.MaxPerUser)
      .omit("ip_change_limit", r.IPChangeLimit)
      .omit("traffic_quota_bytes", r.TrafficQuotaBytes)
      .omit("grace_period_seconds", r.GracePeriodSeconds);
}
ORMEL_API_RECORD_JSON(DedicatedRegionsResponse)

template <class F, RecordOf<DedicatedNode> R>
void describe(F& f, R& r) {
  // The counters are written even at zero, so a node with no IP changes left still shows 0 under
  // its key.
  f.field("id", r.ID)
      .field("status", r.Status)
      .field("progress_step", r.ProgressStep)
      .field("region_id", r.RegionID)
      .field("protocol", r.Protocol)
      .omit("server_id", r.ServerID)
      .field("ip_changes_remaining", r.IPChangesRemaining)
      .field("traffic_quota_bytes", r.TrafficQuotaBytes)
      .field("traffic_used_bytes", r.TrafficUsedBytes)
      .field("traffic_exhausted", r.TrafficExhausted)
      .omit("expires_at", r.ExpiresAt)
      .omit("grace_until", r.GraceUntil)
      .omit("failure_reason", r.FailureReason)
      .omit("created_at", r.CreatedAt);
}
ORMEL_API_RECORD_JSON(DedicatedNode)

template <class F, RecordOf<DedicatedNodesResponse> R>
void describe(F& f, R& r) {
  f.field("nodes", r.Nodes).omit("promo_until", r.PromoUntil);
}
ORMEL_API_RECORD_JSON(DedicatedNodesResponse)

template <class F, RecordOf<DedicatedNodeEnvelope> R>
void describe(F& f, R& r) {
  // The inner node goes through its own pair, and if it fails to decode, the target envelope keeps
  // its old content.
  f.field("node", r.Node);
}
ORMEL_API_RECORD_JSON(DedicatedNodeEnvelope)

template <class F, RecordOf<DedicatedCreateRequest> R>
void describe(F& f, R& r) {
  f.field("region_id", r.RegionID).field("idempotency_key", r.IdempotencyKey).omit("protocol", r.Protocol);
}
ORMEL_API_RECORD_JSON(DedicatedCreateRequest)

}  // namespace ormel::api
