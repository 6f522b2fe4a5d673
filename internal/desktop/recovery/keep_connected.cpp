/*
 * Turns the service's polled statuses into the desktop's own record of a recovery.
 * GetRecoveryStatus fetches a status, passes it to observeRecoveryNow, then builds the front end's
 * answer from that status, the record and the ladder. observeRecoveryNow decides under mu_ and
 * acts only after releasing it, in tasks or, for an inline call, partly in place. The stall
 * episode is the one time stallSince_: markStallDetected opens it, a counted recovery or
 * clearStallEpisode zeroes it, and its start also serves as the episode's identity.
 */
#include "internal/desktop/recovery/keep_connected.h"

#include "internal/app/access_policy.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/app.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/recovery_switch.h"

namespace ormel::desktop::recovery {

using connection::ActiveConnection;
using Fields = nlohmann::json::object_t;

namespace {

// A fixed offset of 28,800 seconds, so the day turns at 16:00 UTC whatever the machine's own time
// zone.
constexpr int32_t kUTC8 = 8 * 3600;

}  // namespace

void to_json(base::OrderedJson& j, const LadderStatusOutput& o) {
  base::ObjectWriter w;
  w.Set("level", o.level);
  if (o.nextRetrySeconds != 0) w.Set("nextRetrySeconds", o.nextRetrySeconds);
  j = w.Take();
}

void to_json(base::OrderedJson& j, const RecoveryStatusOutput& o) {
  base::ObjectWriter w;
  w.Set("userDisconnected", o.userDisconnected)
      .Set("killSwitchBlocking", o.killSwitchBlocking)
      .Set("trafficExceeded", o.trafficExceeded)
      .Set("serviceUnavailable", o.serviceUnavailable)
      .Set("recovering", o.recovering)
      .Set("stabilityHintVisible", o.stabilityHintVisible)
      .Set("failed", o.failed)
      .SetOmitEmpty("switchedNodeId", o.switchedNodeId);
  if (o.blockedSwitchPrompt) w.Set("blockedSwitchPrompt", true);
  if (o.ladder) w.Set("ladder", base::OrderedJson(*o.ladder));
  j = w.Take();
}

// The first ten characters of the RFC 3339 text are the date; 17:30 UTC is 01:30 at +8 and so
// yields the next day's date.
std::string singaporeDay(base::Time t) { return base::FormatRFC3339(t.In(kUTC8)).substr(0, 10); }

bool stabilityHintEligible(std::string_view product, bool freeUser, bool keepConnected, int count,
                           base::Time stableSince, base::Time now, std::string_view lastShownDay) {
  // One recovery is not enough, two are. A zero stableSince means not settled, and has to be
  // refused here because the subtraction below would measure from the zero time.
  if (product != "ormel" || !freeUser || !keepConnected || count <= 1 || stableSince.IsZero()) return false;
  if (now.Sub(stableSince) < kStabilityHintSettled) return false;
  return lastShownDay != singaporeDay(now);
}

KeepConnected::KeepConnected(App& app, connection::Core& core, Recovery& recovery)
    : app_(app), core_(core), recovery_(recovery), clock_(app.Clock()) {}

// The spawned tasks capture this and use mu_ and the record, so they have to end before the
// members are destroyed.
KeepConnected::~KeepConnected() { close(); }

void KeepConnected::close() { tasks_.Close(); }

void KeepConnected::spawn(std::function<void()> fn) { (void)tasks_.Go(std::move(fn)); }

// The local setting, the remote flag and the absence of a config block must all hold; unreadable
// settings or a missing app config count as off.
bool KeepConnected::keepConnectedConfigured() const {
  auto s = app_.loadDesktopSettings();
  if (!s || !s->KeepConnectedEnabled) return false;
  if (!app_.AppConfig() || !app_.AppConfig()->Flags().KeepConnectedEnabled) return false;
  return !app_.connectionBlockedByConfig();
}

bool KeepConnected::keepConnectedEnabled() const {
  return !core_.control().userDisconnected() && keepConnectedConfigured();
}

std::string KeepConnected::activityVariant() const {
  auto c = core_.live().current();
  return c && c->Category == app::kCategoryFreeShared ? "free_shared" : "independent";
}

void KeepConnected::recoveryActivity(const std::string& event, const std::string& trigger, const std::string& result,
                                     const std::string& variant) {
  if (!app_.Session().Current().IsLoggedIn) return;
  const api::ActivityRequest req = app_.activityRequest(event, trigger, result, variant);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRecoveryActivityLimit, &clock_);
  (void)app_.ConnectionAPI().ReportActivity(ctx, req);
  cancel();
}

