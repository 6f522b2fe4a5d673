#pragma once
// Local network discovery over the service's network environment: its IP helper and key
// store, its failures in the forwarder log.

#include "internal/service/network/env.h"
#include "internal/service/network/localnet/discovery.h"

namespace ormel::service::network {

localnet::Discovery DiscoveryOf(const Env& env);

}  // namespace ormel::service::network
