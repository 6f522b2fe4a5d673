/*
 * Describes how plans, checkout and portal sessions, and crypto invoices look in JSON. The option
 * records are converted on their own and then reused by ClientPlan, which in turn is the element
 * of the plans reply, so one badly typed option makes the decode of the whole reply fail. Requests
 * mostly use field, to send their keys even when a value is empty, and descriptive extras use
 * omit. Several keys differ from the member names, so a rename on one side must not be carried
 * over blindly.
 */
#include "internal/api/records_purchase.h"

namespace ormel::api {

using record_detail::RecordOf;

// F is the FieldReader or the FieldWriter and R the record, const when writing; RecordOf selects
// the overload by the exact type.
template <class F, RecordOf<StripeCheckoutOption> R>
void describe(F& f, R& r) {
  // Variant and Interval are stored under longer keys, "checkout_variant" and "billing_interval".
  f.omit("checkout_variant", r.Variant)
      .omit("unit_amount", r.UnitAmount)
      .omit("currency", r.Currency)
      .omit("billing_interval", r.Interval)
      .omit("interval_count", r.IntervalCount);
}
ORMEL_API_RECORD_JSON(StripeCheckoutOption)

template <class F, RecordOf<CryptoOption> R>
void describe(F& f, R& r) {
  // The first six keys are always written, so auto_renew appears even when false. The availability
  // flag is optional and is left out when it was never set.
  f.field("crypto_variant", r.Variant)
      .field("plan_id", r.PlanID)
      .field("duration_days", r.DurationDays)
      .field("unit_amount", r.UnitAmount)
      .field("currency", r.Currency)
      .field("auto_renew", r.AutoRenew)
      .omit("available", r.Available)
      .omit("unavailable_reason", r.UnavailableReason)
      .omit("min_usd", r.MinUSD)
      .omit("accepted_currencies", r.AcceptedCurrencies)
      .omit("is_lifetime", r.IsLifetime);
}
ORMEL_API_RECORD_JSON(CryptoOption)

template <class F, RecordOf<ClientPlan> R>
void describe(F& f, R& r) {
  // The written keys follow the order of this chain, not whether they are field or omit. Identity,
  // limits, price and state are always present; translations, option lists and labels drop out
  // when empty. A limit of 0 is therefore written as 0 and not hidden.
  f.field("id", r.ID)
      .field("name", r.Name)
      .omit("name_i18n", r.NameI18n)
      .omit("description", r.Description)
      .omit("description_i18n", r.DescriptionI18n)
      .field("traffic_limit", r.TrafficLimit)
      .field("speed_limit", r.SpeedLimit)
      .field("duration", r.Duration)
      .field("duration_days", r.DurationDays)
      .field("price", r.Price)
      .field("currency", r.Currency)
      .field("device_limit", r.DeviceLimit)
      .omit("features", r.Features)
      .field("is_active", r.IsActive)
      .field("sort_order", r.SortOrder)
      .field("popular", r.Popular)
      .omit("product_identifier", r.ProductIdentifier)
      .omit("stripe_checkout_variants", r.StripeCheckoutVariants)
      .omit("stripe_checkout_options", r.StripeCheckoutOptions)
      .omit("crypto_options", r.CryptoOptions)
      .omit("billing_period", r.BillingPeriod)
      .omit("is_lifetime", r.IsLifetime)
      .omit("terms_url", r.TermsURL)
      .omit("annual_equivalent_years", r.AnnualEquivalentYears)
      .omit("preselected", r.Preselected);
}
ORMEL_API_RECORD_JSON(ClientPlan)

template <class F, RecordOf<ClientPlansResponse> R>
void describe(F& f, R& r) {
  f.field("plans", r.Plans);
}
ORMEL_API_RECORD_JSON(ClientPlansResponse)

template <class F, RecordOf<StripeCreateSessionRequest> R>
void describe(F& f, R& r) {
  // Both return addresses are sent even when empty.
  f.field("plan_id", r.PlanID).field("success_url", r.SuccessURL).field("cancel_url", r.CancelURL);
}
ORMEL_API_RECORD_JSON(StripeCreateSessionRequest)

template <class F, RecordOf<StripeDirectSessionRequest> R>
void describe(F& f, R& r) {
  f.field("plan_id", r.PlanID).field("checkout_variant", r.CheckoutVariant);
}
ORMEL_API_RECORD_JSON(StripeDirectSessionRequest)

template <class F, RecordOf<StripeCreateSessionResponse> R>
void describe(F& f, R& r) {
  // Just the url is certain to be written; on reading it too may be missing, so a decoded reply
  // can have an empty URL without any error.
  f.omit("session_id", r.SessionID).field("url", r.URL).omit("status", r.Status);
}
ORMEL_API_RECORD_JSON(StripeCreateSessionResponse)

template <class F, RecordOf<StripePortalSessionResponse> R>
void describe(F& f, R& r) {
  f.field("url", r.URL);
}
ORMEL_API_RECORD_JSON(StripePortalSessionResponse)

template <class F, RecordOf<CryptoInvoiceRequest> R>
void describe(F& f, R& r) {
  // An empty locale sends no key at all, instead of an empty text.
  f.field("plan_id", r.PlanID).field("crypto_variant", r.CryptoVariant).omit("locale", r.Locale);
}
ORMEL_API_RECORD_JSON(CryptoInvoiceRequest)

template <class F, RecordOf<CryptoInvoiceResponse> R>
void describe(F& f, R& r) {
  // paid_amount uses omitNil because its member is raw JSON: null is left out, but a present 0 or
  // "" is written. With omit, such a value would count as empty and vanish.
  f.field("invoice_id", r.InvoiceID)
      .omit("pay_url", r.PayURL)
      .omit("expires_at", r.ExpiresAt)
      .omit("unit_amount", r.UnitAmount)
      .omit("currency", r.Currency)
      .field("status", r.Status)
      .omitNil("paid_amount", r.PaidAmount)
      .omit("paid_currency", r.PaidCurrency)
      .omit("grant_end", r.GrantEnd);
}
// The macro instantiates the templates with this record, so it has to follow the describe above.
ORMEL_API_RECORD_JSON(CryptoInvoiceResponse)

}  // namespace ormel::api
