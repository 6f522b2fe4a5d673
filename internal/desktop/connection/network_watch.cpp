/*
 * Follows the device's network and clock, pauses the VPN when the network under it goes away or
 * changes, and reconnects once it is usable. getNetworkStatus is the centre: it compares the
 * current snapshot with the previous one, decides under networkMu_, and starts the pause or
 * reconnect task outside it. The front end's poll, the network watcher and the finished pause task
 * all run it. The paused node and pool, the two busy flags and the one-shot flags are the shared
 * state that keeps these callers from starting the same work twice. The remaining code logs
 * network failures and opens the login page or the time settings.
 */
#include "internal/desktop/connection/network_watch.h"

#include "internal/api/netdiag.h"
#include "internal/api/server_info.h"
#include "internal/base/timefmt.h"
#include "internal/desktop/connection/core.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;
using networkstatus::State;

void to_json(base::OrderedJson& j, const NetworkStatusOutput& o) {
  j = base::ObjectWriter()
          .Set("code", o.Code)
          .Set("available", o.Available)
          .Set("authRequired", o.AuthRequired)
          .Set("recovered", o.Recovered)
          .Set("clockChanged", o.ClockChanged)
          .Take();
}

std::string networkStateText(const State& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::string("{Known:") + flag(s.Known) + " Available:" + flag(s.Available) + " Internet:" +
         flag(s.Internet) + " Interface:" + s.Interface + " Type:" + s.Type + "}";
}

NetworkWatch::NetworkWatch(App& app, Core& core) : app_(app), core_(core), clock_(app.Clock()) {
  std::tie(watchCtx_, watchCancel_) = base::WithCancel(base::Background());
}

NetworkWatch::~NetworkWatch() { close(); }

void NetworkWatch::close() {
  // The context ends first, so watch loops waiting in Next and a running reconnect are signalled
  // before the task group is closed. The pause task's stop runs on a background context and is not
  // cut short by this.
  if (watchCancel_) watchCancel_();  // the reconnect window is a child of it
  watches_.Close();
}

void NetworkWatch::setHooks(NetworkHooks h) {
  std::lock_guard lk(hooksMu_);
  hooks_ = std::move(h);
}

// The change runs under hooksMu_, so it must not call hooks() or setHooks().
void NetworkWatch::updateHooks(const std::function<void(NetworkHooks&)>& change) {
  std::lock_guard lk(hooksMu_);
  change(hooks_);
}

// Returns a copy, so callers run the callbacks without holding hooksMu_.
NetworkHooks NetworkWatch::hooks() const {
  std::lock_guard lk(hooksMu_);
  return hooks_;
}

bool NetworkWatch::liveConnection() const { return core_.live().current().has_value(); }

bool NetworkWatch::vpnNetworkContext() const {
  if (liveConnection() || core_.truth().systemTunnelState() == "present") return true;
  std::lock_guard lk(networkMu_);
  return !networkPausedNode_.empty();
}

// An unknown state is not taken as an outage. Missing Internet counts only when no VPN is live,
// present or paused; with one, an interface that differs from the last evaluated one counts
// instead.
bool NetworkWatch::deviceNetworkUnavailable() const {
  const auto& src = app_.NetworkSource();
  if (!src) return false;
  const State s = src->Snapshot();
  if (!s.Known) return false;
  if (!s.Available) return true;
  // Asked before the lock below, because vpnNetworkContext takes networkMu_ itself.
  const bool vpn = vpnNetworkContext();
  if (!s.Internet && !vpn) return true;
  if (!vpn) return false;
  std::lock_guard lk(networkMu_);
  return previousNetwork_.Known && previousNetwork_.Interface != s.Interface;
}

