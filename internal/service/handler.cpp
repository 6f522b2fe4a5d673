/*
 * Builds the tunnel handler, installs its hooks and decides who may change the firewall policy.
 * While an attempt is starting or connected, its runtime or WireGuard engine owns the policy and a
 * client's enable request does not reach the kill-switch hook; otherwise the request runs the hook
 * with the stored policy hosts merged in. lifecycleMu_ guards the attempt and several hooks, which
 * are copied out under it and called after its release. The runtime's own policy changes come back
 * through a callback that NewTunnelHandler sets.
 */
#include "internal/service/handler.h"

#include <algorithm>

#include "internal/service/attempt.h"
#include "internal/service/engine/mock_engine.h"
#include "internal/service/network/adapter.h"

namespace ormel::service {

// opts.clock must be set, as it is dereferenced at once. runtime_ reads engine_, so engine_ has to
// be declared before it; it is null when the engine is not a TunnelRuntime. Seeding the sequence
// from the clock lets a later handler start above an earlier one if time has moved on.
TunnelHandler::TunnelHandler(std::shared_ptr<engine::TunnelEngine> eng, HandlerOptions opts)
    : opts_(opts),
      clock_(*opts_.clock),
      sequence_(static_cast<uint64_t>(opts_.clock->Now().UnixNanos())),
      engine_(std::move(eng)),
      runtime_(dynamic_cast<TunnelRuntime*>(engine_.get())) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  serviceCtx_ = ctx;
  serviceCancel_ = cancel;
  // Until a hook is installed, a change that reaches it fails instead of appearing to succeed.
  killSwitch_ = [](const base::Context&, bool, std::string_view) { return ErrKillSwitchUnavailable; };
}

// Cancels the context first so that running work can end, then marks the handler dead, stops the
// retry timers and closes the tasks. The timers are swapped out under the lock but stopped outside
// it, so a callback waiting for lifecycleMu_ cannot block Stop.
TunnelHandler::~TunnelHandler() {
  serviceCancel_();
  {
    std::lock_guard l(alive_->mu);
    alive_->alive = false;
  }
  std::vector<pendingRetry> timers;
  {
    std::lock_guard l(lifecycleMu_);
    timers.swap(retryTimers_);
  }
  for (auto& t : timers) t.timer->Stop();
  tasks_.Close();
}

// A null function is ignored. A real one also drops the policy hook, which would otherwise take
// precedence.
TunnelHandler& TunnelHandler::WithKillSwitch(KillSwitchFunc fn) {
  if (fn) {
    killSwitch_ = std::move(fn);
    policyKillSwitch_ = nullptr;
  }
  return *this;
}

TunnelHandler& TunnelHandler::WithPolicyKillSwitch(PolicyKillSwitchFunc fn) {
  policyKillSwitch_ = std::move(fn);
  return *this;
}

TunnelHandler& TunnelHandler::WithKillSwitchEnableCancel(std::function<void()> fn) {
  cancelKillSwitchEnable_ = std::move(fn);
  return *this;
}

TunnelHandler& TunnelHandler::WithWireGuard(std::shared_ptr<engine::TunnelEngine> wireguard) {
  std::lock_guard l(lifecycleMu_);
  wireguard_ = std::move(wireguard);
  return *this;
}

TunnelHandler& TunnelHandler::WithBeforeStart(std::function<base::Error(const base::Context&)> gate) {
  std::lock_guard l(lifecycleMu_);
  beforeStart_ = std::move(gate);
  return *this;
}

TunnelHandler& TunnelHandler::WithResidueRecovery(std::function<base::Error(const base::Context&)> recover) {
  std::lock_guard l(lifecycleMu_);
  residueRecovery_ = std::move(recover);
  return *this;
}

base::Error TunnelHandler::recoverServiceResidue(const base::Context& ctx) {
  std::function<base::Error(const base::Context&)> recover;
  {
    std::lock_guard l(lifecycleMu_);
    // A mock handler reports success without running the hook, even if one was set.
    if (mock_) return {};
    recover = residueRecovery_;
  }
  return recover ? recover(ctx) : base::Error{};
}

ipc::TrafficStats TunnelHandler::GetTrafficStats(const base::Context& ctx) {
  std::shared_ptr<engine::TunnelEngine> eng;
  {
    std::lock_guard l(lifecycleMu_);
    // The shared pointer keeps the engine alive through Stats, even if the attempt is replaced
    // after the lock is released.
    eng = attempt_ && attempt_->eng ? attempt_->eng : engine_;
  }
  const engine::TrafficStats s = eng->Stats(ctx);
  return {s.BytesSent, s.BytesRecv};
}

namespace {

enum class policyOwner { kHandler, kRuntime, kWireGuard };

template <class Attempt>
policyOwner ownerOf(const Attempt& a) {
  // A stopped or failed attempt gives the policy back to the handler. An attempt with its own
  // engine counts as WireGuard; one without runs on the runtime.
  if (!a || (a->evidence.state != kStateStarting && a->evidence.state != kStateConnected)) return policyOwner::kHandler;
  return a->eng ? policyOwner::kWireGuard : policyOwner::kRuntime;
}

}  // namespace

