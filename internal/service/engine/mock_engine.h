#pragma once
// An engine that runs nothing: the service serves the pipe protocol over it in its stdio and
// pipe modes, so clients can be exercised without the proxy core, the forwarder or network
// changes. While "connected" every Stats call makes up some traffic. No optional abilities.

#include <mutex>

#include "internal/service/engine/engine.h"

namespace ormel::service::engine {

inline constexpr uint64_t kMockSentPerPoll = 24'880;
inline constexpr uint64_t kMockRecvPerPoll = 104'240;

class MockEngine final : public TunnelEngine {
 public:
  // Errors: "node id is required", "config json is invalid"; both with an empty status and
  // nothing changed. A running mock is simply started again (counters back to 0).
  std::pair<engine::Status, base::Error> Start(const base::Context& ctx, const StartRequest& req) override;
  TrafficStats Stats(const base::Context& ctx) override;
  StatusSnapshot Status(const base::Context& ctx) override;
  // Always "disconnected" with the counters as they are, which stay.
  std::pair<StopResult, base::Error> Stop(const base::Context& ctx, const StopRequest& req) override;
  std::string Version(const base::Context& ctx) override;

 private:
  std::mutex mu_;
  engine::Status status_;  // empty until the first start
  TrafficStats stats_;
  std::string lastError_;  // never set
};

}  // namespace ormel::service::engine
