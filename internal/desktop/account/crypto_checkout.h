#pragma once
// The crypto checkout's one invoice record and the states its invoice statuses show.

#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace ormel::desktop::account {

struct CryptoCheckoutRecord {
  std::string IdempotencyKey;
  std::string PlanID;
  std::string Variant;
  std::string InvoiceID;  // empty for a failed request
  std::string State;      // the invoice's state as last known; "failed" for a failed request
  bool Returned = false;  // the front end has asked for its status
  bool Failed = false;
  bool Retryable = false;
  std::string UserID;  // the account it was made for
};

struct CryptoCheckoutOutput {
  std::string InvoiceID;
  std::string PayURL;
  std::string Status;
  std::string ExpiresAt;  // omitted when empty
  std::string IdempotencyKey;
  std::string Variant;
  std::string PlanID;
  bool BrowserOpenFailed = false;  // omitted when false
};
void to_json(base::OrderedJson& j, const CryptoCheckoutOutput& o);

// The state an invoice status shows: "paid" (also for "overpaid"), "detected", "expired",
// "refunded", "underpaid", else "pending".
std::string cryptoStateOf(std::string_view status);
// Whether the state ends the following of the invoice.
bool cryptoStateFinal(std::string_view state);

}  // namespace ormel::desktop::account
