// Live routing: the handler's update with its refusal ladder, the routing snapshot of an
// attempt, and the runtime's splice and swap.

#include "internal/service/routing_update.h"

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/config/apply_lan.h"
#include "internal/geoassets/geoassets.h"
#include "internal/service/attempt.h"
#include "internal/service/handler.h"

namespace ormel::service {

namespace reason = routing_reason;

// The candidate is checked down to its "rules" value before the running text is touched. A runtime
// update calls this twice, first with the client's candidate and then with the LAN step's output.
base::Result<std::string> spliceRouting(std::string_view running, std::string_view candidate) {
  auto doc = base::Parse(running);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail(base::errors::New("running configuration is not a JSON object"));
  auto cand = base::Parse(candidate);
  if (!cand) return base::Fail(cand.error());
  if (!cand->is_object()) return base::Fail(ErrCandidateRoutingRequired);
  auto routing = cand->find("routing");
  if (routing == cand->end() || !routing->is_object()) return base::Fail(ErrCandidateRoutingRequired);
  auto rules = routing->find("rules");
  // An empty rules list passes; a missing or null one is refused, so a candidate cannot drop the
  // rules by leaving them out.
  if (rules == routing->end() || rules->is_null()) return base::Fail(ErrCandidateRoutingRequired);
  (*doc)["routing"] = std::move(*routing);
  return base::Dump(*doc);
}

std::string routingUpdateReason(const base::Error& err) {
  namespace errors = base::errors;
  // Tested before the table, so a time-out or cancellation anywhere in the chain wins over an
  // engine code in the same chain.
  if (errors::Is(err, base::DeadlineExceeded) || errors::Is(err, base::Canceled)) return std::string(reason::kTimeout);
  const std::pair<const base::Error*, std::string_view> known[] = {
      {&engine::ErrNotConnected, reason::kNotConnected},
      {&engine::ErrStaleSession, reason::kStaleSession},
      {&engine::ErrCandidateInvalid, reason::kCandidateInvalid},
      {&engine::ErrCandidateScopeMismatch, reason::kCandidateScopeMismatch},
      {&engine::ErrCommitFailed, reason::kCommitFailed},
      {&engine::ErrNonDestructiveUpdateUnavailable, reason::kUnavailable},
  };
  for (const auto& [target, word] : known) {
    if (errors::Is(err, *target)) return std::string(word);
  }
  return std::string(reason::kUpdateFailed);
}

ipc::RoutingSnapshot routingSnapshot(const std::string& attempt_id, const engine::RoutingExecution& exec,
                                     const ipc::RoutingSelection& selection) {
  ipc::RoutingSnapshot s;
  // Copies just the selection part of the snapshot; the fields set below are the snapshot's own
  // and come from the attempt, the engine and the geo files.
  static_cast<ipc::RoutingSelection&>(s) = selection;
  s.sessionId = attempt_id;
  s.configDigest = exec.ConfigDigest;
  s.ruleCount = exec.RuleCount;
  s.defaultOutbound = exec.DefaultOutbound;
  s.sniffing = exec.Sniffing;
  const geoassets::GeoAssetsStatus geo = geoassets::Inspect("");
  s.geoReady = geo.Ready;
  // The newest time is found by comparing text, which orders times correctly only while the files'
  // UpdatedAt values share one format and offset.
  std::string latest;
  for (const auto& f : geo.Files) {
    if (!f.Version.empty()) {
      // The comma goes in only between entries, giving for example "geoip.dat:ab,geosite.dat:cd";
      // a file without a version is left out and adds no stray comma.
      if (!s.geoVersion.empty()) s.geoVersion += ",";
      s.geoVersion += f.Name + ":" + f.Version;
    }
    if (f.UpdatedAt > latest) latest = f.UpdatedAt;
  }
  if (!latest.empty()) {
    if (auto t = base::ParseRFC3339(latest)) s.geoUpdatedAt = *t;
  }
  return s;
}

// ---- the handler

std::optional<ipc::RoutingSnapshot> TunnelHandler::confirmedRouting(const base::Context& ctx,
                                                                    const std::string& attempt_id,
                                                                    const ipc::StartTunnelParams& params) {
  if (!params.routing || !runtime_) return std::nullopt;
  auto exec = runtime_->RoutingState(ctx);
  // The selection is believed only if the engine reports the digest of exactly the text that was
  // sent; one differing byte gives no snapshot.
  if (!exec || exec->ConfigDigest != base::Sha256Hex(params.configJson)) return std::nullopt;
  return routingSnapshot(attempt_id, *exec, *params.routing);
}

// Needs lifecycleMu_ held, as it reads attempt_. A mismatch hides the stored snapshot without
// erasing it, so it shows again if the engine returns to the document with that digest.
std::optional<ipc::RoutingSnapshot> TunnelHandler::confirmedCurrentLocked(const base::Context& ctx) {
  if (!attempt_ || attempt_->evidence.state != kStateConnected || !attempt_->routing || !runtime_) return std::nullopt;
  // The engine's summary is read under its own short lock, never the runtime's.
  auto exec = runtime_->RoutingState(ctx);
  if (!exec || exec->ConfigDigest != attempt_->routing->configDigest) return std::nullopt;
  return attempt_->routing;
}

// Returns an empty string when the update may go on, else the reason of the first check that
// fails. The attempt is handed out through a even on a refusal and is null when there is none.
// Nothing is used up here; the caller records the version and identifier.
std::string TunnelHandler::routingRefusalLocked(const base::Context& ctx, const std::string& session_id,
                                                const ipc::RoutingSelection& selection,
                                                const std::optional<base::Time>& deadline, bool bad_deadline,
                                                attemptPtr& a) {
  a = attempt_;
  if (!a || a->evidence.state != kStateConnected) return std::string(reason::kNotConnected);
  if (session_id.empty() || session_id != a->id) return std::string(reason::kStaleSession);
  if (ctx.Err()) return std::string(reason::kTimeout);
  if (bad_deadline) return std::string(reason::kInvalidDeadline);
  // A deadline equal to the present moment counts as passed.
  if (deadline && !clock_.Now().Before(*deadline)) return std::string(reason::kTimeout);
  // With version 3 and "routing-3" used last, versions 2 and 3 are stale, and so is 9 under
  // "routing-3"; 9 under a new identifier passes, since gaps are allowed.
  if (selection.requestId.empty() || selection.version == 0 || selection.version <= a->routingVersion ||
      selection.requestId == a->routingRequestID) {
    return std::string(reason::kStaleRequest);
  }
  return {};
}

// Runs the ladder twice, before and after waiting for routingMu_, then swaps through the runtime
// without lifecycleMu_ and takes that lock again to store the result. routingMu_ stays held to the
// end, so no second update gets between the swap and its snapshot.
ipc::RoutingUpdateResult TunnelHandler::UpdateRouting(const base::Context& ctx, const std::string& session_id,
                                                      const ipc::RoutingSelection& selection,
                                                      const std::string& config_json, const std::string& deadline_text) {
  auto refused = [](std::string why, std::optional<ipc::RoutingSnapshot> current) {
    ipc::RoutingUpdateResult out;
    out.reason = std::move(why);
    out.current = std::move(current);
    return out;
  };
  // Read at once, refused in its place in the ladder.
  std::optional<base::Time> deadline;
  bool bad_deadline = false;
  if (!deadline_text.empty()) {
    auto t = base::ParseRFC3339(deadline_text);
    if (t) {
      deadline = *t;
    } else {
      bad_deadline = true;
    }
  }

  attemptPtr a;
  std::optional<ipc::RoutingSnapshot> current;
  {
    std::lock_guard l(lifecycleMu_);
    current = confirmedCurrentLocked(ctx);
    std::string why = routingRefusalLocked(ctx, session_id, selection, deadline, bad_deadline, a);
    if (!why.empty()) return refused(std::move(why), std::move(current));
  }

  auto [uctx, ucancel] = deadline ? base::WithDeadline(ctx, *deadline, &clock_) : base::WithCancel(ctx);
  // Releases the derived context on each of the many return paths below.
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } cancelGuard{ucancel};
  const base::Duration limit = deadline ? deadline->Sub(clock_.Now()) : kStatusLockWait;
  // One update at a time, waited for within the request's own limit and never under
  // lifecycleMu_, so that status, start and stop never queue behind a runtime lock wait.
  if (!routingMu_.lockWithin(uctx, limit, clock_)) return refused(std::string(reason::kTimeout), std::move(current));
  // Takes over the mutex already locked above, so each later return unlocks it.
  std::unique_lock routingHeld(routingMu_, std::adopt_lock);

