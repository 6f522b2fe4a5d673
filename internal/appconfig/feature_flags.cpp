/*
 * Moves the feature switches between JSON and FeatureFlags through one table that pairs a wire key
 * with a member pointer, so reading and writing agree on names and order. ParseFeatureFlags takes
 * the backend's map and passes over values of the wrong type, while DecodeJson reports them as an
 * error. Present has no row in the table, so it is neither written nor read back.
 */
#include "internal/appconfig/feature_flags.h"

#include <array>
#include <utility>

namespace ormel::appconfig {

namespace {

// The member pointer is bound to no instance: f.*k.field reaches the same switch in whichever
// FeatureFlags a loop works on.
struct flagKey {
  std::string_view key;
  bool FeatureFlags::*field;
};

// The wire keys, in the order the cache file writes them.
constexpr std::array<flagKey, 28> kFlagKeys{{
    {"usage_analytics_enabled", &FeatureFlags::UsageAnalyticsEnabled},
    {"crash_reports_enabled", &FeatureFlags::CrashReportsEnabled},
    {"diagnostics_upload_enabled", &FeatureFlags::DiagnosticsUploadEnabled},
    {"speed_test_enabled", &FeatureFlags::SpeedTestEnabled},
    {"routing_enabled", &FeatureFlags::RoutingEnabled},
    {"referral_enabled", &FeatureFlags::ReferralEnabled},
    {"rewarded_ads_enabled", &FeatureFlags::RewardedAdsEnabled},
    {"stripe_checkout_enabled", &FeatureFlags::StripeCheckoutEnabled},
    {"stripe_direct_app_checkout_enabled", &FeatureFlags::StripeDirectAppCheckoutEnabled},
    {"stripe_guest_checkout_enabled", &FeatureFlags::StripeGuestCheckoutEnabled},
    {"stripe_customer_portal_enabled", &FeatureFlags::StripeCustomerPortalEnabled},
    {"stripe_ios_external_link_enabled", &FeatureFlags::StripeIOSExternalLinkEnabled},
    {"crypto_payment_enabled", &FeatureFlags::CryptoPaymentEnabled},
    {"lifetime_plan_enabled", &FeatureFlags::LifetimePlanEnabled},
    {"free_shared_nodes_enabled", &FeatureFlags::FreeSharedNodesEnabled},
    {"keep_connected_enabled", &FeatureFlags::KeepConnectedEnabled},
    {"auto_select_enabled", &FeatureFlags::AutoSelectEnabled},
    {"regional_shared_node_quality_enabled", &FeatureFlags::RegionalSharedNodeQualityEnabled},
    {"shared_node_acceptance_session_enabled", &FeatureFlags::SharedNodeAcceptanceSession},
    {"connection_ownership_enabled", &FeatureFlags::ConnectionOwnershipEnabled},
    {"free_traffic_quota_enabled", &FeatureFlags::FreeTrafficQuotaEnabled},
    {"growth_campaigns_enabled", &FeatureFlags::GrowthCampaignsEnabled},
    {"growth_reactivation_enabled", &FeatureFlags::GrowthReactivationEnabled},
    {"growth_acceptance_enabled", &FeatureFlags::GrowthAcceptanceEnabled},
    {"in_app_growth_enabled", &FeatureFlags::InAppGrowthEnabled},
    {"welcome_gift_enabled", &FeatureFlags::WelcomeGiftEnabled},
    {"dedicated_nodes_enabled", &FeatureFlags::DedicatedNodesEnabled},
    {"wake_refresh_enabled", &FeatureFlags::WakeRefreshEnabled},
}};

}  // namespace

// Walks the table and not the map, so keys the table does not know are ignored.
FeatureFlags ParseFeatureFlags(const std::map<std::string, base::Json>& flags) {
  FeatureFlags f;
  f.Present = true;
  for (const auto& k : kFlagKeys) {
    auto it = flags.find(std::string(k.key));
    if (it == flags.end()) continue;
    // Null differs from a missing key where the default is true: wake_refresh_enabled as null
    // gives false, left out it stays true. A string such as "x" matches neither branch and keeps
    // the default.
    if (it->second.is_null()) {
      f.*k.field = false;
    } else if (it->second.is_boolean()) {
      f.*k.field = it->second.get<bool>();
    }
  }
  return f;
}

// Decodes into a fresh value, so a failure leaves out untouched. Success replaces out whole, which
// also puts Present back to false.
base::Error DecodeJson(const base::Json& v, FeatureFlags& out, std::string_view path) {
  FeatureFlags fresh;
  base::ObjectReader r(v, path);
  for (const auto& k : kFlagKeys) r.Get(k.key, fresh.*k.field);
  if (base::Error e = r.Err()) return e;
  out = fresh;
  return {};
}

// Writes every row, false switches included. Moving a row in the table changes the order in the
// cache file.
void to_json(base::OrderedJson& j, const FeatureFlags& f) {
  base::ObjectWriter w;
  for (const auto& k : kFlagKeys) w.Set(k.key, f.*k.field);
  j = w.Take();
}

}  // namespace ormel::appconfig
