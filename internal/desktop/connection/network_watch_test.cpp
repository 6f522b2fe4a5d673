// The device network and clock watch: the fake operating system's network status behind the
// real status source, a fake clock that runs on, the fake backend, and the service's pipe test
// mode (or a scripted service where the service's side is what is checked).

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/scripted_service.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
namespace errors = base::errors;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Two usable adapters that differ in index and type, so swapping one for the other changes the
// interface while the device stays online throughout. Indexes 12 and 7 match the "12;" and "7;"
// written by hand in the table test's states.
const platform::NetworkAdapter kWifi{.index = 12, .if_type = platform::kIfTypeWireless, .description = "Wi-Fi", .up = true};
const platform::NetworkAdapter kEthernet{.index = 7, .if_type = platform::kIfTypeEthernet, .description = "Ethernet", .up = true};

// The pipe as the desktop program uses it, with every request's method and params kept.
class RecordingTransport final : public ipc::Transport {
 public:
  explicit RecordingTransport(std::string sock) : inner_(std::move(sock)) {}
  base::Result<ipc::Response> RoundTrip(const base::Context& ctx, const ipc::Request& req) override {
    {
      // The lock covers only the bookkeeping and is released before the request goes out, so a
      // slow pipe call holds up neither other requests nor a test reading calls(). Recording comes
      // first, so a request that later fails or times out is counted too.
      std::lock_guard lk(mu_);
      calls_[req.method].push_back(req.params.value_or(ipc::JSON::object()));
    }
    return inner_.RoundTrip(ctx, req);
  }
  std::vector<ipc::JSON> calls(const std::string& method) {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so the caller can walk it while requests keep arriving.
    // A method that was never sent gets an empty list, because the map lookup creates the entry;
    // that is also why this is not const.
    return calls_[method];
  }

 private:
  ipc::NamedPipeTransport inner_;
  std::mutex mu_;
  std::map<std::string, std::vector<ipc::JSON>> calls_;
};

// A record to put straight into live(), which gives a test a live connection without running a
// connect. The watch then behaves as if connected, while no tunnel start and no backend call has
// happened.
ActiveConnection liveRecord(const std::string& node, base::Time started) {
  ActiveConnection c;
  c.NodeID = node;
  c.ConnectionID = "conn-1";
  c.StartedAt = started;
  return c;
}

// Waits (in real time) until done holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = milliseconds(30000)) {
  // Measured on the steady clock and not on clock_, because the fake clock runs at another pace,
  // or stands still when nothing drives it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // One more look after the deadline: the condition may have become true during the last sleep,
  // and with a limit of zero it is still checked once.
  return done();
}

