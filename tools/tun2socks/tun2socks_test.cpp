// The forwarder for real: its command line, its flow table, and inside network namespaces the
// test makes, TCP flows to addresses routed into its device carried to a SOCKS5 server on
// loopback, also in their thousands and under a flood of SYNs that never complete; and
// datagrams through the proxy core and a VLESS server to a name server and an echo far away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/testing/environment.h"
#include "internal/base/testing/netns.h"
#include "internal/base/text.h"
#include "internal/proxycore/core.h"
#include "tools/vlessserver/vless_server.h"
#include "tools/tun2socks/flow_table.h"
#include "tools/tun2socks/testing/refuse_offloads.h"

namespace ormel::tun2socks {
namespace {

using namespace std::chrono_literals;
constexpr auto kTestNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

TEST(Tun2socksCommandLine, BadInputEndsWithAClearMessage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"-version"}, 0, "ormel-tun2socks "},
      {{}, 2, "-device is required"},
      {{"-device", "KoraviTUN", "-proxy", "socks5://127.0.0.1:10808"}, 2, "bad -device KoraviTUN"},
      {{"-device", "tun://KoraviTUN"}, 2, "-proxy is required"},
      {{"-device", "tun://KoraviTUN", "-proxy", "http://127.0.0.1:10808"}, 2, "bad -proxy"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://localhost:10808"}, 2, "bad proxy address"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://127.0.0.1:99999"}, 2, "bad proxy address"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://127.0.0.1:1", "-mtu", "x"}, 2, "bad -mtu x"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://127.0.0.1:1", "-loglevel", "loud"}, 2, "bad -loglevel"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://127.0.0.1:1", "-udp-idle", "0"}, 2, "bad -udp-idle 0"},
      {{"-device", "tun://KoraviTUN", "-proxy", "socks5://127.0.0.1:1", "-udp-idle", "-5"}, 2, "bad -udp-idle -5"},
      {{"-device", "tun://KoraviTUN", "-proxy"}, 2, "missing value for -proxy"},
      {{"-device", "tun://a-name-far-too-long", "-proxy", "socks5://127.0.0.1:1"}, 2, "bad device name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {ORMEL_TUN2SOCKS_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = base::Run(base::Background(), argv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, c.code) << base::Join(c.args, " ");
    EXPECT_NE((r->std_out + r->std_err).find(c.says), std::string::npos) << r->std_out << r->std_err;
  }
}

TEST(Tun2socksCommandLine, ADeviceItCannotOpenEndsIt) {
  // lo exists and is no TUN device: the kernel refuses to attach to it, and nothing changes.
  auto r = base::Run(base::Background(), {ORMEL_TUN2SOCKS_BIN, "-device", "tun://lo", "-proxy", "socks5://127.0.0.1:1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->std_err.find("create device lo: "), std::string::npos) << r->std_err;
}

base::Result<std::string> run(std::vector<std::string> argv) {
  auto r = base::Run(base::Background(), argv);
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) return base::Fail(base::errors::New(base::Join(argv, " ") + ": " + r->std_err));
  return r->std_out;
}

using Time = FlowTable::Clock::time_point;

FlowKey key(uint16_t sp, uint16_t dp = 443) { return FlowKey{0xc6120001, 0xcb007109, sp, dp}; }

TEST(Tun2socksFlowTable, HandshakesThatNeverCompleteExpire) {
  FlowTable t(2000, 2003, 2);
  const Time t0{};
  std::vector<Slot> hs;
  for (uint16_t i = 0; i < 4; ++i) {
    auto s = t.Outbound(key(100 + i), true, false, t0);
    ASSERT_TRUE(s) << i;
    hs.push_back(*s);
  }
  EXPECT_FALSE(t.Outbound(key(200), true, false, t0)) << "handshakes hold one peer's ports at most";
  EXPECT_FALSE(t.Outbound(key(200), true, false, t0 + FlowTable::kHandshakeLimit - std::chrono::milliseconds(1)));
  // A retransmitted SYN of a live handshake keeps its port.
  EXPECT_EQ(t.Outbound(key(101), true, false, t0 + std::chrono::seconds(1)), hs[1]);
  EXPECT_EQ(t.Lookup(hs[1])->sp, 101);
  const Time late = t0 + FlowTable::kHandshakeLimit;
  auto fresh = t.Outbound(key(200), true, false, late);
  ASSERT_TRUE(fresh) << "an expired handshake makes room for another";
  EXPECT_EQ(SlotPeer(*fresh), 1u) << "but its own port stays quiet";
  EXPECT_EQ(t.Lookup(*fresh)->sp, 200);
  EXPECT_FALSE(t.Open(hs[0], late)) << "a late accept of the expired handshake is refused";
  ASSERT_TRUE(t.Lookup(hs[0]));
  EXPECT_EQ(t.Lookup(hs[0])->sp, 100) << "its last segments still map";
  // A new SYN on the tuple of an expired handshake is a flow of its own, on another port.
  auto retry = t.Outbound(key(101), true, false, late);
  ASSERT_TRUE(retry);
  EXPECT_NE(*retry, hs[1]);
  EXPECT_FALSE(t.Open(hs[1], late));
  auto k = t.Open(*retry, late);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->sp, 101);
  EXPECT_EQ(t.Used(), 6u);
}

// When no port is left an expired handshake's slot still waits its whole quiet time: finished
// flows give theirs up early, the table answers with a reset, and the slot comes back only after.
TEST(Tun2socksFlowTable, AnExpiredHandshakeIsNeverTakenBeforeItsQuietTime) {
  FlowTable t(2000, 2002);
  const Time t0{};
  auto a = t.Outbound(key(1), true, false, t0);
  auto b = t.Outbound(key(2), true, false, t0), c = t.Outbound(key(3), true, false, t0);
  ASSERT_TRUE(a && b && c && t.Open(*b, t0) && t.Open(*c, t0));
  t.Release(*b, t0 + std::chrono::seconds(1));
  const Time expiry = t0 + FlowTable::kHandshakeLimit;
  bool dry = false;
  EXPECT_EQ(t.Outbound(key(4), true, false, expiry, &dry), b) << "the finished flow goes early, not the expired handshake";
  EXPECT_TRUE(dry);
  EXPECT_FALSE(t.Open(*a, expiry));
  EXPECT_FALSE(t.Outbound(key(5), true, false, expiry)) << "no slot left: reset";
  EXPECT_FALSE(t.Outbound(key(1), true, false, expiry)) << "nor for the expired tuple's own new SYN";
  EXPECT_FALSE(t.Outbound(key(5), true, false, expiry + FlowTable::kPortQuiet - std::chrono::milliseconds(1)));
  EXPECT_EQ(t.Outbound(key(5), true, false, expiry + FlowTable::kPortQuiet), a);
  auto k = t.Open(*a, expiry + FlowTable::kPortQuiet);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->sp, 5);
}

TEST(Tun2socksFlowTable, AResetHandshakeFreesItsPortAtOnce) {
  FlowTable t(2000, 2000);
  const Time t0{};
  auto p = t.Outbound(key(100), true, false, t0);
  ASSERT_TRUE(p);
  EXPECT_EQ(t.Outbound(key(100), false, true, t0), p) << "the reset itself still maps";
  EXPECT_EQ(t.Used(), 0u);
  EXPECT_FALSE(t.Open(*p, t0)) << "a reset flow is not accepted";
  EXPECT_TRUE(t.Outbound(key(101), true, false, t0));
}

