/*
 * Runs the tunnel handler through its public operations and checks which kill-switch requests
 * reach the policy function, which are answered without it, and how attempts fail, connect and
 * stop. The fixture's policy double and the cancel hook write to one shared log, so a test can
 * compare both the calls and their order. StartTunnel answers before the attempt has finished, so
 * tests poll the status before they check an outcome. The last two tests build handlers of their
 * own, one with no kill switch and one in mock mode.
 */
#include "internal/service/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/testing/handler_fixture.h"

namespace ormel::service {
namespace {

using ::testing::ElementsAre;

class Handler : public testing::HandlerFixture {};

TEST_F(Handler, KillSwitchRequestsFillInTheLANAndOwnership) {
  handler->setPolicyHosts({"api.example"});
  struct Case {
    ipc::ApplyKillSwitchParams params;
    std::string call;
  };
  // The LAN value is filled in as the opposite of enabled unless the request carries one: a
  // release gives lan=true, a plain strict enable lan=false, and the third case's explicit true
  // wins over the default.
  for (const auto& c : std::vector<Case>{
           {testing::killSwitchParams(false, "disconnected"), "policy:false:disconnected:lan=true"},
           {testing::killSwitchParams(true, "strict"), "policy:true:strict:lan=false"},
           {testing::killSwitchParams(true, "strict", true), "policy:true:strict:lan=true"},
       }) {
    log->Clear();
    auto r = handler->ApplyKillSwitchRequest(base::Background(), c.params);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->enabled, c.params.enabled);
    EXPECT_EQ(r->mode, c.params.mode);
    EXPECT_THAT(log->Calls(), ElementsAre(c.call));
  }
  // The stored hosts come first, the request's after, each once.
  ASSERT_TRUE(handler->ApplyKillSwitchRequest(base::Background(),
                                              testing::killSwitchParams(true, "strict", {}, {"api.example", "cdn.example"})));
  // The stored api.example is named again by the request, so three names come down to two.
  EXPECT_EQ(policy->LastHosts(), (std::vector<std::string>{"api.example", "cdn.example"}));

  // While an attempt runs, an enable belongs to the runtime: nothing is changed.
  start(true);
  // Waiting for the connected state lets the start's own policy calls finish before the log is
  // cleared; otherwise they could show up as calls of the request below.
  ASSERT_TRUE(waitState("connected"));
  log->Clear();
  auto owned = handler->ApplyKillSwitchRequest(base::Background(), testing::killSwitchParams(true, "connected"));
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->mode, "connected");
  EXPECT_TRUE(log->Calls().empty());

  // A user's release aborts an enable in progress first.
  handler->WithKillSwitchEnableCancel([this] { log->Add("cancel-enable"); });
  // Ownership holds back enables only, so this release runs although the attempt is still
  // connected. The last argument marks it as the user's.
  ASSERT_TRUE(handler->ApplyKillSwitchRequest(base::Background(),
                                              testing::killSwitchParams(false, "disconnected", {}, {}, true)));
  EXPECT_THAT(log->Calls(), ElementsAre("cancel-enable", "policy:false:disconnected:lan=true"));

  policy->OnCall([](const base::Context&, bool, std::string_view) { return base::errors::New("script failed"); });
  EXPECT_EQ(handler->ApplyKillSwitchRequest(base::Background(), testing::killSwitchParams(false, "x")).error().Message(),
            "script failed");
}

TEST_F(Handler, AKillSwitchRequestOutlivesItsClient) {
  // The policy returns its own context's error, so the request would fail if the client's
  // cancelled context were handed through.
  policy->OnCall([](const base::Context& ctx, bool, std::string_view) { return ctx.Err(); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(handler->ApplyKillSwitchRequest(ctx, testing::killSwitchParams(false, "disconnected")));
}

TEST_F(Handler, WithoutAKillSwitchTheStrictPhaseFails) {
  RuntimeOptions ro;
  ro.clock = &clock;
  ro.limits = testing::noRestoreDelay();
  HandlerOptions ho;
  ho.clock = &clock;
  // No kill switch is given after construction, so the default one fails both the strict step of
  // the start and the restore of the clean-up.
  auto h = NewTunnelHandler(std::make_shared<TunnelRuntime>(eng, adapter, ro), ho);
  ASSERT_TRUE(h->StartTunnel(base::Background(), params()));
  // Its restore cannot succeed either: the attempt waits for a clean-up retry.
  ASSERT_TRUE(eventually([&] { return !h->GetStatus(base::Background()).error.empty(); }));
  EXPECT_EQ(h->GetStatus(base::Background()).status, "disconnecting");
  EXPECT_THAT(h->GetStatus(base::Background()).error,
              ::testing::StartsWith("tunnel_start/policy_strict: firewall policy is not available\n"
                                    "tunnel_stop/firewall_restore: cleanup_context=active: firewall policy is not available"));
  // The failed firewall restore does not keep the engine from being stopped, and it is stopped
  // once.
  EXPECT_EQ(log->Count("engine.stop:startup_failed"), 1u);
}

TEST(MockHandler, ConnectsCountsAndLeavesTheFirewallAlone) {
  base::FakeClock clock;
  HandlerOptions ho;
  ho.clock = &clock;
  auto h = NewTunnelMock(ho);
  EXPECT_TRUE(h->mock());
  auto bad = testing::startParams();
  // Broken JSON does not fail StartTunnel itself; the engine step turns it down later, and the
  // status shows the error.
  bad.configJson = "{";
  ASSERT_TRUE(h->StartTunnel(base::Background(), bad));
  auto settled = [&](std::string_view want) {
    // Polls in real time for about 5 s (2500 times 2 ms), because the handler's own clock is a
    // fake.
    for (int i = 0; i < 2500; ++i) {
      if (h->GetStatus(base::Background()).status == want) return true;
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(2));
    }
    return false;
  };
  ASSERT_TRUE(settled("failed"));
  EXPECT_EQ(h->GetStatus(base::Background()).error, "tunnel_start/engine: config json is invalid");

  ASSERT_TRUE(h->StartTunnel(base::Background(), testing::startParams(true)));
  ASSERT_TRUE(settled("connected"));
  const auto first = h->GetTrafficStats(base::Background());
  const auto second = h->GetTrafficStats(base::Background());
  EXPECT_GT(second.bytesSent, first.bytesSent);
  EXPECT_GT(second.bytesRecv, first.bytesRecv);
  EXPECT_TRUE(h->ApplyKillSwitchRequest(base::Background(), testing::killSwitchParams(false, "disconnected")));
  EXPECT_EQ(h->engine().Version(base::Background()), "mock-proxycore");

  auto wg = testing::startParams();
  wg.protocol = "wireguard";
  // The same request is refused for two reasons in turn: while an attempt is connected the busy
  // check comes first, and only after the stop does the absent WireGuard engine show.
  EXPECT_EQ(h->StartTunnel(base::Background(), wg).error(), ErrPreviousAttemptActive);
  ASSERT_TRUE(h->StopTunnel(base::Background(), {"", "user"}));
  EXPECT_EQ(h->StartTunnel(base::Background(), wg).error(), ErrWireGuardUnavailable);
  EXPECT_FALSE(h->Shutdown());
}

}  // namespace
}  // namespace ormel::service
