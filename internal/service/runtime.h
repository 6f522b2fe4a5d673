#pragma once
// The service's engine for proxy-core tunnels. Towards the tunnel handler it is a TunnelEngine;
// behind it, it orders the firewall policy, the proxy-core engine and the TUN adapter: a start
// runs strict policy, engine, adapter, connected policy (with the kill switch on, the connected
// policy starts as soon as the adapter reports its forwarder process running), a stop runs
// adapter, engine, policy restore (with the kill switch off, the restore overlaps the other
// two). One main lock serialises the data plane; status readers wait for it at most 2 s and
// are answered from a cache otherwise.
//
// Errors of Start (each after its phase was recorded as "failed"), always inside a
// startupCleanupFailure once the data plane was stopped again: "tunnel startup stopped by
// client", "tunnel_start/policy_strict: ", "tunnel_start/engine: ", "tunnel_start/adapter: ",
// "tunnel_start/policy_connected: " around the cause. Errors of Stop: one line per failed part,
// "tunnel_stop/<adapter_restore|engine_stop|firewall_restore>: cleanup_context=<state>: ",
// joined; every part runs even when an earlier one failed.
//
// Lock order: the main lock, then the handler's lock (the attempt hooks are called with the
// main lock held), then cacheMu_; cancelMu_ may be taken with or without the main lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/ipc/records.h"
#include "internal/logging/diagnostic_store.h"
#include "internal/service/engine/engine.h"
#include "internal/service/network/adapter.h"
#include "internal/service/runtime_lock.h"
#include "internal/service/wake_state.h"