TEST(Tun2socksFlowTable, ATupleReusedAfterItsFlowEndedIsAFlowOfItsOwn) {
  FlowTable t(2000, 2003);
  const Time t0{};
  auto first = t.Outbound(key(100), true, false, t0);
  ASSERT_TRUE(first && t.Open(*first, t0));
  t.Release(*first, t0 + std::chrono::seconds(1));
  auto second = t.Outbound(key(100), true, false, t0 + std::chrono::seconds(2));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first) << "the finished flow's port is still quiet";
  ASSERT_TRUE(t.Open(*second, t0 + std::chrono::seconds(2)));
  // Past the quiet time the first port is taken again, and the live flow keeps its own.
  const Time later = t0 + std::chrono::seconds(62);
  for (uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(t.Outbound(key(300 + i), true, false, later)) << i;
  EXPECT_EQ(t.Outbound(key(100), false, false, later), second);
  ASSERT_TRUE(t.Lookup(*second));
  EXPECT_EQ(t.Lookup(*second)->sp, 100);
  EXPECT_FALSE(t.Outbound(key(400), true, false, later)) << "four live flows fill four ports";
}

TEST(Tun2socksFlowTable, OpenFlowsHoldTheirPortsAndAFinishedOneGivesItsUpOnlyWhenNoneIsLeft) {
  FlowTable t(2000, 2002);
  const Time t0{};
  auto a = t.Outbound(key(1), true, false, t0), b = t.Outbound(key(2), true, false, t0);
  ASSERT_TRUE(a && b && t.Open(*a, t0) && t.Open(*b, t0));
  const Time late = t0 + std::chrono::hours(1);
  auto c = t.Outbound(key(3), true, false, late);
  ASSERT_TRUE(c && t.Open(*c, late));
  EXPECT_FALSE(t.Outbound(key(4), true, false, late)) << "open flows never expire";
  t.Release(*a, late);
  t.Release(*c, late + std::chrono::seconds(1));
  // The oldest finished flow goes first, before its quiet time, since no port is left.
  bool dry = false;
  EXPECT_EQ(t.Outbound(key(4), true, false, late + std::chrono::seconds(2), &dry), a);
  EXPECT_TRUE(dry);
  EXPECT_EQ(t.Outbound(key(5), true, false, late + std::chrono::seconds(2)), c);
  EXPECT_EQ(t.Lookup(*c)->sp, 5);
}

// Short connections faster than one peer's ports last through their quiet time: the next
// peers carry them, and only once every peer's ports are in use do finished flows give theirs up
// early, the oldest first and said once for the spell; open flows and handshakes never.
TEST(Tun2socksFlowTable, ShortFlowsMoveOnToTheNextPeersAndOnlyThenReuseTheOldestFinished) {
  FlowTable t(2000, 2003, 3);
  Time now{};
  EXPECT_EQ(t.Peers(), 1u) << "a peer's entries are made only when needed";
  std::vector<Slot> done;
  uint16_t sp = 100;
  auto shortFlow = [&](bool* dry = nullptr) -> std::optional<Slot> {
    auto s = t.Outbound(key(sp++), true, false, now, dry);
    if (!s || !t.Open(*s, now)) return std::nullopt;
    t.Release(*s, now);
    now += std::chrono::milliseconds(10);
    return s;
  };
  for (int i = 0; i < 12; ++i) {
    bool dry = false;
    auto s = shortFlow(&dry);
    ASSERT_TRUE(s) << i;
    EXPECT_FALSE(dry) << i;
    done.push_back(*s);
  }
  EXPECT_EQ(t.Peers(), 3u);
  EXPECT_EQ(std::set<Slot>(done.begin(), done.end()).size(), 12u) << "every flow had a slot of its own";
  EXPECT_EQ(SlotPeer(done.front()), 0u);
  EXPECT_EQ(SlotPeer(done.back()), 2u);
  // Dry: the oldest finished flows go first, and only the first of them says so.
  bool dry = false;
  EXPECT_EQ(shortFlow(&dry), done[0]);
  EXPECT_TRUE(dry);
  dry = false;
  EXPECT_EQ(shortFlow(&dry), done[1]);
  EXPECT_FALSE(dry) << "said once for the spell";
  ASSERT_TRUE(t.Lookup(done[0]));
  EXPECT_EQ(t.Lookup(done[0])->sp, 112) << "the early slot maps the new flow only";

  // Past the quiet time the slots come back in their turn, which ends the spell; a later spell
  // is said again.
  now += FlowTable::kPortQuiet;
  for (int i = 0; i < 12; ++i) {
    dry = false;
    ASSERT_TRUE(shortFlow(&dry)) << i;
    EXPECT_FALSE(dry) << i;
  }
  dry = false;
  ASSERT_TRUE(shortFlow(&dry));
  EXPECT_TRUE(dry) << "a new spell";
}

