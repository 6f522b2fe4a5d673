/*
 * Checks the recovery's order, refusals and error texts with fakes in place of the machine.
 * Recovery builds an environment whose changing actions note their names in calls and return
 * preset errors, so a case is judged by the message, the calls made and the state of the lock. The
 * second test keeps the lock taken and lets the context run out.
 */
#include <gtest/gtest.h>

#include "internal/platform/winerror.h"
#include "internal/service/firewall/residue.h"
#include "internal/service/network_recovery.h"

namespace ormel::service {
namespace {

namespace errors = base::errors;

struct Recovery {
  std::vector<std::string> calls;
  base::Result<std::string> state = std::string("stopped");
  base::Error scriptErr, routesErr;
  platform::FakeNamedMutexes mutexes;

  // The closures point back into this object, so it must outlive the environment and stay where it
  // is while that is in use.
  NetworkRecoveryEnv env() {
    NetworkRecoveryEnv e;
    // The deleter does nothing because the mutexes are a member; a normal one would delete an
    // object that was never allocated on its own.
    e.mutexes = std::shared_ptr<platform::NamedMutexes>(&mutexes, [](auto*) {});
    e.own_dir = [] { return base::Result<std::string>("/opt/koravi"); };
    e.service_state = [this] { return state; };
    e.run_policy_script = [this](const base::Context&, const std::string& script) {
      // The label says keep only when the script holds both the quoted forwarder path and the TUN
      // rule's name. Otherwise the odd label makes the comparison of calls fail.
      calls.push_back(script.find("'/opt/koravi/tun2socks.exe'") != std::string::npos &&
                              script.find("Koravi Kill Switch - Allow TUN outbound") != std::string::npos
                          ? "residue(keep)"
                          : "residue(?)");
      return scriptErr;
    };
    e.stop_adapter = [this](const base::Context&) {
      calls.push_back("routes");
      return routesErr;
    };
    e.kill_switch_off = [this](const base::Context&) {
      calls.push_back("kill_switch_off");
      return base::Error{};
    };
    return e;
  }
};

TEST(NetworkRecovery, StepsAndRefusals) {
  struct Case {
    const char* name;
    base::Result<std::string> state;
    base::Error scriptErr, routesErr;
    std::string err;
    std::vector<std::string> calls;
  };
  // The vectors are compared element by element, so this fixes the order of the steps as well as
  // their presence.
  const std::vector<std::string> all = {"residue(keep)", "routes", "kill_switch_off"};
  std::vector<Case> cases = {
      {"stopped", std::string("stopped"), {}, {}, "", all},
      {"not installed", base::Fail(platform::WinErrorOf(platform::kErrorServiceDoesNotExist)), {}, {}, "", all},
      {"running", std::string("running"), {}, {}, "network recovery requires stopped service; state=running", {}},
      {"query failed", base::Fail(platform::WinErrorOf(platform::kErrorAccessDenied)), {}, {},
       "check service before network recovery: Access is denied.", {}},
      {"routes failed", std::string("stopped"), {}, errors::New("netlink"), "restore owned tunnel routes: netlink",
       {"residue(keep)", "routes"}},
      {"both failed", std::string("stopped"), errors::New("ps"), errors::New("netlink"),
       "cleanup owned tunnel processes: ps\nrestore owned tunnel routes: netlink", {"residue(keep)", "routes"}},
  };
  for (auto& c : cases) {
    // A new fixture for each case starts with no calls and a free lock, so nothing carries over.
    Recovery r;
    r.state = c.state;
    r.scriptErr = c.scriptErr;
    r.routesErr = c.routesErr;
    base::Error e = RecoverWindowsNetworkAccess(base::Background(), r.env());
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.name;
    EXPECT_EQ(r.calls, c.calls) << c.name;
    // The lock has to be free after refusals and failed steps too, not just after a full run.
    EXPECT_FALSE(r.mutexes.Owned(std::string(firewall::kNetworkCleanupMutex))) << c.name;
  }
}

TEST(NetworkRecovery, WaitsForTheCleanupLockUntilItsContextEnds) {
  Recovery r;
  // With the lock already held, the recovery cannot get past its first step, and the 300 ms limit
  // ends the wait.
  ASSERT_TRUE(r.mutexes.Hold(std::string(firewall::kNetworkCleanupMutex)));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  base::Error e = RecoverWindowsNetworkAccess(ctx, r.env());
  cancel();
  EXPECT_TRUE(errors::Is(e, base::DeadlineExceeded)) << e;
  // The state query leaves no entry in calls, so this shows that none of the three changing
  // actions ran without the lock.
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace
}  // namespace ormel::service
