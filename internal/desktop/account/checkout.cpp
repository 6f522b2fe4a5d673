/*
 * Turns profiles, errors and checkout records into the decisions and JSON of a card purchase. A
 * profile taken before payment is cut down to a baseline, and a later profile confirms the
 * purchase only when it goes beyond that baseline. The functions keep no state and take no lock,
 * so the caller passes in the current time and holds whatever guards the record.
 */
#include "internal/desktop/account/checkout.h"

#include "internal/api/api_error.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/text_utils.h"

namespace ormel::desktop::account {

namespace errors = base::errors;

CheckoutBaseline checkoutBaselineOf(const UserProfileOutput& before) {
  CheckoutBaseline b;
  b.userID = before.ID;
  if (!before.IsPremium) return b;
  b.lifetime = before.IsLifetime;
  // Only a dated paid expiry is kept. Premium from another source leaves it empty, so the first
  // paid expiry that lies in the future then counts as a purchase.
  if (before.PremiumAccessSource == "paid" && !before.IsLifetime) b.paidExpiresAt = before.PremiumExpiresAt;
  return b;
}

bool checkoutFailureRetryable(const base::Error& err) {
  if (const auto* e = errors::As<api::APIError>(err)) {
    std::string code = base::ToUpperASCII(base::TrimSpace(e->Code));
    // These codes are tested before the status, so a 500 carrying STRIPE_CHECKOUT_STATE_ERROR
    // still refuses a resend, while a 409 with STRIPE_CHECKOUT_IN_PROGRESS allows one.
    if (code == "STRIPE_PAYMENT_RETRY_MISMATCH" || code == "STRIPE_PAYMENT_ALREADY_FINALIZED" ||
        code == "STRIPE_CHECKOUT_STATE_ERROR") {
      return false;
    }
    return (e->StatusCode >= 500 && e->StatusCode != 501) || code == "STRIPE_CHECKOUT_IN_PROGRESS";
  }
  return api::IsNetworkError(err);
}

bool checkoutSubscriptionExists(const base::Error& err) {
  const auto* e = errors::As<api::APIError>(err);
  return e && base::EqualFold(base::TrimSpace(e->Code), "STRIPE_SUBSCRIPTION_EXISTS");
}

bool paidCheckoutConfirmed(const UserProfileOutput& p, const CheckoutBaseline& before, base::Time now) {
  if (p.ID != before.userID || p.PremiumAccessSource != "paid") return false;
  // Lifetime is settled before the expiry is parsed, so a lifetime profile needs no readable
  // expiry.
  if (p.IsLifetime) return !before.lifetime;
  auto expires = base::ParseRFC3339(base::TrimSpace(p.PremiumExpiresAt));
  if (!expires || !expires->After(now)) return false;
  if (before.paidExpiresAt.empty()) return true;
  auto was = base::ParseRFC3339(base::TrimSpace(before.paidExpiresAt));
  // With an old expiry of 1 June, a profile still ending on 1 June is unconfirmed and one ending
  // on 1 July is confirmed. An old expiry that cannot be parsed does not block confirmation.
  return !was || expires->After(*was);
}

base::OrderedJson checkoutStatusOutput(const CheckoutRecord& r, const UserProfileOutput& p) {
  return base::ObjectWriter()
      .Set("state", r.State)
      .SetOmitEmpty("planId", r.PlanID)
      .SetOmitEmpty("variant", r.Variant)
      .SetOmitEmpty("idempotencyKey", r.IdempotencyKey)
      .SetOmitEmpty("premiumAccessSource", p.PremiumAccessSource)
      .SetOmitEmpty("premiumExpiresAt", p.PremiumExpiresAt)
      .SetOmitEmpty("startedAt", formatTime(r.StartedAt))
      .SetOmitEmpty("lastError", r.LastError)
      .Set("attempts", r.Attempts)
      .Take();
}

base::OrderedJson idleCheckoutStatus(bool abandoned) {
  return base::ObjectWriter().Set("state", "idle").Set("attempts", 0).SetOmitEmpty("abandoned", abandoned).Take();
}

void to_json(base::OrderedJson& j, const StripeCheckoutOutput& o) {
  j = base::ObjectWriter()
          .SetOmitEmpty("sessionId", o.SessionID)
          .Set("url", o.URL)
          .SetOmitEmpty("status", o.Status)
          .Set("idempotencyKey", o.IdempotencyKey)
          .Set("variant", o.Variant)
          .Set("planId", o.PlanID)
          .SetOmitEmpty("browserOpenFailed", o.BrowserOpenFailed)
          .Take();
}

base::Error commerceError(std::string kind, std::string message, std::string code, bool retryable) {
  AppError e;
  e.Kind = std::move(kind);
  e.MessageText = std::move(message);
  e.Code = std::move(code);
  e.Retryable = retryable;
  return e.Err();
}

std::string errorTextOf(const base::Error& err) {
  if (const auto* e = errors::As<AppError>(err)) return e->MessageText.empty() ? e->Error() : e->MessageText;
  return err.Message();
}

}  // namespace ormel::desktop::account
