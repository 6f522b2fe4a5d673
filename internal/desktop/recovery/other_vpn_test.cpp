// Other-VPN detection: the adapter and route rules alone, and the system check over the fake IP
// helper with its buffer retries and failures.

#include "internal/desktop/recovery/other_vpn.h"

#include <gtest/gtest.h>

#include "internal/desktop/app_error.h"
#include "internal/platform/netstatus.h"
#include "internal/platform/winerror.h"

namespace ormel::desktop::recovery {
namespace {

// The parse result is unwrapped without a check, so pass only well-formed prefixes.
base::Prefix prefix(std::string_view s) { return base::ParsePrefix(s).value(); }

platform::ForwardRow routeRow(uint32_t index, std::string_view dest) {
  platform::ForwardRow r;
  r.interface_index = index;
  r.destination = prefix(dest);
  return r;
}

constexpr uint32_t kTunnel = platform::kIfTypeTunnel, kEthernet = platform::kIfTypeEthernet;

// Pure rule test: each row gives adapters, routes and the expected answer, with no IP helper
// involved.
TEST(OtherVPNTest, AdaptersAndRoutesThatMakeAnotherVPN) {
  struct Row {
    const char* name;
    std::vector<OtherVPNAdapter> adapters;
    std::vector<OtherVPNRoute> routes;
    bool other;
  };
  // Rows with the Ethernet type can match only through a word in the description, as "OpenVPN Data
  // Channel" does once lowered, while rows with an empty description depend on the type. The two
  // OpenVPN rows differ only in the up flag. The ::/0 row has length 0 as well, so it would count
  // as a default route if the IPv4 test were dropped.
  const std::vector<Row> rows = {
      {"our own adapter, whatever its case", {{7, "koravitun", "", kTunnel, true}}, {{7, prefix("0.0.0.0/0")}}, false},
      {"our WireGuard adapter", {{7, "ORMEL WIREGUARD", "WireGuard Tunnel", kTunnel, true}}, {{7, prefix("0.0.0.0/0")}}, false},
      {"a tunnel word, adapter down", {{3, "vpn", "OpenVPN Data Channel", kEthernet, false}}, {{3, prefix("0.0.0.0/0")}}, false},
      {"a tunnel word, adapter up", {{3, "vpn", "OpenVPN Data Channel", kEthernet, true}}, {{3, prefix("0.0.0.0/0")}}, true},
      {"both halves on one adapter",
       {{4, "tap", "TAP-Windows Adapter V9", kEthernet, true}},
       {{4, prefix("0.0.0.0/1")}, {4, prefix("128.0.0.0/1")}},
       true},
      {"one half only", {{4, "tap", "TAP-Windows Adapter V9", kEthernet, true}}, {{4, prefix("0.0.0.0/1")}}, false},
      {"halves on two adapters",
       {{4, "a", "", kTunnel, true}, {5, "b", "", platform::kIfTypePPP, true}},
       {{4, prefix("0.0.0.0/1")}, {5, prefix("128.0.0.0/1")}},
       false},
      {"plain Ethernet with the default route", {{2, "eth0", "Intel Ethernet", kEthernet, true}}, {{2, prefix("0.0.0.0/0")}}, false},
      {"a tunnel with an IPv6 default route only", {{6, "wg", "wireguard", kTunnel, true}}, {{6, prefix("::/0")}}, false},
      {"a PPP link", {{8, "ppp0", "ppp", platform::kIfTypePPP, true}}, {{8, prefix("0.0.0.0/0")}}, true},
      {"a default route through another adapter", {{6, "wg", "wireguard", kTunnel, true}}, {{2, prefix("0.0.0.0/0")}}, false},
      {"an invalid prefix", {{6, "wg", "wireguard", kTunnel, true}}, {{6, base::Prefix{}}}, false},
      {"no routes at all", {{6, "wg", "wireguard", kTunnel, true}}, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(otherVPNHoldsDefaultRoute(r.adapters, r.routes), r.other);
  }
}

class DetectOtherVPNTest : public ::testing::Test {
 protected:
  // Leaves the helper in a state that answers yes, so a test gets a no only from what it changes.
  // The name and description hold no word from the tunnel list, which means this adapter is
  // recognised by its type alone. Its ipv4_index must equal the index in the routes, here 9, or
  // the two would not join.
  void SetUp() override {
    platform::AdapterAddresses tun;
    tun.friendly_name = "othertun";
    tun.description = "tun";
    tun.ipv4_index = 9;
    tun.if_type = kTunnel;
    tun.oper_status = platform::kIfOperStatusUp;
    ip_.SetAdapters({tun});
    ip_.SetRoutes({routeRow(9, "0.0.0.0/1"),
                   routeRow(9, "128.0.0.0/1"),
                   routeRow(9, "::/0")});
  }
  platform::FakeIPHelper ip_;
};

// One helper serves the whole sequence and its query count keeps growing, so the expected counts
// are running totals: 1 after the first check, 1 + 3 = 4 after two overflows and a read, 4 + 3 = 7
// after three overflows. Each step clears the failure it set, so the order of the steps matters.
TEST_F(DetectOtherVPNTest, RetriesAGrowingBufferTwiceAndAnswersNoOnEveryFailure) {
  EXPECT_TRUE(detectOtherVPN(base::Background(), ip_));
  EXPECT_EQ(ip_.AdapterQueries(), 1u);

  ip_.OverflowAdapters(2);
  EXPECT_TRUE(detectOtherVPN(base::Background(), ip_)) << "two larger buffers, the third call reads";
  EXPECT_EQ(ip_.AdapterQueries(), 4u);

  ip_.OverflowAdapters(3);
  EXPECT_FALSE(detectOtherVPN(base::Background(), ip_)) << "three calls at most";
  EXPECT_EQ(ip_.AdapterQueries(), 7u);

  // With no overflow left, the no below comes from the error code, which ends the check without a
  // retry.
  ip_.OverflowAdapters(0);
  ip_.FailWith("GetAdaptersAddresses", platform::kErrorNoData);
  EXPECT_FALSE(detectOtherVPN(base::Background(), ip_)) << "an adapter list that cannot be read";
  ip_.FailWith("GetAdaptersAddresses", 0);
  ip_.FailWith("GetIpForwardTable2", platform::kErrorAccessDenied);
  // Taken just before the call, so the comparison shows whether this one check reached the adapter
  // list.
  const size_t before = ip_.AdapterQueries();
  EXPECT_FALSE(detectOtherVPN(base::Background(), ip_)) << "a route table that cannot be read";
  EXPECT_EQ(ip_.AdapterQueries(), before) << "no adapter query without routes";
  ip_.FailWith("GetIpForwardTable2", 0);

  // The IPv6 row is dropped while the routes are copied, which leaves the list empty and ends the
  // check before any adapter query.
  ip_.SetRoutes({routeRow(9, "::/0")});
  EXPECT_FALSE(detectOtherVPN(base::Background(), ip_)) << "no IPv4 route";
  EXPECT_EQ(ip_.AdapterQueries(), before);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Puts back the routes that answer yes, so the cancelled context is the only reason left for a
  // no.
  SetUp();
  EXPECT_FALSE(detectOtherVPN(ctx, ip_)) << "a cancelled context";
}

// An IP helper whose adapter list asks for a buffer outside the bounds.
class SizingIPHelper final : public platform::IPHelper {
 public:
  explicit SizingIPHelper(uint32_t asked) : asked_(asked) {}
  base::Error Load(std::string_view, std::string_view) override { return {}; }
  // Records the size it was offered before overwriting it with the one it asks for, and reports an
  // overflow each time, so the caller's loop can end only by its bounds or its call count.
  uint32_t GetAdaptersAddresses(uint32_t, uint32_t& size, std::vector<platform::AdapterAddresses>&) override {
    sizes.push_back(size);
    size = asked_;
    return platform::kErrorBufferOverflow;
  }
  // detectOtherVPN calls only the adapter list and the route table, so the results of the other
  // overrides do not affect these tests.
  uint32_t GetIfEntry2Ex(uint32_t, platform::InterfaceRow&) override { return 50; }
  // One IPv4 route is enough to get past the empty-routes exit and on to the adapter list.
  uint32_t GetIpForwardTable2(std::vector<platform::ForwardRow>& out) override {
    out = {routeRow(1, "0.0.0.0/0")};
    return 0;
  }
  uint32_t DeleteIpForwardEntry2(const platform::ForwardRow&) override { return 50; }
  uint32_t CreateIpForwardEntry2(const platform::ForwardRow&) override { return 50; }
  uint32_t SetInterfaceDnsSettings(std::string_view, uint64_t, std::string_view) override { return 50; }
  void DnsFlushResolverCache() override {}
  std::vector<uint32_t> sizes;

 private:
  uint32_t asked_;
};

// Both sizes, 0 and one byte over the limit, fail the check at the top of the second pass. The
// recorded list therefore holds just the first buffer of 16384; the false answer alone would not
// tell this from three failed calls.
TEST(DetectOtherVPNSizeTest, ABufferOutsideTheBoundsIsNeverAskedFor) {
  for (uint32_t asked : {0u, kOtherVPNAdapterBufferLimit + 1}) {
    SCOPED_TRACE(asked);
    SizingIPHelper ip(asked);
    EXPECT_FALSE(detectOtherVPN(base::Background(), ip));
    EXPECT_EQ(ip.sizes, std::vector<uint32_t>{kOtherVPNAdapterBuffer});
  }
  // The limit itself is allowed, since the check refuses only larger sizes, so here the call count
  // ends the loop.
  SizingIPHelper ip(kOtherVPNAdapterBufferLimit);
  EXPECT_FALSE(detectOtherVPN(base::Background(), ip));
  EXPECT_EQ(ip.sizes, (std::vector<uint32_t>{kOtherVPNAdapterBuffer, kOtherVPNAdapterBufferLimit,
                                              kOtherVPNAdapterBufferLimit}))
      << "the largest size allowed is asked for, three calls in all";
}

// The error is built on the first call and kept in a static, so two calls must give the same node.
TEST(OtherVPNConflictTest, OneSharedErrorForTheFrontEnd) {
  EXPECT_EQ(otherVPNConflictError().Node(), otherVPNConflictError().Node());
  // Turns the general error back into an AppError, which shows that the kind and both flags
  // survive being wrapped.
  const AppError a = translate(otherVPNConflictError());
  EXPECT_EQ(a.Kind, "probe_failed");
  EXPECT_TRUE(a.OtherVPN);
  EXPECT_TRUE(a.Retryable);
  // Compares the whole JSON text, so a change to a key, the field order or the message fails here.
  EXPECT_EQ(a.Error(), R"({"kind":"probe_failed","message":"检测到其他 VPN 正在运行，请先断开后重试","retryable":true,"otherVpn":true})");
}

}  // namespace
}  // namespace ormel::desktop::recovery
