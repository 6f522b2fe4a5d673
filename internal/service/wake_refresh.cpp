// After a sleep of at least 60 s the proxy core may hold connections the server has long
// forgotten: the first online monitor tick restarts the engine in place (the adapter, routes
// and firewall stay as they are) and probes at once. Every decision becomes a "recovery"
// record of the service's diagnostics log.

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/service/diaglog/diaglog.h"
#include "internal/service/monitor.h"
#include "internal/service/runtime.h"

namespace ormel::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReasonWakeRefresh = "wake_refresh";
// "true" or "false"; anything larger is not a flag and reads as enabled.
constexpr int64_t kWakeFlagMaxBytes = 4096;

}  // namespace

// The state directory sits beside the log's own directory: a log at base/logs/x.log gives
// base/state/wake_refresh_enabled. An empty result means there is no flag file, so setting the
// flag holds for this process only and reading it gives enabled.
std::string defaultWakeFlagPath() {
  const std::string log = diaglog::DiagnosticLogPath();
  if (log.empty()) return {};
  return (fs::path(log).parent_path().parent_path() / "state" / "wake_refresh_enabled").string();
}

namespace {

std::string wakeFlagPath(const RuntimeOptions& opts) {
  return opts.wake_flag_path ? opts.wake_flag_path() : defaultWakeFlagPath();
}

}  // namespace

// Takes the lock itself, so the caller must not hold it. No value means enabled. The file is
// written after the unlock, so slow disk work does not hold up the monitor.
void TunnelRuntime::SetWakeRefreshEnabled(std::optional<bool> enabled) {
  const bool on = enabled.value_or(true);
  takeLock("wake_refresh_flag");
  wakeRefreshFlag_ = on;
  mu_.unlock();
  const std::string path = wakeFlagPath(opts_);
  if (path.empty()) return;
  // A file that cannot be written leaves the value above in force for this process.
  base::Error e = base::MkdirAll(fs::path(path).parent_path(), 0755);
  if (!e) e = base::WriteStateFile(path, on ? "true" : "false", 0644);
  if (!e) return;
  // Built by hand because recordWakeLocked reads request_ and needs the lock, which is already
  // released here.
  logging::Record rec;
  rec.Ts = clock_.Now().UTC();
  rec.Level = "warn";
  rec.Cat = "recovery";
  rec.Event = "wake_refresh_flag_save_failed";
  rec.Fields["error"] = e.Message();
  emitWakeRecord(rec);
}

// The first answer is cached, so later edits of the file go unnoticed until SetWakeRefreshEnabled
// or a new process. A missing, unreadable or oversized file counts as enabled. Only the exact
// trimmed text switches it off: " false\n" does, "False" does not.
bool TunnelRuntime::wakeRefreshEnabledLocked() {
  if (wakeRefreshFlag_) return *wakeRefreshFlag_;
  const std::string path = wakeFlagPath(opts_);
  bool on = true;
  if (!path.empty()) {
    auto content = base::ReadStateFile(path, {.max_bytes = kWakeFlagMaxBytes});
    on = !content || base::TrimSpace(*content) != "false";
  }
  wakeRefreshFlag_ = on;
  return on;
}

void TunnelRuntime::recordWakeLocked(std::string_view event, nlohmann::json::object_t fields) {
  logging::Record rec;
  rec.Ts = clock_.Now().UTC();
  rec.Level = "info";
  rec.Cat = "recovery";
  rec.Event = std::string(event);
  rec.NodeID = request_.NodeID;
  rec.Fields = std::move(fields);
  emitWakeRecord(rec);
}

// A sink replaces the diagnostics log instead of adding to it. The result of the write is dropped,
// so a failed record cannot change how a wake is handled.
void TunnelRuntime::emitWakeRecord(const logging::Record& rec) {
  if (opts_.wake_sink) {
    opts_.wake_sink(rec);
  } else if (opts_.diagnostics) {
    (void)opts_.diagnostics->Record(rec);
  }
}

namespace {

nlohmann::json::object_t wakeFields(const pendingWake& w, std::string_view reason) {
  nlohmann::json::object_t f;
  f["sleep_ms"] = base::DurationMillis(w.slept);
  f["source"] = w.source;
  // Records start as not refreshed; only the success path in handleWakeLocked flips this.
  f["refreshed"] = false;
  if (!reason.empty()) f["reason"] = std::string(reason);
  return f;
}

}  // namespace

