#pragma once
// The tunnel handler: the service's one object behind the pipe. It owns the tunnel attempts
// (at most one tunnel at a time; every start is an attempt with its own identifier, state and
// evidence), the hosts the firewall policy lets through and the kill-switch functions, and
// holds the tunnel runtime and the WireGuard engine. The pipe's dispatcher turns each request
// into one of the operations below.
//
// Errors, by operation (sentinels compared with errors::Is):
//   StartTunnel: ErrPreviousAttemptActive (the pipe's "busy"), ErrGeoUpdateInProgress,
//     ErrShuttingDown, ErrWireGuardUnavailable. A start that fails after the answer is no
//     error of StartTunnel: GetStatus shows it.
//   StopTunnel: ErrUnknownAttempt, ErrSupersededAttempt, ErrCleanupNotCompleted (after 10 s;
//     the clean-up goes on), or the recorded clean-up error.
//   ApplyKillSwitch: the kill-switch function's error.
//   UpdateGeoAssets: ErrGeoUpdateUnavailable, ErrGeoAssetsInUse, or the download's error.
//   UpdateRouting never fails: its refusals are reason words inside the result.
//
// Locks: routingMu_ (one routing update at a time) before the runtime's main lock, and the
// runtime's main lock before lifecycleMu_; while holding lifecycleMu_ the handler only ever
// tries the runtime's lock. policyHostMu_ is held only to copy the host list.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/geoassets/geoassets.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/records.h"
#include "internal/service/engine/engine.h"
#include "internal/service/runtime.h"
#include "internal/service/runtime_lock.h"

namespace ormel::service {

inline const base::Error ErrPreviousAttemptActive = base::errors::New("previous tunnel attempt is still active");
inline const base::Error ErrGeoUpdateInProgress = base::errors::New("geo_assets_update_in_progress");
inline const base::Error ErrShuttingDown = base::errors::New("service is shutting down");
inline const base::Error ErrWireGuardUnavailable = base::errors::New("wireguard engine is not available");
inline const base::Error ErrUnknownAttempt = base::errors::New("unknown attempt_id");
inline const base::Error ErrSupersededAttempt =
    base::errors::New("cannot retry cleanup for a superseded tunnel attempt");
inline const base::Error ErrCleanupNotCompleted = base::errors::New("tunnel cleanup has not completed");
// The kill switch of a handler that was given none.
inline const base::Error ErrKillSwitchUnavailable = base::errors::New("firewall policy is not available");
// A WireGuard attempt has no firewall step, and the proxy-core policy would block its adapter.
inline const base::Error ErrKillSwitchDuringWireGuard =
    base::errors::New("kill switch cannot be enabled while a WireGuard tunnel is starting or connected");

inline const base::Error ErrGeoUpdateUnavailable = base::errors::New("geo_assets_update_unavailable");
inline const base::Error ErrGeoAssetsInUse = base::errors::New("geo_assets_in_use");

// (context, folder, per-file addresses, base addresses): the geo-file download, as
// geoassets::UpdateWithSources.
using GeoUpdateFunc = std::function<std::pair<geoassets::GeoAssetsStatus, base::Error>(
    const base::Context& ctx, std::string_view dir, const std::map<std::string, std::string>& explicit_urls,
    const std::vector<std::string>& base_urls)>;

// (context, enabled, mode).
using KillSwitchFunc = std::function<base::Error(const base::Context& ctx, bool enabled, std::string_view mode)>;
// (context, enabled, mode, LAN allowed, hosts): the full firewall policy.
using PolicyKillSwitchFunc = std::function<base::Error(const base::Context& ctx, bool enabled, std::string_view mode,
                                                       bool allow_lan, const std::vector<std::string>& hosts)>;

struct HandlerOptions {
  const base::Clock* clock = &base::RealClock();
  // One attempt's start.
  base::Duration startup_limit = std::chrono::seconds(70);
  // How long StopTunnel waits for a clean-up, and the limit of a clean-up's engine stop.
  base::Duration stop_wait = std::chrono::seconds(10);
  // Between a failed clean-up and its retry.
  base::Duration cleanup_retry = std::chrono::seconds(2);
  // How long StartTunnel waits for a busy runtime lock before it counts as a held session.
  base::Duration session_lock_wait = kStatusLockWait;
  // The limit of a kill-switch request, detached from its client.
  base::Duration kill_switch_limit = ipc::kKillSwitchWorkLimit;
  // Ended attempts kept beside the current one for stops by identifier.
  size_t recent_attempts = 32;
  // The geo-file download; unset: geoassets::UpdateWithSources (known hosts only, 90 s per
  // exchange, 64 MiB per file).
  GeoUpdateFunc geo_update;
};

class TunnelHandler final : public ipc::Handler {
 public:
  TunnelHandler(std::shared_ptr<engine::TunnelEngine> engine, HandlerOptions opts);
  // Cancels the service context, stops pending retries and waits for the handler's tasks.
  ~TunnelHandler() override;
  TunnelHandler(const TunnelHandler&) = delete;
  TunnelHandler& operator=(const TunnelHandler&) = delete;