void KeepConnected::postRecoveryActivity(std::string event, std::string trigger, std::string result,
                                         std::string variant) {
  // The task owns its strings, since recoveryActivity takes references and the caller may be gone
  // by then. GetRecoveryStatus calls this while holding mu_, which works because the sending
  // happens in the task.
  spawn([this, event = std::move(event), trigger = std::move(trigger), result = std::move(result),
         variant = std::move(variant)] { recoveryActivity(event, trigger, result, variant); });
}

// Polls repeat the same status, so results and switches are tied to a generation and handled once.
// Generation 5 seen recovering sets generation to 5; a later same_node result for 5 sets
// finishedGeneration to 5 and raises count, and polling that result again leaves count alone.
void KeepConnected::observeRecoveryNow(const ipc::StatusResult& st, bool inlineCall,
                                       std::optional<base::Time> episodeStart) {
  const std::optional<ActiveConnection> live = core_.live().current();
  // A status of another connect attempt must not change the record of the live one. Without a live
  // connection or an attempt id there is nothing to compare, and the status is taken.
  if (live && !st.attemptId.empty() && !core_.serviceStatusMatchesAttempt(st)) return;
  if (!episodeStart && st.stallConfirmed) core_.noteServiceStall(st);

  // Under mu_ the status is only judged. These flags carry the outcome past the block, because the
  // actions consult the core's control and may need mu_ again, which is not recursive.
  bool exhausted = false, teardown = false, startSwitch = false, report = false;
  {
    std::unique_lock lk(mu_);
    // Checked under the same lock as the changes below, so the episode cannot close in between.
    if (episodeStart && !episodeStart->Equal(stallSince_)) return;
    const base::Time now = clock_.Now();
    const bool settledNow = !st.recovering && st.status == ipc::StatusConnected;
    // One unsettled status restarts the settling minute: after a drop at 50 s the next settled
    // poll counts from zero again. With no recovery yet there is no time to keep, as the hint
    // needs earlier recoveries.
    if (!settledNow) {
      rec_.stableSince = {};
      rec_.hintVisible = false;
    } else if (rec_.stableSince.IsZero() && rec_.count > 0) {
      rec_.stableSince = now;
    }
    // Compared for inequality, so a lower number, as after a restarted counter, also counts as a
    // new generation.
    if (st.recovering && st.recoveryGeneration != rec_.generation) {
      rec_.generation = st.recoveryGeneration;
      rec_.stableSince = {};
      rec_.hintVisible = false;
      rec_.cancelled = false;
      app_.writeDiagnosticLog("keep_connected recovery started trigger=" + st.recoveryTrigger);
    }
    if (st.recoveryGeneration != 0 && st.recoveryGeneration != rec_.finishedGeneration &&
        !st.recoveryResult.empty()) {
      // Marked finished even if this generation was never seen recovering. If 4 was the last one
      // seen and 5 arrives already finished, 5 is neither counted nor reported, now or on later
      // polls.
      rec_.finishedGeneration = st.recoveryGeneration;
      if (rec_.generation == st.recoveryGeneration) {
        if (st.recoveryResult == "same_node" || st.recoveryResult == "switched") {
          ++rec_.count;
          rec_.stableSince = now;
          recordStabilityRecovered(lk, st.recoveryResult);
        }
        // After cancelDesktopRecovery a failure is still reported but no longer settled as
        // exhausted.
        exhausted = st.recoveryResult == "failed" && !rec_.cancelled;
        report = true;
      }
    }
    // switching bars a second switch while one runs, and switchingGeneration bars a repeat for the
    // same generation afterwards. Both are claimed under the lock, so of two concurrent polls only
    // one starts the switch.
    if (st.recoverySwitchReady && !rec_.switching && rec_.switchingGeneration != st.recoveryGeneration &&
        !rec_.cancelled) {
      rec_.switching = true;
      rec_.switchingGeneration = st.recoveryGeneration;
      startSwitch = true;
    }
    // Only a cancelled result with a cancelled "system" step asks for a teardown. No generation is
    // remembered for it, so it holds on each poll of such a status until the live-connection check
    // after the block stops it.
    if (st.status == ipc::StatusDisconnected && !st.recovering && st.recoveryResult == "cancelled" &&
        !rec_.switching) {
      for (const auto& d : st.recoveryDiagnostics) {
        if (d.step == "system" && d.result == "cancelled") teardown = true;
      }
    }
  }
  // The variant is read here, before the settling or the switch below can change the live
  // connection.
  if (report) postRecoveryActivity("keep_connected_recovery_result", st.recoveryTrigger, st.recoveryResult, activityVariant());
  if (exhausted) {
    // The status is captured by value, as the caller's may be gone when the task runs.
    spawn([this, st] { recovery_.finishExhaustedRecovery(st); });
  } else if (teardown && !core_.control().userDisconnected() && core_.live().current()) {
    if (inlineCall) {
      recovery_.finishServiceTeardown(st);
    } else {
      spawn([this, st] { recovery_.finishServiceTeardown(st); });
    }
  }
  if (startSwitch) {
    // Inline (from a stall's handling, already a task of its own): the switch runs here, so
    // the caller's next step sees its outcome.
    if (inlineCall) {
      (void)recovery_.recoverySwitch().recoverySwitch(false, st);
    } else {
      recovery_.recoverySwitch().startAutoSwitch(st);
    }
  }
}

