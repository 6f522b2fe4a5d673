#pragma once
// Recovery of a connection the user wants kept: the ladder's working layer on the App (runs
// begun, raised and ended with their diagnostics records, the same-region and section levels),
// and the settlement of every tunnel end the user did not ask for (the policy stop, an orphaned
// tunnel, a service recovery that gave up, a service teardown) with its stability records.
//
// Wired into the App by Install, over the connection core: the core calls in through its
// RecoveryHooks, and the ladder runs the core's connect sequence for its levels.
//
// Locks: the ladder's own (innermost, ladder.h). None is held across a pipe or backend call.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/desktop/app.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/recovery/auto_select.h"
#include "internal/desktop/recovery/ladder.h"

namespace ormel::desktop::recovery {

// "recovery ladder: no candidate at this level"; not terminal.
extern const base::Error errRecoveryLadderNoCandidate;

// Whether a failed ladder step ends the climb.
bool ladderTerminal(const base::Context& ctx, const base::Error& err);
// The error means the device has no network or no internet.
bool awaitingNetwork(const base::Error& err);

using connection::TunnelEnd;
using connection::tunnelEndReason;

class Recovery;
class KeepConnected;
class LadderRetry;
class NodeHealth;
class RecoverySwitch;
struct LadderStatusOutput;

// The per-connect trace of candidate picks and results for a ladder run.
class LadderTrace final : public connection::CandidateTrace {
 public:
  LadderTrace(Recovery& r, uint64_t id, std::map<std::string, std::string> sources, bool initial,
              LadderOrigin origin);
  void pick(const std::string& nodeID, size_t index) override;
  void result(const std::string& nodeID, size_t index, const base::Error& err) override;
  std::string sourceOf(const std::string& nodeID) const override;

  uint64_t id() const { return id_; }
  bool initial() const { return initial_; }
  const LadderOrigin& origin() const { return origin_; }
  void setSource(const std::string& nodeID, std::string source) { sources_[nodeID] = std::move(source); }

 private:
  Recovery& r_;
  uint64_t id_;  // 0 while no run exists for the connect; used on the connect's thread only
  std::map<std::string, std::string> sources_;
  const bool initial_;
  const LadderOrigin origin_;
};

using ConnectOutcome = std::pair<connection::ConnectResult, base::Error>;

class Recovery {
 public:
  Recovery(App& app, connection::Core& core);
  ~Recovery();
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  RecoveryLadder& ladder() { return ladder_; }
  AutoSelect& autoSelect() { return *autoSelect_; }
  // The hooks of the connection core, holding self.
  static connection::LadderHooks hooks(const std::shared_ptr<Recovery>& self);

  // The ladder on the App.
  void ladderEvent(std::string event, nlohmann::json::object_t fields);
  uint64_t ladderBegin(std::string_view trigger, std::string_view level, const LadderOrigin& origin);
  // As ladderBegin; true when this call began the run (false: merged into the running one).
  std::pair<uint64_t, bool> ladderBeginRun(std::string_view trigger, std::string_view level,
                                           const LadderOrigin& origin);
  bool ladderAdvance(uint64_t id, std::string_view level);
  std::pair<std::optional<LadderRun>, bool> ladderFinish(uint64_t id, std::string_view exitType);
  void recordLadderExit(const LadderRun& run, std::string_view exitType);
  void ladderEndIntent(std::string_view reason);
  std::string ladderConnectedMethod();
  EligibilityTest ladderEligible(const ServerSnapshot& snap);
  std::pair<std::vector<api::GroupedServer>, std::map<std::string, std::string>> ladderS1Candidates(
      uint64_t id, const ServerSnapshot& snap, const api::GroupedServer& origin);
  ConnectOutcome ladderS1(const base::Context& ctx, uint64_t id, const ServerSnapshot& snap, bool switched,
                          const api::GroupedServer& origin);
  ConnectOutcome ladderS2(const base::Context& ctx, uint64_t id, const ServerSnapshot& snap, bool fromNode,
                          std::string_view pool, const api::GroupedServer& origin);
  void ladderManualSwitched(const base::Context& ctx, const std::string& requested, const std::string& connected);

