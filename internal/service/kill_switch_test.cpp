/*
 * Tests the handler, the runtime and the real firewall policy together, with a mock engine, a
 * no-op adapter and a fake script host. Ran() lists the scripts in the order they were run, which
 * shows what a start, a stop or a request really did to the firewall. The policy's count of
 * disable requests is checked beside it, because a request can be counted without running a
 * script. The last test covers the host resolver alone.
 */
#include "internal/service/kill_switch.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/engine/mock_engine.h"
#include "internal/service/firewall/scripts.h"
#include "internal/service/firewall/test_support.h"
#include "internal/service/testing/handler_fixture.h"

namespace ormel::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// The handler and runtime over the mock engine and the no-op adapter, their kill switch the
// real policy running the fake script host.
class FirewallHandler : public firewall::testing::PolicyFixture {
 protected:
  // The base fixture has to create the policy first; it is then moved into a shared pointer that
  // the handler, the runtime and the tests all use.
  void SetUp() override {
    PolicyFixture::SetUp();
    shared = std::move(policy);
    RuntimeOptions ro;
    ro.clock = &clock;
    ro.limits = testing::noRestoreDelay();
    ro.online = [] { return true; };
    ro.probe = [](const base::Context&) { return true; };
    ro.network_id = [] { return std::string("test"); };
    HandlerOptions ho;
    ho.clock = &clock;
    handler = NewFirewallTunnelHandler(std::make_shared<engine::MockEngine>(), std::make_shared<network::NoopAdapter>(),
                                       shared, std::move(ro), ho);
  }
  void TearDown() override {
    // The handler's destructor waits for its tasks, so it must go before the base fixture takes
    // down what those tasks use.
    handler.reset();
    PolicyFixture::TearDown();
  }
  bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 2500 && !pred(); ++i) (void)base::RealClock().Sleep(base::Background(), 2ms);
    // Tests the condition once more, so a change during the last 2 ms sleep still counts.
    return pred();
  }
  std::string status() { return handler->GetStatus(base::Background()).status; }

  std::shared_ptr<firewall::KillSwitchPolicy> shared;
  std::unique_ptr<TunnelHandler> handler;
};

TEST_F(FirewallHandler, AKillSwitchStartRunsStrictThenTheUpgradeAndAUserStopTheDisable) {
  ASSERT_TRUE(handler->StartTunnel(base::Background(), testing::startParams(true)));
  ASSERT_TRUE(eventually([&] { return status() == "connected"; })) << handler->GetStatus(base::Background()).error;
  auto ran = Ran();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_THAT(ran[0], HasSubstr("$mode = 'strict'"));
  EXPECT_EQ(ran[1], firewall::firewallPolicyScript(firewall::firewallConnectedUpgradeScript()));
  // Both durations are 0 because the policy is timed by the fake clock, which does not move during
  // the start.
  EXPECT_THAT(Records(), Contains("policy_path upgrade mode=connected outcome=ok elapsed_ms=0 upgrade_ms=0"));
  // The runtime counts the disables the policy sees.
  EXPECT_EQ(shared->killSwitchDisableRequests(), 0);

  seed(1, 1);  // what the enable script leaves behind on the machine
  ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));
  ran = Ran();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2], firewall::firewallPolicyScript(firewall::firewallDisableScript()));
  // The user's stop is the first disable of this run; the strict and upgrade steps before it left
  // the count at 0.
  EXPECT_EQ(shared->killSwitchDisableRequests(), 1);
}

TEST_F(FirewallHandler, WithoutTheKillSwitchAStartAndStopKeepTheFirewallOpen) {
  ASSERT_TRUE(handler->StartTunnel(base::Background(), testing::startParams(false)));
  ASSERT_TRUE(eventually([&] { return status() == "connected"; })) << handler->GetStatus(base::Background()).error;
  ASSERT_TRUE(handler->StopTunnel(base::Background(), {"", "user"}));
  // Every policy step with the kill switch off is a disable; after a successful one, and
  // while the saved state reads off, the script is skipped.
  const auto ran = Ran();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], firewall::firewallPolicyScript(firewall::firewallDisableScript()));
  // Skipped disables are counted too: three requests, but one script.
  EXPECT_EQ(shared->killSwitchDisableRequests(), 3);
}

TEST_F(FirewallHandler, AUserReleaseAbortsAHeldEnableAndItsDisableRuns) {
  // The fake host holds the matching enable script for 20,000 ms, long enough for the release to
  // arrive while it runs.
  Plan({{"$mode = 'disconnected'", "", "", 0, 20000}});
  // Starts out as a different error, so the check for Canceled below cannot pass unless the thread
  // has stored a result.
  base::Result<ipc::ApplyKillSwitchResult> enabled = base::Fail(base::errors::New("not run"));
  std::thread t([&] {
    enabled = handler->ApplyKillSwitchRequest(base::Background(), testing::killSwitchParams(true, "disconnected"));
  });
  // The release may only be sent once the enable script has begun; any earlier there might be
  // nothing to abort.
  ASSERT_TRUE(eventually([&] { return !Ran().empty(); }));
  const base::Time from = base::RealClock().Now();
  auto released = handler->ApplyKillSwitchRequest(base::Background(),
                                                  testing::killSwitchParams(false, "disconnected", {}, {}, true));
  // The thread writes enabled, so it is read only after the join.
  t.join();
  ASSERT_TRUE(released) << released.error();
  EXPECT_FALSE(released->enabled);
  EXPECT_LT(base::RealClock().Since(from), 10s);  // well short of the 20 s the enable would have taken
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(base::errors::Is(enabled.error(), base::Canceled)) << enabled.error();
  const auto ran = Ran();
  ASSERT_EQ(ran.size(), 2u);
  // Two scripts in all: the aborted enable is not run again after the disable.
  EXPECT_EQ(ran[1], firewall::firewallPolicyScript(firewall::firewallDisableScript()));
}

TEST_F(FirewallHandler, AModeOutsideTheWordsIsRefusedBeforeAnyScript) {
  // The quote in this mode would end the script's quoted $mode value, so the mode has to be
  // refused before a script is built from it.
  auto r = handler->ApplyKillSwitchRequest(base::Background(), testing::killSwitchParams(true, "strict'; x; '"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::errors::Is(r.error(), firewall::ErrKillSwitchMode));
  EXPECT_TRUE(Ran().empty());
}

TEST(PolicyResolver, KeepsLiteralsAndSkipsFailedNames) {
  std::vector<std::string> asked;
  auto resolve = policyResolver([&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "a.example") return std::vector<std::string>{"192.0.2.1", "2001:db8::1"};
    return base::Fail(base::errors::New("no such host"));
  });
  // The output keeps the order of the input: the first literal, both addresses of a.example in its
  // place, nothing for gone.example, then the last literal.
  EXPECT_EQ(resolve(base::Background(), {"198.51.100.7", "a.example", "gone.example", "2001:db8::9"}),
            (std::vector<std::string>{"198.51.100.7", "192.0.2.1", "2001:db8::1", "2001:db8::9"}));
  // Only the two names reach the lookup; the IPv4 and IPv6 literals bypass it.
  EXPECT_EQ(asked, (std::vector<std::string>{"a.example", "gone.example"}));
}

}  // namespace
}  // namespace ormel::service
