/*
 * Drives the engine through whole runs on a fake driver, a fake IP helper and a fake clock, then
 * reads back what the fakes recorded: driver calls, the configuration block, routes, addresses and
 * DNS settings. Faults are set on the fakes before a start. Where a start has to wait for its
 * handshake, it runs on a second thread while the test moves the clock or calls Stop. After a
 * failure or a Stop the tests look at the number of live adapters, which must be back at 0.
 */
#include "internal/service/wgengine/engine.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/winerror.h"
#include "internal/service/wgengine/config.h"
#include "internal/service/wgengine/testing/records.h"

namespace ormel::service::wgengine {
namespace {

using platform::FakeWireGuardDriver;
using platform::WireGuardPeerBlock;
using testing::Record;

// Gives a test an idle engine and the fakes behind it. The engine is declared after the driver, IP
// helper and clock because its initializer uses them, and members are built in the order of
// declaration; it is also destroyed before the clock it points to.
class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeWireGuardDriver> driver = std::make_shared<FakeWireGuardDriver>();
  std::shared_ptr<platform::FakeIPHelper> ip = std::make_shared<platform::FakeIPHelper>();
  base::FakeClock clock;
  Engine engine{EngineOptions{driver, ip, nullptr, &clock}};
  const uint64_t luid = FakeWireGuardDriver::kFirstLUID;

  StartResult start(const Record& r = {}) { return engine.Start(base::Background(), {r.JSON(), "node-1", "conn-1"}); }

  // Routes on the adapter as "destination via next hop".
  std::vector<std::string> adapterRoutes() const {
    std::vector<std::string> out;
    for (const auto& r : ip->Routes()) {
      // Comparing an index with a LUID works here because the fakes give the adapter the same
      // number for both.
      if (r.interface_index == luid) out.push_back(fmt::format("{} via {} metric {}", r.destination, r.next_hop, r.metric));
    }
    return out;
  }
  platform::IpInterfaceRow row(bool ipv6) const {
    auto rows = ip->IpInterfaceRows();
    auto it = rows.find({ipv6, static_cast<uint32_t>(luid)});
    // A missing row comes back as a default one, so a test that reads it sees default values
    // instead of a failed lookup.
    return it == rows.end() ? platform::IpInterfaceRow{} : it->second;
  }
};

TEST_F(EngineTest, StartConfiguresAndConnects) {
  driver->SetCounters(1234, 5678);
  Record r;
  r.preshared_key = testing::kPresharedKey;
  r.allowed = {"0.0.0.0/0", "::/0", "10.9.8.7/16"};
  auto res = start(r);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.status, "connected");
  EXPECT_EQ(engine.Status(base::Background()).status, "connected");
  // Open comes first even with no leftover to find. The single Get shows that the first read
  // already reports a handshake; nobody moves the clock in this test, so a start that needed a
  // tick would hang.
  EXPECT_EQ(driver->Calls(), (std::vector<std::string>{"Open Ormel WireGuard", "Create Ormel WireGuard Ormel", "Set",
                                                       "Up", "Get"}));
  EXPECT_EQ(driver->LastGUID(), kAdapterGUID);

  auto block = driver->LastConfiguration().value();
  // Compared for equality, not bit by bit, so an extra flag fails the test as well as a missing
  // one.
  EXPECT_EQ(block.flags, platform::WireGuardInterfaceBlock::kHasPrivateKey | platform::WireGuardInterfaceBlock::kReplacePeers);
  ASSERT_EQ(block.peers.size(), 1u);
  const auto& peer = block.peers[0];
  EXPECT_EQ(peer.flags, WireGuardPeerBlock::kHasPublicKey | WireGuardPeerBlock::kHasPresharedKey |
                            WireGuardPeerBlock::kHasPersistentKeepalive | WireGuardPeerBlock::kHasEndpoint |
                            WireGuardPeerBlock::kReplaceAllowedIPs);
  EXPECT_EQ(peer.public_key, decodeKey(testing::kPublicKey).value());
  EXPECT_EQ(peer.preshared_key, decodeKey(testing::kPresharedKey).value());
  EXPECT_EQ(block.private_key, decodeKey(testing::kPrivateKey).value());
  EXPECT_EQ(peer.persistent_keepalive, 25);
  EXPECT_EQ(fmt::format("{} {}", peer.endpoint, peer.endpoint_port), "198.51.100.7 51820");
  ASSERT_EQ(peer.allowed_ips.size(), 3u);
  EXPECT_EQ(peer.allowed_ips[2].String(), "10.9.8.7/16");