TEST(Tun2socksFlowTable, LiveFlowsAreNeverTakenAndHandshakesHoldOnePeersPortsAtMost) {
  FlowTable t(2000, 2003, 3);
  const Time t0{};
  // Four handshakes fill one peer's worth; a fifth SYN is refused though other peers have room.
  for (uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(t.Outbound(key(100 + i), true, false, t0)) << i;
  EXPECT_FALSE(t.Outbound(key(200), true, false, t0));
  // Accepted, they leave room for more, up to every peer's ports.
  for (uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(t.Open(*t.Outbound(key(100 + i), false, false, t0), t0));
  for (uint16_t i = 0; i < 8; ++i) {
    auto s = t.Outbound(key(300 + i), true, false, t0);
    ASSERT_TRUE(s && t.Open(*s, t0)) << i;
  }
  EXPECT_EQ(t.Used(), 12u);
  EXPECT_FALSE(t.Outbound(key(400), true, false, t0 + std::chrono::hours(1))) << "open flows never give their slots up";
  EXPECT_FALSE(t.Lookup(MakeSlot(3, 2000))) << "a peer beyond the table maps nothing";
  EXPECT_FALSE(t.Open(MakeSlot(7, 2001), t0));
}

TEST(Tun2socksFlowTable, ANewFlowGetsAPortOfTheLaneThatReadItWhileOneIsFree) {
  FlowTable t(2000, 2005, 1, 2);
  const Time t0{};
  for (uint16_t i = 0; i < 3; ++i) {
    auto s = t.Outbound(key(100 + i), true, false, t0, nullptr, 1);
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(SlotPort(*s) % 2, 1) << i;
  }
  auto spill = t.Outbound(key(200), true, false, t0, nullptr, 1);
  ASSERT_TRUE(spill) << "a lane without a free port takes another lane's";
  EXPECT_EQ(SlotPort(*spill) % 2, 0);
  auto any = t.Outbound(key(201), true, false, t0);
  ASSERT_TRUE(any);
  EXPECT_EQ(SlotPort(*any) % 2, 0);
}

// Runs the child test named filter inside a namespace of its own with lo up.
void runInNamespace(const std::string& child) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  base::testing::RemoveNamespacesOfGoneProcesses("ormel-t2s-");
  struct Namespace {
    std::string name = "ormel-t2s-" + std::to_string(::getpid());
    ~Namespace() { (void)run({"ip", "netns", "del", name}); }
  } ns;
  ASSERT_TRUE(run({"ip", "netns", "add", ns.name}));
  ASSERT_TRUE(run({"ip", "-n", ns.name, "link", "set", "lo", "up"}));
  auto r = base::testing::RunSelfInNamespace(
      ns.name, {"--gtest_filter=Tun2socksChild.DISABLED_" + child, "--gtest_also_run_disabled_tests"},
      {"ORMEL_T2S_CHILD=1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->std_out << r->std_err;
  EXPECT_NE(r->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << r->std_out;
}

TEST(Tun2socksNetns, CarriesFlowsToTheProxy) { runInNamespace("Run"); }
TEST(Tun2socksNetns, CarriesFlowsInPlainPacketsWhenTheKernelRefusesOffloads) { runInNamespace("RunWithoutOffloads"); }
TEST(Tun2socksNetns, AnIdleUdpAssociationEndsAndANewDatagramOpensAnother) { runInNamespace("UdpIdle"); }
TEST(Tun2socksNetns, AFullPortTableAnswersANewFlowWithAReset) { runInNamespace("PortsExhausted"); }
TEST(Tun2socksNetns, CarriesThousandsOfFlowsOnAFixedSetOfThreads) { runInNamespace("ManyFlows"); }
TEST(Tun2socksNetns, AFloodOfHalfOpenFlowsLeavesRoomForANewOne) { runInNamespace("SynFlood"); }
TEST(Tun2socksNetns, AFlowItCannotMakeIsResetAndTheForwarderRuns) { runInNamespace("OutOfDescriptors"); }
TEST(Tun2socksNetns, TheProxysAnswerIsReadToItsEndAndNoFurther) { runInNamespace("ProxyAnswers"); }

// The folder under which a pids cgroup of the test's own can be made; empty when the machine
// has no pids controller there.
std::string pidsCgroupRoot() {
  std::error_code ec;
  if (std::filesystem::exists("/sys/fs/cgroup/pids/cgroup.procs", ec)) return "/sys/fs/cgroup/pids";
  auto v2 = base::ReadFile("/sys/fs/cgroup/cgroup.subtree_control");
  if (v2 && v2->find("pids") != std::string::npos) return "/sys/fs/cgroup";
  return {};
}

// Writes a cgroup control file: empty, or why not.
std::string writeControl(const std::string& path, const std::string& value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::write(fd, value.data(), value.size()) == ssize_t(value.size());
  const std::string why = ok ? "" : path + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return why;
}

// Under a limit on its tasks the forwarder cannot make its relay threads: it ends those it made
// and exits 1 with a message for the adapter's log, rather than aborting, and leaves no device.
TEST(Tun2socksNetns, ThreadsItCannotMakeEndItWithAMessage) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  const std::string root = pidsCgroupRoot();
  if (root.empty()) GTEST_SKIP() << "no pids cgroup controller under /sys/fs/cgroup";
  base::testing::RemoveNamespacesOfGoneProcesses("ormel-t2s-p-");
  base::testing::NamespaceGuard ns;
  ns.name = fmt::format("ormel-t2s-p-{}", ::getpid());
  ASSERT_TRUE(run({"ip", "netns", "add", ns.name}));
  // One task: no relay thread at all; two: the first is made, and must be ended again.
  for (int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    struct Cgroup {
      std::string path;
      ~Cgroup() {
        // The last task leaves the group a moment after it was reaped.
        for (int i = 0; i < 100 && ::rmdir(path.c_str()) != 0 && errno == EBUSY; ++i)
          (void)base::RealClock().Sleep(base::Background(), 10ms);
      }
    } cg{fmt::format("{}/ormel-t2s-{}-{}", root, ::getpid(), limit)};
    ASSERT_EQ(::mkdir(cg.path.c_str(), 0755), 0) << cg.path << ": " << std::strerror(errno);
    ASSERT_EQ(writeControl(cg.path + "/pids.max", std::to_string(limit)), "");
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
      if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env.emplace_back(*e);
    // A leak check at exit needs a thread of its own, which the limit refuses too.
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    base::ProcessOptions o;
    o.env = env;
    o.held = true;
    // ip netns exec runs the forwarder in its own place, so the limit binds the forwarder.
    auto fwd = base::Process::Start(base::Background(),
                                    {"ip", "netns", "exec", ns.name, ORMEL_TUN2SOCKS_BIN, "-device", "tun://KoraviTUN",
                                     "-proxy", "socks5://127.0.0.1:1"},
                                    o);
    ASSERT_TRUE(fwd) << fwd.error();
    ASSERT_EQ(writeControl(cg.path + "/cgroup.procs", std::to_string((*fwd)->Pid())), "");
    ASSERT_FALSE((*fwd)->Release());
    auto r = (*fwd)->Wait();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 1) << r->std_err;
    EXPECT_NE(r->std_err.find("ormel-tun2socks: start the relay threads: "), std::string::npos) << r->std_err;
    EXPECT_EQ(r->std_err.find("terminate called"), std::string::npos) << r->std_err;
    EXPECT_FALSE(run({"ip", "-n", ns.name, "link", "show", "KoraviTUN"})) << "the device outlived the forwarder";
  }
}

// The far side of the datagram test: the VLESS server on the link between the namespaces, and
// a name server and a UDP echo at an address reached only through the tunnel.
constexpr const char* kFarLink = "10.211.0.1";
constexpr uint16_t kFarVlessPort = 4443;
constexpr const char* kFarServices = "10.212.0.53";
constexpr const char* kUser = "27a3c9c1-6d2f-4a8e-b7a1-0c5e9f3d2b64";

constexpr const char* kV2Ray = "/usr/bin/v2ray";

// The datagram test with the VLESS server on the far side ours (in the far side's child) or,
// with v2ray, the system's, as an independent peer.
void datagramsThroughTheTunnel(bool v2ray) {
  ORMEL_REQUIRE(base::testing::MissingNetworkAdmin());
  if (v2ray) ORMEL_REQUIRE(base::testing::MissingProgram(kV2Ray));
  for (const char* prefix : {"ormel-t2s-c-", "ormel-t2s-f-"}) base::testing::RemoveNamespacesOfGoneProcesses(prefix);
  const std::string client = fmt::format("ormel-t2s-c-{}", ::getpid()), far = fmt::format("ormel-t2s-f-{}", ::getpid());
  base::testing::NamespaceGuard g1, g2;
  g1.name = client;
  g2.name = far;
  for (const auto& ns : {client, far}) ASSERT_TRUE(run({"ip", "netns", "add", ns}));
  for (std::vector<std::string> step : {
           std::vector<std::string>{client, "link", "set", "lo", "up"},
           {far, "link", "set", "lo", "up"},
           {client, "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink1", "netns", far},
           {client, "addr", "add", "10.211.0.2/24", "dev", "uplink0"},
           {far, "addr", "add", std::string(kFarLink) + "/24", "dev", "uplink1"},
           {far, "addr", "add", std::string(kFarServices) + "/32", "dev", "lo"},
           {client, "link", "set", "uplink0", "up"},
           {far, "link", "set", "uplink1", "up"},
       }) {
    step.insert(step.begin(), {"ip", "-n"});
    ASSERT_TRUE(run(step));
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.emplace_back("ORMEL_T2S_CHILD=1");
  if (v2ray) env.emplace_back("ORMEL_T2S_FAR_VLESS=none");
  base::ProcessOptions po;
  po.env = env;
  auto farSide = base::Process::Start(
      base::Background(),
      {"ip", "netns", "exec", far, self, "--gtest_filter=Tun2socksChild.DISABLED_FarSide", "--gtest_also_run_disabled_tests"}, po);
  ASSERT_TRUE(farSide) << farSide.error();
  struct Far {
    std::unique_ptr<base::Process> proc;
    ~Far() {
      if (!proc) return;
      (void)proc->Kill();
      (void)proc->Wait();
    }
  } farServices{std::move(*farSide)}, peer;
  auto dir = base::MkdirTemp(std::filesystem::temp_directory_path(), "ormel-t2s-v2ray-");
  ASSERT_TRUE(dir) << dir.error();
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { (void)base::RemoveAll(path); }
  } removeDir{*dir};
  if (v2ray) {
    using nlohmann::json;
    json server = {{"log", {{"loglevel", "warning"}}},
                   {"inbounds", json::array({{{"listen", kFarLink}, {"port", kFarVlessPort}, {"protocol", "vless"},
                                              {"settings", {{"clients", json::array({{{"id", kUser}}})}, {"decryption", "none"}}}}})},
                   {"outbounds", json::array({{{"protocol", "freedom"}}})}};
    const std::string config = *dir + "/server.json";
    ASSERT_FALSE(base::WriteFileAtomic(config, server.dump()));
    base::ProcessOptions vo;
    vo.std_out = base::Output::Discard();
    vo.std_err = base::Output::Discard();
    vo.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "V2RAY_LOCATION_ASSET=" + *dir};
    // ip netns exec runs the program in its own place, so the process to end is v2ray's own.
    auto started = base::Process::Start(base::Background(), {"ip", "netns", "exec", far, kV2Ray, "-config", config}, vo);
    ASSERT_TRUE(started) << started.error();
    peer.proc = std::move(*started);
  }
  auto r = base::testing::RunSelfInNamespace(
      client, {"--gtest_filter=Tun2socksChild.DISABLED_Datagrams", "--gtest_also_run_disabled_tests"}, {"ORMEL_T2S_CHILD=1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->std_out << r->std_err;
  EXPECT_NE(r->std_out.find("[  PASSED  ] 1 test"), std::string::npos) << r->std_out;
}

TEST(Tun2socksNetns, DatagramsCrossTheTunnelThroughTheCoreAndVless) { datagramsThroughTheTunnel(false); }
TEST(Tun2socksNetns, DatagramsCrossTheTunnelToTheSystemsV2rayAsTheVlessServer) { datagramsThroughTheTunnel(true); }

// A SOCKS5 server on loopback that records each CONNECT's destination and echoes the stream,
// answering the client's half-close with "END"; a few threads, however many connections (one
// alone answers thousands of flows at once too late for the forwarder's limit). A UDP
// ASSOCIATE gets a relay of its own that echoes each datagram, header and all, until its
// control connection ends.
class Peers {
 public:
  Peers() : acceptor_(ctx_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    // The namespace's somaxconn caps it; a test with more flows at once raises that.
    acceptor_.listen(65535);
    asio::co_spawn(ctx_, accept(), asio::detached);
    for (auto& t : threads_) t = std::thread([this] { ctx_.run(); });
  }
  ~Peers() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t SocksPort() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Destinations() {
    std::lock_guard<std::mutex> l(mu_);
    auto d = dests_;
    std::sort(d.begin(), d.end());
    return d;
  }
  // What each later CONNECT is answered with, and any bytes sent in the same write after it;
  // an answer that is not a success ends the connection, and an empty one holds it unanswered
  // and unread.
  void Answer(std::string answer) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(answer);
  }
  int Associations() const { return associations_; }
  int AssociationsEnded() const { return associationsEnded_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTestNoThrow);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        std::fprintf(stderr, "peers: accept: %s\n", ec.message().c_str());
        co_return;
      }
      // A strand each: a connection's coroutines never run on two threads at once.
      asio::co_spawn(asio::make_strand(ctx_), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    uint8_t b[10];
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(b, 3), kTestNoThrow))) co_return;
    if (std::get<0>(co_await asio::async_write(s, asio::buffer("\x05\x00", 2), kTestNoThrow))) co_return;
    if (std::get<0>(co_await asio::async_read(s, asio::buffer(b, 10), kTestNoThrow)) || b[3] != 1) co_return;
    if (b[1] == 3) {
      co_await associate(std::move(s));
      co_return;
    }
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, b + 4, ip, sizeof ip);
    {
      std::lock_guard<std::mutex> l(mu_);
      dests_.push_back(fmt::format("{}:{}", ip, b[8] << 8 | b[9]));
    }
    std::string answer;
    {
      std::lock_guard<std::mutex> l(mu_);
      answer = answer_;
    }
    if (answer.empty()) {
      asio::steady_timer hold(s.get_executor(), 30s);
      co_await hold.async_wait(kTestNoThrow);
      co_return;
    }
    if (std::get<0>(co_await asio::async_write(s, asio::buffer(answer), kTestNoThrow)) || answer[1] != 0) co_return;
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTestNoThrow);
      if (ec == asio::error::eof) break;
      if (ec) co_return;
      if (std::get<0>(co_await asio::async_write(s, asio::buffer(buf.data(), n), kTestNoThrow))) co_return;
    }
    co_await asio::async_write(s, asio::buffer("END", 3), kTestNoThrow);
    std::error_code ec;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> associate(asio::ip::tcp::socket ctl) {
    using asio::ip::udp;
    using namespace asio::experimental::awaitable_operators;
    udp::socket relay(ctx_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    uint8_t r[10] = {5, 0, 0, 1, 127, 0, 0, 1};
    r[8] = uint8_t(relay.local_endpoint().port() >> 8), r[9] = uint8_t(relay.local_endpoint().port());
    if (std::get<0>(co_await asio::async_write(ctl, asio::buffer(r), kTestNoThrow))) co_return;
    associations_++;
    auto echo = [&]() -> asio::awaitable<void> {
      std::vector<char> buf(65536);
      for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await relay.async_receive_from(asio::buffer(buf), from, kTestNoThrow);
        if (ec) co_return;
        co_await relay.async_send_to(asio::buffer(buf.data(), n), from, kTestNoThrow);
      }
    };
    auto control = [&]() -> asio::awaitable<void> {
      char sink[64];
      while (!std::get<0>(co_await ctl.async_read_some(asio::buffer(sink), kTestNoThrow))) {
      }
    };
    co_await (echo() || control());
    associationsEnded_++;
  }

  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread threads_[4];
  std::mutex mu_;
  std::vector<std::string> dests_;
  std::string answer_{"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10};
  std::atomic<int> associations_{0}, associationsEnded_{0};
};

