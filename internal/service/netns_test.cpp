// Tunnel attempts on the real data paths. The proxy-core one: two network namespaces that the
// test makes (testing/netns.h), a handler over the proxy-core engine and the forwarder-driven
// adapter in the client's, curl there fetching from the far side through KoraviTUN, the
// forwarder, the core and VLESS. The WireGuard one: the WireGuard engine's two-namespace
// harness. Needs root, /dev/net/tun, ip and curl (and wireguard-go and wg); under CI=true a
// machine without them fails.

#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/environment.h"
#include "internal/platform/wireguard.h"
#include "internal/service/testing/netns.h"
#include "internal/service/wgengine/testing/netns.h"
#include "internal/service/wgengine/testing/records.h"
#include "internal/service/wireguard_engine.h"

namespace ormel::service {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

// The size of the fetched body in bytes, 1,048,576. It also forms the path of the URL and is the
// lower bound for both received-byte checks, so the three move together.
constexpr size_t kBody = 1 << 20;

// The outer half only builds the namespaces, then runs the disabled child test on the client side,
// so everything the child starts lives there. An ordinary run skips the child because of its
// DISABLED_ prefix.
TEST(ServiceNetns, ProxyCoreAttemptCarriesCurlAndLeavesNothing) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  testing::TunnelNamespaces net("t");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  auto child = net.RunOnClientSide({"--gtest_filter=ServiceNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_SERVICE_CHILD=1"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  // A filter that matches no test still exits with 0, so the exit code alone proves little. This
  // line shows that exactly one test ran and passed; renaming the child without the filter fails
  // here.
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
}

// The steps share one tunnel and depend on their order: connect, fetch, stop, then a second start
// on the same handler with a bad document.
TEST(ServiceNetnsChild, DISABLED_ProxyCore) {
  ASSERT_TRUE(std::getenv("ORMEL_SERVICE_CHILD")) << "runs only inside the test's namespace";
  testing::RealTunnel t;
  ASSERT_FALSE(t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN));
  auto doc = testing::vlessDocument();
  ASSERT_TRUE(doc) << doc.error();

  ipc::StartTunnelParams p;
  p.configJson = *doc;
  p.nodeId = "node-e2e";
  p.connectionId = "conn-e2e";
  p.bypassHosts = {"192.0.2.10"};
  ASSERT_TRUE(t.handler->StartTunnel(base::Background(), p));
  auto s = t.settle();
  ASSERT_EQ(s.status, "connected") << s.error;
  for (const char* phase : {"policy_strict", "engine", "adapter", "policy_connected", "adapter_route_cleanup",
                            "adapter_process", "adapter_route_configure"}) {
    // Only the presence of each phase is checked, since its duration depends on the machine.
    EXPECT_EQ(s.attempt->phaseMs.count(phase), 1u) << phase;
  }
  // The caller gave one bypass host; the server address from the document has to follow it, in
  // this order.
  EXPECT_EQ(t.policy.LastHosts(), (std::vector<std::string>{"192.0.2.10", testing::kVlessAddr}));
  // Kept now because Pid() answers 0 after the stop, and the process check further down needs the
  // old number.
  const int pid = t.adapter->Pid();
  ASSERT_GT(pid, 0);
  // The configure script answered from the host's plan; the routes come from the native repair.
  ASSERT_FALSE(t.adapter->RepairRoutes(base::Background()));

  const std::string out = t.dir + "/body";
  const std::string url = fmt::format("http://{}:{}/{}", testing::kWebAddr, testing::kWebPort, kBody);
  // By default curl does not retry a refused connection, hence the extra flag.
  auto curl = testing::runChecked({"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay", "0",
                                   "--max-time", "10", "-o", out, url});
  ASSERT_TRUE(curl) << curl.error();
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of data. An
  // unreadable file counts as an empty body and fails too.
  EXPECT_TRUE(base::ReadFile(out).value_or("") == proxycore::testing::Pattern(kBody)) << "the body differs";
  EXPECT_GE(t.handler->GetTrafficStats(base::Background()).bytesRecv, kBody);

  // Cleared so that the policy call expected below can only come from the stop.
  t.log->Clear();
  auto stop = t.handler->StopTunnel(base::Background(), {"", "user"});
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(stop->status, "disconnected");
  EXPECT_GE(stop->stats.bytesRecv, kBody);
  EXPECT_THAT(t.log->Calls(), Contains("policy:false:strict:lan=true"));
  EXPECT_EQ(t.adapter->Pid(), 0);
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for still exists, so this needs the forwarder reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the forwarder outlived the stop";
  EXPECT_EQ(::if_nametoindex("KoraviTUN"), 0u);
  EXPECT_EQ(t.core->instanceForTest(), nullptr);

  // A document the engine refuses: the engine's phase names the failure and nothing runs.
  p.configJson = R"({"inbounds":"none"})";
  // The start itself is accepted even for this document; the refusal shows only once the attempt
  // settles.
  ASSERT_TRUE(t.handler->StartTunnel(base::Background(), p));
  s = t.settle();
  EXPECT_EQ(s.status, "failed");
  EXPECT_THAT(s.error, StartsWith("tunnel_start/engine: "));
  EXPECT_EQ(s.attempt->failureReason, "startup_failed");
  EXPECT_EQ(t.adapter->Pid(), 0);
  EXPECT_EQ(::if_nametoindex("KoraviTUN"), 0u);
  EXPECT_EQ(t.core->instanceForTest(), nullptr);
}

constexpr size_t kWireGuardDownload = 1 << 20;
constexpr int kWireGuardServerPort = 18081;

TEST(ServiceNetns, WireGuardAttemptCarriesBytes) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  for (const char* p : {"/usr/bin/wireguard-go", "/usr/bin/wg"}) ORMEL_REQUIRE(base::testing::MissingProgram(p));
  wgengine::testing::WireGuardNamespaces net("s");
  ASSERT_FALSE(net.Make(wgengine::testing::kPrivateKey)) << "set-up";
  // Declared after the namespaces, so it is destroyed before them.
  wgengine::testing::DownloadServer server(net.peer_ns, wgengine::testing::kPeerTunnelAddr, kWireGuardServerPort,
                                           kWireGuardDownload);
  ASSERT_EQ(server.Error(), "");
  auto child = net.RunOnEngineSide({"--gtest_filter=ServiceWireGuardChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_SERVICE_WG_CHILD=1"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
}

// Follows one attempt from start to stop over a WireGuard engine built here from the real driver.
TEST(ServiceWireGuardChild, DISABLED_Attempt) {
  ASSERT_TRUE(std::getenv("ORMEL_SERVICE_WG_CHILD")) << "runs only inside the test's namespace";
  auto dir = base::MkdirTemp(::testing::TempDir(), "service-wg-");
  ASSERT_TRUE(dir);
  auto ip = platform::NewLinuxIPHelper(platform::NewFileRegistry(*dir + "/registry"));
  platform::WireGuardGoOptions o;
  o.interface_name = std::getenv("ORMEL_WG_IF");
  auto wg = std::make_shared<wgengine::Engine>(
      wgengine::EngineOptions{platform::NewWireGuardGoDriver(o), ip, nullptr, &base::RealClock()});
  auto handler = NewTunnelMock();
  handler->setMock(false);
  handler->WithWireGuard(std::make_shared<wireGuardTunnelEngine>(wg));

  wgengine::testing::Record record;
  record.public_key = std::getenv("ORMEL_WG_PEER_PUBLIC");
  record.endpoint = fmt::format("{}:{}", wgengine::testing::kPeerVethAddr, wgengine::testing::kPeerPort);
  ipc::StartTunnelParams p;
  p.protocol = "wireguard";
  p.configJson = record.JSON();
  p.nodeId = "node-wg";
  auto started = handler->StartTunnel(base::Background(), p);
  ASSERT_TRUE(started) << started.error();
  ipc::StatusResult s;
  // At least 15 s of waiting in all (7500 rounds of 2 ms). Any status but "connecting" ends it, so
  // a failed attempt is reported at once with its error.
  for (int i = 0; i < 7500; ++i) {
    s = handler->GetStatus(base::Background());
    if (s.status != "connecting") break;
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(2));
  }
  ASSERT_EQ(s.status, "connected") << s.error;
  // An empty string means that the download succeeded; otherwise the text shows in the failure.
  EXPECT_EQ(wgengine::testing::Download(wgengine::testing::kPeerTunnelAddr, kWireGuardServerPort, kWireGuardDownload),
            "");
  // The WireGuard attempt's own counters, not the runtime's.
  EXPECT_GE(handler->GetTrafficStats(base::Background()).bytesRecv, kWireGuardDownload);
  auto stop = handler->StopTunnel(base::Background(), {started->attemptId, "user"});
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_EQ(stop->status, "disconnected");
  EXPECT_GE(stop->stats.bytesRecv, kWireGuardDownload);
  // Checked while the handler still exists, so the interface's removal is the stop's work and not
  // the destructor's.
  EXPECT_EQ(::if_nametoindex(std::getenv("ORMEL_WG_IF")), 0u);
  handler.reset();
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace ormel::service