  // One route per allowed prefix, host bits cleared; the default route of each family takes
  // the interface metric off automatic.
  EXPECT_EQ(adapterRoutes(), (std::vector<std::string>{"0.0.0.0/0 via 0.0.0.0 metric 0", "10.9.0.0/16 via 0.0.0.0 metric 0",
                                                       "::/0 via :: metric 0"}));
  for (bool v6 : {false, true}) {
    auto rw = row(v6);
    EXPECT_FALSE(rw.use_automatic_metric) << v6;
    EXPECT_EQ(rw.metric, 0u);
    EXPECT_EQ(rw.mtu, 1380u);
    EXPECT_FALSE(rw.router_discovery);
    EXPECT_EQ(rw.dad_transmits, 0u);
  }
  std::vector<std::string> addrs;
  for (const auto& a : ip->Addresses()) addrs.push_back(fmt::format("{} {}", a.interface_index, a.address));
  EXPECT_EQ(addrs, (std::vector<std::string>{"7 10.77.0.2/32", "7 fd77::2/128"}));
  auto dns = ip->DnsCalls();
  ASSERT_EQ(dns.size(), 2u);
  // DNS is set once per family on the same interface GUID; the second call differs by the IPv6
  // flag and its server.
  EXPECT_EQ(dns[0].guid, platform::GuidOfIndex(7));
  EXPECT_EQ(dns[0].flags, platform::kDnsSettingNameServer);
  EXPECT_EQ(dns[0].servers, "10.77.0.1");
  EXPECT_EQ(dns[1].flags, platform::kDnsSettingNameServer | platform::kDnsSettingIPv6);
  EXPECT_EQ(dns[1].servers, "fd77::1");

  EXPECT_EQ(engine.Stats(base::Background()), (TrafficStats{1234, 5678}));
  auto stop = engine.Stop(base::Background(), {"user"});
  EXPECT_FALSE(stop.err);
  EXPECT_EQ(stop.status, "disconnected");
  // The counters in the answer are those from before the adapter was closed. Once it is gone,
  // Stats below reads zero.
  EXPECT_EQ(stop.stats, (TrafficStats{1234, 5678}));
  EXPECT_EQ(driver->Live(), 0);
  EXPECT_EQ(engine.Stats(base::Background()), TrafficStats{});
  EXPECT_EQ(engine.Status(base::Background()).status, "disconnected");
}

TEST_F(EngineTest, IPv4OnlyLeavesIPv6WithoutRoutesAndAutomaticMetric) {
  // An IPv6 route left on the interface goes: the family's routes are replaced, not added to.
  ip->SetRoutes({{static_cast<uint32_t>(luid), base::ParsePrefix("fd00::/8").value(), base::Addr::From16({}), 0, 0}});
  Record r;
  // Neither prefix is a default route, so both families must keep the automatic metric, unlike in
  // the test above.
  r.allowed = {"10.0.0.0/8", "192.168.7.0/24"};
  r.keepalive = 0;
  r.mtu = 1280;
  auto res = start(r);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(adapterRoutes(), (std::vector<std::string>{"10.0.0.0/8 via 0.0.0.0 metric 0", "192.168.7.0/24 via 0.0.0.0 metric 0"}));
  EXPECT_TRUE(row(true).use_automatic_metric);
  EXPECT_TRUE(row(false).use_automatic_metric);
  EXPECT_EQ(row(false).mtu, 1280u);
  EXPECT_EQ(driver->LastConfiguration()->peers[0].persistent_keepalive, 0);
  // The default record carries no preshared key, so the flag that announces one must stay clear.
  EXPECT_FALSE(driver->LastConfiguration()->peers[0].flags & WireGuardPeerBlock::kHasPresharedKey);
}

