// Native repair and clean-up on real routes: the test makes a network namespace with a veth
// uplink and re-runs this program inside it, where the child creates the TUN device
// KoraviTUN. The namespace goes with the test, also on failure; the host's routes stay as
// they were. Needs root, /dev/net/tun and ip; under CI=true a machine without them fails.

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing/environment.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/registry.h"
#include "internal/service/network/cleanup.h"
#include "internal/service/network/loop_guard.h"
#include "internal/service/network/owned_routes.h"
#include "internal/service/network/powershell.h"
#include "internal/service/network/scripts.h"
#include "internal/service/network/stop_timing.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::network {
namespace {

using testing::run;

// Gives the first missing requirement as text, or an empty string when the test can run.
std::string whyNoNamespaces() {
  if (::geteuid() != 0) return "not root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (!run({"ip", "netns", "list"})) return "ip netns unavailable";
  return "";
}

// A failed ASSERT returns from the test body, and the destructor then deletes the namespace. The
// result is ignored, because the name is set before the namespace is made and there may be nothing
// to delete.
struct Namespace {
  std::string name;
  ~Namespace() {
    if (!name.empty()) (void)run({"ip", "netns", "del", name});
  }
};

TEST(NetnsRoutes, RepairAndCleanupInNamespace) {
  ORMEL_REQUIRE(whyNoNamespaces());
  const std::string host_routes = run({"ip", "route", "show", "table", "all"}).value_or("");
  // The machine under test, and the peer at the other end of its uplink (the gateway).
  Namespace ns{fmt::format("ormel-net-{}", ::getpid())};
  Namespace peer{fmt::format("ormel-gw-{}", ::getpid())};
  ASSERT_TRUE(run({"ip", "netns", "add", ns.name})) << "ip netns add";
  ASSERT_TRUE(run({"ip", "netns", "add", peer.name})) << "ip netns add";
  const std::vector<std::vector<std::string>> setup = {
      {ns.name, "link", "set", "lo", "up"},
      {ns.name, "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1", "netns", peer.name},
      {ns.name, "addr", "add", "10.200.0.2/24", "dev", "uplink0"},
      {peer.name, "addr", "add", "10.200.0.1/24", "dev", "uplink1"},
      {ns.name, "-6", "addr", "add", "fd00:200::2/64", "dev", "uplink0", "nodad"},
      {peer.name, "-6", "addr", "add", "fd00:200::1/64", "dev", "uplink1", "nodad"},
      {ns.name, "link", "set", "uplink0", "up"},
      {peer.name, "link", "set", "uplink1", "up"},
      {ns.name, "route", "add", "default", "via", "10.200.0.1", "dev", "uplink0", "metric", "10"},
      {ns.name, "-6", "route", "add", "default", "via", "fd00:200::1", "dev", "uplink0", "metric", "10"},
  };
  // The first word of each entry is the namespace, which completes "ip -n". The order matters: the
  // pair comes before its addresses, and the default routes come last, since the kernel takes a
  // gateway only when it can be reached over a link that is up.
  for (const auto& args : setup) {
    std::vector<std::string> argv = {"ip", "-n"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    ASSERT_TRUE(r) << r.error();
  }
  base::ProcessOptions opts;
  std::vector<std::string> env;
  // The child gets the whole environment of this process plus the marker that its first check asks
  // for.
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.emplace_back("ORMEL_NETNS_CHILD=1");
  opts.env = env;
  char self[4096] = {};
  // readlink writes no terminator, so the buffer is zeroed and its last byte is kept back.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto child = base::Run(base::Background(),
                         {"ip", "netns", "exec", ns.name, self, "--gtest_filter=NetnsChild.*",
                          "--gtest_also_run_disabled_tests"},
                         opts);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  // The child test is disabled by name and can be filtered out without an error, so the exit code
  // alone would not show that it ran.
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  // All the work happened in the namespaces, so the host's tables must read the same as at the
  // start.
  EXPECT_EQ(run({"ip", "route", "show", "table", "all"}).value_or(""), host_routes);
}

// Runs only inside the namespace the test above makes.
class NetnsChild : public testing::HostFixture {};

std::vector<std::string> ourRoutes(platform::IPHelper& ip, uint32_t tun, uint32_t up) {
  std::vector<platform::ForwardRow> rows;
  EXPECT_EQ(ip.GetIpForwardTable2(rows), 0u);
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.metric >= 256) continue;  // the kernel's own
    if (r.interface_index != tun && !(r.interface_index == up && r.destination.Bits() >= 32)) continue;
    out.push_back(fmt::format("{} if={} via {} metric {}", r.destination, r.interface_index == tun ? "tun" : "up",
                              r.next_hop, r.metric));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(NetnsChild, DISABLED_Run) {
  ASSERT_TRUE(std::getenv("ORMEL_NETNS_CHILD")) << "runs only inside the test's namespace";
  // Kept open to the end of the test: the device is not made persistent, so closing it would
  // remove KoraviTUN and its routes.
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "KoraviTUN", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0);
  // The kernel refuses routes through a link that is down.
  ASSERT_TRUE(run({"ip", "link", "set", "KoraviTUN", "up"}));
  const uint32_t tun = ::if_nametoindex("KoraviTUN"), up = ::if_nametoindex("uplink0");

