#include "internal/networkstatus/source.h"

#include <gtest/gtest.h>

#include <thread>

namespace ormel::networkstatus {
namespace {

using namespace std::chrono_literals;
using platform::Connectivity;
using platform::FakeNetworkStatusOS;
using platform::NetworkAdapter;

// Spins (yielding) until pred holds or five seconds of real time have passed.
template <class F>
bool eventually(F pred) {
  base::Time end = base::RealClock().Now().Add(5s);
  while (!pred()) {
    if (base::RealClock().Now().After(end)) return false;
    std::this_thread::yield();
  }
  return true;
}

NetworkAdapter adapter(uint32_t index, uint32_t type, std::string description, bool up) {
  return NetworkAdapter{index, type, std::move(description), up};
}

TEST(VirtualAdapterDescriptionTest, Words) {
  for (const char* d : {"Hyper-V Virtual Ethernet Adapter", "Koravi VPN", "WINTUN Userspace Tunnel",
                        "TAP-Windows Adapter V9", "tap-windows6"}) {
    EXPECT_TRUE(VirtualAdapterDescription(d)) << d;
  }
  for (const char* d : {"Intel(R) Ethernet Connection I219-V", "Realtek PCIe GbE", "", "TAP Windows"}) {
    EXPECT_FALSE(VirtualAdapterDescription(d)) << d;
  }
}

TEST(SystemSourceTest, ReadingCorrectedByPhysicalAdapters) {
  struct Case {
    std::string name;
    Connectivity system;
    std::vector<NetworkAdapter> adapters;
    State want;
  };
  const std::vector<Case> cases = {
      {"only virtual adapters keep the system's verdict",
       {true, true},
       {adapter(3, platform::kIfTypeEthernet, "Hyper-V Virtual Ethernet Adapter", true),
        adapter(4, platform::kIfTypeEthernet, "Koravi VPN", true), adapter(5, platform::kIfTypePropVirtual, "Wintun", true),
        adapter(6, platform::kIfTypeEthernet, "TAP-WINDOWS Adapter V9", true)},
       {true, true, true, "", ""}},
      {"physical adapters all down: no network even through the tunnel",
       {true, true},
       {adapter(12, platform::kIfTypeWireless, "Intel Wi-Fi 6", false),
        adapter(7, platform::kIfTypeEthernet, "Realtek PCIe GbE", false),
        adapter(30, platform::kIfTypePropVirtual, "Wintun Userspace Tunnel", true)},
       {true, false, false, "", ""}},
      {"up adapters in listed order, kind of the first",
       {true, true},
       {adapter(12, platform::kIfTypeWireless, "Intel Wi-Fi 6", true),
        adapter(7, platform::kIfTypeEthernet, "Realtek PCIe GbE", true)},
       {true, true, true, "12;7;", "wifi"}},
      {"mobile broadband is cellular",
       {true, false},
       {adapter(9, platform::kIfTypeMobileBroadbandCDMA, "Modem", true)},
       {true, true, false, "9;", "cellular"}},
      {"interface type 117 is not physical",
       {true, true},
       {adapter(8, 117, "Gigabit Ethernet", true)},
       {true, true, true, "", ""}},
  };
  for (const auto& tc : cases) {
    auto os = std::make_shared<FakeNetworkStatusOS>();
    os->SetConnectivity(tc.system);
    os->SetAdapters(tc.adapters);
    base::FakeClock clock;
    SystemSource src(os, clock);
    EXPECT_EQ(src.Snapshot(), tc.want) << tc.name;
  }
}

TEST(SystemSourceTest, UnreadableSystemVerdictIsNotKnown) {
  auto os = std::make_shared<FakeNetworkStatusOS>();
  os->SetConnectivity({true, true});
  os->SetAdapters({adapter(7, platform::kIfTypeEthernet, "Realtek", true)});
  os->FailConnectivity(base::errors::New("CoCreateInstance failed"));
  base::FakeClock clock;
  SystemSource src(os, clock);
  EXPECT_EQ(src.Snapshot(), State{});
}

TEST(SystemSourceTest, PhysicalAdapterSeenOnceMakesItsAbsenceMeanNoNetwork) {
  auto os = std::make_shared<FakeNetworkStatusOS>();
  base::FakeClock clock;
  SystemSource src(os, clock);
  os->SetConnectivity({true, true});
  os->SetAdapters({adapter(7, platform::kIfTypeEthernet, "Dock Ethernet", true)});
  EXPECT_EQ(src.Snapshot(), (State{true, true, true, "7;", "ethernet"}));

  // Undocked: only the tunnel is left, which the system counts as connected.
  os->SetAdapters({adapter(30, platform::kIfTypePropVirtual, "Wintun", true)});
  clock.Advance(250ms);
  EXPECT_EQ(src.Snapshot(), (State{true, false, false, "", ""}));

  // A failed adapter query says nothing about the adapters: the system's verdict stands.
  os->FailAdapters(base::errors::New("ERROR_BUFFER_OVERFLOW"));
  clock.Advance(250ms);
  EXPECT_EQ(src.Snapshot(), (State{true, true, true, "", ""}));
  os->FailAdapters({});

  os->SetAdapters({adapter(12, platform::kIfTypeWireless, "Intel Wi-Fi 6", true)});
  clock.Advance(250ms);
  EXPECT_EQ(src.Snapshot(), (State{true, true, true, "12;", "wifi"}));
}

TEST(SystemSourceTest, ReadingReusedFor250ms) {
  auto os = std::make_shared<FakeNetworkStatusOS>();
  base::FakeClock clock;
  SystemSource src(os, clock);
  os->SetConnectivity({true, true});
  EXPECT_TRUE(src.Snapshot().Internet);
  os->SetConnectivity({false, false});
  clock.Advance(249ms);
  EXPECT_TRUE(src.Snapshot().Internet);
  EXPECT_EQ(os->ConnectivityQueries(), 1u);
  clock.Advance(1ms);
  EXPECT_FALSE(src.Snapshot().Available);
  EXPECT_EQ(os->ConnectivityQueries(), 2u);
}

TEST(StateQueueTest, KeepsTheNewestAndCloses) {
  StateQueue q;
  q.Post(State{true, true, true, "1;", "wifi"});
  q.Post(State{true, false, false, "", ""});
  auto s = q.Next(base::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (State{true, false, false, "", ""}));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(q.Next(ctx));  // an ended reader's context stops the wait
  EXPECT_FALSE(q.Closed());

  q.Post(State{true, true, true, "", ""});
  q.Close();
  q.Post(State{});  // after closing: dropped
  ASSERT_TRUE(q.Next(base::Background()));  // what was posted before closing is still read
  EXPECT_FALSE(q.Next(base::Background()));
  EXPECT_TRUE(q.Closed());
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os_->SetConnectivity({true, true});
    os_->SetAdapters({adapter(7, platform::kIfTypeEthernet, "Realtek", true)});
  }
  // Changes the system's verdict and lets the cached reading expire.
  void set(Connectivity c) {
    os_->SetConnectivity(c);
    clock_.Advance(250ms);
  }
  // Fires a change and waits until the watcher has read it. The watcher stamps its reading
  // when the reading ends, which may come after the test's last Advance, so the reading that
  // answers may still be the cached one: then the cache is let expire and the change fired
  // again.
  void fireAndWaitForReading() {
    size_t before = os_->ConnectivityQueries();
    for (int i = 0; i < 20; ++i) {
      os_->FireChange();
      base::Time end = base::RealClock().Now().Add(250ms);
      while (base::RealClock().Now().Before(end)) {
        if (os_->ConnectivityQueries() > before) return;
        std::this_thread::yield();
      }
      clock_.Advance(250ms);
    }
    FAIL() << "the watcher never read the change";
  }
  // The next state, waiting at most five seconds of real time (a lost change fails the test
  // instead of hanging it).
  static std::optional<State> next(StateQueue& q) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    auto s = q.Next(ctx);
    cancel();
    return s;
  }
  // Nothing is waiting in the queue (checked for a few milliseconds).
  static bool empty(StateQueue& q) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
    bool none = !q.Next(ctx).has_value();
    cancel();
    return none;
  }

  std::shared_ptr<FakeNetworkStatusOS> os_ = std::make_shared<FakeNetworkStatusOS>();
  base::FakeClock clock_;
};

