#pragma once
// The state one monitor task keeps between its ticks, shared by the files that hold the
// monitor's steps (monitor.cpp, recovery_switch.cpp).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/service/runtime.h"

namespace ormel::service {

// One waiting guard outcome at most; a tick takes it and starts the next check.
struct TunnelRuntime::guardQueue {
  std::mutex mu;
  std::optional<guardOutcome> outcome;
  bool running = false;
};

struct TunnelRuntime::monitorState {
  base::Time reference;
  // When the current tick began (the restart stage counts its own time from it).
  base::Time tickStart;
  base::Time nextProbe;
  std::string fingerprint;
  bool wasOffline = false;
  // The elapsed time this tick counts towards the recovery budget.
  base::Duration elapsed{0};
  bool guardInTick = false;
  std::shared_ptr<guardQueue> guard = std::make_shared<guardQueue>();
  // The same-node restart's delay: armed, what is left of it, and whether it ends a cycle.
  bool delayArmed = false;
  base::Duration delay{0};
  bool cycle = false;
};

}  // namespace ormel::service
