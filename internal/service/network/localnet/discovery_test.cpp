/*
 * Runs the discovery functions against a fake IP helper and a fake registry. DiscoveryTest sets up
 * one machine whose adapters differ in state, kind, name, address and suffix, and collects the log
 * lines in a vector, so a test can check the answer and also that nothing was logged. Tests of a
 * single step call the inner functions directly, with adapters or list texts of their own.
 * Failures set on a fake stay in force for the calls that follow in the same test, so the order of
 * the steps matters.
 */
#include "internal/service/network/localnet/discovery.h"

#include <gtest/gtest.h>

#include "internal/platform/winerror.h"

namespace ormel::service::network::localnet {
namespace {

using platform::AdapterAddresses;

base::Prefix P(std::string_view s) { return base::ParsePrefix(s).value(); }

AdapterAddresses adapter(std::string name, uint32_t index, uint32_t type, bool up, std::vector<base::Prefix> unicast,
                         std::string suffix = "") {
  AdapterAddresses a;
  a.friendly_name = std::move(name);
  // Both indexes get the same number, so the interface rows are found whichever of the two the
  // code picks.
  a.ipv4_index = a.ipv6_index = index;
  a.if_type = type;
  // The code only asks whether the status equals kIfOperStatusUp, so one other number is enough
  // for a down adapter.
  a.oper_status = up ? platform::kIfOperStatusUp : 2;
  a.unicast = std::move(unicast);
  a.dns_suffix = std::move(suffix);
  return a;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::FakeIPHelper> ip = std::make_shared<platform::FakeIPHelper>();
  std::shared_ptr<platform::FakeRegistry> reg = std::make_shared<platform::FakeRegistry>();
  std::vector<std::string> log;
  // d takes ip and reg when it is built, and members are built in the order they are declared, so
  // it has to come after both.
  Discovery d{ip, reg, [this](std::string_view t) { log.emplace_back(t); }};

  void SetUp() override {
    // Wi-Fi's suffix has a space on each side and USB repeats the name without them, so the search
    // domains come out right only if trimming happens before the duplicate check. koraviTUN
    // differs from the TUN adapter's name in letter case alone, while KoraviTUN Backup merely
    // begins with it.
    ip->SetAdapters({
        adapter("Wi-Fi", 3, 71, true, {P("192.168.1.23/24"), P("fe80::1c2b:3aff:fe4d:5e6f/64")}, " home.example "),
        adapter("Ethernet", 4, 6, false, {P("10.1.2.3/16")}, "office.example"),
        adapter("Hyper-V Switch", 5, 6, true, {P("172.20.0.1/20")}),
        adapter("koraviTUN", 6, 53, true, {P("198.18.0.1/15")}, "tun.example"),
        adapter("KoraviTUN Backup", 7, 6, true, {P("10.9.0.2/24")}),
        adapter("Loopback Pseudo-Interface 1", 1, kIfTypeSoftwareLoopback, true, {P("127.0.0.1/8"), P("::1/128")}),
        adapter("USB", 8, 6, true, {P("127.0.0.2/8"), P("10.50.0.9/24")}, "home.example"),
    });
    ip->SetInterfaceRow(3, {.hardware_interface = true});
    ip->SetInterfaceRow(4, {.hardware_interface = true});
    ip->SetInterfaceRow(5, {.hardware_interface = false});
    ip->SetInterfaceRow(6, {.hardware_interface = true});
    ip->SetInterfaceRow(7, {.hardware_interface = true});
    ip->SetInterfaceRow(8, {.hardware_interface = true});
  }
};

TEST_F(DiscoveryTest, PrefixesOfPhysicalAdaptersThatAreUp) {
  // A down adapter, a virtual one, the TUN adapter in any letter case and loopback add
  // nothing; a name that merely contains the TUN adapter's does; loopback addresses never.
  EXPECT_EQ(LocalNetworkPrefixes(d), (std::vector<std::string>{"192.168.1.23/24", "fe80::1c2b:3aff:fe4d:5e6f/64",
                                                                "10.9.0.2/24", "10.50.0.9/24"}));
  EXPECT_TRUE(log.empty());
}

TEST_F(DiscoveryTest, AdapterRowsAreReadOnlyForEligibleAdapters) {
  std::vector<uint32_t> read;
  auto list = localAdaptersFromNative(
      {adapter("Wi-Fi", 3, 71, true, {P("192.168.1.23/24")}), adapter("Ethernet", 4, 6, false, {P("10.1.2.3/16")}),
       adapter("KORAVITUN", 6, 53, true, {}), adapter("lo", 1, kIfTypeSoftwareLoopback, true, {}),
       adapter("Unreadable", 9, 6, true, {P("10.3.3.3/24")})},
      true, [&](uint32_t index, platform::InterfaceRow& row) -> uint32_t {
        read.push_back(index);
        if (index == 9) return platform::kErrorFileNotFound;
        row.hardware_interface = true;
        return 0;
      });
  // Row 4 is not asked for because its adapter is down, 6 because of its name and 1 because it is
  // loopback. Row 9 is asked for, and its read fails.
  EXPECT_EQ(read, (std::vector<uint32_t>{3, 9}));
  ASSERT_EQ(list.size(), 5u);  // every adapter is listed
  EXPECT_TRUE(list[0].hardware);
  EXPECT_EQ(list[0].prefixes.size(), 1u);
  EXPECT_FALSE(list[1].up);
  EXPECT_TRUE(list[1].prefixes.empty());
  EXPECT_TRUE(list[3].loopback);
  EXPECT_FALSE(list[4].hardware);  // a row that cannot be read
  EXPECT_TRUE(list[4].prefixes.empty());
  // Without prefixes no row is read at all.
  read.clear();
  auto bare = localAdaptersFromNative({adapter("Wi-Fi", 3, 71, true, {P("192.168.1.23/24")}, "x")}, false,
                                      [&](uint32_t index, platform::InterfaceRow&) -> uint32_t {
                                        read.push_back(index);
                                        return 0;
                                      });
  // The same Wi-Fi adapter was read above, so the false flag alone stops the read here. The suffix
  // is still filled in, because the search domains are built from such a list.
  EXPECT_TRUE(read.empty());
  EXPECT_FALSE(bare[0].hardware);
  EXPECT_EQ(bare[0].dnsSuffix, "x");
}

TEST_F(DiscoveryTest, AdapterQueryOutcomes) {
  // The first two queries overflow and the third gets the seven adapters, which is the last try
  // the loop allows.
  ip->OverflowAdapters(2);
  EXPECT_EQ(nativeLocalAdapters(*ip, true).value().size(), 7u);
  EXPECT_EQ(ip->AdapterQueries(), 3u);

  ip->OverflowAdapters(3);
  auto r = nativeLocalAdapters(*ip, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "adapter query buffer changed repeatedly");
  // The count runs on from the part above: 3 queries there and 3 overflowing ones here make 6.
  EXPECT_EQ(ip->AdapterQueries(), 6u);

  ip->SetAdapters({});
  EXPECT_TRUE(nativeLocalAdapters(*ip, false).value().empty());  // no data: no adapters, no error

  ip->FailWith("GetAdaptersAddresses", platform::kErrorAccessDenied);
  auto denied = nativeLocalAdapters(*ip, true);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "GetAdaptersAddresses: Access is denied.");
  // Putting the call's name in front of the message must not lose the system code, so callers can
  // still test for it.
  EXPECT_TRUE(platform::IsWinError(denied.error(), platform::kErrorAccessDenied));
}

TEST_F(DiscoveryTest, SearchDomains) {
  ASSERT_FALSE(reg->CreateKey(kTcpipParametersKey));
  // Splitting at the commas gives four pieces: corp.example with spaces around it, an empty one,
  // lab.example and a single space. Two survive the trimming.
  ASSERT_FALSE(reg->SetString(kTcpipParametersKey, kSearchListValue, " corp.example ,,lab.example, "));
  // Global entries first, then every adapter's suffix but the TUN adapter's, down ones too,
  // each once at its first place.
  EXPECT_EQ(LocalDNSSearchDomains(d),
            (std::vector<std::string>{"corp.example", "lab.example", "home.example", "office.example"}));

  // A policy list, even an empty one, hides the machine's.
  ASSERT_FALSE(reg->CreateKey(kDNSClientPolicyKey));
  ASSERT_FALSE(reg->SetString(kDNSClientPolicyKey, kSearchListValue, ""));
  EXPECT_EQ(LocalDNSSearchDomains(d), (std::vector<std::string>{"home.example", "office.example"}));
  // home.example now stands in the policy list as well. It keeps that first place, the suffixes of
  // Wi-Fi and USB add nothing, and office.example comes last.
  ASSERT_FALSE(reg->SetString(kDNSClientPolicyKey, kSearchListValue, "home.example,policy.example"));
  EXPECT_EQ(LocalDNSSearchDomains(d), (std::vector<std::string>{"home.example", "policy.example", "office.example"}));
  EXPECT_TRUE(log.empty());
}

TEST_F(DiscoveryTest, GlobalListTable) {
  struct Case {
    std::string tcpip, policy;
    bool policy_present;
    std::vector<std::string> want;
  };
  // The second row shows that presence decides, not content: an empty policy that is present gives
  // an empty list although tcpip has an entry. The last row splits into three blank pieces, and
  // all are dropped.
  const Case cases[] = {
      {"a.example,b.example", "", false, {"a.example", "b.example"}},
      {"a.example", "", true, {}},
      {"a.example", " p.example ", true, {"p.example"}},
      {"", "", false, {}},
      {" , ,", "", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(globalDNSSearchList(c.tcpip, c.policy, c.policy_present), c.want) << c.tcpip;
}

TEST_F(DiscoveryTest, FailingQueriesAreLoggedAndGiveLess) {
  ASSERT_FALSE(reg->CreateKey(kTcpipParametersKey));
  ASSERT_FALSE(reg->SetString(kTcpipParametersKey, kSearchListValue, "corp.example"));
  // Both calls below meet this failure and log a line each under their own wording; the search
  // domains still return the registry's entry.
  ip->FailWith("GetAdaptersAddresses", platform::kErrorInvalidParameter);
  EXPECT_TRUE(LocalNetworkPrefixes(d).empty());
  EXPECT_EQ(LocalDNSSearchDomains(d), (std::vector<std::string>{"corp.example"}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "local network prefix query failed: GetAdaptersAddresses: The parameter is incorrect.",
                     "local DNS adapter query failed: GetAdaptersAddresses: The parameter is incorrect."}));
  // An unreadable registry counts as absent.
  reg->Fail("GetString", base::errors::New("denied"));
  // The adapter query still fails from above, so with the registry unreadable as well there is no
  // source left.
  EXPECT_TRUE(LocalDNSSearchDomains(d).empty());
}

}  // namespace
}  // namespace ormel::service::network::localnet
