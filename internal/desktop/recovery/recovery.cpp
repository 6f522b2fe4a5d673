/*
 * Brings a lost or stalled tunnel back by climbing a ladder: candidates of the same region at S1,
 * the auto-select pool or a section fallback at S2, and the retry loop at S3. The run in ladder_
 * is the shared state; its id ties together the events, the set of tried nodes and the level
 * reached. A LadderTrace travels in the context of a connect sequence and reports its candidates
 * back to that run. Policy stops, exhausted recoveries and service teardowns take the live
 * connection away, report it and settle whether a run may go on. Install wires all this into the
 * connection core through hooks.
 */
#include "internal/desktop/recovery/recovery.h"


#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/node_health.h"
#include "internal/desktop/recovery/recovery_switch.h"
#include "internal/desktop/recovery/retry_loop.h"

#include "internal/api/server_info.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/reporting_feature.h"
#include "internal/desktop/text_utils.h"
#include "internal/networkstatus/state.h"

namespace ormel::desktop::recovery {

namespace errors = base::errors;
using base::Error;
using connection::ActiveConnection;
using Fields = nlohmann::json::object_t;

// Returned by ladderS1 and ladderS2 when there was nothing to try, so a caller can tell that from
// a candidate that failed to connect.
const Error errRecoveryLadderNoCandidate = errors::New("recovery ladder: no candidate at this level");

namespace {

int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Judges the translated error, so what counts is the kind and code that translate gives. Network
// errors with other codes return false.
bool awaitingNetwork(const Error& err) {
  if (!err) return false;
  const AppError a = translate(err);
  return a.Kind == "network" && (a.NetworkCode == networkstatus::CodeNoNetwork ||
                                 a.NetworkCode == networkstatus::CodeNoInternet);
}

// Tells whether the ladder must stop because another candidate would not help: the intent has
// ended, the network is gone or the work was cancelled. The null check comes first, so a success
// is not terminal even if ctx has ended in the meantime.
bool ladderTerminal(const base::Context& ctx, const Error& err) {
  if (!err) return false;
  if (ladderIntentEndReason(err)) return true;
  if (awaitingNetwork(err) || errors::Is(err, base::Canceled)) return true;
  if (ctx.Err()) return true;
  // A cancellation can also arrive as an AppError of that kind, which the test for base::Canceled
  // above may not match.
  const auto* a = errors::As<AppError>(err);
  return a && a->Kind == "cancelled";
}

// An id of 0 means that no run is open yet. With initial set, index 0 of the sequence is the node
// the user asked for and not a ladder candidate.
LadderTrace::LadderTrace(Recovery& r, uint64_t id, std::map<std::string, std::string> sources, bool initial,
                         LadderOrigin origin)
    : r_(r), id_(id), sources_(std::move(sources)), initial_(initial), origin_(std::move(origin)) {}

std::string LadderTrace::sourceOf(const std::string& nodeID) const {
  auto it = sources_.find(nodeID);
  return it == sources_.end() ? std::string() : it->second;
}

// Marks the node as tried before its connect starts, so later levels pass over it whatever the
// result. In an initial trace index 0 is skipped; if that node fails its probe, result() opens a
// run, and the pick at index 1 is logged under the new id.
void LadderTrace::pick(const std::string& nodeID, size_t index) {
  if (id_ == 0 || (initial_ && index == 0)) return;
  r_.ladder().markTried(id_, nodeID);
  auto it = sources_.find(nodeID);
  r_.ladderEvent("candidate_pick", {{"ladder_id", id_},
                                    {"node_id", nodeID},
                                    {"source", it == sources_.end() ? "list_order" : it->second}});
}

// Logs how a candidate ended, or, for the requested node of an initial trace, decides whether a
// run starts. Index 0 of an initial trace writes no candidate_result.
void LadderTrace::result(const std::string& nodeID, size_t index, const Error& err) {
  if (!initial_ || index != 0) {
    if (id_ != 0) {
      // A failed probe is told apart from other failures because it means the connect got as far
      // as being probed.
      const char* result = !err                                         ? "connected"
                           : errors::Is(err, connection::ErrProbeFailed) ? "probe_failed"
                                                                         : "failed";
      r_.ladderEvent("candidate_result", {{"ladder_id", id_}, {"node_id", nodeID}, {"result", result}});
    }
    return;
  }
  // The requested node itself failed its probe: its same-region candidates now work for a run.
  if (errors::Is(err, connection::ErrProbeFailed) && id_ == 0) {
    // Opened after the failure, so a requested node that connects at once leaves no run behind.
    // Any other error keeps id_ at 0, which manualFinished reads as "leave the outcome alone".
    id_ = r_.ladderBegin("initial_connect", kLevelS1, origin_);
  }
}

// The parts take references to parts built before them: retry_ needs keep_, and switch_ needs
// both. Members are initialized in the order of their declaration, so that order has to agree with
// this list. The retry loop reaches autoSelect_ and switch_, which are built after it, through the
// two callbacks set in the body.
Recovery::Recovery(App& app, connection::Core& core)
    : app_(app),
      core_(core),
      clock_(app.Clock()),
      keep_(std::make_unique<KeepConnected>(app, core, *this)),
      retry_(std::make_unique<LadderRetry>(app, core, *this, *keep_)),
      autoSelect_(std::make_unique<AutoSelect>(app, core, *this)),
      switch_(std::make_unique<RecoverySwitch>(app, core, *this, *keep_, *retry_)) {
  // The retry loop's round of a pool origin connects through auto-select.
  retry_->runAutoPool = [this](const base::Context& ctx, std::string_view trigger, std::string_view pool) {
    return autoSelect_->runAutoPool(ctx, trigger, std::string(pool));
  };
  retry_->pendingAutoSwitch = [this] { return switch_->autoSwitchPending(); };
}

Recovery::~Recovery() { close(); }

// Closes users before what they use: switch_ refers to retry_ and keep_, and retry_ refers to
// keep_. Install's close hook calls this and the destructor calls it again, so the three parts
// must stand being closed twice.
void Recovery::close() {
  switch_->close();
  retry_->close();
  keep_->close();
}

void Recovery::setNodeHealth(std::shared_ptr<NodeHealth> h) {
  // Copied before the move on the next line; in the other order health_ would be left empty.
  health_ = h;
  switch_->setNodeHealth(std::move(h));
}

// The result of the write is dropped, so a log that cannot be written does not hold up a recovery.
void Recovery::ladderEvent(std::string event, Fields fields) {
  logging::Record r;
  r.Level = "info";
  r.Cat = "recovery";
  r.Event = std::move(event);
  r.Fields = std::move(fields);
  (void)app_.Diagnostics().Record(r);
}

// For callers that go on in the same way whether the run is new or was already open.
uint64_t Recovery::ladderBegin(std::string_view trigger, std::string_view level, const LadderOrigin& origin) {
  return ladderBeginRun(trigger, level, origin).first;
}

std::pair<uint64_t, bool> Recovery::ladderBeginRun(std::string_view trigger, std::string_view level,
                                                   const LadderOrigin& origin) {
  // If a run is already open, begin gives back its id with started false. The new trigger is then
  // logged as merged into it, without a second ladder_start.
  auto [id, started] = ladder_.begin(trigger, origin.NodeID, origin.AutoPool, level, clock_.Now());
  if (!started) {
    ladderEvent("ladder_merged", {{"ladder_id", id}, {"trigger", std::string(trigger)}});
    return {id, false};
  }
  ladderEvent("ladder_start", {{"ladder_id", id},
                               {"trigger", std::string(trigger)},
                               {"origin_node", origin.NodeID},
                               {"mode", origin.AutoPool.empty() ? "manual" : "auto"}});
  ladderEvent("ladder_level", {{"ladder_id", id}, {"level", std::string(level)}});
  return {id, true};
}

// Returns false when id is no longer the current run, so a late caller can see that its run is
// over. Moving from S0 to S2 logs an exit of type "escalate:" plus the new level, then the new
// level itself.
bool Recovery::ladderAdvance(uint64_t id, std::string_view level) {
  auto [before, matched] = ladder_.setLevel(id, level);
  if (!matched) return false;
  // Asking for the level already reached, or a lower one, succeeds without events, so repeated
  // calls do not log an escalation twice.
  if (ladderLevelRank(before) >= ladderLevelRank(level)) return true;
  ladderEvent("ladder_exit", {{"ladder_id", id}, {"level", before}, {"type", "escalate:" + std::string(level)}});
  ladderEvent("ladder_level", {{"ladder_id", id}, {"level", std::string(level)}});
  return true;
}

// The exit is logged when finish really ended a run, so a second call for the same run adds no
// second exit event. Callers without an id at hand pass 0.
std::pair<std::optional<LadderRun>, bool> Recovery::ladderFinish(uint64_t id, std::string_view exitType) {
  auto out = ladder_.finish(id);
  if (out.second) recordLadderExit(*out.first, exitType);
  return out;
}

void Recovery::recordLadderExit(const LadderRun& run, std::string_view exitType) {
  Fields f{{"ladder_id", run.ID},
           {"level", run.Level},
           {"type", std::string(exitType)},
           {"elapsed_ms", wholeMs(clock_.Since(run.StartedAt))}};
  // An exit type outside the known set is still logged, but flagged, so the run does not vanish
  // from the log.
  if (!validLadderExit(exitType)) f["invalid_exit"] = true;
  ladderEvent("ladder_exit", std::move(f));
}

// Ends the intent even when no run is open; then there is just no exit to log. A reason of blanks
// becomes "intent_ended:other", and " user " becomes "intent_ended:user".
void Recovery::ladderEndIntent(std::string_view reason) {
  auto [run, had] = ladder_.endIntent();
  if (!run) return;
  std::string r = base::TrimSpace(reason);
  recordLadderExit(*run, "intent_ended:" + (r.empty() ? std::string("other") : r));
}

// Closes the run as connected and names the method by the level it had reached. The empty string
// means that no run was open, so the connection did not come from the ladder.
std::string Recovery::ladderConnectedMethod() {
  auto [run, ended] = ladder_.finish(0);
  if (!ended) return "";
  recordLadderExit(*run, "connected");
  return ladderLevelMethod(run->Level);
}

// The returned test holds its own copy of the access data, so it can outlive snap, but it must not
// outlive this Recovery. Locked servers and those with a recent failure are refused before access
// is evaluated.
EligibilityTest Recovery::ladderEligible(const ServerSnapshot& snap) {
  return [this, access = snap.access](const api::GroupedServer& s) {
    if (s.Locked || app_.FailureMemory().IsRecent(app::NodeID(s))) return false;
    return app::EvaluateAccess(access, app::CategoryOf(s), false).allowed;
  };
}

std::pair<std::vector<api::GroupedServer>, std::map<std::string, std::string>> Recovery::ladderS1Candidates(
    uint64_t id, const ServerSnapshot& snap, const api::GroupedServer& origin) {
  // Read afresh at each call, so nodes tried earlier in the run are left out. At most two
  // candidates are asked for.
  const std::set<std::string> tried = ladder_.triedSet(id);
  std::pair<std::vector<api::GroupedServer>, std::map<std::string, std::string>> out;
  for (auto& c : ladderSameRegionCandidates(snap.sections, ladderEligible(snap), &tried, 2, origin)) {
    // The node id is read before the server is moved out on the next line.
    out.second[app::NodeID(c.Server)] = c.Source;
    out.first.push_back(std::move(c.Server));
  }
  return out;
}

// Tries the same-region candidates in one connect sequence. When none is left it logs a pick with
// source "none", so the log shows that the level was reached but had nothing to offer.
ConnectOutcome Recovery::ladderS1(const base::Context& ctx, uint64_t id, const ServerSnapshot& snap, bool switched,
                                  const api::GroupedServer& origin) {
  (void)ladderAdvance(id, kLevelS1);
  auto [servers, sources] = ladderS1Candidates(id, snap, origin);
  if (servers.empty()) {
    ladderEvent("candidate_pick", {{"ladder_id", id}, {"source", "none"}, {"level", std::string(kLevelS1)}});
    return {{}, errRecoveryLadderNoCandidate};
  }
  // Not an initial trace, so index 0 counts as a candidate as well. The origin stays empty because
  // it is read just when an initial trace opens a run.
  auto trace = std::make_shared<LadderTrace>(*this, id, std::move(sources), false, LadderOrigin{});
  return core_.connectSequence(base::WithValue<connection::LadderTraceKey>(ctx, trace), snap, servers, switched);
}

// Tries the auto-select pool if the plan serves the wanted one, else the section fallback for a
// node origin. The two exclude each other: a pool connect that fails is returned as it is, without
// going on to the fallback.
ConnectOutcome Recovery::ladderS2(const base::Context& ctx, uint64_t id, const ServerSnapshot& snap, bool fromNode,
                                  std::string_view pool, const api::GroupedServer& origin) {
  (void)ladderAdvance(id, kLevelS2);
  // The auto-select pool serves this level when the plan serves the pool (for a node origin
  // the pool of its category); else a node origin takes the section fallback.
  std::string served = fromNode ? (app::categoryOfDisplay(origin.Display) == app::kCategoryFreeShared ? "free_shared"
                                                                                                  : "independent")
                                : std::string(pool);
  if (served.empty()) served = "independent";
  // Marks both ways of connecting below as automatic switches.
  const base::Context switchCtx = base::WithValue<connection::AutoSwitchKey>(ctx, true);
  // The plan is read after autoAvailable has accepted the snapshot, so the order of the two
  // conditions matters. A plan for "free_shared" does not serve an origin that needs
  // "independent".
  if (autoAvailable(snap) && snap.response.AutoSelect->Pool == served) {
    ladderEvent("candidate_pick", {{"ladder_id", id}, {"source", "auto_select"}, {"pool", served}});
    auto out = autoSelect_->runAutoPool(switchCtx, kAutoTriggerReconnect, served);
    // Marked even after a failure, provided the pool named a node, so that later rounds do not
    // pick it again.
    if (!out.first.NodeID.empty()) ladder_.markTried(id, out.first.NodeID);
    ladderEvent("candidate_result", {{"ladder_id", id},
                                     {"node_id", out.first.NodeID},
                                     {"source", "auto_select"},
                                     {"result", out.second ? "failed" : "connected"}});
    return out;
  }
  if (fromNode) {
    // Holds the S1 picks too, since LadderTrace::pick marks them as it goes.
    const std::set<std::string> tried = ladder_.triedSet(id);
    auto picked = ladderSectionFallback(snap.sections, ladderEligible(snap), &tried, 2, origin);
    if (!picked.empty()) {
      std::vector<api::GroupedServer> servers;
      std::map<std::string, std::string> sources;
      for (auto& c : picked) {
        sources[app::NodeID(c.Server)] = c.Source;
        servers.push_back(std::move(c.Server));
      }
      auto trace = std::make_shared<LadderTrace>(*this, id, std::move(sources), false, LadderOrigin{});
      return core_.connectSequence(base::WithValue<connection::LadderTraceKey>(switchCtx, trace), snap, servers,
                                   true);
    }
    ladderEvent("candidate_pick", {{"ladder_id", id}, {"source", "none"}, {"level", std::string(kLevelS2)}});
  }
  // A pool origin whose pool is not served gets here without a candidate_pick event; a node origin
  // has logged one with source "none".
  return {{}, errRecoveryLadderNoCandidate};
}

// Settles a manual connect that succeeded after a run was opened. If another node took over, the
// stall switch is finished for that node; if the requested one connected, or no node is named, the
// recovery is just recorded.
void Recovery::ladderManualSwitched(const base::Context& ctx, const std::string& requested,
                                    const std::string& connected) {
  // An empty AutoPool is what marks a connection as manual for the log's mode and for
  // ladderLevelForStall.
  core_.live().update([](ActiveConnection& c) { c.AutoPool.clear(); });
  if (!connected.empty() && connected != requested) {
    finishManualStallSwitch(ctx, connected);
    return;
  }
  recordStabilityRecovered("switched");
}

ConnectOutcome Recovery::ladderInitialFailure(const base::Context& ctx, LadderTrace& trace,
                                              const std::string& requested, ConnectOutcome outcome) {
  return retry_->ladderInitialFailure(ctx, trace, requested, std::move(outcome));
}

void Recovery::ladderHandoffS3(uint64_t id, uint64_t epoch, const LadderOrigin& origin) {
  retry_->ladderHandoffS3(id, epoch, origin);
}

void Recovery::finishManualStallSwitch(const base::Context& ctx, const std::string& nodeID) {
  switch_->finishManualStallSwitch(ctx, nodeID);
}

void Recovery::recordStabilityRecovered(std::string_view result) {
  // Taken here and handed over, so the callee works under a lock that is already held.
  auto lk = keep_->lock();
  keep_->recordStabilityRecovered(lk, result);
}

std::optional<LadderStatusOutput> Recovery::ladderStatusOutput(base::Time now) const {
  return retry_->ladderStatusOutput(now);
}

// Picks the level at which a stalled connection starts. A manual one starts at S0; one from a pool
// starts at S2, unless the kill switch is on, which keeps it at S0. Settings that fail to load
// count as kill switch off.
std::string Recovery::ladderLevelForStall(const ActiveConnection& c) const {
  if (c.AutoPool.empty()) return std::string(kLevelS0);
  auto s = app_.loadDesktopSettings();
  return s && s->KillSwitchEnabled ? std::string(kLevelS0) : std::string(kLevelS2);
}

bool Recovery::autoAvailable(const ServerSnapshot& snap) const {
  return connection::autoSelectPlanUsable(app_.AppConfig()->Flags().AutoSelectEnabled, &snap);
}

bool Recovery::recoverySwitching() const { return keep_->record().switching; }

std::string Recovery::currentNetworkType() const { return core_.currentNetworkType(); }

// True while keep-connected is on, even without a live connection. Otherwise it takes a live
// manual connection that the configuration does not block.
bool Recovery::sameTunnelRecoveryRequired() const {
  if (core_.keepConnectedEnabled()) return true;
  auto c = core_.live().current();
  return c && c->AutoPool.empty() && !app_.connectionBlockedByConfig();
}

// A null connection is allowed: the event is then written without ids or mode.
void Recovery::recordStability(std::string event, const ActiveConnection* c, std::optional<Fields> fields) {
  logging::Record r;
  r.Level = "info";
  r.Cat = "recovery";
  r.Event = std::move(event);
  r.Fields = fields ? std::move(*fields) : Fields{};
  if (c) {
    r.ConnID = c->ConnectionID;
    r.NodeID = c->NodeID;
    // Set last, so it replaces a "mode" the caller may have put into the fields.
    r.Fields["mode"] = c->AutoPool.empty() ? "manual" : "auto";
  }
  (void)app_.Diagnostics().Record(r);
}

void Recovery::trackStability(std::string_view event, const ActiveConnection* c, const Fields& props) {
  // A connection without an id is never sent: the backend could not tie the event to it.
  if (!c || c->ConnectionID.empty()) return;
  // Without a reporting feature the event is dropped silently.
  ReportingFeature* reporting = app_.Reporting();
  if (!reporting) return;
  base::Json p = props;
  // Overrides a conn_id in props, so the event is tied to the connection passed in.
  p["conn_id"] = c->ConnectionID;
  reporting->Track(event, p);
}

// Writes the local record alone. The report to the backend is a separate step, which the callers
// below take themselves.
void Recovery::recordDisconnect(const ActiveConnection* c, std::string_view trigger, std::string_view reason) {
  recordStability("disconnect", c,
                  Fields{{"trigger", base::TrimSpace(trigger)},
                         {"disconnect_reason", api::NormalizeDisconnectReason(reason)},
                         {"network_type", currentNetworkType()}});
}

// Takes the tunnel down for a policy reason such as "quota_exceeded" and makes sure that no
// recovery brings it back. Intent, runs and desktop recovery are ended before the service is asked
// to stop.
void Recovery::policyStopTunnel(const base::Context& parent, const std::string& reason) {
  // The end reason is noted first: a change of the live connection renews the intent, which
  // must stay ended.
  core_.live().update([&](ActiveConnection& c) {
    // The first reason noted stays; a later policy stop does not replace it.
    if (c.EndReason.empty()) c.EndReason = api::NormalizeDisconnectReason(reason);
  });
  ladderEndIntent(reason);
  core_.control().cancelRuns();
  if (reason == "quota_exceeded") core_.control().setTrafficExceeded(true);
  keep_->cancelDesktopRecovery();
  core_.resetStallEpisode();

  // Detached from the parent's cancellation, so the stop goes ahead even if the caller has given
  // up. Both service calls share the nine seconds: if the stop takes seven, two are left to
  // release the block.
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(parent), std::chrono::seconds(9), &clock_);
  ipc::StopTunnelResult stopped;
  if (auto r = app_.IPC().StopTunnel(ctx, {.attemptId = "", .reason = "policy"})) {
    stopped = *r;
  } else {
    // A failed stop is logged and the work goes on, so the network block is still released and the
    // disconnect reported, with the byte counts of an untouched result.
    app_.writeSupportLog("policy stop_tunnel_error=" + r.error().Message());
  }
  if (Error e = core_.releaseNetworkBlock(ctx)) app_.writeSupportLog("policy release_block_error=" + e.Message());
  cancel();
  // Taking the connection out means that it is reported here once; if another path has taken it
  // already, nothing is left to report.
  if (auto c = core_.live().take()) {
    const std::string used = firstNonEmpty({c->EndReason, reason});
    recordDisconnect(&*c, "policy", used);
    core_.queueDisconnectAsync(core_.disconnectRequest(*c, stopped.stats.bytesSent, stopped.stats.bytesRecv, used));
  }
}

void Recovery::settleOrphanedConnection(const base::Context& ctx, const ipc::StatusResult& status) {
  core_.settleOrphanedConnection(ctx, status);
}

Error Recovery::reportDisconnectWithQueue(const base::Context& ctx, const api::DisconnectRequest& req) {
  return core_.queue().reportWithQueue(ctx, req).err;
}

// Guards the two methods below against a status that speaks of an earlier or different tunnel. A
// node id that differs from the live one is enough, while attempt ids count when both sides have
// one. With no live connection it returns false, and the callers then find nothing to take.
bool Recovery::concernsOtherTunnel(const ipc::StatusResult& status) {
  auto c = core_.live().current();
  if (!c) return false;
  if (!status.recoveryNodeId.empty() && status.recoveryNodeId != c->NodeID) return true;
  if (status.attemptId.empty()) return false;
  const std::string mine = core_.attempts().currentAttemptID();
  return !mine.empty() && mine != status.attemptId;
}

// Handles a service that has given up recovering: reports the connection as stalled, then either
// ends the intent or lets the retry loop go on from the same origin.
void Recovery::finishExhaustedRecovery(const ipc::StatusResult& status) {
  const RunSnapshot run = ladder_.snapshot();
  // A run at S3 or a switch under way is already replacing the tunnel, so the connection is left
  // to it. This check and the next have to come before take(), which removes the live connection.
  if (run.Active && (run.Level == kLevelS3 || recoverySwitching())) return;
  if (concernsOtherTunnel(status)) return;
  auto c = core_.live().take();
  if (!c) return;
  // There is no caller's context to inherit, so the report gets a limit of its own.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30), &clock_);
  app_.StallDetector().Reset();
  // A start time that was never set gives 0 rather than the span since the zero time.
  const int64_t elapsed = c->StartedAt.IsZero() ? 0 : wholeMs(clock_.Since(c->StartedAt));
  recordStability("connection_recovery_failed", &*c,
                  Fields{{"elapsed_ms", elapsed}, {"disconnect_reason", "stalled"}, {"network_type", currentNetworkType()}});
  trackStability("connection_recovery_failed", &*c, {{"elapsed_ms", elapsed}, {"disconnect_reason", "stalled"}});
  recordDisconnect(&*c, "recovery-exhausted", "stalled");
  if (Error e = reportDisconnectWithQueue(ctx, core_.disconnectRequest(*c, 0, 0, "stalled"))) {
    app_.writeSupportLog("recovery exhausted disconnect report queued: " + e.Message());
  }
  cancel();

  // The retry loop takes over when the settings load, the kill switch is off, the user has not
  // disconnected and an intent still stands. Failing one of these, the intent is ended here.
  auto settings = app_.loadDesktopSettings();
  if (!settings || settings->KillSwitchEnabled || core_.control().userDisconnected() || !ladder_.intentSnapshot()) {
    // Nothing goes on recovering: the episode ends with the connection it was about.
    core_.resetStallEpisode();
    ladderEndIntent("recovery_exhausted");
    return;
  }
  // Built from the connection taken above, since the live one is gone by now.
  const LadderOrigin origin{c->NodeID, c->AutoPool, c->Category, c->CountryCode, c->Endpoint};
  // May return the id of a run that is still open below S3; the handoff then continues that run.
  const uint64_t id = ladderBegin("service_exhausted", kLevelS0, origin);
  ladderHandoffS3(id, core_.control().currentEpoch(), origin);
}

// Handles a tunnel that the service itself has taken down. Unlike an exhausted recovery this ends
// the intent in every case, so no retry follows.
void Recovery::finishServiceTeardown(const ipc::StatusResult& status) {
  if (concernsOtherTunnel(status)) return;
  auto c = core_.live().take();
  if (!c) return;
  ladderEndIntent("system_revoked");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30), &clock_);
  core_.resetStallEpisode();
  // The status and the taken connection together give the reported reason and the suffix of the
  // logged trigger.
  const TunnelEnd end = tunnelEndReason(status, *c);
  recordDisconnect(&*c, "service-teardown:" + end.suffix, end.reason);
  if (Error e = reportDisconnectWithQueue(ctx, core_.disconnectRequest(*c, 0, 0, end.reason))) {
    app_.writeSupportLog("service teardown disconnect report queued: " + e.Message());
  }
  cancel();
}

