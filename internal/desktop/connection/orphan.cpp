// The tunnel truth's operations: the orphan tunnel check (a tunnel the service runs while this
// program has no record of it, left by an earlier run), the confirmation that a connected
// tunnel still carries traffic, a stall the service confirmed, and the network-error records.

#include <array>

#include "internal/base/text.h"
#include "internal/desktop/connection/core.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

namespace {

// A trigger outside this list never reaches a network-error record: recordNetworkErrorEvent leaves
// the field out, and observeNetworkEvent drops the whole event.
constexpr std::array<std::string_view, 10> kKnownNetworkErrorTriggers = {
    "user_connect", "bootstrap",          "retry",    "pull_refresh",  "network_restored",
    "page_navigation", "background_refresh", "prefetch", "latency_probe", "network_path_change"};
// ReportNetworkError turns a reason outside this list into "background_source", so a suppression
// it reports always carries one of these four words.
constexpr std::array<std::string_view, 4> kKnownSuppressionReasons = {"single_probe", "recent_api_ok",
                                                                      "tunnel_present", "background_source"};

// The match is exact and case-sensitive: "retry" is found, "Retry" or " retry" is not, so callers
// trim outside input first.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view w) {
  for (std::string_view k : set) {
    if (k == w) return true;
  }
  return false;
}

constexpr std::string_view kOrphanTrigger = "orphan_tunnel_cleanup";
// Together with the two durations below, this bounds the wait for a status: three tries of up to 6
// s and two pauses of 500 ms, about 19 s at worst.
constexpr int kOrphanStatusTries = 3;
constexpr base::Duration kOrphanStatusLimit = std::chrono::seconds(6);
constexpr base::Duration kOrphanStatusPause = std::chrono::milliseconds(500);
constexpr base::Duration kConfirmLimit = std::chrono::seconds(3);
constexpr base::Duration kProbeFreshFor = std::chrono::seconds(30);

base::OrderedJson stateOutput(std::string_view state) {
  return base::ObjectWriter().Set("state", std::string(state)).Take();
}

// A blank probe word is recorded as "skipped", so both probe fields are always filled: " ok "
// gives "ok", and "" or "  " gives "skipped".
std::string probeWord(const std::string& w) {
  std::string t = base::TrimSpace(w);
  return t.empty() ? "skipped" : t;
}

}  // namespace

// A busy transition answers without taking progressMu_. Otherwise an empty, "idle" or "failed"
// phase means no connect is running, and any other phase counts as one in progress.
bool Core::connectInProgress() const {
  if (transition_.busy()) return true;
  std::lock_guard lk(progressMu_);
  return !progress_.Phase.empty() && progress_.Phase != "idle" && progress_.Phase != "failed";
}

// A status without an attempt id never matches. When this program remembers no attempt, any id
// matches: status "a1" matches current "" or "a1", but not "a2".
bool Core::serviceStatusMatchesAttempt(const ipc::StatusResult& s) const {
  if (s.attemptId.empty()) return false;
  const std::string current = attempts_.currentAttemptID();
  return current.empty() || current == s.attemptId;
}

void Core::recordTunnelEvent(const std::string& event, const std::string& source, const std::string& result) {
  nlohmann::json::object_t fields{{"trigger", std::string(kOrphanTrigger)}, {"source", source}};
  if (!result.empty()) fields["result"] = result;
  record("info", "tunnel", event, "", "", std::move(fields));
}

void Core::recordNetworkErrorEvent(const std::string& event, const std::string& code, const std::string& trigger,
                                   const std::string& reason, const api::NetworkEvidence& evidence) {
  nlohmann::json::object_t fields{{"code", code},
                                  {"neutral_probe", probeWord(evidence.NeutralProbe)},
                                  {"api_probe", probeWord(evidence.APIProbe)},
                                  {"app_tunnel", truth_.appTunnelState(live_.current().has_value())},
                                  {"sys_tunnel", truth_.systemTunnelState()}};
  if (oneOf(kKnownNetworkErrorTriggers, trigger)) fields["trigger"] = trigger;
  if (std::string nt = currentNetworkType(); nt != "unknown") fields["network_type"] = nt;
  if (!reason.empty()) fields["reason"] = reason;
  record("info", "ui", event, "", "", std::move(fields));
}