// Drives the whole road of a network change: the fake operating system feeds the real status
// source, the app's watch evaluates it, and the effects are read from the recorded pipe calls, the
// fake backend's counters and the watch's test accessors. A test calls start() first, since app_,
// core_ and transport_ are empty until then.
class NetworkWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os_->SetAdapters({kWifi});
    os_->SetConnectivity({.connected = true, .internet = true});
  }
  void TearDown() override {
    // The order matters. A held probe is released first so the task running it can end, and the
    // core is closed while the driver still moves the fake clock, since tasks being waited for may
    // be sleeping on it. Only then do the app, the driver, the service and the backend go.
    probeHold_ = false;
    if (app_) core_->Close();
    app_.reset();
    stopDriver_ = true;
    // A thread that is still joinable when it is destroyed ends the process, so the driver is
    // joined here; with drive off it was never started and there is nothing to join.
    if (driver_.joinable()) driver_.join();
    service_.reset();
    if (scripted_) scripted_->Close();
    fb_.Stop();
  }

  // realService: the service's pipe test mode; otherwise a scripted service. drive: the fake
  // clock runs on by itself (the connect road sleeps on it).
  void start(bool realService = true, bool keepConnected = false, bool drive = true) {
    auto url = fb_.AddListener();
    ASSERT_TRUE(url) << url.error();
    dt::ServeConnect(fb_, registered_, connects_, {"n1", "n2"});
    // These file helpers return an error that is empty on success, which is why success is
    // asserted with ASSERT_FALSE.
    ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data", 0700));
    // Written before the app is built below, so the app comes up with this keep-connected choice
    // already in place. That choice decides which of the two regimes a network loss takes.
    ASSERT_FALSE(base::WriteFileAtomic(
        dir_.root() + "/data/desktop-settings.json",
        base::Dump(base::Json{{"diagnosticLogsEnabled", true}, {"keepConnectedEnabled", keepConnected}, {"keepConnectedExplicit", true}})));
    std::string sock = dir_.root() + "/ormeld.sock";
    if (realService) {
      auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, dir_.root() + "/programdata");
      ASSERT_TRUE(s) << s.error();
      service_ = std::move(*s);
    } else {
      scripted_ = std::make_unique<dt::ScriptedService>(sock);
      ASSERT_TRUE(scripted_->Start());
    }
    // Shared with the app, so the test reads the very requests the app sends. It talks to the same
    // socket path whichever kind of service listens there.
    transport_ = std::make_shared<RecordingTransport>(sock);

    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    o.clock = &clock_;
    o.transport = transport_;
    o.opener = opener_;
    // The real source over the fake operating system, so adapter and connectivity changes are
    // turned into states by the same code the program uses, and not by the test.
    o.networkSource = std::make_shared<networkstatus::SystemSource>(os_, clock_);
    // Stands in for the reachability probe. The count goes up before onProbe_ runs, so the hook
    // can tell which probe it is in, and both come before the hold. A held probe leaves when the
    // flag drops or its context ends, and a probe whose context has ended never passes, even with
    // probePass_ set.
    o.probeRunner = [this](const base::Context& ctx, const std::vector<std::string>&) {
      ++probes_;
      if (onProbe_) onProbe_();
      while (probeHold_ && !ctx.Err()) std::this_thread::sleep_for(milliseconds(2));
      reachability::Result r;
      r.Passed = probePass_ && !ctx.Err();
      r.DistinctSuccess = r.Passed ? 3 : 0;
      return r;
    };
    o.install = [](AppDeps& d) { Install(d); };
    // Five times the real pace: the pipe's per-call limits run on this clock, and a sanitized
    // service on a loaded machine may take a tenth of a second to answer.
    if (drive) driver_ = std::thread([this] {
      // Each round moves the fake clock 5 ms for a real sleep of at least 1 ms, so five times real
      // pace is the upper limit: the 120 s reconnect window takes 24 s or more of real time.
      while (!stopDriver_) {
        clock_.Advance(milliseconds(5));
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    app_ = dt::NewAppForTests(std::move(o));
    // Borrowed from the app and not owned: it is valid only while app_ lives, so TearDown closes
    // the core before it resets app_.
    core_ = dynamic_cast<Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
  }

  // The device's network, and a wait until the status source reads it.
  void setNetwork(std::vector<platform::NetworkAdapter> adapters, platform::Connectivity c) {
    // Adapters and connectivity are both set before the change is fired, so whoever reacts to it
    // finds the matching pair and not half of the new state.
    os_->SetAdapters(std::move(adapters));
    os_->SetConnectivity(c);
    os_->FireChange();
    networkstatus::State want;
    // Waits on Available and Internet only. Going offline is therefore seen for certain, but a
    // swap from Wi-Fi to Ethernet looks the same in both fields and may pass at once, so tests
    // that swap adapters wait for the effect instead.
    ASSERT_TRUE(eventually([&] {
      auto s = app_->NetworkSource()->Snapshot();
      return s.Available == c.connected && s.Internet == (c.connected && c.internet);
    })) << "the source never read the new state";
  }
  // The adapter stays in the list with the same index but is marked down, as when Wi-Fi is
  // switched off, and no connectivity is reported.
  void wifiOff() { setNetwork({{.index = 12, .if_type = platform::kIfTypeWireless, .description = "Wi-Fi", .up = false}}, {}); }
  void wifiOn() { setNetwork({kWifi}, {.connected = true, .internet = true}); }

  // Goes through the bound call as the front end does, so it is not a plain read: each call
  // evaluates the network, may start the pause or a reconnect, and uses up the one-shot flags.
  // When it is streamed after an assertion it runs only if that assertion fails.
  base::OrderedJson status() { return dt::CallBound(*app_, "GetNetworkStatus", base::Json::array()).value(); }
  std::string serviceStatus() {
    // Asks the service itself and not the app's own record, so a test can tell a tunnel that
    // really stopped from one the app merely forgot. A failed call gives "unreachable", which
    // matches neither expected state.
    auto st = app_->IPC().GetStatus(base::Background());
    return st ? st->status : "unreachable";
  }
  void connect(std::string_view node = "n1") {
    auto r = dt::CallBound(*app_, "ConnectNode", {node});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)["status"], "connected");
  }
  std::vector<ipc::JSON> stops() { return transport_->calls("StopTunnel"); }
  // Also true before any pause has begun, so a test must first see the pause start, by a "V2"
  // answer or a paused node, before this can mean that the tunnel stop is finished.
  bool pauseSettled() { return !core_->network().pausing(); }
  // All three must hold: the node is live, the pause has let go of it, and the retry flag is down.
  // Waiting for the live record alone could return while the reconnect task is still finishing and
  // make the next check flaky.
  bool reconnected(std::string_view node) {
    auto live = core_->live().current();
    return live && live->NodeID == node && core_->network().pausedNode().empty() && !core_->network().retrying();
  }
  std::string supportLog() { return base::ReadFile(app_->SupportLogPath()).value_or(""); }

  auth::testing::TempDir dir_;
  // The app gets this clock by pointer and the driver thread advances it, so it has to outlive
  // both.
  base::FakeClock clock_;
  std::atomic<bool> stopDriver_{false};
  std::thread driver_;
  std::shared_ptr<platform::FakeNetworkStatusOS> os_ = std::make_shared<platform::FakeNetworkStatusOS>();
  std::shared_ptr<platform::FakeOpener> opener_ = std::make_shared<platform::FakeOpener>();
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0}, probes_{0};
  // Atomic because the test thread changes them while a probe may be reading them on one of the
  // app's tasks.
  std::atomic<bool> probeHold_{false}, probePass_{true};
  std::function<void()> onProbe_;
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service_;
  std::unique_ptr<dt::ScriptedService> scripted_;
  std::shared_ptr<RecordingTransport> transport_;
  std::shared_ptr<App> app_;
  Core* core_ = nullptr;
};

