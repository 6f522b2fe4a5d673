/*
 * Builds the sign-in requests from the caller's arguments and the ClientIdentity given at
 * construction, then posts each through typedCall. RegisterDevice gives a guest session;
 * RequestCode or ResendCode asks for a mailed code, which VerifyCode exchanges for a login. The
 * service stores none of the replies, so the caller passes the email, device id and guest token to
 * each step that needs them.
 */
#include "internal/api/service_auth.h"

#include "internal/api/endpoints.h"
#include "internal/api/service_call.h"
#include "internal/base/text.h"

namespace ormel::api {

AuthService NewAuthService(std::shared_ptr<Client> client, ClientIdentity identity) {
  return AuthService(std::move(client), std::move(identity));
}

base::Result<LoginResponse> AuthService::RegisterDevice(const base::Context& ctx, std::string_view device_id) const {
  DeviceRegisterRequest req{.DeviceID = std::string(device_id),
                            .Platform = identity_.Platform,
                            .Product = identity_.Product,
                            .AppVersion = identity_.AppVersion};
  return typedCall<LoginResponse>(*client_, ctx, ClientRegister(), MethodPost, RequestValue::Of(req));
}

// Shared by RequestCode and ResendCode, which build the same body and differ only in the endpoint.
base::Result<OTPCodeResponse> AuthService::code(const base::Context& ctx, const Endpoint& ep, std::string_view email,
                                                std::string_view device_id) const {
  OTPRequestCodeRequest req{.Email = std::string(email),
                            .Purpose = "login",
                            .Platform = identity_.Platform,
                            .DeviceID = std::string(device_id)};
  return typedCall<OTPCodeResponse>(*client_, ctx, ep, MethodPost, RequestValue::Of(req));
}

base::Result<OTPCodeResponse> AuthService::RequestCode(const base::Context& ctx, std::string_view email,
                                                       std::string_view device_id) const {
  return code(ctx, AuthRequestCode(), email, device_id);
}

base::Result<OTPCodeResponse> AuthService::ResendCode(const base::Context& ctx, std::string_view email,
                                                      std::string_view device_id) const {
  return code(ctx, AuthResendCode(), email, device_id);
}

base::Result<LoginResponse> AuthService::RenewSession(const base::Context& ctx, std::string_view device_id) const {
  SessionRenewRequest req{.DeviceID = std::string(device_id)};
  return typedCall<LoginResponse>(*client_, ctx, ClientSessionRenew(), MethodPost, RequestValue::Of(req));
}

// The parameter code hides the private method of the same name here.
base::Result<LoginResponse> AuthService::VerifyCode(const base::Context& ctx, std::string_view email,
                                                    std::string_view code, std::string_view device_id,
                                                    std::string_view app_version, std::string_view guest_token) const {
  OTPVerifyCodeRequest req{.Email = std::string(email),
                           .Code = std::string(code),
                           .Platform = identity_.Platform,
                           .DeviceID = std::string(device_id),
                           .AppVersion = app_version.empty() ? identity_.AppVersion : std::string(app_version)};
  // Built by hand with only the path set; this method adds a bearer header only for a guest token.
  Endpoint ep;
  ep.Path = "/auth/verify-code";
  // Trimmed before the test, so " abc " is sent as "Bearer abc", while a token of blanks adds no
  // header at all.
  if (std::string guest = base::TrimSpace(guest_token); !guest.empty()) {
    ep = ep.WithHeader("Authorization", "Bearer " + guest);
  }
  return typedCall<LoginResponse>(*client_, ctx, ep, MethodPost, RequestValue::Of(req));
}

}  // namespace ormel::api