RecoveryStatusOutput KeepConnected::GetRecoveryStatus(const base::Context& ctx) {
  RecoveryStatusOutput out;
  auto got = app_.IPC().GetStatus(ctx);
  // Without a status the record stays untouched, and a pending switched-node notice is kept for
  // the next poll that succeeds.
  if (!got) {
    out.serviceUnavailable = true;
    out.userDisconnected = core_.control().userDisconnected();
    out.killSwitchBlocking = core_.networkBlocking(ctx);
    return out;
  }
  const ipc::StatusResult& st = *got;
  // Applied before the answer is built, so a result or a switch brought by this very status
  // already shows in it.
  observeRecoveryNow(st, false, std::nullopt);

  const bool healthy = st.status == ipc::StatusConnected && !st.recovering;
  const RunSnapshot run = recovery_.ladder().snapshot();
  if (run.Active && run.Level != kLevelS3 && healthy && !st.stallConfirmed && core_.live().current() &&
      !core_.connectInProgress()) {
    std::lock_guard lk(mu_);
    // With an open episode or a running switch the ladder is left alone; recordStabilityRecovered
    // makes the same call when a result is counted. The returned method is not needed here.
    if (stallSince_.IsZero() && !rec_.switching) (void)recovery_.ladderConnectedMethod();
  }

  const base::Time now = clock_.Now();
  // These answers are gathered before mu_ is taken for the rest; blockedSwitchPromptVisible locks
  // mu_ itself and would deadlock below.
  std::optional<LadderStatusOutput> ladder = recovery_.ladderStatusOutput(now);
  const bool keep = keepConnectedEnabled();
  out.blockedSwitchPrompt = blockedSwitchPromptVisible();
  out.userDisconnected = core_.control().userDisconnected();
  // The firewall is asked only when the tunnel is not plainly up.
  out.killSwitchBlocking = (st.status != ipc::StatusConnected || st.recovering || st.recoveryResult == "failed") &&
                           core_.networkBlocking(ctx);
  out.trafficExceeded = core_.control().trafficExceeded();

  std::unique_lock lk(mu_);
  out.recovering = st.recovering || rec_.switching;
  out.failed = st.recoveryResult == "failed" && !rec_.cancelled;
  out.switchedNodeId = std::exchange(switchNoticeNode_, std::string());
  // While the ladder runs, the service's failure is not the final word: a failed status with a
  // ladder at S3 is answered as recovering, not failed, with level S3. After the user's own
  // disconnect the ladder is left out.
  if (ladder && !out.userDisconnected) {
    out.ladder = std::move(ladder);
    out.recovering = true;
    out.failed = false;
  }
  if (keep && !out.recovering && st.status == ipc::StatusConnected) {
    const std::string product = app_.Identity().Product;
    // Once visible, the hint stays without reading the file again until something clears
    // hintVisible; the stored day then keeps it from coming back on the same day.
    if (!rec_.hintVisible) {
      const std::filesystem::path path = std::filesystem::path(app_.DataDir()) / kStabilityHintFileName;
      const std::string last = base::ReadStateFile(path).value_or("");
      if (stabilityHintEligible(product, freeUser_, true, rec_.count, rec_.stableSince, now, last)) {
        base::Error werr = base::MkdirAll(app_.DataDir(), 0700);
        // The day is stored before the hint shows. If the directory or the file cannot be written,
        // the hint stays hidden and the next poll tries again, rather than showing repeatedly in
        // one day.
        if (!werr) werr = base::WriteStateFile(path, singaporeDay(now), 0600);
        if (!werr) {
          rec_.hintVisible = true;
          rec_.hintTapped = false;
          postRecoveryActivity("stability_hint_shown", "keep_connected", "", "");
        }
      }
    }
    // Tested again because the free-user flag can change while hintVisible is still set.
    out.stabilityHintVisible = rec_.hintVisible && freeUser_ && product == "ormel";
  }
  return out;
}

