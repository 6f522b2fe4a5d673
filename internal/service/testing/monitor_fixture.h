#pragma once
// The keep-connected monitor over the real runtime and handler: an engine with a payload
// counter the test moves, an adapter whose takeover verdict, health and route repair the test
// scripts, a probe that answers what the test says (and may take time on the clock), a
// firewall policy that records its calls, and ticks the test gives one by one on a FakeClock.
// Restart delays are taken as they are.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/ipc/protocol.h"
#include "internal/service/handler.h"
#include "internal/service/testing/fakes.h"
#include "internal/service/testing/handler_fixture.h"
#include "internal/service/testing/monitor.h"

namespace ormel::service::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A proxy-core engine as the runtime sees it: connected once started, with a payload counter.
class CounterEngine final : public engine::TunnelEngine, public engine::proxyDownlinkReader {
 public:
  explicit CounterEngine(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::pair<engine::Status, base::Error> Start(const base::Context&, const engine::StartRequest& req) override {
    log_->Add("engine.start:" + req.NodeID);
    {
      std::lock_guard l(mu_);
      last_ = req;
    }
    if (failStart) {
      setStatus(engine::kStatusFailed);
      return {engine::kStatusFailed, base::errors::New("core refused the document")};
    }
    dead = false;
    setStatus(engine::kStatusConnected);
    return {engine::kStatusConnected, {}};
  }
  // The core goes away under the session, as the real engine shows it: "failed" and no counter.
  void Kill() {
    dead = true;
    setStatus(engine::kStatusFailed);
  }
  engine::TrafficStats Stats(const base::Context&) override { return {0, downlink.load()}; }
  engine::StatusSnapshot Status(const base::Context&) override {
    std::lock_guard l(mu_);
    return {status_, ""};
  }
  std::pair<engine::StopResult, base::Error> Stop(const base::Context&, const engine::StopRequest& req) override {
    log_->Add("engine.stop:" + req.Reason);
    setStatus(engine::kStatusDisconnected);
    return {{engine::kStatusDisconnected, {}}, {}};
  }
  std::string Version(const base::Context&) override { return "counter"; }
  std::optional<uint64_t> ProxyDownlink(const base::Context&) override {
    if (dead) return std::nullopt;
    return downlink.load();
  }

  engine::StartRequest lastStart() {
    std::lock_guard l(mu_);
    return last_;
  }

  std::atomic<uint64_t> downlink{0};
  std::atomic<bool> failStart{false};
  std::atomic<bool> dead{false};

 private:
  void setStatus(engine::Status s) {
    std::lock_guard l(mu_);
    status_ = std::move(s);
  }
  std::shared_ptr<CallLog> log_;
  std::mutex mu_;
  engine::Status status_ = engine::kStatusDisconnected;
  engine::StartRequest last_;
};

// The forwarder-driven adapter's abilities, scripted.
class ScriptedAdapter final : public network::Adapter, public network::RecoveryChecker, public network::RouteRepairer {
 public:
  using Verdict = std::pair<network::RecoveryVerdict, std::string>;
  explicit ScriptedAdapter(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  void OnGuard(std::function<Verdict(const base::Context&)> fn) {
    std::lock_guard l(mu_);
    guard_ = std::move(fn);
  }
  void OnHealth(testing::Hook h) {
    std::lock_guard l(mu_);
    health_ = std::move(h);
  }
  void OnRepair(testing::Hook h) {
    std::lock_guard l(mu_);
    repair_ = std::move(h);
  }

  base::Error Health(const base::Context& ctx) override {
    testing::Hook h;
    {
      std::lock_guard l(mu_);
      h = health_;
    }
    return h ? h(ctx) : base::Error{};
  }
  base::Error Start(const base::Context&, const network::StartOptions&) override { return {}; }
  network::TrafficStats Stats(const base::Context&) override { return {}; }
  base::Error Stop(const base::Context&) override {
    log_->Add("adapter.stop");
    return {};
  }
  Verdict CheckRecovery(const base::Context& ctx) override {
    std::function<Verdict(const base::Context&)> fn;
    {
      std::lock_guard l(mu_);
      fn = guard_;
    }
    return fn ? fn(ctx) : Verdict{network::kRecoveryClear, ""};
  }
  base::Error RepairRoutes(const base::Context& ctx) override {
    log_->Add("adapter.repair");
    testing::Hook h;
    {
      std::lock_guard l(mu_);
      h = repair_;
    }
    return h ? h(ctx) : base::Error{};
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::mutex mu_;
  std::function<Verdict(const base::Context&)> guard_;
  testing::Hook health_, repair_;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  void TearDown() override { handler.reset(); }

  // injected: the test's ticks drive the monitor (and the sampler); otherwise the monitor
  // makes its own 1 s tickers on the FakeClock and runs the guard in a task of its own.
  void build(bool sampler = true, bool injected = true) {
    handler.reset();
    RuntimeOptions ro;
    ro.clock = &clock;
    ro.online = [this] { return online.load(); };
    ro.network_id = [] { return std::string("net-1"); };
    ro.recovery_probe = [this](std::vector<std::string>) {
      return [this](const base::Context& ctx) { return runProbe(ctx); };
    };
    if (injected) {
      ro.ticks = ticks;
      if (sampler) ro.sample_ticks = sampleTicks;
    }
    ro.tick_handled = [this] { handled.Handled(); };
    ro.retry_delay = [](base::Duration d) { return d; };
    ro.wake = &wake;
    ro.wake_flag_path = [this] { return flagPath; };
    ro.wake_sink = [this](const logging::Record& r) {
      std::lock_guard l(mu);
      wakeRecords.push_back(r);
    };
    ro.verify_policy = [this](const base::Context&) {
      return verifyFails ? base::errors::New("connected rules missing") : base::Error{};
    };
    ro.diagnostic_sink = [this](const ipc::RecoveryDiagnostic& d) {
      std::lock_guard l(mu);
      steps.push_back(d.step + ":" + d.result);
    };
    HandlerOptions ho;
    ho.clock = &clock;
    handler = NewTunnelHandler(std::make_shared<TunnelRuntime>(eng, adapter, ro), ho);
    handler->WithPolicyKillSwitch(
        [this](const base::Context&, bool enabled, std::string_view mode, bool, const std::vector<std::string>&) {
          std::lock_guard l(mu);
          policies.push_back(std::string(mode) + (enabled ? ":on" : ":off"));
          return base::Error{};
        });
    rt = handler->runtime();
  }

  bool runProbe(const base::Context& ctx) {
    std::function<bool(const base::Context&)> fn;
    {
      std::lock_guard l(mu);
      fn = probeHook;
    }
    probes++;
    // A probe takes its time on the test's clock; one that outlasts its limit fails.
    if (const base::Duration cost = probeCost.load(); cost > base::Duration::zero()) {
      clock.Advance(cost);
      if (ctx.Err()) return false;
    }
    return fn ? fn(ctx) : probePasses.load();
  }

  // Starts a tunnel and waits until it is connected.
  void connect(bool auto_select = false, bool kill_switch = false, std::optional<bool> allow_lan = std::nullopt,
               std::string doc = kServerDoc) {
    ipc::StartTunnelParams p = testing::startParams(kill_switch);
    p.autoSelect = auto_select;
    p.allowLAN = allow_lan;
    p.configJson = std::move(doc);
    p.probeTargets = {"https://check.example/"};
    auto r = handler->StartTunnel(base::Background(), p);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(eventually([&] { return handler->GetStatus(base::Background()).status == "connected"; }));
    ASSERT_TRUE(eventually([&] { return rt->monitorRunningForTest(); }));
  }

  // Moves the clock by d, then lets the monitor run one tick and waits until it is handled.
  void tick(base::Duration d = seconds(1)) {
    clock.Advance(d);
    const uint64_t want = handled.Count() + 1;
    ticks->Tick();
    ASSERT_TRUE(handled.WaitFor(want)) << "the monitor did not handle its tick";
  }
  // One tick of the downlink sampler; handled once the lock has been taken and let go.
  void sample(base::Duration d = seconds(1)) {
    // Nothing else runs meanwhile, so the sampler's own lock site tells that it has run.
    (void)rt->RecoveryStatus(base::Background());
    clock.Advance(d);
    sampleTicks->Tick();
    ASSERT_TRUE(eventually([&] { return rt->lastLockSite() == "downlink_sampler"; }));
  }

  ipc::StatusResult status() { return handler->GetStatus(base::Background()); }

  // Probes fire entered and block until release fires, then answer answer.
  void holdProbe(base::Signal entered, base::Signal release, bool answer) {
    std::lock_guard l(mu);
    probeHook = [entered, release, answer](const base::Context&) {
      entered.Fire();
      release.Wait();
      return answer;
    };
  }

  // One request through the pipe's dispatcher; its decoded result.
  template <class R>
  R call(std::string_view line) {
    R out;
    auto req = ipc::DecodeRequestLine(line);
    EXPECT_TRUE(req) << line;
    if (!req) return out;
    auto resp = handler->Handle(base::Background(), *req);
    EXPECT_TRUE(resp);
    if (resp) {
      EXPECT_FALSE(ipc::DecodeResult(*resp, out));
    }
    return out;
  }

  // Moves the clock in 100 ms steps until done (a reader waiting for a slow check).
  void advanceUntil(const std::atomic<bool>& done) {
    for (int i = 0; i < 5000 && !done; ++i) {
      clock.Advance(milliseconds(100));
      (void)base::RealClock().Sleep(base::Background(), milliseconds(1));
    }
  }

  std::vector<std::string> recorded() {
    std::lock_guard l(mu);
    return steps;
  }
  std::vector<std::string> policyCalls() {
    std::lock_guard l(mu);
    return policies;
  }
  std::vector<logging::Record> wakes() {
    std::lock_guard l(mu);
    return wakeRecords;
  }

  template <class F>
  bool eventually(F pred, int tries = 5000) {
    for (int i = 0; i < tries && !pred(); ++i) {
      (void)base::RealClock().Sleep(base::Background(), milliseconds(2));
    }
    return pred();
  }

  base::FakeClock clock;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<CounterEngine> eng = std::make_shared<CounterEngine>(log);
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>(log);
  std::shared_ptr<ManualTicker> ticks = std::make_shared<ManualTicker>();
  std::shared_ptr<ManualTicker> sampleTicks = std::make_shared<ManualTicker>();
  TickCounter handled;
  std::atomic<bool> online{true};
  std::atomic<bool> probePasses{true};
  std::atomic<int> probes{0};
  // How long each probe takes on the FakeClock (none: no time at all).
  std::atomic<base::Duration> probeCost{base::Duration::zero()};
  std::mutex mu;
  std::function<bool(const base::Context&)> probeHook;
  std::vector<std::string> steps;
  std::vector<std::string> policies;
  std::vector<logging::Record> wakeRecords;
  wakeState wake;
  std::string flagPath;
  std::atomic<bool> verifyFails{false};
  std::unique_ptr<TunnelHandler> handler;
  TunnelRuntime* rt = nullptr;
};

}  // namespace ormel::service::testing