TEST_F(NetworkWatchTest, WifiLossPausesAManualConnectionAndItsReturnConnectsTheSameNodeAgain) {
  start();
  connect();
  ASSERT_EQ(serviceStatus(), "connected");

  wifiOff();
  auto st = status();
  EXPECT_EQ(st["code"], "V2") << st;
  EXPECT_EQ(st["available"], false);
  EXPECT_EQ(core_->network().pausedNode(), "n1");
  // The poll answers "V2" as soon as the pause is decided, while the tunnel stop runs on a task of
  // its own, so the end of the stop has to be waited for.
  ASSERT_TRUE(eventually([&] { return pauseSettled() && serviceStatus() == "disconnected"; }));
  auto stopped = stops();
  // The watcher and the poll both evaluate the loss, yet only one of them may start the pause; a
  // second stop request here would mean two pauses ran.
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["reason"], "network-changed");
  // Only queued: it is sent once the network is back.
  EXPECT_EQ(fb_.CountFor("POST", dt::kDisconnectPath), 0u);
  EXPECT_EQ(core_->pendingDisconnectCount(), 1);
  EXPECT_NE(supportLog().find("network class=V2; VPN paused after device network change"), std::string::npos);
  // Still paused, whoever asks; the pause guards the connection against the ladder's watchdog.
  EXPECT_EQ(status()["code"], "V2");
  EXPECT_TRUE(core_->network().guardsConnection());

  wifiOn();
  ASSERT_TRUE(eventually([&] { return reconnected("n1"); })) << status();
  EXPECT_EQ(serviceStatus(), "connected");
  // One connect from the user and one from the reconnect. A third would mean that two evaluations
  // each started a try after the network came back.
  EXPECT_EQ(connects_.load(), 2);
  EXPECT_FALSE(core_->network().guardsConnection());
  st = status();
  EXPECT_EQ(st["code"], "");
  EXPECT_EQ(st["available"], true);
  // recovered was told once, to the watcher's or the poll's evaluation; it does not stay.
  EXPECT_EQ(status()["recovered"], false);
  ASSERT_TRUE(eventually([&] { return fb_.CountFor("POST", dt::kDisconnectPath) == 1; }));
  auto reports = dt::DisconnectReports(fb_, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["disconnect_reason"], "network_changed");
}

TEST_F(NetworkWatchTest, RecoveredIsReportedOnceToThePollAfterTheNetworkReturns) {
  start();
  wifiOff();
  // No connection: nothing paused, the network is plainly gone.
  auto st = status();
  EXPECT_EQ(st["code"], "N1");
  wifiOn();
  // The watcher's own evaluation saw the return first; the poll still learns it, once.
  ASSERT_TRUE(eventually([&] { return status()["recovered"] == true; }));
  // The poll that ended the wait above took the flag with it, so this next one must find it
  // cleared.
  EXPECT_EQ(status()["recovered"], false);
}

TEST_F(NetworkWatchTest, KeepConnectedLeavesTheTunnelToTheServiceAndTellsItOnceWhenTheNetworkIsBack) {
  start(/*realService=*/false, /*keepConnected=*/true);
  core_->live().set(liveRecord("n1", clock_.Now()));

  wifiOff();
  auto st = status();
  // The network is reported as unavailable but without "V2": with keep-connected on nothing is
  // paused and no node is remembered, because the tunnel is left to the service.
  EXPECT_EQ(st["code"], "");
  EXPECT_EQ(st["available"], false);
  EXPECT_EQ(core_->network().pausedNode(), "");

  wifiOn();
  // The watcher or the poll sends it: once, whoever evaluates first.
  ASSERT_TRUE(eventually([&] { return scripted_->Count("NotifyTunnelRecovery") == 1; }));
  (void)status();
  (void)status();
  // The polls above evaluate an unchanged usable network, so they must not send the notice again;
  // it belongs to the change and not to the state.
  EXPECT_EQ(scripted_->Count("NotifyTunnelRecovery"), 1u);
  EXPECT_EQ(scripted_->Params("NotifyTunnelRecovery")[0]["trigger"], "network_back");
  EXPECT_EQ(scripted_->Count("StopTunnel"), 0u);
  EXPECT_TRUE(core_->live().current().has_value());

  // Wi-Fi to Ethernet is an interface change: the service is told again, nothing stops.
  setNetwork({kEthernet}, {.connected = true, .internet = true});
  ASSERT_TRUE(eventually([&] { return scripted_->Count("NotifyTunnelRecovery") == 2; }));
  EXPECT_EQ(scripted_->Count("StopTunnel"), 0u);
}

