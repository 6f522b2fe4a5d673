#pragma once
// The connection core of the desktop program: one connect run at a time (autoRunMu_, a
// try-lock held for the whole run), its candidates tried one after another, the user's
// disconnect, and the records that outlive them (the live connection, the connection mode, the
// attempt evidence). Wired into the App by Install.
//
// Locks, none held across a pipe or backend call: progressMu_ guards the connect progress; the
// parts guard themselves (control.h for its order with the live record).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/records_connection.h"
#include "internal/base/sync.h"
#include "internal/desktop/app.h"
#include "internal/desktop/connection/attempts.h"
#include "internal/desktop/connection/control.h"
#include "internal/desktop/connection/disconnect_queue.h"
#include "internal/desktop/connection/evidence.h"
#include "internal/desktop/connection/kill_switch_policy.h"
#include "internal/desktop/connection/liaison_platform.h"
#include "internal/desktop/connection/live_record.h"
#include "internal/desktop/connection/mode.h"
#include "internal/desktop/connection/network_watch.h"
#include "internal/desktop/connection/recovery_hooks.h"
#include "internal/desktop/connection/service_liaison.h"
#include "internal/desktop/connection/routing_live.h"
#include "internal/desktop/connection/transition.h"
#include "internal/desktop/connection/truth.h"