namespace ormel::service {

// The firewall policy: (context, kill switch on, mode "strict" or "connected", LAN permission
// or none, hosts to let through).
using PolicyFunc = std::function<base::Error(const base::Context& ctx, bool enabled, std::string_view mode,
                                             std::optional<bool> allow_lan, const std::vector<std::string>& hosts)>;

// The start and stop phases, and the end of a lock wait.
inline constexpr base::Duration kStatusLockWait = std::chrono::seconds(2);

struct RuntimeLimits {
  // How long a status reader waits for the main lock.
  base::Duration status_lock_wait = kStatusLockWait;
  // Each part of a data-plane stop, and the policy restore.
  base::Duration data_plane_stop = std::chrono::seconds(10);
  // Between two tries of the policy restore.
  base::Duration restore_retry = std::chrono::milliseconds(500);
  int restore_tries = 3;
  // How long a status reader waits for a fresh adapter health verdict.
  base::Duration health_wait = std::chrono::milliseconds(500);
  // The limit of one adapter health check.
  base::Duration health_check = std::chrono::seconds(10);
};

struct RuntimeOptions {
  const base::Clock* clock = &base::RealClock();
  RuntimeLimits limits;
  // The monitor's collaborators, kept for it: whether a network is up, the probe through the
  // tunnel, the network's identity, the restart delays and the wake gap.
  std::function<bool()> online;
  std::function<bool(const base::Context&)> probe;
  std::function<std::string()> network_id;
  std::function<base::Duration(base::Duration)> retry_delay;
  base::Duration wake_gap = std::chrono::seconds(30);
  // Checks the connected kill switch (the monitor's; none in the test modes).
  std::function<base::Error(const base::Context&)> verify_policy;
  // The process-wide count of kill-switch disable requests; a change during a policy restore
  // makes its next try switch the kill switch off. None: never changes.
  std::function<int64_t()> kill_switch_disable_requests;
  // Makes the recovery probe over a start's probe targets. None: a start's targets give the
  // probe through the quality-probe inbound, unless probe above was set (then it stays).
  std::function<std::function<bool(const base::Context&)>(std::vector<std::string>)> recovery_probe;
  // Drive the monitor and the downlink sampler instead of their own 1 s tickers. With ticks
  // given the sampler runs only when sample_ticks is given too, and the takeover guard runs
  // inside the tick; tick_handled is called after every monitor tick.
  std::shared_ptr<base::Ticker> ticks;
  std::shared_ptr<base::Ticker> sample_ticks;
  std::function<void()> tick_handled;
  // Receives every start phase and recovery step.
  std::function<void(const ipc::RecoveryDiagnostic&)> diagnostic_sink;
  // Receives every stop timing; without it they go to diagnostics (dropped when that is null).
  std::function<void(const logging::Record&)> stop_timing_sink;
  logging::DiagnosticStore* diagnostics = nullptr;
  // The machine's on-link prefixes and DNS search domains, for the LAN rules of a live routing
  // update; none: empty lists.
  std::function<std::vector<std::string>()> local_network_prefixes;
  std::function<std::vector<std::string>()> local_dns_search_domains;
  // The process's wake state (suspends, resumes); null: the runtime keeps one of its own.
  wakeState* wake = nullptr;
  // The wake-refresh flag file; none: wake_refresh_enabled in the state folder two levels
  // above the service's diagnostics log. An empty path reads as enabled and writes nothing.
  std::function<std::string()> wake_flag_path;
  // Receives the wake records; none: the diagnostics store (dropped when that is null).
  std::function<void(const logging::Record&)> wake_sink;
};

// The restart delay of production: d plus a uniformly random part of 0 to d/2.
base::Duration recoveryDelay(base::Duration d);
// The wake-refresh flag file of the service's machine-wide folder.
std::string defaultWakeFlagPath();

// What the current tunnel attempt asks of the runtime and hears from it. Every hook is called
// with the main lock held and may take the handler's lock.
struct AttemptHooks {
  std::function<bool()> startupStopRequested;
  std::function<bool()> terminalStopRequested;
  std::function<void(std::string_view phase, base::Duration elapsed)> phaseObserver;
  std::function<void()> cleanupObserver;
  std::function<bool()> healthCleanupClaim;
  std::function<void(const base::Error& loss, const base::Error& cleanup)> healthCleanupComplete;
  std::function<bool(std::string_view reason)> terminalCleanupClaim;
  std::function<void(const base::Error& cleanup)> terminalCleanupComplete;
};

// A start that failed after the data plane was stopped again. Its text is the two errors
// joined (the start error's alone when the clean-up succeeded); both are causes.
class startupCleanupFailure final : public base::ErrorNode {
 public:
  startupCleanupFailure(base::Error start, base::Error cleanup)
      : startErr(std::move(start)), cleanupErr(std::move(cleanup)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  const base::Error startErr;
  const base::Error cleanupErr;
};

inline const base::Error ErrStartupStoppedByClient = base::errors::New("tunnel startup stopped by client");

// Every non-empty vnext address of the document's outbounds, in order, each once; empty for a
// document that does not decode.
std::vector<std::string> proxyCoreServerHosts(std::string_view config_json);

// "tunnel_stop/<phase>: cleanup_context=<active|cancelled|deadline_exceeded>: <err>"; nil for nil.
base::Error tunnelStopPhaseError(const base::Context& ctx, std::string_view phase, const base::Error& err);

// Whether the request records a session (any of its three parts set).
bool holdsRequest(const engine::StartRequest& r);

// Whether a session is held and whether a recovery switch holds a backup.
struct SessionOwnership {
  bool owns_session = false;
  bool switch_open = false;
};

class TunnelRuntime final : public engine::TunnelEngine {
 public:
  TunnelRuntime(std::shared_ptr<engine::TunnelEngine> engine, std::shared_ptr<network::Adapter> adapter,
                RuntimeOptions opts = {});
  ~TunnelRuntime() override;
  TunnelRuntime(const TunnelRuntime&) = delete;
  TunnelRuntime& operator=(const TunnelRuntime&) = delete;

  // The policy function; set once, before the first start (the handler installs its own).
  void SetPolicy(PolicyFunc policy);

  std::pair<engine::Status, base::Error> Start(const base::Context& ctx, const engine::StartRequest& req) override;
  // The engine's counters plus the adapter's; takes no lock.
  engine::TrafficStats Stats(const base::Context& ctx) override;
  // Waits at most 2 s for the main lock, else the cached status ("connecting" when none).
  engine::StatusSnapshot Status(const base::Context& ctx) override;
  std::pair<engine::StopResult, base::Error> Stop(const base::Context& ctx, const engine::StopRequest& req) override;
  std::string Version(const base::Context& ctx) override;

  // As Status, with the recovery record (cached or empty when the lock stays busy).
  std::tuple<engine::Status, std::string, ipc::StatusResult> statusAndRecovery(const base::Context& ctx);
  // The recovery record when the main lock is free at the first try.
  std::optional<ipc::StatusResult> tryRecoveryStatus();
  // Tries the main lock once; a busy lock is (true, false).
  SessionOwnership sessionOwnership();
  // The bounded form: a busy lock is (true, false) only after limit.
  SessionOwnership sessionOwnershipWithin(const base::Context& ctx, base::Duration limit);
  // Tries the main lock once: whether a session is held (true when the lock is busy).
  bool holdsSessionOrBusy();
  // Tries the main lock once: whether a backup is held or a recovery runs (true when busy).
  bool recoveringOrBusy();

