/*
 * Builds an App for each test against a fake backend and one service process that the tests share.
 * SetUp goes in order of need: backend routes, service, settings file, then the App, whose install
 * hook fills recovery_. It reads options such as realClock_, killSwitch_ and serversBody_, so
 * changing them later in a test has no effect on what was built. TearDown drops the App before it
 * stops the tunnel and the backend. During a test, raw_ acts on the service beside the App, and
 * the recovery records show what the App did.
 */
#pragma once
// The App with its connection core and recovery over the service program's pipe test mode and
// the fake backend, on a fake clock (or the real one), with a network-status source the test
// scripts and keep-connected on in the settings and the remote flags.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/desktop/recovery/keep_connected.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/recovery/retry_loop.h"
#include "internal/desktop/recovery/test_support.h"
#include "internal/desktop/testing/bound_calls.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/ipc/testing/ormeld_child.h"

namespace ormel::desktop::recovery::testing {

namespace dt = desktop::testing;

// A device network that is up until the test says otherwise.
class ScriptedNetwork final : public networkstatus::Source {
 public:
  void setAvailable(bool up) {
    // Both flags change under one lock, so Snapshot cannot return a half-changed state.
    std::lock_guard lk(mu_);
    state_.Available = up;
    state_.Internet = up;
  }
  networkstatus::State Snapshot() override {
    std::lock_guard lk(mu_);
    return state_;
  }
  std::shared_ptr<networkstatus::StateQueue> Subscribe(const base::Context&) override {
    auto q = std::make_shared<networkstatus::StateQueue>();
    // The queue gets only the state at subscription; a later setAvailable is seen through Snapshot
    // alone.
    q->Post(Snapshot());
    return q;
  }