  // Replaces the kill switch and drops the policy function.
  TunnelHandler& WithKillSwitch(KillSwitchFunc fn);
  // The full firewall policy, used instead of the plain kill switch.
  TunnelHandler& WithPolicyKillSwitch(PolicyKillSwitchFunc fn);
  // Aborts a kill-switch enable in progress (a user's release calls it first).
  TunnelHandler& WithKillSwitchEnableCancel(std::function<void()> fn);
  TunnelHandler& WithWireGuard(std::shared_ptr<engine::TunnelEngine> wireguard);
  // The gate every start task runs first (the residue clean-up); set before serving.
  TunnelHandler& WithBeforeStart(std::function<base::Error(const base::Context&)> gate);
  // The clean-up of an earlier run's leftovers that the service's residue gate runs.
  TunnelHandler& WithResidueRecovery(std::function<base::Error(const base::Context&)> recover);
  // The residue clean-up; success at once in the mock modes or when none was given.
  base::Error recoverServiceResidue(const base::Context& ctx);

  // The pipe's dispatcher: one operation per method name (compared exactly); a bad params
  // value is "bad_request", an unknown name "unknown_method". Fails only when a result cannot
  // be encoded.
  base::Result<ipc::Response> Handle(const base::Context& ctx, const ipc::Request& req) override;
  // Handle's line, GetStatus written from the bytes kept for the status read (status_answer.h).
  std::string RespondLine(const base::Context& ctx, const ipc::Request& req) override;

  // Begins an attempt and answers {attempt_id, "connecting"}: at once, or after waiting at
  // most 2 s for a runtime lock that another reader holds (a lock that stays taken counts as
  // a held session).
  base::Result<ipc::StartTunnelResult> StartTunnel(const base::Context& ctx, const ipc::StartTunnelParams& params);
  // Stops the named (or current) attempt and waits for its clean-up at most 10 s (or until
  // ctx ends: ErrCleanupNotCompleted as well). An unknown identifier is one never issued or
  // of an attempt no longer among the recent ones.
  base::Result<ipc::StopTunnelResult> StopTunnel(const base::Context& ctx, const ipc::StopTunnelParams& params);
  // The current attempt with the runtime's live status and recovery fields; never fails.
  ipc::StatusResult GetStatus(const base::Context& ctx);
  // No start is accepted afterwards; stops the current attempt ("service_shutdown").
  base::Error Shutdown();

  // The current WireGuard attempt's counters, else the handler's engine's.
  ipc::TrafficStats GetTrafficStats(const base::Context& ctx);
  // The pipe's kill-switch request: answered at once while the runtime owns the policy (an
  // enable while a proxy-core attempt is starting or connected), refused with
  // ErrKillSwitchDuringWireGuard for an enable during a WireGuard one; otherwise run detached
  // from ctx within 30 s.
  base::Result<ipc::ApplyKillSwitchResult> ApplyKillSwitchRequest(const base::Context& ctx,
                                                                  const ipc::ApplyKillSwitchParams& params);
  // The kill switch itself: LAN allowed = allow_lan, else !enabled; the stored policy hosts
  // followed by hosts (each once). user_release is not used here.
  base::Result<ipc::ApplyKillSwitchResult> ApplyKillSwitch(const base::Context& ctx,
                                                           const std::vector<std::string>& hosts,
                                                           std::optional<bool> allow_lan, bool enabled,
                                                           std::string_view mode, bool user_release);
  void setPolicyHosts(const std::vector<std::string>& hosts);
  std::vector<std::string> policyHosts();
  // Whether the current attempt is a proxy-core one that is starting or connected.
  bool runtimeOwnsPolicy();
  // Marks a geo-file update as running (starts are refused meanwhile).
  void setGeoUpdating(bool running);

  // Live routing. Swaps the routing section of the running proxy-core tunnel; every refusal
  // is a reason inside the result. deadline is RFC 3339 text or empty (then 2 s for each lock
  // wait). Updates are serialised by a lock of their own; lifecycleMu_ is held only for the
  // checks and the bookkeeping, never while the runtime's lock is waited for.
  ipc::RoutingUpdateResult UpdateRouting(const base::Context& ctx, const std::string& session_id,
                                         const ipc::RoutingSelection& selection, const std::string& config_json,
                                         const std::string& deadline);
  // {applied false, current = the status' routing}.
  ipc::RoutingUpdateResult GetRoutingState(const base::Context& ctx);
  // The geo files beside the service; never fails.
  ipc::GeoAssetStatusResult GetGeoAssets();
  // Errors: ErrGeoUpdateUnavailable (another update runs, or shutdown), ErrGeoAssetsInUse (a
  // tunnel attempt is active or its clean-up failed), the download's error (the old files stay).
  base::Result<ipc::GeoAssetStatusResult> UpdateGeoAssets(const base::Context& ctx,
                                                          const ipc::UpdateGeoAssetsParams& params);
  // Takes the geo-update guard; the returned function releases it.
  base::Result<std::function<void()>> beginGeoAssetsUpdate();

