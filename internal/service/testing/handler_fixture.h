/*
 * Gives each test a TunnelHandler over a TunnelRuntime that drives the recording fakes. SetUp
 * builds it with default options, and a test may call build again with others: handler and runtime
 * are then new, while the clock, the fakes, their hooks and the log carry over. Tests act through
 * start or the handler and then poll the attempt's state, since an attempt moves on after
 * StartTunnel has returned.
 */
#pragma once
// A tunnel handler over a runtime of recording fakes on a FakeClock, for the state tests of
// attempts and of the handler's own operations.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/service/handler.h"
#include "internal/service/testing/fakes.h"
#include "internal/service/testing/monitor.h"

namespace ormel::service::testing {

inline constexpr const char* kServerDoc =
    R"({"outbounds":[{"tag":"proxy","settings":{"vnext":[{"address":"203.0.113.7","port":443}]}}]})";

inline ipc::StartTunnelParams startParams(bool kill_switch = false) {
  ipc::StartTunnelParams p;
  p.configJson = kServerDoc;
  p.nodeId = "node-1";
  p.connectionId = "conn-1";
  p.bypassHosts = {"api.example"};
  p.killSwitch = kill_switch;
  return p;
}

// An omitted lan stays an empty optional, which is distinct from an explicit false.
inline ipc::ApplyKillSwitchParams killSwitchParams(bool enabled, std::string mode, std::optional<bool> lan = {},
                                                   std::vector<std::string> hosts = {}, bool user_release = false) {
  ipc::ApplyKillSwitchParams p;
  p.bypassHosts = std::move(hosts);
  p.allowLAN = lan;
  p.enabled = enabled;
  p.mode = std::move(mode);
  p.userRelease = user_release;
  return p;
}

inline RuntimeLimits noRestoreDelay() {
  RuntimeLimits l;
  l.restore_retry = base::Duration::zero();
  return l;
}

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  // Ends the handler while the whole fixture still exists. Left to the destructors, it would
  // outlive the members of a derived fixture, which are destroyed first.
  void TearDown() override { handler.reset(); }

  void build(HandlerOptions ho = {}, RuntimeLimits limits = {}) {
    // The old handler goes before a new one is built on the same fakes, so two never use them at
    // once.
    handler.reset();
    RuntimeOptions ro;
    ro.clock = &clock;
    ro.limits = limits;
    // The monitor of a connected tunnel waits for ticks these tests never give.
    ro.ticks = std::make_shared<ManualTicker>();
    ho.clock = &clock;
    // Nothing in a test reaches the built-in download hosts.
    if (!ho.geo_update) {
      ho.geo_update = [](const base::Context&, std::string_view dir, const std::map<std::string, std::string>&,
                         const std::vector<std::string>&) {
        return std::pair{geoassets::Inspect(dir), base::errors::New("no geo download in this test")};
      };
    }
    handler = NewTunnelHandler(std::make_shared<TunnelRuntime>(eng, adapter, ro), ho);
    // The callback captures the fixture and reads policy at each call, so the fixture must outlive
    // the handler.
    handler->WithPolicyKillSwitch([this](const base::Context& ctx, bool enabled, std::string_view mode, bool lan,
                                         const std::vector<std::string>& hosts) {
      return policy->Apply(ctx, enabled, mode, lan, hosts);
    });
    // Borrowed from the handler: a copy of this pointer taken before another build is stale.
    rt = handler->runtime();
  }

  static ipc::StartTunnelParams params(bool kill_switch = false) { return startParams(kill_switch); }

  // A refused start marks the test as failed but does not end it; the caller then gets an empty
  // id.
  std::string start(bool kill_switch = false) {
    auto r = handler->StartTunnel(base::Background(), params(kill_switch));
    EXPECT_TRUE(r) << r.error();
    return r ? r->attemptId : "";
  }

  // The current attempt's state; empty without one.
  std::string state() {
    auto s = handler->GetStatus(base::Background());
    return s.attempt ? s.attempt->state : "";
  }

  // Waits (bounded, on the real clock) until pred holds.
  template <class F>
  bool eventually(F pred, int tries = 2500) {
    // 2500 tries with 2 ms between them give at least 5 seconds. The sleep uses the real clock
    // because the fake one moves only when a test moves it.
    for (int i = 0; i < tries && !pred(); ++i) {
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(2));
    }
    return pred();
  }
  // Polling can miss a state that passes quickly, so hold a short-lived one with a hook before
  // waiting for it.
  bool waitState(std::string_view want) {
    return eventually([&] { return state() == want; });
  }

  base::FakeClock clock;
  // Members are initialised in the order they are declared, so the log must stay above the three
  // fakes that receive it.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingEngine> eng = std::make_shared<RecordingEngine>(log);
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>(log);
  std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>(log);
  std::unique_ptr<TunnelHandler> handler;
  TunnelRuntime* rt = nullptr;
};

}  // namespace ormel::service::testing
