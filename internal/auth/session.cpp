/*
 * Tests a session's address against the guest placeholder domain and maps the record to and from
 * JSON. The writer and the reader name the same eight keys, so a key renamed in one must be
 * renamed in the other, or its stored value no longer reaches the session. Dirty is in neither.
 */
#include "internal/auth/session.h"

#include "internal/base/text.h"

namespace ormel::auth {

bool IsGuestPlaceholderEmail(std::string_view email) {
  std::string e = base::ToLowerASCII(base::TrimSpace(email));
  return e.size() >= kGuestEmailDomain.size() && e.ends_with(kGuestEmailDomain);
}

bool Session::HasVerifiedEmail() const {
  std::string e = base::TrimSpace(UserEmail);
  return !e.empty() && !IsGuestPlaceholderEmail(e);
}

void to_json(base::OrderedJson& j, const Session& s) {
  j = base::ObjectWriter()
          .Set("is_logged_in", s.IsLoggedIn)
          .Set("is_guest", s.IsGuest)
          .SetOmitEmpty("user_id", s.UserID)
          .SetOmitEmpty("user_email", s.UserEmail)
          .SetOmitEmpty("device_id", s.DeviceID)
          .SetOmitEmpty("server_device_id", s.ServerDeviceID)
          .SetOmitEmpty("merge_status", s.MergeStatus)
          .SetOmitEmpty("payment_bound_email", s.PaymentBoundEmail)
          .Take();
}

base::Error DecodeJson(const base::Json& v, Session& s, std::string_view path) {
  return base::ObjectReader(v, path)
      .Get("is_logged_in", s.IsLoggedIn)
      .Get("is_guest", s.IsGuest)
      .Get("user_id", s.UserID)
      .Get("user_email", s.UserEmail)
      .Get("device_id", s.DeviceID)
      .Get("server_device_id", s.ServerDeviceID)
      .Get("merge_status", s.MergeStatus)
      .Get("payment_bound_email", s.PaymentBoundEmail)
      .Err();
}

}  // namespace ormel::auth
