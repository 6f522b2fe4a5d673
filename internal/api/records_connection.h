/*
 * Plain data records for the connection reports, with defaults that stand for "not given": an
 * empty string, 0 or nullopt. They hold no logic; a caller fills a request and encodes it through
 * to_json, and a reply goes through DecodeJson, which starts from these defaults and replaces the
 * target only on success. A reply without some key therefore still decodes, and its reader has to
 * check for the default.
 */
#pragma once
// Records of the connection reports: connect and disconnect, node probes and observations,
// and activity events.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/api/records_json.h"
#include "internal/api/records_traffic.h"

namespace ormel::api {

struct ConnectRequest {
  std::string NodeID{};
  std::string Product{};
  std::string Platform{};
  std::string DeviceID{};
  std::string DeviceName{};
  std::string AppVersion{};
  std::string RequestID{};
};

struct QualityProbe {
  std::string Endpoint{};
  std::string Token{};
  std::string ConnectionID{};
  std::string NodeID{};
  std::string ConfigFingerprint{};
  std::string ExpiresAt{};
};

struct ConnectResponse {
  std::string ConnectionID{};
  std::string Status{};
  // The api:: prefix is needed because the member bears the name of its own type, and an
  // unqualified use would change the meaning of that name inside the struct. QualityProbe must
  // also stay declared above, since std::optional needs a complete type.
  std::optional<api::QualityProbe> QualityProbe{};
};

// The traffic counters, the duration (whole seconds), the event id, the reason and the
// network type are always sent, even when zero or empty.
struct DisconnectRequest {
  std::string NodeID{};
  std::string ConnectionID{};
  std::string DeviceID{};
  std::string RequestID{};
  int64_t BytesSent = 0;
  int64_t BytesRecv = 0;
  int64_t Duration = 0;
  std::string DisconnectEventID{};
  std::string DisconnectReason{};
  std::string NetworkType{};
  // Unlike the plain counters above, this one can be absent: nullopt is not the same as a count of
  // 0.
  std::optional<int64_t> ProbeSuccessCount{};
};

struct DisconnectResponse {
  std::string Message{};
  std::optional<api::TrafficState> TrafficState{};
  std::string DisconnectTrafficMode{};
  std::string TrafficAuthoritativeSource{};
  // Three states: a key missing from the reply leaves nullopt, which is distinct from a received
  // false.
  std::optional<bool> TrafficExceeded{};
  std::optional<bool> Deduplicated{};
};

struct NodeProbeRequest {
  std::string Token{};
  std::string ConnectionID{};
  std::string NodeID{};
  std::string DeviceID{};
  std::string ConfigFingerprint{};
  // Being optional keeps a missing measurement apart from a latency of 0.
  std::optional<int64_t> LatencyMs{};
};

struct NodeProbeResponse {
  std::optional<bool> Verified{};
  std::string Message{};
};

struct NodeObservationRequest {
  std::string EventID{};
  std::string ConnectionID{};
  std::string NodeID{};
  std::string ConfigFingerprint{};
  std::string FailureStage{};
  std::string Outcome{};
  std::string DeviceID{};
  std::string Platform{};
  std::string AppVersion{};
  std::string ObservedAt{};
  std::string Phase{};
  std::string OccurredAt{};
};

struct ActivityRequest {
  std::string InstallID{};
  std::optional<bool> AnalyticsConsent{};
  std::string Event{};
  std::string Trigger{};
  std::string Result{};
  std::string Variant{};
};

// These lines must stay inside ormel::api, because argument-dependent lookup searches the
// namespace of the record.
ORMEL_API_DECLARE_JSON(ConnectRequest);
ORMEL_API_DECLARE_JSON(QualityProbe);
ORMEL_API_DECLARE_JSON(ConnectResponse);
ORMEL_API_DECLARE_JSON(DisconnectRequest);
ORMEL_API_DECLARE_JSON(DisconnectResponse);
ORMEL_API_DECLARE_JSON(NodeProbeRequest);
ORMEL_API_DECLARE_JSON(NodeProbeResponse);
ORMEL_API_DECLARE_JSON(NodeObservationRequest);
ORMEL_API_DECLARE_JSON(ActivityRequest);

}  // namespace ormel::api
