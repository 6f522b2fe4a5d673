#pragma once
// Device registration, the e-mail login code and session renewal.

#include <memory>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/records_account.h"

namespace ormel::api {

class AuthService {
 public:
  AuthService(std::shared_ptr<Client> client, ClientIdentity identity)
      : client_(std::move(client)), identity_(std::move(identity)) {}

  // A guest session bound to the device; no token needed.
  base::Result<LoginResponse> RegisterDevice(const base::Context& ctx, std::string_view device_id) const;
  // Asks for a login code by e-mail (purpose "login"); no token needed.
  base::Result<OTPCodeResponse> RequestCode(const base::Context& ctx, std::string_view email,
                                            std::string_view device_id) const;
  base::Result<OTPCodeResponse> ResendCode(const base::Context& ctx, std::string_view email,
                                           std::string_view device_id) const;
  base::Result<LoginResponse> RenewSession(const base::Context& ctx, std::string_view device_id) const;
  // Signs in with the code. An empty app version takes the identity's; a guest token (when
  // not blank) goes along as the bearer token so that the backend can merge the guest.
  base::Result<LoginResponse> VerifyCode(const base::Context& ctx, std::string_view email, std::string_view code,
                                         std::string_view device_id, std::string_view app_version,
                                         std::string_view guest_token) const;

  const ClientIdentity& Identity() const { return identity_; }

 private:
  base::Result<OTPCodeResponse> code(const base::Context& ctx, const Endpoint& ep, std::string_view email,
                                     std::string_view device_id) const;

  std::shared_ptr<Client> client_;
  ClientIdentity identity_;
};

AuthService NewAuthService(std::shared_ptr<Client> client, ClientIdentity identity);

}  // namespace ormel::api
