#pragma once
// The engine that runs the proxy core inside the service process. Start validates the
// document, opens a core log for the attempt, moves the quality-probe traffic onto an outbound
// of its own (so the tunnel's counters see only user traffic), counts the payload that the
// "proxy" outbound delivers to local SOCKS5 and HTTP clients, and starts the core through the
// swappable router, so that UpdateRouting can exchange the routing of the running core. A
// background preflight dials the server once to tell a silent server ("tcp_timeout").
//
// Locks: updateMu_, then mu_, then the swappable router's commit lock; nothing takes them the
// other way. mu_ is held only for short reads and writes; the core is loaded, started and
// closed outside it. Start and Stop are not ordered against each other here: the tunnel
// runtime calls them under its own lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/logging/diagnostic_store.h"
#include "internal/platform/resolver.h"
#include "internal/proxycore/core.h"
#include "internal/service/engine/core_log.h"
#include "internal/service/engine/engine.h"
#include "internal/service/engine/swappable_router.h"

namespace ormel::service::engine {

// The time the outbound preflight gives one TCP connect to the server, resolution included.
inline constexpr base::Duration kOutboundPreflightBudget = std::chrono::seconds(8);

inline constexpr std::string_view kProbeProxyTag = "ormel-probe-proxy";

// Dials network ("tcp") to address ("host:port", "[v6]:port"); a connected socket the caller
// closes.
using PreflightDial =
    std::function<base::Result<int>(const base::Context& ctx, const std::string& network, const std::string& address)>;

// "config json is required", the routing check's codes unchanged, or the core loader's error.
base::Error ValidateProxyCoreConfigJSON(std::string_view document);

// The document with the probe traffic moved to a copy of the "proxy" outbound, and true; the
// document unchanged and false when it is not shaped as the builder writes it.
std::pair<std::string, bool> isolateProbeStats(const std::string& document);

// The first VLESS server of the document as "host:port"; empty when there is none.
std::string proxyCoreOutboundEndpoint(std::string_view document);

// Whether a TCP connect to endpoint timed out within budget (resolution included). A failure
// after ctx itself ended, a refusal or any other error is no time-out.
bool runOutboundPreflight(const base::Context& ctx, const std::string& endpoint, base::Duration budget,
                          const PreflightDial& dial, const platform::HostResolver& resolve, const base::Clock& clock);

// The "proxy" handler wrapped: what it delivers to clients of "local-socks-proxy" and
// "local-http-proxy" is added to downlink, except for targets on port 53.
std::shared_ptr<proxycore::OutboundHandler> newPayloadOutbound(std::shared_ptr<proxycore::OutboundHandler> inner,
                                                               std::shared_ptr<proxycore::Counter> downlink);

// Wraps the "proxy" handler so that the payload it delivers to local proxy clients is counted;
// nullptr (and no error) when the instance has no "proxy" outbound.
base::Result<std::shared_ptr<proxycore::Counter>> installProxyPayloadCounter(const base::Context& ctx,
                                                                             proxycore::Instance& inst);

class EmbeddedProxyCoreEngine final : public TunnelEngine,
                                      public coreFailureReporter,
                                      public proxyDownlinkReader,
                                      public routingExecutionReporter,
                                      public routingExecutionUpdater {
 public:
  EmbeddedProxyCoreEngine() = default;
  // Stops a running core and waits for the preflight.
  ~EmbeddedProxyCoreEngine() override;
  EmbeddedProxyCoreEngine(const EmbeddedProxyCoreEngine&) = delete;
  EmbeddedProxyCoreEngine& operator=(const EmbeddedProxyCoreEngine&) = delete;

  // Empty: the core log writes no file.
  EmbeddedProxyCoreEngine& WithDiagnosticPath(std::filesystem::path path);
  // Must outlive the engine.
  EmbeddedProxyCoreEngine& WithDiagnosticStore(logging::DiagnosticStore* store);
  // The preflight's TCP dial; unset: a plain TCP dial.
  EmbeddedProxyCoreEngine& WithPreflightDial(PreflightDial dial);
  // Resolves the preflight's server name and the core's own look-ups; unset: the system's.
  EmbeddedProxyCoreEngine& WithResolver(platform::HostResolver resolve);
  // Times the preflight and the core log; must outlive the engine.
  EmbeddedProxyCoreEngine& WithClock(const base::Clock& clock);
  // For tests: called once a live update's candidate router is built, and consulted just
  // before its swap.
  EmbeddedProxyCoreEngine& WithUpdateHooks(std::function<void()> candidateReady, std::function<base::Error()> commitHook);

  // Errors: "node id is required" (status "disconnected" returned, nothing changed), the
  // validation errors, the context's error, the core's errors, "proxycore panic: ...". A
  // Start while a core runs answers "connected" and leaves the core as it is.
  std::pair<engine::Status, base::Error> Start(const base::Context& ctx, const StartRequest& req) override;
  // The "proxy" outbound's counters, the probe outbound's added when probes were isolated.
  TrafficStats Stats(const base::Context& ctx) override;
  StatusSnapshot Status(const base::Context& ctx) override;
  // The counters of the result are always zero.
  std::pair<StopResult, base::Error> Stop(const base::Context& ctx, const StopRequest& req) override;
  std::string Version(const base::Context& ctx) override;

  std::string CoreFailure() override;
  std::optional<uint64_t> ProxyDownlink(const base::Context& ctx) override;
  std::optional<RoutingExecution> RoutingState(const base::Context& ctx) override;
  // Errors (errors::Is): ErrNotConnected, ErrNonDestructiveUpdateUnavailable,
  // ErrCandidateScopeMismatch, ErrCandidateInvalid (around the cause), ErrStaleSession,
  // ErrCommitFailed (around the hook's error), or the context's error. After any failure the
  // old routing still answers.
  base::Error UpdateRouting(const base::Context& ctx, const std::string& candidate) override;

  // For tests: the running instance (nullptr when none) and the core log of the last start.
  proxycore::Instance* instanceForTest();
  std::shared_ptr<coreLog> coreLogForTest();

 private:
  void markFailed(const base::Error& err);
  void markFailedLocked(const base::Error& err);
  // A new core log for a start; its writer appends after the previous log's writer ended.
  std::shared_ptr<coreLog> newAttemptLogLocked();
  proxycore::InstanceOptions instanceOptions() const;
  void startOutboundPreflight(const base::Context& ctx, std::shared_ptr<coreLog> log, uint64_t attempt,
                              const std::string& document, PreflightDial dial);
  std::pair<engine::Status, base::Error> startCore(const base::Context& ctx, const StartRequest& req,
                                                   std::shared_ptr<coreLog> log);

  std::mutex mu_;
  std::unique_ptr<proxycore::Instance> instance_;
  bool probeStatsIsolated_ = false;
  std::shared_ptr<proxycore::Counter> proxyPayload_;
  engine::Status status_ = kStatusDisconnected;
  std::string lastError_;
  std::filesystem::path diagnosticPath_;
  logging::DiagnosticStore* diagnosticStore_ = nullptr;
  std::shared_ptr<coreLog> diagnostics_;
  // Fires once the writers of every core log made so far have ended.
  std::optional<base::Signal> logsEnded_;
  std::optional<RoutingExecution> routing_;
  std::shared_ptr<swappableRouter> swap_;
  std::string configJSON_;
  std::mutex updateMu_;
  base::CancelFunc preflightCancel_;
  PreflightDial preflightDial_;
  platform::HostResolver resolver_;
  const base::Clock* clock_ = &base::RealClock();
  std::function<void()> candidateReady_;
  std::function<base::Error()> commitHook_;
  base::TaskGroup tasks_;
};

}  // namespace ormel::service::engine