// The watcher evaluates every change before the front end polls: both one-shot flags still
// reach the poll once, and none is left over for after the connection ends.
TEST_F(NetworkWatchTest, KeepConnectedRecoveredAndAClockJumpReachThePollOnceThoughTheWatcherEvaluatedFirst) {
  start(/*realService=*/false, /*keepConnected=*/true);
  core_->live().set(liveRecord("n1", clock_.Now()));
  wifiOff();
  core_->network().noteClockChanged();
  wifiOn();
  // No poll has been made so far, so this notice can only come from the watcher. Waiting for it
  // proves the watcher evaluated first, which is the order this test is about.
  ASSERT_TRUE(eventually([&] { return scripted_->Count("NotifyTunnelRecovery") == 1; }));
  auto st = status();
  EXPECT_EQ(st["recovered"], true) << st;
  EXPECT_EQ(st["clockChanged"], true) << st;
  st = status();
  EXPECT_EQ(st["recovered"], false) << st;
  EXPECT_EQ(st["clockChanged"], false) << st;
  (void)core_->live().take();
  st = status();
  EXPECT_EQ(st["recovered"], false) << st;
  EXPECT_EQ(st["code"], "") << st;
}

TEST_F(NetworkWatchTest, WifiToEthernetPausesAndReconnectsWithoutKeepConnected) {
  start();
  connect();
  setNetwork({kEthernet}, {.connected = true, .internet = true});
  // The new adapter is usable right away, so the pause may give way to the reconnect before a poll
  // could catch "V2". The test therefore checks the outcome: exactly one stop, then the same node
  // live again.
  ASSERT_TRUE(eventually([&] { return stops().size() == 1 && reconnected("n1"); })) << status();
  EXPECT_EQ(stops()[0]["reason"], "network-changed");
  EXPECT_EQ(connects_.load(), 2);
  EXPECT_EQ(serviceStatus(), "connected");
  EXPECT_EQ(status()["code"], "");
}

TEST_F(NetworkWatchTest, WithoutAConnectionNoNetworkIsN1AndNoInternetIsN2WithSignIn) {
  start(/*realService=*/false);
  setNetwork({kWifi}, {.connected = true, .internet = false});
  auto st = status();
  EXPECT_EQ(st["code"], "N2");
  // Connected without internet is what a sign-in page looks like, so the front end is told to
  // offer the login. With no network at all, as below, there is nothing to sign in to and the flag
  // is off.
  EXPECT_EQ(st["authRequired"], true);
  EXPECT_EQ(st["available"], false);
  wifiOff();
  st = status();
  EXPECT_EQ(st["code"], "N1");
  EXPECT_EQ(st["authRequired"], false);
  EXPECT_EQ(st["available"], false);
  wifiOn();
  st = status();
  EXPECT_EQ(st["code"], "");
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(scripted_->Count("StopTunnel"), 0u);
}