TEST_F(EngineTest, InterfaceRowReadFailure) {
  // No IPv6 on the adapter: tolerated.
  ip->FailWith("GetIpInterfaceEntry6", platform::kErrorNotFound);
  auto ok = start();
  ASSERT_FALSE(ok.err) << ok.err;
  EXPECT_EQ(ip->DnsCalls().size(), 1u);  // no IPv6 DNS either
  // Frees the engine; the next start would otherwise answer ErrAlreadyRunning and never reach the
  // IPv4 read.
  engine.Stop(base::Background(), {});

  // The same for IPv4 fails the start and closes the adapter.
  ip->FailWith("GetIpInterfaceEntry6", 0);
  // The IPv6 fault has just been taken back with code 0, so the IPv4 one is the only fault in
  // force.
  ip->FailWith("GetIpInterfaceEntry4", platform::kErrorNotFound);
  auto bad = start();
  EXPECT_EQ(bad.status, "failed");
  EXPECT_EQ(bad.err.Message(), "read wireguard interface: Element not found.");
  // The added text must not hide the Windows error code, which callers can still test for.
  EXPECT_TRUE(platform::IsWinError(bad.err, platform::kErrorNotFound));
  EXPECT_EQ(driver->Live(), 0);
  EXPECT_EQ(engine.Status(base::Background()).status, "failed");
  EXPECT_EQ(engine.Status(base::Background()).error, bad.err.Message());
}

// Breaks one step per case, from creating the adapter to bringing it up, and expects the step's
// own prefix before the cause. Whichever step fails, no adapter may stay live and the status must
// repeat the returned error.
TEST_F(EngineTest, ConfigurationFailuresCloseTheAdapter) {
  struct Case {
    std::function<void()> arrange;
    std::string want;
  };
  const Case cases[] = {
      {[&] { driver->Fail("CreateAdapter", base::errors::New("driver gone")); }, "create wireguard adapter: driver gone"},
      {[&] { driver->Fail("SetConfiguration", base::errors::New("uapi errno -22")); },
       "set wireguard configuration: uapi errno -22"},
      {[&] { ip->FailWith("CreateIpForwardEntry2", platform::kErrorAccessDenied); },
       "set wireguard routes: Access is denied."},
      {[&] { ip->FailWith("CreateUnicastIpAddressEntry", platform::kErrorInvalidParameter); },
       "set wireguard addresses: The parameter is incorrect."},
      {[&] { ip->FailWith("SetIpInterfaceEntry6", platform::kErrorInvalidParameter); },
       "set wireguard interface metric: The parameter is incorrect."},
      {[&] { ip->FailWith("SetInterfaceDnsSettings", platform::kErrorAccessDenied); }, "set wireguard dns: Access is denied."},
      {[&] { driver->Fail("SetAdapterState", base::errors::New("link down")); }, "bring wireguard adapter up: link down"},
  };
  for (const auto& c : cases) {
    // Fresh fakes keep one case's fault out of the next. The lambdas capture this and read driver
    // and ip only when they run, so arrange must come after the replacement. The fixture's engine
    // still holds the first pair, hence the local one.
    driver = std::make_shared<FakeWireGuardDriver>();
    ip = std::make_shared<platform::FakeIPHelper>();
    Engine e{EngineOptions{driver, ip, nullptr, &clock}};
    c.arrange();
    auto res = e.Start(base::Background(), {Record{}.JSON(), "", ""});
    EXPECT_EQ(res.status, "failed");
    EXPECT_EQ(res.err.Message(), c.want);
    EXPECT_EQ(driver->Live(), 0) << c.want;
    EXPECT_EQ(e.Status(base::Background()).status, "failed");
    EXPECT_EQ(e.Status(base::Background()).error, c.want);
  }
}

