// The plan list over the backend's edge cases: variants against their intervals and counts,
// the lifetime plan, crypto filters, terms links, the channel.
#include "internal/desktop/account/plans.h"

#include <gtest/gtest.h>

namespace ormel::desktop::account {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions that
// return void, and this one returns the plan. The error from DecodeJson tests true when it is set,
// so EXPECT_FALSE means the text decoded.
api::ClientPlan plan(const std::string& json) {
  api::ClientPlan p;
  auto doc = base::Parse(json);
  EXPECT_TRUE(doc) << json;
  EXPECT_FALSE(DecodeJson(*doc, p, "")) << json;
  return p;
}

// A plan that lists one variant with one option.
api::ClientPlan withOption(const std::string& variant, const std::string& interval, int count,
                           const std::string& period = "") {
  // The one option always names the one listed variant, and its amount and currency are fixed and
  // valid. Whether it survives therefore depends only on the variant, the interval, the count and
  // the period, which by default is blank and so not lifetime.
  return plan(R"({"id":"p","name":"P","is_active":true,"billing_period":")" + period +
              R"(","stripe_checkout_variants":[")" + variant + R"("],"stripe_checkout_options":[{"checkout_variant":")" +
              variant + R"(","unit_amount":999,"currency":"usd","billing_interval":")" + interval +
              R"(","interval_count":)" + std::to_string(count) + "}]}");
}

// A variant's option is kept only with an interval and count that fit it. The quarterly card needs
// month with 3, so month with 1 is dropped, and the annual card takes year with 1 but not month
// with 12. Case is ignored, as the YEAR row shows. The paypal_monthly row is dropped although
// month with 1 suits the monthly card.
TEST(SubscriptionPlanOutput, VariantAgainstIntervalAndCount) {
  struct Case {
    const char* variant;
    const char* interval;
    int count;
    // Whether the option survives; the variant itself must stay in CheckoutVariants either way.
    bool kept;
    // Read only when kept is true. The 30-day alipay row is the one that is kept without
    // recurring.
    bool recurring;
  } cases[] = {
      {"card_subscription", "month", 6, true, true},
      {"card_subscription", "year", 1, false, false},
      {"card_subscription_monthly", "month", 1, true, true},
      {"card_subscription_monthly", "month", 2, false, false},
      {"card_subscription_quarterly", "month", 1, false, false},
      {"card_subscription_quarterly", "month", 3, true, true},
      {"card_subscription_annual", "YEAR", 1, true, true},
      {"card_subscription_annual", "month", 12, false, false},
      {"alipay_30_day", "month", 1, false, false},
      {"alipay_30_day", "one_time", 1, true, false},
      {"card_subscription", "month", 0, false, false},
      {"card_lifetime", "one_time", 1, false, false},  // not a lifetime plan
      {"paypal_monthly", "month", 1, false, false},
  };
  for (const auto& c : cases) {
    SubscriptionPlanOutput p = subscriptionPlanOutput(withOption(c.variant, c.interval, c.count));
    // Dropping an option must not touch the list of variants, so this holds for the rejected rows
    // too.
    ASSERT_EQ(p.CheckoutVariants, std::vector<std::string>{c.variant}) << c.variant;
    // An ASSERT, because the next check reads element 0, which exists only when the size is 1. A
    // mismatch ends the test, so the rows after it do not run.
    ASSERT_EQ(p.CheckoutOptions.size(), c.kept ? 1u : 0u) << c.variant << " " << c.interval << " " << c.count;
    if (c.kept) {
      EXPECT_EQ(p.CheckoutOptions[0].Recurring, c.recurring) << c.variant;
    }
  }
}

