// The blocked-line prompt in headless Chromium over the real service: in network namespaces the
// test makes, the service's tunnel handler runs over the proxy core and the forwarder with the
// production monitor on the test's FakeClock, ticked once a second on the real clock, served on
// a pipe of the test's own. koravi-testshell (started by frontend/e2e/blocked_line_netns.mjs in
// the client namespace, with the fake-backend program) connects the first of two VLESS servers
// with the kill switch on; the server stalls, the page shows the prompt, a tap moves the line to
// the second server. Needs root, /dev/net/tun, ip, curl, node and Chromium.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/testing/environment.h"
#include "internal/base/text.h"
#include "internal/desktop/recovery/netns_monitor.h"
#include "internal/desktop/recovery/test_support.h"
#include "internal/service/testing/monitor.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/served_pipe.h"
#include "internal/service/testing/service_machine.h"

namespace ormel::desktop::recovery {
namespace {

namespace st = service::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kSecondPort = 4446;

TEST(BlockedLineChromiumNetns, APromptedTapMovesAStalledLineWithTheKillSwitchOn) {
  testing::RunNetnsChild({.tag = "k",
                          .filter = "BlockedLineChromiumNetnsChild.*",
                          .childFlag = "ORMEL_BLOCKED_LINE_NETNS_CHILD=1",
                          .programs = {"/usr/bin/curl", "/usr/bin/node", "/usr/bin/chromium"},
                          .morePorts = {kSecondPort},
                          .echoed = {" ms"}});
}

TEST(BlockedLineChromiumNetnsChild, DISABLED_PromptAndTap) {
  ASSERT_TRUE(std::getenv("ORMEL_BLOCKED_LINE_NETNS_CHILD")) << "runs only inside the test's namespace";
  const std::string farPage = fmt::format("http://{}:{}/", st::kWebAddr, st::kWebPort);
  base::FakeClock clock(base::RealClock().Now().StripMonotonic());
  auto ticks = std::make_shared<st::ManualTicker>();
  st::TickCounter handled;
  service::wakeState wake;
  st::RealTunnel t;
  ASSERT_FALSE(t.Make(ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN,
                      testing::NetnsMonitorOptions(clock, ticks, handled, wake, farPage)));

  st::ServedPipe pipe(*t.handler, t.dir + "/pipe.sock");
  // Only the tunnel reaches the far page: the far servers stay on the shared link.
  ASSERT_TRUE(st::runChecked({"ip", "route", "del", "default"}));

  // The service's clock keeps pace with the real one, so the stall's start it reports is the
  // desktop's too. Once the page says the second server is live: the block is still in force
  // (applied, never released) and the bytes go through that server.
  const std::string handshake = t.dir + "/switched";
  std::atomic<bool> done{false};
  std::thread ticking([&] {
    bool checked = false;
    while (!done) {
      (void)testing::TickMonitor(clock, *ticks, handled, seconds(1));
      if (!checked && base::Exists(handshake)) {
        checked = true;
        std::string result;
        if (t.log->Count("policy:false") > 0) result = "the block was released: " + base::Join(t.log->Calls(), ", ");
        else if (t.log->Count("policy:true") == 0) result = "the block was never applied";
        else if (auto e = t.adapter->RepairRoutes(base::Background())) result = "routes: " + e.Message();
        else if (auto r = st::RouteThroughTUN()) result = "routes: " + r.Message();
        else if (auto fault = testing::DownloadFarPage(t.dir + "/page"); !fault.empty()) result = fault;
        else result = "ok";
        (void)base::WriteFileAtomic(handshake + ".result", result);
      }
      (void)base::RealClock().Sleep(base::Background(), milliseconds(1000));
    }
  });

  std::string build = ORMELD_BIN;
  build.resize(build.size() - std::string_view("/cmd/ormeld/ormeld").size());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("ORMEL_BUILD_DIR=" + build);
  env.push_back("ORMEL_SERVICE_PIPE=" + pipe.name());
  env.push_back("ORMEL_SWITCH_HANDSHAKE=" + handshake);
  env.push_back(fmt::format("ORMEL_VLESS_SERVERS={}:{},{}:{}", st::kVlessAddr, st::kVlessPort, st::kVlessAddr, kSecondPort));
  env.push_back("ORMEL_SCREENSHOT_DIR=" + build + "/e2e-screenshots");
  base::ProcessOptions po;
  po.env = env;
  po.dir = std::string(ORMEL_SOURCE_DIR) + "/frontend";
  po.kill_grace = seconds(10);
  auto [runCtx, cancelRun] = base::WithTimeout(base::Background(), std::chrono::minutes(6));
  auto r = base::Run(runCtx, {"/usr/bin/node", "e2e/blocked_line_netns.mjs"}, po);
  cancelRun();
  done = true;
  ticking.join();
  ASSERT_TRUE(r) << r.error();
  std::cout << r->std_out;
  EXPECT_EQ(r->exit_code, 0) << r->std_out << r->std_err;
  EXPECT_EQ(base::ReadFile(handshake + ".result").value_or("no check"), "ok");
}

}  // namespace
}  // namespace ormel::desktop::recovery