bool sendAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

std::string operstate(const std::string& dev) {
  std::ifstream in("/sys/class/net/" + dev + "/operstate");
  std::string s;
  std::getline(in, s);
  return s;
}

// The process has exited (a zombie not yet waited for counts), or there is none.
bool ended(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

std::string forwarderLog() {
  return (std::filesystem::temp_directory_path() / fmt::format("ormel-t2s-forwarder-{}.log", ::getpid())).string();
}

// The forwarder on KoraviTUN towards the SOCKS5 server at socksPort, the device addressed and the half-default routes
// into it, as the adapter sets them; prefix runs before the forwarder's own command line, extra after it.
base::Result<std::unique_ptr<base::Process>> startForwarder(uint16_t socksPort, std::vector<std::string> prefix = {},
                                                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = std::move(prefix);
  for (std::string a : {std::string(ORMEL_TUN2SOCKS_BIN), std::string("-device"), std::string("tun://KoraviTUN"),
                        std::string("-proxy"), fmt::format("socks5://127.0.0.1:{}", socksPort),
                        std::string("-mtu"), std::string("1500"), std::string("-loglevel"), std::string("info")})
    argv.push_back(a);
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Its lines go to a file, not to a pipe that is read only once it has ended: a thousand
  // warnings would fill the pipe, and a forwarder blocked on its log relays nothing.
  std::error_code ec;
  std::filesystem::remove(forwarderLog(), ec);
  base::ProcessOptions o;
  o.std_out = base::Output::File(forwarderLog());
  o.std_err = base::Output::File(forwarderLog());
  auto fwd = base::Process::Start(base::Background(), argv, o);
  if (!fwd) return fwd;
  // The device exists a moment before the forwarder brings it up, and a route into a device that
  // is down is refused: its own line says when it is up, however slowly it started.
  for (;;) {
    auto log = base::ReadFile(forwarderLog());
    if (log && log->find("device KoraviTUN up mtu") != std::string::npos) break;
    if (ended((*fwd)->Pid())) return base::Fail(base::errors::New("the forwarder ended: " + log.value_or("")));
    (void)base::RealClock().Sleep(base::Background(), 10ms);
  }
  for (std::vector<std::string> step : {std::vector<std::string>{"ip", "addr", "add", "198.18.0.1/30", "dev", "KoraviTUN"},
                                        {"ip", "route", "add", "0.0.0.0/1", "dev", "KoraviTUN"},
                                        {"ip", "route", "add", "128.0.0.0/1", "dev", "KoraviTUN"}}) {
    if (auto r = run(step); !r) return base::Fail(r.error());
  }
  return fwd;
}

// Ends the forwarder as the service does and checks that it ended cleanly; its output.
std::string stopForwarder(base::Process& fwd) {
  EXPECT_FALSE(fwd.SignalGroup(SIGTERM));
  auto r = fwd.Wait();
  auto read = base::ReadFile(forwarderLog());
  std::error_code ec;
  std::filesystem::remove(forwarderLog(), ec);
  const std::string out = read ? *read : "";
  if (!r) {
    ADD_FAILURE() << r.error();
    return out;
  }
  EXPECT_EQ(r->exit_code, 0) << out;
  EXPECT_EQ(operstate("KoraviTUN"), "") << "the device outlived the forwarder";
  EXPECT_TRUE(read) << read.error();
  return out;
}

long procField(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long openFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Waits, bounded, until fn holds.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (fn()) return true;
    (void)base::RealClock().Sleep(base::Background(), 20ms);
  }
  return fn();
}

