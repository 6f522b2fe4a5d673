#pragma once
// The remote app configuration call.

#include <memory>
#include <string_view>

#include "internal/api/client.h"

namespace ormel::api {

class ConfigService {
 public:
  ConfigService(std::shared_ptr<Client> client, ClientIdentity identity)
      : client_(std::move(client)), identity_(std::move(identity)) {}

  // GET /client/config with the identity's product, platform and app version (each only
  // when set) and the build (always, even when empty), decoded into reply. Needs no token.
  base::Error FetchAppConfig(const base::Context& ctx, std::string_view build, const ReplyTarget& reply) const;

  const ClientIdentity& Identity() const { return identity_; }

 private:
  std::shared_ptr<Client> client_;
  ClientIdentity identity_;
};

ConfigService NewConfigService(std::shared_ptr<Client> client, ClientIdentity identity);

}  // namespace ormel::api
