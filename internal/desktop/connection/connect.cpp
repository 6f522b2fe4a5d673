// The connect run: the staged checks before a connect and the candidate sequence (one
// candidate's connect is connect_candidate.cpp's, the connect report connect_report.cpp's).

#include <algorithm>

#include <fmt/format.h>

#include "internal/api/api_error.h"
#include "internal/app/access_policy.h"
#include "internal/app/connection_gate.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/connect_run.h"
#include "internal/desktop/connection/fast_switch.h"
#include "internal/desktop/server_output.h"
#include "internal/networkstatus/state.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

namespace {

// Runs fn when the scope ends.
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() {
    // Calling an empty std::function throws, and an exception leaving a destructor ends the
    // program.
    if (fn) fn();
  }
};

// The pointer leads into the snapshot's own list, so it is valid only while that snapshot lives.
// connectNode searches again each time it takes a newer one.
const api::GroupedServer* findNode(const ServerSnapshot* snap, std::string_view nodeID) {
  if (!snap) return nullptr;
  for (const auto& s : snap->response.Servers)
    if (app::NodeID(s) == nodeID) return &s;
  return nullptr;
}

Error nodeNotFoundError(std::string_view nodeID) {
  AppError a;
  a.Kind = "node_not_found";
  a.MessageText = "node not found";
  a.NodeID = std::string(nodeID);
  return a.Err();
}

}  // namespace

// Tells whether the failure is a refusal by the backend or the account and not a fault of the
// node. connectNode keeps such an error even when its context has ended.
bool prohibitedRecoveryError(const Error& err) {
  if (!err) return false;
  const AppError a = translate(err);
  for (std::string_view k : {"maintenance", "access_denied", "forced_update", "traffic_exceeded", "upgrade_required",
                             "device_limit_exceeded"}) {
    if (a.Kind == k) return true;
  }
  // A raw 401 or 403 counts as well, whatever kind translate gave it.
  const auto api = api::AsAPIError(err);
  return api && (api->StatusCode == 401 || api->StatusCode == 403);
}

bool isNetworkFailure(const Error& err) { return errors::As<networkstatus::Failure>(err) != nullptr; }

// Null means that no reporting connect runs in this context. connectSequence uses that to decide
// whether it must begin one itself.
std::shared_ptr<ReportingConnect> reportingOf(const base::Context& ctx) {
  auto rc = ctx.Value<ReportingConnectKey>();
  return rc ? *rc : nullptr;
}

void reportingStage(const base::Context& ctx, std::string_view stage) {
  // Outside a reporting connect this does nothing, so shared steps can call it without asking
  // first.
  if (auto rc = reportingOf(ctx)) {
    std::lock_guard lk(rc->mu);
    rc->stage = std::string(stage);
  }
}

void Core::setReportingHooks(ReportingHooks h) {
  std::lock_guard lk(hooksMu_);
  reporting_ = std::move(h);
}

ReportingHooks Core::reportingHooks() const {
  // A copy is handed out so that callers run the hooks after hooksMu_ is released.
  std::lock_guard lk(hooksMu_);
  return reporting_;
}

base::Context Core::beginReportingConnect(const base::Context& ctx, std::string_view mode,
                                          std::shared_ptr<ReportingConnect>* out) {
  auto rc = std::make_shared<ReportingConnect>();
  rc->mode = std::string(mode);
  rc->stage = "config";
  rc->started = clock_.Now();
  // The hook sees the new record before the returned context can carry it further, which is why
  // the fields above are set without its lock.
  if (auto begun = reportingHooks().begun) begun(*rc);
  if (out) *out = rc;
  return base::WithValue<ReportingConnectKey>(ctx, rc);
}

void Core::reportingConnectFailed(const base::Context& ctx, const std::shared_ptr<ReportingConnect>& rc,
                                  const Error& err) {
  // A null record means that an outer caller owns the report, so nothing is sent twice.
  if (!rc || !err) return;
  {
    // The lock ends with this block, before the hook runs, so the hook can lock the record itself.
    std::lock_guard lk(rc->mu);
    rc->failure = err;
  }
  if (auto failed = reportingHooks().failed) failed(ctx, *rc, err);
}