  // Hand-offs to the retry loop and keep-connected.
  ConnectOutcome ladderInitialFailure(const base::Context& ctx, LadderTrace& trace, const std::string& requested,
                                      ConnectOutcome outcome);
  void ladderHandoffS3(uint64_t id, uint64_t epoch, const LadderOrigin& origin);
  void finishManualStallSwitch(const base::Context& ctx, const std::string& nodeID);
  // Closes the stall episode after a recovery (takes the recovery lock).
  void recordStabilityRecovered(std::string_view result);
  std::optional<LadderStatusOutput> ladderStatusOutput(base::Time now) const;
  KeepConnected& keepConnected() { return *keep_; }
  LadderRetry& retry() { return *retry_; }
  RecoverySwitch& recoverySwitch() { return *switch_; }
  // The node health reports; set by Install (null until then).
  const std::shared_ptr<NodeHealth>& nodeHealth() const { return health_; }
  void setNodeHealth(std::shared_ptr<NodeHealth> h);
  // Ends the recovery's tasks; the core's close calls it.
  void close();
  // The first level of a stall's run: the same node for a chosen node or with the kill switch
  // on, else the auto-select pool.
  std::string ladderLevelForStall(const connection::ActiveConnection& c) const;
  bool autoAvailable(const ServerSnapshot& snap) const;
  bool recoverySwitching() const;

  // Tunnel ends and stability records.
  std::string currentNetworkType() const;
  bool sameTunnelRecoveryRequired() const;
  void recordStability(std::string event, const connection::ActiveConnection* c,
                       std::optional<nlohmann::json::object_t> fields);
  void trackStability(std::string_view event, const connection::ActiveConnection* c,
                      const nlohmann::json::object_t& props);
  void recordDisconnect(const connection::ActiveConnection* c, std::string_view trigger, std::string_view reason);
  void policyStopTunnel(const base::Context& ctx, const std::string& reason);
  // The connection core's settlement of a tunnel the service had already ended.
  void settleOrphanedConnection(const base::Context& ctx, const ipc::StatusResult& status);
  void finishExhaustedRecovery(const ipc::StatusResult& status);
  void finishServiceTeardown(const ipc::StatusResult& status);

 private:
  // The status reports a tunnel other than the live connection's.
  bool concernsOtherTunnel(const ipc::StatusResult& status);
  // Sends the report at once after the queued ones; a failure leaves it queued and is answered.
  base::Error reportDisconnectWithQueue(const base::Context& ctx, const api::DisconnectRequest& req);

  App& app_;
  connection::Core& core_;
  const base::Clock& clock_;
  RecoveryLadder ladder_;
  std::unique_ptr<KeepConnected> keep_;
  std::unique_ptr<LadderRetry> retry_;  // after keep_: its loops use it
  std::unique_ptr<AutoSelect> autoSelect_;
  std::unique_ptr<RecoverySwitch> switch_;  // last: its tasks use the rest
  std::shared_ptr<NodeHealth> health_;
};

// The App's seams of recovery (watchdog, front-end calls, cancel) over the slot Install fills.
void installRecoverySeams(AppSeams& seams, const std::shared_ptr<std::atomic<Recovery*>>& slot);
// The connection core's keep-connected hooks.
void addKeepConnectedHooks(connection::RecoveryHooks& h, const std::shared_ptr<Recovery>& r);
// The stall watcher and the switch episode in the connection core's hooks and its network
// watch (only the watch's switch and pool fields are set).
void addRecoverySwitchHooks(connection::RecoveryHooks& h, connection::Core& core, const std::shared_ptr<Recovery>& r);

// Adds recovery to the App: after connection::Install, whose core it hooks into (its policy stop
// included). built (tests) gets the recovery once the App made it.
void Install(AppDeps& deps, std::function<void(Recovery&)> built = {});

}  // namespace ormel::desktop::recovery