  // The start's recovery settings (monitor's).
  void ConfigureRecovery(bool keep_connected, std::optional<bool> allow_lan, bool kill_switch,
                         std::optional<std::vector<std::string>> probe_targets = std::nullopt);
  void ConfigureBypassHosts(const std::vector<std::string>& hosts);
  // The start's own settings under one hold of the lock ("start_config").
  void ConfigureAttempt(bool auto_select, AttemptHooks hooks, std::function<bool(const base::Context&)> probe);
  // The client's bypass hosts and the running configuration's server addresses.
  std::vector<std::string> PolicyBypassHosts();

  // The recovery switch (recovery_switch.cpp). Begin claims it for the episode of generation
  // on node: the data plane comes down, the attempt ends and the session is kept as a backup.
  // End closes it: a success keeps the new session, a failure restores the backup under a
  // new connection id (or forgets it when none is given).
  bool BeginRecoverySwitch(uint64_t generation, std::string_view node_id);
  void EndRecoverySwitch(uint64_t generation, std::string_view node_id, std::string_view connection_id,
                         bool success);
  // A new LAN permission (none: the current one) and kill switch for the live or backed-up
  // session; a connected one restarts its data plane unless a recovery is under way.
  base::Error UpdateTunnelPolicy(const base::Context& ctx, std::optional<bool> allow_lan, bool kill_switch);
  // Stores the wake-refresh flag (none: enabled) and writes the flag file; a file that
  // cannot be written leaves the value in force for this process.
  void SetWakeRefreshEnabled(std::optional<bool> enabled);

  // Keep-connected. The monitor watches every connected session whatever this says: with a
  // session and no monitor (and no open switch, and the engine connected) it starts one;
  // without a session, false ends any recovery as "cancelled".
  void SetKeepConnected(bool enabled);
  // An immediate probe through the tunnel: {false, false} when nothing could be checked (no
  // data plane, no probe, engine not connected, the client went away or the session changed).
  ipc::ProbeTunnelResult ProbeNow(const base::Context& ctx);
  // A client's word on the tunnel: a terminal trigger releases the tunnel ("cancelled"), a
  // recovery trigger asks the monitor's next tick for a probe; any other word does nothing.
  void NotifyRecovery(std::string_view trigger);
  // The recovery record within 2 s of lock waiting, else the cached one (empty when none).
  ipc::StatusResult RecoveryStatus(const base::Context& ctx);

  // The proxy-core engine's abilities, when it has them.
  std::string CoreFailure();
  std::optional<engine::RoutingExecution> RoutingState(const base::Context& ctx);
  // Splices the routing section of config_json (with the LAN rules applied again) into the
  // running document and has the engine swap its router in place (routing_update.cpp). Waits
  // for the main lock until ctx's deadline, or 2 s without one. Errors: the engine's fixed
  // routing errors (ErrCandidateInvalid around a splice or LAN failure, ErrNotConnected,
  // ErrNonDestructiveUpdateUnavailable without the ability or a LAN permission), the
  // context's error or DeadlineExceeded.
  base::Error UpdateRouting(const base::Context& ctx, const std::string& config_json);

  // Holds the main lock for site until the returned function is called (the residue
  // clean-up); the two below need that hold.
  std::function<void()> lockFor(const char* site);
  void setKillSwitchLocked(bool on);
  base::Error stopAdapterLocked(const base::Context& ctx);

  // For tests and the handler's evidence.
  std::vector<ipc::RecoveryDiagnostic> journalForTest();
  uint64_t sessionForTest();
  std::string lastLockSite() const;
  bool killSwitchForTest();
  bool monitorRunningForTest();
  // Puts the runtime into a recovery that holds a backup or restarts the tunnel.
  void setRecoveryForTest(bool backup, bool recovering);
  // Holds the main lock until the returned function is called (tests of busy readers).
  std::function<void()> holdLockForTest(const char* site);

