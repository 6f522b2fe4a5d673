// The engine against a real peer: two network namespaces joined by a veth pair, wireguard-go
// on both sides, the peer's configured with wg. The test re-runs this program on the
// engine's side, where the engine makes its own adapter. Needs root, ip, wireguard-go and wg;
// under CI=true a machine without them fails.

#include <net/if.h>
#include <linux/rtnetlink.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing/environment.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"
#include "internal/platform/wireguard.h"
#include "internal/service/wgengine/engine.h"
#include "internal/service/wgengine/testing/netns.h"
#include "internal/service/wgengine/testing/records.h"

namespace ormel::service::wgengine {
namespace {

// 3 << 20 is 3,145,728 bytes. The child test compares the tunnel's byte counters with this size.
constexpr size_t kDownload = 3 << 20;
constexpr int kServerPort = 18080;

// Names the first program that is missing, or gives an empty string when both are there.
std::string missingTools() {
  for (const char* p : {"/usr/bin/wireguard-go", "/usr/bin/wg"}) {
    if (auto m = base::testing::MissingProgram(p); !m.empty()) return m;
  }
  return "";
}

// The outer half: it builds the namespaces and the download server, then runs this same program
// again on the engine's side and judges it by its exit code and output.
TEST(WireGuardNetns, RealHandshakeDownloadAndStop) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(missingTools());
  testing::WireGuardNamespaces net("t");
  ASSERT_FALSE(net.Make(testing::kPrivateKey)) << "set-up";
  testing::DownloadServer server(net.peer_ns, testing::kPeerTunnelAddr, kServerPort, kDownload);
  ASSERT_EQ(server.Error(), "");
  // The child tests carry the DISABLED_ prefix so that an ordinary run passes over them. The
  // filter selects them and the second flag lets them run in spite of the prefix.
  auto child = net.RunOnEngineSide({"--gtest_filter=WireGuardNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_WG_CHILD=1"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  // An exit code of 0 can also mean that the filter matched no test, so the number of passes is
  // checked too. Adding or removing a child test means changing the 2 here.
  EXPECT_NE(child->std_out.find("[  PASSED  ] 2 tests"), std::string::npos) << child->std_out;
}

// Runs only on the engine's side of the test above.
class WireGuardNetnsChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so outside the namespace no
    // engine is started.
    ASSERT_TRUE(std::getenv("ORMEL_WG_CHILD")) << "runs only inside the test's namespace";
    auto dir = base::MkdirTemp(::testing::TempDir(), "wgengine-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    ip = platform::NewLinuxIPHelper(platform::NewFileRegistry(dir_ + "/registry"));
    platform::WireGuardGoOptions o;
    o.interface_name = std::getenv("ORMEL_WG_IF");
    driver = platform::NewWireGuardGoDriver(o);
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  testing::Record record() const {
    testing::Record r;
    // The peer's public key comes from the environment of the child process, so the record matches
    // the peer of this run.
    r.public_key = std::getenv("ORMEL_WG_PEER_PUBLIC");
    r.endpoint = fmt::format("{}:{}", testing::kPeerVethAddr, testing::kPeerPort);
    return r;
  }
  // if_nametoindex gives 0 for a name that does not exist; the tests use that to see that the
  // interface is gone.
  uint32_t index() const { return ::if_nametoindex(std::getenv("ORMEL_WG_IF")); }
  // The routes the engine made on its adapter (the kernel's own are left out).
  std::vector<std::string> routes(uint32_t idx) const {
    std::vector<platform::ForwardRow> rows;
    EXPECT_EQ(ip->GetIpForwardTable2(rows), 0u);
    std::vector<std::string> out;
    for (const auto& r : rows) {
      if (r.interface_index == idx && r.protocol == RTPROT_STATIC) out.push_back(r.destination.String());
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<platform::IPHelper> ip;
  std::shared_ptr<platform::WireGuardDriver> driver;
};

TEST_F(WireGuardNetnsChild, DISABLED_Tunnel) {
  // What an earlier run left: a wireguard-go on the adapter's name, which the start removes.
  base::ProcessOptions po;
  po.std_out = base::Output::Discard();
  po.std_err = base::Output::Discard();
  auto stray = base::Process::Start(base::Background(), {"wireguard-go", "-f", std::getenv("ORMEL_WG_IF")}, po);
  ASSERT_TRUE(stray) << stray.error();
  const std::string sock = fmt::format("/var/run/wireguard/{}.sock", std::getenv("ORMEL_WG_IF"));
  // Waits at most 500 times 10 ms, about 5 s, for the socket of the stray process. The index check
  // after the loop fails if the interface has not come up by then.
  for (int i = 0; i < 500 && !std::filesystem::exists(sock); i++) {
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
  }
  ASSERT_NE(index(), 0u);
  // Kept for comparison: the start must replace the stray interface with a new one, not adopt it,
  // and a new one has another index under the same name.
  const uint32_t stray_index = index();

  Engine engine{{driver, ip, nullptr, &base::RealClock()}};
  auto res = engine.Start(base::Background(), {record().JSON(), "node", "conn"});
  ASSERT_EQ(res.status, "connected") << res.err.Message();
  const uint32_t idx = index();
  ASSERT_NE(idx, 0u);
  EXPECT_NE(idx, stray_index);
  // Returns once the stray process has ended, which shows that the start removed the process along
  // with its interface.
  auto stray_end = (*stray)->Wait();
  ASSERT_TRUE(stray_end);
  EXPECT_EQ(routes(idx), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(testing::Download(testing::kPeerTunnelAddr, kServerPort, kDownload), "");
  auto stats = engine.Stats(base::Background());
  // A lower bound, not an exact figure, because the tunnel also carries packet headers besides the
  // downloaded bytes.
  EXPECT_GE(stats.bytes_received, kDownload);
  EXPECT_GT(stats.bytes_sent, 0u);
  auto again = engine.Start(base::Background(), {record().JSON(), "", ""});
  EXPECT_EQ(again.err, ErrAlreadyRunning);
  EXPECT_TRUE(engine.Version(base::Background()).value().starts_with("wireguard-nt 0.0."));

  auto stop = engine.Stop(base::Background(), {"user"});
  EXPECT_FALSE(stop.err) << stop.err.Message();
  // Stop must report the counters from before the interface went away, so the download still
  // shows.
  EXPECT_GE(stop.stats.bytes_received, kDownload);
  EXPECT_EQ(index(), 0u) << "the interface is gone";
  EXPECT_TRUE(routes(idx).empty());

  // An IPv4-only list gets no IPv6 route.
  auto r = record();
  r.allowed = {"10.77.0.0/24"};
  auto v4 = engine.Start(base::Background(), {r.JSON(), "", ""});
  ASSERT_EQ(v4.status, "connected") << v4.err.Message();
  // The index is looked up again because this start made a new adapter. The missing ::/0 shows
  // that IPv6 routes depend on the allowed list.
  EXPECT_EQ(routes(index()), (std::vector<std::string>{"10.77.0.0/24"}));
  EXPECT_FALSE(engine.Stop(base::Background(), {}).err);
}

TEST_F(WireGuardNetnsChild, DISABLED_NoServer) {
  // A fake clock on top of the real driver: the 12 s limit passes at once, while the packets go to
  // a real network.
  base::FakeClock clock;
  Engine engine{{driver, ip, nullptr, &clock}};
  auto r = record();
  r.endpoint = fmt::format("{}:{}", testing::kPeerVethAddr, testing::kPeerPort + 1);  // nobody answers
  StartResult res;
  std::thread t([&] { res = engine.Start(base::Background(), {r.JSON(), "", ""}); });
  // The time limit and the ticker must both be waiting before the clock moves; advancing earlier
  // would start the 12 s only afterwards and the join would hang.
  clock.BlockUntil(2);
  clock.Advance(kHandshakeTimeout);
  t.join();
  EXPECT_EQ(res.err, ErrHandshakeTimeout);
  EXPECT_EQ(engine.Status(base::Background()).status, "failed");
  EXPECT_EQ(index(), 0u) << "no interface left";
}

}  // namespace
}  // namespace ormel::service::wgengine
