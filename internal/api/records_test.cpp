/*
 * Checks the JSON form of the API records in both directions: which keys are read and written, in
 * what order, and what becomes of empty, null and ill-typed values. Text goes through base::Parse
 * and DecodeJson into a record, and back through to_json and base::Dump into text, so the written
 * form can be checked by comparing strings. The helper templates wrap those steps; the first test
 * runs them over a table, and the later ones pin the omission rules, optional values, raw amounts,
 * errors and times. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/api/records_account.h"
#include "internal/api/records_connection.h"
#include "internal/api/records_dedicated.h"
#include "internal/api/records_diagnostics.h"
#include "internal/api/records_engagement.h"
#include "internal/api/records_purchase.h"
#include "internal/api/records_servers.h"
#include "internal/api/records_traffic.h"

namespace ormel::api {
namespace {

// A parse or decode failure is recorded but does not end the test, so the caller still gets a
// record: the defaults of T if the text did not parse, otherwise whatever DecodeJson left in out.
// Later checks on that record may then fail too; the first message is the one to read.
template <class T>
T decode(std::string_view text) {
  auto doc = base::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  T out{};
  // EXPECT_TRUE does not leave the function, so this exit has to come before *doc is used: an
  // empty result must not be dereferenced.
  if (!doc) return out;
  base::Error err = DecodeJson(*doc, out, {});
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// The record's own to_json fills an ordered object, so the text shows the keys in the order the
// encoder wrote them. With a JSON type that sorts its keys, the order checks would prove nothing.
template <class T>
std::string encode(const T& v) {
  base::OrderedJson j;
  to_json(j, v);
  return base::Dump(j);
}

// The document compacted, members in the order written.
std::string compact(std::string_view text) {
  // The ordered parser keeps the members as the literal has them. Printing through the same Dump
  // as encode evens out spacing and number format, so a price of 4.99 looks alike on both sides of
  // a comparison.
  auto doc = base::ParseOrdered(text);
  EXPECT_TRUE(doc.has_value()) << text;
  // An unparsable literal gives an empty string, which cannot match an encoded record, since even
  // one without keys is "{}".
  return doc ? base::Dump(*doc) : std::string();
}

// Hides the record type: each instance has its own T inside but the same signature outside, so one
// table can hold the round trips of unrelated records.
template <class T>
std::function<std::string(std::string_view)> roundTrip() {
  return [](std::string_view text) { return encode(decode<T>(text)); };
}

// Every key of a record set to a non-empty value, in declaration order: decoding and encoding
// again must give the same document, so every key is spelt alike both ways and written in
// the record's order.
TEST(Records, FullRecordsRoundTripInDeclarationOrder) {
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> trip;
    // Serves as input and as expected output: trip gets it as it stands, and compact turns it into
    // the text to compare with.
    const char* json;
  };
  // Some rows catch quiet losses. A probe_success_count of 0 must survive although an unset one is
  // left out; 1099511627776 is 2 to the 40th power and does not fit in 32 bits; the
  // DiagnosticsRequest times must keep their half second and their +02:00 offset instead of being
  // turned into UTC. A key added to a record needs adding here too, at its place in the order, or
  // the round trip does not check it.
  const Case cases[] = {
      {"DeviceRegisterRequest", roundTrip<DeviceRegisterRequest>(),
       R"({"device_id":"d","platform":"windows","product":"ormel","app_version":"1.2.3","device_model":"m","os_version":"10"})"},
      {"OTPVerifyCodeRequest", roundTrip<OTPVerifyCodeRequest>(),
       R"({"email":"a@b.example","code":"123456","platform":"windows","device_id":"d","app_version":"1.0"})"},
      {"OTPCodeResponse", roundTrip<OTPCodeResponse>(),
       R"({"message":"sent","resend_after":60,"expires_at":1700000000,"delivery_target":"a***@b.example"})"},
      {"LoginResponse", roundTrip<LoginResponse>(),
       R"({"token":"t","user":{"id":"u","email":"a@b.example","status":"active","plan_name":"Pro",
           "plan_expires_at":"2030-01-01T00:00:00Z","is_guest":false,"email_verified":true,
           "is_unlimited_traffic":false,"traffic_used":5,"traffic_limit":10},
         "device":{"id":"7","device_id":"d","name":"PC","platform":"windows","device_model":"m","os_version":"10",
           "last_seen":"2030-01-01T00:00:00Z","is_current":true,"status":"active",
           "created_at":"2029-01-01T00:00:00Z","device_count":2,"device_limit":0},
         "traffic_state":{"is_unlimited":false,"is_exhausted":false,"traffic_used":1,"traffic_limit":2,
           "traffic_remaining":1,"state_version":9,"quota_cycle_id":"c","plan":{"code":"pro","name":"Pro","device_limit":5},
           "network_access":{"allowed":false,"mode":"denied","reason":"quota","independent_nodes_allowed":false,
             "shared_nodes_allowed":true,"upgrade_prompt_required":true}},
         "network_access":{"allowed":true},"is_new_user":false,"merge_status":"merged","merge_required_action":"none"})"},
      {"DeviceListResponse", roundTrip<DeviceListResponse>(),
       R"({"devices":[{"id":"1"},{"id":"2","is_current":false}],"device_count":2,"device_limit":3})"},
      {"ProfileResponse", roundTrip<ProfileResponse>(),
       R"({"user":{"id":"u"},"traffic_state":{"is_unlimited":true,"is_exhausted":false,"traffic_used":0,
           "traffic_limit":0,"traffic_remaining":0},"has_active_promo":false,"promo_expires_at":"p",
         "premium_access_source":"promo","premium_paid_provider":"stripe","premium_paid_stripe_kind":"card",
         "stripe_card_subscription_status":"active","is_lifetime":false,"direct_checkout_email_bind_status":"bound",
         "welcome_gift":{"campaign_id":"w","days":0,"granted_at":"g","expires_at":"e"}})"},
      {"ConnectRequest", roundTrip<ConnectRequest>(),
       R"({"node_id":"n","product":"ormel","platform":"windows","device_id":"d","device_name":"PC",
         "app_version":"1","request_id":"r"})"},
      {"ConnectResponse", roundTrip<ConnectResponse>(),
       R"({"connection_id":"c","status":"ok","quality_probe":{"endpoint":"https://p.example/x","token":"t",
         "connection_id":"c","node_id":"n","config_fingerprint":"f","expires_at":"e"}})"},
      {"DisconnectRequest", roundTrip<DisconnectRequest>(),
       R"({"node_id":"n","connection_id":"c","device_id":"d","request_id":"r","bytes_sent":1,"bytes_recv":2,
         "duration":3,"disconnect_event_id":"e","disconnect_reason":"user","network_type":"wifi","probe_success_count":0})"},
      {"DisconnectResponse", roundTrip<DisconnectResponse>(),
       R"({"message":"m","traffic_state":{"is_unlimited":false,"is_exhausted":true,"traffic_used":2,"traffic_limit":2,
           "traffic_remaining":0},"disconnect_traffic_mode":"x","traffic_authoritative_source":"node",
         "traffic_exceeded":true,"deduplicated":false})"},
      {"NodeProbeRequest", roundTrip<NodeProbeRequest>(),
       R"({"token":"t","connection_id":"c","node_id":"n","device_id":"d","config_fingerprint":"f","latency_ms":0})"},
      {"NodeObservationRequest", roundTrip<NodeObservationRequest>(),
       R"({"event_id":"e","connection_id":"c","node_id":"n","config_fingerprint":"f","failure_stage":"probe",
         "outcome":"failed","device_id":"d","platform":"windows","app_version":"1","observed_at":"o","phase":"p",
         "occurred_at":"t"})"},
      {"ActivityRequest", roundTrip<ActivityRequest>(),
       R"({"install_id":"i","analytics_consent":false,"event":"app_open","trigger":"t","result":"r","variant":"v"})"},
      {"GroupedServersResponse", roundTrip<GroupedServersResponse>(),
       R"({"servers":[],"network_access":{"mode":"full"},
         "auto_connect":{"schema_version":1,"candidates":[{"node_id":"n","server_id":"s","country_code":"DE",
           "category":"free","order":2}],"budget_ms":8000},
         "auto_select":{"schema_version":1,"pool":"p","total_budget_ms":9000,"soft_notice_ms":3000,
           "per_attempt_timeout_ms":4000,"min_remaining_to_start_ms":500,"parallel_probe":{"count":0,"timeout_ms":0},
           "candidates":[{"node_id":"n","server_id":"s","country_code":"DE","display_name":"Berlin",
             "probe":{"host":"h.example","port":443}}]}})"},
      {"RoutingTemplatesResponse", roundTrip<RoutingTemplatesResponse>(),
       R"({"templates":[{"display_name":"D","display_description":"DD","effect_summary":"E","icon_emoji":"x",
           "recommended":true,"display_hidden":true,"display_locale":"en","id":"t","name":"N","description":"",
           "icon":"","rules":[{"type":"field","domain":["a.example"],"ip":["10.0.0.0/8"],"port":"443",
             "network":"tcp","outbound_tag":"direct"}],"default_outbound":"proxy"}],"last_updated":"l"})"},
      {"ClientMessagesPageResponse", roundTrip<ClientMessagesPageResponse>(),
       R"({"messages":[{"id":"m","title":"T","body":"B","category":"c","priority":"high","action_url":"u",
           "is_read":false,"published_at":"p","read_at":"r","expires_at":"e","created_at":"c"}],
         "items":[{"id":"i","title":""}],"next_cursor":"n","unread_count":3})"},
      {"PromoRedeemResponse", roundTrip<PromoRedeemResponse>(),
       R"({"promo":{"plan_name":"Pro","duration_days":7,"campaign_key":"k","effective_starts_at":"s",
           "effective_ends_at":"e","is_active_now":true},
         "entitlement":{"plan_name":"Pro","premium_expires_at":"p","is_active":false}})"},
      {"ReferralStatusResponse", roundTrip<ReferralStatusResponse>(),
       R"({"referral_code":"R","referral_link":"","completed_referral_count":1,"pending_referral_count":2,
         "can_bind_referral":false,"has_bound_referral":true,"binding_window_expires_at":"b",
         "milestones":[{"count":3,"reward_days":7,"status":"claimable","claimable":true}],
         "total_earned_days":7,"premium_expires_at":"p"})"},
      {"ClientPlansResponse", roundTrip<ClientPlansResponse>(),
       R"({"plans":[{"id":"p","name":"Pro","name_i18n":{"de":"Pro"},"description":"d","description_i18n":{"de":"d"},
           "traffic_limit":0,"speed_limit":0,"duration":30,"duration_days":30,"price":4.99,"currency":"USD",
           "device_limit":5,"features":["a"],"is_active":false,"sort_order":0,"popular":false,
           "product_identifier":"pi","stripe_checkout_variants":["card"],
           "stripe_checkout_options":[{"checkout_variant":"card","unit_amount":499,"currency":"usd",
             "billing_interval":"month","interval_count":1}],
           "crypto_options":[{"crypto_variant":"btc","plan_id":"p","duration_days":30,"unit_amount":499,
             "currency":"usd","auto_renew":false,"available":false,"unavailable_reason":"r","min_usd":0.5,
             "accepted_currencies":["btc"],"is_lifetime":true}],
           "billing_period":"monthly","is_lifetime":true,"terms_url":"t","annual_equivalent_years":"1",
           "preselected":true}]})"},
      {"CryptoInvoiceResponse", roundTrip<CryptoInvoiceResponse>(),
       R"({"invoice_id":"i","pay_url":"u","expires_at":"e","unit_amount":5,"currency":"usd","status":"paid",
         "paid_amount":"0.0001","paid_currency":"btc","grant_end":"g"})"},
      {"DedicatedRegionsResponse", roundTrip<DedicatedRegionsResponse>(),
       R"({"regions":[{"region_id":"r","name":"N","country_code":"DE","recommended":false,"available":true,
           "estimated_ready_seconds":0}],"protocols":["vless"],"promo_until":"p","max_per_user":1,
         "ip_change_limit":3,"traffic_quota_bytes":1099511627776,"grace_period_seconds":86400})"},
      {"DedicatedNodeEnvelope", roundTrip<DedicatedNodeEnvelope>(),
       R"({"node":{"id":"n","status":"ready","progress_step":"","region_id":"r","protocol":"vless","server_id":"s",
         "ip_changes_remaining":0,"traffic_quota_bytes":1,"traffic_used_bytes":0,"traffic_exhausted":false,
         "expires_at":"e","grace_until":"g","failure_reason":"f","created_at":"c"}})"},
      {"DiagnosticsRequest", roundTrip<DiagnosticsRequest>(),
       R"({"id":"r","status":"accepted","verbose_until":"2030-01-02T03:04:05.5Z","expires_at":"2030-01-03T00:00:00+02:00"})"},
      {"FeedbackRequest", roundTrip<FeedbackRequest>(),
       R"({"type":"bug","subject":"S","message":"M","platform":"windows","app_version":"1","device_info":"PC"})"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each row that differs. The trace adds the
  // record's name to failures raised inside decode and compact as well, which do not know it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.trip(c.json), compact(c.json));
  }
}

// Empty values: the marked keys disappear, the others stay even when zero or empty.
TEST(Records, OmittedAndAlwaysWrittenKeys) {
  // connection_id, device_id, request_id and probe_success_count were not given and disappear,
  // while the byte counts, the duration and the last three texts are written as 0 or "".
  EXPECT_EQ(encode(DisconnectRequest{.NodeID = "n"}),
            R"({"node_id":"n","bytes_sent":0,"bytes_recv":0,"duration":0,"disconnect_event_id":"",)"
            R"("disconnect_reason":"","network_type":""})");
  EXPECT_EQ(encode(CryptoInvoiceRequest{.PlanID = "p", .CryptoVariant = "btc"}),
            R"({"plan_id":"p","crypto_variant":"btc"})");
  // An empty idempotency_key is still written: encoding neither drops it nor fills it in.
  EXPECT_EQ(encode(DedicatedCreateRequest{.RegionID = "r"}), R"({"region_id":"r","idempotency_key":""})");
  EXPECT_EQ(encode(DeviceRegisterRequest{.DeviceID = "d", .Platform = "windows"}),
            R"({"device_id":"d","platform":"windows"})");
  // The two flags and three amounts stay at false and 0. state_version is 0 as well but is
  // dropped, because there 0 means that no version was given.
  EXPECT_EQ(encode(TrafficState{}),
            R"({"is_unlimited":false,"is_exhausted":false,"traffic_used":0,"traffic_limit":0,"traffic_remaining":0})");
  EXPECT_EQ(encode(LoginResponse{}), R"({"token":""})");
  // Here user is written even by default, with its id; in the LoginResponse above it is optional
  // and vanishes as a whole.
  EXPECT_EQ(encode(ProfileResponse{}), R"({"user":{"id":""}})");
  EXPECT_EQ(encode(PromoRedeemResponse{}), R"({"promo":{}})");
  EXPECT_EQ(encode(EmptyResponse{}), "{}");
  EXPECT_EQ(encode(ReferralStatusResponse{}), "{}");
  // A link set to "" is written while the unset one of the previous check is not: what counts here
  // is having a value, not being non-empty.
  EXPECT_EQ(encode(ReferralStatusResponse{.ReferralLink = ""}), R"({"referral_link":""})");
  // expires_at is written even when unset, as the zero time, which is the first instant of year 1.
  // verbose_until is optional and disappears.
  EXPECT_EQ(encode(DiagnosticsRequest{.ID = "r", .Status = "declined"}),
            R"({"id":"r","status":"declined","expires_at":"0001-01-01T00:00:00Z"})");
}

TEST(Records, OptionalValuesAreDistinctFromFalseAndZero) {
  // Three inputs with two outcomes: a missing key and a null both leave Allowed without a value,
  // while false gives it one. Code reading Allowed has to ask has_value first, or it would take
  // unknown for a refusal.
  auto absent = decode<NetworkAccess>(R"({"mode":"full"})");
  auto denied = decode<NetworkAccess>(R"({"allowed":false})");
  auto null = decode<NetworkAccess>(R"({"allowed":null})");
  EXPECT_FALSE(absent.Allowed.has_value());
  EXPECT_FALSE(null.Allowed.has_value());
  // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
  // when it is empty.
  ASSERT_TRUE(denied.Allowed.has_value());
  EXPECT_FALSE(*denied.Allowed);
  // Encoding keeps the difference: the unknown value gives no key at all, the refusal gives an
  // explicit false.
  EXPECT_EQ(encode(absent), R"({"mode":"full"})");
  EXPECT_EQ(encode(denied), R"({"allowed":false})");

  // Both cases in one record: device_count is missing and stays without a value, device_limit was
  // sent as 0 and reads as 0.
  auto device = decode<DeviceInfo>(R"({"id":"1","device_limit":0})");
  EXPECT_FALSE(device.DeviceCount.has_value());
  EXPECT_EQ(device.DeviceLimit, 0);

  // A login reply without "user" has no user record; an empty one has an empty record.
  auto bare = decode<LoginResponse>(R"({"token":"t"})");
  auto empty = decode<LoginResponse>(R"({"token":"t","user":{}})");
  EXPECT_FALSE(bare.User.has_value());
  EXPECT_FALSE(bare.TrafficState.has_value());
  ASSERT_TRUE(empty.User.has_value());
  EXPECT_EQ(empty.User->ID, "");
}

// PaidAmount holds the JSON value itself, so an amount may come as a number or as text and keeps
// its form. Through a number, "12.50" would lose its last digit and come back as 12.5.
TEST(Records, RawPaidAmountIsKeptAsDecoded) {
  auto number = decode<CryptoInvoiceResponse>(R"({"paid_amount":12.5})");
  auto text = decode<CryptoInvoiceResponse>(R"({"paid_amount":"12.50"})");
  auto zero = decode<CryptoInvoiceResponse>(R"({"paid_amount":0})");
  auto absent = decode<CryptoInvoiceResponse>(R"({"invoice_id":"i"})");
  EXPECT_TRUE(number.PaidAmount.is_number_float());
  EXPECT_EQ(text.PaidAmount, base::Json("12.50"));
  EXPECT_TRUE(absent.PaidAmount.is_null());
  // A paid amount of 0 is a value and is written; an absent one is null and is dropped. invoice_id
  // and status are written either way.
  EXPECT_EQ(encode(zero), R"({"invoice_id":"","status":"","paid_amount":0})");
  EXPECT_EQ(encode(absent), R"({"invoice_id":"i","status":""})");
}

TEST(Records, DecodingIsStrictPerValueAndLeavesTheTargetOnError) {
  struct Case {
    const char* json;
    const char* mentions;
  };
  // The rows are text for a bool, a fraction for an integer, a number for a nested bool, a list
  // for a record, and a list as the whole document. No value is converted to fit: neither "true"
  // nor 1 passes for a bool.
  const Case cases[] = {
      {R"({"is_unlimited":"true"})", "is_unlimited"},
      {R"({"traffic_used":1.5})", "traffic_used"},
      {R"({"network_access":{"allowed":1}})", "network_access.allowed"},
      {R"({"plan":[]})", "plan"},
      {R"([1])", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TrafficState t;
    // Set beforehand and named by none of the rows, so it shows whether t was touched: replacing t
    // with a half-filled new record would lose "kept" just as surely as writing to the field.
    t.QuotaCycleID = "kept";
    auto doc = base::Parse(c.json);
    // A failed ASSERT leaves the whole test, not just this row, so the rows after it would not
    // run.
    ASSERT_TRUE(doc);
    base::Error err = DecodeJson(*doc, t, {});
    ASSERT_TRUE(err);
    // The message must name the place of the bad value. For a nested one that is the dotted path
    // from the top, such as network_access.allowed, not just the last key.
    EXPECT_NE(err.Message().find(c.mentions), std::string::npos) << err.Message();
    EXPECT_EQ(t.QuotaCycleID, "kept");
  }
  // Unknown keys are ignored; null leaves a field empty.
  auto t = decode<TrafficState>(R"({"unknown":{"deep":[1]},"traffic_used":null,"traffic_limit":7})");
  // The null is no error for a plain integer: it keeps its default of 0, and traffic_limit after
  // it is still read as 7.
  EXPECT_EQ(t.TrafficUsed, 0);
  EXPECT_EQ(t.TrafficLimit, 7);
}

TEST(Records, DiagnosticsRequestTimes) {
  auto r = decode<DiagnosticsRequest>(R"({"id":"r","status":"accepted"})");
  EXPECT_FALSE(r.VerboseUntil.has_value());
  // A missing expires_at is accepted and gives the zero time, so code using ExpiresAt has to test
  // IsZero, whereas VerboseUntil is tested with has_value.
  EXPECT_TRUE(r.ExpiresAt.IsZero());
  // "tomorrow" has the right JSON type, a string, but is not a time, so decoding must fail on the
  // content as well as on the type.
  auto doc = base::Parse(R"({"expires_at":"tomorrow"})");
  ASSERT_TRUE(doc);
  DiagnosticsRequest bad;
  EXPECT_TRUE(DecodeJson(*doc, bad, {}));
}

}  // namespace
}  // namespace ormel::api
