#include "internal/api/service_config.h"

#include "internal/api/service_call.h"

namespace ormel::api {

ConfigService NewConfigService(std::shared_ptr<Client> client, ClientIdentity identity) {
  return ConfigService(std::move(client), std::move(identity));
}

base::Error ConfigService::FetchAppConfig(const base::Context& ctx, std::string_view build,
                                          const ReplyTarget& reply) const {
  Endpoint ep = withIdentityHeaders(ClientAppConfig(identity_.Product, identity_.Platform, identity_.AppVersion, build),
                                    identity_);
  // Do checks the session generation before and after the call. The optional bearer token
  // needs the client's token provider, which the client does not offer to services yet.
  return client_->Do(ctx, ep, MethodGet, {}, reply);
}

}  // namespace ormel::api