 private:
  struct phaseRecorder;
  struct monitorState;
  struct guardQueue;
  // What the downlink counter says about the current session.
  struct stallEvidence {
    bool valid = false;
    uint64_t downlink = 0;
    base::Time idleSince;
    base::Time confirmedAt;
    base::Time failedAt;
    std::string failedTrigger;
  };
  struct guardOutcome {
    network::RecoveryVerdict verdict = network::kRecoveryClear;
    std::string reason;
    uint64_t session = 0;
    bool slept = false;
  };
  // The session a recovery switch left, kept until the switch ends.
  struct recoveryBackup {
    bool autoSelect = false;
    stallEvidence stall;
    engine::StartRequest request;
    ipc::StatusResult status;
    base::Duration elapsed{0};
    std::optional<bool> allowLAN;
    bool killSwitch = false;
    base::Time startedAt;
    std::vector<std::string> bypassHosts;
  };
  struct healthState {
    std::mutex mu;
    uint64_t session = 0;
    network::Adapter* adapter = nullptr;
    base::Error err;
    std::optional<base::Signal> pending;
    // When the last check of this session and adapter ended; none before the first.
    std::optional<base::Time> checkedAt;
  };

  void takeLock(const char* site);
  bool lockWithin(const base::Context& ctx, base::Duration limit, const char* site);
  void cancelMonitor();
  void cancelLocked();
  void resetSessionLocked();

  std::pair<engine::Status, base::Error> startLocked(const base::Context& ctx, const engine::StartRequest& req);
  bool stopCheckLocked();
  std::tuple<engine::Status, engine::TrafficStats, base::Error> stopDataPlaneLocked(const base::Context& ctx,
                                                                                    std::string_view reason);
  // Up to the configured tries of the strict policy; kill_switch may turn false on the way.
  base::Error restorePolicy(const base::Context& ctx, const std::vector<std::string>& hosts, bool& kill_switch,
                            std::optional<bool> allow_lan);
  // started: when given, a health check this read starts is handed back through it rather
  // than waited for, so that the reader waits for it without the main lock.
  engine::StatusSnapshot statusLocked(const base::Context& ctx, std::optional<base::Signal>* started = nullptr);
  // Status under the main lock: false (lock not taken, the cache answers) when it stays busy.
  // A health check the read started is waited for after the lock is let go; when it ended in
  // time with a verdict other than the one answered, the read is done once more.
  bool freshStatus(const base::Context& ctx, engine::StatusSnapshot& snap, ipc::StatusResult* rec);
  void refreshStatusCacheLocked();
  engine::StatusSnapshot cleanupUnexpectedLossLocked(const base::Error& loss);
  // A verdict younger than the health wait is answered again without a new check.
  base::Error adapterHealth(const base::Context& ctx, std::optional<base::Signal>* started = nullptr);
  ipc::StatusResult recoveryStatusLocked();
  void cleanupTerminalLocked(std::string_view reason);

  // The monitor (monitor.cpp).
  void installCancelLocked(base::CancelFunc cancel);
  bool monitorRunningLocked();
  void startMonitorLocked();
  void runMonitor(const base::Context& ctx, std::shared_ptr<base::Ticker> ticker,
                  std::shared_ptr<base::Ticker> sampleTicker);
  void runSampler(const base::Context& ctx, base::Ticker& ticker);
  bool monitorTickLocked(const base::Context& ctx, monitorState& st);
  base::Duration sampleDownlinkLocked();
  void clearStallLocked();
  void failedProbeLocked(std::string_view trigger);
  void confirmStallLocked();
  // The probe under ctx; its verdict is journaled while owner (ctx when null) is live, so a
  // probe that ran into its own limit is still recorded as failed.
  bool probeUnlockedLocked(const base::Context& ctx, const base::Context* owner = nullptr);
  // The engine reports its core gone ("failed" or "disconnected").
  bool coreDownLocked(const base::Context& ctx);
  // Opens a recovery episode for the failed probe's trigger.
  void beginEpisodeLocked();
  std::pair<network::RecoveryVerdict, std::string> takeVerdict(const base::Context& ctx);
  bool guardSystemRecoveryLocked(const base::Context& ctx, bool counting);
  bool asyncGuardLocked(const base::Context& ctx, monitorState& st);
  void noteGuardLocked(const guardOutcome& o);
  bool applyVerdictLocked(network::RecoveryVerdict verdict, std::string_view reason, bool counting);
  bool stallActionReadyWithinLocked(base::Duration limit);
  // The recovery action of an open episode: switch readiness, or a stop for the same-node
  // restart (recovery_switch.cpp, as the rest of this block).
  bool recoveryActionLocked(const base::Context& ctx, monitorState& st);
  bool stopForStallWithinLocked(const base::Context& ctx, std::string_view reason, base::Duration limit, bool reuse);
  bool stopForStallLocked(const base::Context& ctx, std::string_view reason);
  // What the budget step of a tick leaves the rest of the tick to do.
  enum class budgetStep { goOn, endTick, endTask, restart };
  budgetStep budgetStepLocked(const base::Context& ctx, monitorState& st);
  // Runs a pending stop for stall: endTick, or restart once the data plane is down.
  budgetStep pendingStopLocked(const base::Context& ctx);
  bool restartStageLocked(const base::Context& ctx, monitorState& st);
  void exhaustLocked();
  base::Duration retryDelayOf(base::Duration d) const;
  std::string monitorStopReasonLocked() const;
  base::Context stopTimingContext(const base::Context& ctx);
  // Applies the connected policy to a data plane left running with the kill switch on.
  base::Error connectedPolicyLocked(const base::Context& ctx);

