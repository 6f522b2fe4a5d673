#pragma once
// One tunnel attempt's record, guarded by the handler's lifecycleMu_ (internal to the
// handler's two files).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/ipc/records.h"
#include "internal/service/engine/engine.h"
#include "internal/service/handler.h"

namespace ormel::service {

inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateFailed = "failed";

struct TunnelHandler::tunnelAttempt {
  std::optional<ipc::RoutingSnapshot> routing;
  uint64_t routingVersion = 0;
  std::string routingRequestID;
  std::string id;
  ipc::TunnelAttemptEvidence evidence;
  base::CancelFunc cancel;
  // Fired when the start, or the latest clean-up, has ended; re-armed for each further one.
  base::RearmableSignal done;
  bool startupDone = false;
  bool cleanupStarted = false;
  bool stopRequested = false;
  std::string stopReason;
  base::Error cleanupErr;
  int cleanupRetries = 0;
  std::string failureError;
  engine::TrafficStats stats;
  // The WireGuard engine of a WireGuard attempt; null for a proxy-core one.
  std::shared_ptr<engine::TunnelEngine> eng;
};

}  // namespace ormel::service
