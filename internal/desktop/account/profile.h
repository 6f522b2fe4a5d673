#pragma once
// The account's profile as the front end sees it: the backend's profile record converted, with
// the entitlement decision (lifetime, paid, promotion), and the cached copy in
// profile-cache.json that the front end shows when a live load fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/records_account.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace ormel::desktop::account {

inline constexpr std::string_view kProfileCacheFileName = "profile-cache.json";

struct WelcomeGiftOutput {
  std::string CampaignID;
  int64_t Days = 0;
  std::string GrantedAt;  // omitted when empty
  std::string ExpiresAt;  // omitted when empty
};

struct UserProfileOutput {
  std::string ID;
  std::string Email;  // omitted when empty, as every text below
  std::string Status;
  std::string PlanName;
  std::string PlanExpiresAt;
  bool IsGuest = false;
  bool EmailVerified = false;
  bool HasActivePromo = false;
  std::string PromoExpiresAt;
  std::string PremiumAccessSource;
  std::string PremiumPaidProvider;
  std::string PremiumPaidStripeKind;
  std::string StripeCardSubscriptionStatus;
  bool IsLifetime = false;  // omitted when false
  std::string DirectCheckoutEmailBindStatus;
  bool IsPremium = false;
  std::string PremiumExpiresAt;
  std::optional<base::OrderedJson> TrafficState;  // set by a load only
  std::optional<WelcomeGiftOutput> WelcomeGift;
};
void to_json(base::OrderedJson& j, const WelcomeGiftOutput& g);
void to_json(base::OrderedJson& j, const UserProfileOutput& p);
base::Error DecodeJson(const base::Json& v, WelcomeGiftOutput& g, std::string_view path);
base::Error DecodeJson(const base::Json& v, UserProfileOutput& p, std::string_view path);

// Whether an expiry is still ahead of now: blank is not; a text that is no RFC 3339 time is (a
// malformed expiry counts as in force).
bool expiryValid(std::string_view expiry, base::Time now);

// The profile of a backend record at now, without traffic state.
UserProfileOutput userProfileOutput(const api::ProfileResponse& r, base::Time now);

// "vip" for paid premium, "trial" for a promotion's, "free" otherwise.
std::string membershipOf(const UserProfileOutput& p);

}  // namespace ormel::desktop::account
