// ormeld as the service, the way the machine runs it: in a network namespace the test makes
// (with ormel-vlessserver and a page server on the far side), with temporary runtime,
// program-data, service-manager and program folders and the fake script host. Installed,
// started and stopped through its switches; a VLESS tunnel connected over the default pipe;
// curl fetching through KoraviTUN; a SIGKILL while connected and the residue clean-up of the
// next start. Needs root, /dev/net/tun, ip and curl; under CI=true a machine without them fails.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/testing/environment.h"
#include "internal/ipc/client.h"
#include "internal/platform/registry.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/service_machine.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr size_t kBody = 256 << 10;

TEST(OrmeldServiceNetns, InstalledServiceCarriesATunnelAndCleansUpAfterAKill) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  service::testing::TunnelNamespaces net("d");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto child = net.RunOnClientSide({"--gtest_filter=OrmeldServiceNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_ORMELD_SERVICE_CHILD=1"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
}

using service::testing::ForwardersOf;
using service::testing::ServiceMachine;

// One tunnel over the pipe until curl has its bytes; the service's byte count.
void connectAndFetch(ServiceMachine& m, ipc::Client& c, uint64_t* bytes) {
  auto call = [](auto&& fn) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    auto r = fn(ctx);
    cancel();
    return r;
  };
  auto doc = service::testing::vlessDocument();
  ASSERT_TRUE(doc) << doc.error();
  ipc::StartTunnelParams p;
  p.configJson = *doc;
  p.nodeId = "node-svc";
  p.connectionId = "conn-svc";
  auto started = call([&](const base::Context& ctx) { return c.StartTunnel(ctx, p); });
  ASSERT_TRUE(started) << started.error();
  std::string status;
  for (int i = 0; i < 3500 && status != "connected" && status != "failed"; ++i) {
    auto s = call([&](const base::Context& ctx) { return c.GetStatus(ctx); });
    ASSERT_TRUE(s) << s.error();
    status = s->status;
    if (status == "failed") FAIL() << s->error;
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(20));
  }
  ASSERT_EQ(status, "connected") << m.serviceLog();
  ASSERT_FALSE(service::testing::RouteThroughTUN());
  const std::string out = m.dir + "/body";
  auto curl = service::testing::runChecked(
      {"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0", "--max-time", "10", "-o", out,
       fmt::format("http://{}:{}/{}", service::testing::kWebAddr, service::testing::kWebPort, kBody)});
  ASSERT_TRUE(curl) << curl.error();
  EXPECT_TRUE(base::ReadFile(out).value_or("") == proxycore::testing::Pattern(kBody)) << "the body differs";
  auto stats = call([&](const base::Context& ctx) { return c.GetTrafficStats(ctx); });
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_GE(stats->bytesRecv, kBody);
  if (bytes) *bytes = stats->bytesRecv;
}

