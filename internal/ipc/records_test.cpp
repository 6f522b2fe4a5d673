/*
 * Pins the JSON text of the pipe records and the way that text is read back. Two helpers do most
 * of the work: encode turns a record into text, and roundTrip also decodes that text and encodes
 * the result again. The full fixtures build on each other, selection into snapshot into status, so
 * one change there reaches several tests. Key names, key order and omission are compared
 * literally, which makes a renamed or reordered member in the records fail here. The later tests
 * cover what a matching text alone would not show, such as integer precision, time offsets,
 * refused types and non-finite numbers.
 */
#include "internal/ipc/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/json.h"
#include "internal/ipc/protocol.h"

namespace ormel::ipc {
namespace {

using base::Time;

Time t(int64_t sec, int64_t nsec = 0) { return Time::FromUnix(sec, nsec); }

// Relies on the ordered JSON type, whose iteration follows the order of the text; a key-sorted
// object would hide a wrong order. The value must be an object, since array elements have no key.
std::vector<std::string> keysOf(const JSON& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

template <class T>
std::string encode(const T& v) {
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // successful result.
  auto j = EncodeRecord(v);
  EXPECT_TRUE(j.has_value()) << j.error().Message();
  return j ? base::Dump(*j) : "";
}

// Encodes, decodes and encodes again: both texts must match.
template <class T>
std::string roundTrip(const T& v) {
  // Texts are compared because not every record has operator==. A member the reader loses falls
  // back to its default and changes the second text only if it held something else, so callers
  // should pass non-default values. A member the writer never emits is missing from both texts and
  // goes unnoticed here; the key lists in the full-record test catch that.
  std::string first = encode(v);
  auto parsed = base::ParseOrdered(first);
  EXPECT_TRUE(parsed.has_value());
  T back{};
  // A base::Error that tests true means failure, so EXPECT_FALSE on it expects success, here and
  // in the tests below.
  base::Error e = DecodeJson(*parsed, back, "");
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(encode(back), first);
  return first;
}

RoutingSelection fullSelection() {
  // The number is 2^64 - 1, the largest uint64_t. Passing through a double would round it to 2^64,
  // which no longer fits.
  return RoutingSelection{"digest-1", "rules", "bypass-cn", 18446744073709551615ull, "routing-7"};
}

RoutingSnapshot fullSnapshot() {
  RoutingSnapshot s;
  // The cast must be to a reference: it assigns the five inherited members in place, while a cast
  // to a plain value would fill a temporary and leave s unchanged.
  static_cast<RoutingSelection&>(s) = fullSelection();
  s.sessionId = "1767225600000000001";
  s.configDigest = "cfg";
  s.ruleCount = 12;
  s.defaultOutbound = "proxy";
  s.sniffing = true;
  s.geoVersion = "geoip.dat:202601,geosite.dat:202602";
  s.geoReady = true;
  s.geoUpdatedAt = t(1767225600, 123000000);
  return s;
}

StatusResult fullStatus() {
  StatusResult s;
  s.stallSuspected = true;
  s.stallConfirmed = true;
  s.stallConfirmedAt = t(1767225601);
  s.lastPayloadAt = t(1767225602, 5);
  s.recoveryActionReady = true;
  s.recoveryActionClaimed = true;
  // 15.25 is exact in binary, so its decimal text does not depend on rounding.
  s.downlinkIdleSeconds = 15.25;
  s.attemptId = "42";
  // phaseMs is a std::map, so it holds "adapter" before "core" whatever the order written here.
  s.attempt = TunnelAttemptEvidence{"failed", t(1767225600), t(1767225670), t(1767225605), "user",
                                    "probe_failed", {{"core", 120}, {"adapter", 3400}}};
  s.recoveryDiagnostics = {RecoveryDiagnostic{t(1767225603), "node-1", "stalled", "restart", 2, "ok"}};
  s.recovering = true;
  s.recoveryAttempt = 3;
  // This is 2^53 + 1, the first whole number a double cannot hold; it would come back as
  // 9007199254740992.
  s.recoveryGeneration = 9007199254740993ull;
  s.recoveryTrigger = "stalled";
  s.recoveryResult = "cancelled";
  s.recoverySwitchReady = true;
  s.recoveryNodeId = "node-1";
  s.routing = fullSnapshot();
  s.coreFailure = "core died";
  s.lastProbeOkAt = t(1767225604);
  s.status = "connected";
  s.error = "some error";
  return s;
}

// Every member set: the keys come out in the documented order.
TEST(RecordsTest, FullRecordsWriteEveryKeyInOrderAndRoundTrip) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
  };
  // These initializers are positional and follow the member order in records.h, so a member
  // inserted there shifts the values after it. allowLAN is false on purpose: a present optional is
  // written even when it holds false.
  StartTunnelParams start{true, {"api.example"}, {"https://probe.example/"}, true, false, true, "{}", "wireguard",
                          "node-1", "conn-1", fullSelection()};
  UpdateGeoAssetsParams geo{{"https://a.example/"}, {{"geoip.dat", "https://b.example/geoip.dat"}}};
  // t(5) stands for any non-zero time; a zero one would drop updatedAt from the expected keys.
  GeoAssetStatusResult geoStatus{"/opt/ormel", true, {{"geoip.dat", "/opt/ormel/geoip.dat", true, 1234, true, t(5)}}, "e"};
  // Each roundTrip runs while this list is built, so its failures are reported before the key loop
  // starts. The key lists cover the top level only; nested records have entries of their own.
  std::vector<Case> cases = {
      {"StartTunnelParams", roundTrip(start),
       {"autoSelect", "bypassHosts", "probeTargets", "keepConnected", "allowLAN", "killSwitch", "configJson",
        "protocol", "nodeId", "connectionId", "routing"}},
      {"StartTunnelResult", roundTrip(StartTunnelResult{"7", "connecting"}), {"attempt_id", "status"}},
      {"StopTunnelParams", roundTrip(StopTunnelParams{"7", "user"}), {"attempt_id", "reason"}},
      {"StopTunnelResult", roundTrip(StopTunnelResult{"7", "disconnected", {1, 2}}), {"attempt_id", "status", "stats"}},
      {"TrafficStats", roundTrip(TrafficStats{1, 2}), {"bytesSent", "bytesRecv"}},
      {"ProbeTunnelResult", roundTrip(ProbeTunnelResult{true, true}), {"passed", "checked"}},
      {"ProxyCoreVersionResult", roundTrip(ProxyCoreVersionResult{"1.8"}), {"version"}},
      {"GeoAssetStatusResult", roundTrip(geoStatus), {"directory", "ready", "files", "error"}},
      {"GeoAssetFileStatus", roundTrip(geoStatus.files[0]), {"name", "path", "exists", "sizeBytes", "ready", "updatedAt"}},
      {"UpdateGeoAssetsParams", roundTrip(geo), {"baseUrls", "explicitUrls"}},
      {"ApplyKillSwitchParams", roundTrip(ApplyKillSwitchParams{{"h"}, true, true, "strict", true}),
       {"bypassHosts", "allowLAN", "enabled", "mode", "userRelease"}},
      {"ApplyKillSwitchResult", roundTrip(ApplyKillSwitchResult{true, "strict"}), {"enabled", "mode"}},
      {"UpdateTunnelPolicyParams", roundTrip(UpdateTunnelPolicyParams{true, true}), {"allowLAN", "killSwitch"}},
      {"SetKeepConnectedParams", roundTrip(SetKeepConnectedParams{true, true}), {"enabled", "wake_refresh_enabled"}},
      {"NotifyTunnelRecoveryParams", roundTrip(NotifyTunnelRecoveryParams{"wake"}), {"trigger"}},
      {"BeginRecoverySwitchParams", roundTrip(BeginRecoverySwitchParams{5, "n"}), {"recoveryGeneration", "nodeId"}},
      {"EndRecoverySwitchParams", roundTrip(EndRecoverySwitchParams{5, "n", "c", true}),
       {"recoveryGeneration", "nodeId", "connectionId", "success"}},
      {"RoutingSelection", roundTrip(fullSelection()), {"preferencesDigest", "mode", "templateId", "version", "requestId"}},
      {"RoutingSnapshot", roundTrip(fullSnapshot()),
       {"preferencesDigest", "mode", "templateId", "version", "requestId", "sessionId", "configDigest", "ruleCount",
        "defaultOutbound", "sniffing", "geoVersion", "geoReady", "geoUpdatedAt"}},
      {"UpdateRoutingParams", roundTrip(UpdateRoutingParams{"7", fullSelection(), "{}", t(1767225600)}),
       {"sessionId", "selection", "configJson", "deadline"}},
      {"RoutingUpdateResult", roundTrip(RoutingUpdateResult{false, "stale_request", fullSnapshot()}),
       {"applied", "reason", "current"}},
      {"TunnelAttemptEvidence", roundTrip(*fullStatus().attempt),
       {"state", "started_at", "startup_deadline", "terminal_at", "cleanup_trigger", "failure_reason", "phase_ms"}},
      {"RecoveryDiagnostic", roundTrip(fullStatus().recoveryDiagnostics[0]),
       {"at", "nodeId", "trigger", "step", "attempt", "result"}},
      {"StatusResult", roundTrip(fullStatus()),
       {"stallSuspected", "stallConfirmed", "stallConfirmedAt", "lastPayloadAt", "recoveryActionReady",
        "recoveryActionClaimed", "downlinkIdleSeconds", "attempt_id", "attempt", "recoveryDiagnostics", "recovering",
        "recoveryAttempt", "recoveryGeneration", "recoveryTrigger", "recoveryResult", "recoverySwitchReady",
        "recoveryNodeId", "routing", "core_failure", "lastProbeOkAt", "status", "error"}},
  };
  for (const auto& c : cases) {
    auto j = base::ParseOrdered(c.text);
    ASSERT_TRUE(j.has_value()) << c.name;
    // Comparing whole vectors catches a missing, an extra and a misplaced key alike.
    EXPECT_EQ(keysOf(*j), c.keys) << c.name << ": " << c.text;
  }
}

// Zero records: only the members that are never omitted remain, with [] and {} where lists
// and maps must not become null.
TEST(RecordsTest, ZeroRecordsKeepOnlyTheMembersNeverOmitted) {
  EXPECT_EQ(encode(StatusResult{}), R"({"status":""})");
  EXPECT_EQ(encode(StartTunnelParams{}), R"({"configJson":"","nodeId":""})");
  EXPECT_EQ(encode(StopTunnelParams{}), "{}");
  EXPECT_EQ(encode(StopTunnelResult{}), R"({"status":"","stats":{"bytesSent":0,"bytesRecv":0}})");
  EXPECT_EQ(encode(GeoAssetStatusResult{}), R"({"directory":"","ready":false,"files":[]})");
  EXPECT_EQ(encode(GeoAssetFileStatus{}), R"({"name":"","path":"","exists":false,"sizeBytes":0,"ready":false})");
  // The two start times are not omitted when zero, so the zero time appears as year 1, while
  // terminal_at in the same state is left out.
  EXPECT_EQ(encode(TunnelAttemptEvidence{}),
            R"({"state":"","started_at":"0001-01-01T00:00:00Z","startup_deadline":"0001-01-01T00:00:00Z","phase_ms":{}})");
  EXPECT_EQ(encode(RecoveryDiagnostic{}),
            R"({"at":"0001-01-01T00:00:00Z","nodeId":"","trigger":"","step":"","result":""})");
  EXPECT_EQ(encode(RoutingSnapshot{}),
            R"({"mode":"","version":0,"requestId":"","sessionId":"","configDigest":"","ruleCount":0,)"
            R"("defaultOutbound":"","sniffing":false,"geoReady":false})");
  // Here the selection is a nested object and stays even when empty, but its own omission rules
  // still apply: the digest and the template id are gone.
  EXPECT_EQ(encode(UpdateRoutingParams{}),
            R"({"sessionId":"","selection":{"mode":"","version":0,"requestId":""},"configJson":""})");
  EXPECT_EQ(encode(ApplyKillSwitchParams{}), R"({"enabled":false,"mode":""})");
  EXPECT_EQ(encode(UpdateTunnelPolicyParams{}), R"({"killSwitch":false})");
  EXPECT_EQ(encode(SetKeepConnectedParams{}), R"({"enabled":false})");
  EXPECT_EQ(encode(EndRecoverySwitchParams{}), R"({"recoveryGeneration":0,"nodeId":"","success":false})");
  EXPECT_EQ(encode(RoutingUpdateResult{}), R"({"applied":false})");
  EXPECT_EQ(encode(UpdateGeoAssetsParams{}), "{}");
}

// An optional bool has three states, and the wire must keep them apart: no key, false and true.
// Treating false as empty would turn an explicit refusal into "not specified".
TEST(RecordsTest, OptionalBoolsKeepFalseApartFromUnset) {
  for (std::optional<bool> v : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    StartTunnelParams p;
    p.allowLAN = v;
    SetKeepConnectedParams k{true, v};
    std::string text = roundTrip(p);
    roundTrip(k);
    auto j = base::ParseOrdered(text);
    // A fresh record is needed, so that an absent key is seen to leave the optional empty.
    StartTunnelParams back;
    ASSERT_FALSE(DecodeJson(*j, back, ""));
    EXPECT_EQ(back.allowLAN, v) << text;
    EXPECT_EQ(j->contains("allowLAN"), v.has_value()) << text;
  }
  // Both members are false, yet allowLAN is written because it is set; the unset case in the
  // zero-record test gives only killSwitch.
  EXPECT_EQ(encode(UpdateTunnelPolicyParams{false, false}), R"({"allowLAN":false,"killSwitch":false})");
}

TEST(RecordsTest, UnsignedCountersSurviveExactly) {
  // 2^53 - 1 still fits a double exactly, 2^53 + 1 does not, and 2^64 - 1 is the type's upper
  // limit.
  for (uint64_t v : {9007199254740991ull, 9007199254740993ull, 18446744073709551615ull}) {
    std::string text = encode(BeginRecoverySwitchParams{v, "n"});
    // Looks for the plain digits in the text, so exponent notation or a rounded number fails even
    // if the reader could make up for it.
    EXPECT_NE(text.find(std::to_string(v)), std::string::npos) << text;
    BeginRecoverySwitchParams back;
    ASSERT_FALSE(DecodeJson(*base::ParseOrdered(text), back, ""));
    EXPECT_EQ(back.recoveryGeneration, v);

    // The two counters differ by one so that swapping them would be noticed.
    TrafficStats st{v, v - 1};
    TrafficStats st2;
    ASSERT_FALSE(DecodeJson(*base::ParseOrdered(encode(st)), st2, ""));
    EXPECT_EQ(st2.bytesSent, v);
    EXPECT_EQ(st2.bytesRecv, v - 1);
  }
}

TEST(RecordsTest, TimesCarryNanosecondsAndOffsets) {
  RecoveryDiagnostic d{t(1767225600, 120000000), "n", "x", "s", 0, "r"};
  // 120000000 ns is written as .12, without trailing zeros, and attempt 0 is omitted.
  EXPECT_EQ(encode(d), R"({"at":"2026-01-01T00:00:00.12Z","nodeId":"n","trigger":"x","step":"s","result":"r"})");

  RecoveryDiagnostic back;
  ASSERT_FALSE(DecodeJson(*base::ParseOrdered(R"({"at":"2026-01-01T08:00:00.000000001+08:00"})"), back, ""));
  // 08:00 at +08:00 is midnight UTC, so the instant is 1767225600 s plus 1 ns. The offset is
  // checked separately because equal instants do not prove that it was kept.
  EXPECT_EQ(back.at.UnixNanos(), t(1767225600, 1).UnixNanos());
  EXPECT_EQ(back.at.Offset(), 8 * 3600);
}

// Readers: any order, unknown keys ignored, null as empty; wrong types are errors, yet the
// other members are still read.
TEST(RecordsTest, DecodingIsTolerantOfShapeAndStrictAboutTypes) {
  StatusResult s;
  ASSERT_FALSE(DecodeJson(*base::ParseOrdered(R"({"error":"e","status":"failed","extra":[1,{}],"routing":null,)"
                                              R"("recoveryDiagnostics":null,"attempt":null})"),
                          s, ""));
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error, "e");
  EXPECT_FALSE(s.routing.has_value());
  EXPECT_FALSE(s.attempt.has_value());