void KeepConnected::MarkStabilityHintTapped(const base::Context&) {
  bool post = false;
  {
    std::lock_guard lk(mu_);
    // Marked under the lock and sent after it, since the send is a backend call. A second tap, or
    // one after the hint has gone, sends nothing.
    if (rec_.hintVisible && !rec_.hintTapped) {
      rec_.hintTapped = true;
      post = true;
    }
  }
  if (post) recoveryActivity("stability_hint_tapped", "keep_connected", "", "");
}

void KeepConnected::cancelDesktopRecovery() {
  std::lock_guard lk(mu_);
  rec_.cancelled = true;
  rec_.hintVisible = false;
  rec_.stableSince = {};
  // Runs with mu_ held, so the cancel function must not lock mu_ itself.
  if (rec_.cancel) rec_.cancel();
}

// Adds n recoveries at once, so two switches in one call already reach the hint's minimum. During
// a recovery switch nothing is added, as that generation's own result raises count.
void KeepConnected::recordAutomaticSwitches(int n) {
  if (n <= 0 || !keepConnectedEnabled()) return;
  std::lock_guard lk(mu_);
  if (rec_.switching) return;
  rec_.count += n;
  rec_.stableSince = clock_.Now();
  rec_.hintVisible = false;
}

// The first caller opens the episode and gets true; later ones get false and leave the start and
// the records alone. A zero start means now.
bool KeepConnected::markStallDetected(const ActiveConnection& c, base::Time start) {
  {
    std::lock_guard lk(mu_);
    if (!stallSince_.IsZero()) return false;
    stallSince_ = start.IsZero() ? clock_.Now() : start;
  }
  const std::string network = recovery_.currentNetworkType();
  const int64_t since = connection::elapsedSeconds(c.StartedAt, clock_.Now());
  recovery_.recordStability("stall_confirmed", &c, Fields{{"network_type", network}, {"since_connect", since}});
  recovery_.trackStability("connection_stall_detected", &c,
                           {{"network_type", network},
                            {"mode", c.AutoPool.empty() ? "manual" : "auto"},
                            {"since_connect_s", since}});
  return true;
}

