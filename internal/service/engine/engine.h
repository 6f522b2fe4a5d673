#pragma once
// The contract between the service's tunnel runtime and a tunnel engine, its records, and the
// optional abilities the runtime looks for on an engine value (each used only when present).
// Also the errors of a live routing update, shared with the tunnel runtime.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace ormel::service::engine {

// "disconnected", "connecting", "connected", "disconnecting", "failed"; empty for a mock
// engine that was never started.
using Status = std::string;
inline const Status kStatusDisconnected = "disconnected";
inline const Status kStatusConnecting = "connecting";
inline const Status kStatusConnected = "connected";
inline const Status kStatusDisconnecting = "disconnecting";
inline const Status kStatusFailed = "failed";

struct StartRequest {
  std::string ConfigJSON;
  std::string NodeID;
  std::string ConnectionID;
};

struct StopRequest {
  std::string Reason;
};

// Bytes through the tunnel since the engine started.
struct TrafficStats {
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  bool operator==(const TrafficStats&) const = default;
};

struct StopResult {
  engine::Status Status;
  TrafficStats Stats;
};

struct StatusSnapshot {
  engine::Status Status;
  std::string Error;  // text of the last failure, empty when none
  bool operator==(const StatusSnapshot&) const = default;
};

// The routing that runs, summed up.
struct RoutingExecution {
  std::string ConfigDigest;  // SHA-256 of the document as received, lower-case hex
  int RuleCount = 0;
  std::string DefaultOutbound;  // takes what no earlier rule matched
  bool Sniffing = false;        // every local SOCKS5 and HTTP inbound sniffs for routing only
  bool operator==(const RoutingExecution&) const = default;
};

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  virtual std::pair<engine::Status, base::Error> Start(const base::Context& ctx, const StartRequest& req) = 0;
  virtual TrafficStats Stats(const base::Context& ctx) = 0;
  virtual StatusSnapshot Status(const base::Context& ctx) = 0;
  virtual std::pair<StopResult, base::Error> Stop(const base::Context& ctx, const StopRequest& req) = 0;
  virtual std::string Version(const base::Context& ctx) = 0;
};

// The optional abilities; the runtime tests an engine with dynamic_cast.
class coreFailureReporter {
 public:
  virtual ~coreFailureReporter() = default;
  // "reality_handshake_failed", "tcp_timeout" or empty, for the latest start attempt.
  virtual std::string CoreFailure() = 0;
};

class proxyDownlinkReader {
 public:
  virtual ~proxyDownlinkReader() = default;
  // Payload bytes received for the local proxy clients; nullopt when not available.
  virtual std::optional<uint64_t> ProxyDownlink(const base::Context& ctx) = 0;
};

class routingExecutionReporter {
 public:
  virtual ~routingExecutionReporter() = default;
  virtual std::optional<RoutingExecution> RoutingState(const base::Context& ctx) = 0;
};

class routingExecutionUpdater {
 public:
  virtual ~routingExecutionUpdater() = default;
  // Replaces the routing of the running core without a restart.
  virtual base::Error UpdateRouting(const base::Context& ctx, const std::string& candidate) = 0;
};

// Errors of a live routing update, compared with errors::Is. Invalid candidates and refused
// commits come back as "<code>: <cause>" with the code reachable.
inline const base::Error ErrNotConnected = base::errors::New("not_connected");
inline const base::Error ErrNonDestructiveUpdateUnavailable = base::errors::New("non_destructive_update_unavailable");
inline const base::Error ErrCandidateScopeMismatch = base::errors::New("candidate_scope_mismatch");
inline const base::Error ErrCandidateInvalid = base::errors::New("candidate_invalid");
inline const base::Error ErrStaleSession = base::errors::New("stale_session");
inline const base::Error ErrCommitFailed = base::errors::New("commit_failed");

// "<code>: <cause's text>", the code reachable by errors::Is and the cause by errors::Is too.
base::Error wrapCode(const base::Error& code, const base::Error& cause);

}  // namespace ormel::service::engine
