/*
 * Fetches plans and opens card checkouts, crypto invoices and portal sessions, each through one
 * typed call on the shared client. Arguments are copied into a request record that lives until the
 * call returns. Two of the creating calls also attach the caller's idempotency key to the endpoint
 * as a header, outside the record. FetchPlansFor and CreatePortalSession unwrap their replies and
 * hand back just the plans or the URL.
 */
#include "internal/api/service_purchase.h"

#include "internal/api/endpoints.h"
#include "internal/api/service_call.h"

namespace ormel::api {

using base::Result;

Result<std::vector<ClientPlan>> PurchaseService::FetchPlansFor(const base::Context& ctx, bool include_lifetime) const {
  // Without lifetime plans the query parameter is left out altogether, not sent as 0.
  auto r = typedCall<ClientPlansResponse>(
      *client_, ctx, authorized(include_lifetime ? "/client/plans?include_lifetime=1" : "/client/plans"), MethodGet);
  if (!r) return base::Fail(r.error());
  // The explicit move is needed: a member of a local result is not moved implicitly on return, and
  // the whole list would be copied.
  return std::move(r->Plans);
}

Result<std::vector<ClientPlan>> PurchaseService::FetchPlans(const base::Context& ctx) const {
  return FetchPlansFor(ctx, false);
}

Result<StripeCreateSessionResponse> PurchaseService::CreateStripeSession(const base::Context& ctx,
                                                                         std::string_view plan_id,
                                                                         std::string_view success_url,
                                                                         std::string_view cancel_url) const {
  // The plan and both return URLs travel in the body. Unlike the two calls below, this one takes
  // no idempotency key from the caller.
  StripeCreateSessionRequest req{
      .PlanID = std::string(plan_id), .SuccessURL = std::string(success_url), .CancelURL = std::string(cancel_url)};
  return typedCall<StripeCreateSessionResponse>(*client_, ctx, ClientStripeCreateSession(), MethodPost,
                                                RequestValue::Of(req));
}

Result<StripeCreateSessionResponse> PurchaseService::CreateDirectSession(const base::Context& ctx,
                                                                         std::string_view idempotency_key,
                                                                         std::string_view plan_id,
                                                                         std::string_view checkout_variant) const {
  StripeDirectSessionRequest req{.PlanID = std::string(plan_id), .CheckoutVariant = std::string(checkout_variant)};
  // To repeat one purchase the caller must pass the same key again, and a new purchase needs a new
  // key. No key is generated here, so keeping it across attempts is the caller's task.
  Endpoint ep = ClientStripeDirectSession().WithHeader("Idempotency-Key", std::string(idempotency_key));
  return typedCall<StripeCreateSessionResponse>(*client_, ctx, ep, MethodPost, RequestValue::Of(req));
}

Result<CryptoInvoiceResponse> PurchaseService::CreateCryptoInvoice(const base::Context& ctx,
                                                                   std::string_view idempotency_key,
                                                                   std::string_view plan_id,
                                                                   std::string_view crypto_variant,
                                                                   std::string_view locale) const {
  CryptoInvoiceRequest req{
      .PlanID = std::string(plan_id), .CryptoVariant = std::string(crypto_variant), .Locale = std::string(locale)};
  // The key follows the same rule as in CreateDirectSession: one key for one intended invoice.
  Endpoint ep = ClientCryptoInvoice().WithHeader("Idempotency-Key", std::string(idempotency_key));
  return typedCall<CryptoInvoiceResponse>(*client_, ctx, ep, MethodPost, RequestValue::Of(req));
}

// Reads an invoice by its ID. An ID such as "." is refused before sending, because it would
// resolve to another path.
Result<CryptoInvoiceResponse> PurchaseService::GetCryptoInvoice(const base::Context& ctx,
                                                                std::string_view invoice_id) const {
  return typedCall<CryptoInvoiceResponse>(*client_, ctx, ClientCryptoInvoiceStatus(invoice_id), MethodGet);
}

Result<std::string> PurchaseService::CreatePortalSession(const base::Context& ctx) const {
  auto r = typedCall<StripePortalSessionResponse>(*client_, ctx, authorized("/client/purchase/stripe/portal-session"),
                                                  MethodPost, emptyObject());
  // Failure is handled before the URL is touched, since a failed result holds no reply to read
  // from.
  if (!r) return base::Fail(r.error());
  return std::move(r->URL);
}

}  // namespace ormel::api