 private:
  std::mutex mu_;
  networkstatus::State state_{.Known = true, .Available = true, .Internet = true, .Interface = "2;", .Type = "ethernet"};
};

inline constexpr std::string_view kAppConfigPath = "/api/v1/client/config";
inline constexpr std::string_view kActivityPath = "/api/v1/client/activity";

class KeepConnectedFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = fb_.AddListener();
    ASSERT_TRUE(url) << url.error();
    dt::ServeConnect(fb_, registered_, connects_, serverIDs_);
    // An empty serversBody_ leaves in place what ServeConnect set up from serverIDs_.
    if (!serversBody_.empty()) fb_.On("GET", std::string(dt::kServersPath), tools::Reply::Json(200, serversBody_));
    fb_.On("GET", std::string(kAppConfigPath),
           tools::Reply::Json(200, R"({"feature_flags":{"keep_connected_enabled":true}})"));
    fb_.On("POST", std::string(kActivityPath), tools::Reply::Json(200, "{}"));
    // One service for the tests of a program run: its start costs more than most tests.
    if (!shared().service) {
      // Replaced together with the service, so one started after stopService gets a new directory
      // and does not meet the old one's socket or data.
      shared().dir = std::make_unique<auth::testing::TempDir>();
      auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, shared().dir->root() + "/ormeld.sock",
                                                    shared().dir->root() + "/programdata");
      // On a failed start shared().service stays null, and the next test tries again.
      ASSERT_TRUE(s) << s.error();
      shared().service = std::move(*s);
    }
    sock_ = shared().dir->root() + "/ormeld.sock";
    // The test's own client, apart from the transport the App gets below, so a test can start,
    // stop or query a tunnel without going through the App.
    raw_ = std::make_unique<ipc::Client>(std::make_shared<ipc::NamedPipeTransport>(sock_));

    dt::TestAppOptions o;
    o.dataDir = dir_.root() + "/data";
    o.baseURLs = {*url};
    o.clock = realClock_ ? &base::RealClock() : &clock_;
    o.transport = std::make_shared<ipc::NamedPipeTransport>(sock_);
    o.networkSource = network_;
    // probePasses_ is read at each probe, so a test can change the outcome while the App runs; it
    // is atomic because probes may run on another thread.
    o.probeRunner = [this](const base::Context&, const std::vector<std::string>&) {
      reachability::Result r;
      r.Passed = probePasses_.load();
      r.DistinctSuccess = r.Passed ? 2 : 0;
      return r;
    };
    o.install = InstallRecovery(recovery_);
    // An Error is true when something failed, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(base::MkdirAll(o.dataDir, 0700));
    DesktopSettingsOutput settings;
    settings.KeepConnectedEnabled = true;
    settings.KillSwitchEnabled = killSwitch_;
    // Written before the App is made, so that it finds keep-connected on from its first load.
    ASSERT_FALSE(base::WriteFileInPlace(o.dataDir + "/" + std::string(kDesktopSettingsFileName), base::Dump(base::OrderedJson(settings)), 0600));
    app_ = dt::NewAppForTests(std::move(o));
    core_ = dynamic_cast<connection::Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
    ASSERT_NE(recovery_, nullptr);
    auto [session, err] = app_->EnsureSession(base::Background());
    ASSERT_FALSE(err) << err;
    // keepConnectedConfigured needs the remote flag too, and this refresh fetches it from the
    // config route set above; the next line checks that both halves took effect.
    ASSERT_TRUE(app_->RefreshAppConfig(base::Background()).Error.empty());
    ASSERT_TRUE(keep().keepConnectedEnabled());
  }
  void TearDown() override {
    // Goes first, so the App's recovery does not react to the stop below or call a stopped
    // backend. core_ and recovery_ point into the App and must not be used after this.
    app_.reset();
    if (shared().service) {
      // The next test finds the service idle.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
      (void)raw_->StopTunnel(ctx, {.attemptId = "", .reason = "user"});
      cancel();
    }
    fb_.Stop();
  }

  // The service is declared after the directory, so at program end it is destroyed first, while
  // its files still exist.
  struct SharedService {
    std::unique_ptr<auth::testing::TempDir> dir;
    std::unique_ptr<ipc::testing::OrmeldPipeChild> service;
  };
  static SharedService& shared() {
    // Static because the test framework makes a new fixture object for each test; a plain member
    // would start a service every time.
    static SharedService s;
    return s;
  }
  // Ends the service; the next test starts another.
  static void stopService() { shared().service.reset(); }

  KeepConnected& keep() { return recovery_->keepConnected(); }
  LadderRetry& retry() { return recovery_->retry(); }

  void setSettings(bool killSwitch) {
    // Starts from the stored settings and changes one field, so keep-connected stays as it was.
    DesktopSettingsOutput s = app_->loadDesktopSettings().value();
    s.KillSwitchEnabled = killSwitch;
    ASSERT_FALSE(base::WriteFileInPlace(app_->SettingsPath(), base::Dump(base::OrderedJson(s)), 0600));
  }

  // A tunnel of the service's mock engine, started beside the App as another client would.
  void startServiceTunnel(const std::string& nodeID) {
    ipc::StartTunnelParams p;
    p.configJson = R"({"outbounds":[]})";
    p.nodeId = nodeID;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto started = raw_->StartTunnel(ctx, p);
    // A failed assertion leaves only this helper, not the calling test, which runs on.
    ASSERT_TRUE(started) << started.error();
    // Waits up to 1000 times 10 ms, about 10 s plus the calls themselves. Each status call has its
    // own time limit, so ctx bounds only the start.
    for (int i = 0; i < 1000 && serviceStatus() != "connected"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
    ASSERT_EQ(serviceStatus(), "connected");
  }
  std::string serviceStatus() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto st = raw_->GetStatus(ctx);
    cancel();
    // An error becomes text instead of a failed assertion, so the wait above can keep polling and
    // a final mismatch prints the cause.
    return st ? std::string(st->status) : "error: " + st.error().Message();
  }
  // Sets the live connection directly, with no connect and no tunnel behind it. StartedAt comes
  // from the App's clock, so times since the connect agree with it.
  connection::ActiveConnection publish(const std::string& nodeID, const std::string& connID,
                                       std::string category = "independent_free") {
    connection::ActiveConnection c;
    c.NodeID = nodeID;
    c.ConnectionID = connID;
    c.DeviceID = "device-1";
    c.Category = std::move(category);
    c.StartedAt = clock().Now();
    core_->live().set(c);
    return c;
  }
  const base::Clock& clock() const { return realClock_ ? base::RealClock() : static_cast<const base::Clock&>(clock_); }

  std::vector<base::Json> records(std::string_view event = "") { return RecoveryRecords(*app_, event); }
  // Waits (real time, at most 20 s) until the log holds n records of the event.
  std::vector<base::Json> awaitRecords(std::string_view event, size_t n) {
    for (int i = 0; i < 2000; ++i) {
      auto got = records(event);
      if (got.size() >= n) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This does not end the test, and the result may hold fewer than n records; check its size
    // before indexing.
    ADD_FAILURE() << "no " << n << " records " << event << ": " << base::Dump(base::Json(records()));
    return records(event);
  }
  size_t countFor(std::string_view method, std::string_view path) { return fb_.CountFor(method, path); }

  // Set by a test's constructor.
  bool realClock_ = false;
  bool killSwitch_ = false;
  std::vector<std::string> serverIDs_{"n1", "n2"};
  std::string serversBody_{};
  std::atomic<bool> probePasses_{false};

  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<ScriptedNetwork> network_ = std::make_shared<ScriptedNetwork>();
  tools::FakeBackend fb_;
  std::atomic<int> registered_{0}, connects_{0};
  std::string sock_;
  std::unique_ptr<ipc::Client> raw_;
  // Declared after the clock, network and backend it uses, so if it is still held when the fixture
  // is destroyed it goes before them.
  std::shared_ptr<App> app_;
  connection::Core* core_ = nullptr;
  Recovery* recovery_ = nullptr;
};

}  // namespace ormel::desktop::recovery::testing
