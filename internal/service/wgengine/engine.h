#pragma once
// The service's engine for WireGuard servers: it reads the tunnel record of a start request,
// resolves the peer, creates the driver adapter "Ormel WireGuard", hands the driver the
// interface and peer, sets routes, addresses, interface rows and DNS servers per family
// through the IP helper, brings the adapter up and waits up to 12 s for the first handshake.
//
// Start answers the status word with the error that ended it ("failed" with: the decoding or
// endpoint error, "wireguard tunnel already running", "create wireguard adapter: %w", the
// configuration errors of adapter_config.h, "wireguard handshake timeout", the context's
// error, or ErrStoppedDuringStart). Stop always ends "disconnected" and answers the error of
// closing the adapter. The lock is never held across a driver, IP helper or resolver call;
// the adapter is held by shared ownership, so a Stop during a start's wait or a counter read
// closes it under their feet without freeing it, and a start that a Stop overtook never
// claims "connected".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/api/pinning.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/wireguard.h"

namespace ormel::service::wgengine {

inline constexpr std::string_view kAdapterName = "Ormel WireGuard";
inline constexpr std::string_view kTunnelType = "Ormel";
// Requested for every adapter; marks it as the service's own.
inline constexpr platform::AdapterGUID kAdapterGUID = {0x6f, 0x72, 0x6d, 0x65, 0x6c, 0x2d, 0x4b, 0x57,
                                                       0x9a, 0x31, 0x5e, 0x0c, 0x47, 0xd2, 0x88, 0x13};
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(12);
inline constexpr base::Duration kHandshakeTick = std::chrono::milliseconds(200);

inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusFailed = "failed";

inline const base::Error ErrAlreadyRunning = base::errors::New("wireguard tunnel already running");
inline const base::Error ErrHandshakeTimeout = base::errors::New("wireguard handshake timeout");
// A Stop came while this start was under way: the start answers this and leaves the status
// that the Stop set.
inline const base::Error ErrStoppedDuringStart = base::errors::New("wireguard tunnel stopped during start");

struct StartRequest {
  std::string config;  // the tunnel record as JSON
  std::string node_id;
  std::string connection_id;
};

struct StopRequest {
  std::string reason;
};

struct TrafficStats {
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  friend bool operator==(const TrafficStats&, const TrafficStats&) = default;
};

struct StartResult {
  std::string status;
  base::Error err;
};

struct StatusSnapshot {
  std::string status;
  std::string error;
};

struct StopResult {
  std::string status;
  TrafficStats stats;
  base::Error err;  // closing the adapter
};

struct EngineOptions {
  std::shared_ptr<platform::WireGuardDriver> driver;
  std::shared_ptr<platform::IPHelper> iphelper;
  // The endpoint's name lookup; empty: the system resolver.
  api::HostResolver resolver;
  const base::Clock* clock = &base::RealClock();
};

class Engine {
 public:
  explicit Engine(EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  StartResult Start(const base::Context& ctx, const StartRequest& req);
  // The first peer's counters; zero without a tunnel or when the read fails.
  TrafficStats Stats(const base::Context& ctx);
  StatusSnapshot Status(const base::Context& ctx) const;
  StopResult Stop(const base::Context& ctx, const StopRequest& req);
  // "wireguard-nt " and the running driver's version.
  base::Result<std::string> Version(const base::Context& ctx);

 private:
  using AdapterPtr = std::shared_ptr<platform::WireGuardAdapter>;
  StartResult fail(base::Error err, uint64_t attempt);
  base::Error waitHandshake(const base::Context& ctx, const AdapterPtr& adapter);
  // Takes the adapter out of the engine when it is still the recorded one, then closes it.
  base::Error teardown(const AdapterPtr& adapter);

  const EngineOptions o_;
  mutable std::mutex mu_;
  AdapterPtr adapter_;
  std::string status_{kStatusDisconnected};
  std::string last_err_;
  // Bumped by every start that passes the running check and by every Stop, so a start can
  // tell whether it is still the latest; 0 stands for "no attempt" in fail.
  uint64_t attempt_ = 0;
  // A start is between the running check and recording its adapter.
  bool starting_ = false;
  // Ends the running start's handshake wait.
  base::CancelFunc cancel_wait_;
};

}  // namespace ormel::service::wgengine