// The hooks hold self, so the Recovery lives at least as long as the core keeps them.
connection::LadderHooks Recovery::hooks(const std::shared_ptr<Recovery>& self) {
  connection::LadderHooks h;
  // A connect by hand replaces whatever run is open; the result tells the core whether there was
  // one.
  h.beforeManualConnect = [self] { return self->ladderFinish(0, "superseded").second; };
  // The trace starts without a run and knows nothing of the origin but its node id; result() opens
  // the run if that node fails its probe.
  h.initialTrace = [self](const std::string& nodeID) -> std::shared_ptr<connection::CandidateTrace> {
    LadderOrigin origin;
    origin.NodeID = nodeID;
    return std::make_shared<LadderTrace>(*self, 0, std::map<std::string, std::string>{}, true, std::move(origin));
  };
  h.sameRegionCandidates = [self](const ServerSnapshot& snap, const api::GroupedServer& requested,
                                  connection::CandidateTrace& trace) {
    // Relies on the trace having been made by initialTrace above; a different kind of
    // CandidateTrace would make this cast undefined.
    auto& t = static_cast<LadderTrace&>(trace);
    std::vector<api::GroupedServer> out;
    // No tried set is passed here, in contrast to ladderS1Candidates. The sources go into the
    // trace so that pick() can log them.
    for (auto& c : ladderSameRegionCandidates(snap.sections, self->ladderEligible(snap), nullptr, 2, requested)) {
      t.setSource(app::NodeID(c.Server), c.Source);
      out.push_back(std::move(c.Server));
    }
    return out;
  };
  h.manualFinished = [self](const base::Context& ctx, connection::CandidateTrace& trace, const std::string& requested,
                            ConnectOutcome outcome) -> ConnectOutcome {
    auto& t = static_cast<LadderTrace&>(trace);
    // Still 0 means that the requested node connected or failed in a way other than its probe, so
    // the ladder has no part in the outcome.
    if (t.id() == 0) return outcome;
    // After a failure the retry side decides what the caller gets to see; after a success the
    // outcome is passed on unchanged.
    if (outcome.second) return self->ladderInitialFailure(ctx, t, requested, std::move(outcome));
    self->ladderManualSwitched(ctx, requested, outcome.first.NodeID);
    return outcome;
  };
  h.userDisconnect = [self] { self->ladderEndIntent("user"); };
  h.policyStop = [self](const base::Context& ctx, const std::string& reason) { self->policyStopTunnel(ctx, reason); };
  // A published connection sets the intent again, which is why policyStopTunnel ends the intent
  // after its change to the live one.
  h.published = [self](const ActiveConnection& c) { self->ladder_.setIntent(c.NodeID, c.AutoPool); };
  h.stopped = [self](const std::optional<ActiveConnection>& c, const std::string& trigger,
                     const std::string& reason) { self->recordDisconnect(c ? &*c : nullptr, trigger, reason); };
  return h;
}

