// Auto-select through the real service: in a network namespace the test makes, ormeld runs as
// the installed service with the proxy core and the forwarder, the fake backend and the App
// beside it; on the far side three VLESS servers, the first told to refuse. The plan's run
// connects the second, through which curl fetches a page; our own KoraviTUN holding both
// halves of the default route is no other VPN, a foreign TUN device holding them refuses every
// connect before a tunnel starts, and so does a foreign TAP device behind an ip rule's table
// or a foreign TUN device among the next hops of a multipath default. Needs root, /dev/net/tun, ip and curl; under CI=true a
// machine without them fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/testing/environment.h"
#include "internal/base/text.h"
#include "internal/desktop/recovery/other_vpn.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/test_support.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/testing/tunnel_probe.h"
#include "internal/platform/iphelper.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/service_machine.h"

namespace ormel::desktop::recovery {
namespace {

namespace dt = desktop::testing;
namespace st = service::testing;

constexpr int kSecondPort = 4444, kThirdPort = 4445;

TEST(AutoSelectNetns, ThePlanMovesPastARefusingServerAndAForeignTunnelRefusesConnects) {
  testing::RunNetnsChild({.tag = "a",
                          .filter = "AutoSelectNetnsChild.*",
                          .childFlag = "ORMEL_AUTOSELECT_NETNS_CHILD=1",
                          .programs = {"/usr/bin/curl"},
                          .morePorts = {kSecondPort, kThirdPort},
                          .refuseFirst = true});
}

// A TUN (or TAP) device of another program: held open, so that its link is running.
int openForeignTUN(const char* name, short kind = IFF_TUN) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq ifr {};
  ifr.ifr_flags = static_cast<short>(kind | IFF_NO_PI);
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool systemSeesOtherVPN() {
  auto ip = platform::NewLinuxIPHelper(nullptr);
  return detectOtherVPN(base::Background(), *ip);
}

TEST(AutoSelectNetnsChild, DISABLED_PlanAndForeignTunnel) {
  ASSERT_TRUE(std::getenv("ORMEL_AUTOSELECT_NETNS_CHILD")) << "runs only inside the test's namespace";
  auth::testing::TempDir dir;
  st::ServiceMachine svc;
  ASSERT_FALSE(svc.Make({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN}));
  ASSERT_FALSE(svc.InstallAndStart());

  tools::FakeBackend fb;
  auto url = fb.AddListener();
  ASSERT_TRUE(url) << url.error();
  std::atomic<int> registered{0}, connects{0};
  const std::vector<std::string> ids = {"A", "B", "C"};
  dt::ServeConnect(fb, registered, connects, ids);
  base::Json list = base::Parse(dt::serversBody(ids)).value();
  base::Json candidates = base::Json::array();
  for (const auto& id : ids) candidates.push_back({{"node_id", id}, {"server_id", id}, {"display_name", "Auto " + id}});
  list["auto_select"] = {{"schema_version", 1}, {"pool", "independent"}, {"total_budget_ms", 60000},
                         {"soft_notice_ms", 8000}, {"per_attempt_timeout_ms", 25000},
                         {"min_remaining_to_start_ms", 1000},
                         {"parallel_probe", {{"count", 3}, {"timeout_ms", 1500}}}, {"candidates", candidates}};
  fb.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, base::Dump(list)));
  fb.On("GET", "/api/v1/client/config", tools::Reply::Json(200, R"({"feature_flags":{"auto_select_enabled":true}})"));
  fb.On("POST", "/api/v1/client/activity", tools::Reply::Json(200, "{}"));
  fb.On("GET", dt::configPathOf("A"), tools::Reply::Json(200, dt::connectConfigBody("A", st::kVlessAddr, st::kVlessPort)));
  fb.On("GET", dt::configPathOf("B"), tools::Reply::Json(200, dt::connectConfigBody("B", st::kVlessAddr, kSecondPort)));
  fb.On("GET", dt::configPathOf("C"), tools::Reply::Json(200, dt::connectConfigBody("C", st::kVlessAddr, kThirdPort)));

  Recovery* recovery = nullptr;
  dt::TestAppOptions o = testing::InstalledServiceAppOptions(dir.root() + "/data", *url);
  o.probeRunner = dt::ProbeThroughLocalProxy({fmt::format("http://{}:{}/64", st::kWebAddr, st::kWebPort)});
  o.install = testing::InstallRecovery(recovery);
  auto app = dt::NewAppForTests(std::move(o));
  ASSERT_NE(recovery, nullptr);
  // This namespace is the machine: the system's own check.
  recovery->autoSelect().setDetectOtherVPN([](const base::Context& ctx) {
    auto ip = platform::NewLinuxIPHelper(nullptr);
    return detectOtherVPN(ctx, *ip);
  });
  ASSERT_FALSE(app->EnsureSession(base::Background()).second);
  (void)app->RefreshAppConfig(base::Background());
  ASSERT_TRUE(testing::SaveWithoutLANAccess(*app));
  ASSERT_TRUE(st::runChecked({"ip", "route", "del", "default"}));

