// The profile conversion over the backend's edge cases, and the expiry test it rests on.
#include "internal/desktop/account/profile.h"

#include <gtest/gtest.h>

#include "internal/base/timefmt.h"

namespace ormel::desktop::account {
namespace {

// The fixed present for every case, so the results do not depend on the day the tests run. Dates
// in July 2026 lie ahead of it and those in January 2026 behind it.
const base::Time kNow = base::ParseRFC3339("2026-06-01T12:00:00Z").value();

// Decodes the backend's form of the record, with its snake_case keys, not the stored form that the
// round trip below reads. EXPECT is used because the function returns a value, which gtest's
// ASSERT does not allow.
api::ProfileResponse decode(const char* json) {
  api::ProfileResponse r;
  auto doc = base::Parse(json);
  EXPECT_TRUE(doc) << json;
  EXPECT_FALSE(DecodeJson(*doc, r, "")) << json;
  return r;
}

// Runs decoding, conversion and writing in one go, so a mismatch can come from any of the three.
std::string out(const char* json) { return base::Dump(base::OrderedJson(userProfileOutput(decode(json), kNow))); }

// The row with an offset shows that instants are compared, not texts: 20:00:01 at +08:00 is
// 12:00:01 UTC, one second after kNow. A time equal to kNow is already expired.
TEST(ExpiryValid, BlankIsNotMalformedIsFutureIsPastIsNot) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"not a date", true},
      {"2026-06-01T12:00:01Z", true},
      {" 2026-06-01T20:00:01+08:00 ", true},
      {"2026-06-01T12:00:00Z", false},  // strictly after
      {"2026-05-01T00:00:00Z", false},
  };
  // The quotes in the message make the blank rows visible when one fails.
  for (const auto& c : cases) EXPECT_EQ(expiryValid(c.text, kNow), c.valid) << "'" << c.text << "'";
}

// Every row compares the complete output, so a key that should have been omitted fails it just as
// a wrong value does. The rows on paid access differ mainly in the expiry: none gives premium, two
// spaces do not, "soon" does and is passed through, and a past date leaves the decision to the
// promotion.
TEST(UserProfileOutput, FieldsAndEntitlementOverTheEdgeCases) {
  struct Case {
    // Shown when the row fails; it states the rule the row stands for.
    const char* name;
    // The backend's record. Fields left out matter as much as those given, since absent flags have
    // defaults of their own.
    const char* record;
    // The exact text expected, including the order of its keys.
    const char* want;
  } cases[] = {
      {"absent bools: guest, unverified, no promo, status active",
       R"({"user":{"id":"u1","status":"  "}})",
       R"({"id":"u1","status":"active","isGuest":true,"emailVerified":false,"hasActivePromo":false,"isPremium":false})"},
      {"false bools stay false; status trimmed",
       R"({"user":{"id":"u1","email":"a@b.c","status":" banned ","is_guest":false,"email_verified":true},"has_active_promo":false})",
       R"({"id":"u1","email":"a@b.c","status":"banned","isGuest":false,"emailVerified":true,"hasActivePromo":false,"isPremium":false})"},
      {"card status Past_Due lowered; unknown bind status dropped",
       R"({"user":{"id":"u1","is_guest":false},"stripe_card_subscription_status":"Past_Due ","direct_checkout_email_bind_status":"maybe"})",
       R"({"id":"u1","status":"active","isGuest":false,"emailVerified":false,"hasActivePromo":false,"stripeCardSubscriptionStatus":"past_due","isPremium":false})"},
      {"unknown card status dropped; BOUND lowered",
       R"({"user":{"id":"u1","is_guest":false},"stripe_card_subscription_status":"canceled","direct_checkout_email_bind_status":"BOUND"})",
       R"({"id":"u1","status":"active","isGuest":false,"emailVerified":false,"hasActivePromo":false,"directCheckoutEmailBindStatus":"bound","isPremium":false})"},
      {"lifetime clears both dates and defaults the source to paid",
       R"({"user":{"id":"u1","plan_expires_at":"2027-01-01T00:00:00Z"},"is_lifetime":true})",
       R"({"id":"u1","status":"active","isGuest":true,"emailVerified":false,"hasActivePromo":false,"premiumAccessSource":"paid","isLifetime":true,"isPremium":true})"},
      {"PAID without expiry is premium without expiry",
       R"({"user":{"id":"u1","plan_name":"Pro"},"premium_access_source":" PAID ","premium_paid_provider":"Stripe","premium_paid_stripe_kind":"Card_Subscription"})",
       R"({"id":"u1","status":"active","planName":"Pro","isGuest":true,"emailVerified":false,"hasActivePromo":false,"premiumAccessSource":"paid","premiumPaidProvider":"stripe","premiumPaidStripeKind":"card_subscription","isPremium":true})"},
      {"paid with a blank expiry is not premium",
       R"({"user":{"id":"u1","plan_expires_at":"  "},"premium_access_source":"paid"})",
       R"({"id":"u1","status":"active","planExpiresAt":"  ","isGuest":true,"emailVerified":false,"hasActivePromo":false,"premiumAccessSource":"paid","isPremium":false})"},
      {"paid with a malformed expiry is premium with that text",
       R"({"user":{"id":"u1","plan_expires_at":"soon"},"premium_access_source":"paid"})",
       R"({"id":"u1","status":"active","planExpiresAt":"soon","isGuest":true,"emailVerified":false,"hasActivePromo":false,"premiumAccessSource":"paid","isPremium":true,"premiumExpiresAt":"soon"})"},
      {"paid in the past falls to the promotion",
       R"({"user":{"id":"u1","plan_expires_at":"2026-01-01T00:00:00Z"},"premium_access_source":"paid","has_active_promo":true,"promo_expires_at":"2026-07-01T00:00:00Z"})",
       R"({"id":"u1","status":"active","planExpiresAt":"2026-01-01T00:00:00Z","isGuest":true,"emailVerified":false,"hasActivePromo":true,"promoExpiresAt":"2026-07-01T00:00:00Z","premiumAccessSource":"paid","isPremium":true,"premiumExpiresAt":"2026-07-01T00:00:00Z"})"},
      {"promotion without expiry is not premium",
       R"({"user":{"id":"u1"},"has_active_promo":true})",
       R"({"id":"u1","status":"active","isGuest":true,"emailVerified":false,"hasActivePromo":true,"isPremium":false})"},
      {"future promotion without source becomes promo",
       R"({"user":{"id":"u1"},"has_active_promo":true,"promo_expires_at":"2026-07-01T00:00:00Z"})",
       R"({"id":"u1","status":"active","isGuest":true,"emailVerified":false,"hasActivePromo":true,"promoExpiresAt":"2026-07-01T00:00:00Z","premiumAccessSource":"promo","isPremium":true,"premiumExpiresAt":"2026-07-01T00:00:00Z"})"},
      {"gift with days 0 or a blank campaign is dropped; a valid one kept trimmed",
       R"({"user":{"id":"u1"},"welcome_gift":{"campaign_id":" spring ","days":7,"granted_at":"g"}})",
       R"({"id":"u1","status":"active","isGuest":true,"emailVerified":false,"hasActivePromo":false,"isPremium":false,"welcomeGift":{"campaignId":"spring","days":7,"grantedAt":"g"}})"},
      {"gift of 0 days", R"({"user":{"id":"u1"},"welcome_gift":{"campaign_id":"x","days":0}})",
       R"({"id":"u1","status":"active","isGuest":true,"emailVerified":false,"hasActivePromo":false,"isPremium":false})"},
      {"gift of a blank campaign", R"({"user":{"id":"u1"},"welcome_gift":{"campaign_id":"  ","days":3}})",
       R"({"id":"u1","status":"active","isGuest":true,"emailVerified":false,"hasActivePromo":false,"isPremium":false})"},
  };
  // EXPECT lets the remaining rows run after a failure, so one run shows every broken rule.
  for (const auto& c : cases) EXPECT_EQ(out(c.record), c.want) << c.name;
}