// Gives an unexplained error the chance to be recognised as a network failure. Errors that already
// carry a verdict pass through unchanged.
Error Core::classifyConnectFailure(const base::Context& ctx, const Error& err) const {
  if (!err || !app_.APIClient()) return err;
  if (errors::Is(err, ErrProbeFailed) || errors::Is(err, ErrCleanupIncomplete) || errors::Is(err, base::Canceled) ||
      errors::Is(err, app::ErrLoginRequired) || isNetworkFailure(err) || errors::As<AppError>(err) ||
      errors::As<api::APIError>(err)) {
    return err;
  }
  // The tunnel service is not the network: its failure is no verdict on the backend's reach.
  if (errors::Is(err, ipc::ErrServiceUnavailable)) return err;
  Error c = app_.APIClient()->ClassifyFailure(ctx, err);
  // Only a network verdict replaces the error. With another answer the first error is kept, since
  // it says more about what went wrong.
  return isNetworkFailure(c) ? c : err;
}

// Unlike classifyConnectFailure, this does not hand back an unexplained error as it is: what is
// neither a network failure nor a cancel becomes a Failure with code V1 and the first error as its
// cause.
Error Core::classifyTunnelStartFailure(const base::Context& ctx, const Error& err) const {
  // A request that is too large is a matter of configuration, so it is settled before the network
  // is asked about.
  if (errors::Is(err, ipc::ErrRequestTooLarge)) return requestTooLargeAsConfigurationError(err);
  if (!app_.APIClient() || errors::Is(err, ipc::ErrServiceUnavailable)) return wrapError(err);
  Error c = app_.APIClient()->ClassifyFailure(ctx, err);
  if (isNetworkFailure(c)) return c;
  // A cancel during the classification is passed on as a cancel, or it would be reported as a V1
  // failure.
  if (errors::Is(c, base::Canceled)) return wrapError(c);
  auto f = std::make_shared<networkstatus::Failure>();
  f->code = "V1";
  // Without a network source the state keeps its default value.
  if (const auto& src = app_.NetworkSource()) f->state = src->Snapshot();
  f->entry = app_.APIClient()->ActiveBaseURL();
  f->cause = err;
  return Error(f);
}

void Core::recordPreflightFailure(std::string_view stage, const Error& err) {
  if (!err) return;
  const AppError a = translate(err);
  nlohmann::json::object_t fields{{"stage", std::string(stage)},
                                  {"kind", a.Kind},
                                  {"network_code", a.NetworkCode},
                                  {"reason", a.Reason},
                                  {"err_type", err.Node() ? typeid(*err.Node()).name() : "nullptr"}};
  // The age and the user check show whether the failed step may have worked from an old server
  // list or one fetched for another user.
  if (auto snap = app_.Servers().current()) {
    fields["snapshot_age_ms"] = base::DurationMillis(clock_.Since(snap->fetchedAt));
    fields["snapshot_user_matches"] = snap->userID == app_.Session().Current().UserID;
  }
  record("warn", "connect", "connect_preflight_failed", "", "", std::move(fields));
}

std::pair<ConnectResult, Error> Core::connectRequestedNode(const base::Context& ctx, std::string_view nodeID,
                                                           bool manual) {
  // A manual connect ends a network pause; a reconnect it cancels gives the run back soon.
  const bool pauseReconnecting = manual && network_.endPause();
  // The ladder hook stands before pauseReconnecting because || stops at the first true value: the
  // other way round, an ended pause would leave the hook uncalled.
  const bool superseded = (manual && ladder_.beforeManualConnect && ladder_.beforeManualConnect()) || pauseReconnecting;
  // After the user's disconnect whatever holds the lock is a run winding down: its clean-up
  // stop is waited for as a superseded ladder round is.
  const bool afterDisconnect = manual && control_.userDisconnected();
  // Taken before the wait for the lock, which can last 5 s, and handed to beginRun. Read after the
  // wait, it would hide a change of epoch made in the meantime.
  const uint64_t epoch = control_.currentEpoch();
  if (!lockConnectRun(superseded || afterDisconnect)) {
    AppError busy;
    busy.Kind = "service_unavailable";
    busy.MessageText = "connection already in progress";
    return {{}, busy.Err()};
  }
  ScopeExit unlock{[this] { unlockConnectRun(); }};
  auto begun = control_.beginRun(ctx, manual, epoch);
  if (!begun) return {{}, begun.error()};
  // Destroyed before unlock, being declared after it, so the run is released while the lock is
  // still held.
  ScopeExit release{begun->release};
  std::shared_ptr<ReportingConnect> rc;
  base::Context rctx = beginReportingConnect(begun->ctx, "manual", &rc);
  std::shared_ptr<CandidateTrace> trace;
  if (manual && ladder_.initialTrace) {
    trace = ladder_.initialTrace(base::TrimSpace(nodeID));
    // The trace travels in the context: connectNode takes the ladder's candidates when it finds
    // one, and connectSequence writes each pick and result into it.
    rctx = base::WithValue<LadderTraceKey>(rctx, trace);
  }
  auto out = connectNode(rctx, nodeID);
  // The ladder may replace the outcome, so the count and the report below both work with what it
  // returns.
  if (trace && ladder_.manualFinished) out = ladder_.manualFinished(rctx, *trace, base::TrimSpace(nodeID), out);
  // Counted once the ladder had its say: a run it goes on with holds the prompt back.
  manualResult(rctx, out.second);
  reportingConnectFailed(rctx, rc, out.second);
  return out;
}

