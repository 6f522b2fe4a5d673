// The initial fast switch and the direct outbound's address through the real service: ormeld
// installed and started with the real proxy-core engine, ormel-tun2socks and ormel-vlessserver,
// in the namespaces of the service's tests. The far side drops whatever comes for the first
// server's address without an answer, and the client side has a second uplink whose default
// route has the lower metric. Needs root, /dev/net/tun and ip; under CI=true a machine without
// them fails.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/desktop/connection/fast_switch.h"
#include "internal/desktop/connection/liaison_platform.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/service_netns.h"
#include "internal/service/engine/proxycore_engine.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
namespace st = service::testing;

// Routed to the far side, which drops it: a server that never answers a SYN.
constexpr const char* kSilentAddr = "10.203.0.1";
// The second uplink, whose default route wins.
constexpr const char* kBestUplinkAddr = "10.204.0.2";

TEST(FastSwitchNetns, ASilentFirstServerAndTheDirectOutboundsAddress) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  st::TunnelNamespaces net("fs");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  ASSERT_FALSE(net.AddSilentAddress(kSilentAddr)) << "set-up";
  const std::vector<std::vector<std::string>> steps = {
      {net.client, "link", "add", "uplink2", "type", "veth", "peer", "name", "uplink3", "netns", net.far},
      {net.client, "addr", "add", std::string(kBestUplinkAddr) + "/24", "dev", "uplink2"},
      {net.far, "addr", "add", "10.204.0.1/24", "dev", "uplink3"},
      {net.client, "link", "set", "uplink2", "up"},
      {net.far, "link", "set", "uplink3", "up"},
      {net.client, "route", "add", "default", "via", "10.204.0.1", "dev", "uplink2", "metric", "5"},
  };
  for (const auto& s : steps) {
    std::vector<std::string> argv = {"ip", "-n"};
    argv.insert(argv.end(), s.begin(), s.end());
    ASSERT_TRUE(st::runChecked(argv)) << fmt::format("{}", fmt::join(s, " "));
  }
  auto child = net.RunOnClientSide({"--gtest_filter=FastSwitchNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_FAST_SWITCH_NETNS_CHILD=1"});
  EXPECT_EQ(base::testing::ChildRunFailure(child, 2), "");
}

// The pipe to the service, keeping the parameters of every start request.
class StartRecorder final : public ipc::Transport {
 public:
  base::Result<ipc::Response> RoundTrip(const base::Context& ctx, const ipc::Request& req) override {
    if (req.method == "StartTunnel") {
      std::lock_guard lk(mu_);
      starts_.push_back(req.params.value_or(ipc::JSON::object()));
    }
    return inner_.RoundTrip(ctx, req);
  }
  std::vector<ipc::JSON> starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  ipc::NamedPipeTransport inner_;
  std::mutex mu_;
  std::vector<ipc::JSON> starts_;
};

// The "direct" outbound of a start request's document; null when it has none.
base::Json directOutbound(const ipc::JSON& start) {
  auto doc = base::Parse(start.value("configJson", ""));
  if (!doc) return nullptr;
  for (const auto& ob : (*doc)["outbounds"]) {
    if (ob.value("tag", "") == "direct") return ob;
  }
  return nullptr;
}

const st::ServicePrograms kPrograms{ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN};

