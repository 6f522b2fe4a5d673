// Discovery on the machine's form: the test makes a network namespace with a veth pair and
// re-runs this program inside it, where the child adds the TUN adapter KoraviTUN. Needs
// root, /dev/net/tun and ip; under CI=true a machine without them fails.

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/base/text.h"
#include "internal/service/network/localnet/discovery.h"

namespace ormel::service::network::localnet {
namespace {

using base::testing::RunChecked;

// The parent half of the test. It builds the network, runs the child below in it and judges the
// child by exit code and printed summary.
TEST(LocalNetNetns, PrefixesOfTheVethOnly) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  base::testing::NamespaceGuard ns;
  const std::string name = fmt::format("ormel-ln-{}", ::getpid());
  ASSERT_TRUE(RunChecked({"ip", "netns", "add", name}));
  // Set only after the add has succeeded, so the guard never holds the name of a namespace this
  // test did not make.
  ns.name = name;
  const std::vector<std::vector<std::string>> setup = {
      {"link", "set", "lo", "up"},
      {"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
      // No link-local addresses: the expected list stays exact.
      {"link", "set", "lan0", "addrgenmode", "none"},
      {"link", "set", "lan1", "addrgenmode", "none"},
      {"addr", "add", "10.203.0.2/24", "dev", "lan0"},
      {"-6", "addr", "add", "fd03::2/64", "dev", "lan0", "nodad"},
      {"link", "set", "lan0", "up"},
      {"link", "set", "lan1", "up"},
  };
  // The order counts. The veth pair must exist before it gets addresses, and addrgenmode must be
  // none before the links come up, since the kernel makes link-local addresses at that moment.
  for (const auto& args : setup) {
    std::vector<std::string> argv = {"ip", "-n", name};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunChecked(argv);
    ASSERT_TRUE(r) << r.error();
  }
  auto child = base::testing::RunSelfInNamespace(
      name, {"--gtest_filter=LocalNetChild.*", "--gtest_also_run_disabled_tests"}, {"ORMEL_LOCALNET_CHILD=1"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  // A run whose filter matches nothing can also exit with 0, so the summary line is the proof that
  // the child ran.
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
}

TEST(LocalNetChild, DISABLED_Run) {
  ASSERT_TRUE(std::getenv("ORMEL_LOCALNET_CHILD")) << "runs only inside the test's namespace";
  // The descriptor stays open until the checks are done, because a TUN device that is not
  // persistent goes away with it.
  int fd = base::testing::MakeTun("KoraviTUN");
  ASSERT_GE(fd, 0);
  // With an address of its own the adapter could show up in the result, so its absence from the
  // list below means something.
  ASSERT_TRUE(RunChecked({"ip", "addr", "add", "10.204.0.1/24", "dev", "KoraviTUN"}));
  ASSERT_TRUE(RunChecked({"ip", "link", "set", "KoraviTUN", "up"}));

  auto dir = base::MkdirTemp(::testing::TempDir(), "localnet-");
  ASSERT_TRUE(dir);
  auto reg = platform::NewFileRegistry(*dir + "/registry");
  std::vector<std::string> log;
  Discovery d{platform::NewLinuxIPHelper(reg), reg, [&](std::string_view t) { log.emplace_back(t); }};
  EXPECT_EQ(LocalNetworkPrefixes(d), (std::vector<std::string>{"10.203.0.2/24", "fd03::2/64"}));
  EXPECT_TRUE(LocalDNSSearchDomains(d).empty());
  EXPECT_TRUE(log.empty());
  ::close(fd);
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace ormel::service::network::localnet
