/*
 * Keeps a status and two counters under one mutex and makes up traffic. Start validates before it
 * locks, so a refused request changes nothing; Stats adds a fixed step only while connected, and
 * Stop keeps the totals.
 */
#include "internal/service/engine/mock_engine.h"

#include <nlohmann/json.hpp>

namespace ormel::service::engine {

std::pair<engine::Status, base::Error> MockEngine::Start(const base::Context&, const StartRequest& req) {
  if (req.NodeID.empty()) return {engine::Status(), base::errors::New("node id is required")};
  if (!nlohmann::json::accept(req.ConfigJSON)) return {engine::Status(), base::errors::New("config json is invalid")};
  std::lock_guard lk(mu_);
  status_ = kStatusConnected;
  stats_ = {};
  return {kStatusConnected, {}};
}

// The reading itself advances the counters, so the first call after a start already returns one
// step rather than zero.
TrafficStats MockEngine::Stats(const base::Context&) {
  std::lock_guard lk(mu_);
  if (status_ == kStatusConnected) {
    stats_.BytesSent += kMockSentPerPoll;
    stats_.BytesRecv += kMockRecvPerPoll;
  }
  return stats_;
}

StatusSnapshot MockEngine::Status(const base::Context&) {
  std::lock_guard lk(mu_);
  return {status_, lastError_};
}

std::pair<StopResult, base::Error> MockEngine::Stop(const base::Context&, const StopRequest&) {
  std::lock_guard lk(mu_);
  status_ = kStatusDisconnected;
  return {StopResult{kStatusDisconnected, stats_}, {}};
}

std::string MockEngine::Version(const base::Context&) { return "mock-proxycore"; }

}  // namespace ormel::service::engine