// The lock parameter only shows that the caller holds mu_; nothing is locked here. Without a
// ladder method, same_node is recorded as "same_tunnel" and switched as "auto_switch"; with one,
// same_node keeps its name and switched takes the ladder's.
void KeepConnected::recordStabilityRecovered(const std::unique_lock<std::mutex>& held, std::string_view result) {
  (void)held;
  std::string method = result == "switched" ? "auto_switch" : "same_tunnel";
  if (std::string ladder = recovery_.ladderConnectedMethod(); !ladder.empty()) {
    method = result == "same_node" ? "same_node" : ladder;
  }
  // Measured before the episode is closed on the next line; with no open episode the duration is
  // 0.
  const int64_t ms = stallSince_.IsZero() ? 0 : recoveryMs(clock_.Since(stallSince_));
  stallSince_ = {};
  const std::optional<ActiveConnection> c = core_.live().current();
  // The task holds its own copy of the connection and points into that, so a later change of the
  // live one does not reach the records.
  spawn([this, c, ms, method] {
    const ActiveConnection* conn = c ? &*c : nullptr;
    recovery_.recordStability("connection_recovered", conn, Fields{{"recovery_ms", ms}, {"method", method}});
    recovery_.trackStability("connection_recovered", conn, {{"recovery_ms", ms}, {"method", method}});
    recovery_.recordStability("reasserting_cleared", nullptr, std::nullopt);
  });
}

base::Time KeepConnected::stallStartedAt() {
  std::lock_guard lk(mu_);
  return stallSince_.IsZero() ? clock_.Now() : stallSince_;
}

// Pass the start of a real episode: a zero time would match the state with no episode open.
bool KeepConnected::stallEpisodeActive(base::Time start) {
  std::lock_guard lk(mu_);
  return stallSince_.Equal(start);
}

bool KeepConnected::stallEpisodeOpen() const {
  std::lock_guard lk(mu_);
  return !stallSince_.IsZero();
}

void KeepConnected::clearStallEpisode() {
  std::lock_guard lk(mu_);
  stallSince_ = {};
}

// Unreadable settings give false, so a teardown needs the kill switch known to be off.
bool KeepConnected::stallTeardownApplies(const ActiveConnection* c) const {
  if (!c || core_.control().userDisconnected()) return false;
  auto s = app_.loadDesktopSettings();
  return s && !s->KillSwitchEnabled;
}

bool KeepConnected::blockedSwitchPromptVisible() {
  const std::optional<ActiveConnection> c = core_.live().current();
  if (!c) return false;
  auto s = app_.loadDesktopSettings();
  if (!s || !s->KillSwitchEnabled || core_.networkUnavailable()) return false;
  bool recordShown = false;
  base::Time since;
  {
    std::lock_guard lk(mu_);
    since = stallSince_;
    if (since.IsZero() || clock_.Since(since) < kBlockedPromptAfter) return false;
    // Each episode is recorded once: polls at 29 s, 31 s and 33 s into a stall give false, true
    // with a record, and true without one.
    if (!since.Equal(blockedPromptSince_)) {
      blockedPromptSince_ = since;
      recordShown = true;
    }
  }
  if (recordShown) {
    recovery_.recordStability("blocked_switch_prompt_shown", &*c, Fields{{"stalled_ms", recoveryMs(clock_.Since(since))}});
  }
  return true;
}

void KeepConnected::setRecoveryFreeUser(bool free) {
  std::lock_guard lk(mu_);
  freeUser_ = free;
}

void KeepConnected::noteSwitchedNode(std::string nodeID) {
  std::lock_guard lk(mu_);
  switchNoticeNode_ = std::move(nodeID);
}

DesktopRecovery KeepConnected::record() const {
  std::lock_guard lk(mu_);
  return rec_;
}

base::Time KeepConnected::stallSince() const {
  std::lock_guard lk(mu_);
  return stallSince_;
}

}  // namespace ormel::desktop::recovery
