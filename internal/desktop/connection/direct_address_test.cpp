/*
 * Checks the choice of the direct source address at three levels. SourceTable feeds made-up routes
 * and adapters to directIPv4Source; the next test drives directSendThroughAddress through two fake
 * helpers, one counting adapter queries and one recording the buffer sizes asked for. The last
 * pair builds a network namespace with two uplinks and runs this same test program again inside
 * it, so that the real Linux tables are read.
 */
#include "internal/desktop/connection/direct_address.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/desktop/testing/ip_rows.h"
#include "internal/platform/registry.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;

TEST(DirectAddress, SourceTable) {
  const DirectIPv4Adapter ethernet{25, "Ethernet", 10, {"fe80::1", "192.168.1.23"}};
  const DirectIPv4Adapter wifi{35, "Wi-Fi", 5, {"10.0.0.7"}};
  // Spelled in lower case on purpose: the name comparison has to ignore case for this adapter to
  // be left out.
  const DirectIPv4Adapter tun{40, "koravitun", 1, {"198.18.0.1"}};
  const DirectIPv4Adapter linkLocal{50, "USB", 1, {"169.254.10.2"}};
  const DirectIPv4Adapter onlyV6{60, "IPv6 only", 1, {"2001:db8::5", ""}};
  const DirectIPv4Adapter wifi2{36, "Wi-Fi 2", 5, {"10.0.1.7"}};
  // Routes are listed as index, route metric and gateway. The adapters' order often differs from
  // the routes' order, which shows that they are matched by index and that ties follow the route
  // list.
  struct Row {
    const char* name;
    std::vector<DirectIPv4Route> routes;
    std::vector<DirectIPv4Adapter> adapters;
    std::string want;
  } rows[] = {
      {"the lower route metric: Ethernet 25 against Wi-Fi 35", {{35, 35, true}, {25, 25, true}}, {wifi, ethernet},
       "192.168.1.23"},
      {"equal route metrics: the lower adapter metric", {{25, 30, true}, {35, 30, true}}, {ethernet, wifi}, "10.0.0.7"},
      {"equal both: the route listed first", {{36, 30, true}, {35, 30, true}}, {wifi, wifi2}, "10.0.1.7"},
      {"the tunnel adapter in any letter case, however low its metric", {{40, 1, true}, {35, 35, true}}, {tun, wifi},
       "10.0.0.7"},
      {"an on-link default route never", {{25, 1, false}, {35, 35, true}}, {ethernet, wifi}, "10.0.0.7"},
      {"a route through no known adapter is skipped", {{99, 1, true}, {35, 35, true}}, {wifi}, "10.0.0.7"},
      {"the best route's adapter has only a link-local address: empty", {{50, 1, true}, {35, 35, true}},
       {linkLocal, wifi}, ""},
      {"only IPv6: empty", {{60, 1, true}}, {onlyV6}, ""},
      {"no route: empty", {}, {wifi}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(directIPv4Source(r.routes, r.adapters), r.want);
  }
}

// Answers the forward table and the adapters as given; each adapter query first takes the next
// size of overflow (answered 111 with it) until none is left.
class SizingIPHelper final : public platform::IPHelper {
 public:
  std::vector<platform::ForwardRow> routes;
  std::vector<platform::AdapterAddresses> adapters;
  // Sizes still to be demanded, one for each adapter query; it is not consumed but indexed by how
  // many queries asked has recorded.
  std::vector<uint32_t> overflow;
  // The size each adapter query came in with, in call order.
  std::vector<uint32_t> asked;
  int tableReads = 0;

  base::Error Load(std::string_view, std::string_view) override { return {}; }
  uint32_t GetAdaptersAddresses(uint32_t flags, uint32_t& size, std::vector<platform::AdapterAddresses>& out) override {
    EXPECT_EQ(flags, 0x10Eu);
    asked.push_back(size);
    // With overflow {40000}, the first query makes asked one long and is answered 111 with 40000;
    // the second makes it two long and gets the adapters.
    if (asked.size() <= overflow.size()) {
      size = overflow[asked.size() - 1];
      return 111;
    }
    out = adapters;
    return 0;
  }
  uint32_t GetIfEntry2Ex(uint32_t, platform::InterfaceRow&) override { return 50; }
  uint32_t GetIpForwardTable2(std::vector<platform::ForwardRow>& out) override {
    ++tableReads;
    out = routes;
    return 0;
  }
  uint32_t DeleteIpForwardEntry2(const platform::ForwardRow&) override { return 50; }
  uint32_t CreateIpForwardEntry2(const platform::ForwardRow&) override { return 50; }
  uint32_t SetInterfaceDnsSettings(std::string_view, uint64_t, std::string_view) override { return 50; }
  void DnsFlushResolverCache() override {}
};

// Fills either helper with the same tables. Index 3 at metric 25 is the expected winner over index
// 4 at 35; the two extra routes have metric 1, so they would win if the default-route filter let
// them through.
template <class IP>
void arrange(IP& ip) {
  // A default route of the other family and a host route are not default IPv4 routes.
  platform::ForwardRow v6 = dt::DefaultRoute(7, "fe80::1", 1);
  // The next hop is IPv6 as well, so this row fails both family checks.
  v6.destination = *base::ParsePrefix("::/0");
  platform::ForwardRow host = dt::DefaultRoute(8, "10.9.0.1", 1);
  // Sixteen prefix bits instead of zero are what keep this row out, although its gateway and
  // adapter are usable.
  host.destination = *base::ParsePrefix("10.9.0.0/16");
  std::vector<platform::ForwardRow> routes = {v6, host, dt::DefaultRoute(3, "192.168.1.1", 25), dt::DefaultRoute(4, "10.0.0.1", 35)};
  std::vector<platform::AdapterAddresses> adapters = {dt::Adapter(3, "Ethernet", "192.168.1.23/24"),
                                                      dt::Adapter(4, "Wi-Fi", "10.0.0.7/24"), dt::Adapter(7, "v6", "fe80::2/64"),
                                                      dt::Adapter(8, "vpn", "10.9.0.2/16")};
  // Decided at compile time because the two helpers take their tables differently, one by setters
  // and one by public fields; a plain if would not compile for both.
  if constexpr (std::is_same_v<IP, platform::FakeIPHelper>) {
    ip.SetRoutes(routes);
    ip.SetAdapters(adapters);
  } else {
    ip.routes = routes;
    ip.adapters = adapters;
  }
}

TEST(DirectAddress, ReadsTheTablesOnceAndAnOverflowWithTheSizeAsked) {
  platform::FakeIPHelper fake;
  arrange(fake);
  EXPECT_EQ(directSendThroughAddress(base::Background(), fake), "192.168.1.23");
  EXPECT_EQ(fake.AdapterQueries(), 1u);
  fake.OverflowAdapters(1);
  EXPECT_EQ(directSendThroughAddress(base::Background(), fake), "192.168.1.23");
  // AdapterQueries keeps counting across calls: one from the first call, then two more for the
  // overflow and its repeat.
  EXPECT_EQ(fake.AdapterQueries(), 3u);
  fake.OverflowAdapters(3);
  EXPECT_EQ(directSendThroughAddress(base::Background(), fake), "") << "a third overflow ends it";
  // Three more queries, all overflowing, and no fourth one.
  EXPECT_EQ(fake.AdapterQueries(), 6u);
  fake.FailWith("GetIpForwardTable2", 87);
  EXPECT_EQ(directSendThroughAddress(base::Background(), fake), "");
  // The count stays at 6 because a failed forwarding table returns before any adapter is read.
  EXPECT_EQ(fake.AdapterQueries(), 6u);

  // The first size asked is 16384 in each row. A refused size shows as a single query, since the
  // limits are checked before calling again; 16 MiB itself is still allowed and one byte more is
  // not.
  struct Row {
    const char* name;
    std::vector<uint32_t> overflow;
    std::vector<uint32_t> wantAsked;
    std::string want;
  } rows[] = {
      {"one overflow: called again with the size it asked for", {40000}, {16384, 40000}, "192.168.1.23"},
      {"two overflows", {40000, 80000}, {16384, 40000, 80000}, "192.168.1.23"},
      {"a size of 0", {0}, {16384}, ""},
      {"above 16 MiB", {(16u << 20) + 1}, {16384}, ""},
      {"16 MiB itself", {16u << 20}, {16384, 16u << 20}, "192.168.1.23"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh helper for each row, because asked also serves as the position in overflow.
    SizingIPHelper ip;
    arrange(ip);
    ip.overflow = r.overflow;
    EXPECT_EQ(directSendThroughAddress(base::Background(), ip), r.want);
    EXPECT_EQ(ip.asked, r.wantAsked);
  }

  SizingIPHelper ip;
  arrange(ip);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the very first context check has to stop it.
  cancel();
  EXPECT_EQ(directSendThroughAddress(ctx, ip), "");
  EXPECT_EQ(ip.tableReads, 0);
  EXPECT_TRUE(ip.asked.empty()) << "an ended context: no platform call";
}

// The machine's own tables, in a namespace the test makes with two uplinks whose default routes
// have different metrics. Needs root and ip; under CI=true a machine without them fails.
TEST(DirectAddressNetns, TheLowerMetricUplinksAddress) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  base::testing::NamespaceGuard ns;
  // The process id keeps test runs going on at the same time from using the same namespace name.
  const std::string name = fmt::format("ormel-direct-{}", ::getpid());
  ASSERT_TRUE(base::testing::RunChecked({"ip", "netns", "add", name}));
  // The guard learns the name only once the namespace exists.
  ns.name = name;
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "wan0", "type", "veth", "peer", "name", "wan0p"},
      {"link", "add", "wan1", "type", "veth", "peer", "name", "wan1p"},
      {"addr", "add", "192.0.2.2/24", "dev", "wan0"},
      {"addr", "add", "198.51.100.2/24", "dev", "wan1"},
      {"link", "set", "wan0", "up"},
      {"link", "set", "wan0p", "up"},
      {"link", "set", "wan1", "up"},
      {"link", "set", "wan1p", "up"},
      {"route", "add", "default", "via", "192.0.2.1", "dev", "wan0", "metric", "20"},
      {"route", "add", "default", "via", "198.51.100.1", "dev", "wan1", "metric", "10"},
  };
  for (const auto& step : steps) {
    // The -n option makes each step act inside the new namespace, leaving the machine's own links
    // and routes alone.
    std::vector<std::string> argv = {"ip", "-n", name};
    argv.insert(argv.end(), step.begin(), step.end());
    ASSERT_TRUE(base::testing::RunChecked(argv)) << fmt::format("{}", fmt::join(step, " "));
  }
  // The child test is disabled by its name, so both the filter and the flag for disabled tests are
  // needed to run it; the variable tells it that it was started from here.
  auto child = base::testing::RunSelfInNamespace(name, {"--gtest_filter=DirectAddressNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                                 {"ORMEL_DIRECT_ADDRESS_CHILD=1"});
  EXPECT_EQ(base::testing::ChildRunFailure(child), "");
}

TEST(DirectAddressNetnsChild, DISABLED_ReadsTheNamespacesTables) {
  // Someone running disabled tests by hand would otherwise read the machine's own tables and get
  // some other address.
  ASSERT_TRUE(std::getenv("ORMEL_DIRECT_ADDRESS_CHILD")) << "runs only inside the test's namespace";
  auth::testing::TempDir dir;
  auto ip = platform::NewLinuxIPHelper(platform::NewFileRegistry(dir.root() + "/registry"));
  // This is wan1's address: its default route has metric 10 against wan0's 20, although wan0's
  // route was added first.
  EXPECT_EQ(directSendThroughAddress(base::Background(), *ip), "198.51.100.2");
}

}  // namespace
}  // namespace ormel::desktop::connection