// The code is trimmed and upper-cased before the test, so " n2 " is accepted as "N2"; any other
// code is dropped without a record. A shown error is recorded without a reason, whatever the
// caller passed.
void Core::ReportNetworkError(std::string_view rawCode, std::string_view rawTrigger, bool shown,
                              std::string_view rawReason) {
  const std::string code = base::ToUpperASCII(base::TrimSpace(rawCode));
  if (code != "N1" && code != "N2") return;
  const api::NetworkEvidence evidence = app_.APIClient() ? app_.APIClient()->LastNetworkEvidence() : api::NetworkEvidence{};
  const std::string trigger = base::TrimSpace(rawTrigger);
  if (shown) {
    recordNetworkErrorEvent("network_error_shown", code, trigger, "", evidence);
    return;
  }
  std::string reason = base::TrimSpace(rawReason);
  if (!oneOf(kKnownSuppressionReasons, reason)) reason = "background_source";
  recordNetworkErrorEvent("network_error_suppressed", code, trigger, reason, evidence);
}

// Stricter than ReportNetworkError: only "N2" passes, and an unknown trigger drops the event
// instead of just the field. The reason is recorded as it came, or left out when empty.
void Core::observeNetworkEvent(const api::NetworkEvent& e) {
  if (e.Code != "N2" || !oneOf(kKnownNetworkErrorTriggers, e.Trigger)) return;
  recordNetworkErrorEvent("network_error_suppressed", e.Code, e.Trigger, e.Reason, e.Evidence);
}

// Returns the first status that arrives, or the last try's error when all fail. Each try has its
// own deadline under ctx, and a pause cut short by ctx ends the loop with that error.
base::Result<ipc::StatusResult> Core::orphanCheckStatus(const base::Context& ctx) {
  Error last;
  for (int i = 0; i < kOrphanStatusTries; ++i) {
    if (i > 0) {
      if (Error e = clock_.Sleep(ctx, kOrphanStatusPause)) return base::Fail(e);
    }
    auto [sctx, cancel] = base::WithTimeout(ctx, kOrphanStatusLimit, &clock_);
    auto st = app_.IPC().GetStatus(sctx);
    cancel();
    if (st) return st;
    last = st.error();
  }
  return base::Fail(last);
}

// Without a candidate, or with one of another user, only the reports already queued are sent
// again. An empty user id in the current session counts as a mismatch too, so a signed-out program
// does not report the candidate.
void Core::settleOrphanCandidate(const base::Context&, const std::optional<OrphanCandidate>& candidate,
                                 const std::string& source) {
  // The check answers at once (the boot waits for it): the report is queued, which keeps it
  // across an exit, and a control task delivers it, however long the backend takes.
  auto replayQueueAsync = [this] { control_.runControlTask([this](const base::Context& ctx) { (void)queue_.replay(ctx); }); };
  if (!candidate) {
    replayQueueAsync();
  } else if (const std::string user = app_.Session().Current().UserID; user.empty() || user != candidate->UserID) {
    // Another account's connection: this session may not end it.
    recordTunnelEvent("orphan_disconnect_report", source, "user_mismatch");
    replayQueueAsync();
  } else {
    ActiveConnection c;
    c.NodeID = candidate->NodeID;
    c.ConnectionID = candidate->ConnectionID;
    c.DeviceID = candidate->DeviceID;
    c.RequestID = candidate->RequestID;
    c.StartedAt = candidate->StartedAt;
    queueDisconnectAsync(disconnectRequest(c, 0, 0, "other"));
    recordTunnelEvent("orphan_disconnect_report", source, "submitted");
  }
}