// Runs the checks in order and then the candidates. The variable stage names the current step, and
// fail reads it when a check returns early, so it must be set before each step.
std::pair<ConnectResult, Error> Core::connectNode(const base::Context& ctx, std::string_view rawID) {
  std::string stage = "network_check";
  auto fail = [&](Error e) -> std::pair<ConnectResult, Error> {
    // The sequence records its own failures, and an ended context is no preflight failure, so
    // neither is written here.
    if (e && stage != "sequence" && !ctx.Err()) recordPreflightFailure(stage, e);
    return {{}, e};
  };
  auto translated = [&](const Error& e) { return wrapError(classifyConnectFailure(ctx, e)); };

  if (Error e = app_.APIClient()->CheckNetwork(ctx)) return fail(network_.networkFailure(e).Err());
  const std::string nodeID(base::TrimSpace(rawID));
  app_.writeDiagnosticLog("connect requested node_id=" + nodeID);

  stage = "config";
  if (Error e = app_.connectionBlockedByConfig()) return fail(e);

  stage = "session";
  if (auto s = app_.Session().EnsureSession(ctx); !s) return fail(translated(s.error()));

  stage = "servers";
  // The call can return a list together with an error. Only a missing list ends the connect here;
  // the error is weighed further down.
  auto [snap, snapErr] = app_.Servers().snapshot(ctx, false);
  if (!snap) return fail(translated(snapErr));
  const api::GroupedServer* server = findNode(snap.get(), nodeID);
  const bool inFirst = server != nullptr;
  // A node missing from the first list may be new, so the list is asked for once more before the
  // node counts as unknown.
  if (!server) {
    auto [fresh, freshErr] = app_.Servers().snapshot(ctx, true);
    if (!fresh) return fail(translated(freshErr));
    snap = fresh;
    snapErr = freshErr;
    server = findNode(snap.get(), nodeID);
    if (!server) return fail(freshErr ? translated(freshErr) : nodeNotFoundError(nodeID));
  }

  stage = "authorize";
  // A refusal may rest on an old list, so it is checked against a fresh one before it counts. This
  // is skipped when the node was found only in the second list, which is already new.
  if (inFirst && !snapErr && authorizeNode(*snap, *server)) {
    auto [fresh, freshErr] = app_.Servers().snapshot(ctx, true);
    if (freshErr || !fresh) return fail(translated(freshErr ? freshErr : nodeNotFoundError(nodeID)));
    snap = fresh;
    // The old pointer belonged to the snapshot just replaced, so the node is looked up again and
    // may be gone.
    server = findNode(snap.get(), nodeID);
    if (!server) return fail(nodeNotFoundError(nodeID));
  } else if (snapErr) {
    // An older list came back with the error: usable unless the network itself failed.
    if (Error c = classifyConnectFailure(ctx, snapErr); isNetworkFailure(c)) return fail(network_.networkFailure(c).Err());
  }
  // The deciding check, made on whichever list was kept above.
  if (Error e = authorizeNode(*snap, *server)) return fail(e);

  stage = "sequence";
  const api::GroupedServer chosen = *server;
  std::vector<api::GroupedServer> candidates;
  const auto trace = ctx.Value<LadderTraceKey>();
  if (trace && *trace && ladder_.sameRegionCandidates) {
    candidates = ladder_.sameRegionCandidates(*snap, chosen, **trace);
    // The chosen node is put in front because connectSequence tries the list in order.
    candidates.insert(candidates.begin(), chosen);
  } else {
    candidates = switchCandidates(*snap, chosen);
  }
  auto [result, err] = connectSequence(ctx, *snap, candidates, false);
  // Once the context has ended, its error replaces the sequence's own and the progress goes back
  // to idle instead of staying at "failed". A refusal is still shown, because it holds for the
  // next try too.
  if (ctx.Err() && !prohibitedRecoveryError(err)) {
    setProgress([](ConnectProgress& p) { p = ConnectProgress{.Phase = "idle"}; });
    return {result, wrapError(ctx.Err())};
  }
  return {result, err};
}