TEST_F(WatchTest, DeliversChangesOnlyAndTheNewestToALateReader) {
  SystemSource src(os_, clock_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto q = src.Subscribe(ctx);
  auto first = next(*q);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Internet);

  // A change signal with nothing changed delivers nothing.
  clock_.Advance(250ms);
  ASSERT_NO_FATAL_FAILURE(fireAndWaitForReading());
  EXPECT_TRUE(empty(*q));

  // Two changes before the reader comes back: it ends with the second, and nothing after.
  set({true, false});
  ASSERT_NO_FATAL_FAILURE(fireAndWaitForReading());
  set({false, false});
  ASSERT_NO_FATAL_FAILURE(fireAndWaitForReading());
  const State second{true, false, false, "7;", "ethernet"};
  auto late = next(*q);
  ASSERT_TRUE(late);
  if (*late != second) {  // read between the two posts
    late = next(*q);
    ASSERT_TRUE(late);
  }
  EXPECT_EQ(*late, second);
  EXPECT_TRUE(empty(*q));

  // The poll once a second catches a change nobody signalled.
  os_->SetConnectivity({true, true});
  clock_.BlockUntil(1);
  clock_.Advance(1s);
  auto polled = next(*q);
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->Internet);

  cancel();
  EXPECT_FALSE(next(*q));
  EXPECT_TRUE(q->Closed());
  EXPECT_TRUE(eventually([&] { return os_->Registrations() == 0; }));
}