// Asks the service for its status, rules out a tunnel that is gone or belongs to this program, and
// stops what remains. The returned state is "skipped", "unknown", "none", "failed" or "cleaned".
base::OrderedJson Core::CheckOrphanTunnel(const base::Context& ctx, std::string_view rawTrigger) {
  const std::string trigger = base::TrimSpace(rawTrigger);
  // Forced checks also record their quiet outcomes through checked(). Other triggers leave a
  // record only once an orphan is detected or its cleanup has a result.
  const bool forced = trigger == "retry" || trigger == "cold_start";
  auto checked = [&](const std::string& result) {
    if (forced) recordTunnelEvent("orphan_tunnel_check", trigger, result);
  };
  // The tunnel is gone: a free shared connection's candidate still names a connection the
  // backend holds, so it is reported before it is forgotten. Not while this program runs or
  // starts a connection of its own, whose candidate it is.
  auto forgetCandidate = [&] {
    if (live_.current() || connectInProgress()) return;
    if (auto candidate = live_.loadOrphanCandidate()) settleOrphanCandidate(ctx, candidate, trigger);
    live_.clearOrphanCandidate();
  };

  if (!truth_.beginOrphanCheck(forced)) return stateOutput("skipped");
  if (connectInProgress()) {
    checked("busy");
    return stateOutput("skipped");
  }
  auto st = orphanCheckStatus(ctx);
  if (!st) {
    checked("status_unavailable");
    return stateOutput("unknown");
  }
  // Read before anything below can change the flag. After a failed cleanup, a "retry" goes on to
  // the stop even when the system tunnel does not read as present.
  const bool cleanupFailedBefore = truth_.orphanCleanupFailed();
  const bool retryAfterFailure = trigger == "retry" && cleanupFailedBefore;

  if (st->status == ipc::StatusFailed) {
    // An earlier cleanup failed and the service still reports failure: the check repeats the
    // "failed" answer without another stop, and only "retry" tries again.
    if (cleanupFailedBefore && trigger != "retry") {
      recordTunnelEvent("orphan_tunnel_cleanup", trigger, "failed");
      return stateOutput("failed");
    }
    if (!cleanupFailedBefore && statusEnded(*st)) {
      forgetCandidate();
      checked("no_tunnel");
      return stateOutput("none");
    }
  }

  // The status must be observed first, because systemTunnelState() below is read from truth_.
  truth_.observe(*st);
  const bool disconnecting = st->status == ipc::StatusDisconnecting;
  // A tunnel still disconnecting also answers "none", but its candidate is kept, since the tunnel
  // is not gone yet.
  if ((truth_.systemTunnelState() != "present" && !retryAfterFailure) || disconnecting) {
    if (!disconnecting) forgetCandidate();
    checked("no_tunnel");
    return stateOutput("none");
  }
  // Asked a second time because the status call can take many seconds, in which a connect may have
  // begun; stopping now would hit that new tunnel.
  if (connectInProgress()) {
    checked("busy");
    return stateOutput("skipped");
  }
  if (live_.current()) {
    checked("app_connected");
    return stateOutput("none");
  }

  recordTunnelEvent("orphan_tunnel_detected", trigger, "");
  const std::optional<OrphanCandidate> candidate = live_.loadOrphanCandidate();
  // The stop targets the orphan itself, not an attempt this program remembers.
  attempts_.setTunnelAttemptID(st->attemptId);
  auto [stopped, err] = stopTunnel(ctx, std::string(kOrphanTrigger), "other");
  if (err || stopped.Status == ipc::StatusFailed) {
    // The flag makes later checks remember the failure, and the candidate read before the stop is
    // written back so that a retry can still report it.
    truth_.setOrphanCleanupFailed(true);
    if (candidate) live_.writeOrphanCandidate(*candidate);
    recordTunnelEvent("orphan_tunnel_cleanup", trigger, "failed");
    return stateOutput("failed");
  }
  settleOrphanCandidate(ctx, candidate, trigger);
  truth_.setOrphanCleanupFailed(false);
  // The truth is given a disconnected status made here, so it reflects the stop without another
  // call to the service.
  ipc::StatusResult down;
  down.status = std::string(ipc::StatusDisconnected);
  truth_.observe(down);
  if (app_.APIClient()) app_.APIClient()->InvalidateNetworkProbe();
  recordTunnelEvent("orphan_tunnel_cleanup", trigger, "cleaned");
  return stateOutput("cleaned");
}