  struct Bad {
    const char* json;
    const char* field;
  };
  // A fraction, a negative number, a string and 2^64, one above the largest uint64_t. nodeId
  // follows the bad member in each text, so reading "kept" proves that decoding went on past the
  // error.
  for (const Bad& b : std::vector<Bad>{
           {R"({"recoveryGeneration":1.5,"nodeId":"kept"})", "recoveryGeneration"},
           {R"({"recoveryGeneration":-1,"nodeId":"kept"})", "recoveryGeneration"},
           {R"({"recoveryGeneration":"1","nodeId":"kept"})", "recoveryGeneration"},
           {R"({"recoveryGeneration":18446744073709551616,"nodeId":"kept"})", "recoveryGeneration"},
       }) {
    BeginRecoverySwitchParams p;
    base::Error e = DecodeJson(*base::ParseOrdered(b.json), p, "");
    ASSERT_TRUE(e) << b.json;
    EXPECT_NE(e.Message().find(b.field), std::string::npos) << e.Message();
    EXPECT_EQ(p.nodeId, "kept") << b.json;
  }

  // Only the returned error matters from here on, so p is reused. The cases include a bad value
  // inside a nested record, an array where an object is expected and a fractional map value; each
  // must reach the outer result.
  StartTunnelParams p;
  EXPECT_TRUE(DecodeJson(*base::ParseOrdered(R"({"autoSelect":"true"})"), p, ""));
  EXPECT_TRUE(DecodeJson(*base::ParseOrdered(R"({"bypassHosts":"a"})"), p, ""));
  EXPECT_TRUE(DecodeJson(*base::ParseOrdered(R"({"routing":{"version":2.5}})"), p, ""));
  EXPECT_TRUE(DecodeJson(*base::ParseOrdered(R"([])"), p, ""));
  GeoAssetFileStatus f;
  EXPECT_TRUE(DecodeJson(*base::ParseOrdered(R"({"updatedAt":"yesterday"})"), f, ""));
  TunnelAttemptEvidence ev;
  EXPECT_TRUE(DecodeJson(*base::ParseOrdered(R"({"phase_ms":{"core":1.5}})"), ev, ""));
}