// Waits, bounded, until what read returns stays the same for 200 ms.
template <typename Read>
bool settled(Read read) {
  auto seen = read();
  return eventually([&] {
    (void)base::RealClock().Sleep(base::Background(), 200ms);
    auto now = read();
    return std::exchange(seen, now) == now;
  }, 30s);
}

sockaddr_in ipv4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  sa.sin_port = htons(port);
  return sa;
}

// One short echoed exchange through the device; how long it took, or empty when it failed.
std::optional<std::chrono::milliseconds> echoOnce(const std::string& ip, uint16_t port) {
  const auto t0 = std::chrono::steady_clock::now();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto sa = ipv4(ip, port);
  std::string back;
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && sendAll(s, "ping", 4)) {
    ::shutdown(s, SHUT_WR);
    char buf[64];
    ssize_t r;
    while ((r = ::recv(s, buf, sizeof buf, 0)) > 0) back.append(buf, size_t(r));
  }
  ::close(s);
  if (back != "pingEND") return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

uint64_t deviceCounter(const std::string& name) {
  return std::stoull(run({"cat", "/sys/class/net/KoraviTUN/statistics/" + name}).value_or("0"));
}

// Flows through the device with the offloads the kernel grants, or, with plain, with the
// kernel refusing them to the forwarder.
void carryFlows(bool plain) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  // The forwarder inherits the refusal; this process does not use the device's offloads.
  if (plain) {
    ASSERT_TRUE(testing::RefuseTunOffloads()) << std::strerror(errno);
  }
  Peers peers;
  auto fwd = startForwarder(peers.SocksPort());
  ASSERT_TRUE(fwd) << fwd.error();
  EXPECT_EQ(run({"cat", "/sys/class/net/KoraviTUN/mtu"}).value_or(""), "1500\n");
  const uint64_t packets0 = deviceCounter("tx_packets"), bytes0 = deviceCounter("tx_bytes");

  // Several flows at once, each a MiB of its own bytes out, echoed back, then a half-close.
  constexpr size_t kSize = 1 << 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      std::string data(kSize, '\0');
      std::mt19937 rng{uint32_t(i)};
      for (auto& ch : data) ch = char(rng());
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, i % 2 ? "10.99.0.1" : "203.0.113.9", &sa.sin_addr);
      sa.sin_port = htons(uint16_t(80 + i));
      if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
      std::string back;
      std::thread reader([&] {
        char buf[65536];
        ssize_t r;
        while ((r = ::recv(s, buf, sizeof buf, 0)) > 0) back.append(buf, size_t(r));
      });
      bool sent = sendAll(s, data.data(), data.size());
      ::shutdown(s, SHUT_WR);
      reader.join();
      ::close(s);
      if (sent && back == data + "END") good++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(peers.Destinations(),
            (std::vector<std::string>{"10.99.0.1:81", "10.99.0.1:83", "203.0.113.9:80", "203.0.113.9:82"}));

  // What the forwarder read from the device: segments of up to 64 KiB with the offloads, no
  // more than the MTU without them.
  const uint64_t packets = deviceCounter("tx_packets") - packets0, bytes = deviceCounter("tx_bytes") - bytes0;
  ASSERT_GT(packets, 0u);
  const std::string out = stopForwarder(**fwd);
  EXPECT_NE(out.find("device KoraviTUN up mtu 1500"), std::string::npos);
  const bool refused = out.find("device KoraviTUN: no offloads (Invalid argument): plain packets") != std::string::npos;
  EXPECT_EQ(refused, plain) << out;
  if (plain) {
    EXPECT_LE(bytes / packets, 1500u) << bytes << " bytes in " << packets << " packets";
  } else if (!refused) {
    EXPECT_GT(bytes / packets, 1500u) << bytes << " bytes in " << packets << " packets";
  }
}

TEST(Tun2socksChild, DISABLED_Run) { carryFlows(false); }
TEST(Tun2socksChild, DISABLED_RunWithoutOffloads) { carryFlows(true); }

size_t envCount(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? size_t(std::stoul(v)) : fallback;
}

// The flows of a test that holds many at once, each with its own bytes, driven by one poll loop.
struct ManyClients {
  struct Flow {
    int fd = -1;
    std::string data, back;
    bool sent = false, ended = false;
  };
  std::vector<Flow> flows;

  explicit ManyClients(size_t n) : flows(n) {
    for (size_t i = 0; i < n; ++i) {
      Flow& f = flows[i];
      std::mt19937 rng{uint32_t(i)};
      f.data.resize(1 + rng() % 3000);
      for (auto& ch : f.data) ch = char(rng());
      f.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // Distinct destinations, so that no two flows share a tuple.
      auto sa = ipv4(fmt::format("10.{}.{}.{}", 1 + i / 65536, (i / 256) % 256, i % 256), uint16_t(1000 + i % 7));
      (void)::connect(f.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  }
  ~ManyClients() {
    for (auto& f : flows) ::close(f.fd);
  }

  // Drives the flows until each has its bytes echoed (and, with end, its "END" and the end of
  // the stream) or the limit passes; whether all did.
  bool drive(bool end, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<size_t> idx;
      for (size_t i = 0; i < flows.size(); ++i) {
        Flow& f = flows[i];
        if (f.ended || (!end && f.back.size() >= f.data.size())) continue;
        fds.push_back({f.fd, short(f.sent ? POLLIN : POLLOUT), 0});
        idx.push_back(i);
      }
      if (fds.empty()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::poll(fds.data(), fds.size(), 100);
      for (size_t j = 0; j < fds.size(); ++j) {
        Flow& f = flows[idx[j]];
        if (!fds[j].revents) continue;
        if (!f.sent) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0 || ::send(f.fd, f.data.data(), f.data.size(), MSG_NOSIGNAL) != ssize_t(f.data.size())) {
            f.ended = true;  // counted as a failure by the caller
            continue;
          }
          f.sent = true;
          continue;
        }
        char buf[8192];
        ssize_t r = ::recv(f.fd, buf, sizeof buf, 0);
        if (r > 0) f.back.append(buf, size_t(r));
        if (r == 0 || (r < 0 && errno != EAGAIN)) f.ended = true;
      }
    }
  }
  void halfCloseAll() {
    for (auto& f : flows) ::shutdown(f.fd, SHUT_WR);
  }
  // How far the flows got, for a failure's message.
  std::string summary() const {
    size_t sent = 0, echoed = 0, ended = 0;
    for (const auto& f : flows) {
      sent += f.sent;
      echoed += f.back.size() >= f.data.size();
      ended += f.ended;
    }
    return fmt::format("{} flows: {} sent, {} echoed, {} ended", flows.size(), sent, echoed, ended);
  }
  size_t good(bool ended) const {
    size_t n = 0;
    for (const auto& f : flows) n += ended ? f.back == f.data + "END" : f.back == f.data;
    return n;
  }
};