bool TunnelHandler::runtimeOwnsPolicy() {
  std::lock_guard l(lifecycleMu_);
  return ownerOf(attempt_) == policyOwner::kRuntime;
}

void TunnelHandler::setGeoUpdating(bool running) {
  std::lock_guard l(lifecycleMu_);
  geoUpdating_ = running;
}

base::Result<ipc::ApplyKillSwitchResult> TunnelHandler::ApplyKillSwitchRequest(
    const base::Context& ctx, const ipc::ApplyKillSwitchParams& params) {
  if (params.enabled) {
    policyOwner owner;
    {
      std::lock_guard l(lifecycleMu_);
      owner = ownerOf(attempt_);
    }
    // The runtime applies its own policy, so the request is echoed as accepted and no hook runs.
    // Disable requests skip this check in every state.
    if (owner == policyOwner::kRuntime) return ipc::ApplyKillSwitchResult{params.enabled, params.mode};
    if (owner == policyOwner::kWireGuard) return base::Fail(ErrKillSwitchDuringWireGuard);
  }
  // Cancels a pending enable before the release is applied.
  if (!params.enabled && params.userRelease && cancelKillSwitchEnable_) cancelKillSwitchEnable_();
  // A client that disconnects must not cut a firewall change short.
  auto [detached, cancel] = base::WithTimeout(base::WithoutCancel(ctx), opts_.kill_switch_limit, &clock_);
  auto r = ApplyKillSwitch(detached, params.bypassHosts, params.allowLAN, params.enabled, params.mode,
                           params.userRelease);
  cancel();
  return r;
}

base::Result<ipc::ApplyKillSwitchResult> TunnelHandler::ApplyKillSwitch(const base::Context& ctx,
                                                                        const std::vector<std::string>& hosts,
                                                                        std::optional<bool> allow_lan, bool enabled,
                                                                        std::string_view mode, bool) {
  // Without an explicit choice LAN is blocked on enable and allowed on disable.
  const bool lan = allow_lan.value_or(!enabled);
  std::vector<std::string> all = policyHosts();
  // Policy hosts come first and repeats are dropped: {a, b} with {b, c} gives a, b, c.
  for (const auto& h : hosts) {
    if (std::find(all.begin(), all.end(), h) == all.end()) all.push_back(h);
  }
  // The plain hook receives neither the LAN choice nor the hosts.
  base::Error err = policyKillSwitch_ ? policyKillSwitch_(ctx, enabled, mode, lan, all) : killSwitch_(ctx, enabled, mode);
  if (err) return base::Fail(err);
  return ipc::ApplyKillSwitchResult{enabled, std::string(mode)};
}

void TunnelHandler::setPolicyHosts(const std::vector<std::string>& hosts) {
  std::lock_guard l(policyHostMu_);
  policyHosts_ = hosts;
}

std::vector<std::string> TunnelHandler::policyHosts() {
  std::lock_guard l(policyHostMu_);
  return policyHosts_;
}

std::unique_ptr<TunnelHandler> NewTunnelHandler(std::shared_ptr<engine::TunnelEngine> eng, HandlerOptions opts) {
  auto h = std::make_unique<TunnelHandler>(std::move(eng), opts);
  if (TunnelRuntime* rt = h->runtime()) {
    TunnelHandler* self = h.get();
    rt->SetPolicy([self](const base::Context& ctx, bool enabled, std::string_view mode, std::optional<bool> allow_lan,
                         const std::vector<std::string>& hosts) -> base::Error {
      self->setPolicyHosts(hosts);
      // Calls ApplyKillSwitch directly: ApplyKillSwitchRequest would find the runtime as owner and
      // return without applying anything. The hosts are stored first, so later client requests
      // include them.
      auto r = self->ApplyKillSwitch(ctx, hosts, allow_lan, enabled, mode, false);
      return r ? base::Error{} : r.error();
    });
  }
  return h;
}

// Uses the normal construction with a mock engine and a no-op adapter. The kill-switch hook is
// replaced by one that succeeds and changes nothing, since the default one would fail each change.
std::unique_ptr<TunnelHandler> NewTunnelMock(HandlerOptions opts) {
  RuntimeOptions ro;
  ro.clock = opts.clock;
  ro.online = [] { return true; };
  ro.probe = [](const base::Context&) { return true; };
  ro.network_id = [] { return std::string("mock"); };
  ro.wake = &processWakeState();
  // The test modes keep the wake-refresh flag in memory: they write nothing machine-wide.
  ro.wake_flag_path = [] { return std::string(); };
  auto rt = std::make_shared<TunnelRuntime>(std::make_shared<engine::MockEngine>(),
                                            std::make_shared<network::NoopAdapter>(), std::move(ro));
  auto h = NewTunnelHandler(std::move(rt), opts);
  h->setMock(true);
  h->WithKillSwitch([](const base::Context&, bool, std::string_view) { return base::Error{}; });
  return h;
}

}  // namespace ormel::service
