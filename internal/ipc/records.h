#pragma once
// The parameter and result records of the service pipe's methods, shared by the desktop
// program, the console tool and the service.
//
// Writers emit the keys in the order of the members below and leave out the members marked
// "omitted when empty" while they hold their empty value (false, 0, "", an empty list or map,
// a zero time, an absent optional). Readers accept any key order, ignore unknown keys, treat
// a JSON null as the empty value and refuse a value of the wrong type (an integer member
// refuses 1.5 and "1"); a refused member does not stop the others from being read.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace ormel::ipc {

using JSON = base::OrderedJson;

// The tunnel status on the wire.
using Status = std::string;
inline constexpr std::string_view StatusDisconnected = "disconnected";
inline constexpr std::string_view StatusConnecting = "connecting";
inline constexpr std::string_view StatusConnected = "connected";
inline constexpr std::string_view StatusDisconnecting = "disconnecting";
inline constexpr std::string_view StatusFailed = "failed";

// The routing choice a proxy-core document was built for.
struct RoutingSelection {
  std::string preferencesDigest;  // omitted when empty
  std::string mode;               // "global", "rules" or "direct"
  std::string templateId;         // omitted when empty
  uint64_t version = 0;           // a higher version replaces a lower one
  std::string requestId;

  bool operator==(const RoutingSelection&) const = default;
};

struct StartTunnelParams {
  bool autoSelect = false;                 // omitted when empty
  std::vector<std::string> bypassHosts;    // omitted when empty
  std::vector<std::string> probeTargets;   // omitted when empty
  bool keepConnected = false;              // omitted when empty
  std::optional<bool> allowLAN;            // omitted when absent
  bool killSwitch = false;                 // omitted when empty
  std::string configJson;
  std::string protocol;                    // omitted when empty; "wireguard" or the proxy core
  std::string nodeId;
  std::string connectionId;                // omitted when empty
  std::optional<RoutingSelection> routing; // omitted when absent
};

struct StartTunnelResult {
  std::string attemptId;  // "attempt_id"
  Status status;
};

struct StopTunnelParams {
  std::string attemptId;  // "attempt_id", omitted when empty: the current attempt
  std::string reason;     // omitted when empty
};

struct TrafficStats {
  uint64_t bytesSent = 0;
  uint64_t bytesRecv = 0;
};

struct StopTunnelResult {
  std::string attemptId;  // "attempt_id", omitted when empty
  Status status;
  TrafficStats stats;
};

struct ProbeTunnelResult {
  bool passed = false;
  bool checked = false;
};

struct ProxyCoreVersionResult {
  std::string version;
};

struct GeoAssetFileStatus {
  std::string name;
  std::string path;
  bool exists = false;
  int64_t sizeBytes = 0;
  bool ready = false;
  base::Time updatedAt;  // omitted when zero
};

struct GeoAssetStatusResult {
  std::string directory;
  bool ready = false;
  std::vector<GeoAssetFileStatus> files;  // never omitted: [] when there are none
  std::string error;                      // omitted when empty
};

struct UpdateGeoAssetsParams {
  std::vector<std::string> baseUrls;                // omitted when empty
  std::map<std::string, std::string> explicitUrls;  // omitted when empty
};

// How long the service lets a kill-switch request's firewall work run, whether or not its
// client still waits; a client waits that long and a margin for the answer to reach it.
inline constexpr base::Duration kKillSwitchWorkLimit = std::chrono::seconds(30);
inline constexpr base::Duration kKillSwitchCallLimit = kKillSwitchWorkLimit + std::chrono::seconds(5);

struct ApplyKillSwitchParams {
  std::vector<std::string> bypassHosts;  // omitted when empty
  std::optional<bool> allowLAN;          // omitted when absent
  bool enabled = false;
  std::string mode;                      // "disconnected", "strict" or "connected"
  bool userRelease = false;              // omitted when empty
};

struct ApplyKillSwitchResult {
  bool enabled = false;
  std::string mode;
};

struct UpdateTunnelPolicyParams {
  std::optional<bool> allowLAN;  // omitted when absent
  bool killSwitch = false;
};

struct SetKeepConnectedParams {
  bool enabled = false;
  std::optional<bool> wakeRefreshEnabled;  // "wake_refresh_enabled", omitted when absent
};

struct NotifyTunnelRecoveryParams {
  std::string trigger;
};

struct BeginRecoverySwitchParams {
  uint64_t recoveryGeneration = 0;
  std::string nodeId;
};

struct EndRecoverySwitchParams {
  uint64_t recoveryGeneration = 0;
  std::string nodeId;
  std::string connectionId;  // omitted when empty
  bool success = false;
};

