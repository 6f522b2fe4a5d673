/*
 * Value types for the purchase flow, from the offered plans to the sessions and invoices made for
 * them. ClientPlan gathers the card and crypto options, and the request records take a plan id
 * plus, in two cases, a variant. Nothing is checked here: defaults are empty, 0, false or nullopt,
 * and a key missing from a reply leaves its default in place.
 */
#pragma once
// Records of the plans, the card checkout and portal sessions, and the crypto invoices.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_json.h"
#include "internal/base/json.h"

namespace ormel::api {

struct StripeCheckoutOption {
  std::string Variant{};  // "checkout_variant"
  int64_t UnitAmount = 0;
  std::string Currency{};
  std::string Interval{};  // "billing_interval"
  int64_t IntervalCount = 0;
};

struct CryptoOption {
  std::string Variant{};  // "crypto_variant"
  std::string PlanID{};
  int64_t DurationDays = 0;
  int64_t UnitAmount = 0;
  std::string Currency{};
  bool AutoRenew = false;
  // nullopt if the backend did not say; a reader must decide how to treat that case separately
  // from false.
  std::optional<bool> Available{};
  std::string UnavailableReason{};
  // Optional, so that no stated minimum is distinct from a minimum of 0.
  std::optional<double> MinUSD{};
  std::vector<std::string> AcceptedCurrencies{};
  bool IsLifetime = false;
};

struct ClientPlan {
  std::string ID{};
  std::string Name{};
  // A std::map holds one text per key and iterates in key order, so the entries do not keep the
  // order in which they arrived.
  std::map<std::string, std::string> NameI18n{};
  std::string Description{};
  std::map<std::string, std::string> DescriptionI18n{};
  int64_t TrafficLimit = 0;
  int64_t SpeedLimit = 0;
  int64_t Duration = 0;
  int64_t DurationDays = 0;
  // A floating-point value, whereas the options carry their amounts as integers in UnitAmount; do
  // not mix the two without converting.
  double Price = 0;
  std::string Currency{};
  int64_t DeviceLimit = 0;
  std::vector<std::string> Features{};
  bool IsActive = false;
  int64_t SortOrder = 0;
  bool Popular = false;
  std::string ProductIdentifier{};
  std::vector<std::string> StripeCheckoutVariants{};
  // Records with amounts and intervals, held apart from the plain names in StripeCheckoutVariants;
  // nothing here keeps the two lists in step.
  std::vector<StripeCheckoutOption> StripeCheckoutOptions{};
  std::vector<CryptoOption> CryptoOptions{};
  std::string BillingPeriod{};
  bool IsLifetime = false;
  std::string TermsURL{};
  std::string AnnualEquivalentYears{};
  bool Preselected = false;
};

struct ClientPlansResponse {
  std::vector<ClientPlan> Plans{};
};

struct StripeCreateSessionRequest {
  std::string PlanID{};
  std::string SuccessURL{};
  std::string CancelURL{};
};

// Names a checkout variant where StripeCreateSessionRequest carries the two return addresses.
struct StripeDirectSessionRequest {
  std::string PlanID{};
  std::string CheckoutVariant{};
};

struct StripeCreateSessionResponse {
  std::string SessionID{};
  // Empty when the reply had no "url", since a missing key is no decoding error; check it before
  // opening.
  std::string URL{};
  std::string Status{};
};

struct StripePortalSessionResponse {
  std::string URL{};
};

struct CryptoInvoiceRequest {
  std::string PlanID{};
  std::string CryptoVariant{};
  std::string Locale{};  // left out when empty
};

struct CryptoInvoiceResponse {
  std::string InvoiceID{};
  std::string PayURL{};
  std::string ExpiresAt{};
  int64_t UnitAmount = 0;
  std::string Currency{};
  std::string Status{};
  // A number or a text, held as decoded (null when absent).
  base::Json PaidAmount{};
  std::string PaidCurrency{};
  std::string GrantEnd{};
};

// The declarations let a record in a list be converted wherever this header is included, whatever
// the order of the definitions.
ORMEL_API_DECLARE_JSON(StripeCheckoutOption);
ORMEL_API_DECLARE_JSON(CryptoOption);
ORMEL_API_DECLARE_JSON(ClientPlan);
ORMEL_API_DECLARE_JSON(ClientPlansResponse);
ORMEL_API_DECLARE_JSON(StripeCreateSessionRequest);
ORMEL_API_DECLARE_JSON(StripeDirectSessionRequest);
ORMEL_API_DECLARE_JSON(StripeCreateSessionResponse);
ORMEL_API_DECLARE_JSON(StripePortalSessionResponse);
ORMEL_API_DECLARE_JSON(CryptoInvoiceRequest);
ORMEL_API_DECLARE_JSON(CryptoInvoiceResponse);

}  // namespace ormel::api
