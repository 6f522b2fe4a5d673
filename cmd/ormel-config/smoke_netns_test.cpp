// The console tool's program against ormeld installed and started as the service, in
// namespaces the test makes (service/testing/netns.h): the real proxy-core engine,
// ormel-tun2socks and ormel-vlessserver on the far side, and there an HTTPS page that is the
// configuration's check address. The fake backend runs on loopback in the client's namespace.
// The program is the tests' copy on the dev channel, which takes ORMEL_API_BASE_URL. The
// check page's certificate authority is the system's trusted store of the child's own mount
// namespace (a bind mount over the bundle nobody else sees). Needs root, /dev/net/tun and ip;
// under CI=true a machine without them fails.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "internal/app/preferences_store.h"
#include "internal/base/files.h"
#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/ipc/client.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/service_machine.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::configtool {
namespace {

namespace st = service::testing;
namespace dt = desktop::testing;

constexpr const char* kCheckAddr = "203.0.113.80";
constexpr int kCheckPort = 8443;
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

base::ProcessResult tool(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  base::ProcessOptions o;
  o.env = std::move(env);
  args.insert(args.begin(), ORMEL_CONFIG_DEV_BIN);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(300));
  auto r = base::Run(ctx, args, std::move(o));
  cancel();
  EXPECT_TRUE(r) << r.error();
  return r.value_or(base::ProcessResult{});
}

TEST(SmokeNetns, TheProgramOverTheInstalledService) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  ORMEL_REQUIRE(::access(kBundle, F_OK) == 0 ? "" : std::string(kBundle) + " is missing");
  base::testing::RemoveNamespacesOfGoneProcesses("ormel-svccfg-a-");
  base::testing::RemoveNamespacesOfGoneProcesses("ormel-svccfg-b-");
  st::TunnelNamespaces net("cfg");
  ASSERT_FALSE(net.Make(ORMEL_VLESSSERVER_BIN)) << "set-up";
  ASSERT_TRUE(st::runChecked({"ip", "-n", net.far, "addr", "add", std::string(kCheckAddr) + "/32", "dev", "lo"}));

  // The check page, served from the far side over HTTPS.
  auto ca = tools::TestCA::New();
  ASSERT_TRUE(ca) << ca.error();
  tools::CertOptions co;
  co.ip_addresses = {kCheckAddr};
  auto leaf = ca->Issue(co);
  ASSERT_TRUE(leaf) << leaf.error();
  tools::FakeBackend page;
  base::Result<std::string> pageURL = base::Fail(base::errors::New("not started"));
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + net.far).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    tools::ListenerOptions lo;
    lo.bind_host = kCheckAddr;
    lo.port = kCheckPort;
    lo.base_path = "/";
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    pageURL = page.AddListener(lo);
  }).join();
  ASSERT_TRUE(pageURL) << pageURL.error();
  page.On("GET", "*", tools::Reply::Json(200, "{}"));
  const std::string caFile = ::testing::TempDir() + fmt::format("ormel-cfg-ca-{}.pem", ::getpid());
  ASSERT_FALSE(base::WriteFileAtomic(caFile, ca->CertPEM(), 0644));

  auto child = net.RunOnClientSide({"--gtest_filter=SmokeNetnsChild.*", "--gtest_also_run_disabled_tests"},
                                   {"ORMEL_CFG_SMOKE_CHILD=1", "ORMEL_CFG_SMOKE_CA=" + caFile,
                                    "ORMEL_CFG_SMOKE_CHECK=" + *pageURL});
  (void)base::Remove(caFile);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->exit_code, 0) << child->std_out << child->std_err;
  EXPECT_NE(child->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << child->std_out;
  EXPECT_GE(page.Requests().size(), 1u) << "the check page was never fetched";
  // The connect test's own lines, for the log.
  for (const auto& line : base::Split(child->std_out, "\n")) {
    if (line.starts_with(R"({"step":)")) std::cout << line << "\n";
  }
  page.Stop();
}