// Types are compared after normalising, so two spellings of one type send no event. The first
// known snapshot has nothing to be compared with and sends none either.
void NetworkWatch::trackNetworkTypeChange(const State& prev, const State& cur) {
  if (!prev.Known || !cur.Known) return;
  const std::string from = api::NormalizeNetworkType(prev.Type), to = api::NormalizeNetworkType(cur.Type);
  if (from == to) return;
  if (auto track = hooks().trackEvent) {
    track("network_changed", base::ObjectWriter().Set("from", from).Set("to", to).Set("connected", liveConnection()).Take());
  }
}

// The front end's poll. It reports the stored flags in place of the evaluation's own result, so a
// recovery first seen by the watcher still reaches the user. Reading and clearing share one lock,
// so a flag set meanwhile is kept for the next poll.
NetworkStatusOutput NetworkWatch::GetNetworkStatus(const base::Context& ctx) {
  NetworkStatusOutput out = getNetworkStatus(ctx);
  std::lock_guard lk(networkMu_);
  out.Recovered = networkRecovered_;
  out.ClockChanged = clockChanged_;
  networkRecovered_ = false;
  clockChanged_ = false;
  return out;
}

NetworkStatusOutput NetworkWatch::getNetworkStatus(const base::Context& ctx) {
  const auto& src = app_.NetworkSource();
  if (!src) return {};
  const State cur = src->Snapshot();
  const std::optional<ActiveConnection> current = core_.live().current();
  const bool live = current.has_value();

  // With keep-connected on, this branch returns before the pause and reconnect logic, so the
  // tunnel is neither stopped nor replaced from here.
  if (live && core_.keepConnectedEnabled()) {
    State prev;
    {
      // Read and replaced in one locked step, so two evaluations holding the same new snapshot do
      // not both act on the change.
      std::lock_guard lk(networkMu_);
      prev = previousNetwork_;
      previousNetwork_ = cur;
    }
    trackNetworkTypeChange(prev, cur);
    const bool recovered = prev.Known && !prev.Available && cur.Available;
    if (recovered) {
      std::lock_guard lk(networkMu_);
      networkRecovered_ = true;
    }
    // A move from one available interface straight to another is announced too, although the
    // network was never down.
    if (prev.Known && cur.Available && (!prev.Available || prev.Interface != cur.Interface)) {
      // The service's keep-connected recovery owns the tunnel; it only learns the network is back.
      (void)app_.IPC().NotifyTunnelRecovery(ctx, ipc::NotifyTunnelRecoveryParams{.trigger = "network_back"});
    }
    return {.Code = "", .Available = cur.Available, .Recovered = recovered};
  }

  State prev;
  {
    std::lock_guard lk(networkMu_);
    prev = previousNetwork_;
    previousNetwork_ = cur;
  }
  trackNetworkTypeChange(prev, cur);

  bool unusableNow = false, pauseNow = false, reconnectNow = false, paused = false, recovered = false;
  std::string pool, node;
  base::Context reconnectCtx;
  base::CancelFunc reconnectCancel;
  {
    // Decisions and busy flags are set under one lock, so a second evaluation sees the task as
    // taken even before it has started.
    std::lock_guard lk(networkMu_);
    // A connection is live that neither the pause task nor a reconnect is handling: the paused
    // node came back by another road, or the user connected a server of their own. Either way
    // the pause is over, and a reconnect now would only replace that connection.
    if (current && !networkPausing_ && !networkRetrying_ && !networkPausedNode_.empty()) {
      networkPausedNode_.clear();
      networkPausedPool_.clear();
    }
    const bool interfaceChanged = prev.Known && cur.Known && prev.Interface != cur.Interface;
    // While a VPN is live or paused, a missing Internet flag alone does not make the network
    // unusable; only an unavailable network does.
    const bool connectionContext = live || !networkPausedNode_.empty();
    unusableNow = cur.Known && (!cur.Available || (!cur.Internet && !connectionContext));
    const bool prevUnusable = prev.Known && (!prev.Available || (!prev.Internet && !connectionContext));
    const bool usableAgain = prevUnusable && cur.Available && (cur.Internet || connectionContext);
    // A changed interface pauses even when the new one works. Moving from cable to Wi-Fi first
    // stops the tunnel; the evaluation at the end of pauseTask can then start the reconnect.
    pauseNow = live && (unusableNow || interfaceChanged) && !networkPausing_;
    // Needs a paused node, a usable network and neither task running, so a failed reconnect is
    // tried again by a later evaluation.
    reconnectNow = !pauseNow && !unusableNow && !networkPausedNode_.empty() && !networkRetrying_ && !networkPausing_;
    if (pauseNow) {
      if (current) {
        networkPausing_ = true;
        networkPausedNode_ = current->NodeID;
        networkPausedPool_ = current->AutoPool;
      } else {
        pauseNow = false;  // taken meanwhile: nothing left to pause
      }
    }
    // The front end's poll reports and clears it; the watcher's and the pause task's own
    // evaluations leave it for that poll.
    if (usableAgain) networkRecovered_ = true;
    recovered = usableAgain;
    if (reconnectNow) {
      // A child of watchCtx_, so close() ends it as well as the time limit; endPause reaches it
      // through networkCancel_.
      std::tie(reconnectCtx, reconnectCancel) = base::WithTimeout(watchCtx_, kNetworkReconnectWindow, &clock_);
      networkCancel_ = reconnectCancel;
      networkRetrying_ = true;
      pool = networkPausedPool_;
      node = networkPausedNode_;
    }
    paused = !networkPausedNode_.empty();
  }

  if (pauseNow) {
    app_.writeDiagnosticLog("network class=V2; VPN paused after device network change");
    if (!watches_.Go([this] { pauseTask(); })) {
      // The task did not start, so nothing else would clear the flag, and a flag left set would
      // block later pauses and reconnects.
      std::lock_guard lk(networkMu_);
      networkPausing_ = false;
    }
  }
  if (reconnectNow) {
    if (!watches_.Go([this, reconnectCtx, reconnectCancel, pool, node] {
          reconnectTask(reconnectCtx, reconnectCancel, pool, node);
        })) {
      // The task would have done both of these in its finish step; here it never ran.
      reconnectCancel();
      std::lock_guard lk(networkMu_);
      networkRetrying_ = false;
    }
  }

  NetworkStatusOutput out;
  out.Recovered = recovered;
  // A pause takes precedence over the plain network codes. Available can then still be true, as
  // after a change to a working interface. Without a pause, a network that is available but lacks
  // Internet asks for a login.
  if (pauseNow || paused) {
    out.Code = std::string(networkstatus::CodeTunnelNoNetwork);
    out.Available = !unusableNow;
  } else if (unusableNow) {
    out.Code = std::string(cur.Available ? networkstatus::CodeNoInternet : networkstatus::CodeNoNetwork);
    out.AuthRequired = cur.Available;
    out.Available = false;
  }
  return out;
}

