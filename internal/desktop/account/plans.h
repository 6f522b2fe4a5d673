#pragma once
// The purchasable plans as the front end lists them: the backend's plan records with their
// card and Alipay options checked against the six variants the program knows, their crypto
// options, and the lifetime plan's terms link and annual equivalent; and the rules of which
// payment routes the build allows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records_purchase.h"
#include "internal/appconfig/snapshot.h"
#include "internal/base/json.h"

namespace ormel::desktop::account {

// The build's distribution channel: always "direct" here.
std::string distributionChannel();
bool isDirectDistribution(std::string_view channel);
bool lifetimeEntryEnabled(std::string_view channel, const appconfig::FeatureFlags& flags);
bool cryptoEntryEnabled(std::string_view channel, const appconfig::FeatureFlags& flags);

// A secure web address with a host and no user information: the only kind of payment, portal
// or terms page the program opens or shows.
bool validCheckoutURL(std::string_view url);

// One of the six card and Alipay variants.
bool knownCheckoutVariant(std::string_view variant);

bool isLifetimePlan(const api::ClientPlan& plan);
std::string lifetimeTermsURL(const api::ClientPlan& plan);
std::string lifetimeAnnualEquivalent(const api::ClientPlan& plan);

struct CheckoutOptionOutput {
  std::string Variant;
  int64_t UnitAmount = 0;
  std::string Currency;
  std::string Interval;  // omitted when empty
  int64_t IntervalCount = 0;
  bool Recurring = false;
};

struct CryptoOptionOutput {
  std::string Variant;
  std::string PlanID;
  int64_t DurationDays = 0;
  int64_t UnitAmount = 0;
  std::string Currency;
  bool Available = false;
  std::string UnavailableReason;  // omitted when empty
  std::optional<double> MinUSD;   // omitted when absent
  std::vector<std::string> AcceptedCurrencies;  // omitted when empty
  bool IsLifetime = false;                      // omitted when false
};

struct SubscriptionPlanOutput {
  std::string ID;
  std::string Name;
  std::map<std::string, std::string> NameI18n;  // omitted when empty
  std::string Description;                      // omitted when empty
  std::map<std::string, std::string> DescriptionI18n;
  int64_t TrafficLimit = 0;
  int64_t SpeedLimit = 0;
  int64_t DurationDays = 0;
  double Price = 0;
  std::string Currency;
  int64_t DeviceLimit = 0;
  std::vector<std::string> Features;  // omitted when empty
  bool Popular = false;
  std::string ProductIdentifier;                 // omitted when empty
  std::vector<std::string> CheckoutVariants;     // never omitted
  std::vector<CheckoutOptionOutput> CheckoutOptions;  // never omitted
  std::optional<std::vector<CryptoOptionOutput>> CryptoOptions;  // omitted when absent
  bool IsLifetime = false;
  std::string TermsURL;
  std::string AnnualEquivalentYears;
  bool Preselected = false;
};
void to_json(base::OrderedJson& j, const CheckoutOptionOutput& o);
void to_json(base::OrderedJson& j, const CryptoOptionOutput& o);
void to_json(base::OrderedJson& j, const SubscriptionPlanOutput& p);

// The first option whose variant, trimmed, equals the variant without regard to case.
const api::StripeCheckoutOption* findCheckoutOption(const std::vector<api::StripeCheckoutOption>& options,
                                                    std::string_view variant);
// The plan for the front end, without crypto options.
SubscriptionPlanOutput subscriptionPlanOutput(const api::ClientPlan& plan);
// The plan's qualifying crypto options; absent when none qualifies.
std::optional<std::vector<CryptoOptionOutput>> cryptoOptionsOutput(const api::ClientPlan& plan);

// The crypto catalogue's key of an option.
std::string cryptoCatalogKey(std::string_view planID, std::string_view variant);

// The list the front end gets and the crypto catalogue it implies, from the fetched plans.
struct PlanListing {
  std::vector<SubscriptionPlanOutput> plans;
  std::map<std::string, CryptoOptionOutput> catalog;
};
PlanListing listPlans(const std::vector<api::ClientPlan>& plans, bool direct, bool lifetime, bool crypto);

}  // namespace ormel::desktop::account