TEST_F(NetworkWatchTest, AUserDisconnectEndsThePauseAndNothingReconnects) {
  start();
  connect();
  wifiOff();
  EXPECT_EQ(status()["code"], "V2");
  ASSERT_TRUE(eventually([&] { return pauseSettled(); }));
  auto r = dt::CallBound(*app_, "StopTunnel", {"user"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(core_->network().pausedNode(), "");
  wifiOn();
  auto st = status();
  EXPECT_EQ(st["code"], "");
  // Give a reconnect every chance to start.
  std::this_thread::sleep_for(milliseconds(300));
  (void)status();
  EXPECT_FALSE(core_->network().retrying());
  // Still only the user's first connect: the disconnect forgot the paused node, so the returning
  // network had nothing to bring back.
  EXPECT_EQ(connects_.load(), 1);
  EXPECT_FALSE(core_->live().current().has_value());
}

// The user's own connect after a failed reconnect is theirs to keep: no later poll puts the
// paused server back over it.
TEST_F(NetworkWatchTest, AfterAFailedReconnectTheUsersOwnConnectEndsThePauseAndThePollsKeepIt) {
  start();
  connect("n1");
  wifiOff();
  ASSERT_EQ(status()["code"], "V2");
  ASSERT_TRUE(eventually([&] { return pauseSettled(); }));
  probePass_ = false;
  const int before = probes_.load();
  wifiOn();
  // The probe count has to be part of the condition, because retrying() is also false before the
  // reconnect starts and the wait would otherwise pass at once.
  ASSERT_TRUE(eventually([&] { return probes_.load() > before && !core_->network().retrying(); })) << "no reconnect ran";
  ASSERT_EQ(core_->network().pausedNode(), "n1");
  ASSERT_FALSE(core_->live().current().has_value());

  probePass_ = true;
  connect("n2");
  EXPECT_EQ(core_->network().pausedNode(), "");
  // Each poll is an evaluation that would start a reconnect to n1 if the pause were still held, so
  // several in a row must leave n2 alone.
  for (int i = 0; i < 5; ++i) {
    auto st = status();
    EXPECT_EQ(st["code"], "") << st;
  }
  EXPECT_FALSE(core_->network().retrying());
  ASSERT_TRUE(core_->live().current().has_value());
  EXPECT_EQ(core_->live().current()->NodeID, "n2");
  EXPECT_EQ(serviceStatus(), "connected");
}

// The user connects another server while the paused one's reconnect is still trying: the try
// gives way at once and the user's server stays.
TEST_F(NetworkWatchTest, AUserConnectDuringTheReconnectWindowEndsThePauseAndKeepsTheUsersServer) {
  start();
  connect("n1");
  wifiOff();
  ASSERT_EQ(status()["code"], "V2");
  ASSERT_TRUE(eventually([&] { return pauseSettled(); }));
  // The reconnect's probe holds until its window is cancelled; the user's own probe passes.
  const int before = probes_.load();
  // With before at 1, the reconnect's probe raises the count to 2, which is not above before + 1,
  // so it stays held. The user's probe raises it to 3 and drops the hold for itself. Both are set
  // before wifiOn(), since the reconnect may probe immediately after it.
  probeHold_ = true;
  onProbe_ = [&] {
    if (probes_.load() > before + 1) probeHold_ = false;
  };
  wifiOn();
  ASSERT_TRUE(eventually([&] { return probes_.load() > before; })) << "no reconnect started";
  ASSERT_TRUE(core_->network().retrying());

  connect("n2");
  EXPECT_EQ(core_->network().pausedNode(), "");
  ASSERT_TRUE(eventually([&] { return !core_->network().retrying(); }));
  for (int i = 0; i < 5; ++i) {
    auto st = status();
    EXPECT_EQ(st["code"], "") << st;
  }
  ASSERT_TRUE(core_->live().current().has_value());
  EXPECT_EQ(core_->live().current()->NodeID, "n2");
  EXPECT_EQ(serviceStatus(), "connected");
  // One probe for the abandoned reconnect and one for the user's connect. Any more would mean the
  // paused node was tried again.
  EXPECT_EQ(probes_.load(), before + 2);
}

TEST_F(NetworkWatchTest, AReconnectThatRunsOutItsWindowLeavesThePauseForTheNextEvaluation) {
  start();
  connect();
  wifiOff();
  ASSERT_EQ(status()["code"], "V2");
  ASSERT_TRUE(eventually([&] { return pauseSettled(); }));
  // The probe now ends only when its context does, so the reconnect cannot finish before its
  // window has run out.
  probeHold_ = true;
  const int before = probes_.load();
  wifiOn();
  ASSERT_TRUE(eventually([&] { return probes_.load() > before; })) << "no reconnect started";
  // Read once the probe is running, slightly after the window opened, so the measured time may
  // fall short of 120 s. The check below therefore sets only an upper bound, with 5 s to spare for
  // the wait to notice the end.
  const base::Time began = clock_.Now();
  // The window is 120 s on a clock that runs at five times the real pace, slower on a loaded machine.
  ASSERT_TRUE(eventually([&] { return !core_->network().retrying(); }, milliseconds(180000)));
  // The try ended within its window, the pause did not.
  EXPECT_LE(clock_.Now().Sub(began), kNetworkReconnectWindow + seconds(5));
  EXPECT_EQ(core_->network().pausedNode(), "n1");
  EXPECT_EQ(status()["code"], "V2");
  // That evaluation started the next try, which succeeds.
  probeHold_ = false;
  ASSERT_TRUE(eventually([&] { return reconnected("n1"); })) << status();
  EXPECT_EQ(status()["code"], "");
}

TEST_F(NetworkWatchTest, TwentyConcurrentPollsDuringADropStartOnePauseAndOneReconnect) {
  start();
  connect();
  auto burst = [&] {
    std::vector<std::thread> polls;
    // Calls the watch directly and not through the bound call, so twenty evaluations meet at the
    // watch's own lock with as little as possible in between.
    for (int i = 0; i < 20; ++i) polls.emplace_back([&] { (void)core_->network().GetNetworkStatus(base::Background()); });
    for (auto& t : polls) t.join();
  };
  wifiOff();
  burst();
  ASSERT_TRUE(eventually([&] { return pauseSettled() && core_->network().pausedNode() == "n1"; }));
  EXPECT_EQ(stops().size(), 1u);
  wifiOn();
  burst();
  ASSERT_TRUE(eventually([&] { return reconnected("n1"); })) << status();
  // A burst on a healthy connection after the reconnect must start nothing, so the counts below
  // have to be the same as before it.
  burst();
  EXPECT_EQ(connects_.load(), 2);
  EXPECT_EQ(stops().size(), 1u);
}

// The connect's own look at the network leaves the one-shot flags to the front end's poll: a
// clock jump seen before it still reaches the poll.
TEST_F(NetworkWatchTest, AProbeFailingWhileTheDeviceIsOfflineIsV2AndStillStopsTheTunnel) {
  start();
  core_->network().noteClockChanged();
  probePass_ = false;
  onProbe_ = [&] {
    onProbe_ = nullptr;
    wifiOff();
  };
  auto r = dt::CallBound(*app_, "ConnectNode", {"n1"});
  ASSERT_FALSE(r);
  AppError e = dt::AppErrorOf(r);
  // The failed probe is put down to the lost network and not to the server. It is "V2" and not
  // "N1" because a tunnel was already being set up when the network went.
  EXPECT_EQ(e.NetworkCode, "V2") << e.Error();
  EXPECT_EQ(serviceStatus(), "disconnected");
  ASSERT_FALSE(stops().empty());
  EXPECT_FALSE(core_->live().current().has_value());
  // No other candidate was blamed for the network.
  EXPECT_EQ(probes_.load(), 1);
  EXPECT_EQ(status()["clockChanged"], true);
  EXPECT_EQ(status()["clockChanged"], false);
}

// A source whose state the test sets; it posts nothing on its own, so only the test evaluates.
class SetSource final : public networkstatus::Source {
 public:
  networkstatus::State Snapshot() override {
    std::lock_guard lk(mu_);
    return s_;
  }
  std::shared_ptr<networkstatus::StateQueue> Subscribe(const base::Context&) override {
    return std::make_shared<networkstatus::StateQueue>();
  }
  void Set(networkstatus::State s) {
    std::lock_guard lk(mu_);
    s_ = std::move(s);
  }

 private:
  std::mutex mu_;
  networkstatus::State s_;
};

// Needs no backend, service or driver thread: the state comes from source_ and the clock moves
// only when a test moves it. The source starts with a default state, which counts as unknown until
// a test sets one.
class NetworkQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data", 0700));
    ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/data/desktop-settings.json",
                                       R"({"diagnosticLogsEnabled":true,"keepConnectedEnabled":false,"keepConnectedExplicit":true})"));
    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.clock = &clock_;
    o.networkSource = source_;
    o.opener = opener_;
    o.install = [](AppDeps& d) { Install(d); };
    app_ = dt::NewAppForTests(std::move(o));
    core_ = dynamic_cast<Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override {
    core_->Close();
    app_.reset();
  }
  std::string supportLog() { return base::ReadFile(app_->SupportLogPath()).value_or(""); }

  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<SetSource> source_ = std::make_shared<SetSource>();
  std::shared_ptr<platform::FakeOpener> opener_ = std::make_shared<platform::FakeOpener>();
  std::shared_ptr<App> app_;
  Core* core_ = nullptr;
};