// Trusts a recent successful probe, or else runs one. "skipped" means no verdict, and only
// "failed" starts the stall handling.
base::OrderedJson Core::ConfirmTunnelPath(const base::Context& ctx, std::string_view rawSource) {
  const std::string source = base::TrimSpace(rawSource);
  // A second caller gets "skipped" at once instead of waiting. The lock is held to the end, across
  // both service calls.
  base::TryLockGuard single(truth_.confirmLock());
  if (!single.Owns()) return stateOutput("skipped");
  ipc::StatusResult st;
  {
    auto [sctx, cancel] = base::WithTimeout(ctx, kConfirmLimit, &clock_);
    auto r = app_.IPC().GetStatus(sctx);
    cancel();
    if (!r) return stateOutput("skipped");
    st = *r;
  }
  truth_.observe(st);
  if (st.status != ipc::StatusConnected || st.recovering || !live_.current() || connectInProgress()) {
    return stateOutput("skipped");
  }
  // A success 30 s old still counts as fresh; at 31 s a new probe runs.
  if (!st.lastProbeOkAt.IsZero() && clock_.Since(st.lastProbeOkAt) <= kProbeFreshFor) return stateOutput("fresh");
  auto [pctx, cancel] = base::WithTimeout(ctx, kConfirmLimit, &clock_);
  auto probe = app_.IPC().ProbeTunnel(pctx);
  cancel();
  // This tests the caller's ctx, not pctx: a caller that gave up gets "skipped", while a probe
  // that errors or runs out its own 3 s counts as failed.
  if (!probe && ctx.Err()) return stateOutput("skipped");
  if (probe && !probe->checked) return stateOutput("skipped");
  if (probe && probe->passed) return stateOutput("confirmed");
  record("info", "recovery", "foreground_confirm_failed", "", "", {{"source", source}});
  // Runs as a control task, so the caller has its answer without waiting for the recovery.
  control_.runControlTask([this](const base::Context&) { handleStall(); });
  return stateOutput("failed");
}

// Acts only on a confirmed, timed stall of the node now connected and of a matching attempt, so a
// late status about an earlier node or attempt changes nothing.
void Core::noteServiceStall(const ipc::StatusResult& s) {
  auto rec = live_.current();
  if (!rec) return;
  if (!s.stallConfirmed || s.recoveryNodeId != rec->NodeID || !serviceStatusMatchesAttempt(s) ||
      s.stallConfirmedAt.IsZero()) {
    return;
  }
  const RecoveryHooks hooks = recoveryHooks();
  // The marking decides whether the rest runs: without the hook, or when it returns false, no
  // ladder begins, nothing is recorded and no watch starts.
  if (!hooks.markStallDetected || !hooks.markStallDetected(*rec, s.stallConfirmedAt)) return;
  if (hooks.ladderBegin) hooks.ladderBegin("in_session_stall", *rec);
  record("info", "recovery", "reasserting_set", rec->NodeID, rec->ConnectionID,
         {{"method", "same_tunnel"}, {"mode", rec->AutoPool.empty() ? "manual" : "auto"}});
  control_.runControlTask([this](const base::Context& ctx) {
    auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5), &clock_);
    (void)GetTrafficState(tctx);
    cancel();
  });
  if (hooks.stallTeardownApplies && hooks.stallTeardownApplies(*rec) && hooks.watchStall) {
    hooks.watchStall(s.stallConfirmedAt, std::chrono::seconds(30), std::chrono::seconds(1), *rec, s);
  }
}

}  // namespace ormel::desktop::connection
