#include "internal/api/service_config.h"

#include "internal/api/service_call.h"

namespace ormel::api {

ConfigService NewConfigService(std::shared_ptr<Client> client, ClientIdentity identity) {
  return ConfigService(std::move(client), std::move(identity));
}

base::Error ConfigService::FetchAppConfig(const base::Context& ctx_in, std::string_view build,
                                          const ReplyTarget& reply) const {
  Endpoint ep = withIdentityHeaders(ClientAppConfig(identity_.Product, identity_.Platform, identity_.AppVersion, build),
                                    identity_);
  // The token is optional here, so this call checks the session generation itself rather
  // than leaving it to the token requirement of Do.
  const uint64_t gen = client_->Generation();
  if (auto want = client_->ExpectedGeneration(ctx_in); want && *want != gen) return ErrStaleSession;
  base::Context ctx = WithExpectedGeneration(ctx_in, gen);
  auto token = client_->Token(ctx);
  if (client_->Generation() != gen) return ErrStaleSession;
  if (!token) return token.error();
  if (!token->empty()) ep = ep.WithHeader("Authorization", "Bearer " + *token);

  // Decoded inside Do, so a reply that does not fit is a decoding error of this endpoint
  // ("decode <path>: ...", reported as decode-failed, never a network error), but written to
  // the caller's target only once the call is known to belong to the current session.
  ReplyTarget::Commit commit;
  base::Error err = client_->Do(ctx, ep, MethodGet, {}, reply.Present() ? reply.Deferred(&commit) : ReplyTarget{});
  if (client_->Generation() != gen) return ErrStaleSession;
  if (err) return err;
  if (commit) commit();
  return {};
}

}  // namespace ormel::api