namespace ormel::desktop::connection {

// The tunnel came up but did not carry traffic; what makes a sequence try the next candidate.
extern const base::Error ErrProbeFailed;

inline constexpr std::string_view kLocalProxyHost = "127.0.0.1";
inline constexpr int kLocalProxyPort = 10808;

struct NodeNotice {
  std::string Code, Title, Message;
};

struct ConnectResult {
  std::string Status{};
  std::string NodeID{};
  bool Switched = false;
  int TriedNodes = 0;
  bool ProbePassed = false;
  std::optional<NodeNotice> Notice{};
};
void to_json(base::OrderedJson& j, const ConnectResult& r);

struct ConnectProgress {
  bool AutoSelect = false;
  bool SoftNotice = false;
  bool PromptAutoSelect = false;
  std::string Pool{};
  std::string Phase{};
  std::string NodeID{};
  std::string NodeName{};
  int Attempt = 0;
  int TriedNodes = 0;
  bool Switching = false;
  std::string StartedAt{};
};
void to_json(base::OrderedJson& j, const ConnectProgress& p);

struct StopOutput {
  std::string Status;
  uint64_t BytesSent = 0, BytesRecv = 0;
  std::optional<base::OrderedJson> TrafficState{};  // omitted when absent
  std::string ReportError{};                        // omitted when empty
  bool TrafficExceeded = false;                     // omitted when false
  std::optional<api::DisconnectRequest> Queued{};   // not sent to the front end
};
void to_json(base::OrderedJson& j, const StopOutput& o);

// The analytics connect context a run carries: its mode, its current stage and candidate.
struct ReportingConnect {
  mutable std::mutex mu;
  std::string mode, stage, nodeType;
  int attempt = 0;
  base::Error failure;  // guarded by mu
  base::Time started{};
  std::string requestID;  // of the last failed configuration or connect-report request
};
struct ReportingConnectKey {
  using type = std::shared_ptr<ReportingConnect>;
};

// The words of a user's disconnect: the service sees the trigger, the backend the reason.
std::string disconnectReasonFor(std::string_view word);
// Why a tunnel the service has ended, ended: the trigger's suffix and the disconnect reason.
struct TunnelEnd {
  std::string suffix, reason;
};
TunnelEnd tunnelEndReason(const ipc::StatusResult& status, const ActiveConnection& c);
int64_t elapsedSeconds(const base::Time& start, const base::Time& end);
// Errors after which nothing may reconnect on its own.
bool prohibitedRecoveryError(const base::Error& err);
// The host names of the base URLs, without port, in order.
std::vector<std::string> hostsOfBaseURLs(const std::vector<std::string>& urls);
std::string endpointFingerprint(const api::ServerInfo& s);
bool ownedConnectMayHaveCommitted(const base::Error& err, std::string_view requestID);
// Host facts the proxy-core document needs; none off the host network. A run over several
// servers reads them once.
struct SessionFacts {
  std::vector<std::string> prefixes, searchDomains;
  std::string sendThrough;
};
SessionFacts prepareConnectionSession(const base::Context& ctx, App& app);

// The connect funnel's analytics; each does nothing while empty. None is called under a lock
// of the core.
struct ReportingHooks {
  // A record began ("connect_start").
  std::function<void(ReportingConnect&)> begun{};
  // The connect of the record ended with the error ("connect_failed").
  std::function<void(const base::Context&, ReportingConnect&, const base::Error&)> failed{};
  // A connect to the server succeeded ("connect_success"); the record is null without one.
  std::function<void(const base::Context&, const ReportingConnect*, const api::GroupedServer&)> succeeded{};
};

// The connection's health and recovery logic, reached through these; each does nothing while
// empty.
struct RecoveryHooks {
  // Applies a service status to the recovery state; actNow: in the calling task.
  std::function<void(bool actNow, const ipc::StatusResult&)> observeRecoveryNow{};
  // Opens a stall episode for the connection from the given time; false when one is open.
  std::function<bool(const ActiveConnection&, base::Time)> markStallDetected{};
  // Whether a stall episode is open, and its end without a recovery (the tunnel went down).
  std::function<bool()> stallEpisodeOpen{};
  std::function<void()> clearStallEpisode{};
  // Begins a recovery-ladder run (or merges into the running one).
  std::function<void(const std::string& trigger, const ActiveConnection& origin)> ladderBegin{};
  // The per-stall watcher: runs in a task of its own.
  std::function<void(base::Time since, base::Duration grace, base::Duration poll, const ActiveConnection&,
                     const ipc::StatusResult& first)>
      watchStall{};
  // Whether a stalled connection may be torn down.
  std::function<bool(const ActiveConnection&)> stallTeardownApplies{};
  // Drops the kept-connection intent with the reason; cancels desktop recovery.
  std::function<void(const std::string& reason)> ladderEndIntent{};
  std::function<void()> cancelDesktopRecovery{};
  // Keep-connected is on and the user has not disconnected (the settings' switch alone while
  // empty).
  std::function<bool()> keepConnectedEnabled{};
  // A connect moved the connection on its own n times.
  std::function<void(int n)> recordAutomaticSwitches{};
  // The user's disconnect forgets the automatic switch episode.
  std::function<void()> dropAutoSwitch{};
  // The core is closing: recovery's own tasks end first.
  std::function<void()> close{};
  // Node health reports of a connect. The tunnel's probe failed, before the tunnel stops.
  std::function<void(const base::Context&, const reachability::Result&)> probeFailed{};
  // The failed connect held a quality probe and at least one probe target succeeded.
  std::function<void(const base::Context&, const std::optional<api::QualityProbe>&, const std::string& connectionID,
                     const std::string& nodeID, const std::string& deviceID, const std::string& stage)>
      qualityFailure{};
  // A failed initial connect without a quality probe, once its tunnel has stopped; runs in a
  // task of its own.
  std::function<void(std::string nodeID, std::string deviceID, std::string stage, base::Time at)>
      initialConnectFailure{};
  // A connect succeeded and was published: its quality probe goes back through the tunnel,
  // then the queued observations go out in a task.
  std::function<void(const base::Context&, const std::optional<api::QualityProbe>&, const std::string& connectionID,
                     const std::string& nodeID, const std::string& deviceID)>
      qualitySuccess{};
  std::function<void()> connected{};
};

// The front-end record of a traffic state; fresh: just fetched (only then is the upgrade
// prompt asked for).
base::OrderedJson trafficStateOutput(app::TrafficStateMerger& merger, const api::TrafficState& s, bool fresh);

class Core;

// Fills the App's seams and the builder of its connection core.
void Install(AppDeps& deps);
// The same over another machine (tests, the test shell).
void Install(AppDeps& deps, LiaisonPlatform platform);

class Core final : public ConnectionFeature {
 public:
  struct Slot;
  Core(App& app, std::shared_ptr<Slot> slot);
  ~Core() override;