TEST(SubscriptionPlanOutput, NormalisesTheAnnualOptionAndTheDefaults) {
  // The input is untidy on purpose: a blank plan currency, a padded variant in mixed case beside
  // an empty one, and padding in the option's currency and interval.
  auto p = plan(R"({"id":"a","name":"Annual","is_active":true,"duration":30,"currency":" ",
    "stripe_checkout_variants":["  Card_Subscription_ANNUAL ",""],
    "stripe_checkout_options":[{"checkout_variant":"card_subscription_annual","unit_amount":4999,
      "currency":"usd ","billing_interval":" Year","interval_count":1}]})");
  // The whole text is compared, so key names, key order and number forms all count. The blank plan
  // currency becomes USD, the empty variant disappears, the absent price prints as 0.0, and
  // duration 30 comes out as durationDays.
  EXPECT_EQ(base::Dump(base::OrderedJson(subscriptionPlanOutput(p))),
            R"({"id":"a","name":"Annual","trafficLimit":0,"speedLimit":0,"durationDays":30,"price":0.0,"currency":"USD",)"
            R"("deviceLimit":0,"popular":false,"checkoutVariants":["card_subscription_annual"],"checkoutOptions":[)"
            R"({"variant":"card_subscription_annual","unitAmount":4999,"currency":"USD","interval":"year",)"
            R"("intervalCount":1,"recurring":true}]})");
}

TEST(SubscriptionPlanOutput, LifetimePlanOffersOnlyCardLifetimeAndItsTermsAndEquivalent) {
  // The period is padded and in upper case, and still has to count as lifetime. Both options are
  // priced, so the subscription is dropped for being on a lifetime plan.
  auto p = plan(R"({"id":"life","name":"Forever","is_active":true,"billing_period":" LIFETIME ",
    "stripe_checkout_variants":["card_subscription","card_lifetime"],
    "stripe_checkout_options":[
      {"checkout_variant":"card_subscription","unit_amount":999,"currency":"usd","billing_interval":"month","interval_count":1},
      {"checkout_variant":"card_lifetime","unit_amount":19900,"currency":"usd","billing_interval":"one_time","interval_count":1}],
    "terms_url":" https://example.com/terms ","annual_equivalent_years":" 2.5 "})");
  SubscriptionPlanOutput out = subscriptionPlanOutput(p);
  // The variants keep both entries; only the options are narrowed to card_lifetime.
  EXPECT_EQ(out.CheckoutVariants, (std::vector<std::string>{"card_subscription", "card_lifetime"}));
  ASSERT_EQ(out.CheckoutOptions.size(), 1u);
  EXPECT_EQ(out.CheckoutOptions[0].Variant, "card_lifetime");
  EXPECT_FALSE(out.CheckoutOptions[0].Recurring);
  EXPECT_TRUE(out.IsLifetime);
  EXPECT_EQ(out.TermsURL, "https://example.com/terms");
  EXPECT_EQ(out.AnnualEquivalentYears, "2.5");

  // Each row tests two independent fields at once. In the third row the address is refused for its
  // user part while the years value 3 is kept. A decimal comma is refused, and an upper-case
  // scheme is accepted and returned as written.
  struct Case {
    const char* terms;
    const char* years;
    const char* wantTerms;
    const char* wantYears;
  } cases[] = {
      {"http://example.com/terms", "2,5", "", ""},
      {"https:///terms", "two and a half", "", ""},
      {"https://user@example.com/t", "3", "", "3"},
      {"HTTPS://example.com/t", "10.25", "HTTPS://example.com/t", "10.25"},
  };
  for (const auto& c : cases) {
    // The rows reuse the plan decoded above, so its lifetime period still applies; without it even
    // a valid address would give empty terms.
    p.TermsURL = c.terms;
    p.AnnualEquivalentYears = c.years;
    EXPECT_EQ(lifetimeTermsURL(p), c.wantTerms) << c.terms;
    EXPECT_EQ(lifetimeAnnualEquivalent(p), c.wantYears) << c.years;
  }
  // With a valid address put back, the period is the only thing left that can make the terms
  // empty.
  p.BillingPeriod = "year";
  p.TermsURL = "https://example.com/terms";
  EXPECT_EQ(lifetimeTermsURL(p), "");
}

