/*
 * Runs one tunnel session over an engine, a network adapter and an optional policy callback. Start
 * brings them up in a fixed order, and Stop, a failed start, a lost tunnel and a terminal cleanup
 * share one teardown, stopDataPlaneLocked. mu_ guards the session state and is held through a
 * whole start or stop, so methods ending in Locked expect the caller to hold it. cancelMu_,
 * cacheMu_ and health_.mu are short inner locks. Status readers wait a bounded time for mu_ and
 * otherwise answer from a cache that Start, Stop and earlier reads fill.
 */
#include "internal/service/runtime.h"

#include <nlohmann/json.hpp>

#include "internal/service/journal.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/network/stop_timing.h"
#include "internal/service/stop_reasons.h"

namespace ormel::service {
namespace {

using engine::kStatusConnected;
using engine::kStatusConnecting;
using engine::kStatusDisconnected;
using engine::kStatusDisconnecting;
using engine::kStatusFailed;

constexpr const char* kProxyHost = "127.0.0.1";
constexpr int kProxyPort = 10808;

// One result handed from a task of its own to the runtime, which always collects it.
struct resultSlot {
  // Fired after err is written and waited for before err is read, so err needs no lock.
  base::Signal done;
  base::Error err;
};

}  // namespace

// One non-empty field is enough to count as a held session. Assigning an empty request to request_
// is therefore how the runtime gives the session up.
bool holdsRequest(const engine::StartRequest& r) {
  return !r.ConfigJSON.empty() || !r.NodeID.empty() || !r.ConnectionID.empty();
}

std::string startupCleanupFailure::Message() const {
  return base::errors::Join(startErr, cleanupErr).Message();
}

// Lists just the errors that are set: a failed start with a successful cleanup yields one entry,
// and a failed cleanup adds a second.
std::vector<base::Error> startupCleanupFailure::Unwrap() const {
  std::vector<base::Error> out;
  if (startErr) out.push_back(startErr);
  if (cleanupErr) out.push_back(cleanupErr);
  return out;
}

// Walks outbounds[].settings.vnext[].address and keeps the first sighting of each host in order,
// so addresses A, B, A give [A, B]. An entry of the wrong shape is skipped alone; text that is not
// a JSON object gives an empty list.
std::vector<std::string> proxyCoreServerHosts(std::string_view config_json) {
  std::vector<std::string> out;
  // The last argument turns parse exceptions off, so bad input comes back as a discarded value
  // that the next line tests.
  auto doc = nlohmann::json::parse(config_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto outbounds = doc.find("outbounds");
  if (outbounds == doc.end() || !outbounds->is_array()) return out;
  for (const auto& ob : *outbounds) {
    if (!ob.is_object()) continue;
    auto settings = ob.find("settings");
    if (settings == ob.end() || !settings->is_object()) continue;
    auto vnext = settings->find("vnext");
    if (vnext == settings->end() || !vnext->is_array()) continue;
    for (const auto& server : *vnext) {
      if (!server.is_object()) continue;
      auto addr = server.find("address");
      if (addr == server.end() || !addr->is_string()) continue;
      std::string a = addr->get<std::string>();
      if (a.empty() || std::find(out.begin(), out.end(), a) != out.end()) continue;
      out.push_back(std::move(a));
    }
  }
  return out;
}

// An empty err stays empty, so callers can wrap every result without a check. The context is
// sampled at the time of the call: a failed engine stop after the limit ran out reads
// "tunnel_stop/engine_stop: cleanup_context=deadline_exceeded: ...".
base::Error tunnelStopPhaseError(const base::Context& ctx, std::string_view phase, const base::Error& err) {
  if (!err) return {};
  std::string_view state = "active";
  if (base::Error e = ctx.Err()) state = e == base::DeadlineExceeded ? "deadline_exceeded" : "cancelled";
  return base::errors::Errorf("tunnel_stop/{}: cleanup_context={}: {}", phase, state, err);
}

// clock_ is initialised from opts_, not from the moved-from parameter, so opts_ must be declared
// before clock_ in the class, and opts.clock must not be null.
TunnelRuntime::TunnelRuntime(std::shared_ptr<engine::TunnelEngine> eng, std::shared_ptr<network::Adapter> adapter,
                             RuntimeOptions opts)
    : engine_(std::move(eng)), adapter_(std::move(adapter)), opts_(std::move(opts)), clock_(*opts_.clock) {
  probe_ = opts_.probe;
  wake_ = opts_.wake;
  // A wake state passed in the options is borrowed and has to outlive its use here; ownWake_ holds
  // one just for the case where none was given.
  if (!wake_) {
    ownWake_ = std::make_unique<wakeState>();
    wake_ = ownWake_.get();
  }
}

// Tasks capture this, so the group is closed while the members they use still exist.
TunnelRuntime::~TunnelRuntime() {
  cancelMonitor();
  tasks_.Close();
}

// Waits for mu_, so a start or stop in progress keeps the policy it began with.
void TunnelRuntime::SetPolicy(PolicyFunc policy) {
  std::lock_guard l(mu_);
  policy_ = std::move(policy);
}

// The site is stored as a bare pointer, so pass a string literal or something else that lives as
// long as the runtime. It is written after the lock is won, so it names a holder and not a waiter.
void TunnelRuntime::takeLock(const char* site) {
  mu_.lock();
  lockSite_.store(site);
}

// On false the lock is not held, the recorded site is unchanged, and the caller must not unlock.
bool TunnelRuntime::lockWithin(const base::Context& ctx, base::Duration limit, const char* site) {
  if (!mu_.lockWithin(ctx, limit, clock_)) return false;
  lockSite_.store(site);
  return true;
}

// The site stays recorded after unlocking, so this names the latest recorded holder, who may
// already be gone.
std::string TunnelRuntime::lastLockSite() const {
  const char* s = lockSite_.load();
  return s ? s : "none";
}

// Needs cancelMu_ alone, so Start and Stop can signal the monitor before they queue for mu_.
// cancel_ stays set; cancelLocked is what clears it.
void TunnelRuntime::cancelMonitor() {
  std::lock_guard l(cancelMu_);
  if (cancel_) cancel_();
}

void TunnelRuntime::cancelLocked() {
  networkOffline_ = false;
  base::CancelFunc c;
  {
    std::lock_guard l(cancelMu_);
    // The function is taken out under the lock and called after it is released. Clearing cancel_
    // explicitly matters because an empty cancel_ is read elsewhere as "no monitor".
    c = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (c) c();
}

void TunnelRuntime::resetSessionLocked() {
  cancelLocked();
  request_ = {};
  // The new number makes adapterHealth drop the verdict and any pending check of the previous
  // session.
  session_++;
  lastPayloadAt_ = {};
  stall_ = {};
  dataPlaneStopped_ = false;
  dataPlaneStopPending_ = false;
}

// Holds mu_ from the reset to the cache refresh. startLocked undoes nothing when it fails, so this
// method does the teardown and returns both errors in a startupCleanupFailure.
std::pair<engine::Status, base::Error> TunnelRuntime::Start(const base::Context& ctx, const engine::StartRequest& req) {
  cancelMonitor();
  takeLock("start");
  resetSessionLocked();
  lastProbeOK_ = {};
  wakeProbePending_ = false;
  // backup_ survives a stop made for a recovery reason. While it is set, a start keeps the wake
  // state, takes its recovery status from the backup and starts no monitor.
  if (!backup_) wake_->reset();

  auto [status, err] = startLocked(ctx, req);
  if (err) {
    if (hooks_.cleanupObserver) hooks_.cleanupObserver();
    // Built on Background because ctx may be the very thing that ended the start; the cleanup gets
    // its own full limit.
    auto [stop_ctx, cancel] = base::WithTimeout(base::Background(), opts_.limits.data_plane_stop, &clock_);
    auto [st, stats, stop_err] = stopDataPlaneLocked(stop_ctx, kReasonStartupFailed);
    cancel();
    status = kStatusFailed;
    err = base::errors::Make<startupCleanupFailure>(err, stop_err);
  } else if (status == kStatusConnected) {
    // Stored only once connected, so a failed start leaves no session behind for sessionOwnership
    // to report.
    request_ = req;
    (void)sampleDownlinkLocked();
    recoveryElapsed_ = base::Duration::zero();
    guardUncertain_ = 0;
    if (backup_) {
      recovery_ = backup_->status;
      recovery_.recoverySwitchReady = false;
      recovery_.recoveryResult.clear();
    } else {
      // The generation outlives the reset of the other fields: after 4, a fresh session starts
      // with 5 and a blank status.
      const uint64_t generation = recovery_.recoveryGeneration + 1;
      recovery_ = {};
      recovery_.recoveryGeneration = generation;
    }
    recovery_.recoveryNodeId = req.NodeID;
    if (!backup_) startMonitorLocked();
  }
  // The stop hook serves a single start; dropping it keeps a later start from obeying an old
  // request.
  hooks_.startupStopRequested = nullptr;
  // Done before unlocking, so a reader that cannot get mu_ afterwards finds this result in the
  // cache.
  refreshStatusCacheLocked();
  mu_.unlock();
  return {status, err};
}

bool TunnelRuntime::stopCheckLocked() { return hooks_.startupStopRequested && hooks_.startupStopRequested(); }

// Order is strict policy, engine, adapter, connected policy, with a client stop looked for between
// the steps. It returns at the first failure and leaves what is already running for Start to tear
// down.
std::pair<engine::Status, base::Error> TunnelRuntime::startLocked(const base::Context& ctx,
                                                                  const engine::StartRequest& req) {
  auto stopped = [this]() -> std::pair<engine::Status, base::Error> { return {kStatusFailed, ErrStartupStoppedByClient}; };
  startupNodeID_ = req.NodeID;
  if (stopCheckLocked()) return stopped();
  const std::vector<std::string> hosts = policyHostsLocked(req.ConfigJSON);

  if (policy_) {
    recordStartupLocked("policy_strict", "start");
    // The strict policy goes in before the engine starts, and it is given the server hosts from
    // this request along with the configured bypass hosts.
    if (base::Error e = policy_(ctx, killSwitch_, "strict", allowLAN_, hosts)) {
      recordStartupLocked("policy_strict", "failed");
      return {kStatusFailed, base::errors::Errorf("tunnel_start/policy_strict: {}", e)};
    }
    recordStartupLocked("policy_strict", "success");
  }

  if (stopCheckLocked()) return stopped();
  recordStartupLocked("engine", "start");
  auto [status, err] = engine_->Start(ctx, req);
  if (err) {
    recordStartupLocked("engine", "failed");
    return {status.empty() ? kStatusFailed : status, base::errors::Errorf("tunnel_start/engine: {}", err)};
  }
  recordStartupLocked("engine", "success");

  if (stopCheckLocked()) return stopped();
  recordStartupLocked("adapter", "start");
  std::shared_ptr<resultSlot> early;
  // With the kill switch on, the connected policy is applied while the adapter is still finishing
  // its start; with it off, it waits until the adapter has returned.
  const bool earlyPolicy = policy_ && killSwitch_;
  network::StartOptions opts;
  opts.endpoint = {kProxyHost, kProxyPort};
  opts.bypass_hosts = proxyCoreServerHosts(req.ConfigJSON);
  opts.allow_lan = allowLAN_;
  opts.kill_switch = killSwitch_;
  // Captures locals by reference, so the adapter may call it only until its Start returns. During
  // a recovery the adapter's stages are not recorded.
  opts.observe = [&](std::string_view stage, std::string_view word) {
    if (!recovery_.recovering) recordStartupLocked(stage, word);
    // A set early slot blocks a second launch if the same stage is reported again.
    if (!earlyPolicy || early || stage != "adapter_process" || word != "complete") return;
    early = std::make_shared<resultSlot>();
    recordStartupLocked("policy_connected", "start");
    // Takes its own copies of ctx, hosts and the LAN setting. policy_ is read through this, which
    // holds because mu_ is kept until the result is collected.
    auto run = [this, slot = early, ctx, hosts, lan = allowLAN_] {
      slot->err = policy_(ctx, true, "connected", lan, hosts);
      slot->done.Fire();
    };
    // A closed task group refuses the work, so it runs inline; otherwise done would not fire and
    // collectEarly would wait for ever.
    if (!tasks_.Go(run)) run();
  };
  base::Error adapterErr = adapter_->Start(ctx, opts);
  auto collectEarly = [&]() -> base::Error {
    early->done.Wait();
    recordStartupLocked("policy_connected", early->err ? "failed" : "success");
    return early->err;
  };
  if (adapterErr) {
    // The adapter's error is the one returned, but the task must still be waited for, since it
    // uses policy_ under the lock this start holds.
    if (early) (void)collectEarly();
    recordStartupLocked("adapter", "failed");
    return {kStatusFailed, base::errors::Errorf("tunnel_start/adapter: {}", adapterErr)};
  }
  recordStartupLocked("adapter", "success");
  if (early) {
    if (base::Error e = collectEarly()) {
      return {kStatusFailed, base::errors::Errorf("tunnel_start/policy_connected: {}", e)};
    }
  }

  if (stopCheckLocked()) return stopped();
  // An early run has already applied the connected policy, so this covers just the starts without
  // one.
  if (policy_ && !early) {
    recordStartupLocked("policy_connected", "start");
    if (base::Error e = policy_(ctx, killSwitch_, "connected", allowLAN_, hosts)) {
      recordStartupLocked("policy_connected", "failed");
      return {kStatusFailed, base::errors::Errorf("tunnel_start/policy_connected: {}", e)};
    }
    recordStartupLocked("policy_connected", "success");
  }
  if (stopCheckLocked()) return stopped();
  // The status is the engine's own, and Start opens a session only if it equals kStatusConnected.
  return {status, {}};
}

std::pair<engine::StopResult, base::Error> TunnelRuntime::Stop(const base::Context& ctx, const engine::StopRequest& req) {
  cancelMonitor();
  // Read before takeLock overwrites it, so the wait time is logged beside the holder that may have
  // caused it.
  const std::string lastSite = lastLockSite();
  const base::Time waitFrom = clock_.Now();
  takeLock("stop");
  recordStopTimingFields("runtime_lock_wait", clock_.Since(waitFrom), {}, {{"last_lock_site", lastSite}});
  resetSessionLocked();
  probeRequested_.clear();
  // A stop that belongs to a recovery keeps the backup for the start that follows; other reasons
  // drop it.
  if (!isRecoveryStopReason(req.Reason)) backup_.reset();
  // Clearing recovering before the teardown also sends its steps to the startup records and lets
  // the cache show the engine's real status.
  if (recovery_.recovering) {
    recovery_.recoveryResult = "cancelled";
    recovery_.recovering = false;
    recovery_.recoverySwitchReady = false;
  }
  // Totals are read while the engine and adapter are still up; the figures from the teardown are
  // ignored.
  const engine::TrafficStats stats = Stats(ctx);
  auto [status, ignored, err] = stopDataPlaneLocked(ctx, req.Reason);
  refreshStatusCacheLocked();
  mu_.unlock();
  return {{status, stats}, err};
}

// Stops the adapter, then the engine, and restores the policy, going on past failures so that one
// stuck part does not leave the others running. The errors come back joined, each tagged with its
// phase.
std::tuple<engine::Status, engine::TrafficStats, base::Error> TunnelRuntime::stopDataPlaneLocked(
    const base::Context& ctx, std::string_view reason) {
  if (isUserStopReason(reason) || (hooks_.terminalStopRequested && hooks_.terminalStopRequested())) {
    killSwitch_ = false;
  }
  // An already ended ctx would leave no time to clean up, so its cancellation is detached. A live
  // ctx is kept and can still cut the adapter and engine stops short.
  const base::Context base_ctx = ctx.Err() ? base::WithoutCancel(ctx) : ctx;
  auto [limited, cancel] = base::WithTimeout(base_ctx, opts_.limits.data_plane_stop, &clock_);
  const base::Context stop_ctx = stopTimingContext(limited);
  const std::vector<std::string> hosts = policyHostsLocked(request_.ConfigJSON);

  // The restore's own limit ignores the stop context's cancellation.
  auto [restore_ctx, restore_cancel] =
      base::WithTimeout(base::WithoutCancel(stop_ctx), opts_.limits.data_plane_stop, &clock_);
  // Taken before both paths, so the stop timing covers the whole span. With the kill switch on, an
  // adapter stop of 2 s, an engine stop of 1 s and a restore of 1 s log 4 s, while phaseObserver
  // sees 1 s.
  const base::Time restoreFrom = clock_.Now();
  std::shared_ptr<resultSlot> restore;
  // With the kill switch off, the restore runs beside the two stops. With it on, the restore waits
  // until both have returned.
  if (policy_ && !killSwitch_) {
    recordStartupLocked("policy_cleanup", "start");
    restore = std::make_shared<resultSlot>();
    auto run = [this, slot = restore, rctx = restore_ctx, hosts, lan = allowLAN_] {
      // A throwaway flag: the task must not write killSwitch_, which is already false on this
      // path.
      bool ks = false;
      slot->err = restorePolicy(rctx, hosts, ks, lan);
      slot->done.Fire();
    };
    if (!tasks_.Go(run)) run();
  }

  recordStartupLocked("adapter_stop", "start");
  base::Error adapterErr = adapter_->Stop(stop_ctx);
  recordStartupLocked("adapter_stop", adapterErr ? "failed" : "complete");
  adapterErr = tunnelStopPhaseError(stop_ctx, "adapter_restore", adapterErr);

  recordStartupLocked("engine_stop", "start");
  const base::Time engineFrom = clock_.Now();
  auto [res, engineErr] = engine_->Stop(stop_ctx, {std::string(reason)});
  recordStopTimingFields("engine_stop", clock_.Since(engineFrom), engineErr, {});
  recordStartupLocked("engine_stop", engineErr ? "failed" : "complete");
  engineErr = tunnelStopPhaseError(stop_ctx, "engine_stop", engineErr);

  base::Error policyErr;
  bool policyRan = false;
  if (restore) {
    restore->done.Wait();
    policyErr = restore->err;
    policyRan = true;
  } else if (policy_) {
    recordStartupLocked("policy_cleanup", "start");
    bool ks = killSwitch_;
    policyErr = restorePolicy(restore_ctx, hosts, ks, allowLAN_);
    // Written back because restorePolicy may have cleared it after a disable request, and later
    // policy calls must follow that.
    killSwitch_ = ks;
    policyRan = true;
  }
  if (policyRan) {
    recordStopTimingFields("policy_cleanup", clock_.Since(restoreFrom), policyErr, {});
    recordStartupLocked("policy_cleanup", policyErr ? "failed" : "complete");
    policyErr = tunnelStopPhaseError(restore_ctx, "firewall_restore", policyErr);
  }
  restore_cancel();
  cancel();
  return {res.Status, res.Stats, base::errors::Join(adapterErr, engineErr, policyErr)};
}

// Needs policy_ to be set, which both callers check. With 3 tries it makes up to three calls with
// two pauses. If the disable counter moves from 4 to 5 during the first failed try, the second
// call already goes out with the kill switch off.
base::Error TunnelRuntime::restorePolicy(const base::Context& ctx, const std::vector<std::string>& hosts,
                                         bool& kill_switch, std::optional<bool> allow_lan) {
  auto disables = [this]() -> int64_t {
    return opts_.kill_switch_disable_requests ? opts_.kill_switch_disable_requests() : 0;
  };
  const int64_t at_start = disables();
  base::Error last;
  for (int attempt = 0; attempt < opts_.limits.restore_tries; ++attempt) {
    // If the pause is cut short, the caller gets the policy's last error and not the context's.
    if (attempt > 0 && clock_.Sleep(ctx, opts_.limits.restore_retry)) return last;
    if (kill_switch && disables() != at_start) kill_switch = false;
    last = policy_(ctx, kill_switch, "strict", allow_lan, hosts);
    if (!last) return {};
  }
  return last;
}

// Adds engine and adapter counts, so 100 and 50 bytes sent give 150. It takes no lock, which lets
// Stop call it while holding mu_.
engine::TrafficStats TunnelRuntime::Stats(const base::Context& ctx) {
  engine::TrafficStats s = engine_->Stats(ctx);
  const network::TrafficStats a = adapter_->Stats(ctx);
  s.BytesSent += a.bytes_sent;
  s.BytesRecv += a.bytes_recv;
  return s;
}

std::string TunnelRuntime::Version(const base::Context& ctx) { return engine_->Version(ctx); }

// More than a read: a lost tunnel found here can be torn down before the call returns. During a
// recovery it answers connecting without asking the engine.
engine::StatusSnapshot TunnelRuntime::statusLocked(const base::Context& ctx, std::optional<base::Signal>* started) {
  if (recovery_.recovering) return {kStatusConnecting, ""};
  engine::StatusSnapshot snap = engine_->Status(ctx);
  if (hooks_.healthCleanupClaim && (snap.Status == kStatusFailed || snap.Status == kStatusDisconnected)) {
    return cleanupUnexpectedLossLocked(
        base::errors::New(snap.Error.empty() ? "service tunnel is no longer connected" : snap.Error));
  }
  if (snap.Status == kStatusConnected) {
    if (base::Error herr = adapterHealth(ctx, started)) {
      bool monitored = false;
      {
        std::lock_guard l(cancelMu_);
        monitored = static_cast<bool>(cancel_);
      }
      // Without a monitor this reader has to clean up itself. With one, the loss is left as a
      // probe request and the reader just reports failure.
      if (!monitored) return cleanupUnexpectedLossLocked(herr);
      probeRequested_ = "tunnel_lost";
      return {kStatusFailed, herr.Message()};
    }
  }
  return snap;
}

// The claim hook decides who cleans up; if it refuses, the engine's present status is returned and
// nothing is touched. A missing hook counts as a granted claim.
engine::StatusSnapshot TunnelRuntime::cleanupUnexpectedLossLocked(const base::Error& loss) {
  if (hooks_.healthCleanupClaim && !hooks_.healthCleanupClaim()) return engine_->Status(base::Background());
  auto [stop_ctx, cancel] = base::WithTimeout(base::Background(), opts_.limits.data_plane_stop, &clock_);
  auto [st, stats, stopErr] = stopDataPlaneLocked(stop_ctx, kReasonHealthFailed);
  cancel();
  // The session ends with its data plane: a monitor left behind would watch nothing, and a
  // session still held would refuse every new start.
  cancelLocked();
  request_ = {};
  stall_ = {};
  probeRequested_.clear();
  if (hooks_.healthCleanupComplete) hooks_.healthCleanupComplete(loss, stopErr);
  // A failed teardown reports disconnecting and not failed, since parts of the data plane may
  // still be up.
  if (stopErr) return {kStatusDisconnecting, base::errors::Join(loss, stopErr).Message()};
  return {kStatusFailed, loss.Message()};
}

// The observer captures this, so the context must not be used after the runtime is gone.
base::Context TunnelRuntime::stopTimingContext(const base::Context& ctx) {
  return network::WithStopTimingObserver(ctx, [this](std::string_view stage, base::Duration d, const base::Error& err) {
    recordStopTimingFields(stage, d, err, {});
  });
}

// Returns the latest verdict and starts a new check if none is pending or fresh. A caller that
// passes started gets the signal and does not wait; otherwise the wait is bounded by health_wait.
// When that runs out, the earlier verdict stands, which is "no error" in a new session.
base::Error TunnelRuntime::adapterHealth(const base::Context& ctx, std::optional<base::Signal>* started) {
  std::optional<base::Signal> mine;
  // Run here, outside health_.mu, when the task group is already closed (the runtime ends).
  std::function<void()> inlineCheck;
  {
    std::lock_guard l(health_.mu);
    if (health_.session != session_ || health_.adapter != adapter_.get()) {
      health_.session = session_;
      health_.adapter = adapter_.get();
      health_.err = {};
      health_.pending.reset();
      health_.checkedAt.reset();
    }
    // Status readers come many times a second; one check per wait serves them all.
    const bool fresh = health_.checkedAt && clock_.Since(*health_.checkedAt) < opts_.limits.health_wait;
    if (!health_.pending && !fresh) {
      base::Signal s;
      health_.pending = s;
      mine = s;
      // The result serves other readers too, so the check ignores the cancellation of the reader
      // that started it and runs under its own limit.
      auto check = [this, s, cctx = base::WithoutCancel(ctx)] {
        auto [c, cancel] = base::WithTimeout(cctx, opts_.limits.health_check, &clock_);
        base::Error err = adapter_->Health(c);
        cancel();
        {
          std::lock_guard hl(health_.mu);
          // Drops late results: a check from session 7 that ends after session 8 cleared or
          // replaced pending no longer matches, so its error cannot be charged to the new session.
          if (health_.pending && *health_.pending == s) {
            health_.err = err;
            health_.pending.reset();
            health_.checkedAt = clock_.Now();
          }
        }
        // Fired even for a dropped result, so its waiter is released, and after health_.mu is
        // free, so that waiter can read the verdict at once.
        s.Fire();
      };
      if (!tasks_.Go(check)) inlineCheck = std::move(check);
    }
  }
  if (inlineCheck) inlineCheck();
  // A check that has already finished, as an inline one has, is not handed out: its verdict is
  // ready to read below.
  if (mine && started != nullptr && !mine->Fired()) {
    *started = mine;
  } else if (mine) {
    (void)waitSignal(*mine, ctx, opts_.limits.health_wait, clock_);
  }
  std::lock_guard l(health_.mu);
  return health_.err;
}

// Unlike cleanupUnexpectedLossLocked, this leaves request_ and cancel_ as they are; it ends the
// data plane but not the session record.
void TunnelRuntime::cleanupTerminalLocked(std::string_view reason) {
  if (hooks_.terminalCleanupClaim && !hooks_.terminalCleanupClaim(reason)) return;
  auto [stop_ctx, cancel] = base::WithTimeout(base::Background(), opts_.limits.data_plane_stop, &clock_);
  auto [st, stats, stopErr] = stopDataPlaneLocked(stop_ctx, reason);
  cancel();
  if (hooks_.terminalCleanupComplete) hooks_.terminalCleanupComplete(stopErr);
}

// Asks the engine directly and skips the adapter check, so refreshing cannot set off a cleanup.
// Both values are built before cacheMu_ is taken, which keeps that lock short.
void TunnelRuntime::refreshStatusCacheLocked() {
  engine::StatusSnapshot snap =
      recovery_.recovering ? engine::StatusSnapshot{kStatusConnecting, ""} : engine_->Status(base::Background());
  ipc::StatusResult rec = recoveryStatusLocked();
  std::lock_guard l(cacheMu_);
  lastStatus_ = std::move(snap);
  lastStatusKnown_ = true;
  lastRecovery_ = std::move(rec);
  lastRecoveryOK_ = true;
}

// Makes at most two reads. The first may start a health check, which is awaited with mu_ released;
// if it finds an error, the second read takes mu_ again and lets statusLocked act on it. False
// means even the first read could not get the lock.
bool TunnelRuntime::freshStatus(const base::Context& ctx, engine::StatusSnapshot& snap, ipc::StatusResult* rec) {
  std::optional<base::Signal> started;
  for (int round = 0;; ++round) {
    // A second read that cannot have the lock leaves the first one's answer.
    if (!lockWithin(ctx, opts_.limits.status_lock_wait, "status")) return round > 0;
    snap = statusLocked(ctx, round == 0 ? &started : nullptr);
    if (rec) *rec = recoveryStatusLocked();
    {
      std::lock_guard l(cacheMu_);
      lastStatus_ = snap;
      lastStatusKnown_ = true;
      if (rec) {
        lastRecovery_ = *rec;
        lastRecoveryOK_ = true;
      }
    }
    mu_.unlock();
    if (round > 0 || !started) return true;
    // The check this read started, waited for without the main lock.
    if (!waitSignal(*started, ctx, opts_.limits.health_wait, clock_)) return true;
    std::lock_guard l(health_.mu);
    if (!health_.err) return true;  // healthy, as answered
  }
}

engine::StatusSnapshot TunnelRuntime::Status(const base::Context& ctx) {
  engine::StatusSnapshot snap;
  if (freshStatus(ctx, snap, nullptr)) return snap;
  std::lock_guard l(cacheMu_);
  if (lastStatusKnown_) return lastStatus_;
  // Nothing has been cached yet and the lock is busy, so connecting is the answer.
  return {kStatusConnecting, ""};
}

std::tuple<engine::Status, std::string, ipc::StatusResult> TunnelRuntime::statusAndRecovery(const base::Context& ctx) {
  engine::StatusSnapshot snap;
  ipc::StatusResult rec;
  if (freshStatus(ctx, snap, &rec)) return {snap.Status, snap.Error, rec};
  std::lock_guard l(cacheMu_);
  snap = lastStatusKnown_ ? lastStatus_ : engine::StatusSnapshot{kStatusConnecting, ""};
  return {snap.Status, snap.Error, lastRecoveryOK_ ? lastRecovery_ : ipc::StatusResult{}};
}

// An empty result means the lock was busy, not that there is no recovery. The site is stored by
// hand because takeLock would block.
std::optional<ipc::StatusResult> TunnelRuntime::tryRecoveryStatus() {
  if (!mu_.try_lock()) return std::nullopt;
  lockSite_.store("recovery_status");
  ipc::StatusResult rec = recoveryStatusLocked();
  mu_.unlock();
  return rec;
}

SessionOwnership TunnelRuntime::sessionOwnership() {
  // A busy lock means a start, stop or other change may be under way, so the session is reported
  // as owned to keep callers from treating it as free.
  if (!mu_.try_lock()) return {true, false};
  SessionOwnership o{holdsRequest(request_), backup_.has_value()};
  mu_.unlock();
  return o;
}

SessionOwnership TunnelRuntime::sessionOwnershipWithin(const base::Context& ctx, base::Duration limit) {
  // Locks mu_ directly, so this brief look does not replace the recorded lock site.
  if (!mu_.lockWithin(ctx, limit, clock_)) return {true, false};
  SessionOwnership o{holdsRequest(request_), backup_.has_value()};
  mu_.unlock();
  return o;
}

bool TunnelRuntime::holdsSessionOrBusy() { return sessionOwnership().owns_session; }

bool TunnelRuntime::recoveringOrBusy() {
  // Busy counts as recovering, for the same caution as in sessionOwnership.
  if (!mu_.try_lock()) return true;
  const bool r = backup_.has_value() || recovery_.recovering;
  mu_.unlock();
  return r;
}

// Stores settings without calling the policy; they take effect the next time a start or stop
// applies it. Absent probe_targets leave both the targets and the probe as they were.
void TunnelRuntime::ConfigureRecovery(bool keep_connected, std::optional<bool> allow_lan, bool kill_switch,
                                      std::optional<std::vector<std::string>> probe_targets) {
  takeLock("configure_recovery");
  enabled_ = keep_connected;
  allowLAN_ = allow_lan;
  killSwitch_ = kill_switch;
  if (probe_targets) {
    probeTargets_ = *probe_targets;
    // The factory from the options comes first, then a fixed probe from the options, which is left
    // alone; the built-in probe is used when neither exists.
    if (opts_.recovery_probe) {
      probe_ = opts_.recovery_probe(probeTargets_);
    } else if (!opts_.probe) {
      probe_ = NewRecoveryProbe(probeTargets_);
    }
  }
  mu_.unlock();
}

void TunnelRuntime::ConfigureBypassHosts(const std::vector<std::string>& hosts) {
  takeLock("bypass_hosts");
  bypassHosts_ = hosts;
  mu_.unlock();
}

// Replaces the whole hook set, so a hook left out is switched off, whereas an empty probe keeps
// the current one.
void TunnelRuntime::ConfigureAttempt(bool auto_select, AttemptHooks hooks,
                                     std::function<bool(const base::Context&)> probe) {
  takeLock("start_config");
  autoSelect_ = auto_select;
  hooks_ = std::move(hooks);
  if (probe) probe_ = std::move(probe);
  mu_.unlock();
}

// Configured hosts come first, then the servers from the config. Repeats across the two lists
// stay: [A] with servers [A, B] gives [A, A, B].
std::vector<std::string> TunnelRuntime::policyHostsLocked(std::string_view config_json) {
  std::vector<std::string> hosts = bypassHosts_;
  for (auto& h : proxyCoreServerHosts(config_json)) hosts.push_back(std::move(h));
  return hosts;
}

std::vector<std::string> TunnelRuntime::PolicyBypassHosts() {
  takeLock("bypass_hosts");
  auto hosts = policyHostsLocked(request_.ConfigJSON);
  mu_.unlock();
  return hosts;
}

// Reporting is an optional ability of the engine, so an engine without it also gives an empty
// string.
std::string TunnelRuntime::CoreFailure() {
  auto* r = dynamic_cast<engine::coreFailureReporter*>(engine_.get());
  return r ? r->CoreFailure() : std::string();
}

std::optional<engine::RoutingExecution> TunnelRuntime::RoutingState(const base::Context& ctx) {
  auto* r = dynamic_cast<engine::routingExecutionReporter*>(engine_.get());
  if (!r) return std::nullopt;
  return r->RoutingState(ctx);
}

void TunnelRuntime::recordRecoveryLocked(std::string_view step, std::string_view result) {
  ipc::RecoveryDiagnostic d;
  d.at = clock_.Now().UTC();
  d.nodeId = recovery_.recoveryNodeId;
  d.trigger = recovery_.recoveryTrigger;
  d.attempt = recovery_.recoveryAttempt;
  d.step = std::string(step);
  d.result = std::string(result);
  // The sink sees the record first because the journal call moves it away.
  if (opts_.diagnostic_sink) opts_.diagnostic_sink(d);
  appendJournal(journal_, std::move(d));
}

// "start" stamps the phase and the next other word closes it: a start at 10.0 s and a "complete"
// at 12.5 s report 2.5 s to phaseObserver. A word with no open start reports no time. During a
// recovery the entry goes to the recovery journal.
void TunnelRuntime::recordStartupLocked(std::string_view phase, std::string_view result) {
  const base::Time now = clock_.Now();
  if (result == "start") {
    phaseStarted_[std::string(phase)] = now;
  } else if (auto it = phaseStarted_.find(phase); it != phaseStarted_.end()) {
    const base::Duration elapsed = now.Sub(it->second);
    phaseStarted_.erase(it);
    if (hooks_.phaseObserver) hooks_.phaseObserver(phase, elapsed);
  }
  if (recovery_.recovering) {
    recordRecoveryLocked(phase, result);
    return;
  }
  if (!opts_.diagnostic_sink) return;
  ipc::RecoveryDiagnostic d;
  d.at = now.UTC();
  // The node is named just on failures, where it tells which one the start was trying.
  if (result == "failed") d.nodeId = startupNodeID_;
  d.step = std::string(phase);
  d.result = std::string(result);
  opts_.diagnostic_sink(d);
}

// Reads no state guarded by mu_, so timing observers can call it from inside a stop. A set
// stop_timing_sink replaces the diagnostics recorder; they do not both get the record.
void TunnelRuntime::recordStopTimingFields(std::string_view stage, base::Duration elapsed, const base::Error& err,
                                           const nlohmann::json::object_t& extra) const {
  auto rec = stopTimingRecord(stage, elapsed, err, extra);
  if (!rec) return;
  if (opts_.stop_timing_sink) {
    opts_.stop_timing_sink(*rec);
  } else if (opts_.diagnostics) {
    (void)opts_.diagnostics->Record(*rec);
  }
}

std::vector<ipc::RecoveryDiagnostic> TunnelRuntime::journalForTest() {
  std::lock_guard l(mu_);
  return journal_;
}

uint64_t TunnelRuntime::sessionForTest() {
  std::lock_guard l(mu_);
  return session_;
}

bool TunnelRuntime::monitorRunningForTest() {
  std::lock_guard l(cancelMu_);
  return static_cast<bool>(cancel_);
}

bool TunnelRuntime::killSwitchForTest() {
  std::lock_guard l(mu_);
  return killSwitch_;
}

void TunnelRuntime::setRecoveryForTest(bool backup, bool recovering) {
  std::lock_guard l(mu_);
  if (backup) {
    backup_ = recoveryBackup{};
    // Copied before recovering is changed below, so the backup keeps the earlier flag.
    backup_->status = recovery_;
  } else {
    backup_.reset();
  }
  recovery_.recovering = recovering;
}

// The lock stays held until the returned function is called, which must happen exactly once.
std::function<void()> TunnelRuntime::lockFor(const char* site) {
  takeLock(site);
  return [this] { mu_.unlock(); };
}

void TunnelRuntime::setKillSwitchLocked(bool on) { killSwitch_ = on; }

// Stops the adapter alone, leaving engine and policy as they are; the caller must hold mu_, for
// example through lockFor.
base::Error TunnelRuntime::stopAdapterLocked(const base::Context& ctx) { return adapter_->Stop(ctx); }

std::function<void()> TunnelRuntime::holdLockForTest(const char* site) {
  takeLock(site);
  return [this] { mu_.unlock(); };
}

}  // namespace ormel::service
