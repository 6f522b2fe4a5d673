#pragma once
// The tunnel handler of the real service and what the service host needs beside it: the
// proxy-core engine with its core log, the forwarder-driven TUN adapter, a runtime over both
// whose every policy step runs the machine's firewall policy and whose monitor has its
// production values, the WireGuard engine, the residue clean-up on the machine-wide clean-up
// lock, and the forwarder warm-up.

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/errors.h"
#include "internal/platform/named_mutex.h"
#include "internal/service/handler.h"
#include "internal/service/service_host.h"
#include "internal/service/wake_state.h"

namespace ormel::service {

struct ProductionOptions {
  const base::Clock* clock = &base::RealClock();
  // The clean-up lock's owner; empty: lock files in NamedMutexDir().
  std::shared_ptr<platform::NamedMutexes> mutexes;
  wakeState* wake = &processWakeState();
  HandlerOptions handler;
};

// Fails only when the script host's place cannot be found.
base::Result<ServiceHostParts> NewProductionTunnelHandler(ProductionOptions opts = {});

}  // namespace ormel::service
