/*
 * Records what tests make the engine, adapter and firewall policy do. Starts, stops and policy
 * calls append to a CallLog; when the fakes are built on the same log, it shows the order of calls
 * across them. Status, statistics and health queries are not logged. Each hooked operation copies
 * its hook under the fake's mutex and runs the copy after unlocking, so a hook can block or call
 * back into the fake. A hook replaced during a call takes effect from the next one.
 */
#pragma once
// Fakes of the runtime's collaborators that write what they are asked into one call log: an
// engine, an adapter (reporting its start stages like the forwarder-driven one) and a
// firewall policy. Each operation can be given a hook that blocks, fails or looks around.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/service/engine/engine.h"
#include "internal/service/network/adapter.h"

namespace ormel::service::testing {

class CallLog {
 public:
  void Add(std::string entry) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(entry));
  }
  // Returns a copy, so a test can look through it while other threads go on adding entries.
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Counts entries by their beginning, so the choice of prefix matters: one finished adapter start
  // logs "adapter.start:ks=..." and "adapter.start.return", which makes 2 for "adapter.start" but
  // 1 for "adapter.start:".
  size_t Count(std::string_view prefix) const {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A hook: runs inside the operation; its error becomes the operation's.
using Hook = std::function<base::Error(const base::Context& ctx)>;

class RecordingEngine final : public engine::TunnelEngine {
 public:
  explicit RecordingEngine(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  void OnStart(Hook h) { set(start_, std::move(h)); }
  void OnStop(Hook h) { set(stop_, std::move(h)); }
  // The status the engine reports from now on.
  void SetStatus(engine::StatusSnapshot s) {
    std::lock_guard l(mu_);
    status_ = std::move(s);
  }

  // The entry is logged before the hook runs, so it shows that a start began, not that it
  // succeeded. While the hook blocks, Status still gives the previous status; the new one is set
  // only after the hook returns.
  std::pair<engine::Status, base::Error> Start(const base::Context& ctx, const engine::StartRequest& req) override {
    log_->Add("engine.start:" + req.NodeID);
    if (base::Error e = run(start_, ctx)) {
      SetStatus({engine::kStatusFailed, e.Message()});
      return {engine::kStatusFailed, e};
    }
    SetStatus({engine::kStatusConnected, ""});
    return {engine::kStatusConnected, {}};
  }
  engine::TrafficStats Stats(const base::Context&) override { return {100, 1000}; }
  engine::StatusSnapshot Status(const base::Context&) override {
    std::lock_guard l(mu_);
    return status_;
  }
  std::pair<engine::StopResult, base::Error> Stop(const base::Context& ctx, const engine::StopRequest& req) override {
    log_->Add("engine.stop:" + req.Reason);
    stops_.fetch_add(1);
    // A hook's error is passed on to the caller, but the status becomes disconnected all the same.
    // The stop was counted before the hook ran, so Stops includes failed and still blocked stops.
    base::Error e = run(stop_, ctx);
    SetStatus({engine::kStatusDisconnected, ""});
    return {{engine::kStatusDisconnected, {100, 1000}}, e};
  }
  std::string Version(const base::Context&) override { return "recording"; }

  int Stops() const { return stops_.load(); }

 private:
  void set(Hook& slot, Hook h) {
    std::lock_guard l(mu_);
    slot = std::move(h);
  }
  // The lock covers only the copying of the hook. Held during the call, it would deadlock a hook
  // that uses SetStatus and make Status wait for a blocked one. Without a hook the operation
  // succeeds.
  base::Error run(const Hook& slot, const base::Context& ctx) {
    Hook h;
    {
      std::lock_guard l(mu_);
      h = slot;
    }
    return h ? h(ctx) : base::Error{};
  }

  std::shared_ptr<CallLog> log_;
  std::mutex mu_;
  Hook start_, stop_;
  engine::StatusSnapshot status_{engine::kStatusDisconnected, ""};
  std::atomic<int> stops_{0};
};

class RecordingAdapter final : public network::Adapter {
 public:
  explicit RecordingAdapter(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  // Runs between the adapter's "adapter_process" "complete" and its route configuration.
  void OnRouteConfigure(Hook h) { set(configure_, std::move(h)); }
  void OnStop(Hook h) { set(stop_, std::move(h)); }
  void OnHealth(Hook h) { set(health_, std::move(h)); }

  base::Error Health(const base::Context& ctx) override { return run(health_, ctx); }
  base::Error Start(const base::Context& ctx, const network::StartOptions& opts) override {
    log_->Add(fmt::format("adapter.start:ks={}:hosts={}", opts.kill_switch, fmt::join(opts.bypass_hosts, ",")));
    // The observer is optional, so it is checked before each call.
    auto observe = [&](std::string_view stage, std::string_view word) {
      if (opts.observe) opts.observe(stage, word);
    };
    observe("adapter_route_cleanup", "start");
    observe("adapter_route_cleanup", "complete");
    observe("adapter_process", "start");
    observe("adapter_process", "complete");
    observe("adapter_route_configure", "start");
    // The hook's result decides the last stage word: "failed" for an error, otherwise "complete".
    // The stages before it are reported the same way on every start.
    base::Error e = run(configure_, ctx);
    observe("adapter_route_configure", e ? "failed" : "complete");
    // Logged after a failure too, so it marks the end of the start, not its success.
    log_->Add("adapter.start.return");
    return e;
  }
  network::TrafficStats Stats(const base::Context&) override { return {1, 10}; }
  base::Error Stop(const base::Context& ctx) override {
    log_->Add("adapter.stop");
    return run(stop_, ctx);
  }

 private:
  void set(Hook& slot, Hook h) {
    std::lock_guard l(mu_);
    slot = std::move(h);
  }
  // Copies the hook under the lock and runs it outside, as the engine does, so a blocked start
  // does not keep a stop from running.
  base::Error run(const Hook& slot, const base::Context& ctx) {
    Hook h;
    {
      std::lock_guard l(mu_);
      h = slot;
    }
    return h ? h(ctx) : base::Error{};
  }

  std::shared_ptr<CallLog> log_;
  std::mutex mu_;
  Hook configure_, stop_, health_;
};

// The firewall: logs "policy:<enabled>:<mode>:lan=<allowed>"; a hook may fail a call.
class RecordingPolicy {
 public:
  using CallHook = std::function<base::Error(const base::Context&, bool enabled, std::string_view mode)>;
  explicit RecordingPolicy(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  void OnCall(CallHook h) {
    std::lock_guard l(mu_);
    hook_ = std::move(h);
  }
  base::Error Apply(const base::Context& ctx, bool enabled, std::string_view mode, bool allow_lan,
                    const std::vector<std::string>& hosts) {
    log_->Add(fmt::format("policy:{}:{}:lan={}", enabled, mode, allow_lan));
    {
      std::lock_guard l(mu_);
      // Stored before the hook runs, so LastHosts also shows the hosts of a call that then fails.
      // They are not part of the log entry.
      hosts_ = hosts;
    }
    CallHook h;
    {
      std::lock_guard l(mu_);
      h = hook_;
    }
    return h ? h(ctx, enabled, mode) : base::Error{};
  }
  std::vector<std::string> LastHosts() const {
    std::lock_guard l(mu_);
    return hosts_;
  }

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  CallHook hook_;
  std::vector<std::string> hosts_;
};

}  // namespace ormel::service::testing