  // The runtime when the handler's engine is one, else nullptr.
  TunnelRuntime* runtime() const { return runtime_; }
  engine::TunnelEngine& engine() const { return *engine_; }
  bool mock() const { return mock_; }
  void setMock(bool mock) { mock_ = mock; }

 private:
  struct tunnelAttempt;
  using attemptPtr = std::shared_ptr<tunnelAttempt>;
  struct aliveToken {
    std::mutex mu;
    bool alive = true;
  };

  void startAttempt(const attemptPtr& a, const base::Context& start_ctx, const ipc::StartTunnelParams& params);
  AttemptHooks hooksFor(const attemptPtr& a, const base::Context& start_ctx);
  void markCleanupLocked(tunnelAttempt& a, const base::Context& ctx);
  base::Error cleanupAttempt(const attemptPtr& a, std::string_view reason);
  void finishAttempt(const attemptPtr& a, const base::Error& start_err, const base::Error& cleanup_err,
                     std::string_view reason);
  void scheduleCleanupRetryLocked(const attemptPtr& a);
  void runCleanupRetry(const attemptPtr& a);
  void goCleanup(const attemptPtr& a, std::string reason);
  bool cleanupRetryableLocked(const tunnelAttempt& a) const;
  void pruneAttemptsLocked();
  ipc::StopTunnelResult answerFromRecordLocked(const tunnelAttempt& a) const;

  // Live routing (routing_update.cpp).
  std::optional<ipc::RoutingSnapshot> confirmedRouting(const base::Context& ctx, const std::string& attempt_id,
                                                       const ipc::StartTunnelParams& params);
  std::optional<ipc::RoutingSnapshot> confirmedCurrentLocked(const base::Context& ctx);
  // The refusal of steps before the swap, or empty; with lifecycleMu_ held.
  std::string routingRefusalLocked(const base::Context& ctx, const std::string& session_id,
                                   const ipc::RoutingSelection& selection, const std::optional<base::Time>& deadline,
                                   bool bad_deadline, attemptPtr& a);

  const HandlerOptions opts_;
  const base::Clock& clock_;
  bool mock_ = false;

  std::mutex lifecycleMu_;
  attemptPtr attempt_;
  uint64_t sequence_ = 0;
  std::map<std::string, attemptPtr> attempts_;
  std::deque<std::string> order_;  // identifiers in attempts_, oldest first
  base::Context serviceCtx_;
  base::CancelFunc serviceCancel_;
  std::function<base::Error(const base::Context&)> beforeStart_;
  std::function<base::Error(const base::Context&)> residueRecovery_;
  bool shuttingDown_ = false;
  bool geoUpdating_ = false;
  // Serialises live routing updates; taken before lifecycleMu_ and before the runtime's lock.
  runtimeLock routingMu_;
  struct pendingRetry {
    std::unique_ptr<base::Timer> timer;
    std::shared_ptr<std::atomic<bool>> fired;
  };
  std::vector<pendingRetry> retryTimers_;

  std::mutex policyHostMu_;
  std::vector<std::string> policyHosts_;

  const std::shared_ptr<engine::TunnelEngine> engine_;
  TunnelRuntime* const runtime_;
  std::shared_ptr<engine::TunnelEngine> wireguard_;
  KillSwitchFunc killSwitch_;
  PolicyKillSwitchFunc policyKillSwitch_;
  std::function<void()> cancelKillSwitchEnable_;

  std::shared_ptr<aliveToken> alive_ = std::make_shared<aliveToken>();
  base::TaskGroup tasks_;
};

// A handler around engine; over a tunnel runtime it installs the runtime's policy function
// (store the hosts, then the handler's kill switch with them). Its kill switch fails with
// ErrKillSwitchUnavailable until one is given.
std::unique_ptr<TunnelHandler> NewTunnelHandler(std::shared_ptr<engine::TunnelEngine> engine, HandlerOptions opts = {});

// The handler of the test modes: the mock engine and the no-op adapter under a runtime whose
// network is always online and whose probe always passes, a kill switch that does nothing,
// no WireGuard engine and no start gate.
std::unique_ptr<TunnelHandler> NewTunnelMock(HandlerOptions opts = {});

}  // namespace ormel::service
