#pragma once
// The layer between the account operations and the backend's login endpoints: each call
// takes the device identifier, checks its input, makes one call of the auth service and,
// where that yields a login, stores the token and the session.
//
// No state and no locks: the session coordinator serialises what changes the session; the
// code request and resend may run at any time.

#include <memory>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/records_account.h"
#include "internal/api/service_auth.h"
#include "internal/auth/session_store.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace ormel::app {

inline constexpr std::string_view defaultAppVersion = "0.1.0";

using DeviceIDProvider = api::DeviceIDProvider;

class LoginManager {
 public:
  // An empty version becomes defaultAppVersion. Without a provider the machine's stable
  // identifier is used.
  LoginManager(api::AuthService auth_service, std::shared_ptr<auth::SessionStore> session_store,
               DeviceIDProvider device_id_provider, std::string app_version);

  // A guest session bound to the device.
  base::Result<auth::Session> RegisterGuest(const base::Context& ctx) const;
  base::Result<api::OTPCodeResponse> RequestCode(const base::Context& ctx, std::string_view email) const;
  base::Result<api::OTPCodeResponse> ResendCode(const base::Context& ctx, std::string_view email) const;
  // Signs in with the code; a stored guest (or payment-bound) session's token goes along so
  // that the backend can merge it.
  base::Result<auth::Session> VerifyCode(const base::Context& ctx, std::string_view email,
                                         std::string_view code) const;
  // Renews an e-mail session; a reply without a user keeps the stored user.
  base::Result<auth::Session> RenewSession(const base::Context& ctx) const;
  base::Result<auth::Session> Restore(const base::Context& ctx) const;
  base::Error Logout(const base::Context& ctx) const;
  std::string LastEmail() const;
  base::Error ClearLastEmail() const;

  const std::string& AppVersion() const { return appVersion_; }

 private:
  base::Result<std::string> deviceID(const base::Context& ctx) const;
  base::Result<api::OTPCodeResponse> code(const base::Context& ctx, std::string_view email, bool resend) const;

  api::AuthService authService_;
  std::shared_ptr<auth::SessionStore> sessionStore_;
  DeviceIDProvider deviceIDProvider_;
  std::string appVersion_;
};

std::shared_ptr<LoginManager> NewLoginManager(api::AuthService auth_service,
                                              std::shared_ptr<auth::SessionStore> session_store,
                                              DeviceIDProvider device_id_provider, std::string app_version);

}  // namespace ormel::app