void NetworkWatch::pauseTask() {
  // A failed stop leaves the pause: the reconnect replaces whatever is left of the tunnel.
  (void)core_.stopTunnel(base::Background(), "network-changed", "network_changed");
  {
    // Cleared before the evaluation below, which refuses to reconnect while a pause is running.
    // That evaluation matters when the network is already back, since no further change may come
    // to trigger one.
    std::lock_guard lk(networkMu_);
    networkPausing_ = false;
  }
  (void)getNetworkStatus(base::Background());
}

void NetworkWatch::reconnectTask(const base::Context& ctx, base::CancelFunc cancel, const std::string& pool,
                                 const std::string& node) {
  // Every way out of the task passes through here, otherwise networkRetrying_ would stay set and
  // block the next attempt. The pause is cleared only if it still names this node: if another node
  // was parked meanwhile, that pause has to survive.
  auto finish = [&](bool ok) {
    {
      std::lock_guard lk(networkMu_);
      networkRetrying_ = false;
      networkCancel_ = nullptr;
      if (ok && networkPausedNode_ == node) {
        networkPausedNode_.clear();
        networkPausedPool_.clear();
      }
    }
    cancel();
  };
  if (core_.control().userDisconnected() || ctx.Err()) return finish(false);
  const NetworkHooks h = hooks();
  bool ok = false;
  // A pending automatic switch goes first, then a connect from the pool, then the last node. A
  // pool whose hooks are not set also ends at the node.
  if (!pool.empty() && h.autoSwitchPending && h.runAutoSwitch && h.autoSwitchPending()) {
    ok = h.runAutoSwitch(ctx, pool);
  } else if (!pool.empty() && h.connectAutoPool) {
    ok = !h.connectAutoPool(ctx, "auto_reconnect", pool).second;
  } else {
    // Without the automatic connections the pool's last node is what can be connected again.
    auto [result, err] = core_.connectRequestedNode(ctx, node, false);
    ok = !err;
    if (err) app_.writeDiagnosticLog("network reconnect failed node_id=" + node + " err=" + err.Message());
  }
  finish(ok);
}