  // ConnectionFeature.
  base::Result<base::OrderedJson> ConnectNode(const base::Context& ctx, std::string_view nodeID, bool manual) override;
  base::OrderedJson GetConnectProgress() const override;
  base::Result<base::OrderedJson> StopTunnel(const base::Context& ctx, std::string_view word) override;
  base::Result<std::string> StartTunnel(const base::Context& ctx, const StartTunnelInput& in) override;
  base::Error SetConnectionMode(const base::Context& ctx, std::string_view mode, std::string_view nodeID) override;
  ConnectionModeOutput GetConnectionMode(const base::Context& ctx) override;
  base::Result<base::OrderedJson> ConnectAuto(const base::Context& ctx, std::string_view trigger) override;
  base::Result<base::OrderedJson> RespondAutoSelectPrompt(const base::Context& ctx, bool accept) override;
  ServerListMode serverListMode() override { return mode_.serverListMode(); }
  base::OrderedJson CheckOrphanTunnel(const base::Context& ctx, std::string_view trigger) override;
  base::OrderedJson ConfirmTunnelPath(const base::Context& ctx, std::string_view source) override;
  void ReportNetworkError(std::string_view code, std::string_view trigger, bool shown,
                          std::string_view reason) override;
  base::Result<base::OrderedJson> GetRoutingPreferences(const base::Context& ctx) override;
  base::Result<base::OrderedJson> SaveRoutingPreferences(const base::Context& ctx, const base::Json& input) override;
  base::Result<std::string> ReconcileConnection(const base::Context& ctx) override;
  std::pair<base::OrderedJson, base::Error> GetTrafficState(const base::Context& ctx) override;
  base::Result<base::OrderedJson> GetTrafficStats(const base::Context& ctx) override;
  void Close() override;
  base::Error RecoverNetworkAccess(const base::Context& ctx) override;
  base::Error RepairBackgroundService(const base::Context& ctx) override;
  base::Result<base::OrderedJson> GetNetworkStatus(const base::Context& ctx) override;
  base::Error OpenNetworkLogin(const base::Context& ctx) override;
  base::Error OpenDateTimeSettings(const base::Context& ctx) override;

  // The kill switch and the service liaison.
  KillSwitchPolicy& killSwitch() { return killSwitch_; }
  ServiceLiaison& liaison() { return liaison_; }
  // The cached answer whether the firewall blocks traffic (the recovery status reads it).
  bool networkBlocking(const base::Context& ctx);
  base::Error ensureBackgroundService(const base::Context& ctx) { return liaison_.ensureBackgroundService(ctx); }

