/*
 * Feeds the wanted icon to the tray from one loop task and wins back a lost registration from a
 * second one. Setting a key only stores it and wakes the loop, which draws once a registration
 * report has marked the icon ready. A failure report clears that mark and may start a retry run,
 * and only a later "added" report sets the mark again.
 */
#include "internal/desktop/tray_adapter.h"

#include <fmt/format.h>

#include "internal/desktop/tray_icons.h"

namespace ormel::desktop {

using namespace std::chrono_literals;

std::vector<std::chrono::nanoseconds> TrayRetryDelays() { return {1s, 2s, 5s, 10s, 30s}; }

WebShellTrayHost::WebShellTrayHost(std::shared_ptr<platform::Tray> tray, Log log)
    : tray_(std::move(tray)), log_(std::move(log)) {}

bool WebShellTrayHost::Register() { return tray_->Register(); }

void WebShellTrayHost::SetIcon(const std::string& key) {
  int width = tray_->SmallIconWidth();
  if (width <= 0) width = 16;
  auto file = trayIconFile(key);
  if (!file) {
    if (log_) log_(fmt::format("tray icon {} is not built in", key));
    return;
  }
  auto image = trayIconImage(*file, width);
  if (!image) {
    if (log_) log_(fmt::format("tray icon {}: {}", key, image.error().Message()));
    return;
  }
  tray_->SetIcon(std::move(*image));
}

TrayAdapter::TrayAdapter(TrayHost& host, Record record, std::vector<std::chrono::nanoseconds> delays, Sleep sleep)
    : host_(host), record_(std::move(record)), delays_(std::move(delays)), sleep_(std::move(sleep)) {
  tasks_.Go([this] { applyLoop(); });
}

TrayAdapter::~TrayAdapter() { Close(); }

void TrayAdapter::Close() {
  {
    std::lock_guard lk(mu_);
    // The loop tests closed_ before kicked_, so an icon still waiting to be drawn is dropped on
    // close.
    closed_ = true;
  }
  cv_.notify_all();
  tasks_.Close();
}

void TrayAdapter::kick() {
  {
    std::lock_guard lk(mu_);
    kicked_ = true;
  }
  cv_.notify_all();
}

void TrayAdapter::applyLoop() {
  for (;;) {
    std::string key;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return kicked_ || closed_; });
      if (closed_) return;
      kicked_ = false;
      // A pass before registration loses nothing: the key stays in desired_ and the "added" report
      // kicks again. Kicks that pile up merge, so setting A and then B before the loop wakes draws
      // only B.
      if (!ready_ || desired_.empty() || desired_ == applied_) continue;
      applied_ = desired_;
      key = desired_;
    }
    host_.SetIcon(key);
  }
}

void TrayAdapter::SetIcon(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    desired_ = key;
  }
  kick();
}

void TrayAdapter::Prime() {
  std::lock_guard lk(mu_);
  if (!desired_.empty()) host_.SetIcon(desired_);
}

void TrayAdapter::OnRegistration(const platform::TrayRegistration& r) {
  if (r.added) {
    std::string icon;
    {
      std::lock_guard lk(mu_);
      ready_ = true;
      // Forgetting applied_ makes the loop send the key again after a re-add, even an unchanged
      // one that its equality test would otherwise skip.
      applied_.clear();
      icon = desired_;
    }
    kick();
    if (record_) record_("info", "tray_ready", {{"source", r.source}, {"attempt", r.attempt}, {"icon", icon}});
    return;
  }
  bool start = false;
  {
    std::lock_guard lk(mu_);
    ready_ = false;
    // A failure reported by a retry attempt starts nothing, since that run goes on to its next
    // delay itself, and retrying_ keeps two runs from overlapping.
    if (!retrying_ && r.source != "retry" && !closed_) {
      retrying_ = true;
      start = true;
    }
  }
  if (record_) {
    record_("warn", r.source == "modify_failed" ? "tray_update_failed" : "tray_add_failed",
            {{"source", r.source},
             {"attempt", r.attempt},
             {"errno", r.errorNumber},
             {"shell_tray_wnd", r.shellTrayWindow}});
  }
  if (start && !tasks_.Go([this] { retry(); })) {
    std::lock_guard lk(mu_);
    retrying_ = false;
  }
}

// With delays of 1, 2, 5, 10 and 30 s the attempts fall about 1, 3, 8, 18 and 48 s after the
// start, if the calls themselves are quick. After the last one the run ends, and a later failure
// from another source can start a new run.
void TrayAdapter::retry() {
  for (auto d : delays_) {
    if (sleep_ && !sleep_(d)) break;
    {
      std::lock_guard lk(mu_);
      if (ready_ || closed_) break;
    }
    if (host_.Register()) break;
  }
  std::lock_guard lk(mu_);
  retrying_ = false;
}

bool TrayAdapter::Ready() const {
  std::lock_guard lk(mu_);
  return ready_;
}
bool TrayAdapter::Retrying() const {
  std::lock_guard lk(mu_);
  return retrying_;
}
std::string TrayAdapter::Applied() const {
  std::lock_guard lk(mu_);
  return applied_;
}

}  // namespace ormel::desktop