TEST_F(NetworkQueryTest, DeviceNetworkUnavailableTable) {
  using networkstatus::State;
  const State wifi{.Known = true, .Available = true, .Internet = true, .Interface = "12;", .Type = "wifi"};
  const State noInternet{.Known = true, .Available = true, .Internet = false, .Interface = "12;", .Type = "wifi"};
  const State ethernet{.Known = true, .Available = true, .Internet = true, .Interface = "7;", .Type = "ethernet"};
  const State down{.Known = true, .Available = false, .Internet = false, .Interface = "", .Type = ""};
  struct Case {
    const char* name;
    State previous, current;
    bool vpn;
    bool want;
  } cases[] = {
      {"unknown state", wifi, State{}, false, false},
      {"unknown state in a VPN context", wifi, State{}, true, false},
      {"not available", wifi, down, false, true},
      {"not available in a VPN context", wifi, down, true, true},
      {"no internet outside a VPN context", wifi, noInternet, false, true},
      {"no internet inside a VPN context", wifi, noInternet, true, false},
      {"interface change in a VPN context", wifi, ethernet, true, true},
      {"interface change outside a VPN context", wifi, ethernet, false, false},
      {"usable, same interface", wifi, wifi, true, false},
  };
  for (const auto& c : cases) {
    (void)core_->live().take();
    // The live record is removed first, so storing the previous state can neither pause nor
    // reconnect anything when it differs from the last row's. The connection is added after that
    // evaluation, and the current state is then only queried, so the stored one stays the basis
    // for comparison. From "12;" to "7;" counts as unavailable with a connection and as usable
    // without.
    source_->Set(c.previous);
    (void)core_->network().getNetworkStatus(base::Background());  // stores the previous state
    if (c.vpn) core_->live().set(liveRecord("n1", clock_.Now()));
    source_->Set(c.current);
    EXPECT_EQ(core_->network().deviceNetworkUnavailable(), c.want) << c.name;
    EXPECT_EQ(core_->network().vpnNetworkContext(), c.vpn) << c.name;
  }
  (void)core_->live().take();
}