// Has to run before the App is built, because it replaces the maker of the connection feature in
// d. The recovery itself is created later, when the App calls that maker.
void Install(AppDeps& d, std::function<void(Recovery&)> built) {
  // Lets the App's seams, made before the App exists, reach the recovery once it does.
  auto slot = std::make_shared<std::atomic<Recovery*>>(nullptr);
  installRecoverySeams(d.seams, slot);
  auto autoSlot = std::make_shared<AutoSelectSlot>();
  installAutoSelectSeams(d.seams, autoSlot);
  // The previous maker is captured before d.connection is overwritten, so the new one wraps it
  // instead of calling itself.
  d.connection = [inner = d.connection, built, slot, autoSlot](App& app) -> std::unique_ptr<ConnectionFeature> {
    std::unique_ptr<ConnectionFeature> feature = inner ? inner(app) : nullptr;
    // Also null when there was no inner maker. A feature that is not a Core is returned untouched
    // and gets no recovery, so slot stays null.
    auto* core = dynamic_cast<connection::Core*>(feature.get());
    if (!core) return feature;
    auto r = std::make_shared<Recovery>(app, *core);
    core->setLadderHooks(Recovery::hooks(r));
    connection::RecoveryHooks rh;
    rh.ladderEndIntent = [r](const std::string& reason) { r->ladderEndIntent(reason); };
    // The starting level depends on the connection, as ladderLevelForStall decides; the run's id
    // is not needed here.
    rh.ladderBegin = [r](const std::string& trigger, const ActiveConnection& c) {
      (void)r->ladderBegin(trigger, r->ladderLevelForStall(c),
                           LadderOrigin{c.NodeID, c.AutoPool, c.Category, c.CountryCode, c.Endpoint});
    };
    addKeepConnectedHooks(rh, r);
    rh.stallEpisodeOpen = [r] { return r->keepConnected().stallEpisodeOpen(); };
    rh.clearStallEpisode = [r] { r->keepConnected().clearStallEpisode(); };
    rh.close = [r, slot] {
      // Cleared before closing, so a seam that looks now finds no recovery instead of one that is
      // shutting down.
      slot->store(nullptr);
      r->close();
    };
    auto health = std::make_shared<NodeHealth>(nodeHealthDeps(app, core));
    r->setNodeHealth(health);
    addNodeHealthHooks(rh, app, health);
    addRecoverySwitchHooks(rh, *core, r);
    core->setRecoveryHooks(std::move(rh));
    // Published after the core's hooks and node health are in place, so a seam cannot reach a
    // recovery that lacks them.
    slot->store(r.get());
    installAutoSelect(r, *core, *autoSlot);
    // Called last, so the callback sees the recovery with auto-select installed as well.
    if (built) built(*r);
    return feature;
  };
}

}  // namespace ormel::desktop::recovery
