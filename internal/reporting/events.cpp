/*
 * Decides which analytics events and properties may be kept and in what form. A fixed table names
 * the known events with their property keys; sanitize walks the keys listed for an event, so
 * whatever is not listed is dropped. Most values then pass safeValue, which refuses text that
 * looks identifying, and judge, which holds them to what their key allows; rid and conn_id have
 * checks of their own instead. The last functions stand apart: a sampling draw, an environment
 * name and a label for a day count.
 */
#include "internal/reporting/events.h"

#include <re2/re2.h>

#include <array>
#include <cmath>
#include <utility>

#include "internal/base/text.h"
#include "internal/ids/ids.h"

namespace ormel::reporting {

namespace {

using Keys = std::span<const std::string_view>;

constexpr std::string_view kSrc[] = {"src"};
constexpr std::string_view kOpen[] = {"cold", "d_inst"};
constexpr std::string_view kResult[] = {"method", "result", "err"};
constexpr std::string_view kStart[] = {"mode", "node_type"};
constexpr std::string_view kSuccess[] = {"mode", "node_type", "ms_b", "attempt", "net", "node_cc"};
constexpr std::string_view kFailed[] = {"stage", "err", "ms_b", "mode", "node_type", "attempt", "net", "rid"};
constexpr std::string_view kExit[] = {"proc", "reason"};
constexpr std::string_view kSwitch[] = {"from_idx", "to_idx", "reason"};
constexpr std::string_view kSetting[] = {"key", "value"};
constexpr std::string_view kFeature[] = {"key"};
constexpr std::string_view kStall[] = {"conn_id", "network_type", "mode", "since_connect_s"};
constexpr std::string_view kRecovered[] = {"conn_id", "recovery_ms", "method"};
constexpr std::string_view kRecoveryFailed[] = {"conn_id", "elapsed_ms", "disconnect_reason"};
constexpr std::string_view kNetwork[] = {"from", "to", "connected"};

struct EventSpec {
  std::string_view name;
  Keys keys;
  int drop_class;
};

// The size is written out: removing a row without lowering 16 would leave a spec with an empty
// name, and findEvent would then accept the empty event name.
const std::array<EventSpec, 16> kEvents = {{
    {"app_install", kSrc, 0},
    {"app_open", kOpen, 2},
    {"register_result", kResult, 0},
    {"login_result", kResult, 1},
    {"connect_start", kStart, 2},
    {"connect_success", kSuccess, 2},
    {"first_connect_success", kSuccess, 0},
    {"connect_failed", kFailed, 1},
    {"tunnel_abnormal_exit", kExit, 1},
    {"api_domain_switch", kSwitch, 1},
    {"setting_change", kSetting, 2},
    {"feature_use", kFeature, 2},
    {"connection_stall_detected", kStall, 1},
    {"connection_recovered", kRecovered, 1},
    {"connection_recovery_failed", kRecoveryFailed, 1},
    {"network_changed", kNetwork, 2},
}};

// Returns a pointer into the constant table, or null for an unknown name, which callers have to
// test.
const EventSpec* findEvent(std::string_view name) {
  for (const EventSpec& e : kEvents) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const RE2& unsafeText() {
  // Mail addresses, URLs, IPv4 and IPv6 or MAC addresses, UUIDs, JSON Web Tokens, bearer
  // credentials and web hosts.
  static const RE2 re(
      "(?i)@|://|::|\\b\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\b|[0-9a-f]{1,4}:[0-9a-f]{1,4}:|"
      "\\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\b|\\beyJ[a-z0-9_-]*\\.|"
      "bearer\\s|https?\\b|www\\.");
  return re;
}

const RE2& ridPattern() {
  static const RE2 re("^[A-Za-z0-9._:-]{8,64}$");
  return re;
}

bool isText(const base::Json& v) { return v.is_string(); }
// Call only after isText: get_ref throws on another type.
const std::string& text(const base::Json& v) { return v.get_ref<const std::string&>(); }

// A canonical UUID in lower case, as written.
bool lowerUUID(const std::string& s) { return s.size() == 36 && ids::IsUUID(s); }

bool nonNegativeWhole(const base::Json& v) {
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.get<int64_t>() >= 0;
  // Whole numbers held as floats count too: 3.0 passes, 3.5 and -1.0 do not.
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) && d >= 0 && std::floor(d) == d;
  }
  return false;
}

bool twoUpperLetters(const base::Json& v) {
  if (!isText(v)) return false;
  const std::string& s = text(v);
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

// The value a safe property keeps under its key, or null when it is dropped.
base::Json judge(std::string_view event, std::string_view key, const base::Json& v) {
  auto keep = [&](bool ok) { return ok ? v : base::Json(); };
  auto orElse = [&](std::string_view words, const char* fallback) {
    return oneOf(v, words) ? v : base::Json(fallback);
  };
  if (key == "src") return keep(oneOf(v, "store direct unknown"));
  if (key == "cold" || key == "connected") return keep(v.is_boolean());
  if (key == "d_inst") return keep(oneOf(v, "0 1 2-7 8-30 31+"));
  if (key == "method") {
    if (event == "connection_recovered") return keep(oneOf(v, "same_tunnel auto_switch"));
    return keep(oneOf(v, "email guest apple google"));
  }
  if (key == "result") return keep(oneOf(v, "ok fail"));
  if (key == "err") {
    // Only connect_failed has a fixed list; register_result and login_result keep any safe value.
    if (event != "connect_failed") return v;
    return orElse("config_403 config_404 ext_offline config_5xx config_net traffic_exceeded device_limit "
                  "vpn_permission_denied tunnel_start_fail tunnel_timeout probe_timeout probe_fail report_fail "
                  "user_cancel other",
                  "other");
  }
  if (key == "mode") {
    if (event == "connection_stall_detected") return keep(oneOf(v, "manual auto"));
    return keep(oneOf(v, "manual quick auto_select"));
  }
  if (key == "ms_b") return keep(oneOf(v, "<1s 1-3s 3-5s 5-10s 10-20s >20s"));
  if (key == "attempt") {
    std::string printed = base::FormatValue(v);
    return keep(printed == "1" || printed == "2" || printed == "3");
  }
  if (key == "net") return keep(oneOf(v, "wifi cell eth other"));
  if (key == "node_cc") return keep(twoUpperLetters(v));
  if (key == "stage") return keep(oneOf(v, "config tunnel probe report"));
  if (key == "proc") return keep(oneOf(v, "ne sysext vpn_proc service"));
  if (key == "reason") {
    if (event == "api_domain_switch") return keep(oneOf(v, "timeout tls http_5xx dns"));
    return keep(oneOf(v, "jetsam crash unknown"));
  }
  if (key == "key") {
    if (event == "setting_change") {
      return keep(oneOf(v, "auto_select keep_connected lan_access kill_switch launch_at_login routing_mode"));
    }
    return keep(oneOf(v, "server_search recent_list auto_select_prompt diagnostics_upload share boost"));
  }
  if (key == "network_type") return keep(oneOf(v, "wifi cellular ethernet unknown"));
  if (key == "since_connect_s" || key == "recovery_ms" || key == "elapsed_ms") return keep(nonNegativeWhole(v));
  if (key == "disconnect_reason") {
    return orElse("user stalled probe_failed auto_switch network_changed app_background system_revoked "
                  "session_expired quota_exceeded",
                  "other");
  }
  // A text outside the list becomes "unknown", and so does a number or a boolean.
  if (key == "from" || key == "to") return orElse("wifi cellular ethernet unknown", "unknown");
  // "node_type", "from_idx", "to_idx", "value": any safe value.
  return v;
}

}  // namespace

std::span<const std::string_view> eventProperties(std::string_view event) {
  const EventSpec* e = findEvent(event);
  return e ? e->keys : Keys{};
}

bool knownEvent(std::string_view event) { return findEvent(event) != nullptr; }

// An unknown event gets 2, the same class as app_open.
int dropClass(std::string_view event) {
  const EventSpec* e = findEvent(event);
  return e ? e->drop_class : 2;
}

// Null, arrays and objects are refused, as are infinite and NaN numbers. The limit is 200 bytes,
// not characters, and is tested before the pattern runs.
bool safeValue(const base::Json& v) {
  if (v.is_boolean() || v.is_number_integer() || v.is_number_unsigned()) return true;
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (!isText(v)) return false;
  const std::string& s = text(v);
  return s.size() <= 200 && !RE2::PartialMatch(s, unsafeText());
}

// Compares v with the whole words of a space-separated list. With "wifi cell", "cell" matches on
// the second pass and "cel" not at all. An empty text or one holding a space never matches.
bool oneOf(const base::Json& v, std::string_view words) {
  if (!isText(v)) return false;
  const std::string& s = text(v);
  while (!words.empty()) {
    size_t sp = words.find(' ');
    std::string_view w = words.substr(0, sp);
    if (!w.empty() && w == s) return true;
    if (sp == std::string_view::npos) break;
    words.remove_prefix(sp + 1);
  }
  return false;
}

base::Json sanitize(std::string_view event, const base::Json& props) {
  base::Json out = base::Json::object();
  if (!props.is_object()) return out;
  for (std::string_view key : eventProperties(event)) {
    auto it = props.find(std::string(key));
    if (it == props.end()) continue;
    const base::Json& v = *it;
    if (key == "rid") {
      // A rid is kept only beside a stage of config or report. The stage is read from the incoming
      // properties, so the order of the keys does not matter.
      auto stage = props.find("stage");
      bool staged = stage != props.end() && oneOf(*stage, "config report");
      if (staged && isText(v) && RE2::FullMatch(text(v), ridPattern())) out["rid"] = v;
      continue;
    }
    // The pattern in safeValue refuses UUIDs, so conn_id is checked on its own; upper case is
    // accepted and stored as lower case.
    if (key == "conn_id") {
      if (!isText(v)) continue;
      std::string lower = base::ToLowerASCII(text(v));
      if (lowerUUID(lower)) out["conn_id"] = lower;
      continue;
    }
    if (!safeValue(v)) continue;
    base::Json kept = judge(event, key, v);
    if (!kept.is_null()) out[std::string(key)] = std::move(kept);
  }
  return out;
}

// The top 53 of 64 random bits give an r from 0 up to but not including 1. With rate 0.25, a first
// byte of 0x40 followed by zeros gives r = 0.25, which is not sampled; a first byte of 0x3f is.
// The negated test also turns NaN away, and a missing or failing source means no.
bool sample(double rate, const RandomSource& random) {
  if (!(rate > 0)) return false;
  if (rate >= 1) return true;
  uint8_t b[8];
  if (!random || !random(b, sizeof b)) return false;
  uint64_t n = 0;
  for (uint8_t x : b) n = (n << 8) | x;
  double r = static_cast<double>(n >> 11) * 0x1p-53;
  return rate > r;
}

// Names are compared exactly, case included; an empty or unlisted channel counts as dev.
std::string environmentOf(std::string_view channel) {
  if (channel == "release" || channel == "production") return "production";
  if (channel == "test") return "test";
  return "dev";
}

// The labels have to match the d_inst list in judge, or sanitize would drop them. Upper ends are
// inclusive: 7 gives "2-7", 8 and 30 give "8-30", 31 gives "31+".
std::string installDaysBucket(int64_t days) {
  if (days == 0) return "0";
  if (days == 1) return "1";
  if (days <= 7) return "2-7";
  if (days <= 30) return "8-30";
  return "31+";
}

}  // namespace ormel::reporting