// Runs on ticks without network. It edits the pending wake instead of taking it, so the refresh
// can still happen once the network is back. The records are written from a copy after change
// returns, outside the wake state's lock.
void TunnelRuntime::handleWakeOfflineLocked(base::Time now) {
  bool first = false;
  bool gaveUp = false;
  pendingWake seen;
  const bool pending = wake_->change([&](pendingWake& w) {
    // Set once, so the wait counts from the first offline tick. A new resume replaces the whole
    // wake and thereby restarts the wait and both records.
    if (w.at.IsZero()) w.at = now;
    if (!w.offline) {
      w.offline = true;
      first = true;
    }
    // Giving up only adds a record, and gaveUpAt keeps it from repeating on later ticks. The wake
    // stays pending.
    if (w.gaveUpAt.IsZero() && now.Sub(w.at) >= kWakeNetworkWait) {
      w.gaveUpAt = now;
      gaveUp = true;
    }
    seen = w;
  });
  if (!pending) return;
  if (first) recordWakeLocked("wake_refresh", wakeFields(seen, "no_network"));
  if (gaveUp) {
    auto f = wakeFields(seen, "network_wait_exceeded");
    f["wait_network_ms"] = base::DurationMillis(now.Sub(seen.at));
    recordWakeLocked("wake_refresh", std::move(f));
  }
}

// The first match wins, so a 59 s sleep reads short_sleep even when the user has also
// disconnected. The flag comes last, so its file is read only when nothing else prevents the
// refresh.
std::string TunnelRuntime::wakeSkipReasonLocked(const pendingWake& w) {
  if (w.slept < kWakeMinSleep) return "short_sleep";
  if (!holdsRequest(request_) || (hooks_.terminalStopRequested && hooks_.terminalStopRequested())) {
    return "user_disconnected";
  }
  // Recovery stops and starts the data plane itself, so a refresh must not restart the engine
  // underneath it. A used-up recovery budget counts as well.
  if (recovery_.recovering || dataPlaneStopped_ || dataPlaneStopPending_ || backup_ ||
      recoveryElapsed_ >= kRecoveryBudget) {
    return "recovery_in_flight";
  }
  if (!wakeRefreshEnabledLocked()) return "flag_disabled";
  return {};
}

// Returns whether a wake was handled and whether the engine was refreshed. Taking the wake first
// means it is decided once; a resume that arrives during the restart becomes a new pending wake.
std::pair<bool, bool> TunnelRuntime::handleWakeLocked(const base::Context& ctx) {
  const std::optional<pendingWake> w = wake_->take();
  if (!w) return {false, false};
  const base::Time now = clock_.Now();
  // A wake never seen offline has no start time and waited 0 ms. One first seen offline 41 s
  // before this tick reports 41000.
  const base::Duration waited = w->at.IsZero() ? base::Duration::zero() : now.Sub(w->at);
  if (std::string reason = wakeSkipReasonLocked(*w); !reason.empty()) {
    auto f = wakeFields(*w, reason);
    f["wait_network_ms"] = base::DurationMillis(waited);
    recordWakeLocked("wake_refresh", std::move(f));
    return {true, false};
  }

  const base::Time from = clock_.Now();
  // Stop and Start share this one limit, so a slow stop leaves less time for the start.
  auto [limited, cancel] = base::WithTimeout(ctx, kWakeRefreshLimit, &clock_);
  base::Error err = engine_->Stop(limited, {std::string(kReasonWakeRefresh)}).second;
  if (!err) {
    auto [status, startErr] = engine_->Start(limited, request_);
    err = startErr;
    // A start without an error still fails the refresh if the engine is not connected.
    if (!err && status != engine::kStatusConnected) {
      err = base::errors::Errorf("engine status after the refresh: {}", status);
    }
  }
  cancel();
  const base::Duration took = clock_.Since(from);
  // Stall readings taken before the restart say nothing about the new engine. They are cleared
  // after a failed refresh too.
  stall_.valid = false;
  stall_.idleSince = {};
  stall_.confirmedAt = {};
  stall_.failedAt = {};

  auto f = wakeFields(*w, "");
  f["wait_network_ms"] = base::DurationMillis(waited);
  f["refresh_ms"] = base::DurationMillis(took);
  // A restart that succeeds but overruns the limit also ends as refresh_failed, in that case
  // without an error field.
  if (!err && took <= kWakeRefreshLimit) {
    f["refreshed"] = true;
    recordWakeLocked("wake_refresh", std::move(f));
    // Arms noteWakeProbeLocked, so that the result of the coming probe is reported as the outcome
    // of this refresh.
    wakeProbePending_ = true;
    probeRequested_ = "wake_refresh";
    return {true, true};
  }
  if (err) f["error"] = err.Message();
  f["reason"] = "refresh_failed";
  recordWakeLocked("wake_refresh", std::move(f));
  // The engine may be down now, so a probe is still requested, but as a plain wake probe:
  // wakeProbePending_ stays unset and no wake_refresh_probe record follows.
  probeRequested_ = "wake";
  return {true, false};
}

// Probes that follow no refresh are ignored. Clearing the flag first limits each refresh to one
// result record.
void TunnelRuntime::noteWakeProbeLocked(bool passed) {
  if (!wakeProbePending_) return;
  wakeProbePending_ = false;
  nlohmann::json::object_t f;
  f["result"] = passed ? "passed" : "failed";
  recordWakeLocked("wake_refresh_probe", std::move(f));
}

}  // namespace ormel::service