// Runs n flows in a process of its own, so that the client sides and the SOCKS5 server's sides
// of the flows do not share one descriptor limit: the child opens them on a first byte on go,
// reports on ready when every flow is echoed and open, ends them all on a second byte; its
// exit code tells how many failed (0: none). Fork it before the test's server has grown: each
// page the two share makes the server's next write to it a copy, and a server copying pages
// answers thousands of flows too late for the forwarder's limit.
pid_t clientsInAChild(size_t n, const int (&ready)[2], const int (&go)[2]) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  // Only this thread lives on in the child: no test macros here, only the exit code.
  ::close(ready[0]);
  ::close(go[1]);
  char start = 0;
  if (::read(go[0], &start, 1) != 1) ::_exit(4);
  ManyClients clients(n);
  int code = 0;
  if (!clients.drive(false, 120s) || clients.good(false) != n) code = 2;
  char b = code ? 'x' : 'o';
  (void)::write(ready[1], &b, 1);
  if (code == 0 && ::read(go[0], &b, 1) == 1) {
    clients.halfCloseAll();
    if (!clients.drive(true, 60s) || clients.good(true) != n) code = 3;
  }
  std::fprintf(stderr, "%s\n", clients.summary().c_str());
  ::_exit(code);
}

TEST(Tun2socksChild, DISABLED_ManyFlows) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  // ORMEL_T2S_FLOWS runs the full figure (at most what the forwarder's descriptor limit
  // allows, two for each flow); the default keeps the test in a few seconds.
  const size_t n = envCount("ORMEL_T2S_FLOWS", 2000);
  // One descriptor for each flow here (the server's side) and in the clients' child, two in
  // the forwarder, which inherits the limit.
  const rlim_t need = rlim_t(2 * n + 64);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_LE(need, lim.rlim_max) << n << " flows need " << need << " descriptors in the forwarder, the hard limit is " << lim.rlim_max;
  lim.rlim_cur = std::max(lim.rlim_cur, need);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0) << std::strerror(errno);
  // All the flows reach the SOCKS5 server at once: beyond its accept backlog they would wait
  // for SYN retries past the forwarder's limit for the proxy's answer.
  // A second burst finds the first's connections to it in TIME_WAIT: the forwarder's side of
  // them needs ports for both.
  {
    std::ofstream somaxconn("/proc/sys/net/core/somaxconn");
    somaxconn << std::max<size_t>(4096, n + 1024);
    std::ofstream ports("/proc/sys/net/ipv4/ip_local_port_range");
    ports << "1024 65535";
  }
  // The clients of both bursts, forked while this process is still small.
  int ready[2][2], go[2][2];
  pid_t clients[2];
  for (int burst = 0; burst < 2; ++burst) {
    ASSERT_EQ(::pipe2(ready[burst], O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go[burst], O_CLOEXEC), 0);
    clients[burst] = clientsInAChild(n, ready[burst], go[burst]);
    ASSERT_GT(clients[burst], 0) << std::strerror(errno);
  }
  Peers peers;
  auto fwd = startForwarder(peers.SocksPort());
  ASSERT_TRUE(fwd) << fwd.error();
  // The flows' SYNs reach the device at once: its queues (500 packets each by default) would
  // drop most of them, and each retry waits a second or more.
  ASSERT_TRUE(run({"ip", "link", "set", "KoraviTUN", "txqueuelen", std::to_string(std::max<size_t>(1000, n))}));
  const pid_t pid = (*fwd)->Pid();
  // Flows enough to reach each of the (at most four) loops let the forwarder make what it keeps.
  constexpr size_t kWarm = 32;
  for (size_t i = 0; i < kWarm; ++i) ASSERT_TRUE(echoOnce("203.0.113.9", 80)) << i;
  // The first flows' sockets may outlive their end here by a moment.
  ASSERT_TRUE(settled([&] { return openFds(pid); }));
  const long threads = procField(pid, "Threads"), fds = openFds(pid), rss = procField(pid, "VmRSS");
  ASSERT_GT(threads, 0);
  // Two bursts of n flows: the second finds what the first left and takes no more.
  std::vector<long> peaks, afters;
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    const auto t0 = std::chrono::steady_clock::now();
    (void)::write(go[burst][1], "s", 1);
    char b = 0;
    EXPECT_EQ(::read(ready[burst][0], &b, 1), 1);
    EXPECT_EQ(b, 'o') << "not every flow was echoed";
    // Every flow is open at once now, its bytes echoed.
    EXPECT_EQ(procField(pid, "Threads"), threads);
    EXPECT_GE(openFds(pid), fds + long(2 * n));
    peaks.push_back(procField(pid, "VmRSS"));
    (void)::write(go[burst][1], "g", 1);
    int status = -1;
    EXPECT_EQ(::waitpid(clients[burst], &status, 0), clients[burst]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the clients' child ended with " << status;
    for (int fd : {ready[burst][0], ready[burst][1], go[burst][0], go[burst][1]}) ::close(fd);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(eventually([&] { return openFds(pid) == fds; })) << openFds(pid) << " descriptors, " << fds << " before";
    EXPECT_EQ(procField(pid, "Threads"), threads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Most of what the flows took goes back: Asio's records of their descriptors and the flow
    // table's entries in their quiet time stay. The sanitizers' allocators keep freed memory
    // apart, so only plain builds check.
    const long bound = rss + (peaks.back() - rss) * 2 / 5;
    EXPECT_TRUE(eventually([&] { return procField(pid, "VmRSS") <= bound; }))
        << "resident KiB: " << rss << " before, " << peaks.back() << " with the flows open, " << procField(pid, "VmRSS")
        << " after";
#endif
    afters.push_back(procField(pid, "VmRSS"));
    std::printf("%zu flows in %.1f s; forwarder %ld threads; resident %ld KiB before, %ld KiB with the flows open, %ld KiB after\n",
                n, secs, threads, rss, peaks.back(), afters.back());
  }
#if !defined(__SANITIZE_ADDRESS__)
  // A second burst takes again what the first left, and does not grow the forwarder.
  EXPECT_LE(peaks[1], peaks[0] + (peaks[0] - rss) / 10) << "resident KiB: " << rss << " before, " << peaks[0] << " and " << peaks[1] << " at the bursts";
  EXPECT_LE(afters[1], afters[0] + (peaks[0] - rss) / 10) << "resident KiB: " << afters[0] << " and " << afters[1] << " after the bursts";
#endif
  EXPECT_EQ(peers.Destinations().size(), 2 * n + kWarm);
  const std::string out = stopForwarder(**fwd);
  if (::testing::Test::HasFailure()) {
    // Why flows failed, as the forwarder saw it: its warnings, counted by kind.
    std::map<std::string, int> kinds;
    for (const auto& line : base::Split(out, "\n")) {
      if (line.find("level=warning") == std::string::npos) continue;
      const auto colon = line.rfind(": ");
      kinds[colon == std::string::npos ? line : line.substr(colon + 2)]++;
    }
    for (const auto& [kind, count] : kinds) std::printf("forwarder warning x%d: %s\n", count, kind.c_str());
  }
}