// Outer spaces, an upper-case scheme and a port are accepted, but a port without a host is not. In
// the 0xFF row the dot ends the hex escape; a hex digit in its place would be read as part of the
// escape.
TEST(ValidCheckoutURL, OnlySecureAddressesWithAHostAndNoUser) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://checkout.example.com/c/pay/cs_1", true}, {" HTTPS://pay.example.com:8443/x ", true},
      {"http://checkout.example.com/", false},           {"/c/pay/cs_1", false},
      {"https://", false},                               {"https://:443/x", false},
      {"https://me@checkout.example.com/", false},       {"javascript:alert(1)", false},
      {"", false},                                       {"https://pay*.example.com/", false},
      {"https://pay\xFF.example.com/", false},            {"https://<x>/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validCheckoutURL(c.url), c.ok) << c.url;
}

TEST(CryptoOptionsOutput, FiltersAndFields) {
  // Ten options of which four survive. The first two share the variant crypto_30 once trimmed and
  // lowered, and the first one wins, so the amount is 500 and not 600. The others dropped have a
  // zero amount, the currency usdt, a zero duration without the lifetime flag, auto_renew set, or
  // an empty variant.
  auto p = plan(R"({"id":" p1 ","name":"P","is_active":true,"crypto_options":[
    {"crypto_variant":" Crypto_30 ","duration_days":30,"unit_amount":500,"currency":" usd","available":true,
     "unavailable_reason":"x","min_usd":3,"accepted_currencies":[" btc ","","usdttrc20"]},
    {"crypto_variant":"crypto_30","duration_days":30,"unit_amount":600,"currency":"usd","available":true},
    {"crypto_variant":"crypto_90","duration_days":90,"unit_amount":1400,"currency":"usd","unavailable_reason":" BELOW_MINIMUM ","min_usd":15},
    {"crypto_variant":"crypto_180","duration_days":180,"unit_amount":0,"currency":"usd"},
    {"crypto_variant":"crypto_365","duration_days":365,"unit_amount":5000,"currency":"usdt"},
    {"crypto_variant":"crypto_7","duration_days":0,"unit_amount":100,"currency":"usd"},
    {"crypto_variant":"crypto_renew","duration_days":30,"unit_amount":100,"currency":"usd","auto_renew":true},
    {"crypto_variant":"crypto_lifetime","duration_days":0,"unit_amount":20000,"currency":"usd","available":true,"is_lifetime":true},
    {"crypto_variant":"","duration_days":30,"unit_amount":100,"currency":"usd"},
    {"crypto_variant":"crypto_other","plan_id":" p9 ","duration_days":30,"unit_amount":100,"currency":"eur","available":false}]})");
  auto got = cryptoOptionsOutput(p);
  ASSERT_TRUE(got);
  // An available option hides its reason and minimum, so "x" and 3 do not appear, while crypto_90,
  // which has no available field, shows both. An option without a plan_id takes the trimmed id of
  // the plan; crypto_other keeps its own p9.
  EXPECT_EQ(base::Dump(base::OrderedJson(*got)),
            R"([{"variant":"crypto_30","planId":"p1","durationDays":30,"unitAmount":500,"currency":"USD","available":true,)"
            R"("acceptedCurrencies":["btc","usdttrc20"]},)"
            R"({"variant":"crypto_90","planId":"p1","durationDays":90,"unitAmount":1400,"currency":"USD","available":false,)"
            R"("unavailableReason":"below_minimum","minUsd":15.0},)"
            R"({"variant":"crypto_lifetime","planId":"p1","durationDays":0,"unitAmount":20000,"currency":"USD","available":true,)"
            R"("isLifetime":true},)"
            R"({"variant":"crypto_other","planId":"p9","durationDays":30,"unitAmount":100,"currency":"EUR","available":false}])");

  // A lifetime option of duration 0 needs its own flag or a lifetime plan.
  auto q = plan(R"({"id":"q","crypto_options":[{"crypto_variant":"crypto_lifetime","unit_amount":1,"currency":"usd"}]})");
  // When no option survives, the result is absent rather than an empty list.
  EXPECT_FALSE(cryptoOptionsOutput(q));
  q.BillingPeriod = "lifetime";
  ASSERT_TRUE(cryptoOptionsOutput(q));
  // The flag is set on the output although the option's JSON never had it; it comes from the
  // plan's period.
  EXPECT_TRUE((*cryptoOptionsOutput(q))[0].IsLifetime);
}

