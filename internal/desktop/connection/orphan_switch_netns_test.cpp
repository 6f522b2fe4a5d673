// A recovery switch that a desktop program opened and never closed (it died after claiming the
// switch): in network namespaces the test makes, the service's tunnel handler runs over the proxy
// core and the forwarder with the production monitor on a FakeClock and injected ticks, served
// on a pipe of the test's own. A raw pipe client starts an automatic session, its VLESS server
// stalls, and the client claims the switch and leaves; the next App's cold-start orphan check
// must end that switch. Needs root, /dev/net/tun, ip and curl; under CI=true a machine without
// them fails.

#include <gtest/gtest.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/client.h"
#include "internal/reachability/prober.h"
#include "internal/reachability/socks5.h"
#include "internal/service/recovery_probe.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/served_pipe.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
namespace st = service::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(OrphanSwitchNetns, AnOpenSwitchOfADeadDesktopIsEndedByTheNextColdStartCheck) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  st::TunnelNamespaces net("os");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto child = net.RunOnClientSide({"--gtest_filter=OrphanSwitchNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_ORPHAN_SWITCH_CHILD=1", "ORMEL_VLESS_CONTROL=" + net.control_path});
  EXPECT_EQ(base::testing::ChildRunFailure(child), "");
}

TEST(OrphanSwitchNetnsChild, DISABLED_ClaimLeaveAndCheck) {
  ASSERT_TRUE(std::getenv("ORMEL_ORPHAN_SWITCH_CHILD")) << "runs only inside the test's namespace";
  const std::string control = std::getenv("ORMEL_VLESS_CONTROL");
  const std::string farPage = fmt::format("http://{}:{}/", st::kWebAddr, st::kWebPort);

  // The service's monitor on the FakeClock; its probe fetches the far page through the
  // quality-probe inbound with a short limit on the real clock (a stalled server never answers).
  base::FakeClock clock(base::RealClock().Now().StripMonotonic());
  auto ticks = std::make_shared<st::ManualTicker>();
  st::TickCounter handled;
  service::wakeState wake;
  service::RuntimeOptions ro = st::HandDrivenMonitorOptions(clock, ticks, handled, wake);
  ro.recovery_probe = [farPage](std::vector<std::string>) {
    reachability::Prober prober;
    prober.Targets = {farPage + "64"};
    prober.Dial = reachability::SOCKS5Dialer(service::kQualityProbeProxy);
    prober.TargetTimeout = milliseconds(500);
    prober.Rounds = 1;
    prober.Sleep = [](const base::Context& ctx, base::Duration) { return ctx.Err(); };
    return std::function<bool(const base::Context&)>(
        [prober](const base::Context& ctx) { return prober.Run(ctx).Passed; });
  };
  st::RealTunnel t;
  ASSERT_FALSE(t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN, std::move(ro)));
  st::ServedPipe pipe(*t.handler, t.dir + "/pipe.sock");
  auto serviceStatus = [&] { return t.handler->GetStatus(base::Background()); };
  auto tick = [&](base::Duration d) {
    clock.Advance(d);
    const uint64_t want = handled.Count() + 1;
    ticks->Tick();
    ASSERT_TRUE(handled.WaitFor(want)) << "the monitor did not handle its tick";
  };

  // The desktop program that dies: a raw client of its own connection, as it would claim the
  // switch.
  {
    ipc::Client raw(std::make_shared<ipc::NamedPipeTransport>(pipe.name()));
    auto doc = st::vlessDocumentForWeb();
    ASSERT_TRUE(doc) << doc.error();
    ipc::StartTunnelParams p;
    p.configJson = *doc;
    p.nodeId = "n1";
    p.connectionId = "conn-1";
    p.autoSelect = true;
    p.probeTargets = {farPage + "64"};
    ASSERT_TRUE(raw.StartTunnel(base::Background(), p));
    ASSERT_EQ(t.settle().status, "connected");
    ASSERT_FALSE(t.adapter->RepairRoutes(base::Background()));
    const std::string body = t.dir + "/body";
    ASSERT_TRUE(st::runChecked({"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0",
                                "--max-time", "10", "-o", body, farPage + std::to_string(64 << 10)}))
        << "no download through the tunnel";

    tick(seconds(1));
    ASSERT_FALSE(st::tellVlessServer(control, "stall"));
    for (int i = 0; i < 40 && !serviceStatus().recoverySwitchReady; ++i) tick(seconds(1));
    ASSERT_TRUE(serviceStatus().recoverySwitchReady) << "no switch-ready session after a stall";
    auto claimed = raw.BeginRecoverySwitch(base::Background(), {serviceStatus().recoveryGeneration, "n1"});
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_TRUE(claimed->recoveryActionClaimed);
  }
  ASSERT_FALSE(st::tellVlessServer(control, "normal"));
  const ipc::StatusResult open = serviceStatus();
  ASSERT_TRUE(open.attempt.has_value());
  EXPECT_EQ(open.attempt->state, "stopped");
  EXPECT_TRUE(open.recovering) << "the open switch shows as a recovery in progress";

  // The next App over the same service, with a data folder of its own and no record of that
  // connection.
  auth::testing::TempDir dir;
  dt::TestAppOptions o;
  o.dataDir = dir.root() + "/data";
  o.transport = std::make_shared<ipc::NamedPipeTransport>(pipe.name());
  o.networkSource = dt::ConnectedNetworkSource();
  o.install = [](AppDeps& d) { Install(d); };
  auto app = dt::NewAppForTests(std::move(o));
  auto check = [&](const char* trigger) {
    auto r = dt::CallBound(*app, "CheckOrphanTunnel", {trigger});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["state"].get<std::string>() : std::string();
  };
  ASSERT_EQ(check("cold_start"), "cleaned");

  // Idle: no attempt running, no recovery, and the switch's backup is gone: closing the old
  // switch as failed under a new connection id would otherwise bring the first node back.
  auto idle = serviceStatus();
  EXPECT_EQ(idle.status, "disconnected");
  EXPECT_FALSE(idle.recovering);
  auto late = ipc::Client(std::make_shared<ipc::NamedPipeTransport>(pipe.name()))
                  .EndRecoverySwitch(base::Background(), {open.recoveryGeneration, "n1", "conn-2", false});
  ASSERT_TRUE(late) << late.error();
  EXPECT_FALSE(late->recovering);
  EXPECT_EQ(late->status, "disconnected");

  auto cleanups = dt::DiagnosticRecords(*app, "orphan_tunnel_cleanup");
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0]["fields"]["result"], "cleaned");
  app.reset();
}

}  // namespace
}  // namespace ormel::desktop::connection