uint16_t tcpChecksum(uint32_t src, uint32_t dst, const uint8_t* seg, size_t n) {
  uint32_t s = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + IPPROTO_TCP + uint32_t(n);
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(seg[i] << 8 | seg[i + 1]);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// Sends n SYNs from src that no socket made, each on a tuple of its own (to port 80 of
// addresses in 10.50.0.0/16), into the device; how many went out.
size_t sendSyns(size_t n, uint32_t src) {
  (void)run({"ip", "link", "set", "KoraviTUN", "txqueuelen", "20000"});
  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) return 0;
  size_t sent = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t pkt[40] = {};
    const uint32_t dst = (10u << 24) | (50u << 16) | uint32_t(i / 40000) << 8 | 1;
    pkt[0] = 0x45, pkt[3] = 40, pkt[8] = 64, pkt[9] = IPPROTO_TCP;
    for (int b = 0; b < 4; ++b) pkt[12 + b] = uint8_t(src >> (24 - 8 * b)), pkt[16 + b] = uint8_t(dst >> (24 - 8 * b));
    uint8_t* seg = pkt + 20;
    const uint16_t sport = uint16_t(20000 + i % 40000);
    seg[0] = uint8_t(sport >> 8), seg[1] = uint8_t(sport);
    seg[2] = 0, seg[3] = 80;
    seg[4] = uint8_t(i >> 24), seg[5] = uint8_t(i >> 16), seg[6] = uint8_t(i >> 8), seg[7] = uint8_t(i);
    seg[12] = 5 << 4;
    seg[13] = 0x02;
    seg[14] = 0xff, seg[15] = 0xff;
    const uint16_t sum = tcpChecksum(src, dst, seg, 20);
    seg[16] = uint8_t(sum >> 8), seg[17] = uint8_t(sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(dst);
    for (int tries = 0; tries < 1000; ++tries) {
      if (::sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof pkt) {
        ++sent;
        break;
      }
      // The device's queue is full: let the forwarder catch up.
      (void)base::RealClock().Sleep(base::Background(), 1ms);
    }
  }
  ::close(raw);
  return sent;
}

// The proxy's answer names its bound address in each form, and the destination's first bytes
// come in the same segment (a server that speaks first): the application gets exactly those
// bytes. A refusal resets the flow.
TEST(Tun2socksChild, DISABLED_ProxyAnswers) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  Peers peers;
  auto fwd = startForwarder(peers.SocksPort());
  ASSERT_TRUE(fwd) << fwd.error();
  const std::string ok("\x05\x00\x00", 3), port("\x00\x19", 2), banner = "220 ready\r\n";
  const std::pair<const char*, std::string> answers[] = {
      {"IPv4", ok + std::string("\x01\x7f\x00\x00\x01", 5) + port},
      {"IPv6", ok + "\x04" + std::string(15, '\0') + "\x01" + port},
      {"name", ok + "\x03" + std::string(1, char(9)) + "localhost" + port},
      {"one-letter name", ok + "\x03" + std::string(1, char(1)) + "a" + port},
      {"longest name", ok + "\x03" + std::string(1, char(255)) + std::string(255, 'n') + port},
  };
  // The socket, and connect's errno in err (0 once connected); without err, connect must succeed.
  auto dial = [](int* err = nullptr) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto sa = ipv4("10.99.0.1", 25);
    const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const int e = rc == 0 ? 0 : errno;
    if (err) {
      *err = e;
    } else {
      EXPECT_EQ(rc, 0) << std::strerror(e);
    }
    return s;
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    peers.Answer(answer + banner);
    int s = dial();
    ASSERT_TRUE(sendAll(s, "ping", 4));
    ::shutdown(s, SHUT_WR);
    std::string back;
    char buf[512];
    ssize_t r;
    while ((r = ::recv(s, buf, sizeof buf, 0)) > 0) back.append(buf, size_t(r));
    ::close(s);
    EXPECT_EQ(back, banner + "pingEND");
  }
  auto reset = [](int s, std::chrono::seconds limit) {
    timeval tv{limit.count(), 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    errno = 0;
    EXPECT_EQ(::recv(s, &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
  };
  peers.Answer(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  // The handshake is done before the forwarder asks the proxy, but a connect whose thread runs
  // only after the refusal's reset came is told of it there.
  int connectErr = 0;
  const int refused = dial(&connectErr);
  if (connectErr == 0) {
    reset(refused, 5s);
  } else {
    EXPECT_EQ(connectErr, ECONNRESET) << std::strerror(connectErr);
  }
  ::close(refused);
  // A proxy that neither answers nor reads, while the application goes on sending: the flow
  // ends at the forwarder's limit for the answer, and leaves nothing open.
  peers.Answer("");
  const pid_t pid = (*fwd)->Pid();
  // The refused flow's proxy connection closes a moment after its reset reached the application.
  long fds = 0;
  ASSERT_TRUE(settled([&] { return fds = openFds(pid); }));
  const int s = dial();
  timeval tv{15, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The reset wakes the blocked writer as well as the reader, and only the first of them to run
  // is told of it: the other sees the end of the stream, or a broken pipe.
  int writeErr = 0;
  std::thread writer([s, &writeErr] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) {
      if (!sendAll(s, chunk.data(), chunk.size())) {
        writeErr = errno;
        break;
      }
    }
  });
  char c;
  errno = 0;
  const ssize_t got = ::recv(s, &c, 1, 0);
  const int readErr = got < 0 ? errno : 0;
  // Closed only once the writer is done with it.
  writer.join();
  ::close(s);
  EXPECT_LE(got, 0) << "the application got bytes no one sent";
  EXPECT_TRUE(readErr == ECONNRESET || writeErr == ECONNRESET)
      << "read: " << (got < 0 ? std::strerror(readErr) : "end of stream") << ", write: " << std::strerror(writeErr);
  EXPECT_TRUE(eventually([&] { return openFds(pid) == fds; }, 2s)) << openFds(pid) << " descriptors, " << fds << " before";
  const std::string out = stopForwarder(**fwd);
  EXPECT_NE(out.find("10.99.0.1:25: proxy answered 5"), std::string::npos) << out;
  EXPECT_NE(out.find("10.99.0.1:25: no answer from the proxy"), std::string::npos) << out;
}

TEST(Tun2socksChild, DISABLED_SynFlood) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  // More SYNs than the table has ports, none of whose handshakes the application completes.
  const size_t n = envCount("ORMEL_T2S_SYNS", 100000);
  Peers peers;
  auto fwd = startForwarder(peers.SocksPort());
  ASSERT_TRUE(fwd) << fwd.error();
  EXPECT_EQ(sendSyns(n, 0xc6120001), n);  // from 198.18.0.1, the device's address
  // Once the forwarder has read the whole flood from the device, a new flow is quick.
  EXPECT_TRUE(settled([] { return run({"cat", "/sys/class/net/KoraviTUN/statistics/tx_packets"}).value_or(""); }));
  auto took = echoOnce("203.0.113.9", 80);
  const uint64_t dropped = deviceCounter("tx_dropped");
  const std::string out = stopForwarder(**fwd);
  ASSERT_TRUE(took) << "no new flow after the flood; " << dropped << " packets dropped by the device; "
                    << (out.find("-> 203.0.113.9:80 reset: no port left") != std::string::npos ? "no port left" : "a port was found");
  EXPECT_LT(*took, 1000ms);
}

TEST(Tun2socksChild, DISABLED_PortsExhausted) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  Peers peers;
  auto fwd = startForwarder(peers.SocksPort());
  ASSERT_TRUE(fwd) << fwd.error();
  ASSERT_TRUE(echoOnce("203.0.113.9", 80));
  // A SYN for each of one fake peer's ports, the most handshakes the table holds at once, from
  // an address in the device's network that is not this machine's: the listener's answers to
  // it go nowhere, so each handshake holds its port.
  const auto t0 = std::chrono::steady_clock::now();
  const size_t ports = 65536 - 1024;
  ASSERT_EQ(sendSyns(ports, 0xc6120002), ports);
  ASSERT_TRUE(settled([] { return deviceCounter("tx_packets"); }));
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto sa = ipv4("203.0.113.9", 81);
  const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int err = errno;
  ::close(s);
  if (rc == 0 && std::chrono::steady_clock::now() - t0 >= FlowTable::kHandshakeLimit)
    GTEST_SKIP() << "the SYNs took longer than the handshake limit to send: the first ones had expired";
  EXPECT_EQ(rc, -1) << "a flow connected with every port taken";
  EXPECT_EQ(err, ECONNREFUSED) << "a new flow is reset at once, not left to time out: " << std::strerror(err);
  EXPECT_NE(stopForwarder(**fwd).find("reset: no port left"), std::string::npos);
}

