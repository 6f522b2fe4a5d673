#pragma once
// The WireGuard engine seen through the tunnel-engine contract, so that a WireGuard attempt
// is started, read and stopped like any other engine. Words and errors pass through as the
// WireGuard engine gives them; Version is empty when the driver cannot tell.

#include <memory>

#include "internal/service/engine/engine.h"
#include "internal/service/wgengine/engine.h"

namespace ormel::service {

class wireGuardTunnelEngine final : public engine::TunnelEngine {
 public:
  explicit wireGuardTunnelEngine(std::shared_ptr<wgengine::Engine> wg) : wg_(std::move(wg)) {}

  std::pair<engine::Status, base::Error> Start(const base::Context& ctx, const engine::StartRequest& req) override;
  engine::TrafficStats Stats(const base::Context& ctx) override;
  engine::StatusSnapshot Status(const base::Context& ctx) override;
  std::pair<engine::StopResult, base::Error> Stop(const base::Context& ctx, const engine::StopRequest& req) override;
  std::string Version(const base::Context& ctx) override;

 private:
  std::shared_ptr<wgengine::Engine> wg_;
};

}  // namespace ormel::service