  {
    std::lock_guard l(lifecycleMu_);
    // The attempt and the versions may have moved on while this update waited.
    current = confirmedCurrentLocked(ctx);
    // Judged with uctx this time, so a request whose deadline ran out in the queue is refused
    // before it uses up its version.
    std::string why = routingRefusalLocked(uctx, session_id, selection, deadline, bad_deadline, a);
    if (!why.empty()) return refused(std::move(why), std::move(current));
    // Used up before the swap: a retry needs a greater version and a new identifier.
    a->routingVersion = selection.version;
    a->routingRequestID = selection.requestId;
  }
  if (!runtime_) return refused(std::string(reason::kUnavailable), std::move(current));

  // Once the runtime has been called, the engine's state must be read even if the client has gone
  // or the deadline has passed; otherwise a finished swap could go unrecorded.
  const base::Context detached = base::WithoutCancel(ctx);
  if (base::Error err = runtime_->UpdateRouting(uctx, config_json)) {
    std::lock_guard l(lifecycleMu_);
    return refused(routingUpdateReason(err), confirmedCurrentLocked(detached));
  }
  const std::optional<engine::RoutingExecution> exec = runtime_->RoutingState(detached);
  std::optional<ipc::RoutingSnapshot> snapshot;
  if (exec) snapshot = routingSnapshot(a->id, *exec, selection);

