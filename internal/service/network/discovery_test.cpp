/*
 * Checks that DiscoveryOf connects both the IP helper and the log: a failure forced in the
 * fixture's helper must give an empty answer and one line in the fixture's log.
 */
#include "internal/service/network/discovery.h"

#include <gtest/gtest.h>

#include "internal/platform/winerror.h"
#include "internal/service/network/test_support.h"

namespace ormel::service::network {
namespace {

class DiscoveryWiring : public testing::HostFixture {};

TEST_F(DiscoveryWiring, FailuresGoToTheForwarderLog) {
  iphelper->FailWith("GetAdaptersAddresses", platform::kErrorAccessDenied);
  auto d = DiscoveryOf(env);
  EXPECT_TRUE(localnet::LocalNetworkPrefixes(d).empty());
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"local network prefix query failed: GetAdaptersAddresses: Access is denied."}));
}

}  // namespace
}  // namespace ormel::service::network
