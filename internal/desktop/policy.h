#pragma once
// Which failures are the account's policy speaking (the tunnel must stop, or must not be
// restored), and the disconnect reason reported for such a stop.

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace ormel::desktop {

// The translated kinds that end a connection by account policy: "maintenance", "access_denied",
// "forced_update", "traffic_exceeded", "upgrade_required", "device_limit_exceeded".
bool isPolicyKind(std::string_view kind);

// What makes an authenticated backend call stop the tunnel: a policy kind only. A 401 belongs
// to the session coordinator (a session it resets stops the tunnel itself, a token it renews
// should not cost the connection), and a plain 403 ("forbidden") is a refusal of that one
// call, not of the connection.
bool policyStopRequired(const base::Error& err);

// What forbids automatic reconnection: a policy kind, or a backend reply with status 401 or 403.
bool prohibitedRecoveryError(const base::Error& err);

// "session_expired" for a backend reply with status 401; else "quota_exceeded" when the
// translated kind is "traffic_exceeded"; else "other".
std::string policyDisconnectReason(const base::Error& err);

}  // namespace ormel::desktop