TEST_F(WatchTest, FailedRegistrationLeavesThePoll) {
  os_->FailNotify(base::errors::New("NotifyIpInterfaceChange failed"));
  SystemSource src(os_, clock_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto q = src.Subscribe(ctx);
  ASSERT_TRUE(next(*q));
  EXPECT_EQ(os_->Registrations(), 0u);
  os_->SetConnectivity({false, false});
  clock_.BlockUntil(1);
  clock_.Advance(1s);
  auto s = next(*q);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Available);
  cancel();
}

TEST_F(WatchTest, DestroyingTheSourceClosesItsQueues) {
  auto q = [&] {
    SystemSource src(os_, clock_);
    auto q = src.Subscribe(base::Background());
    EXPECT_TRUE(q->Next(base::Background()));
    return q;
  }();
  EXPECT_FALSE(q->Next(base::Background()));
  EXPECT_EQ(os_->Registrations(), 0u);
}

// The machine's own network, read for real: loopback and whatever else it has.
TEST(LinuxNetworkStatusTest, ReadsThisMachine) {
  auto os = platform::SystemNetworkStatusOS();
  auto adapters = os->QueryAdapters();
  ASSERT_TRUE(adapters) << adapters.error().Message();
  auto lo = std::find_if(adapters->begin(), adapters->end(),
                         [](const NetworkAdapter& a) { return a.if_type == platform::kIfTypeSoftwareLoopback; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(PhysicalKind(*lo).empty());
  for (size_t i = 1; i < adapters->size(); ++i) EXPECT_LT((*adapters)[i - 1].index, (*adapters)[i].index);

  auto conn = os->QueryConnectivity();
  ASSERT_TRUE(conn) << conn.error().Message();
  if (!conn->connected) {
    EXPECT_FALSE(conn->internet);
  }

  SystemSource src(os);
  State s = src.Snapshot();
  EXPECT_TRUE(s.Known);
  // The interface list is exactly the physical adapters that are up.
  std::string want;
  for (const auto& a : *adapters) {
    if (!PhysicalKind(a).empty() && a.up) want += std::to_string(a.index) + ";";
  }
  EXPECT_EQ(s.Interface, want);
  if (s.Internet) {
    EXPECT_TRUE(s.Available);
  }

  // A real subscription: the current state first, then closed with its context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto q = src.Subscribe(ctx);
  auto first = q->Next(ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Known);
  cancel();
  EXPECT_FALSE(q->Next(base::Background()));
}

}  // namespace
}  // namespace ormel::networkstatus
