/*
 * Creates a crypto invoice, opens its payment page and later asks the backend how the payment
 * went. One record, crypto_, carries the attempt between calls: a start writes it on success or
 * failure, a refresh marks it returned and then updates or drops it, and the next start reads it
 * to decide whether its idempotency key may be reused. cryptoMu_ guards the record and the catalog
 * but is released during API calls, so code coming back from a call matches the record by invoice
 * ID before changing it.
 */
#include "internal/desktop/account/crypto_checkout.h"

#include "internal/api/api_error.h"
#include "internal/base/text.h"
#include "internal/desktop/account/commerce.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/text_utils.h"
#include "internal/ids/ids.h"

namespace ormel::desktop::account {

namespace errors = base::errors;
using base::Error;

void to_json(base::OrderedJson& j, const CryptoCheckoutOutput& o) {
  j = base::ObjectWriter()
          .Set("invoiceId", o.InvoiceID)
          .Set("payUrl", o.PayURL)
          .Set("status", o.Status)
          .SetOmitEmpty("expiresAt", o.ExpiresAt)
          .Set("idempotencyKey", o.IdempotencyKey)
          .Set("variant", o.Variant)
          .Set("planId", o.PlanID)
          .SetOmitEmpty("browserOpenFailed", o.BrowserOpenFailed)
          .Take();
}

// An unknown or empty status counts as "pending", so it keeps the invoice open instead of ending
// it.
std::string cryptoStateOf(std::string_view status) {
  std::string s = lowerTrimmed(status);
  if (s == "paid" || s == "overpaid") return "paid";
  if (s == "detected" || s == "expired" || s == "refunded" || s == "underpaid") return s;
  return "pending";
}

// Expects a result of cryptoStateOf: being defined by exclusion, it would call a raw unknown
// status final.
bool cryptoStateFinal(std::string_view state) { return state != "pending" && state != "detected"; }

// Reuses the stored key only for the same plan, variant and account; otherwise a new UUID makes
// the request a new invoice.
std::string Commerce::cryptoIdempotencyKeyFor(const std::string& planID, const std::string& variant) {
  std::lock_guard lk(cryptoMu_);
  if (crypto_ && crypto_->PlanID == planID && crypto_->Variant == variant &&
      crypto_->UserID == app_.Session().Current().UserID) {
    // A failed attempt keeps its key only if retryable; a successful one only while pending and
    // not yet refreshed. After a 503 the same key goes out again, after a 400 a new one.
    if (crypto_->Failed ? crypto_->Retryable : (!crypto_->Returned && crypto_->State == "pending")) {
      return crypto_->IdempotencyKey;
    }
  }
  return ids::NewUUID();
}

// Replaces the record with a failed one that has no invoice ID, so a refresh reports idle. An
// empty err is allowed and means not retryable.
void Commerce::recordCryptoFailure(const std::string& key, const std::string& planID, const std::string& variant,
                                   const Error& err) {
  bool retryable = err && api::IsNetworkError(err);
  std::lock_guard lk(cryptoMu_);
  if (const auto* e = errors::As<api::APIError>(err)) {
    // Marking the catalog entry makes the next start fail at its catalog check, without a request.
    if (base::EqualFold(base::TrimSpace(e->Code), "CRYPTO_AMOUNT_BELOW_MINIMUM")) {
      if (auto it = cryptoCatalog_.find(cryptoCatalogKey(planID, variant)); it != cryptoCatalog_.end()) {
        it->second.Available = false;
        it->second.UnavailableReason = "below_minimum";
      }
    }
    // An API status overrides the network verdict: 500 and 503 are retryable, 501 and 4xx are not.
    retryable = e->StatusCode >= 500 && e->StatusCode != 501;
  }
  CryptoCheckoutRecord r;
  r.IdempotencyKey = key;
  r.PlanID = planID;
  r.Variant = variant;
  r.State = "failed";
  r.Failed = true;
  r.Retryable = retryable;
  r.UserID = app_.Session().Current().UserID;
  crypto_ = std::move(r);
}

base::Result<base::OrderedJson> Commerce::StartCryptoCheckout(const base::Context& ctx, std::string_view planIDIn,
                                                              std::string_view variantIn) {
  const std::string planID = base::TrimSpace(planIDIn);
  const std::string variant = lowerTrimmed(variantIn);
  if (planID.empty() || !variant.starts_with("crypto_")) {
    return base::Fail(commerceError("validation", "plan and crypto option are required"));
  }
  if (!cryptoEntryEnabled(channel_(), app_.AppConfig()->Flags())) {
    AppError e;
    e.Kind = "not_implemented";
    e.Status = 501;
    e.MessageText = "crypto payment is not enabled";
    return base::Fail(e.Err());
  }
  {
    // This scope must end before cryptoIdempotencyKeyFor, which takes the same mutex.
    std::lock_guard lk(cryptoMu_);
    auto it = cryptoCatalog_.find(cryptoCatalogKey(planID, variant));
    if (it == cryptoCatalog_.end() || !it->second.Available) {
      AppError e;
      e.Kind = "validation";
      e.Code = "CRYPTO_AMOUNT_BELOW_MINIMUM";
      e.Reason = it == cryptoCatalog_.end() ? std::string() : it->second.UnavailableReason;
      e.MessageText = "crypto option is not available";
      return base::Fail(e.Err());
    }
  }
  // Held until return, so choosing the key, sending the request and storing the record cannot
  // interleave with another start. A second caller gets a retryable conflict at once instead of
  // waiting.
  base::TryLockGuard creating(cryptoCreateMu_);
  if (!creating.Owns()) {
    return base::Fail(commerceError("conflict", "crypto invoice request is already in progress", {}, true));
  }
  const std::string key = cryptoIdempotencyKeyFor(planID, variant);
  std::optional<api::CryptoInvoiceResponse> invoice;
  Error err = app_.authed(ctx, app::EndpointClass::Write, [&](const base::Context& c) -> Error {
    auto r = app_.PurchaseAPI().CreateCryptoInvoice(c, key, planID, variant, "");
    if (!r) return r.error();
    invoice = std::move(*r);
    return {};
  });
  if (err) {
    recordCryptoFailure(key, planID, variant, err);
    return base::Fail(wrapError(err));
  }
  // A reply without a usable URL or invoice ID is stored as a failure that is not retryable, so
  // the next start uses a new key.
  if (!validCheckoutURL(invoice->PayURL) || base::TrimSpace(invoice->InvoiceID).empty()) {
    recordCryptoFailure(key, planID, variant, {});
    return base::Fail(commerceError("internal", "crypto invoice missing HTTPS pay_url"));
  }
  const std::string status = lowerTrimmed(firstNonEmpty({invoice->Status, "pending"}));
  {
    // Stored before the browser opens, so the invoice can still be refreshed if opening fails.
    CryptoCheckoutRecord r;
    r.IdempotencyKey = key;
    r.PlanID = planID;
    r.Variant = variant;
    r.InvoiceID = invoice->InvoiceID;
    r.State = status;
    r.UserID = app_.Session().Current().UserID;
    std::lock_guard lk(cryptoMu_);
    crypto_ = std::move(r);
  }
  CryptoCheckoutOutput out{invoice->InvoiceID, base::TrimSpace(invoice->PayURL), status, invoice->ExpiresAt, key,
                           variant, planID, false};
  // A true result means the open failed. The call still succeeds and hands back the URL with the
  // flag set.
  if (app_.openExternalURL(out.PayURL)) {
    app_.writeDiagnosticLog("crypto invoice browser open failed plan=" + planID + " variant=" + variant);
    out.BrowserOpenFailed = true;
  } else {
    app_.writeDiagnosticLog("crypto invoice created plan=" + planID + " variant=" + variant);
  }
  return base::OrderedJson(out);
}

base::Result<base::OrderedJson> Commerce::RefreshCryptoCheckout(const base::Context& ctx) {
  std::string invoiceID, variant;
  {
    std::lock_guard lk(cryptoMu_);
    if (crypto_ && !crypto_->Failed) {
      // Set before the request, so even a failed refresh stops the next start from reusing the
      // key.
      crypto_->Returned = true;
      invoiceID = crypto_->InvoiceID;
      variant = crypto_->Variant;
    }
  }
  const base::OrderedJson idle = base::ObjectWriter().Set("state", "idle").Take();
  if (invoiceID.empty()) return idle;
  std::optional<api::CryptoInvoiceResponse> invoice;
  Error err = app_.authed(ctx, app::EndpointClass::Read, [&](const base::Context& c) -> Error {
    auto r = app_.PurchaseAPI().GetCryptoInvoice(c, invoiceID);
    if (!r) return r.error();
    invoice = std::move(*r);
    return {};
  });
  if (err) {
    const auto* e = errors::As<api::APIError>(err);
    // A 404 drops the record and reads as idle; other errors keep it for another refresh.
    if (e && e->StatusCode == 404) {
      clearCryptoCheckout(invoiceID);
      return idle;
    }
    return base::Fail(wrapError(err));
  }
  const std::string state = cryptoStateOf(invoice->Status);
  std::optional<UserProfileOutput> profile;
  if (state == "paid") {
    // A failed entitlement refresh is ignored: the state is still "paid", only without a profile.
    if (auto p = refreshEntitlements(ctx)) profile = std::move(*p);
  }
  {
    std::lock_guard lk(cryptoMu_);
    // Another start may have replaced the record during the call. "expired" drops the record,
    // "detected" stays in it.
    if (crypto_ && crypto_->InvoiceID == invoiceID) {
      if (cryptoStateFinal(state)) {
        crypto_.reset();
      } else {
        crypto_->State = state;
      }
    }
  }
  base::ObjectWriter w;
  w.Set("state", state)
      .SetOmitEmpty("invoiceId", invoiceID)
      .SetOmitEmpty("variant", variant)
      .SetOmitEmpty("grantEnd", invoice->GrantEnd)
      .SetOmitEmpty("premiumExpiresAt", profile ? profile->PremiumExpiresAt : std::string());
  if (profile) w.Set("profile", *profile);
  return w.Take();
}

void Commerce::clearCryptoCheckout(const std::string& invoiceID) {
  std::lock_guard lk(cryptoMu_);
  if (crypto_ && crypto_->InvoiceID == invoiceID) crypto_.reset();
}

void Commerce::DismissCryptoCheckout() {
  std::lock_guard lk(cryptoMu_);
  crypto_.reset();
}

void Commerce::forgetCheckoutsUnlessFor(const std::string& userID) {
  {
    std::lock_guard lk(checkoutMu_);
    // A return link's record from before any session holds no key or session to give away.
    if (checkout_ && !checkout_->UserID.empty() && checkout_->UserID != userID) checkout_.reset();
  }
  // Taken after checkoutMu_ is released, so the two locks are never nested here.
  std::lock_guard lk(cryptoMu_);
  if (crypto_ && crypto_->UserID != userID) crypto_.reset();
}

// Returns a copy, so the caller can read it without the lock.
std::optional<CryptoCheckoutRecord> Commerce::cryptoRecord() const {
  std::lock_guard lk(cryptoMu_);
  return crypto_;
}

}  // namespace ormel::desktop::account