TEST(UserProfileOutput, MembershipAndTheStoredFormRoundTrip) {
  // Paid without any expiry, which counts as open-ended.
  auto paid = userProfileOutput(decode(R"({"user":{"id":"u"},"premium_access_source":"paid"})"), kNow);
  // The record names no source, so the conversion itself has to set "promo", and that is what
  // makes the membership below come out as trial. The promotion needs its future expiry; without
  // one it would give no premium.
  auto promo = userProfileOutput(
      decode(R"({"user":{"id":"u"},"has_active_promo":true,"promo_expires_at":"2026-07-01T00:00:00Z"})"), kNow);
  // With no source and no promotion, none of the three ways to premium applies.
  auto free = userProfileOutput(decode(R"({"user":{"id":"u"}})"), kNow);
  EXPECT_EQ(membershipOf(paid), "vip");
  EXPECT_EQ(membershipOf(promo), "trial");
  EXPECT_EQ(membershipOf(free), "free");

  // Set by hand, because the conversion never fills the traffic state. This way the round trip
  // also covers the nested object.
  promo.TrafficState = base::OrderedJson::parse(R"({"isUnlimited":false,"trafficUsed":5})");
  const std::string text = base::Dump(base::OrderedJson(promo));
  // Starts from the defaults, so every key the writer omitted has to come back as its default for
  // the two texts to match.
  UserProfileOutput back;
  ASSERT_FALSE(DecodeJson(base::Parse(text).value(), back, "p"));
  // Comparing the written texts checks all the fields at once, including those that must stay
  // absent.
  EXPECT_EQ(base::Dump(base::OrderedJson(back)), text);

  UserProfileOutput bad;
  // A text where a bool belongs must give an error rather than be converted or skipped;
  // EXPECT_TRUE means here that the error is set.
  EXPECT_TRUE(DecodeJson(base::Parse(R"({"id":"u","isPremium":"yes"})").value(), bad, "p"));
}

}  // namespace
}  // namespace ormel::desktop::account
