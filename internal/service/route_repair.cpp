// The runtime's route repair: the adapter puts its routes back after the network came back,
// after a wake or once per stall recovery, with the main lock let go meanwhile.

#include "internal/service/runtime.h"

namespace ormel::service {
namespace {

constexpr base::Duration kRouteRepairLimit = std::chrono::seconds(15);

}  // namespace

void TunnelRuntime::discountGuardTimeLocked(base::Time noted) {
  if (stall_.failedAt.IsZero() || stall_.failedAt.After(noted)) return;
  // The time spent away from the lock must not age the failed probe.
  stall_.failedAt = stall_.failedAt.Add(clock_.Now().Sub(noted));
}

bool TunnelRuntime::repairRoutesLocked(const base::Context& ctx) {
  auto* repairer = dynamic_cast<network::RouteRepairer*>(adapter_.get());
  if (!autoSelect_ && recovery_.recovering && recovery_.recoveryGeneration != 0 &&
      recovery_.recoveryGeneration != routeRepairGeneration_) {
    routeRepairGeneration_ = recovery_.recoveryGeneration;
    if (repairer && routeRepairDue_.empty()) routeRepairDue_ = "stall";
  }
  if (routeRepairDue_.empty()) return true;
  routeRepairDue_.clear();
  const bool holds = !request_.ConfigJSON.empty() || !request_.NodeID.empty() || !request_.ConnectionID.empty();
  if (!repairer || dataPlaneStopped_ || !holds || backup_) return true;

  const uint64_t session = session_;
  const base::Time noted = clock_.Now();
  recordRecoveryLocked("route_repair", "start");
  mu_.unlock();
  auto [repair_ctx, cancel] = base::WithTimeout(ctx, kRouteRepairLimit, &clock_);
  const base::Error err = repairer->RepairRoutes(repair_ctx);
  cancel();
  takeLock("route_repair_return");
  if (ctx.Err() || session_ != session) return false;
  discountGuardTimeLocked(noted);
  recordRecoveryLocked("route_repair", err ? "failed" : "complete");
  return true;
}

}  // namespace ormel::service
