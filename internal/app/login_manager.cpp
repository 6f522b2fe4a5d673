/*
 * Carries out the login operations as chains of early returns, where the first error goes back to
 * the caller and nothing is saved. Operations that reach the backend get the identifier from
 * deviceID() first, and those that end in SaveLogin store the same identifier they sent. Code
 * requests and resends share code() and leave the session alone. Restoring, logging out and the
 * last e-mail address go straight to the session store and need no identifier.
 */
#include "internal/app/login_manager.h"

#include "internal/auth/device_id.h"
#include "internal/base/text.h"

namespace ormel::app {

namespace errors = base::errors;
using base::Fail;
using base::Result;

// The session store is used without a null check and must be present, while the device id provider
// may be empty. The version is tested before it is moved from.
LoginManager::LoginManager(api::AuthService auth_service, std::shared_ptr<auth::SessionStore> session_store,
                           DeviceIDProvider device_id_provider, std::string app_version)
    : authService_(std::move(auth_service)),
      sessionStore_(std::move(session_store)),
      deviceIDProvider_(std::move(device_id_provider)),
      appVersion_(app_version.empty() ? std::string(defaultAppVersion) : std::move(app_version)) {}

std::shared_ptr<LoginManager> NewLoginManager(api::AuthService auth_service,
                                              std::shared_ptr<auth::SessionStore> session_store,
                                              DeviceIDProvider device_id_provider, std::string app_version) {
  return std::make_shared<LoginManager>(std::move(auth_service), std::move(session_store),
                                        std::move(device_id_provider), std::move(app_version));
}

// The machine's identifier is used only when there is no provider. A provider that fails or
// returns blanks is an error, because falling back then would bind the login to a different
// identifier. For example, " dev-1 " becomes "dev-1", and "   " fails.
Result<std::string> LoginManager::deviceID(const base::Context& ctx) const {
  if (!deviceIDProvider_) return auth::StableDeviceID("");
  auto id = deviceIDProvider_(ctx);
  if (!id) return Fail(id.error());
  std::string v = base::TrimSpace(*id);
  if (v.empty()) return Fail(errors::New("device id is unavailable"));
  return v;
}

Result<auth::Session> LoginManager::RegisterGuest(const base::Context& ctx) const {
  auto id = deviceID(ctx);
  if (!id) return Fail(id.error());
  auto resp = authService_.RegisterDevice(ctx, *id);
  if (!resp) return Fail(resp.error());
  // The backend has accepted the device by now, so an error from here concerns the local store.
  return sessionStore_->SaveLogin(ctx, *resp, *id, /*guest=*/true);
}

// The identifier is checked before the address, so when both are unusable the device error is
// reported. The flag selects the call and changes nothing else.
Result<api::OTPCodeResponse> LoginManager::code(const base::Context& ctx, std::string_view email_in,
                                                bool resend) const {
  auto id = deviceID(ctx);
  if (!id) return Fail(id.error());
  std::string email = base::TrimSpace(email_in);
  if (email.empty()) return Fail(errors::New("email is required"));
  return resend ? authService_.ResendCode(ctx, email, *id) : authService_.RequestCode(ctx, email, *id);
}

Result<api::OTPCodeResponse> LoginManager::RequestCode(const base::Context& ctx, std::string_view email) const {
  return code(ctx, email, false);
}

Result<api::OTPCodeResponse> LoginManager::ResendCode(const base::Context& ctx, std::string_view email) const {
  return code(ctx, email, true);
}

Result<auth::Session> LoginManager::VerifyCode(const base::Context& ctx, std::string_view email_in,
                                               std::string_view code_in) const {
  auto id = deviceID(ctx);
  if (!id) return Fail(id.error());
  std::string email = base::TrimSpace(email_in);
  // This local hides the member function code() for the rest of the method.
  std::string code = base::TrimSpace(code_in);
  if (email.empty()) return Fail(errors::New("email is required"));
  if (code.empty()) return Fail(errors::New("code is required"));
  // A failed lookup only means that no guest is merged.
  std::string guest = sessionStore_->GuestToken(ctx).value_or(std::string());
  // The guest token has to be read before this point, since SaveLogin replaces the stored login.
  // It is empty when there is no guest to merge.
  auto resp = authService_.VerifyCode(ctx, email, code, *id, appVersion_, guest);
  // A refused code returns before SaveLogin, so the current session stays in use.
  if (!resp) return Fail(resp.error());
  return sessionStore_->SaveLogin(ctx, *resp, *id, /*guest=*/false);
}

Result<auth::Session> LoginManager::RenewSession(const base::Context& ctx) const {
  auto id = deviceID(ctx);
  if (!id) return Fail(id.error());
  // A session that cannot be loaded counts as empty and does not stop the renewal; it is needed
  // only when the reply names no user.
  auth::Session stored = sessionStore_->Load(ctx).value_or(auth::Session{});
  auto resp = authService_.RenewSession(ctx, *id);
  if (!resp) return Fail(resp.error());
  // SaveLogin sees only the reply, so the stored user is copied into it; with "u-1" stored, the
  // renewed session still belongs to "u-1".
  if (!resp->User) {
    api::UserInfo u;
    u.ID = stored.UserID;
    u.Email = stored.UserEmail;
    u.IsGuest = false;
    resp->User = std::move(u);
  }
  return sessionStore_->SaveLogin(ctx, *resp, *id, /*guest=*/false);
}

Result<auth::Session> LoginManager::Restore(const base::Context& ctx) const { return sessionStore_->Load(ctx); }

// Clears the local store; this method itself sends no request to the backend.
base::Error LoginManager::Logout(const base::Context& ctx) const { return sessionStore_->Clear(ctx); }

std::string LoginManager::LastEmail() const { return sessionStore_->LastEmail(); }

base::Error LoginManager::ClearLastEmail() const { return sessionStore_->ClearLastEmail(); }

}  // namespace ormel::app