// Forgets the pause and cancels a running reconnect, and tells the caller whether one was under
// way. networkRetrying_ is left to the task, which clears it when it finishes, so it may still be
// true on return.
bool NetworkWatch::endPause() {
  base::CancelFunc cancel;
  bool retrying;
  {
    std::lock_guard lk(networkMu_);
    networkPausedNode_.clear();
    networkPausedPool_.clear();
    cancel = networkCancel_;
    retrying = networkRetrying_;
  }
  if (cancel) cancel();
  return retrying;
}

// The first parked node stays: a second call changes neither node nor pool until the pause is
// cleared.
void NetworkWatch::parkForNetwork(const std::string& node, const std::string& pool) {
  std::lock_guard lk(networkMu_);
  if (!networkPausedNode_.empty()) return;
  networkPausedNode_ = node;
  networkPausedPool_ = pool;
}

// A call for a node other than the paused one changes nothing, so a late call cannot end a newer
// pause.
void NetworkWatch::clearPause(const std::string& node) {
  std::lock_guard lk(networkMu_);
  if (networkPausedNode_ != node) return;
  networkPausedNode_.clear();
  networkPausedPool_.clear();
}

bool NetworkWatch::guardsConnection() const {
  std::lock_guard lk(networkMu_);
  return !networkPausedNode_.empty() || networkRetrying_;
}

std::string NetworkWatch::pausedNode() const {
  std::lock_guard lk(networkMu_);
  return networkPausedNode_;
}

bool NetworkWatch::pausing() const {
  std::lock_guard lk(networkMu_);
  return networkPausing_;
}

bool NetworkWatch::retrying() const {
  std::lock_guard lk(networkMu_);
  return networkRetrying_;
}

void NetworkWatch::logNetworkFailure(const Error& err) const {
  if (!err) return;
  std::string line;
  // A Failure carries the state and timing of its own attempt. Other errors are logged with a
  // snapshot taken now, which may differ from the network at the time they occurred.
  if (const auto* f = errors::As<networkstatus::Failure>(err)) {
    line = "network class=" + f->code + " entry=" + f->entry + " elapsed=" + base::FormatDuration(f->elapsed) +
           " state=" + networkStateText(f->state) + " cause=" + (f->cause ? f->cause.Message() : std::string());
    if (!f->evidence.empty()) line += " evidence=" + f->evidence;
  } else {
    // A1 is the translation's catch-all for every error without a network verdict.
    const AppError t = translate(err);
    if (t.NetworkCode.empty() || t.NetworkCode == "A1") return;
    const State s = app_.NetworkSource() ? app_.NetworkSource()->Snapshot() : State{};
    const std::string entry = app_.APIClient() ? app_.APIClient()->ActiveBaseURL() : std::string();
    line = "network class=" + t.NetworkCode + " state=" + networkStateText(s) + " entry=" + entry +
           " cause=" + err.Message();
  }
  app_.writeDiagnosticLog(line);
}