TEST(ListPlans, GatesAndTheCatalogue) {
  // A fragment spliced into three of the four plans below, all under the same variant name.
  const std::string crypto =
      R"("crypto_options":[{"crypto_variant":"crypto_30","duration_days":30,"unit_amount":500,"currency":"usd","available":true}])";
  // Each plan aims at one gate. The first has a valid card option, the second is valid but
  // inactive, the third has a quarterly option with the wrong count and so only crypto is left,
  // and the fourth is a lifetime plan with crypto alone.
  std::vector<api::ClientPlan> plans = {
      plan(R"({"id":"m","name":"Monthly","is_active":true,"stripe_checkout_variants":["card_subscription_monthly"],
        "stripe_checkout_options":[{"checkout_variant":"card_subscription_monthly","unit_amount":999,"currency":"usd",
        "billing_interval":"month","interval_count":1}],)" + crypto + "}"),
      plan(R"({"id":"off","name":"Off","is_active":false,"stripe_checkout_variants":["alipay_30_day"],
        "stripe_checkout_options":[{"checkout_variant":"alipay_30_day","unit_amount":3000,"currency":"cny",
        "billing_interval":"one_time","interval_count":1}]})"),
      plan(R"({"id":"bad","name":"Bad","is_active":true,"stripe_checkout_variants":["card_subscription_quarterly"],
        "stripe_checkout_options":[{"checkout_variant":"card_subscription_quarterly","unit_amount":2500,"currency":"usd",
        "billing_interval":"month","interval_count":1}],)" + crypto + "}"),
      plan(R"({"id":"life","name":"Life","is_active":true,"billing_period":"lifetime",)" + crypto + "}"),
  };
  // Keeps the listing's order, so the comparisons below check order as well as membership.
  auto ids = [](const PlanListing& l) {
    std::vector<std::string> out;
    for (const auto& p : l.plans) out.push_back(p.ID);
    return out;
  };
  // Crypto off: only plans with a valid card option; the catalogue stays empty.
  PlanListing l = listPlans(plans, true, true, false);
  EXPECT_EQ(ids(l), (std::vector<std::string>{"m"}));
  EXPECT_TRUE(l.catalog.empty());
  // The plan's crypto option is valid, so it is the switch that leaves this unset.
  EXPECT_FALSE(l.plans[0].CryptoOptions);
  // Crypto on: a plan with only crypto is listed with no card options; the lifetime plan needs
  // its flag even with crypto options.
  l = listPlans(plans, true, true, true);
  EXPECT_EQ(ids(l), (std::vector<std::string>{"m", "bad", "life"}));
  EXPECT_TRUE(l.plans[1].CheckoutOptions.empty());
  // One entry for each listed plan's crypto_30; the key includes the plan id, so the shared
  // variant name does not collide.
  EXPECT_EQ(l.catalog.size(), 3u);
  EXPECT_TRUE(l.catalog.contains(cryptoCatalogKey("bad", "crypto_30")));
  EXPECT_EQ(ids(listPlans(plans, true, false, true)), (std::vector<std::string>{"m", "bad"}));
  // Another channel: no card options, and crypto and lifetime need the direct channel too.
  const std::string store = "store";
  appconfig::FeatureFlags flags;
  // Both flags are on, so only the channel can account for the empty list.
  flags.CryptoPaymentEnabled = flags.LifetimePlanEnabled = true;
  l = listPlans(plans, isDirectDistribution(store), lifetimeEntryEnabled(store, flags), cryptoEntryEnabled(store, flags));
  EXPECT_TRUE(l.plans.empty());
  // An empty list must be written as an array, not as null.
  EXPECT_EQ(base::Dump(base::OrderedJson(l.plans)), "[]");
  EXPECT_TRUE(isDirectDistribution(" Direct "));
}

}  // namespace
}  // namespace ormel::desktop::account