// An empty error means that the connect is allowed. Access is judged first, and the traffic gate
// is then added for three categories only.
Error Core::authorizeNode(const ServerSnapshot& snap, const api::GroupedServer& server) const {
  const app::NodeCategory category = app::categoryOfDisplay(server.Display);
  const app::AccessDecision d = app::EvaluateNodeAccess(snap.access, server);
  if (d.allowed) {
    if (category == app::kCategoryIndependentPro || category == app::kCategoryIndependentFree ||
        category == app::kCategoryLegacy) {
      auto [state, present] = app_.Traffic().Current();
      // Unknown traffic does not block: the gate applies only when a current state is present.
      if (present) {
        if (Error g = app::ConnectionGate(true, state)) {
          AppError a;
          a.Kind = "traffic_exceeded";
          a.Reason = "traffic_exceeded";
          a.MessageText = g.Message();
          return a.Err();
        }
      }
    }
    return {};
  }
  AppError a;
  a.Kind = d.reason == app::kReasonTrafficExceeded ? "traffic_exceeded" : "access_denied";
  a.Reason = d.reason;
  a.UpgradePrompt = d.upgradePrompt;
  a.NodeID = app::NodeID(server);
  a.MessageText = "connection not allowed: " + d.reason;
  return a.Err();
}

std::vector<api::GroupedServer> Core::switchCandidates(const ServerSnapshot& snap, const api::GroupedServer& server) {
  std::vector<api::GroupedServer> out{server};
  // A WireGuard node is tried alone, and the loop below also keeps such nodes from standing in for
  // another.
  if (app::IsWireGuardServer(server)) return out;
  const std::string nodeID = app::NodeID(server);
  const app::Section* section = nullptr;
  size_t at = 0;
  for (const auto& s : snap.sections) {
    for (size_t i = 0; i < s.Servers.size() && !section; ++i) {
      if (app::NodeID(s.Servers[i]) == nodeID) {
        section = &s;
        at = i;
      }
    }
    if (section) break;
  }
  // A node that is in no section has no neighbours and is tried alone.
  if (!section) return out;
  std::vector<const api::GroupedServer*> order;
  for (size_t i = at + 1; i < section->Servers.size(); ++i) order.push_back(&section->Servers[i]);
  for (size_t i = 0; i < at; ++i) order.push_back(&section->Servers[i]);
  for (const api::GroupedServer* s : order) {
    if (out.size() >= 3) break;
    // The failure memory is filled by connectSequence after a failed probe, so a node that just
    // failed there is passed over here. The chosen node is not tested, as it was asked for.
    if (s->Locked || app_.FailureMemory().IsRecent(app::NodeID(*s)) || app::IsWireGuardServer(*s)) continue;
    if (!app::EvaluateAccess(snap.access, app::categoryOfDisplay(s->Display), s->Locked).allowed) continue;
    out.push_back(*s);
  }
  return out;
}

// Stops what still runs before a new connect. The context tells whether an automatic switch or the
// user caused it, and that reason goes along with the stop.
Error Core::ensureTunnelIdle(const base::Context& ctx) {
  const auto autoSwitch = ctx.Value<AutoSwitchKey>();
  const std::string reason = autoSwitch && *autoSwitch ? "auto_switch" : "user";
  return attempts_.ensureTunnelIdle(
      ctx, [this, &reason](const base::Context& c) { return stopTunnel(c, "switching", reason).second; },
      [this, &ctx](const ipc::StatusResult& st) { settleOrphanedConnection(ctx, st); });
}