TEST_F(NetworkQueryTest, WithoutASourceTheNetworkIsUsableAndNothingHappens) {
  // The fixture's app is closed and dropped before a second one is built on the same data
  // directory, so the two never run at once.
  core_->Close();
  app_.reset();
  dt::TestAppOptions o;
  o.dataDir = dir_.root() + "/data";
  o.install = [](AppDeps& d) {
    // Cleared before Install builds the connection side, so the watch is created without a source
    // and not deprived of one later.
    d.networkSource = nullptr;
    Install(d);
  };
  app_ = dt::NewAppForTests(std::move(o));
  core_ = dynamic_cast<Core*>(app_->Connection());
  auto st = dt::CallBound(*app_, "GetNetworkStatus", base::Json::array());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(base::Dump(*st), R"({"code":"","available":true,"authRequired":false,"recovered":false,"clockChanged":false})");
  EXPECT_FALSE(core_->network().deviceNetworkUnavailable());
}

TEST_F(NetworkQueryTest, LogNetworkFailureLines) {
  source_->Set({.Known = true, .Available = true, .Internet = false, .Interface = "12;", .Type = "wifi"});
  auto failure = std::make_shared<networkstatus::Failure>();
  failure->code = "N2";
  failure->state = {.Known = true, .Available = true, .Internet = false, .Interface = "12;", .Type = "wifi"};
  failure->entry = "https://api.example.test/api/v1";
  failure->elapsed = milliseconds(1500);
  failure->cause = errors::New("dial tcp: connection refused");
  // The failure record sits inside a wrapping error. The line must still be built from the record,
  // so its cause is the record's own and the outer "load servers" does not appear.
  core_->network().logNetworkFailure(errors::Wrap("load servers", {base::Error(std::shared_ptr<const base::ErrorNode>(failure))}));

  // A copy with another code and some evidence: the evidence goes at the end of the line, and the
  // first line shows that the field is left out entirely when there is none.
  auto clock = std::make_shared<networkstatus::Failure>(*failure);
  clock->code = "T1";
  clock->evidence = "certificate not yet valid";
  core_->network().logNetworkFailure(base::Error(std::shared_ptr<const base::ErrorNode>(clock)));

  // A translated network code without the failure record: the source's state and the entry.
  AppError translated = core_->network().networkFailure(networkAppError("N3").Err());
  EXPECT_EQ(translated.NetworkCode, "N3");
  // Anything else (its translation carries only the catch-all code) writes nothing.
  core_->network().logNetworkFailure(errors::New("disk full"));
  EXPECT_EQ(translate(errors::New("disk full")).NetworkCode, "A1");

  std::vector<std::string> lines;
  for (const auto& l : base::Split(supportLog(), "\n")) {
    // Cuts off whatever the log writes before the message, which changes from run to run: the
    // match includes the leading space, and p + 1 starts the kept text at "network".
    if (auto p = l.find(" network class="); p != std::string::npos) lines.push_back(l.substr(p + 1));
  }
  const std::string entry = app_->APIClient()->ActiveBaseURL();
  ASSERT_EQ(lines.size(), 3u) << supportLog();
  EXPECT_EQ(lines[0],
            "network class=N2 entry=https://api.example.test/api/v1 elapsed=1.5s state={Known:true Available:true "
            "Internet:false Interface:12; Type:wifi} cause=dial tcp: connection refused");
  EXPECT_EQ(lines[1],
            "network class=T1 entry=https://api.example.test/api/v1 elapsed=1.5s state={Known:true Available:true "
            "Internet:false Interface:12; Type:wifi} cause=dial tcp: connection refused evidence=certificate not yet valid");
  // Compared only up to the cause, which here is the translated error as JSON; the next check
  // looks just at how that JSON begins. There is no elapsed time, since no failure record supplied
  // one.
  EXPECT_EQ(lines[2].substr(0, lines[2].find(" cause=")),
            "network class=N3 state={Known:true Available:true Internet:false Interface:12; Type:wifi} entry=" + entry);
  EXPECT_NE(lines[2].find(" cause={\"kind\":\"network\""), std::string::npos) << lines[2];
}