// Record validation lets the blanks pass, and the strict key decoding rejects them later, during
// configuration. The calls therefore go from Create straight to Close with no Set between them.
TEST_F(EngineTest, KeyWithBlanksFailsAfterTheAdapterIsMade) {
  Record r;
  r.public_key = std::string(" ") + testing::kPublicKey + " ";
  auto res = start(r);
  EXPECT_EQ(res.err, ErrInvalidKey);
  EXPECT_EQ(res.err.Message(), "invalid wireguard key");
  EXPECT_EQ(driver->Calls(), (std::vector<std::string>{"Open Ormel WireGuard", "Create Ormel WireGuard Ormel",
                                                       "Close Ormel WireGuard"}));
  EXPECT_EQ(driver->Live(), 0);
}

TEST_F(EngineTest, LeftoverIsRemovedFirst) {
  driver->SetLeftover(std::string(kAdapterName));
  ASSERT_FALSE(start().err);
  auto calls = driver->Calls();
  ASSERT_GE(calls.size(), 3u);
  // The call before it, at index 0, is the Open that found the leftover. Its Close must come
  // before Create, as creating beside it would fail.
  EXPECT_EQ(calls[1], "Close Ormel WireGuard");
  EXPECT_EQ(calls[2], "Create Ormel WireGuard Ormel");
  EXPECT_FALSE(driver->Leftover());
}

TEST_F(EngineTest, HandshakeTimeout) {
  // With 0 the fake never reports a handshake, so only the time limit can end this wait.
  driver->HandshakeOnRead(0);
  StartResult res;
  // Start blocks until the fake clock moves, so it needs a thread of its own while the test
  // advances time.
  std::thread t([&] { res = start(); });
  clock.BlockUntil(2);  // the 12 s limit and the 200 ms ticker
  EXPECT_EQ(engine.Status(base::Background()).status, "connecting");
  // The two steps of 11,999 ms and 1 ms add up to exactly the 12 s limit.
  clock.Advance(kHandshakeTimeout - std::chrono::milliseconds(1));
  clock.Advance(std::chrono::milliseconds(1));
  t.join();
  EXPECT_EQ(res.status, "failed");
  EXPECT_EQ(res.err, ErrHandshakeTimeout);
  EXPECT_EQ(driver->Live(), 0);
  auto st = engine.Status(base::Background());
  EXPECT_EQ(st.status, "failed");
  EXPECT_EQ(st.error, "wireguard handshake timeout");
  EXPECT_EQ(clock.Waiters(), 0u);  // timer and ticker stopped
}