TEST(FastSwitchNetnsChild, DISABLED_TheCoresTimeoutMovesTheManualConnectOn) {
  ASSERT_TRUE(std::getenv("ORMEL_FAST_SWITCH_NETNS_CHILD")) << "runs only inside the test's namespace";
  dt::ServiceNetnsApp s;
  auto pipe = std::make_shared<StartRecorder>();
  ASSERT_FALSE(s.Start(kPrograms, [&](dt::TestAppOptions& o) {
    o.transport = pipe;
    o.networkSource = dt::ConnectedNetworkSource();
  }));
  s.fb.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, dt::serversBody({"n1", "n2"})));
  s.fb.On("GET", dt::configPathOf("n1"), tools::Reply::Json(200, dt::connectConfigBody("n1", kSilentAddr, st::kVlessPort)));
  s.fb.On("GET", dt::configPathOf("n2"),
          tools::Reply::Json(200, dt::connectConfigBody("n2", st::kVlessAddr, st::kVlessPort)));

  auto connected = dt::CallBound(*s.app, "ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error() << s.machine.serviceLog();
  EXPECT_EQ((*connected)["nodeId"], "n2");
  EXPECT_EQ((*connected)["switched"], true);
  EXPECT_EQ((*connected)["probePassed"], true);

  // The engine's preflight gives up on the server after its budget: the watch sees it then, well
  // before the plain probe's two rounds through the silent server would have ended.
  const auto plainProbe = 2 * reachability::kDefaultTargetTimeout + reachability::kDefaultRoundGap;
  auto fast = dt::DiagnosticRecords(*s.app, "initial_fast_switch");
  ASSERT_EQ(fast.size(), 1u) << s.machine.serviceLog();
  EXPECT_EQ(fast[0]["fields"]["origin_node"], "n1");
  EXPECT_EQ(fast[0]["fields"]["evidence"], "tcp_timeout");
  EXPECT_EQ(fast[0]["fields"]["target_node"], "n2");
  EXPECT_EQ(fast[0]["fields"]["source"], "list_order");
  const int64_t confirm = fast[0]["fields"]["confirm_ms"].get<int64_t>();
  EXPECT_GE(confirm, std::chrono::duration_cast<std::chrono::milliseconds>(service::engine::kOutboundPreflightBudget).count());
  EXPECT_LT(confirm, std::chrono::duration_cast<std::chrono::milliseconds>(plainProbe - std::chrono::seconds(4)).count());
  auto probes = dt::DiagnosticRecords(*s.app, "probe_result");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0]["fields"]["fast_evidence"], "tcp_timeout");
  EXPECT_EQ(probes[0]["fields"]["ok"], false);
  EXPECT_LT(probes[0]["fields"]["ms"].get<int64_t>(),
            std::chrono::duration_cast<std::chrono::milliseconds>(plainProbe - std::chrono::seconds(4)).count());
  EXPECT_EQ(probes[1]["fields"]["ok"], true);

  // Off the host network neither start binds the direct outbound.
  auto starts = pipe->starts();
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& start : starts) {
    const base::Json direct = directOutbound(start);
    ASSERT_TRUE(direct.is_object()) << start;
    EXPECT_FALSE(direct.contains("sendThrough")) << direct;
  }
  auto stopped = dt::CallBound(*s.app, "StopTunnel", {"user"});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["status"], "disconnected");
}

TEST(FastSwitchNetnsChild, DISABLED_OnTheHostNetworkDirectLeavesByTheLowerMetricUplink) {
  ASSERT_TRUE(std::getenv("ORMEL_FAST_SWITCH_NETNS_CHILD")) << "runs only inside the test's namespace";
  dt::ServiceNetnsApp s;
  auto pipe = std::make_shared<StartRecorder>();
  // This namespace is the machine: its service manager and script host are the test's own.
  ASSERT_FALSE(s.Start(kPrograms, [&](dt::TestAppOptions& o) {
    LiaisonPlatform p;
    p.userRegistry = std::make_shared<platform::FakeRegistry>();
    p.internetOptions = std::make_shared<platform::FakeInternetOptions>();
    p.elevation = std::make_shared<platform::FakeElevation>();
    p.scriptHost = [bin = s.machine.bin] { return base::Result<std::string>(bin + "/ormel-scripthost"); };
    p.serviceControl = service::MachineServiceControl();
    p.programDir = [bin = s.machine.bin] { return std::filesystem::path(bin); };
    o.transport = pipe;
    o.hostNetwork = true;
    o.install = [p](AppDeps& d) { Install(d, p); };
  }));

  auto connected = dt::CallBound(*s.app, "ConnectNode", {"n1"});
  ASSERT_TRUE(connected) << connected.error() << s.machine.serviceLog();
  EXPECT_EQ((*connected)["status"], "connected");
  auto starts = pipe->starts();
  ASSERT_EQ(starts.size(), 1u);
  const base::Json direct = directOutbound(starts[0]);
  ASSERT_TRUE(direct.is_object()) << starts[0];
  EXPECT_EQ(direct.value("sendThrough", ""), kBestUplinkAddr) << direct;
  EXPECT_EQ(direct.value("protocol", ""), "freedom");
  auto stopped = dt::CallBound(*s.app, "StopTunnel", {"user"});
  ASSERT_TRUE(stopped) << stopped.error();
}

}  // namespace
}  // namespace ormel::desktop::connection
