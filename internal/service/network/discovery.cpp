/*
 * Fills a Discovery from the service's Env; the log callback keeps its own copy of env.
 */
#include "internal/service/network/discovery.h"

#include "internal/service/network/wintun_log.h"

namespace ormel::service::network {

localnet::Discovery DiscoveryOf(const Env& env) {
  return {env.iphelper, env.registry, [env](std::string_view text) { appendWintunLog(env, text); }};
}

}  // namespace ormel::service::network