TEST_F(EngineTest, HandshakeSeenOnALaterTick) {
  // The first read comes at once and each tick brings one more, so the third read needs two ticks.
  // That is why the loop below runs twice.
  driver->HandshakeOnRead(3);
  StartResult res;
  std::thread t([&] { res = start(); });
  for (int reads = 1; reads <= 2; reads++) {
    // Each tick only once the previous read is done: two ticks in a row make one.
    auto done = [&] {
      auto calls = driver->Calls();
      return std::count(calls.begin(), calls.end(), "Get") >= reads;
    };
    while (!done()) std::this_thread::yield();
    // Makes sure the time limit and the ticker are both waiting on the clock before it moves.
    clock.BlockUntil(2);
    clock.Advance(kHandshakeTick);
  }
  t.join();
  EXPECT_EQ(res.status, "connected");
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST_F(EngineTest, SecondStartWhileConnected) {
  ASSERT_FALSE(start().err);
  auto again = start();
  EXPECT_EQ(again.status, "failed");
  EXPECT_EQ(again.err, ErrAlreadyRunning);
  // The refused start returns before it touches the status or the last error, so the running
  // tunnel still shows as connected.
  EXPECT_EQ(engine.Status(base::Background()).status, "connected");
  EXPECT_EQ(engine.Status(base::Background()).error, "");
  EXPECT_EQ(driver->Live(), 1);

  // A record that does not decode marks the engine failed, yet the tunnel stays up.
  auto bad = engine.Start(base::Background(), {"{", "", ""});
  EXPECT_EQ(bad.err.Message(), "wireguard config is not valid json");
  EXPECT_EQ(engine.Status(base::Background()).status, "failed");
  EXPECT_EQ(driver->Live(), 1);
  // The bad record never reached the adapter, so Stop still finds the one from the first start and
  // closes it.
  EXPECT_EQ(engine.Stop(base::Background(), {}).stats, TrafficStats{});
  EXPECT_EQ(driver->Live(), 0);
}

TEST_F(EngineTest, StopWithoutTunnel) {
  auto stop = engine.Stop(base::Background(), {});
  EXPECT_EQ(stop.status, "disconnected");
  EXPECT_EQ(stop.stats, TrafficStats{});
  EXPECT_FALSE(stop.err);
  driver->SetVersion("0.0.20220316");
  EXPECT_EQ(engine.Version(base::Background()).value(), "wireguard-nt 0.0.20220316");
}

TEST_F(EngineTest, StopErrorIsReturnedButStatusIsDisconnected) {
  ASSERT_FALSE(start().err);
  // Stop sets the status before it closes the adapter, so a failing Close shows up in err and
  // nowhere else.
  driver->Fail("Close", base::errors::New("close failed"));
  auto stop = engine.Stop(base::Background(), {});
  EXPECT_EQ(stop.status, "disconnected");
  EXPECT_EQ(stop.err.Message(), "close failed");
  EXPECT_EQ(engine.Status(base::Background()).status, "disconnected");
}

// A Stop while Start waits for the handshake: the start gives up at once, closes nothing
// twice and never claims "connected".
TEST_F(EngineTest, StopDuringTheWait) {
  driver->HandshakeOnRead(0);
  StartResult res;
  std::thread t([&] { res = start(); });
  // Two waiters on the clock mean that the start has recorded its adapter and entered the
  // handshake wait. An earlier Stop would take a different path through Start.
  clock.BlockUntil(2);
  // Reads the counters from a third thread while Stop closes the adapter. A read must cope with
  // finding the adapter open, closed or already gone.
  std::thread counters([&] {
    for (int i = 0; i < 50; i++) (void)engine.Stats(base::Background());
  });
  auto stop = engine.Stop(base::Background(), {"user"});
  t.join();
  counters.join();
  EXPECT_EQ(stop.status, "disconnected");
  EXPECT_EQ(res.status, "failed");
  EXPECT_EQ(res.err, ErrStoppedDuringStart);
  EXPECT_EQ(engine.Status(base::Background()).status, "disconnected");
  EXPECT_EQ(driver->Live(), 0);
  EXPECT_EQ(clock.Waiters(), 0u);
  // The engine is free for the next start.
  driver->HandshakeOnRead(1);
  // Shows that the overtaken start left neither starting_ nor adapter_ set; either one would make
  // this answer ErrAlreadyRunning.
  EXPECT_EQ(start().status, "connected");
}

// The Stop lands inside a handshake read: the read then sees a closed adapter, and the start
// ends without "connected".
TEST_F(EngineTest, StopInsideAHandshakeRead) {
  std::atomic<bool> once{false};
  driver->OnRead([&] {
    // The flag is set before Stop runs, because Stop reads the counters itself and could enter
    // this hook again without end.
    if (!once.exchange(true)) (void)engine.Stop(base::Background(), {});
  });
  // No second thread is needed: Stop runs in the hook on the start's own thread. This works only
  // because waitHandshake reads without holding mu_; with the lock held, Stop would deadlock here.
  auto res = start();
  EXPECT_EQ(res.err, ErrStoppedDuringStart);
  EXPECT_EQ(engine.Status(base::Background()).status, "disconnected");
  EXPECT_EQ(driver->Live(), 0);
}

}  // namespace
}  // namespace ormel::service::wgengine
