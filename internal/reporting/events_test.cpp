/*
 * Pins the event table, the value rules, the sampling draw and the small wording helpers to fixed
 * pairs of input and result. The larger cases are tables of rows run in a loop with EXPECT, so a
 * failing row prints its reason or input and the rows after it still run. The tests share no
 * state. Randomness comes from lambdas that hand out chosen bytes or fail, which makes the draws
 * repeatable. A change to a vocabulary, limit or drop class covered here needs its row changed
 * too.
 */
#include "internal/reporting/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ormel::reporting {
namespace {

using base::Json;

// Many rows come in pairs on the two sides of one rule: 200 bytes pass and 201 fail, "http_5xx"
// passes and a bare "http" fails, "Bearerx" passes and "Bearer x" fails. Loosening or tightening a
// pattern should break one half of its pair.
TEST(SafeValueTest, RefusesWhatLooksLikeAnAddressIdentifierOrCredential) {
  struct Row {
    Json value;
    bool safe;
    const char* why;
  };
  // 18446744073709551615 is the largest uint64_t and does not fit a signed 64-bit integer, so that
  // row covers unsigned numbers that a check through int64_t would misread.
  const Row rows[] = {
      {Json(true), true, "bool"},
      {Json(-5), true, "signed"},
      {Json(uint64_t{18446744073709551615ull}), true, "unsigned"},
      {Json(1.5), true, "float"},
      {Json("http_5xx"), true, "http followed by a word character"},
      {Json("tunnel_start_fail"), true, "plain word"},
      {Json(std::string(200, 'a')), true, "200 bytes"},
      {Json(std::string(201, 'a')), false, "201 bytes"},
      {Json("me@example"), false, "at sign"},
      {Json("a://b"), false, "scheme"},
      {Json("fe80::1"), false, "two colons"},
      {Json("via 10.0.0.1 now"), false, "IPv4"},
      {Json("1.2.3.4.5"), false, "IPv4 inside more groups"},
      {Json("12:34:56"), false, "time of day looks like an address"},
      {Json("aa:bb:cc:dd:ee:ff"), false, "MAC"},
      {Json("1:2"), true, "one group and a colon is not an address"},
      {Json("123e4567-E89B-12d3-a456-426614174000"), false, "UUID"},
      {Json("eyJhbGciOi.x"), false, "token head"},
      {Json("EYJx."), false, "token head in upper case"},
      {Json("Bearer x"), false, "bearer"},
      {Json("bearer\tx"), false, "bearer with a tab"},
      {Json("Bearerx"), true, "bearer without white space"},
      {Json("http"), false, "http"},
      {Json("see https now"), false, "https"},
      {Json("WWW.x"), false, "web host"},
      {Json(std::nan("")), false, "NaN"},
      {Json(std::numeric_limits<double>::infinity()), false, "infinity"},
      {Json::array({1, 2}), false, "list"},
      {Json::object({{"a", 1}}), false, "map"},
      {Json(), false, "absent"},
  };
  for (const Row& r : rows) EXPECT_EQ(safeValue(r.value), r.safe) << r.why;
}

// "o" is part of "ok", and "ok fail" is the whole list, so a plain substring search would accept
// both. The match has to be on one complete word.
TEST(OneOfTest, WholeTextAmongTheWords) {
  EXPECT_TRUE(oneOf(Json("ok"), "ok fail"));
  EXPECT_TRUE(oneOf(Json("fail"), "ok fail"));
  EXPECT_FALSE(oneOf(Json("o"), "ok fail"));
  EXPECT_FALSE(oneOf(Json("ok fail"), "ok fail"));
  // A substring search finds the empty text in any list, yet it is not one of the words.
  EXPECT_FALSE(oneOf(Json(""), "ok fail"));
  // The number 1 is not the text "1": the kind of the value counts before its content.
  EXPECT_FALSE(oneOf(Json(1), "1 2"));
}

// The safety check outranks the vocabulary: err "weird" is safe but unknown and becomes "other",
// while "me@x" is unsafe and leaves no key at all. A vocabulary belongs to an event and not just
// to a key, so login_result keeps an err that connect_failed would replace. Whole objects are
// compared, so a key too many fails a row just as a missing one does.
TEST(SanitizeTest, KeepsWhatTheTableAllows) {
  struct Row {
    const char* event;
    Json in;
    Json want;
    const char* why;
  };
  // In upper case, so that the lower-casing of conn_id shows in the expected value.
  const std::string uuid = "123E4567-E89B-12D3-A456-426614174000";
  const Row rows[] = {
      {"connect_failed", {{"err", "weird"}, {"stage", "probe"}}, {{"err", "other"}, {"stage", "probe"}},
       "err outside the vocabulary becomes other"},
      {"connect_failed", {{"err", "me@x"}}, Json::object(), "unsafe err is dropped, not replaced"},
      {"login_result", {{"err", "anything_safe"}}, {{"err", "anything_safe"}}, "err of another event"},
      {"network_changed", {{"from", "dialup"}, {"to", 5}, {"connected", true}},
       {{"from", "unknown"}, {"to", "unknown"}, {"connected", true}}, "from and to outside the vocabulary"},
      {"network_changed", {{"from", "a@b"}}, Json::object(), "unsafe from is dropped"},
      {"connect_success", {{"attempt", 4}}, Json::object(), "attempt 4"},
      {"connect_success", {{"attempt", "2"}}, {{"attempt", "2"}}, "attempt text stays text"},
      {"connect_success", {{"attempt", 3}}, {{"attempt", 3}}, "attempt number"},
      {"connect_success", {{"attempt", 0}}, Json::object(), "attempt 0"},
      {"connection_recovered", {{"conn_id", uuid}, {"method", "auto_switch"}, {"recovery_ms", 1200}},
       {{"conn_id", "123e4567-e89b-12d3-a456-426614174000"}, {"method", "auto_switch"}, {"recovery_ms", 1200}},
       "conn_id goes in lower case"},
      {"connection_recovered", {{"conn_id", "not-a-uuid"}, {"method", "email"}}, Json::object(),
       "bad conn_id; method of another event"},
      {"connect_failed", {{"rid", "req-12345678"}, {"stage", "tunnel"}}, {{"stage", "tunnel"}},
       "rid dropped with stage tunnel"},
      {"connect_failed", {{"rid", "req-12345678"}, {"stage", "config"}}, {{"rid", "req-12345678"}, {"stage", "config"}},
       "rid kept with stage config"},
      {"connect_failed", {{"rid", "short"}, {"stage", "report"}}, {{"stage", "report"}}, "rid too short"},
      {"connect_success", {{"node_cc", "de"}, {"net", "wifi"}, {"ms_b", "1-3s"}, {"mode", "quick"}},
       {{"net", "wifi"}, {"ms_b", "1-3s"}, {"mode", "quick"}}, "node_cc in lower case"},
      {"connect_success", {{"node_cc", "DE"}, {"server", "x"}}, {{"node_cc", "DE"}}, "unlisted key dropped"},
      {"connection_stall_detected", {{"mode", "quick"}, {"since_connect_s", 12.0}, {"network_type", "wifi"}},
       {{"since_connect_s", 12.0}, {"network_type", "wifi"}}, "stall mode vocabulary; whole float"},
      {"connection_stall_detected", {{"since_connect_s", 1.5}}, Json::object(), "fractional seconds"},
      {"connection_recovery_failed", {{"elapsed_ms", -1}, {"disconnect_reason", "gone"}},
       {{"disconnect_reason", "other"}}, "negative duration; unknown reason"},
      {"api_domain_switch", {{"reason", "http_5xx"}, {"from_idx", 0}, {"to_idx", 2}},
       {{"reason", "http_5xx"}, {"from_idx", 0}, {"to_idx", 2}}, "domain switch"},
      {"tunnel_abnormal_exit", {{"reason", "http_5xx"}, {"proc", "service"}}, {{"proc", "service"}},
       "reason of another event"},
      {"app_open", {{"cold", "yes"}, {"d_inst", "31+"}}, {{"d_inst", "31+"}}, "cold must be a bool"},
      {"setting_change", {{"key", "theme"}, {"value", "dark"}}, {{"value", "dark"}}, "setting key vocabulary"},
      {"feature_use", {{"key", "share"}}, {{"key", "share"}}, "feature key"},
      {"app_install", {{"src", "direct"}}, {{"src", "direct"}}, "src"},
      {"theme_changed", {{"key", "share"}}, Json::object(), "unknown event"},
  };
  for (const Row& r : rows) EXPECT_EQ(sanitize(r.event, r.in), r.want) << r.why;
}

// Either entry would betray a write to the input: the result for connect_failed turns "weird" into
// "other" and leaves "extra" out.
TEST(SanitizeTest, CallersMapIsOnlyRead) {
  const Json in = {{"err", "weird"}, {"extra", 1}};
  Json copy = in;
  (void)sanitize("connect_failed", copy);
  EXPECT_EQ(copy, in);
}

// The three class lists below hold 3, 7 and 6 names and cover the sixteen once each, so moving an
// event to another class means moving its name here as well.
TEST(EventTableTest, SixteenEventsInThreeDropClasses) {
  int known = 0;
  for (const char* e : {"app_install", "app_open", "register_result", "login_result", "connect_start",
                        "connect_success", "first_connect_success", "connect_failed", "tunnel_abnormal_exit",
                        "api_domain_switch", "setting_change", "feature_use", "connection_stall_detected",
                        "connection_recovered", "connection_recovery_failed", "network_changed"}) {
    // The bool adds 0 or 1. One name missing from the table gives a total of 15 without telling
    // which it was.
    known += knownEvent(e);
  }
  EXPECT_EQ(known, 16);
  EXPECT_FALSE(knownEvent("theme_changed"));
  for (const char* e : {"app_install", "register_result", "first_connect_success"}) EXPECT_EQ(dropClass(e), 0) << e;
  for (const char* e : {"login_result", "connect_failed", "api_domain_switch", "connection_recovered",
                        "tunnel_abnormal_exit", "connection_stall_detected", "connection_recovery_failed"}) {
    EXPECT_EQ(dropClass(e), 1) << e;
  }
  for (const char* e : {"app_open", "connect_start", "connect_success", "setting_change", "feature_use",
                        "network_changed"}) {
    EXPECT_EQ(dropClass(e), 2) << e;
  }
}

TEST(SampleTest, FiftyThreeBitDrawAgainstTheRate) {
  // Builds a source that writes v with its highest byte first, the order in which sample reads it:
  // for 0x8000000000000000 the first byte is 0x80 and the other seven are 0. A request for fewer
  // than eight bytes reports failure.
  auto bytes = [](uint64_t v) {
    return RandomSource([v](void* buf, size_t n) {
      auto* b = static_cast<uint8_t*>(buf);
      for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
      return n == 8;
    });
  };
  const RandomSource failing = [](void*, size_t) { return false; };
  EXPECT_FALSE(sample(0, bytes(0)));
  EXPECT_FALSE(sample(-1, bytes(0)));
  // NaN is neither <= 0 nor >= 1, and NaN > r is false too, so the draw comes out false.
  EXPECT_FALSE(sample(std::nan(""), bytes(0)));
  // Full sampling must not depend on the random source: rates of 1 and above succeed with the same
  // failing source that gives false at 0.5.
  EXPECT_TRUE(sample(1, failing));
  EXPECT_TRUE(sample(2, failing));
  EXPECT_FALSE(sample(0.5, failing));
  // 0x8000... is r = 0.5 exactly: the rate must lie above it.
  EXPECT_FALSE(sample(0.5, bytes(0x8000000000000000ull)));
  EXPECT_TRUE(sample(0.5000001, bytes(0x8000000000000000ull)));
  // The low 11 bits do not count.
  EXPECT_FALSE(sample(0.5, bytes(0x80000000000007ffull)));
  // Zero bytes give r = 0, the lowest draw, which a positive rate beats.
  EXPECT_TRUE(sample(0.2, bytes(0)));
  // All ones give the highest draw, r = (2^53 - 1) / 2^53, which is below 1 but still above
  // 0.999999.
  EXPECT_FALSE(sample(0.999999, bytes(~0ull)));
}

// The rows stand on both sides of the borders 1/2, 7/8 and 30/31. The row for -3 fixes that a
// negative count lands in "2-7" and not in "0".
TEST(InstallDaysBucketTest, Buckets) {
  const std::pair<int64_t, const char*> rows[] = {{0, "0"},     {1, "1"},     {2, "2-7"},   {7, "2-7"},
                                                  {-3, "2-7"},  {8, "8-30"},  {30, "8-30"}, {31, "31+"},
                                                  {4000, "31+"}};
  for (auto [days, want] : rows) EXPECT_EQ(installDaysBucket(days), want) << days;
}

// "release" and "production" are two channel names for one environment. An empty channel gives
// "dev", so a build without a channel does not count as production.
TEST(EnvironmentTest, WordOfTheBuildChannel) {
  EXPECT_EQ(environmentOf("release"), "production");
  EXPECT_EQ(environmentOf("production"), "production");
  EXPECT_EQ(environmentOf("test"), "test");
  EXPECT_EQ(environmentOf("dev"), "dev");
  EXPECT_EQ(environmentOf(""), "dev");
}

}  // namespace
}  // namespace ormel::reporting
