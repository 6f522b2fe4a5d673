/*
 * Maps each backend operation to an endpoint value holding its path, its need for the token and
 * its replay rule. Fixed paths go straight through open or authorized. Paths with an identifier go
 * through authorizedWithID and pathWithID, which can fail, so those functions return a Result that
 * the caller must check before use. The HTTP method is not part of the value; the caller supplies
 * it when sending.
 */
#include "internal/api/endpoints.h"

#include <string>

#include "internal/api/url.h"

namespace ormel::api {

namespace errors = base::errors;
using base::Result;

Endpoint authorized(std::string path) {
  Endpoint e;
  e.Path = std::move(path);
  e.RequiresAuth = true;
  return e;
}

namespace {

// RequiresAuth keeps its default of false, which suits registration and sign-in codes, requested
// before a token exists.
Endpoint open(std::string path) {
  Endpoint e;
  e.Path = std::move(path);
  return e;
}

// Sent once on a fresh connection, its redirects not followed.
Endpoint noReplay(Endpoint e) {
  e.noReplay = true;
  return e;
}

// An identifier that PathSegment rejects ends here as an error, so no endpoint with a partial path
// is ever returned.
Result<Endpoint> authorizedWithID(std::string_view prefix, std::string_view what, std::string_view id,
                                  std::string_view suffix = {}) {
  auto path = pathWithID(prefix, what, id, suffix);
  if (!path) return base::Fail(path.error());
  return authorized(std::move(*path));
}

}  // namespace

// Only id is checked and encoded; prefix and suffix are joined as they are, so they must be fixed
// text and bring their own slashes. With "/client/messages/", "42" and "/read" the result is
// "/client/messages/42/read". On failure, what leads the error text, as in "message ID: ...".
Result<std::string> pathWithID(std::string_view prefix, std::string_view what, std::string_view id,
                               std::string_view suffix) {
  auto seg = PathSegment(id);
  if (!seg) return base::Fail(errors::Errorf("{}: {}", what, seg.error()));
  std::string out(prefix);
  out += *seg;
  out += suffix;
  return out;
}

Endpoint ClientRegister() { return open("/client/register"); }
Endpoint AuthRequestCode() { return open("/auth/request-code"); }
Endpoint AuthResendCode() { return open("/auth/resend-code"); }
Endpoint ClientSessionRenew() { return authorized("/client/session/renew"); }

Endpoint ClientConnect() { return authorized("/client/connect"); }
Endpoint ClientDisconnect() { return authorized("/client/disconnect"); }
Endpoint ClientNodeProbe() { return authorized("/client/node-probe"); }
Endpoint ClientNodeObservations() { return authorized("/client/node-observations"); }
Endpoint ClientActivity() { return authorized("/client/activity"); }

Endpoint ClientServers() { return authorized("/client/servers"); }
Result<Endpoint> ClientServerConfig(std::string_view server_id) {
  return authorizedWithID("/client/config/", "server ID", server_id);
}

Result<Endpoint> ClientMessageDetail(std::string_view message_id) {
  return authorizedWithID("/client/messages/", "message ID", message_id);
}
Result<Endpoint> ClientMessageRead(std::string_view message_id) {
  return authorizedWithID("/client/messages/", "message ID", message_id, "/read");
}
// Gives the same path as ClientMessageDetail; the two differ only in the method the caller sends.
// The device update and delete pair works the same way.
Result<Endpoint> ClientMessageDelete(std::string_view message_id) {
  return authorizedWithID("/client/messages/", "message ID", message_id);
}
// A redemption, a binding and a claim carry no idempotency key: a request the backend may have
// done is never sent again on another connection (a done redemption would come back "already
// redeemed").
Endpoint ClientPromoRedeem() { return noReplay(authorized("/client/promo/redeem")); }
Endpoint ClientReferralBind() { return noReplay(authorized("/client/referral/bind")); }
Endpoint ClientReferralClaim() { return noReplay(authorized("/client/referral/claim")); }

Endpoint ClientStripeCreateSession() { return authorized("/client/purchase/stripe/create-session"); }
Endpoint ClientStripeDirectSession() { return authorized("/client/purchase/stripe/direct-session"); }
Endpoint ClientCryptoInvoice() { return authorized("/client/purchase/crypto/invoice"); }
Result<Endpoint> ClientCryptoInvoiceStatus(std::string_view invoice_id) {
  return authorizedWithID("/client/purchase/crypto/invoice/", "invoice ID", invoice_id);
}

Endpoint UserProfile() { return authorized("/user/profile"); }
Endpoint ClientWelcomeGiftAck() { return authorized("/client/welcome-gift/ack"); }
Result<Endpoint> ClientDeviceUpdate(std::string_view device_id) {
  return authorizedWithID("/client/devices/", "device ID", device_id);
}
Result<Endpoint> ClientDeviceDelete(std::string_view device_id) {
  return authorizedWithID("/client/devices/", "device ID", device_id);
}

Endpoint ClientDedicatedNodes() { return authorized("/client/dedicated-nodes"); }
Result<Endpoint> ClientDedicatedNode(std::string_view node_id) {
  return authorizedWithID("/client/dedicated-nodes/", "node ID", node_id);
}
// The identifier is checked first, since the noReplay mark can only go on an endpoint that exists.
// The mark keeps one call from replacing the address twice through a resend.
Result<Endpoint> ClientDedicatedReplaceIP(std::string_view node_id) {
  auto e = authorizedWithID("/client/dedicated-nodes/", "node ID", node_id, "/replace-ip");
  if (!e) return e;
  return noReplay(std::move(*e));
}

}  // namespace ormel::api