  // Wake refresh (wake_refresh.cpp).
  bool wakeRefreshEnabledLocked();
  void handleWakeOfflineLocked(base::Time now);
  std::pair<bool, bool> handleWakeLocked(const base::Context& ctx);
  void noteWakeProbeLocked(bool passed);
  std::string wakeSkipReasonLocked(const pendingWake& w);
  void recordWakeLocked(std::string_view event, nlohmann::json::object_t fields);
  // Where every wake record goes (wake_sink, else diagnostics); needs no lock.
  void emitWakeRecord(const logging::Record& rec);
  bool onlineNow() const;
  std::string networkIDNow() const;

  // Route repair (route_repair.cpp).
  bool repairRoutesLocked(const base::Context& ctx);
  void discountGuardTimeLocked(base::Time noted);
  std::vector<std::string> policyHostsLocked(std::string_view config_json);

  void recordStartupLocked(std::string_view phase, std::string_view result);
  void recordRecoveryLocked(std::string_view step, std::string_view result);
  void recordStopTimingFields(std::string_view stage, base::Duration elapsed, const base::Error& err,
                              const nlohmann::json::object_t& extra) const;

  const std::shared_ptr<engine::TunnelEngine> engine_;
  const std::shared_ptr<network::Adapter> adapter_;
  RuntimeOptions opts_;
  const base::Clock& clock_;

  runtimeLock mu_;
  std::atomic<const char*> lockSite_{nullptr};

  // Guarded by mu_.
  PolicyFunc policy_;
  AttemptHooks hooks_;
  uint64_t session_ = 0;
  engine::StartRequest request_;
  bool autoSelect_ = false;
  bool enabled_ = false;
  std::optional<bool> allowLAN_;
  bool killSwitch_ = false;
  std::vector<std::string> bypassHosts_;
  std::vector<std::string> probeTargets_;
  std::function<bool(const base::Context&)> probe_;
  bool dataPlaneStopped_ = false;
  bool dataPlaneStopPending_ = false;
  stallEvidence stall_;
  bool networkOffline_ = false;
  int guardUncertain_ = 0;
  base::Time lastGuardAt_;
  uint64_t lastGuardSession_ = 0;
  base::Duration recoveryElapsed_{0};
  std::string routeRepairDue_;
  uint64_t routeRepairGeneration_ = 0;
  std::string probeRequested_;
  base::Time lastPayloadAt_;
  base::Time lastProbeOK_;
  // The session a recovery switch left; present only while the switch is open.
  std::optional<recoveryBackup> backup_;
  base::Duration resetIdle_{0};
  std::unique_ptr<wakeState> ownWake_;
  wakeState* wake_ = nullptr;
  bool wakeProbePending_ = false;
  std::optional<bool> wakeRefreshFlag_;
  ipc::StatusResult recovery_;
  std::vector<ipc::RecoveryDiagnostic> journal_;
  std::map<std::string, base::Time, std::less<>> phaseStarted_;
  std::string startupNodeID_;

  std::mutex cacheMu_;
  engine::StatusSnapshot lastStatus_;
  bool lastStatusKnown_ = false;
  ipc::StatusResult lastRecovery_;
  bool lastRecoveryOK_ = false;

  std::mutex cancelMu_;
  base::CancelFunc cancel_;

  healthState health_;
  base::TaskGroup tasks_;
};

}  // namespace ormel::service
