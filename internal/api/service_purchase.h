#pragma once
// Plans, card checkout and portal sessions, crypto invoices.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/api/records_purchase.h"

namespace ormel::api {

class PurchaseService {
 public:
  explicit PurchaseService(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<std::vector<ClientPlan>> FetchPlansFor(const base::Context& ctx, bool include_lifetime) const;
  // The plans without lifetime ones.
  base::Result<std::vector<ClientPlan>> FetchPlans(const base::Context& ctx) const;

  base::Result<StripeCreateSessionResponse> CreateStripeSession(const base::Context& ctx, std::string_view plan_id,
                                                                std::string_view success_url,
                                                                std::string_view cancel_url) const;
  // The caller's idempotency key goes in the Idempotency-Key header.
  base::Result<StripeCreateSessionResponse> CreateDirectSession(const base::Context& ctx,
                                                                std::string_view idempotency_key,
                                                                std::string_view plan_id,
                                                                std::string_view checkout_variant) const;
  // As above; an empty locale is left out of the body.
  base::Result<CryptoInvoiceResponse> CreateCryptoInvoice(const base::Context& ctx, std::string_view idempotency_key,
                                                          std::string_view plan_id, std::string_view crypto_variant,
                                                          std::string_view locale) const;
  base::Result<CryptoInvoiceResponse> GetCryptoInvoice(const base::Context& ctx, std::string_view invoice_id) const;
  // The customer portal's URL.
  base::Result<std::string> CreatePortalSession(const base::Context& ctx) const;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace ormel::api
