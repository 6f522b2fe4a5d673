#pragma once
// The account's commerce in the App: the profile with its cache, the plans with the crypto
// catalogue, the card checkout with its confirmation wait, the customer portal, and the crypto
// invoice.
//
// Locks, none held across a backend call, the browser start or a wait: checkoutCreateMu_ (one
// StartDirectCheckout) or checkoutPollMu_ (one confirmation wait), both try-locks, come before
// checkoutMu_, which guards the checkout record; cryptoCreateMu_ (one StartCryptoCheckout, a
// try-lock) comes before cryptoMu_, which guards the catalogue and the invoice record.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/sync.h"
#include "internal/desktop/account/checkout.h"
#include "internal/desktop/account/crypto_checkout.h"
#include "internal/desktop/account/plans.h"
#include "internal/desktop/account/profile.h"
#include "internal/desktop/app.h"

namespace ormel::desktop::account {

// The confirmation wait: 30 s in all, polls apart by these delays, the last one repeated.
inline constexpr base::Duration kCheckoutWaitLimit = std::chrono::seconds(30);
inline const std::vector<base::Duration> kCheckoutPollDelays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                                std::chrono::seconds(3), std::chrono::seconds(5),
                                                                std::chrono::seconds(8)};

class Commerce final : public CommerceFeature {
 public:
  // announce gets this commerce once it is built and null when it goes (the seams' way to it).
  explicit Commerce(App& app, std::function<void(Commerce*)> announce = {},
                    std::function<std::string()> channel = distributionChannel);
  ~Commerce() override;
  Commerce(const Commerce&) = delete;
  Commerce& operator=(const Commerce&) = delete;

  // CommerceFeature.
  base::Result<base::OrderedJson> GetUserProfile(const base::Context& ctx) override;
  base::Result<base::OrderedJson> GetCachedUserProfile() override;
  base::Error AckWelcomeGift(const base::Context& ctx, std::string_view campaignID) override;
  base::Result<base::OrderedJson> GetSubscriptionPlans(const base::Context& ctx) override;
  base::Result<base::OrderedJson> StartDirectCheckout(const base::Context& ctx, std::string_view planID,
                                                      std::string_view variant) override;
  base::OrderedJson GetCheckoutStatus() override;
  base::OrderedJson AwaitCheckoutConfirmation(const base::Context& ctx) override;
  base::Result<base::OrderedJson> RefreshEntitlements(const base::Context& ctx) override;
  void DismissCheckout() override;
  base::Result<base::OrderedJson> OpenCustomerPortal(const base::Context& ctx) override;
  base::Result<base::OrderedJson> StartCryptoCheckout(const base::Context& ctx, std::string_view planID,
                                                      std::string_view variant) override;
  base::Result<base::OrderedJson> RefreshCryptoCheckout(const base::Context& ctx) override;
  void DismissCryptoCheckout() override;

  // The profile load with its side effects (payment-bound e-mail, membership, free-user flag,
  // traffic state, cache); errors are AppErrors.
  base::Result<UserProfileOutput> loadProfile(const base::Context& ctx);
  base::Result<UserProfileOutput> refreshEntitlements(const base::Context& ctx);

  // The shell's calls: a checkout return link's result; the status for the foreground record;
  // the session was cleared.
  void markCheckoutReturned(const std::string& result);
  std::optional<base::OrderedJson> currentCheckoutStatus();
  void clearCheckout();

  // The wait with its limit and delays.
  base::OrderedJson awaitCheckoutConfirmation(const base::Context& ctx, base::Duration limit,
                                              const std::vector<base::Duration>& delays);

  // The crypto options last listed, by cryptoCatalogKey.
  std::map<std::string, CryptoOptionOutput> cryptoCatalog() const;
  std::optional<CheckoutRecord> checkoutRecord() const;
  std::optional<CryptoCheckoutRecord> cryptoRecord() const;
  // The session's user now: a card checkout or an invoice of another account is forgotten.
  void forgetCheckoutsUnlessFor(const std::string& userID);

 private:
  struct Poll {
    base::OrderedJson status;
    std::string state;
  };
  Poll pollCheckoutOnce(const base::Context& ctx);
  bool consumeLateSuccessReturn();
  std::string idempotencyKeyFor(const std::string& planID, const std::string& variant);
  void recordCheckoutFailure(const std::string& key, const std::string& planID, const std::string& variant,
                             const base::Error& err, bool retryable);
  bool subscriptionRefused();
  std::string cryptoIdempotencyKeyFor(const std::string& planID, const std::string& variant);
  void recordCryptoFailure(const std::string& key, const std::string& planID, const std::string& variant,
                           const base::Error& err);
  void clearCryptoCheckout(const std::string& invoiceID);
  std::string cachePath() const;

  App& app_;
  const base::Clock& clock_;
  const std::function<std::string()> channel_;
  const std::function<void(Commerce*)> announce_;

  base::TryLock checkoutCreateMu_;
  base::TryLock checkoutPollMu_;
  mutable std::mutex checkoutMu_;
  std::optional<CheckoutRecord> checkout_;  // guarded by checkoutMu_

  base::TryLock cryptoCreateMu_;  // before cryptoMu_
  mutable std::mutex cryptoMu_;
  std::map<std::string, CryptoOptionOutput> cryptoCatalog_;  // guarded by cryptoMu_
  std::optional<CryptoCheckoutRecord> crypto_;               // guarded by cryptoMu_

};

// Fills the App's builder of its commerce and the shell's seams of the checkout.
void InstallCommerce(AppDeps& deps);

}  // namespace ormel::desktop::account