TEST(OrmeldServiceNetnsChild, DISABLED_Service) {
  ASSERT_TRUE(std::getenv("ORMEL_ORMELD_SERVICE_CHILD")) << "runs only inside the test's namespace";
  ServiceMachine m;
  ASSERT_FALSE(m.Make({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN}));

  auto r = m.ormeld({"--service"});
  EXPECT_EQ(r.exit_code, 1) << "outside the manager";
  EXPECT_THAT(r.std_err, HasSubstr("could not connect to the service controller"));
  r = m.ormeld({"--service-status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.std_err, "The specified service does not exist as an installed service.\n");

  ASSERT_EQ(m.ormeld({"--install-service"}).exit_code, 0);
  r = m.ormeld({"--start-service"});
  ASSERT_EQ(r.exit_code, 0) << r.std_err << m.serviceLog();
  EXPECT_EQ(m.ormeld({"--service-status"}).std_out, "running\n");
  EXPECT_THAT(m.startupRecord(), HasSubstr(R"("result":"complete")"));
  const std::string sock = m.dir + "/run/ormel-service.sock";
  EXPECT_TRUE(fs::exists(sock));

  r = m.ormeld({"--recover-network-access"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.std_err, "network recovery requires stopped service; state=running\n");

  {
    ipc::Client c(std::make_shared<ipc::NamedPipeTransport>());
    uint64_t bytes = 0;
    connectAndFetch(m, c, &bytes);
    // The tunnel's start put the loop guard's rule in place for the server's address.
    const std::string apply = fmt::format("$ormelGuardAddresses = @('{}')", service::testing::kVlessAddr);
    for (int i = 0; i < 500 && m.scripts().find(apply) == std::string::npos; ++i) {
      (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
    }
    EXPECT_THAT(m.scripts(), HasSubstr(apply));
  }
  r = m.ormeld({"--stop-service"});
  ASSERT_EQ(r.exit_code, 0) << r.std_err;
  // Its stop removed it again.
  {
    const std::string seen = m.scripts();
    const auto applied = seen.rfind(fmt::format("$ormelGuardAddresses = @('{}')", service::testing::kVlessAddr));
    ASSERT_NE(applied, std::string::npos);
    EXPECT_NE(seen.find("$ormelGuardAddresses = @()", applied), std::string::npos) << "the loop guard's rule stayed";
  }
  EXPECT_EQ(m.ormeld({"--service-status"}).std_out, "stopped\n");
  EXPECT_EQ(m.serviceRecord()["exit_code"], 0);
  EXPECT_THAT(m.serviceLog(), HasSubstr("service status: state=3"));
  EXPECT_THAT(m.serviceLog(), HasSubstr("service status: state=1 checkpoint=0 exit_code=0"));
  EXPECT_FALSE(fs::exists(sock));

  // Killed while connected, with the kill switch recorded as on: the next start removes the
  // forwarder's leftovers and keeps the block.
  ASSERT_EQ(m.ormeld({"--start-service"}).exit_code, 0);
  {
    ipc::Client c(std::make_shared<ipc::NamedPipeTransport>());
    connectAndFetch(m, c, nullptr);
  }
  auto reg = platform::NewFileRegistry(m.dir + "/pd/Koravi VPN/registry");
  ASSERT_FALSE(reg->CreateKey("HKLM\\Software\\Koravi VPN\\KillSwitch"));
  ASSERT_FALSE(reg->SetDWORD("HKLM\\Software\\Koravi VPN\\KillSwitch", "Active", 1));
  const int pid = m.servicePid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 500 && m.ormeld({"--service-status"}).std_out != "stopped\n"; ++i) {
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::truncate(m.record.c_str(), 0), 0);
  ASSERT_EQ(m.ormeld({"--start-service"}).exit_code, 0) << m.serviceLog();
  EXPECT_THAT(m.startupRecord(), HasSubstr(R"("result":"complete")"));
  const std::string seen = m.scripts();
  EXPECT_THAT(seen, HasSubstr("Koravi Kill Switch - Allow TUN outbound"));
  EXPECT_THAT(seen, HasSubstr("tun2socks.exe"));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("Remove-OrmelFirewallRule -Name $ownedRules")));
  auto routes = service::testing::runChecked({"ip", "route", "show", "table", "all"});
  ASSERT_TRUE(routes);
  EXPECT_THAT(*routes, ::testing::Not(HasSubstr("KoraviTUN")));
  // A killed forwarder can take a moment to leave a loaded machine: only one still there after
  // a few seconds outlived its service.
  for (int i = 0; i < 500 && ForwardersOf(m.bin) != 0; ++i) {
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ForwardersOf(m.bin), 0) << "a forwarder outlived its service";

  // Not installed: the recovery runs every step.
  ASSERT_EQ(m.ormeld({"--uninstall-service"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(m.dir + "/sm/OrmelService.json"));
  ASSERT_EQ(::truncate(m.record.c_str(), 0), 0);
  r = m.ormeld({"--recover-network-access"});
  EXPECT_EQ(r.exit_code, 0) << r.std_err;
  EXPECT_THAT(m.scripts(), HasSubstr("Koravi Kill Switch - Allow TUN outbound"));
  // And then the kill switch off: every rule of the prefix goes.
  EXPECT_THAT(m.scripts(), HasSubstr("Get-OrmelFirewallRuleName -Like"));
}

}  // namespace
}  // namespace ormel
