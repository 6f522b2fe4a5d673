#pragma once
// The card checkout's one record and the rules that decide it: which failures may resend the
// same idempotency key, when the account shows a purchase as paid, and the records the front
// end gets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/desktop/account/profile.h"

namespace ormel::desktop::account {

// What the account held before the purchase could be paid, so that a purchase is confirmed by
// what it changed, not by paid access that was already in force.
struct CheckoutBaseline {
  std::string userID;  // the profile's account
  bool lifetime = false;
  std::string paidExpiresAt;  // the paid access's expiry then; empty when none was in force
};
CheckoutBaseline checkoutBaselineOf(const UserProfileOutput& before);

struct CheckoutRecord {
  std::string IdempotencyKey;  // empty for a record made by a return link
  std::string UserID;          // the session's account when the record was made
  std::string PlanID;
  std::string Variant;
  std::string SessionID;
  std::string State;  // "pending", "processing", "confirmed" or "failed"
  base::Time StartedAt;
  bool Returned = false;
  std::string ReturnResult;
  bool Polling = false;
  int Attempts = 0;
  bool SubscriptionExists = false;
  std::string LastError;
  bool Retryable = false;
  bool BrowserOpenFailed = false;
  // The account's profile loaded as the session was made; absent when that load failed or the
  // record came from a return link alone, until the first poll's profile stands in for it.
  std::optional<CheckoutBaseline> Baseline;
};

// A failed session request may be resent with the same key.
bool checkoutFailureRetryable(const base::Error& err);
// The backend refused because the account already has a subscription.
bool checkoutSubscriptionExists(const base::Error& err);

// Whether the profile shows the purchase in force: the baseline's account with paid access
// that is lifetime or ends after now, lifetime newly in force or a paid expiry later than
// before.
bool paidCheckoutConfirmed(const UserProfileOutput& p, const CheckoutBaseline& before, base::Time now);

// The front end's checkout status; the idle form without a record.
base::OrderedJson checkoutStatusOutput(const CheckoutRecord& r, const UserProfileOutput& p);
base::OrderedJson idleCheckoutStatus(bool abandoned = false);

struct StripeCheckoutOutput {
  std::string SessionID;  // omitted when empty
  std::string URL;
  std::string Status;  // omitted when empty
  std::string IdempotencyKey;
  std::string Variant;
  std::string PlanID;
  bool BrowserOpenFailed = false;  // omitted when false
};
void to_json(base::OrderedJson& j, const StripeCheckoutOutput& o);

// An AppError with the fields the checkouts' fixed errors carry.
base::Error commerceError(std::string kind, std::string message, std::string code = {}, bool retryable = false);

// The text an error shows in a record: an AppError's message, else the error's own text.
std::string errorTextOf(const base::Error& err);

}  // namespace ormel::desktop::account
