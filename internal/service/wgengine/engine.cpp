/*
 * Runs one WireGuard tunnel at a time. Start decodes the record, resolves the peer, claims the
 * engine under mu_, then creates and configures an adapter and polls it for a handshake. Start and
 * Stop meet through attempt_: a Stop raises it, and a start that finds its own number outdated
 * gives up its result. Stats and Stop copy or take adapter_ under the lock and call the driver
 * after releasing it.
 */
#include "internal/service/wgengine/engine.h"

#include "internal/service/wgengine/adapter_config.h"
#include "internal/service/wgengine/config.h"

namespace ormel::service::wgengine {

namespace errors = base::errors;
using base::Context;
using base::Error;

Engine::Engine(EngineOptions opts) : o_(std::move(opts)) {}

Engine::~Engine() = default;

StartResult Engine::fail(Error err, uint64_t attempt) {
  std::lock_guard lock(mu_);
  // A Stop that overtook this start has already said what the engine is.
  if (attempt == 0 || attempt == attempt_) {
    status_ = kStatusFailed;
    last_err_ = err.Message();
  }
  return {std::string(kStatusFailed), err};
}

StartResult Engine::Start(const Context& ctx, const StartRequest& req) {
  auto cfg = DecodeConfig(req.config);
  if (!cfg) return fail(cfg.error(), 0);
  auto endpoint = resolveEndpoint(ctx, cfg->Peer.Endpoint, o_.resolver, *o_.clock);
  if (!endpoint) return fail(endpoint.error(), 0);

  auto [wait_ctx, cancel_wait] = base::WithCancel(ctx);
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } release{cancel_wait};
  uint64_t attempt = 0;
  {
    std::lock_guard lock(mu_);
    // A start still creating its adapter counts as running: a second one would open and
    // close that adapter as a leftover.
    if (adapter_ || starting_) return {std::string(kStatusFailed), ErrAlreadyRunning};
    status_ = kStatusConnecting;
    last_err_.clear();
    starting_ = true;
    attempt = ++attempt_;
    cancel_wait_ = cancel_wait;
  }
  auto doneStarting = [&] {
    std::lock_guard lock(mu_);
    starting_ = false;
  };

  // What an earlier run left goes first; creating beside it would fail.
  if (auto left = o_.driver->OpenAdapter(kAdapterName)) (void)(*left)->Close();
  auto created = o_.driver->CreateAdapter(kAdapterName, kTunnelType, kAdapterGUID);
  if (!created) {
    doneStarting();
    return fail(errors::Errorf("create wireguard adapter: {}", created.error()), attempt);
  }
  AdapterPtr adapter = std::move(*created);
  if (Error e = configure(*adapter, *o_.iphelper, *cfg, *endpoint)) {
    (void)adapter->Close();
    doneStarting();
    return fail(e, attempt);
  }
  {
    std::unique_lock lock(mu_);
    starting_ = false;
    // A Stop that came before this point found adapter_ empty and had nothing to close, so the
    // start closes its adapter itself. Recording it would leave a tunnel up after that Stop had
    // answered.
    if (attempt != attempt_) {
      lock.unlock();
      (void)adapter->Close();
      return {std::string(kStatusFailed), ErrStoppedDuringStart};
    }
    adapter_ = adapter;
  }

  Error waited = waitHandshake(wait_ctx, adapter);
  // The check and the change to "connected" share one hold of the lock; otherwise a Stop could
  // slip in between and have its "disconnected" overwritten.
  std::unique_lock lock(mu_);
  if (attempt != attempt_) {
    // Stop took the adapter and closed it.
    return {std::string(kStatusFailed), ErrStoppedDuringStart};
  }
  cancel_wait_ = nullptr;
  if (waited) {
    // teardown and fail lock mu_ themselves, and a std::mutex must not be locked twice by one
    // thread.
    lock.unlock();
    (void)teardown(adapter);
    return fail(waited, attempt);
  }
  status_ = kStatusConnected;
  return {std::string(kStatusConnected), {}};
}

Error Engine::waitHandshake(const Context& ctx, const AdapterPtr& adapter) {
  auto [limited, cancel] = base::WithTimeout(ctx, kHandshakeTimeout, o_.clock);
  auto ticker = o_.clock->NewTicker(kHandshakeTick);
  Error out;
  for (;;) {
    auto c = adapter->GetConfiguration();
    // Zero means no handshake yet. A failed read or an empty peer list also waits for the next
    // tick instead of ending the start.
    if (c && !c->peers.empty() && c->peers[0].last_handshake != 0) break;
    if (auto tick = ticker->Next(limited); !tick) {
      // The 12 s limit sits on the derived context only. An error on ctx itself therefore means
      // that it was cancelled or ran out from outside.
      out = ctx.Err() ? ctx.Err() : ErrHandshakeTimeout;
      break;
    }
  }
  ticker->Stop();
  cancel();
  return out;
}

Error Engine::teardown(const AdapterPtr& adapter) {
  {
    std::lock_guard lock(mu_);
    if (adapter_ == adapter) adapter_.reset();
  }
  return adapter->Close();
}

TrafficStats Engine::Stats(const Context&) {
  AdapterPtr adapter;
  {
    std::lock_guard lock(mu_);
    adapter = adapter_;
  }
  if (!adapter) return {};
  // Held here, the adapter outlives a Stop that closes it meanwhile; the read then fails.
  auto c = adapter->GetConfiguration();
  if (!c || c->peers.empty()) return {};
  return {c->peers[0].tx_bytes, c->peers[0].rx_bytes};
}

StatusSnapshot Engine::Status(const Context&) const {
  std::lock_guard lock(mu_);
  return {status_, last_err_};
}

StopResult Engine::Stop(const Context& ctx, const StopRequest&) {
  // Read first, because Stats finds no adapter once adapter_ is emptied below.
  TrafficStats stats = Stats(ctx);
  AdapterPtr adapter;
  base::CancelFunc cancel_wait;
  {
    std::lock_guard lock(mu_);
    adapter = std::move(adapter_);
    adapter_.reset();
    cancel_wait = std::move(cancel_wait_);
    cancel_wait_ = nullptr;
    // Raised before the wait is cancelled, so the start that wakes up finds its number outdated
    // and answers ErrStoppedDuringStart, not the context's error.
    attempt_++;
    status_ = kStatusDisconnected;
  }
  if (cancel_wait) cancel_wait();
  Error err;
  if (adapter) err = adapter->Close();
  return {std::string(kStatusDisconnected), stats, err};
}

base::Result<std::string> Engine::Version(const Context&) {
  auto v = o_.driver->RunningDriverVersion();
  if (!v) return base::Fail(v.error());
  return "wireguard-nt " + *v;
}

}  // namespace ormel::service::wgengine