TEST(Tun2socksChild, DISABLED_OutOfDescriptors) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  Peers peers;
  // Room for the forwarder's own descriptors and a few flows, not for all of them.
  auto fwd = startForwarder(peers.SocksPort(), {"prlimit", "--nofile=40:40"});
  ASSERT_TRUE(fwd) << fwd.error();
  ASSERT_TRUE(echoOnce("203.0.113.9", 80));
  size_t ok = 0;
  bool ended = false;
  {
    ManyClients clients(60);
    // Every flow ends: echoed, or reset without hanging.
    ended = clients.drive(false, 20s);
    ok = clients.good(false);
  }
  const bool recovered = eventually([] { return echoOnce("203.0.113.9", 81).has_value(); });
  std::string out = stopForwarder(**fwd);
  EXPECT_TRUE(ended) << out;
  EXPECT_GT(ok, 0u) << out;
  EXPECT_LT(ok, 60u) << "the limit did not bite";
  EXPECT_TRUE(recovered) << "the forwarder did not recover";
  EXPECT_NE(out.find("Too many open files"), std::string::npos) << out;
}

// The name server answers every A question with 192.0.2.53; the echo sends each datagram back.
TEST(Tun2socksChild, DISABLED_FarSide) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  std::unique_ptr<tools::VlessServer> vless;
  if (std::string_view(std::getenv("ORMEL_T2S_FAR_VLESS") ? std::getenv("ORMEL_T2S_FAR_VLESS") : "") != "none") {
    tools::VlessServerOptions vo;
    vo.listen = kFarLink;
    vo.port = kFarVlessPort;
    vo.users = {kUser};
    auto started = tools::VlessServer::Start(vo);
    ASSERT_TRUE(started) << started.error();
    vless = std::move(*started);
  }
  auto bindUdp = [](uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto sa = ipv4(kFarServices, port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? fd : -1;
  };
  pollfd fds[2] = {{bindUdp(53), POLLIN, 0}, {bindUdp(7), POLLIN, 0}};
  ASSERT_GE(fds[0].fd, 0);
  ASSERT_GE(fds[1].fd, 0);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      size_t out = size_t(n);
      if (i == 0) {
        // The question as asked, then one answer: a pointer to the name, A, IN, TTL 60, 4 bytes.
        if (n < 12) continue;
        buf[2] = 0x81, buf[3] = 0x80;
        buf[6] = 0, buf[7] = 1;
        const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53};
        std::memcpy(buf.data() + out, answer, sizeof answer);
        out += sizeof answer;
      }
      ::sendto(fds[i].fd, buf.data(), out, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

// One datagram to ip:port from s and its answer, or empty after a time without one.
std::optional<std::string> exchange(int s, const char* ip, uint16_t port, const std::string& payload) {
  auto sa = ipv4(ip, port);
  if (::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != ssize_t(payload.size()))
    return std::nullopt;
  std::string back(65536, '\0');
  ssize_t n = ::recv(s, back.data(), back.size(), 0);
  if (n < 0) return std::nullopt;
  back.resize(size_t(n));
  return back;
}

TEST(Tun2socksChild, DISABLED_Datagrams) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  using nlohmann::json;
  json doc = {{"log", {{"loglevel", "warning"}}},
              {"inbounds", json::array({{{"tag", "local-socks-proxy"}, {"listen", "127.0.0.1"}, {"port", 0}, {"protocol", "socks"},
                                         {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}}})},
              {"outbounds", json::array({{{"tag", "proxy"}, {"protocol", "vless"},
                                          {"settings", {{"vnext", json::array({{{"address", kFarLink}, {"port", kFarVlessPort},
                                                                                {"users", json::array({{{"id", kUser}, {"encryption", "none"}}})}}})}}}}})},
              {"routing", {{"rules", json::array({{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}})}}}};
  auto cfg = proxycore::LoadConfig(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error();
  proxycore::InstanceOptions o;
  o.threads = 2;
  auto core = proxycore::Instance::New(*cfg, o);
  ASSERT_TRUE(core) << core.error();
  ASSERT_FALSE((*core)->Start());
  auto fwd = startForwarder((*core)->InboundAddress("local-socks-proxy")->second);
  ASSERT_TRUE(fwd) << fwd.error();

  const auto udpSocket = [] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  };
  // A DNS question for tunnel.example, A, IN; asked again until the far side is up. Its socket is
  // not the echoes': an answer to a question asked again that comes late would be taken for the
  // first echo, and every echo after it for the one before.
  const int q = udpSocket();
  const std::string query("\x4b\x52\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x06tunnel\x07example\x00\x00\x01\x00\x01", 32);
  std::optional<std::string> answer;
  for (int i = 0; i < 10 && !answer; ++i) answer = exchange(q, kFarServices, 53, query);
  ::close(q);
  ASSERT_TRUE(answer) << "no answer through KoraviTUN";
  ASSERT_EQ(answer->size(), query.size() + 16);
  EXPECT_EQ(answer->substr(0, 2), "\x4b\x52") << "the answer to another question";
  EXPECT_EQ(answer->substr(answer->size() - 4), std::string("\xc0\x00\x02\x35", 4));

  const int s = udpSocket();

  // ORMEL_T2S_UDP_ECHOES=10000 runs the full figure; sizes cycle through 1 to 1,400 bytes.
  const size_t n = envCount("ORMEL_T2S_UDP_ECHOES", 1400);
  size_t exact = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string payload(1 + i % 1400, '\0');
    std::mt19937 rng{uint32_t(i)};
    for (auto& ch : payload) ch = char(rng());
    auto back = exchange(s, kFarServices, 7, payload);
    ASSERT_TRUE(back) << "no echo of datagram " << i << " (" << payload.size() << " bytes)";
    exact += *back == payload;
  }
  EXPECT_EQ(exact, n);
  ::close(s);
  stopForwarder(**fwd);
  (*core)->Close();
}

TEST(Tun2socksChild, DISABLED_UdpIdle) {
  ASSERT_TRUE(std::getenv("ORMEL_T2S_CHILD")) << "runs only inside the test's namespace";
  Peers peers;
  auto fwd = startForwarder(peers.SocksPort(), {}, {"-udp-idle", "1"});
  ASSERT_TRUE(fwd) << fwd.error();
  const pid_t pid = (*fwd)->Pid();
  ASSERT_TRUE(settled([&] { return openFds(pid); }));
  const long fds = openFds(pid);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Datagrams closer together than the idle time keep one association, past that time.
  for (int i = 0; i < 4; ++i) {
    const std::string ping = fmt::format("ping {}", i);
    EXPECT_EQ(exchange(s, "10.77.0.1", 7, ping).value_or("(none)"), ping);
    (void)base::RealClock().Sleep(base::Background(), 350ms);
  }
  EXPECT_EQ(peers.Associations(), 1);
  EXPECT_EQ(peers.AssociationsEnded(), 0);
  // Without one for the idle time it ends, and its sockets with it.
  EXPECT_TRUE(eventually([&] { return peers.AssociationsEnded() == 1; }, 5s));
  EXPECT_TRUE(eventually([&] { return openFds(pid) == fds; })) << openFds(pid) << " descriptors, " << fds << " before";
  // The same local port's next datagram opens a new one.
  EXPECT_EQ(exchange(s, "10.77.0.1", 7, "again").value_or("(none)"), "again");
  EXPECT_EQ(peers.Associations(), 2);
  ::close(s);
  stopForwarder(**fwd);
}

}  // namespace
}  // namespace ormel::tun2socks