TEST(RecordsTest, SnapshotSelectionIsFlatAndReadBack) {
  RoutingSnapshot back;
  ASSERT_FALSE(DecodeJson(*base::ParseOrdered(roundTrip(fullSnapshot())), back, ""));
  EXPECT_EQ(back.mode, "rules");
  EXPECT_EQ(back.version, 18446744073709551615ull);
  EXPECT_EQ(back.requestId, "routing-7");
  EXPECT_EQ(back.sessionId, "1767225600000000001");
  // The selection's members sit beside the snapshot's own, unlike in UpdateRoutingParams, where
  // "selection" is a key.
  EXPECT_FALSE(base::ParseOrdered(encode(fullSnapshot()))->contains("selection"));
}

TEST(RecordsTest, NumbersJSONCannotCarryAreRefused) {
  StatusResult s;
  // With the other members valid, the double is the only reason left for a refusal.
  s.status = "connected";
  // JSON has no form for NaN or infinity, and nlohmann's dump would write null, which a reader
  // takes as the empty value 0. The request and response builders must therefore refuse them just
  // as EncodeRecord does.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    s.downlinkIdleSeconds = v;
    EXPECT_FALSE(EncodeRecord(s).has_value());
    EXPECT_FALSE(Success("req-1", s).has_value());
    EXPECT_FALSE(NewRequest("req-1", "X", s).has_value());
  }
}

}  // namespace
}  // namespace ormel::ipc
