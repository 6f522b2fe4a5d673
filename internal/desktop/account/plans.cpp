/*
 * Turns fetched plan records into the list the front end shows, keeping only payment options that
 * pass their checks. listPlans drives the work: for each active plan it builds the plan with its
 * card and Alipay options through subscriptionPlanOutput, then adds crypto options through
 * cryptoOptionsOutput when crypto is on. Accepted crypto options also go into a catalogue keyed by
 * plan and variant, and a plan left without options is not listed. The caller passes the route
 * switches in, so listPlans reads no flags itself.
 */
#include "internal/desktop/account/plans.h"

#include <re2/re2.h>

#include <set>

#include "internal/api/url.h"
#include "internal/base/text.h"
#include "internal/desktop/text_utils.h"

namespace ormel::desktop::account {

namespace {

// What a variant requires of its option: the interval and, when above 0, the exact count.
struct VariantRule {
  std::string_view variant;
  std::string_view interval;
  int64_t count;  // 0: any above 0
  bool recurring;
  // Must equal the plan's own lifetime state, so it bars both ways: card_lifetime is refused on a
  // periodic plan and the other variants on a lifetime plan.
  bool lifetimeOnly;
};

constexpr VariantRule kVariants[] = {
    {"card_subscription", "month", 0, true, false},
    {"card_subscription_monthly", "month", 1, true, false},
    {"card_subscription_quarterly", "month", 3, true, false},
    {"card_subscription_annual", "year", 1, true, false},
    {"alipay_30_day", "one_time", 0, false, false},
    {"card_lifetime", "one_time", 0, false, true},
};

// The match is exact, so case and spaces count; subscriptionPlanOutput normalises names before
// calling. The pointer refers to the constant table and never dangles.
const VariantRule* ruleOf(std::string_view variant) {
  for (const VariantRule& r : kVariants) {
    if (r.variant == variant) return &r;
  }
  return nullptr;
}

}  // namespace

std::string distributionChannel() { return "direct"; }

bool isDirectDistribution(std::string_view channel) { return base::EqualFold(base::TrimSpace(channel), "direct"); }

bool lifetimeEntryEnabled(std::string_view channel, const appconfig::FeatureFlags& flags) {
  return isDirectDistribution(channel) && flags.LifetimePlanEnabled;
}

bool cryptoEntryEnabled(std::string_view channel, const appconfig::FeatureFlags& flags) {
  return isDirectDistribution(channel) && flags.CryptoPaymentEnabled;
}

bool validCheckoutURL(std::string_view url) { return api::IsBrowsableHTTPSURL(url); }

bool knownCheckoutVariant(std::string_view variant) { return ruleOf(variant) != nullptr; }

bool isLifetimePlan(const api::ClientPlan& plan) { return base::EqualFold(base::TrimSpace(plan.BillingPeriod), "lifetime"); }

// Empty for a plan that is not lifetime and for a link that fails validCheckoutURL; to_json then
// leaves the key out.
std::string lifetimeTermsURL(const api::ClientPlan& plan) {
  if (!isLifetimePlan(plan)) return {};
  std::string u = base::TrimSpace(plan.TermsURL);
  return validCheckoutURL(u) ? u : std::string();
}

std::string lifetimeAnnualEquivalent(const api::ClientPlan& plan) {
  if (!isLifetimePlan(plan)) return {};
  // Accepts "2" and "2.5" but not ".5", "2." or "-1". The value stays text, so "2.50" keeps its
  // final zero.
  static const re2::RE2 decimal(R"(^[0-9]+(\.[0-9]+)?$)");
  std::string v = base::TrimSpace(plan.AnnualEquivalentYears);
  return re2::RE2::FullMatch(v, decimal) ? v : std::string();
}

void to_json(base::OrderedJson& j, const CheckoutOptionOutput& o) {
  j = base::ObjectWriter()
          .Set("variant", o.Variant)
          .Set("unitAmount", o.UnitAmount)
          .Set("currency", o.Currency)
          .SetOmitEmpty("interval", o.Interval)
          .Set("intervalCount", o.IntervalCount)
          .Set("recurring", o.Recurring)
          .Take();
}

void to_json(base::OrderedJson& j, const CryptoOptionOutput& o) {
  j = base::ObjectWriter()
          .Set("variant", o.Variant)
          .Set("planId", o.PlanID)
          .Set("durationDays", o.DurationDays)
          .Set("unitAmount", o.UnitAmount)
          .Set("currency", o.Currency)
          .Set("available", o.Available)
          .SetOmitEmpty("unavailableReason", o.UnavailableReason)
          .SetOmitEmpty("minUsd", o.MinUSD)
          .SetOmitEmpty("acceptedCurrencies", o.AcceptedCurrencies)
          .SetOmitEmpty("isLifetime", o.IsLifetime)
          .Take();
}

// The checkoutVariants and checkoutOptions keys are written even when listPlans has cleared the
// lists, so a reader can rely on finding both.
void to_json(base::OrderedJson& j, const SubscriptionPlanOutput& p) {
  base::ObjectWriter w;
  w.Set("id", p.ID)
      .Set("name", p.Name)
      .SetOmitEmpty("nameI18n", p.NameI18n)
      .SetOmitEmpty("description", p.Description)
      .SetOmitEmpty("descriptionI18n", p.DescriptionI18n)
      .Set("trafficLimit", p.TrafficLimit)
      .Set("speedLimit", p.SpeedLimit)
      .Set("durationDays", p.DurationDays)
      .Set("price", p.Price)
      .Set("currency", p.Currency)
      .Set("deviceLimit", p.DeviceLimit)
      .SetOmitEmpty("features", p.Features)
      .Set("popular", p.Popular)
      .SetOmitEmpty("productIdentifier", p.ProductIdentifier)
      .Set("checkoutVariants", p.CheckoutVariants)
      .Set("checkoutOptions", p.CheckoutOptions)
      .SetOmitEmpty("cryptoOptions", p.CryptoOptions)
      .SetOmitEmpty("isLifetime", p.IsLifetime)
      .SetOmitEmpty("termsUrl", p.TermsURL)
      .SetOmitEmpty("annualEquivalentYears", p.AnnualEquivalentYears)
      .SetOmitEmpty("preselected", p.Preselected);
  j = w.Take();
}

// Only the option's side is trimmed, so pass a trimmed variant. The result points into the given
// vector and is valid only while that vector is unchanged.
const api::StripeCheckoutOption* findCheckoutOption(const std::vector<api::StripeCheckoutOption>& options,
                                                    std::string_view variant) {
  for (const auto& o : options) {
    if (base::EqualFold(base::TrimSpace(o.Variant), variant)) return &o;
  }
  return nullptr;
}

SubscriptionPlanOutput subscriptionPlanOutput(const api::ClientPlan& plan) {
  SubscriptionPlanOutput p;
  p.ID = plan.ID;
  p.Name = plan.Name;
  p.NameI18n = plan.NameI18n;
  p.Description = plan.Description;
  p.DescriptionI18n = plan.DescriptionI18n;
  p.TrafficLimit = plan.TrafficLimit;
  p.SpeedLimit = plan.SpeedLimit;
  // Duration stands in only when DurationDays is exactly 0.
  p.DurationDays = plan.DurationDays != 0 ? plan.DurationDays : plan.Duration;
  p.Price = plan.Price;
  p.Currency = base::TrimSpace(plan.Currency).empty() ? "USD" : upperTrimmed(plan.Currency);
  p.DeviceLimit = plan.DeviceLimit;
  p.Features = plan.Features;
  p.Popular = plan.Popular;
  p.ProductIdentifier = plan.ProductIdentifier;
  p.IsLifetime = isLifetimePlan(plan);
  p.TermsURL = lifetimeTermsURL(plan);
  p.AnnualEquivalentYears = lifetimeAnnualEquivalent(plan);
  p.Preselected = plan.Preselected;
  for (const auto& v : plan.StripeCheckoutVariants) {
    std::string variant = lowerTrimmed(v);
    if (!variant.empty()) p.CheckoutVariants.push_back(std::move(variant));
  }
  // Options follow the order of the variant list, and one whose variant is not listed there is
  // never reached. Unknown names stay in CheckoutVariants but yield no option.
  for (const std::string& variant : p.CheckoutVariants) {
    const VariantRule* rule = ruleOf(variant);
    if (!rule || rule->lifetimeOnly != p.IsLifetime) continue;
    const api::StripeCheckoutOption* o = findCheckoutOption(plan.StripeCheckoutOptions, variant);
    if (!o || o->UnitAmount <= 0 || base::TrimSpace(o->Currency).empty() || o->IntervalCount <= 0) continue;
    std::string interval = lowerTrimmed(o->Interval);
    // card_subscription_quarterly needs month with a count of 3, so month with 1 is refused;
    // card_subscription has count 0 in its rule and takes month with 1 or 6 alike.
    if (interval != rule->interval || (rule->count > 0 && o->IntervalCount != rule->count)) continue;
    // The values must follow the field order of CheckoutOptionOutput. Whether the option recurs
    // comes from the rule table, not from the fetched record.
    p.CheckoutOptions.push_back({variant, o->UnitAmount, upperTrimmed(o->Currency), interval, o->IntervalCount,
                                 rule->recurring});
  }
  return p;
}

std::optional<std::vector<CryptoOptionOutput>> cryptoOptionsOutput(const api::ClientPlan& plan) {
  static const re2::RE2 threeLetters("^[A-Za-z]{3}$");
  const bool lifetimePlan = isLifetimePlan(plan);
  std::vector<CryptoOptionOutput> out;
  // Filled only after an option passes, so a rejected one does not block a later option of the
  // same variant; among passing ones the first wins.
  std::set<std::string> taken;
  for (const auto& o : plan.CryptoOptions) {
    CryptoOptionOutput c;
    c.Variant = lowerTrimmed(o.Variant);
    c.PlanID = base::TrimSpace(o.PlanID).empty() ? base::TrimSpace(plan.ID) : base::TrimSpace(o.PlanID);
    std::string currency = base::TrimSpace(o.Currency);
    // Needs both the variant name and a lifetime mark, which may come from the option or its plan.
    // Only such an option may have 0 days below.
    c.IsLifetime = c.Variant == "crypto_lifetime" && (o.IsLifetime || lifetimePlan);
    if (c.Variant.empty() || c.PlanID.empty() || taken.contains(c.Variant) || o.UnitAmount <= 0 ||
        !re2::RE2::FullMatch(currency, threeLetters) || (o.DurationDays <= 0 && !c.IsLifetime) || o.AutoRenew) {
      continue;
    }
    taken.insert(c.Variant);
    c.DurationDays = o.DurationDays;
    c.UnitAmount = o.UnitAmount;
    c.Currency = base::ToUpperASCII(currency);
    // An option that does not state its availability counts as unavailable, yet is still listed.
    c.Available = o.Available.value_or(false);
    if (!c.Available) {
      c.UnavailableReason = lowerTrimmed(o.UnavailableReason);
      if (o.MinUSD && *o.MinUSD > 0) c.MinUSD = o.MinUSD;
    }
    for (const auto& a : o.AcceptedCurrencies) {
      std::string t = base::TrimSpace(a);
      if (!t.empty()) c.AcceptedCurrencies.push_back(std::move(t));
    }
    out.push_back(std::move(c));
  }
  // Absent rather than an empty list, because listPlans tests presence to decide whether the plan
  // has crypto options.
  if (out.empty()) return std::nullopt;
  return out;
}

// The zero byte keeps pairs apart: without it "a" with "bc" and "ab" with "c" would both give
// "abc". The key must be handled by length, since a C string would end at that byte.
std::string cryptoCatalogKey(std::string_view planID, std::string_view variant) {
  std::string k(planID);
  k.push_back('\0');
  k.append(variant);
  return k;
}

PlanListing listPlans(const std::vector<api::ClientPlan>& plans, bool direct, bool lifetime, bool crypto) {
  PlanListing l;
  for (const auto& plan : plans) {
    if (!plan.IsActive) continue;
    if (isLifetimePlan(plan) && !lifetime) continue;
    SubscriptionPlanOutput p = subscriptionPlanOutput(plan);
    if (!direct) {
      p.CheckoutVariants.clear();
      p.CheckoutOptions.clear();
    }
    if (crypto) {
      p.CryptoOptions = cryptoOptionsOutput(plan);
      if (p.CryptoOptions) {
        // The key uses the option's own plan ID, which can differ from this plan's; if two plans
        // yield the same key, the later one replaces the earlier.
        for (const auto& c : *p.CryptoOptions) l.catalog[cryptoCatalogKey(c.PlanID, c.Variant)] = c;
      }
    }
    // Looks at options, not variant names, so a plan whose variants all failed their checks is
    // dropped. With direct off, only crypto options can keep a plan listed.
    if (p.CheckoutOptions.empty() && !p.CryptoOptions) continue;
    l.plans.push_back(std::move(p));
  }
  return l;
}

}  // namespace ormel::desktop::account