// The selection's members come first, at the same level (no nested object).
struct RoutingSnapshot : RoutingSelection {
  std::string sessionId;
  std::string configDigest;
  int64_t ruleCount = 0;
  std::string defaultOutbound;
  bool sniffing = false;
  std::string geoVersion;    // omitted when empty
  bool geoReady = false;
  base::Time geoUpdatedAt;   // omitted when zero

  bool operator==(const RoutingSnapshot&) const = default;
};

struct UpdateRoutingParams {
  std::string sessionId;
  RoutingSelection selection;
  std::string configJson;
  base::Time deadline;  // omitted when zero
};

struct RoutingUpdateResult {
  bool applied = false;
  std::string reason;                     // omitted when empty
  std::optional<RoutingSnapshot> current; // omitted when absent
};

struct TunnelAttemptEvidence {
  std::string state;                      // "starting", "connected", "stopping", "stopped", "failed"
  base::Time startedAt;                   // "started_at"
  base::Time startupDeadline;             // "startup_deadline"
  base::Time terminalAt;                  // "terminal_at", omitted when zero
  std::string cleanupTrigger;             // "cleanup_trigger", omitted when empty
  std::string failureReason;              // "failure_reason", omitted when empty
  std::map<std::string, int64_t> phaseMs; // "phase_ms", never omitted: {} when there are none

  bool operator==(const TunnelAttemptEvidence&) const = default;
};

struct RecoveryDiagnostic {
  base::Time at;
  std::string nodeId;
  std::string trigger;
  std::string step;
  int64_t attempt = 0;  // omitted when empty
  std::string result;

  bool operator==(const RecoveryDiagnostic&) const = default;
};

struct StatusResult {
  bool stallSuspected = false;                          // omitted when empty (as all but status)
  bool stallConfirmed = false;
  base::Time stallConfirmedAt;
  base::Time lastPayloadAt;
  bool recoveryActionReady = false;
  bool recoveryActionClaimed = false;
  double downlinkIdleSeconds = 0;                       // must be finite to be written
  std::string attemptId;                                // "attempt_id"
  std::optional<TunnelAttemptEvidence> attempt;
  std::vector<RecoveryDiagnostic> recoveryDiagnostics;  // oldest first, at most 20
  bool recovering = false;
  int64_t recoveryAttempt = 0;
  uint64_t recoveryGeneration = 0;
  std::string recoveryTrigger;
  std::string recoveryResult;
  bool recoverySwitchReady = false;
  std::string recoveryNodeId;
  std::optional<RoutingSnapshot> routing;
  std::string coreFailure;                              // "core_failure"
  base::Time lastProbeOkAt;
  Status status;                                        // never omitted
  std::string error;

  // Equal in every field: equal statuses are written as the same bytes.
  bool operator==(const StatusResult&) const = default;
};

// Each record is written by to_json (nlohmann's hook, so lists and optionals of records work)
// and read by DecodeJson (the strict reader of base/json.h, found by argument-dependent
// lookup; path names the value in errors). Encode them with EncodeRecord (protocol.h), which
// also refuses numbers JSON cannot carry.
#define ORMEL_IPC_RECORD(T)                  \
  void to_json(JSON& j, const T& r);         \
  base::Error DecodeJson(const JSON& j, T& r, std::string_view path);

ORMEL_IPC_RECORD(RoutingSelection)
ORMEL_IPC_RECORD(StartTunnelParams)
ORMEL_IPC_RECORD(StartTunnelResult)
ORMEL_IPC_RECORD(StopTunnelParams)
ORMEL_IPC_RECORD(StopTunnelResult)
ORMEL_IPC_RECORD(TrafficStats)
ORMEL_IPC_RECORD(ProbeTunnelResult)
ORMEL_IPC_RECORD(ProxyCoreVersionResult)
ORMEL_IPC_RECORD(GeoAssetFileStatus)
ORMEL_IPC_RECORD(GeoAssetStatusResult)
ORMEL_IPC_RECORD(UpdateGeoAssetsParams)
ORMEL_IPC_RECORD(ApplyKillSwitchParams)
ORMEL_IPC_RECORD(ApplyKillSwitchResult)
ORMEL_IPC_RECORD(UpdateTunnelPolicyParams)
ORMEL_IPC_RECORD(SetKeepConnectedParams)
ORMEL_IPC_RECORD(NotifyTunnelRecoveryParams)
ORMEL_IPC_RECORD(BeginRecoverySwitchParams)
ORMEL_IPC_RECORD(EndRecoverySwitchParams)
ORMEL_IPC_RECORD(RoutingSnapshot)
ORMEL_IPC_RECORD(UpdateRoutingParams)
ORMEL_IPC_RECORD(RoutingUpdateResult)
ORMEL_IPC_RECORD(TunnelAttemptEvidence)
ORMEL_IPC_RECORD(RecoveryDiagnostic)
ORMEL_IPC_RECORD(StatusResult)

#undef ORMEL_IPC_RECORD

}  // namespace ormel::ipc