AppError NetworkWatch::networkFailure(const Error& err) const {
  logNetworkFailure(err);
  return translate(err);
}

Error NetworkWatch::OpenNetworkLogin() {
  const std::string url(api::kDefaultNeutralProbeURL);
  logging::Record r;
  r.Cat = "ui";
  r.Event = "open_captive_portal_login";
  if (Error e = app_.openExternalURL(url)) {
    app_.writeDiagnosticLog("network action=open_captive_portal_login result=failed url=" + url +
                            " cause=" + e.Message());
    r.Level = "warn";
    r.Fields = {{"result", "failed"}, {"url", url}, {"error", e.Message()}};
    (void)app_.Diagnostics().Record(r);
    return wrapError(e);
  }
  app_.writeDiagnosticLog("network action=open_captive_portal_login result=opened url=" + url);
  r.Level = "info";
  r.Fields = {{"result", "opened"}, {"url", url}};
  (void)app_.Diagnostics().Record(r);
  return {};
}

Error NetworkWatch::OpenDateTimeSettings() {
  // Copied out first, so the hook runs without hooksMu_.
  auto open = hooks().openDateTimeSettings;
  if (!open) return NewAppError("internal", std::string(kDateTimeSettingsUnavailable));
  return open();
}

// The flag waits for the next GetNetworkStatus, which reports it once.
void NetworkWatch::noteClockChanged() {
  if (const auto& client = app_.APIClient()) client->NotifyClockChanged();
  {
    std::lock_guard lk(networkMu_);
    clockChanged_ = true;
  }
  app_.writeDiagnosticLog("network system clock changed; retrying clock check");
}

void NetworkWatch::startWatchNetwork() {
  // watchNetwork uses the source without checking it, so the loop must not start without one.
  if (!app_.NetworkSource()) return;
  (void)watches_.Go([this] { watchNetwork(watchCtx_); });
}

void NetworkWatch::startWatchClock() {
  (void)watches_.Go([this] { watchClock(watchCtx_); });
}

void NetworkWatch::watchNetwork(const base::Context& ctx) {
  auto states = app_.NetworkSource()->Subscribe(ctx);
  while (states->Next(ctx)) {
    // Dropped before evaluating, as an earlier probe result belongs to the network before this
    // change.
    if (const auto& client = app_.APIClient()) client->InvalidateNetworkProbe();
    // The evaluation alone: the one-shot flags are the front end's poll's to report and clear.
    (void)getNetworkStatus(ctx);
  }
}

// Compares the wall clock's progress with the monotonic clock's between ticks. If 10 s pass while
// the wall clock moves 3610 s, the drift is 3600 s; set back by an hour, it is -3600 s, hence the
// test in both directions.
void NetworkWatch::watchClock(const base::Context& ctx) {
  auto ticker = clock_.NewTicker(kClockWatchPeriod);
  base::Time last = clock_.Now();
  while (ticker->Next(ctx)) {
    const base::Time now = clock_.Now();
    const base::Duration wall = now.StripMonotonic().Sub(last.StripMonotonic());
    const base::Duration mono = now.Sub(last);
    // Moved on at each tick, so a jump is noted once and small drifts do not add up over time.
    last = now;
    const base::Duration drift = wall - mono;
    if (drift > kClockJumpThreshold || drift < -kClockJumpThreshold) noteClockChanged();
  }
  ticker->Stop();
}

base::Result<base::OrderedJson> Core::GetNetworkStatus(const base::Context& ctx) {
  // The assignment converts through to_json above, which fixes the keys and their order for the
  // front end.
  base::OrderedJson j = network_.GetNetworkStatus(ctx);
  return j;
}

Error Core::OpenNetworkLogin(const base::Context&) { return network_.OpenNetworkLogin(); }

Error Core::OpenDateTimeSettings(const base::Context&) {
  if (Error e = network_.OpenDateTimeSettings()) return wrapError(e);
  return {};
}

}  // namespace ormel::desktop::connection