  auto connected = dt::CallBound(*app, "ConnectAuto", {"list"});
  ASSERT_TRUE(connected) << connected.error() << "\n"
                         << base::ReadFile(svc.bin + "/logs/koravi-proxycore.log").value_or("");
  EXPECT_EQ((*connected)["nodeId"], "B");
  EXPECT_EQ((*connected)["triedNodes"], 2);
  EXPECT_EQ((*connected)["switched"], true);
  auto live = dynamic_cast<connection::Core*>(app->Connection())->live().current();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->AutoPool, "independent");
  EXPECT_EQ(live->Name, "Auto B");

  // Our own adapter with both halves of the default route is no other VPN.
  ASSERT_FALSE(st::RouteThroughTUN());
  EXPECT_FALSE(systemSeesOtherVPN());
  auto whole = testing::FetchFarPage(dir.root() + "/page");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(*whole) << "the page differs";
  bool reported = false;
  // Sent by a task of its own.
  for (int i = 0; i < 500 && !reported; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& r : fb.RequestsFor("POST", "/api/v1/client/activity")) {
      auto j = base::Parse(r.body);
      reported = reported || (j && j->value("event", "") == "auto_select_connect_result");
    }
  }
  EXPECT_TRUE(reported) << "the backend heard the run's result";
  ASSERT_TRUE(dt::CallBound(*app, "StopTunnel", {"user"}));

  // A foreign tunnel with both halves: no connect starts a tunnel.
  const int foreign = openForeignTUN("othertun");
  ASSERT_GE(foreign, 0) << std::strerror(errno);
  ASSERT_TRUE(st::runChecked({"ip", "link", "set", "othertun", "up"}));
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    ASSERT_TRUE(st::runChecked({"ip", "route", "replace", prefix, "dev", "othertun"}));
  }
  auto refusesEveryConnect = [&] {
    EXPECT_TRUE(systemSeesOtherVPN());
    const int before = connects.load();
    for (const char* op : {"ConnectNode", "ConnectAuto"}) {
      SCOPED_TRACE(op);
      auto refused = dt::CallBound(*app, op, {std::string_view(op) == "ConnectNode" ? "B" : "list"});
      const AppError a = dt::AppErrorOf(refused);
      EXPECT_EQ(a.Kind, "probe_failed");
      EXPECT_TRUE(a.OtherVPN);
    }
    EXPECT_EQ(connects.load(), before);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    auto status = app->IPC().GetStatus(ctx);
    cancel();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, ipc::StatusDisconnected);
  };
  {
    SCOPED_TRACE("both halves of the main table");
    refusesEveryConnect();
  }
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    ASSERT_TRUE(st::runChecked({"ip", "route", "del", prefix, "dev", "othertun"}));
  }
  EXPECT_FALSE(systemSeesOtherVPN()) << "a foreign device that carries nothing";

  // A TAP device whose default route lives in a table of its own, chosen by an ip rule: the
  // kernel sends public traffic there, whatever the main table says.
  const int tap = openForeignTUN("othertap", IFF_TAP);
  ASSERT_GE(tap, 0) << std::strerror(errno);
  ASSERT_TRUE(st::runChecked({"ip", "link", "set", "othertap", "up"}));
  ASSERT_TRUE(st::runChecked({"ip", "route", "add", "default", "dev", "othertap", "table", "4242"}));
  EXPECT_FALSE(systemSeesOtherVPN()) << "a table no rule chooses";
  ASSERT_TRUE(st::runChecked({"ip", "rule", "add", "pref", "4242", "lookup", "4242"}));
  {
    SCOPED_TRACE("a TAP device behind an ip rule");
    refusesEveryConnect();
  }
  ASSERT_TRUE(st::runChecked({"ip", "rule", "del", "pref", "4242"}));
  ASSERT_TRUE(st::runChecked({"ip", "route", "flush", "table", "4242"}));
  ::close(tap);

  // A multipath default with the foreign TUN device as one of its next hops.
  ASSERT_TRUE(st::runChecked({"ip", "route", "add", "default", "nexthop", "via", st::kVlessAddr, "dev", "uplink0",
                              "nexthop", "dev", "othertun"}));
  {
    SCOPED_TRACE("a foreign TUN device in a multipath default");
    refusesEveryConnect();
  }
  ASSERT_TRUE(st::runChecked({"ip", "route", "del", "default"}));
  ::close(foreign);

  app.reset();
  EXPECT_EQ(svc.ormeld({"--stop-service"}).exit_code, 0);
  EXPECT_EQ(svc.ormeld({"--uninstall-service"}).exit_code, 0);
}

}  // namespace
}  // namespace ormel::desktop::recovery
