#pragma once
// The session record kept in session.json, and the two predicates that decide whether an
// account may be repaired as a guest.

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::auth {

// The placeholder domain the backend gives accounts bound to a device rather than to a
// person (an at sign and a domain name, 13 characters). It must match the backend's.
inline constexpr std::string_view kGuestEmailDomain = "@koravi.local";
static_assert(kGuestEmailDomain.size() == 13);

struct Session {
  bool IsLoggedIn = false;  // on load: whether a token is stored, whatever the file says
  bool IsGuest = false;
  std::string UserID;
  std::string UserEmail;
  std::string DeviceID;        // the local device identifier
  std::string ServerDeviceID;  // the backend's identifier of the device record
  std::string MergeStatus;
  bool PaymentBoundEmail = false;
  bool Dirty = false;  // not stored: a token exists but no session file

  // A real address: not empty and not at the guest placeholder domain.
  bool HasVerifiedEmail() const;
  bool CanRepairAsGuest() const { return !HasVerifiedEmail(); }

  bool operator==(const Session&) const = default;
};

// True when the address, trimmed and in lower case, ends with the placeholder domain.
bool IsGuestPlaceholderEmail(std::string_view email);

// Keys is_logged_in, is_guest (always), user_id, user_email, device_id, server_device_id,
// merge_status, payment_bound_email (left out when empty).
void to_json(base::OrderedJson& j, const Session& s);
base::Error DecodeJson(const base::Json& v, Session& s, std::string_view path);

}  // namespace ormel::auth