  auto reg = platform::NewFileRegistry(dir_ + "/registry");
  env.registry = reg;
  // The helper shares the registry with env, so the flush count it leaves there can be read at the
  // end.
  env.iphelper = platform::NewLinuxIPHelper(reg);
  const std::vector<std::string> bypass = {"203.0.113.7", "2001:db8::7"};

  auto first = repairRoutesNative(env, base::Background(), bypass);
  ASSERT_FALSE(first.err) << first.err;
  // Two host routes, one for each bypass address, and two halves for each of the two families: 2 +
  // 4 = 6.
  EXPECT_EQ(first.added, 6);
  // In the byte order of the strings, as ourRoutes sorts them. A colon comes after the digits, so
  // ::/1 is last.
  const std::vector<std::string> want = {
      "0.0.0.0/1 if=tun via 0.0.0.0 metric 1",         "128.0.0.0/1 if=tun via 0.0.0.0 metric 1",
      "2001:db8::7/128 if=up via fd00:200::1 metric 1", "203.0.113.7/32 if=up via 10.200.0.1 metric 1",
      "8000::/1 if=tun via :: metric 1",               "::/1 if=tun via :: metric 1"};
  EXPECT_EQ(ourRoutes(*env.iphelper, tun, up), want);
  auto recorded = parseOwnedRoutes(reg->GetString(kNetworkStateKey, kCreatedRoutesValue).value()).value();
  EXPECT_EQ(recorded.size(), 6u);
  // The second run finds all six in the system table, so its plan is empty and nothing is created.
  auto second = repairRoutesNative(env, base::Background(), bypass);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.added, 0);

  // A route of the same place made by hand with another metric is not ours.
  ASSERT_TRUE(run({"ip", "route", "add", "203.0.113.7/32", "via", "10.200.0.1", "dev", "uplink0", "metric", "5"}));
  // Only R1 carries the exact comment. R2 differs by a trailing space, so it shows that the match
  // is not trimmed.
  for (const auto& [name, comment] : std::vector<std::pair<std::string, std::string>>{
           {"{R1}", "Koravi LAN DNS"}, {"{R2}", "Koravi LAN DNS "}, {"{R3}", "Corporate"}}) {
    std::string key = std::string(kNRPTKey) + "\\" + name;
    ASSERT_FALSE(reg->CreateKey(key));
    ASSERT_FALSE(reg->SetString(key, "Comment", comment));
  }

  std::vector<std::string> stages;
  base::Context ctx = WithStopTimingObserver(base::Background(), [&](std::string_view s, base::Duration, const base::Error& e) {
    // An error adds its message to the stage name, so the bare names expected below also show that
    // no stage failed.
    stages.push_back(std::string(s) + (e ? " " + e.Message() : ""));
  });
  {
    LoopGuard guard(env, PowerShellRunner(env));
    base::Error err = cleanupWintunRoutes(env, &guard, ctx, bypass);
    EXPECT_FALSE(err) << err;
    // The removal runs in the background, so it must end before the script host's calls are
    // compared.
    guard.Wait();
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"route_cleanup_loop_guard", "route_cleanup_routes", "route_cleanup_nrpt",
                                               "route_cleanup_dns"}));
  // The route with metric 1 is gone, and the one made by hand with metric 5 remains, though
  // prefix, gateway and interface are the same.
  EXPECT_EQ(ourRoutes(*env.iphelper, tun, up), std::vector<std::string>{"203.0.113.7/32 if=up via 10.200.0.1 metric 5"});
  // The emptied record is written as an empty list; the value itself is not deleted.
  EXPECT_EQ(reg->GetString(kNetworkStateKey, kCreatedRoutesValue).value(), "[]");
  EXPECT_EQ(reg->SubKeys(kNRPTKey).value(), (std::vector<std::string>{"{R2}", "{R3}"}));
  EXPECT_EQ(reg->GetString(platform::kDnsCacheKey, "FlushCount").value_or(""), "1");
  // Only the loop-guard removal went to the script host.
  EXPECT_EQ(Ran(), std::vector<std::string>{wintunLoopGuardRemoveScript()});
  ::close(fd);
}

}  // namespace
}  // namespace ormel::service::network