  // The seams.
  // serviceReason: the stop reason the service gets, when it is not the trigger.
  std::pair<StopOutput, base::Error> stopTunnel(const base::Context& ctx, const std::string& trigger,
                                                const std::string& reason, const std::string& serviceReason = {});
  base::Error releaseNetworkBlock(const base::Context& ctx);
  // The user's stop; without releaseBlock the kill switch's block stays in force, in the
  // service too: a user's stop reason makes the service lift its firewall.
  base::Result<base::OrderedJson> stopTunnelAsUser(const base::Context& ctx, std::string_view word, bool releaseBlock);
  // The connect road's classification of a failure (probe, clean-up, cancellation, login and
  // network errors kept; others through the backend client's classifier).
  base::Error classifyFailure(const base::Context& ctx, const base::Error& err) const {
    return classifyConnectFailure(ctx, err);
  }
  bool tunnelActive(const base::Context& ctx);
  CurrentConnectionOutput currentConnection() const;
  bool transitionBusy() const { return transition_.busy(); }
  base::Result<base::OrderedJson> connectRecentServer(const base::Context& ctx, const api::GroupedServer& server);
  void restore() { live_.restore(); }
  // Every status a GetStatus of the App gave: the truth, then the recovery logic.
  void observeStatus(const ipc::StatusResult& s);
  int pendingDisconnectCount() const;
  // A stop forced by the account's policy.
  void policyStopTunnel(const base::Context& ctx, const std::string& reason);
  // A softened network failure of the backend client.
  void observeNetworkEvent(const api::NetworkEvent& e);
  // A stall the service confirmed, from the recovery logic.
  void noteServiceStall(const ipc::StatusResult& s);
  // A recorded connection whose tunnel the service no longer holds: reported as ended.
  void settleOrphanedConnection(const base::Context& ctx, const ipc::StatusResult& s);
  // Merges the backend's answer to a disconnect report into the output.
  void applyDisconnectResponse(const base::Context& ctx, StopOutput& out, const api::DisconnectResponse& resp);
  void handleStall();
  // The stall detector starts over and an open stall episode ends: the tunnel it was about is
  // gone, so the next connection's stall opens an episode of its own.
  void resetStallEpisode();
  bool serviceStatusMatchesAttempt(const ipc::StatusResult& s) const;
  bool connectInProgress() const;
  void setRecoveryHooks(RecoveryHooks h);
  void setReportingHooks(ReportingHooks h);
  // ctx with a new connect record of the mode (started now, stage "config"); out, when given,
  // gets the record.
  base::Context beginReportingConnect(const base::Context& ctx, std::string_view mode,
                                      std::shared_ptr<ReportingConnect>* out = nullptr);
  // The record's connect failed with err (nothing for a null record or no error).
  void reportingConnectFailed(const base::Context& ctx, const std::shared_ptr<ReportingConnect>& rc,
                              const base::Error& err);
  // The connect-run lock, only ever tried: with wait, again every 50 ms for up to 5 s or until
  // ctx ends. The caller that got it releases it with unlockConnectRun.
  bool lockConnectRun(bool wait, const base::Context& ctx = base::Background());
  void unlockConnectRun() { autoRunMu_.Release(); }
  bool networkUnavailable() const { return deviceNetworkUnavailable(); }
  // Raises the tried count of a failed connect's progress to n.
  void raiseFailedTriedNodes(int n);

  // Parts, for tests.
  LiveRecord& live() { return live_; }
  AttemptEvidence& evidence() { return evidence_; }
  TunnelAttempts& attempts() { return attempts_; }
  UserControl& control() { return control_; }
  DisconnectQueue& queue() { return queue_; }
  TunnelTruth& truth() { return truth_; }
  TunnelTransition& transition() { return transition_; }
  LiveRouting& routing() { return routing_; }
  NetworkWatch& network() { return network_; }

  std::pair<ConnectResult, base::Error> connectRequestedNode(const base::Context& ctx, std::string_view nodeID,
                                                             bool manual);
  std::vector<api::GroupedServer> switchCandidates(const ServerSnapshot& snap, const api::GroupedServer& server);
  base::Error authorizeNode(const ServerSnapshot& snap, const api::GroupedServer& server) const;
  base::Result<api::ConnectResponse> reportConnect(const base::Context& ctx, api::ConnectRequest& req,
                                                   bool ownership);

  // Set once, right after construction and before the core is used.
  void setLadderHooks(LadderHooks h) { ladder_ = std::move(h); }
  std::pair<ConnectResult, base::Error> connectSequence(const base::Context& ctx, const ServerSnapshot& snap,
                                                        const std::vector<api::GroupedServer>& candidates,
                                                        bool callerSwitch);
  api::DisconnectRequest disconnectRequest(const ActiveConnection& c, uint64_t sent, uint64_t recv,
                                           const std::string& reason) const;
  void queueDisconnectAsync(const api::DisconnectRequest& req);
  std::string currentNetworkType() const;
  // Keep-connected is on in the settings and the user has not disconnected.
  bool keepConnectedEnabled() const;
  // After a saved change of the kill switch or LAN access: the routing again into a connected
  // proxy-core tunnel.
  void routingAfterPolicyChange(const base::Context& ctx);