  std::lock_guard l(lifecycleMu_);
  // The tunnel the new routing went into ended meanwhile: its snapshot describes nothing.
  if (attempt_ != a || a->evidence.state != kStateConnected) {
    return refused(std::string(reason::kStaleSession), confirmedCurrentLocked(detached));
  }
  // The runtime reported success but the engine gives no summary. The old snapshot is dropped
  // because it can no longer be vouched for, and the answer is not "applied".
  if (!snapshot) {
    a->routing.reset();
    return refused(std::string(reason::kExecutionStateUnknown), std::nullopt);
  }
  // The stored digest is the engine's own, which confirmedCurrentLocked later compares with what
  // the engine reports.
  a->routing = snapshot;
  ipc::RoutingUpdateResult out;
  out.applied = true;
  out.current = std::move(snapshot);
  return out;
}

// Goes through GetStatus, so both answers follow the same confirmation. The applied flag keeps its
// default, as nothing is applied here.
ipc::RoutingUpdateResult TunnelHandler::GetRoutingState(const base::Context& ctx) {
  ipc::RoutingUpdateResult out;
  out.current = GetStatus(ctx).routing;
  return out;
}

// ---- the runtime

base::Error TunnelRuntime::UpdateRouting(const base::Context& ctx, const std::string& config_json) {
  auto* updater = dynamic_cast<engine::routingExecutionUpdater*>(engine_.get());
  if (!updater) return engine::ErrNonDestructiveUpdateUnavailable;
  const std::optional<base::Time> deadline = ctx.Deadline();
  const base::Duration limit = deadline ? deadline->Sub(clock_.Now()) : kStatusLockWait;
  if (!lockWithin(ctx, limit, "update_routing")) {
    // Tells a cancelled request from a wait that merely ran out; the handler gives "timeout" for
    // both.
    if (base::Error e = ctx.Err()) return e;
    return base::DeadlineExceeded;
  }
  std::unique_lock held(mu_, std::adopt_lock);

  // Checked under the runtime lock, because a recovery may have begun after the handler found the
  // attempt connected.
  if (request_.ConfigJSON.empty() || backup_ || recovery_.recovering ||
      engine_->Status(ctx).Status != engine::kStatusConnected) {
    return engine::ErrNotConnected;
  }
  if (!allowLAN_) return engine::ErrNonDestructiveUpdateUnavailable;
  // A reference, not a copy: both splices must read it before the assignment at the end replaces
  // the text.
  const std::string& running = request_.ConfigJSON;
  auto invalid = [](const base::Error& e) { return engine::wrapCode(engine::ErrCandidateInvalid, e); };
  auto candidate = spliceRouting(running, config_json);
  if (!candidate) return invalid(candidate.error());
  const std::vector<std::string> prefixes =
      opts_.local_network_prefixes ? opts_.local_network_prefixes() : std::vector<std::string>{};
  const std::vector<std::string> domains =
      opts_.local_dns_search_domains ? opts_.local_dns_search_domains() : std::vector<std::string>{};
  auto lan = config::ApplyLANToConfig(*candidate, *allowLAN_, killSwitch_, prefixes, domains);
  if (!lan) return invalid(lan.error());
  // Only the routing of the LAN step is taken; whatever else it rewrote stays as it runs.
  auto final_doc = spliceRouting(running, *lan);
  if (!final_doc) return invalid(final_doc.error());
  // On an error the stored document stays as it was, in step with an engine that kept its old
  // routing.
  if (base::Error e = updater->UpdateRouting(ctx, *final_doc)) return e;
  // The next update splices into this text, so it must be the one the engine was just given.
  request_.ConfigJSON = std::move(*final_doc);
  return {};
}

}  // namespace ormel::service