TEST_F(NetworkQueryTest, OpenNetworkLoginOpensTheConnectivityPageAndRecordsIt) {
  auto ok = dt::CallBound(*app_, "OpenNetworkLogin", base::Json::array());
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(opener_->URLs(), std::vector<std::string>{"http://www.msftconnecttest.com/connecttest.txt"});
  EXPECT_NE(supportLog().find("network action=open_captive_portal_login result=opened "
                              "url=http://www.msftconnecttest.com/connecttest.txt"),
            std::string::npos)
      << supportLog();
  auto recs = dt::DiagnosticRecords(*app_, "open_captive_portal_login");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["level"], "info");
  EXPECT_EQ(recs[0]["cat"], "ui");
  EXPECT_EQ(recs[0]["fields"]["result"], "opened");
  EXPECT_EQ(recs[0]["fields"]["url"], "http://www.msftconnecttest.com/connecttest.txt");

  opener_->Fail(errors::New("no browser"));
  auto failed = dt::CallBound(*app_, "OpenNetworkLogin", base::Json::array());
  ASSERT_FALSE(failed);
  AppError e = dt::AppErrorOf(failed);
  EXPECT_EQ(e.Kind, "internal") << e.Error();
  EXPECT_NE(supportLog().find("result=failed url=http://www.msftconnecttest.com/connecttest.txt cause=no browser"),
            std::string::npos);
  recs = dt::DiagnosticRecords(*app_, "open_captive_portal_login");
  // The records add up over the test, so the failed attempt is the second one and the first is
  // still the success checked above.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["level"], "warn");
  EXPECT_EQ(recs[1]["fields"]["result"], "failed");
  EXPECT_EQ(recs[1]["fields"]["error"], "no browser");

  // No feature has set the hook that opens these settings, so the call has to fail with the fixed
  // text and not seem to succeed.
  auto dateTime = dt::CallBound(*app_, "OpenDateTimeSettings", base::Json::array());
  ASSERT_FALSE(dateTime);
  EXPECT_NE(dt::AppErrorOf(dateTime).Error().find("date and time settings unavailable"), std::string::npos)
      << dt::AppErrorOf(dateTime).Error();
}

TEST_F(NetworkQueryTest, AMinuteJumpOfTheWallClockIsSeenOnceAndADriftOfLessThanASecondIsNot) {
  // Moves the clock one watch period at a time and sleeps 10 ms of real time after each step, so
  // the watch's task gets to run and take its reading. Without the sleep, several steps could
  // merge into one reading.
  auto tickUntil = [&](const std::function<bool()>& done, int ticks) {
    for (int i = 0; i < ticks && !done(); ++i) {
      clock_.Advance(kClockWatchPeriod);
      std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
  };
  auto saidChanged = [&] { return supportLog().find("network system clock changed") != std::string::npos; };
  // The watch takes its first reading.
  EXPECT_FALSE(tickUntil([] { return false; }, 3));

  clock_.SetWall(clock_.Now().StripMonotonic().Add(milliseconds(900)));
  // 900 ms is below the threshold of 1 s, so six more ticks, 3 s on the fake clock, must pass
  // without the log line.
  EXPECT_FALSE(tickUntil(saidChanged, 6));
  EXPECT_EQ(dt::CallBound(*app_, "GetNetworkStatus", base::Json::array()).value()["clockChanged"], false);

  // The backend client remembers a clock verdict for later failures; the jump makes it forget.
  networkstatus::State online;
  // A network that is known and fully usable, so the state itself gives no reason to blame the
  // device's network for the refused connection below.
  online.Known = online.Available = online.Internet = true;
  source_->Set(online);
  const auto client = app_->APIClient();
  const base::Error refused = base::errors::New("dial tcp: connection refused");
  ASSERT_EQ(client->ClockFailureFromProbe("x509: certificate has expired").Message(), "T1");
  // A refused connection says nothing about the clock. It is classed as "T1" only because of the
  // verdict remembered from the line above, which makes it a good test of whether that memory is
  // gone after the jump.
  ASSERT_EQ(client->ClassifyFailure(base::Background(), refused).Message(), "T1");

  clock_.SetWall(clock_.Now().StripMonotonic().Add(seconds(60)));
  // The jump of 60 s is far above the threshold. The 40 ticks are only a limit, as the loop stops
  // once the log line appears.
  ASSERT_TRUE(tickUntil(saidChanged, 40));
  EXPECT_NE(client->ClassifyFailure(base::Background(), refused).Message(), "T1");
  EXPECT_EQ(dt::CallBound(*app_, "GetNetworkStatus", base::Json::array()).value()["clockChanged"], true);
  EXPECT_EQ(dt::CallBound(*app_, "GetNetworkStatus", base::Json::array()).value()["clockChanged"], false);
}

TEST_F(NetworkQueryTest, ValidateNetworkRecoveryIsTheBackendClientsVerdict) {
  // No backend answers and the source says nothing: not usable again, and never an error.
  auto r = dt::CallBound(*app_, "ValidateNetworkRecovery", base::Json::array());
  ASSERT_TRUE(r) << r.error();
  // Only the type is checked: with nothing to reach, the call must still give a plain yes or no
  // and not an error.
  EXPECT_TRUE(r->is_boolean());
}

}  // namespace
}  // namespace ormel::desktop::connection