  // What auto-select uses of the connect road.
  void setAutoSelectHooks(AutoSelectHooks h);
  base::TryLock& connectRunLock() { return autoRunMu_; }
  ConnectionModeStore& mode() { return mode_; }
  void changeProgress(const std::function<void(ConnectProgress&)>& change) { setProgress(change); }
  bool deviceNetworkDown() const { return deviceNetworkUnavailable(); }
  base::Error ensureTunnelIdleForRun(const base::Context& ctx) { return ensureTunnelIdle(ctx); }
  // One complete attempt on one server over the run's host facts, within the budget (clean-up
  // excluded) when it is above zero.
  std::pair<ConnectResult, base::Error> connectPrepared(const base::Context& ctx, const ServerSnapshot& snap,
                                                        bool switched, base::Duration budget,
                                                        const api::GroupedServer& server, const SessionFacts& facts);
  // The staged connect of one node, its outcome counted by manualResult.
  std::pair<ConnectResult, base::Error> connectNodeCounted(const base::Context& ctx, std::string_view nodeID);
  // Counts a node connect's outcome towards the auto-select prompt.
  void manualResult(const base::Context& ctx, const base::Error& err);

 private:
  // One candidate's connect (connect_run.h).
  class CandidateRun;

  std::pair<ConnectResult, base::Error> connectNode(const base::Context& ctx, std::string_view nodeID);
  // connectPrepared over freshly read host facts, without a budget.
  std::pair<ConnectResult, base::Error> connectOnce(const base::Context& ctx, const ServerSnapshot& snap,
                                                    bool switched, const api::GroupedServer& server);
  base::Error classifyConnectFailure(const base::Context& ctx, const base::Error& err) const;
  base::Error classifyTunnelStartFailure(const base::Context& ctx, const base::Error& err) const;
  void recordPreflightFailure(std::string_view stage, const base::Error& err);
  void handleNodeError(const base::Context& ctx, const base::Error& err, const std::string& nodeID);
  reachability::Result runTunnelProbe(const base::Context& ctx, bool direct) const;
  base::Error ensureTunnelIdle(const base::Context& ctx);
  void reportDisconnectBestEffort(const base::Context& ctx, const std::string& connectionID,
                                  const std::string& requestID, const std::string& reason,
                                  const api::ConnectRequest& req);
  // The queued reports go before "connected", for at most 5 s: a slow backend must not hold
  // the connect; what is left waits for the next replay.
  void replayBeforeConnected(const base::Context& ctx);
  // Queues the report and replays the queue; logs when it stays queued.
  void settleConnection(const base::Context& ctx, const api::DisconnectRequest& req);
  void settleOrphanCandidate(const base::Context& ctx, const std::optional<OrphanCandidate>& candidate,
                             const std::string& source);
  // The service's status for the orphan check: up to three reads.
  base::Result<ipc::StatusResult> orphanCheckStatus(const base::Context& ctx);
  void recordTunnelEvent(const std::string& event, const std::string& source, const std::string& result);
  void recordNetworkErrorEvent(const std::string& event, const std::string& code, const std::string& trigger,
                               const std::string& reason, const api::NetworkEvidence& evidence);
  bool deviceNetworkUnavailable() const;
  RecoveryHooks recoveryHooks() const;
  AutoSelectHooks autoSelectHooks() const;
  ReportingHooks reportingHooks() const;
  // The stability record of an ended connection.
  void recordDisconnect(const ActiveConnection& c, const std::string& trigger, const std::string& reason);
  void setProgress(const std::function<void(ConnectProgress&)>& change);
  void record(std::string level, std::string cat, std::string event, std::string nodeID, std::string connID,
              nlohmann::json::object_t fields);

  App& app_;
  const base::Clock& clock_;
  std::shared_ptr<Slot> slot_;
  TunnelTransition transition_;
  AttemptEvidence evidence_;
  TunnelAttempts attempts_;
  UserControl control_;
  LiveRecord live_;
  TunnelTruth truth_;
  DisconnectQueue queue_;
  ConnectionModeStore mode_;
  base::TryLock autoRunMu_;
  LadderHooks ladder_;

  mutable std::mutex progressMu_;
  ConnectProgress progress_;  // guarded by progressMu_

  mutable std::mutex hooksMu_;
  RecoveryHooks recovery_;  // guarded by hooksMu_

  KillSwitchPolicy killSwitch_;
  ServiceLiaison liaison_;
  LiveRouting routing_{app_};
  AutoSelectHooks autoSelect_;  // guarded by hooksMu_
  ReportingHooks reporting_;    // guarded by hooksMu_
  NetworkWatch network_{app_, *this};  // last: its tasks use the parts above
};

}  // namespace ormel::desktop::connection
