/*
 * Lists the JSON keys of the records for connecting, disconnecting, probing a node and reporting
 * events. Each describe passes its pairs of key and member to a visitor and is followed by the
 * macro that connects it to the type. A connect reply can carry a quality probe, whose token,
 * connection, node and fingerprint keys recur in the node probe request, so these names have to
 * stay the same in both lists.
 */
#include "internal/api/records_connection.h"

namespace ormel::api {

using record_detail::RecordOf;

// Only node_id is written unconditionally; with the other members left empty, the request is an
// object with that single key.
template <class F, RecordOf<ConnectRequest> R>
void describe(F& f, R& r) {
  f.field("node_id", r.NodeID)
      .omit("product", r.Product)
      .omit("platform", r.Platform)
      .omit("device_id", r.DeviceID)
      .omit("device_name", r.DeviceName)
      .omit("app_version", r.AppVersion)
      .omit("request_id", r.RequestID);
}
ORMEL_API_RECORD_JSON(ConnectRequest)

template <class F, RecordOf<QualityProbe> R>
void describe(F& f, R& r) {
  // Even the token may be absent here, although the probe request below writes its token whatever
  // the value.
  f.omit("endpoint", r.Endpoint)
      .omit("token", r.Token)
      .omit("connection_id", r.ConnectionID)
      .omit("node_id", r.NodeID)
      .omit("config_fingerprint", r.ConfigFingerprint)
      .omit("expires_at", r.ExpiresAt);
}
ORMEL_API_RECORD_JSON(QualityProbe)

template <class F, RecordOf<ConnectResponse> R>
void describe(F& f, R& r) {
  // The keys of the probe nest under quality_probe, as listed by the overload above.
  f.omit("connection_id", r.ConnectionID).omit("status", r.Status).omit("quality_probe", r.QualityProbe);
}
ORMEL_API_RECORD_JSON(ConnectResponse)

template <class F, RecordOf<DisconnectRequest> R>
void describe(F& f, R& r) {
  // The byte counts and the duration use field, so a connection that carried nothing still reports
  // 0 instead of losing the keys.
  f.field("node_id", r.NodeID)
      .omit("connection_id", r.ConnectionID)
      .omit("device_id", r.DeviceID)
      .omit("request_id", r.RequestID)
      .field("bytes_sent", r.BytesSent)
      .field("bytes_recv", r.BytesRecv)
      .field("duration", r.Duration)
      .field("disconnect_event_id", r.DisconnectEventID)
      .field("disconnect_reason", r.DisconnectReason)
      .field("network_type", r.NetworkType)
      .omit("probe_success_count", r.ProbeSuccessCount);
}
ORMEL_API_RECORD_JSON(DisconnectRequest)

template <class F, RecordOf<DisconnectResponse> R>
void describe(F& f, R& r) {
  f.omit("message", r.Message)
      .omit("traffic_state", r.TrafficState)
      .omit("disconnect_traffic_mode", r.DisconnectTrafficMode)
      .omit("traffic_authoritative_source", r.TrafficAuthoritativeSource)
      .omit("traffic_exceeded", r.TrafficExceeded)
      .omit("deduplicated", r.Deduplicated);
}
ORMEL_API_RECORD_JSON(DisconnectResponse)

template <class F, RecordOf<NodeProbeRequest> R>
void describe(F& f, R& r) {
  f.field("token", r.Token)
      .omit("connection_id", r.ConnectionID)
      .omit("node_id", r.NodeID)
      .omit("device_id", r.DeviceID)
      .omit("config_fingerprint", r.ConfigFingerprint)
      .omit("latency_ms", r.LatencyMs);
}
ORMEL_API_RECORD_JSON(NodeProbeRequest)

template <class F, RecordOf<NodeProbeResponse> R>
void describe(F& f, R& r) {
  f.omit("verified", r.Verified).omit("message", r.Message);
}
ORMEL_API_RECORD_JSON(NodeProbeResponse)

template <class F, RecordOf<NodeObservationRequest> R>
void describe(F& f, R& r) {
  // The event, the node and the failure stage are present in each observation. observed_at and
  // occurred_at are separate members, and setting one does not fill the other.
  f.field("event_id", r.EventID)
      .omit("connection_id", r.ConnectionID)
      .field("node_id", r.NodeID)
      .omit("config_fingerprint", r.ConfigFingerprint)
      .field("failure_stage", r.FailureStage)
      .omit("outcome", r.Outcome)
      .omit("device_id", r.DeviceID)
      .omit("platform", r.Platform)
      .omit("app_version", r.AppVersion)
      .omit("observed_at", r.ObservedAt)
      .omit("phase", r.Phase)
      .omit("occurred_at", r.OccurredAt);
}
ORMEL_API_RECORD_JSON(NodeObservationRequest)

template <class F, RecordOf<ActivityRequest> R>
void describe(F& f, R& r) {
  // Only event is written at any value; an empty install_id leaves no key behind.
  f.omit("install_id", r.InstallID)
      .omit("analytics_consent", r.AnalyticsConsent)
      .field("event", r.Event)
      .omit("trigger", r.Trigger)
      .omit("result", r.Result)
      .omit("variant", r.Variant);
}
ORMEL_API_RECORD_JSON(ActivityRequest)

}  // namespace ormel::api
