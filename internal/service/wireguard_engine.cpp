/*
 * Adapts the WireGuard engine to the tunnel-engine contract by passing each call to wg_ and
 * repacking the answer in the contract's types. It keeps no state besides that pointer, which is
 * used without a null check.
 */
#include "internal/service/wireguard_engine.h"

namespace ormel::service {

std::pair<engine::Status, base::Error> wireGuardTunnelEngine::Start(const base::Context& ctx,
                                                                    const engine::StartRequest& req) {
  auto r = wg_->Start(ctx, {req.ConfigJSON, req.NodeID, req.ConnectionID});
  return {r.status, r.err};
}

engine::TrafficStats wireGuardTunnelEngine::Stats(const base::Context& ctx) {
  auto s = wg_->Stats(ctx);
  return {s.bytes_sent, s.bytes_received};
}

engine::StatusSnapshot wireGuardTunnelEngine::Status(const base::Context& ctx) {
  auto s = wg_->Status(ctx);
  return {s.status, s.error};
}

std::pair<engine::StopResult, base::Error> wireGuardTunnelEngine::Stop(const base::Context& ctx,
                                                                       const engine::StopRequest& req) {
  auto r = wg_->Stop(ctx, {req.Reason});
  // The braces fill fields by position, so reordering the two byte counters in either struct would
  // swap sent and received without a compile error.
  return {{r.status, {r.stats.bytes_sent, r.stats.bytes_received}}, r.err};
}

std::string wireGuardTunnelEngine::Version(const base::Context& ctx) { return wg_->Version(ctx).value_or(""); }

}  // namespace ormel::service
