#pragma once
// The backend's feature switches, read from the feature_flags map of the configuration.

#include <map>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::appconfig {

struct FeatureFlags {
  bool UsageAnalyticsEnabled = false;
  bool CrashReportsEnabled = false;
  bool DiagnosticsUploadEnabled = false;
  bool SpeedTestEnabled = false;
  bool RoutingEnabled = false;
  bool ReferralEnabled = false;
  bool RewardedAdsEnabled = false;
  bool StripeCheckoutEnabled = false;
  bool StripeDirectAppCheckoutEnabled = false;
  bool StripeGuestCheckoutEnabled = false;
  bool StripeCustomerPortalEnabled = false;
  bool StripeIOSExternalLinkEnabled = false;
  bool CryptoPaymentEnabled = false;
  bool LifetimePlanEnabled = false;
  bool FreeSharedNodesEnabled = false;
  bool KeepConnectedEnabled = false;
  bool AutoSelectEnabled = false;
  bool RegionalSharedNodeQualityEnabled = false;
  bool SharedNodeAcceptanceSession = false;
  bool ConnectionOwnershipEnabled = false;
  bool FreeTrafficQuotaEnabled = true;
  bool GrowthCampaignsEnabled = false;
  bool GrowthReactivationEnabled = false;
  bool GrowthAcceptanceEnabled = false;
  bool InAppGrowthEnabled = false;
  bool WelcomeGiftEnabled = false;
  bool DedicatedNodesEnabled = false;
  bool WakeRefreshEnabled = true;
  // The document had a feature_flags map. Never written.
  bool Present = false;

  friend bool operator==(const FeatureFlags&, const FeatureFlags&) = default;
};

// Each switch takes its key's value when that is a JSON boolean (null counts as false),
// else its default. Present is set.
FeatureFlags ParseFeatureFlags(const std::map<std::string, base::Json>& flags);

// The switches under their keys, in declaration order; decoding is strict per value and a
// missing key keeps the default.
base::Error DecodeJson(const base::Json& v, FeatureFlags& out, std::string_view path);
void to_json(base::OrderedJson& j, const FeatureFlags& f);

}  // namespace ormel::appconfig
