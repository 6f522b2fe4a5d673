/*
 * Keeps the user's wish to be connected or disconnected and decides which connect runs may begin.
 * A caller reads the current epoch and passes it to beginRun(); cancelRuns() raises the epoch, so
 * a run asked for before a disconnect is refused even if it begins later. The wish is held in
 * memory and in a marker file, so it outlasts the process. Background tasks share one context that
 * close() cancels, and the firewall answer is cached under a revision number. Where both locks are
 * held, autoMu_ is taken before controlMu_.
 */
#include "internal/desktop/connection/control.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/desktop/app_error.h"

namespace ormel::desktop::connection {

using base::Error;

UserControl::UserControl(std::string dataDir, const base::Clock& clock, std::function<void(std::string_view)> log)
    : dataDir_(std::move(dataDir)), clock_(clock), log_(std::move(log)) {
  std::tie(controlCtx_, controlCancel_) = base::WithCancel(base::Background());
}

UserControl::~UserControl() { close(); }

std::string UserControl::markerPath() const {
  return (std::filesystem::path(dataDir_) / kUserDisconnectedFileName).string();
}

uint64_t UserControl::currentEpoch() const {
  std::lock_guard lk(autoMu_);
  return epoch_;
}

base::Result<ConnectionRun> UserControl::beginRun(const base::Context& ctx, bool manual, uint64_t epoch) {
  std::lock_guard lk(autoMu_);
  // An epoch carried by the context wins over the argument, so a run begun inside another keeps
  // the outer one's epoch.
  if (auto carried = ctx.Value<ConnectionEpochKey>()) epoch = *carried;
  bool disconnected;
  {
    std::lock_guard clk(controlMu_);
    disconnected = userDisconnectedLocked();
  }
  // With the epoch raised from 4 to 5 by a disconnect, a run holding 4 is refused, manual or not.
  // A standing disconnect stops automatic runs only.
  if (epoch != epoch_ || (!manual && disconnected)) {
    return base::Fail(NewAppError("cancelled", "connection cancelled by disconnect"));
  }
  if (Error e = ctx.Err()) return base::Fail(wrapError(e));
  // Cleared after both checks, so a refused or cancelled connect does not undo the user's
  // disconnect.
  if (manual) {
    std::lock_guard clk(controlMu_);
    setUserDisconnectedLocked(false);
  }
  auto [rctx, cancel] = base::WithCancel(base::WithValue<ConnectionEpochKey>(ctx, epoch));
  autoCancel_ = cancel;
  const uint64_t serial = ++runSerial_;
  base::CancelFunc release = [this, cancel, serial] {
    cancel();
    std::lock_guard lk(autoMu_);
    // A late release must not clear a newer run's cancel: if run 7 is released after run 8 began,
    // the serials differ and autoCancel_ stays.
    if (runSerial_ == serial) autoCancel_ = nullptr;
  };
  return ConnectionRun{rctx, release};
}

void UserControl::cancelRuns() {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(autoMu_);
    // Epoch and wish change under one hold of autoMu_, so beginRun() cannot see one without the
    // other.
    ++epoch_;
    {
      std::lock_guard clk(controlMu_);
      setUserDisconnectedLocked(true);
    }
    cancel = autoCancel_;
    // Cancelling only ends the run's context: the run's own release takes no lock it holds.
    if (cancel) cancel();
  }
  // Called with both locks released, so the hook may call back into this class.
  if (cancelHook_) cancelHook_();
}

bool UserControl::userDisconnected() const {
  std::lock_guard lk(controlMu_);
  return userDisconnectedLocked();
}

// Either source is enough: the flag covers a marker that could not be written, the marker a new
// process.
bool UserControl::userDisconnectedLocked() const { return disconnected_ || base::Exists(markerPath()); }

void UserControl::setUserDisconnected(bool on) {
  std::lock_guard lk(controlMu_);
  setUserDisconnectedLocked(on);
}

void UserControl::setTrafficExceeded(bool on) {
  std::lock_guard lk(controlMu_);
  trafficExceeded_ = on;
}

bool UserControl::trafficExceeded() const {
  std::lock_guard lk(controlMu_);
  return trafficExceeded_;
}

void UserControl::setUserDisconnectedLocked(bool on) {
  disconnected_ = on;
  if (on) {
    if (base::MkdirAll(dataDir_, 0700)) return;
    if (Error e = base::WriteStateFile(markerPath(), "user\n", 0600)) {
      if (log_) log_("disconnect intent persistence failed: " + e.Message());
    }
    return;
  }
  trafficExceeded_ = false;
  if (Error e = base::Remove(markerPath()); e && !base::IsNotExist(e)) {
    if (log_) log_("connect intent persistence failed: " + e.Message());
  }
}

void UserControl::runControlTask(std::function<void(const base::Context&)> op) {
  (void)runControlTaskFor(kControlTaskLimit, std::move(op));
}

bool UserControl::runControlTaskFor(base::Duration limit, std::function<void(const base::Context&)> op) {
  base::Context parent;
  {
    std::lock_guard lk(controlMu_);
    if (closed_) return false;
    parent = controlCtx_;
  }
  return tasks_.Go([this, parent, limit, op = std::move(op)] {
    auto [ctx, cancel] = base::WithTimeout(parent, limit, &clock_);
    op(ctx);
    cancel();
  });
}

void UserControl::close() {
  {
    std::lock_guard lk(controlMu_);
    closed_ = true;
    if (controlCancel_) controlCancel_();
  }
  // Outside the lock and after the cancel, so running tasks see their context end and can still
  // take controlMu_.
  tasks_.Close();
}

void UserControl::markNetworkBlockReleased() {
  std::lock_guard lk(controlMu_);
  firewallBlocked_ = false;
  firewallChecked_ = base::Time{};
  ++firewallRevision_;
}

uint64_t UserControl::firewallRevision() const {
  std::lock_guard lk(controlMu_);
  return firewallRevision_;
}

// Returns the cached answer while it is fresh or another query is running. The query itself runs
// without the lock, so the state may change meanwhile: if the revision went from 3 to 4, its
// answer is dropped. A failed query keeps the old value but counts as checked.
bool UserControl::networkBlocking(const base::Context& ctx, bool hostNetwork,
                                  const std::function<base::Result<bool>(const base::Context&)>& query) {
  uint64_t revision;
  {
    std::lock_guard lk(controlMu_);
    if (!hostNetwork || firewallQuerying_ ||
        (!firewallChecked_.IsZero() && clock_.Since(firewallChecked_) < kFirewallAnswerLife)) {
      return firewallBlocked_;
    }
    firewallQuerying_ = true;
    revision = firewallRevision_;
  }
  auto answer = query(ctx);
  bool blocked;
  {
    std::lock_guard lk(controlMu_);
    firewallQuerying_ = false;
    if (revision == firewallRevision_) {
      firewallChecked_ = clock_.Now();
      if (answer) firewallBlocked_ = *answer;
    }
    blocked = firewallBlocked_;
  }
  if (!answer && log_) log_("firewall status unavailable: " + answer.error().Message());
  return blocked;
}

// Unlike markNetworkBlockReleased(), this keeps the last value, which is returned until a new
// query answers.
void UserControl::forgetFirewallAnswer() {
  std::lock_guard lk(controlMu_);
  firewallChecked_ = base::Time{};
  ++firewallRevision_;
}

}  // namespace ormel::desktop::connection