TEST(SmokeNetnsChild, DISABLED_SmokeKillSwitchAndNotice) {
  ASSERT_TRUE(std::getenv("ORMEL_CFG_SMOKE_CHILD")) << "runs only inside the test's namespace";
  // The test's certificate authority as the trusted store, in a mount namespace of this
  // process and its children only.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(std::getenv("ORMEL_CFG_SMOKE_CA"), kBundle, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  st::ServiceMachine machine;
  ASSERT_FALSE(machine.Make({ORMELD_BIN, ORMEL_SCRIPTHOST_BIN, ORMEL_TUN2SOCKS_BIN}));
  ASSERT_FALSE(machine.InstallAndStart());

  tools::FakeBackend fb;
  auto url = fb.AddListener({});
  ASSERT_TRUE(url) << url.error();
  std::atomic<int> registered{0}, connects{0};
  dt::ServeConnect(fb, registered, connects, {"n1"}, st::kVlessAddr, st::kVlessPort);
  fb.On("GET", "/api/v1/client/config",
        tools::Reply::Json(200, base::Dump(base::Json{
                                    {"feature_flags", base::Json::object()},
                                    {"probe_targets", {{"https", {std::getenv("ORMEL_CFG_SMOKE_CHECK")}}}}})));

  // The user's own choice in the data folder, which the test is to leave as it found it.
  const std::string data = machine.dir + "/app";
  ASSERT_FALSE(base::MkdirAll(data));
  app::FilePreferencesStore prefs(data + "/" + std::string(app::kRoutingPreferencesFileName));
  routing::RoutingPreferences choice;
  choice.Mode = "direct";
  choice.SelectedTemplateID = "bypass-cn";
  ASSERT_FALSE(prefs.SaveRoutingPreferences(base::Background(), choice));
  const std::vector<std::string> env = {"ORMEL_API_BASE_URL=" + *url, "ORMEL_DATA_DIR=" + data,
                                        "ORMEL_DATA_PROTECTION_KEY_DIR=" + machine.dir + "/keys",
                                        "XDG_CONFIG_HOME=" + machine.dir + "/config",
                                        "XDG_RUNTIME_DIR=" + machine.dir + "/xdg-run"};

  auto smoke = tool({"-smoke", "-smoke-hold", "1"}, env);
  std::cout << smoke.std_out;
  ASSERT_EQ(smoke.exit_code, 0) << smoke.std_out << smoke.std_err << machine.serviceLog();
  const std::vector<std::string> steps = {"build", "service-ipc", "app-config", "session",
                                          "grouped", "connect", "traffic", "disconnect"};
  auto lines = base::Split(smoke.std_out, "\n");
  ASSERT_EQ(lines.size(), steps.size() + 1) << smoke.std_out;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto j = base::ParseOrdered(lines[i]);
    ASSERT_TRUE(j) << lines[i];
    EXPECT_EQ((*j)["step"], steps[i]);
    EXPECT_EQ((*j)["status"], i == 0 ? "info" : "pass");
  }
  EXPECT_NE(lines[5].find("probe=true tried=1 node_id=n1 node_name=n1"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[7], R"({"step":"disconnect","status":"pass","detail":"status=disconnected"})");
  EXPECT_EQ(dt::DisconnectReports(fb, 1).size(), 1u);
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(prefs.LoadRoutingPreferences(base::Background()).value(), choice);
  EXPECT_EQ(st::ForwardersOf(machine.bin), 0) << "a forwarder outlived the test";
  EXPECT_FALSE(st::runChecked({"ip", "link", "show", "KoraviTUN"})) << "KoraviTUN is still there";

  // The kill switch reaches the service's firewall scripts.
  const size_t before = machine.scripts().size();
  auto on = tool({"-kill-switch", "on"}, env);
  EXPECT_EQ(on.exit_code, 0) << on.std_err;
  EXPECT_EQ(on.std_out, "kill switch applied: enabled=true mode=disconnected\n");
  const size_t afterOn = machine.scripts().size();
  EXPECT_GT(afterOn, before) << "no script reached the script host";
  auto off = tool({"-kill-switch", "off"}, env);
  EXPECT_EQ(off.exit_code, 0) << off.std_err;
  EXPECT_EQ(off.std_out, "kill switch applied: enabled=false mode=disconnected\n");
  EXPECT_GT(machine.scripts().size(), afterOn);

  // A connected tunnel of the service: the notice reaches it, and the stop ends it.
  ipc::Client c(std::make_shared<ipc::NamedPipeTransport>());
  auto doc = st::vlessDocument();
  ASSERT_TRUE(doc) << doc.error();
  ipc::StartTunnelParams p;
  p.configJson = *doc;
  p.nodeId = "n1";
  ASSERT_TRUE(c.StartTunnel(base::Background(), p));
  bool up = false;
  for (int i = 0; i < 700 && !up; ++i) {
    auto s = c.GetStatus(base::Background());
    up = s && s->status == "connected";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << machine.serviceLog();
  auto notice = tool({"-notify-recovery", "stalled"}, env);
  EXPECT_EQ(notice.exit_code, 0) << notice.std_err;
  EXPECT_TRUE(notice.std_out.starts_with(R"({"before":"connected",)")) << notice.std_out;
  EXPECT_TRUE(notice.std_out.ends_with("\"notified\":true}\n")) << notice.std_out;
  auto stop = tool({"-stop-tunnel"}, env);
  EXPECT_EQ(stop.exit_code, 0) << stop.std_err;
  EXPECT_TRUE(stop.std_out.ends_with(R"("after":"disconnected","stopped":true})" "\n")) << stop.std_out;
  EXPECT_EQ(st::ForwardersOf(machine.bin), 0);
}

}  // namespace
}  // namespace ormel::configtool