std::pair<ConnectResult, Error> Core::connectSequence(const base::Context& parent, const ServerSnapshot& snap,
                                                      const std::vector<api::GroupedServer>& candidates,
                                                      bool callerSwitch) {
  base::Context ctx = parent;
  std::shared_ptr<ReportingConnect> quick;
  // A report is begun here only when the context carries none. Otherwise quick stays null, and the
  // failure report at the end does nothing.
  if (!reportingOf(ctx)) ctx = beginReportingConnect(ctx, "quick", &quick);
  // The body is a lambda called on the spot, so each early return still passes the failure report
  // behind it.
  auto out = [&]() -> std::pair<ConnectResult, Error> {
    // No candidate is tried while an older tunnel may still run.
    if (Error e = ensureTunnelIdle(ctx)) {
      recordPreflightFailure("tunnel_idle", e);
      return {{}, wrapError(classifyConnectFailure(ctx, e))};
    }
    if (const AutoSelectHooks h = autoSelectHooks(); h.otherVPNCheck) {
      if (Error e = h.otherVPNCheck(ctx)) return {{}, e};
    }
    int tried = 0;
    const auto traced = ctx.Value<LadderTraceKey>();
    CandidateTrace* trace = traced ? traced->get() : nullptr;
    // Taken once, so the start time shown stays the same when the sequence moves to the next node.
    const std::string startedAt = base::FormatRFC3339(clock_.Now());
    Error last;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const api::GroupedServer& c = candidates[i];
      ++tried;
      setProgress([&](ConnectProgress& p) {
        // The whole progress is replaced, so nothing from an earlier phase or node is left in it.
        p = ConnectProgress{.Phase = "configuring",
                            .NodeID = app::NodeID(c),
                            .NodeName = localizedServerName(c.Name, c.NameI18n),
                            .Attempt = static_cast<int>(i) + 1,
                            .TriedNodes = tried,
                            .Switching = i > 0,
                            .StartedAt = startedAt};
      });
      if (trace) trace->pick(app::NodeID(c), i);
      auto [r, err] = connectOnce(ctx, snap, i > 0, c);
      if (trace) trace->result(app::NodeID(c), i, err);
      if (!err) {
        if (callerSwitch) {
          // For such a caller the first candidate is already a switch, so success at i = 1 counts
          // as 2. Switched in the result is true only from the second candidate on.
          if (auto count = recoveryHooks().recordAutomaticSwitches) count(static_cast<int>(i) + 1);
        }
        setProgress([](ConnectProgress& p) { p = ConnectProgress{.Phase = "idle"}; });
        app_.writeDiagnosticLog(fmt::format("connect completed node_id={} switched={}", app::NodeID(c),
                                            i > 0 ? "true" : "false"));
        r.Switched = i > 0;
        r.TriedNodes = tried;
        return {r, {}};
      }
      last = err;
      // Only a failed probe speaks against this one node and moves on to the next. Other errors
      // end the sequence.
      if (!errors::Is(err, ErrProbeFailed)) break;
      std::vector<std::string> ids;
      for (const auto& cand : candidates) ids.push_back(app::NodeID(cand));
      if (auto fields = initialFastSwitchRecord(err, app::NodeID(c), i, ids, trace)) {
        record("info", "connect", "initial_fast_switch", app::NodeID(c), "", std::move(*fields));
      }
      // Remembered before the context is looked at, so a failed probe counts even when the run
      // ends here.
      app_.FailureMemory().Record(app::NodeID(c));
      if (ctx.Err()) break;
      // After the last candidate there is nothing to switch to, and the progress goes straight to
      // "failed".
      if (i + 1 < candidates.size()) {
        setProgress([](ConnectProgress& p) {
          p.Phase = "switching";
          p.Switching = true;
        });
      }
    }
    setProgress([&](ConnectProgress& p) { p = ConnectProgress{.Phase = "failed", .TriedNodes = tried}; });
    ConnectResult r;
    r.TriedNodes = tried;
    // When the last node failed its probe, the user gets one retryable error with the number of
    // nodes tried. Other errors, and an ended context, keep the last error itself.
    if (errors::Is(last, ErrProbeFailed) && !ctx.Err()) {
      AppError a;
      a.Kind = "probe_failed";
      a.NetworkCode = "V1";
      a.HelpID = 47;
      a.MessageText = "节点暂时无法连接";
      a.Retryable = true;
      a.TriedNodes = tried;
      return {r, a.Err()};
    }
    return {r, wrapError(last)};
  }();
  reportingConnectFailed(ctx, quick, out.second);
  return out;
}

// Takes the run lock at once or, when wait is set, tries every 50 ms for up to 5 s, about 100
// times. A true result obliges the caller to unlock.
bool Core::lockConnectRun(bool wait, const base::Context& ctx) {
  if (autoRunMu_.TryAcquire()) return true;
  if (!wait) return false;
  const base::Time start = clock_.Now();
  while (clock_.Since(start) < std::chrono::seconds(5)) {
    // Sleep returns an error when the context ends, and the wait is then given up without the
    // lock.
    if (clock_.Sleep(ctx, std::chrono::milliseconds(50))) return false;
    if (autoRunMu_.TryAcquire()) return true;
  }
  return false;
}

bool Core::keepConnectedEnabled() const {
  // A set hook decides alone, and the user's disconnect is then not looked at here.
  if (auto enabled = recoveryHooks().keepConnectedEnabled) return enabled();
  auto s = app_.loadDesktopSettings();
  // Settings that cannot be loaded count as off, and so does a disconnect by the user, whatever
  // the setting says.
  return s && s->KeepConnectedEnabled && !control_.userDisconnected();
}

}  // namespace ormel::desktop::connection
