#pragma once
// The named endpoints of the backend's operations. Every one needs the bearer token unless
// its comment says otherwise. Identifiers from outside become one escaped path segment; an
// empty one and the dot segments "." and ".." are refused, since they would change which
// path the request goes to.

#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/base/errors.h"

namespace ormel::api {

// Sign-in and session; the first three need no token.
Endpoint ClientRegister();
Endpoint AuthRequestCode();
Endpoint AuthResendCode();
Endpoint ClientSessionRenew();

// Connection reports.
Endpoint ClientConnect();
Endpoint ClientDisconnect();
Endpoint ClientNodeProbe();
Endpoint ClientNodeObservations();
Endpoint ClientActivity();

// Servers. ClientServerConfig is a server's connection settings, /client/config/{id}.
Endpoint ClientServers();
base::Result<Endpoint> ClientServerConfig(std::string_view server_id);

// Messages, promo codes and referrals (the message list is ClientMessages of endpoint.h).
base::Result<Endpoint> ClientMessageDetail(std::string_view message_id);
base::Result<Endpoint> ClientMessageRead(std::string_view message_id);
base::Result<Endpoint> ClientMessageDelete(std::string_view message_id);
Endpoint ClientPromoRedeem();
Endpoint ClientReferralBind();
Endpoint ClientReferralClaim();

// Checkout and invoices.
Endpoint ClientStripeCreateSession();
Endpoint ClientStripeDirectSession();
Endpoint ClientCryptoInvoice();
base::Result<Endpoint> ClientCryptoInvoiceStatus(std::string_view invoice_id);

// Profile and devices.
Endpoint UserProfile();
Endpoint ClientWelcomeGiftAck();
base::Result<Endpoint> ClientDeviceUpdate(std::string_view device_id);
base::Result<Endpoint> ClientDeviceDelete(std::string_view device_id);

// Dedicated nodes.
Endpoint ClientDedicatedNodes();
base::Result<Endpoint> ClientDedicatedNode(std::string_view node_id);
base::Result<Endpoint> ClientDedicatedReplaceIP(std::string_view node_id);

// An endpoint that needs the token at path.
Endpoint authorized(std::string path);
// prefix + the identifier as one segment + suffix; what names the identifier ("device ID")
// goes into the error of a refused one.
base::Result<std::string> pathWithID(std::string_view prefix, std::string_view what, std::string_view id,
                                     std::string_view suffix = {});

}  // namespace ormel::api
