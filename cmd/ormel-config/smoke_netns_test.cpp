// The console tool's program against ormeld installed and started as the service, in
// namespaces the test makes (service/testing/netns.h): the real proxy-core engine,
// ormel-tun2socks and ormel-vlessserver on the far side, and there an HTTPS page that is the
// configuration's check address (testing/smoke_netns.h). The fake backend runs on loopback in
// the client's namespace. The program is the tests' copy on the dev channel, which takes
// ORMEL_API_BASE_URL. Needs root, /dev/net/tun and ip; under CI=true a machine without them
// fails.

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "cmd/ormel-config/testing/smoke_netns.h"
#include "internal/app/preferences_store.h"
#include "internal/base/files.h"
#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/ipc/client.h"

namespace ormel::configtool {
namespace {

namespace st = service::testing;
namespace dt = desktop::testing;
namespace ct = configtool::testing;

TEST(SmokeNetns, TheProgramOverTheInstalledService) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(::access(ct::kTrustedBundle, F_OK) == 0 ? "" : std::string(ct::kTrustedBundle) + " is missing");
  base::testing::RemoveNamespacesOfGoneProcesses("ormel-svccfg-a-");
  base::testing::RemoveNamespacesOfGoneProcesses("ormel-svccfg-b-");
  st::TunnelNamespaces net("cfg");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  ct::CheckPage check;
  ASSERT_FALSE(check.Start(net)) << "the check page";
  std::vector<std::string> env = check.Env();
  env.push_back("ORMEL_CFG_SMOKE_CHILD=1");
  auto child = net.RunOnClientSide({"--gtest_filter=SmokeNetnsChild.*", "--gtest_also_run_disabled_tests"}, env);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  EXPECT_GE(check.page.Requests().size(), 1u) << "the check page was never fetched";
  // The connect test's own lines, for the log.
  for (const auto& line : base::Split(child->std_out, "\n")) {
    if (line.starts_with(R"({"step":)")) std::cout << line << "\n";
  }
}

TEST(SmokeNetnsChild, DISABLED_SmokeKillSwitchAndNotice) {
  ASSERT_TRUE(std::getenv("ORMEL_CFG_SMOKE_CHILD")) << "runs only inside the test's namespace";
  ASSERT_FALSE(ct::TrustCheckPageHere());
  ct::SmokeMachine m;
  ASSERT_FALSE(m.Start({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN}));
  st::ServiceMachine& machine = m.machine;
  auto tool = [&](std::vector<std::string> args) {
    auto r = m.Run(ORMEL_CONFIG_DEV_BIN, std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(base::ProcessResult{});
  };

  // The user's own choice in the data folder, which the test is to leave as it found it.
  app::FilePreferencesStore prefs(m.data + "/" + std::string(app::kRoutingPreferencesFileName));
  routing::RoutingPreferences choice;
  choice.Mode = "direct";
  choice.SelectedTemplateID = "bypass-cn";
  ASSERT_FALSE(prefs.SaveRoutingPreferences(base::Background(), choice));

  auto smoke = tool({"-smoke", "-smoke-hold", "1"});
  std::cout << smoke.std_out;
  ASSERT_EQ(smoke.exit_code, 0) << smoke.std_out << smoke.std_err << machine.serviceLog();
  const std::vector<std::string> steps = {"build", "service-ipc", "app-config", "session",
                                          "grouped", "connect", "traffic", "disconnect"};
  auto lines = base::Split(smoke.std_out, "\n");
  ASSERT_EQ(lines.size(), steps.size() + 1) << smoke.std_out;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto j = base::ParseOrdered(lines[i]);
    ASSERT_TRUE(j) << lines[i];
    EXPECT_EQ((*j)["step"], steps[i]);
    EXPECT_EQ((*j)["status"], i == 0 ? "info" : "pass");
  }
  EXPECT_NE(lines[5].find("probe=true tried=1 node_id=n1 node_name=n1"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[7], R"({"step":"disconnect","status":"pass","detail":"status=disconnected"})");
  EXPECT_EQ(dt::DisconnectReports(m.fb, 1).size(), 1u);
  EXPECT_EQ(m.connects.load(), 1);
  EXPECT_EQ(prefs.LoadRoutingPreferences(base::Background()).value(), choice);
  EXPECT_EQ(st::ForwardersOf(machine.bin), 0) << "a forwarder outlived the test";
  EXPECT_FALSE(st::runChecked({"ip", "link", "show", "KoraviTUN"})) << "KoraviTUN is still there";

  // The kill switch reaches the service's firewall scripts.
  const size_t before = machine.scripts().size();
  auto on = tool({"-kill-switch", "on"});
  EXPECT_EQ(on.exit_code, 0) << on.std_err;
  EXPECT_EQ(on.std_out, "kill switch applied: enabled=true mode=disconnected\n");
  const size_t afterOn = machine.scripts().size();
  EXPECT_GT(afterOn, before) << "no script reached the script host";
  auto off = tool({"-kill-switch", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.std_err;
  EXPECT_EQ(off.std_out, "kill switch applied: enabled=false mode=disconnected\n");
  EXPECT_GT(machine.scripts().size(), afterOn);

  // A connected tunnel of the service: the notice reaches it, and the stop ends it.
  ipc::Client c(std::make_shared<ipc::NamedPipeTransport>());
  auto doc = st::vlessDocument();
  ASSERT_TRUE(doc) << doc.error();
  ipc::StartTunnelParams p;
  p.configJson = *doc;
  p.nodeId = "n1";
  ASSERT_TRUE(c.StartTunnel(base::Background(), p));
  bool up = false;
  for (int i = 0; i < 700 && !up; ++i) {
    auto s = c.GetStatus(base::Background());
    up = s && s->status == "connected";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << machine.serviceLog();
  auto notice = tool({"-notify-recovery", "stalled"});
  EXPECT_EQ(notice.exit_code, 0) << notice.std_err;
  EXPECT_TRUE(notice.std_out.starts_with(R"({"before":"connected",)")) << notice.std_out;
  EXPECT_TRUE(notice.std_out.ends_with("\"notified\":true}\n")) << notice.std_out;
  auto stop = tool({"-stop-tunnel"});
  EXPECT_EQ(stop.exit_code, 0) << stop.std_err;
  EXPECT_TRUE(stop.std_out.ends_with(R"("after":"disconnected","stopped":true})" "\n")) << stop.std_out;
  EXPECT_EQ(st::ForwardersOf(machine.bin), 0);
}

}  // namespace
}  // namespace ormel::configtool
