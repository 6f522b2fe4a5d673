// The App over ormeld installed and started as the service, in namespaces the test makes: the
// real proxy-core engine, ormel-tun2socks and ormel-vlessserver. Needs root, /dev/net/tun, ip
// and curl; under CI=true a machine without them fails.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/service_netns.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
// 256 << 10 is 262144 bytes. The same figure sizes the page curl asks for, the pattern its body is
// compared with and the least the tunnel must have received.
constexpr size_t kBody = 256 << 10;

// The outer half: it makes the namespaces, then runs the child test below on the client side. Its
// only verdict on the child is the text from ChildRunFailure, which is empty when the child
// passed.
TEST(AppServiceNetns, ConnectsThroughTheInstalledServiceAndLeavesNothingBehind) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(base::testing::MissingProgram("/usr/bin/curl"));
  service::testing::TunnelNamespaces net("app");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  // The filter picks the child suite alone, and the second flag is needed because its DISABLED_
  // prefix keeps it out of ordinary runs. The variable is what the child checks before it touches
  // anything.
  auto child = net.RunOnClientSide({"--gtest_filter=AppServiceNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_APP_SERVICE_CHILD=1"});
  EXPECT_EQ(base::testing::ChildRunFailure(child), "");
}

TEST(AppServiceNetnsChild, DISABLED_ConnectFetchDisconnect) {
  ASSERT_TRUE(std::getenv("ORMEL_APP_SERVICE_CHILD")) << "runs only inside the test's namespace";
  dt::ServiceNetnsApp s;
  ASSERT_FALSE(s.Start({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN}));
  auto call = [&](std::string_view op, const base::Json& args) { return dt::CallBound(*s.app, op, args); };

  auto connected = call("ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error() << s.machine.serviceLog();
  EXPECT_EQ((*connected)["status"], "connected");
  EXPECT_EQ((*connected)["probePassed"], true);
  // The record is read back from disk, so this covers what a later start of the program would
  // find, not just the answer of the call.
  auto live = base::Parse(base::ReadFile(s.app->ActiveConnectionPath()).value_or(""));
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["connectionId"], "conn-1");
  EXPECT_EQ(service::testing::ForwardersOf(s.machine.bin), 1);

  // Must come before curl: the byte count checked after the stop holds only if the page went
  // through the tunnel.
  ASSERT_FALSE(service::testing::RouteThroughTUN());
  const std::string out = s.machine.dir + "/body";
  auto curl = service::testing::runChecked({"curl", "-sS", "--max-time", "20", "-o", out, dt::ServiceNetnsApp::PageURL(kBody)});
  ASSERT_TRUE(curl) << curl.error();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 256 KiB bodies.
  EXPECT_TRUE(base::ReadFile(out).value_or("") == proxycore::testing::Pattern(kBody)) << "the body differs";

  auto stopped = call("StopTunnel", {"user"});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["status"], "disconnected");
  // A lower bound, since other traffic through the tunnel may add to the count.
  EXPECT_GE((*stopped)["stats"]["bytesRecv"].get<uint64_t>(), kBody) << "the page came through the tunnel";
  auto reports = dt::DisconnectReports(s.fb, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["bytes_recv"], (*stopped)["stats"]["bytesRecv"]);
  EXPECT_FALSE(base::Exists(s.app->ActiveConnectionPath()));
  EXPECT_EQ(s.app->IPC().GetStatus(base::Background())->status, "disconnected");
  // The forwarder is gone with the stop, and its adapter with it.
  EXPECT_EQ(service::testing::ForwardersOf(s.machine.bin), 0) << "a forwarder outlived the stop";
  EXPECT_FALSE(service::testing::runChecked({"ip", "link", "show", "KoraviTUN"})) << "KoraviTUN is still there";
}

}  // namespace
}  // namespace ormel::desktop::connection
