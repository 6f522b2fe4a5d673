/*
 * Writes and reads the records carried as params and results, with one to_json and one DecodeJson
 * for each type. A record goes out through an ObjectWriter, whose calls fix the order of the keys,
 * and comes back through a Reader that is asked for the same keys and gives its error once, at the
 * end. Set writes a key whatever its value; SetOmitEmpty and setTimeOmitZero leave it out when
 * there is nothing to tell. Both halves must spell a key alike: unknown and absent keys are no
 * error, so a misspelt one would just lose its field.
 */
#include "internal/ipc/records.h"

namespace ormel::ipc {

using base::ObjectWriter;
using Reader = base::OrderedObjectReader;

namespace {

// A time member that is left out while it is zero.
void setTimeOmitZero(ObjectWriter& w, std::string_view key, const base::Time& t) {
  // The helper takes the writer by reference, which is why its callers hold a named writer and
  // split their chain at the place where the time belongs in the key order.
  if (!t.IsZero()) w.Set(key, t);
}

// Shared by RoutingSelection and RoutingSnapshot, so that both carry the same keys. It adds to the
// writer without taking the object from it, and the caller may go on with more keys.
void writeSelection(ObjectWriter& w, const RoutingSelection& r) {
  w.SetOmitEmpty("preferencesDigest", r.preferencesDigest)
      .Set("mode", r.mode)
      .SetOmitEmpty("templateId", r.templateId)
      .Set("version", r.version)
      .Set("requestId", r.requestId);
}

void readSelection(Reader& rd, RoutingSelection& r) {
  rd.Get("preferencesDigest", r.preferencesDigest)
      .Get("mode", r.mode)
      .Get("templateId", r.templateId)
      .Get("version", r.version)
      .Get("requestId", r.requestId);
}

}  // namespace

// ---- RoutingSelection

void to_json(JSON& j, const RoutingSelection& r) {
  ObjectWriter w;
  writeSelection(w, r);
  j = w.Take();
}

base::Error DecodeJson(const JSON& j, RoutingSelection& r, std::string_view path) {
  Reader rd(j, path);
  readSelection(rd, r);
  return rd.Err();
}

// ---- StartTunnel

void to_json(JSON& j, const StartTunnelParams& r) {
  // configJson travels as a string, so the quotes in it are escaped: {"a":1} grows from 7
  // characters to 9, plus the outer quotes. The escaped length is what counts towards the limit of
  // the request line. configJson and nodeId are written even when empty; the other keys are then
  // left out.
  j = ObjectWriter()
          .SetOmitEmpty("autoSelect", r.autoSelect)
          .SetOmitEmpty("bypassHosts", r.bypassHosts)
          .SetOmitEmpty("probeTargets", r.probeTargets)
          .SetOmitEmpty("keepConnected", r.keepConnected)
          .SetOmitEmpty("allowLAN", r.allowLAN)
          .SetOmitEmpty("killSwitch", r.killSwitch)
          .Set("configJson", r.configJson)
          .SetOmitEmpty("protocol", r.protocol)
          .Set("nodeId", r.nodeId)
          .SetOmitEmpty("connectionId", r.connectionId)
          .SetOmitEmpty("routing", r.routing)
          .Take();
}

// allowLAN is an optional: with the key absent it has no value, which is not the same as an
// explicit false.
base::Error DecodeJson(const JSON& j, StartTunnelParams& r, std::string_view path) {
  return Reader(j, path)
      .Get("autoSelect", r.autoSelect)
      .Get("bypassHosts", r.bypassHosts)
      .Get("probeTargets", r.probeTargets)
      .Get("keepConnected", r.keepConnected)
      .Get("allowLAN", r.allowLAN)
      .Get("killSwitch", r.killSwitch)
      .Get("configJson", r.configJson)
      .Get("protocol", r.protocol)
      .Get("nodeId", r.nodeId)
      .Get("connectionId", r.connectionId)
      .Get("routing", r.routing)
      .Err();
}

// attempt_id is written here even when empty, unlike in StopTunnelParams and StopTunnelResult,
// which leave it out.
void to_json(JSON& j, const StartTunnelResult& r) {
  j = ObjectWriter().Set("attempt_id", r.attemptId).Set("status", r.status).Take();
}

base::Error DecodeJson(const JSON& j, StartTunnelResult& r, std::string_view path) {
  return Reader(j, path).Get("attempt_id", r.attemptId).Get("status", r.status).Err();
}

// ---- StopTunnel and counters

void to_json(JSON& j, const StopTunnelParams& r) {
  j = ObjectWriter().SetOmitEmpty("attempt_id", r.attemptId).SetOmitEmpty("reason", r.reason).Take();
}

base::Error DecodeJson(const JSON& j, StopTunnelParams& r, std::string_view path) {
  return Reader(j, path).Get("attempt_id", r.attemptId).Get("reason", r.reason).Err();
}

void to_json(JSON& j, const TrafficStats& r) {
  // Zero counters are written too, so a reader sees 0 as a figure: {0, 2} gives
  // {"bytesSent":0,"bytesRecv":2}.
  j = ObjectWriter().Set("bytesSent", r.bytesSent).Set("bytesRecv", r.bytesRecv).Take();
}

base::Error DecodeJson(const JSON& j, TrafficStats& r, std::string_view path) {
  return Reader(j, path).Get("bytesSent", r.bytesSent).Get("bytesRecv", r.bytesRecv).Err();
}

void to_json(JSON& j, const StopTunnelResult& r) {
  // stats sits as an object under its own key and is there even when nothing was counted; only
  // attempt_id may be missing.
  j = ObjectWriter()
          .SetOmitEmpty("attempt_id", r.attemptId)
          .Set("status", r.status)
          .Set("stats", r.stats)
          .Take();
}

base::Error DecodeJson(const JSON& j, StopTunnelResult& r, std::string_view path) {
  return Reader(j, path).Get("attempt_id", r.attemptId).Get("status", r.status).Get("stats", r.stats).Err();
}

// Both keys are written whatever they hold, so a reader need not infer an outcome from a missing
// key.
void to_json(JSON& j, const ProbeTunnelResult& r) {
  j = ObjectWriter().Set("passed", r.passed).Set("checked", r.checked).Take();
}

base::Error DecodeJson(const JSON& j, ProbeTunnelResult& r, std::string_view path) {
  return Reader(j, path).Get("passed", r.passed).Get("checked", r.checked).Err();
}

void to_json(JSON& j, const ProxyCoreVersionResult& r) { j = ObjectWriter().Set("version", r.version).Take(); }

base::Error DecodeJson(const JSON& j, ProxyCoreVersionResult& r, std::string_view path) {
  return Reader(j, path).Get("version", r.version).Err();
}

// ---- geo assets

void to_json(JSON& j, const GeoAssetFileStatus& r) {
  ObjectWriter w;
  // These five keys are written in any case, so a file that does not exist still gives a full
  // entry; updatedAt alone may be missing.
  w.Set("name", r.name)
      .Set("path", r.path)
      .Set("exists", r.exists)
      .Set("sizeBytes", r.sizeBytes)
      .Set("ready", r.ready);
  setTimeOmitZero(w, "updatedAt", r.updatedAt);
  j = w.Take();
}

base::Error DecodeJson(const JSON& j, GeoAssetFileStatus& r, std::string_view path) {
  return Reader(j, path)
      .Get("name", r.name)
      .Get("path", r.path)
      .Get("exists", r.exists)
      .Get("sizeBytes", r.sizeBytes)
      .Get("ready", r.ready)
      .Get("updatedAt", r.updatedAt)
      .Err();
}

void to_json(JSON& j, const GeoAssetStatusResult& r) {
  // files is written even without entries, while an empty error is dropped, so the presence of
  // that key already tells that there is a message.
  j = ObjectWriter()
          .Set("directory", r.directory)
          .Set("ready", r.ready)
          .Set("files", r.files)
          .SetOmitEmpty("error", r.error)
          .Take();
}

base::Error DecodeJson(const JSON& j, GeoAssetStatusResult& r, std::string_view path) {
  return Reader(j, path)
      .Get("directory", r.directory)
      .Get("ready", r.ready)
      .Get("files", r.files)
      .Get("error", r.error)
      .Err();
}

void to_json(JSON& j, const UpdateGeoAssetsParams& r) {
  // Either key may be missing; with both fields empty the params are {}.
  j = ObjectWriter().SetOmitEmpty("baseUrls", r.baseUrls).SetOmitEmpty("explicitUrls", r.explicitUrls).Take();
}

base::Error DecodeJson(const JSON& j, UpdateGeoAssetsParams& r, std::string_view path) {
  return Reader(j, path).Get("baseUrls", r.baseUrls).Get("explicitUrls", r.explicitUrls).Err();
}

// ---- kill switch and policy

void to_json(JSON& j, const ApplyKillSwitchParams& r) {
  // enabled and mode are written in any case, so switching off goes out as an explicit
  // "enabled":false. The other three keys appear only when they hold something.
  j = ObjectWriter()
          .SetOmitEmpty("bypassHosts", r.bypassHosts)
          .SetOmitEmpty("allowLAN", r.allowLAN)
          .Set("enabled", r.enabled)
          .Set("mode", r.mode)
          .SetOmitEmpty("userRelease", r.userRelease)
          .Take();
}

base::Error DecodeJson(const JSON& j, ApplyKillSwitchParams& r, std::string_view path) {
  return Reader(j, path)
      .Get("bypassHosts", r.bypassHosts)
      .Get("allowLAN", r.allowLAN)
      .Get("enabled", r.enabled)
      .Get("mode", r.mode)
      .Get("userRelease", r.userRelease)
      .Err();
}

void to_json(JSON& j, const ApplyKillSwitchResult& r) {
  j = ObjectWriter().Set("enabled", r.enabled).Set("mode", r.mode).Take();
}

base::Error DecodeJson(const JSON& j, ApplyKillSwitchResult& r, std::string_view path) {
  return Reader(j, path).Get("enabled", r.enabled).Get("mode", r.mode).Err();
}

void to_json(JSON& j, const UpdateTunnelPolicyParams& r) {
  // killSwitch is always written here, whereas StartTunnelParams drops an empty one: the same key
  // follows different rules in the two records.
  j = ObjectWriter().SetOmitEmpty("allowLAN", r.allowLAN).Set("killSwitch", r.killSwitch).Take();
}

base::Error DecodeJson(const JSON& j, UpdateTunnelPolicyParams& r, std::string_view path) {
  return Reader(j, path).Get("allowLAN", r.allowLAN).Get("killSwitch", r.killSwitch).Err();
}

void to_json(JSON& j, const SetKeepConnectedParams& r) {
  // Keys with underscores stand beside keys in camel case, here and in other records. Copy the
  // text of a key from its counterpart; it cannot be derived from the field name.
  j = ObjectWriter().Set("enabled", r.enabled).SetOmitEmpty("wake_refresh_enabled", r.wakeRefreshEnabled).Take();
}

base::Error DecodeJson(const JSON& j, SetKeepConnectedParams& r, std::string_view path) {
  return Reader(j, path).Get("enabled", r.enabled).Get("wake_refresh_enabled", r.wakeRefreshEnabled).Err();
}

// ---- recovery

void to_json(JSON& j, const NotifyTunnelRecoveryParams& r) { j = ObjectWriter().Set("trigger", r.trigger).Take(); }

base::Error DecodeJson(const JSON& j, NotifyTunnelRecoveryParams& r, std::string_view path) {
  return Reader(j, path).Get("trigger", r.trigger).Err();
}

void to_json(JSON& j, const BeginRecoverySwitchParams& r) {
  j = ObjectWriter().Set("recoveryGeneration", r.recoveryGeneration).Set("nodeId", r.nodeId).Take();
}

base::Error DecodeJson(const JSON& j, BeginRecoverySwitchParams& r, std::string_view path) {
  return Reader(j, path).Get("recoveryGeneration", r.recoveryGeneration).Get("nodeId", r.nodeId).Err();
}

void to_json(JSON& j, const EndRecoverySwitchParams& r) {
  // Starts with the pair of keys that BeginRecoverySwitchParams carries and adds the outcome.
  // success is written when false too, so a failed switch is stated and not left to a default.
  j = ObjectWriter()
          .Set("recoveryGeneration", r.recoveryGeneration)
          .Set("nodeId", r.nodeId)
          .SetOmitEmpty("connectionId", r.connectionId)
          .Set("success", r.success)
          .Take();
}

base::Error DecodeJson(const JSON& j, EndRecoverySwitchParams& r, std::string_view path) {
  return Reader(j, path)
      .Get("recoveryGeneration", r.recoveryGeneration)
      .Get("nodeId", r.nodeId)
      .Get("connectionId", r.connectionId)
      .Get("success", r.success)
      .Err();
}

// ---- routing

void to_json(JSON& j, const RoutingSnapshot& r) {
  // A snapshot is also accepted where a RoutingSelection is expected, so without this overload it
  // could be written as a bare selection, losing the keys from sessionId on. The selection's keys
  // go flat into the same object, ahead of the snapshot's own.
  ObjectWriter w;
  writeSelection(w, r);
  w.Set("sessionId", r.sessionId)
      .Set("configDigest", r.configDigest)
      .Set("ruleCount", r.ruleCount)
      .Set("defaultOutbound", r.defaultOutbound)
      .Set("sniffing", r.sniffing)
      .SetOmitEmpty("geoVersion", r.geoVersion)
      .Set("geoReady", r.geoReady);
  setTimeOmitZero(w, "geoUpdatedAt", r.geoUpdatedAt);
  j = w.Take();
}

base::Error DecodeJson(const JSON& j, RoutingSnapshot& r, std::string_view path) {
  Reader rd(j, path);
  // Has to read through this same rd: the error is asked for once, below, and one met by a
  // separate Reader would be lost.
  readSelection(rd, r);
  return rd.Get("sessionId", r.sessionId)
      .Get("configDigest", r.configDigest)
      .Get("ruleCount", r.ruleCount)
      .Get("defaultOutbound", r.defaultOutbound)
      .Get("sniffing", r.sniffing)
      .Get("geoVersion", r.geoVersion)
      .Get("geoReady", r.geoReady)
      .Get("geoUpdatedAt", r.geoUpdatedAt)
      .Err();
}

void to_json(JSON& j, const UpdateRoutingParams& r) {
  ObjectWriter w;
  // Here the selection is nested under its own key and not spread out as in a snapshot, so its
  // version is found at selection.version.
  w.Set("sessionId", r.sessionId).Set("selection", r.selection).Set("configJson", r.configJson);
  setTimeOmitZero(w, "deadline", r.deadline);
  j = w.Take();
}

base::Error DecodeJson(const JSON& j, UpdateRoutingParams& r, std::string_view path) {
  return Reader(j, path)
      .Get("sessionId", r.sessionId)
      .Get("selection", r.selection)
      .Get("configJson", r.configJson)
      .Get("deadline", r.deadline)
      .Err();
}

void to_json(JSON& j, const RoutingUpdateResult& r) {
  // Only applied is certain to be there; a reader has to expect {"applied":true} alone, without
  // reason or current.
  j = ObjectWriter().Set("applied", r.applied).SetOmitEmpty("reason", r.reason).SetOmitEmpty("current", r.current).Take();
}

base::Error DecodeJson(const JSON& j, RoutingUpdateResult& r, std::string_view path) {
  return Reader(j, path).Get("applied", r.applied).Get("reason", r.reason).Get("current", r.current).Err();
}

// ---- status

void to_json(JSON& j, const TunnelAttemptEvidence& r) {
  ObjectWriter w;
  // Two rules for three times: started_at and startup_deadline are written even when zero,
  // terminal_at only when it is set. An attempt with no terminal time therefore lacks that key.
  w.Set("state", r.state).Set("started_at", r.startedAt).Set("startup_deadline", r.startupDeadline);
  setTimeOmitZero(w, "terminal_at", r.terminalAt);
  w.SetOmitEmpty("cleanup_trigger", r.cleanupTrigger)
      .SetOmitEmpty("failure_reason", r.failureReason)
      .Set("phase_ms", r.phaseMs);
  j = w.Take();
}

base::Error DecodeJson(const JSON& j, TunnelAttemptEvidence& r, std::string_view path) {
  return Reader(j, path)
      .Get("state", r.state)
      .Get("started_at", r.startedAt)
      .Get("startup_deadline", r.startupDeadline)
      .Get("terminal_at", r.terminalAt)
      .Get("cleanup_trigger", r.cleanupTrigger)
      .Get("failure_reason", r.failureReason)
      .Get("phase_ms", r.phaseMs)
      .Err();
}

void to_json(JSON& j, const RecoveryDiagnostic& r) {
  // at goes through plain Set, so even a zero time is written here; attempt is the only key that
  // may be missing.
  j = ObjectWriter()
          .Set("at", r.at)
          .Set("nodeId", r.nodeId)
          .Set("trigger", r.trigger)
          .Set("step", r.step)
          .SetOmitEmpty("attempt", r.attempt)
          .Set("result", r.result)
          .Take();
}

base::Error DecodeJson(const JSON& j, RecoveryDiagnostic& r, std::string_view path) {
  return Reader(j, path)
      .Get("at", r.at)
      .Get("nodeId", r.nodeId)
      .Get("trigger", r.trigger)
      .Get("step", r.step)
      .Get("attempt", r.attempt)
      .Get("result", r.result)
      .Err();
}

void to_json(JSON& j, const StatusResult& r) {
  ObjectWriter w;
  // status is the one key written in any case; the others are left out while empty or zero. A
  // record with nothing else filled goes out as {"status":"connected"}, so a missing key stands
  // for the field's default.
  w.SetOmitEmpty("stallSuspected", r.stallSuspected).SetOmitEmpty("stallConfirmed", r.stallConfirmed);
  setTimeOmitZero(w, "stallConfirmedAt", r.stallConfirmedAt);
  setTimeOmitZero(w, "lastPayloadAt", r.lastPayloadAt);
  w.SetOmitEmpty("recoveryActionReady", r.recoveryActionReady)
      .SetOmitEmpty("recoveryActionClaimed", r.recoveryActionClaimed)
      .SetOmitEmpty("downlinkIdleSeconds", r.downlinkIdleSeconds)
      .SetOmitEmpty("attempt_id", r.attemptId)
      .SetOmitEmpty("attempt", r.attempt)
      .SetOmitEmpty("recoveryDiagnostics", r.recoveryDiagnostics)
      .SetOmitEmpty("recovering", r.recovering)
      .SetOmitEmpty("recoveryAttempt", r.recoveryAttempt)
      .SetOmitEmpty("recoveryGeneration", r.recoveryGeneration)
      .SetOmitEmpty("recoveryTrigger", r.recoveryTrigger)
      .SetOmitEmpty("recoveryResult", r.recoveryResult)
      .SetOmitEmpty("recoverySwitchReady", r.recoverySwitchReady)
      .SetOmitEmpty("recoveryNodeId", r.recoveryNodeId)
      .SetOmitEmpty("routing", r.routing)
      .SetOmitEmpty("core_failure", r.coreFailure);
  setTimeOmitZero(w, "lastProbeOkAt", r.lastProbeOkAt);
  w.Set("status", r.status).SetOmitEmpty("error", r.error);
  j = w.Take();
}

base::Error DecodeJson(const JSON& j, StatusResult& r, std::string_view path) {
  // An error does not undo the fields already read: a result with status "connected" and
  // recoveryGeneration -4 gives an error, yet status is kept. DecodeResult hands in a fresh
  // record, so keys left out read as defaults and nothing of an earlier status shows through.
  return Reader(j, path)
      .Get("stallSuspected", r.stallSuspected)
      .Get("stallConfirmed", r.stallConfirmed)
      .Get("stallConfirmedAt", r.stallConfirmedAt)
      .Get("lastPayloadAt", r.lastPayloadAt)
      .Get("recoveryActionReady", r.recoveryActionReady)
      .Get("recoveryActionClaimed", r.recoveryActionClaimed)
      .Get("downlinkIdleSeconds", r.downlinkIdleSeconds)
      .Get("attempt_id", r.attemptId)
      .Get("attempt", r.attempt)
      .Get("recoveryDiagnostics", r.recoveryDiagnostics)
      .Get("recovering", r.recovering)
      .Get("recoveryAttempt", r.recoveryAttempt)
      .Get("recoveryGeneration", r.recoveryGeneration)
      .Get("recoveryTrigger", r.recoveryTrigger)
      .Get("recoveryResult", r.recoveryResult)
      .Get("recoverySwitchReady", r.recoverySwitchReady)
      .Get("recoveryNodeId", r.recoveryNodeId)
      .Get("routing", r.routing)
      .Get("core_failure", r.coreFailure)
      .Get("lastProbeOkAt", r.lastProbeOkAt)
      .Get("status", r.status)
      .Get("error", r.error)
      .Err();
}

}  // namespace ormel::ipc
