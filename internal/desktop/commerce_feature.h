#pragma once
// What the account's commerce adds to the App: the profile, the plans, the card checkout, the
// customer portal and the crypto invoice that the front end calls. The App's library cannot depend on the account
// package, so the App holds it behind this interface; account::Install builds it.

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::desktop {

class CommerceFeature {
 public:
  virtual ~CommerceFeature() = default;

  // Every error is an AppError or one the bound table translates.
  virtual base::Result<base::OrderedJson> GetUserProfile(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> GetCachedUserProfile() = 0;
  virtual base::Error AckWelcomeGift(const base::Context& ctx, std::string_view campaignID) = 0;
  virtual base::Result<base::OrderedJson> GetSubscriptionPlans(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> StartDirectCheckout(const base::Context& ctx, std::string_view planID,
                                                              std::string_view variant) = 0;
  // Neither fails.
  virtual base::OrderedJson GetCheckoutStatus() = 0;
  virtual base::OrderedJson AwaitCheckoutConfirmation(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> RefreshEntitlements(const base::Context& ctx) = 0;
  virtual void DismissCheckout() = 0;
  virtual base::Result<base::OrderedJson> OpenCustomerPortal(const base::Context& ctx) = 0;
  virtual base::Result<base::OrderedJson> StartCryptoCheckout(const base::Context& ctx, std::string_view planID,
                                                              std::string_view variant) = 0;
  virtual base::Result<base::OrderedJson> RefreshCryptoCheckout(const base::Context& ctx) = 0;
  virtual void DismissCryptoCheckout() = 0;
};

}  // namespace ormel::desktop
