/*
 * Tests the tray controller against a fake shell, backend and clock, and the label helpers, the
 * icon image choice and the retry adapter on their own. The fixture runs the shell's loop on one
 * thread while the test body drives the tray from another, so the effects of clicks and page
 * answers are waited for before they are checked. A typical test changes the fake backend under
 * its mutex, refreshes, and then reads the menu snapshot, the emitted events or the recorded
 * calls. Fake time moves only when a test advances it, which keeps the background poll still in
 * between.
 */
#include "internal/desktop/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/platform/shell.h"
#include "internal/platform/tray.h"

namespace ormel::desktop {
namespace {

using namespace std::chrono_literals;
using platform::TrayItemView;

// Waits on the real clock for something another thread does; the tray's own time is fake.
bool eventually(const std::function<bool()>& fn) {
  // Up to 10000 naps of 1 ms, so a condition that stays false costs at least ten seconds before
  // the test fails. The call after the loop catches a change made during the last nap.
  for (int i = 0; i < 10000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return fn();
}

// A backend that answers from plain fields and records the calls it gets. The tray reads it from
// tasks of its own, so a test changes the fields through set while the tray runs. ConnectAuto
// fails with "not available", which the connection action test relies on.
class FakeBackend final : public DesktopBackend {
 public:
  std::mutex mu;
  base::Result<std::string> state = std::string("disconnected");
  bool hasRecovery = false;
  TrayRecoveryStatus recovery;
  // Starts as a failed read. Together with the disconnected state this gives the "Node: Not
  // connected" that the first test expects.
  base::Result<TrayConnectionMode> mode = base::Fail(base::errors::New("no mode"));
  bool progressAuto = false;
  CurrentConnectionOutput current;
  base::OrderedJson servers = base::OrderedJson::object();
  bool hasRecent = false;
  base::OrderedJson recent = base::OrderedJson::array();
  base::Error stopErr;
  std::vector<std::string> stops, recentConnects, modes;
  base::Error recentErr;
  base::Result<DesktopSettingsOutput> settings = DesktopSettingsOutput{};
  std::string updateState = "idle";
  // Counts the reads that have begun, not those that have returned, so a read held back by
  // holdState is already included.
  int stateReads = 0;
  // While set, state reads wait until it is cleared.
  bool holdState = false;
  std::condition_variable cv;

  base::Error ConnectAuto(const base::Context&, std::string_view) override { return notAvailable("ConnectAuto"); }
  base::Result<base::OrderedJson> GetCachedServers(const base::Context&) override {
    std::lock_guard lk(mu);
    return servers;
  }
  base::Result<bool> GetConnectProgressAutoSelect(const base::Context&) override {
    std::lock_guard lk(mu);
    return progressAuto;
  }
  base::Result<TrayConnectionMode> GetConnectionMode(const base::Context&) override {
    std::lock_guard lk(mu);
    return mode;
  }
  base::Result<std::string> GetConnectionState(const base::Context&) override {
    std::unique_lock lk(mu);
    // Counted and announced before the wait, so a test can tell that a read is parked here.
    ++stateReads;
    cv.notify_all();
    // The wait gives up mu, so set, release and the other calls still work while a read is held.
    // The state returned is the one in place when the read wakes.
    cv.wait(lk, [&] { return !holdState; });
    return state;
  }
  base::Result<CurrentConnectionOutput> GetCurrentConnection(const base::Context&) override {
    std::lock_guard lk(mu);
    return current;
  }
  base::Error SetConnectionMode(const base::Context&, std::string_view m, std::string_view node) override {
    std::lock_guard lk(mu);
    // Mode and node are kept as one string, so choosing server n1 by hand is recorded as
    // "manual:n1".
    modes.push_back(std::string(m) + ":" + std::string(node));
    return {};
  }
  base::Error StopTunnel(const base::Context& ctx, std::string_view reason) override {
    std::lock_guard lk(mu);
    // Checks for every test that the tray stops the tunnel with a context that has a deadline, so
    // a stop cannot be requested with no time limit.
    EXPECT_TRUE(ctx.Deadline().has_value());
    // Recorded before stopErr is returned, so a refused stop is counted as well; the "failed stop"
    // case of the quit answers expects to see it.
    stops.emplace_back(reason);
    return stopErr;
  }
  base::Result<DesktopSettingsOutput> GetDesktopSettings(const base::Context&) override {
    std::lock_guard lk(mu);
    return settings;
  }
  bool HasRecoveryStatus() const override { return hasRecovery; }
  base::Result<TrayRecoveryStatus> GetRecoveryStatus(const base::Context&) override {
    std::lock_guard lk(mu);
    return recovery;
  }
  bool HasRecentServers() const override { return hasRecent; }
  base::Result<base::OrderedJson> GetRecentServers(const base::Context&) override {
    std::lock_guard lk(mu);
    return recent;
  }
  base::Result<base::OrderedJson> ConnectRecentServer(const base::Context&, std::string_view key) override {
    std::lock_guard lk(mu);
    // Recorded before the failure is returned, so a test can tell "tried and failed" from "not
    // tried".
    recentConnects.emplace_back(key);
    if (recentErr) return base::Fail(recentErr);
    return base::OrderedJson::object();
  }
  std::string DirectUpdateState(const base::Context&) override {
    std::lock_guard lk(mu);
    return updateState;
  }
  // Runs fn with mu held. The mutex is not recursive, so fn may only touch fields and must not
  // call set or one of the backend's locking methods.
  template <typename F>
  void set(F fn) {
    std::lock_guard lk(mu);
    fn(*this);
  }
  void release() {
    set([](FakeBackend& b) { b.holdState = false; });
    // The flag was changed under mu just before, and waiting reads check it under the same mutex,
    // so the wake-up cannot slip in between their check and their sleep.
    cv.notify_all();
  }
};

// A FakeShell whose loop runs on a thread of its own, a fake backend and the controller.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // Builds everything in the order of need: the records for the shutdown hook, the shell, the
  // window, then the tray that borrows them, and the loop's thread last. A test may call it again
  // after TearDown to get a new shell and tray on the current backend_.
  void start(std::vector<std::chrono::nanoseconds> delays = TrayRetryDelays()) {
    records_ = std::make_unique<ExitRecords>(
        nullptr,
        [this](const std::string& l) {
          // Lines can come from the loop's thread or a task while the test reads them through
          // lines().
          std::lock_guard lk(mu_);
          lines_.push_back(l);
        },
        [](int) {});
    platform::ShellOptions so;
    // Looks up tray_ when it is called, not now. The tray needs the shell's pointer and so is
    // built after it, which means that the shell must not be asked to quit before tray_ is set.
    so.shouldQuit = [this](std::string_view stack) { return tray_->allowQuit(stack); };
    so.shutdownHooks = {[this] { records_->recordShutdown(); }};
    shell_ = std::make_unique<platform::FakeShell>(std::move(so));
    window_ = *shell_->CreateWindow({});
    tray_ = std::make_unique<TrayController>(TrayControllerDeps{.shell = shell_.get(),
                                                                .window = window_,
                                                                .backend = backend_,
                                                                .records = records_.get(),
                                                                .clock = &clock_,
                                                                .retryDelays = delays});
    // The result is an error, so false means success. The install happens before the loop's thread
    // starts.
    ASSERT_FALSE(tray_->install());
    shell_->On("app:quit-choice", [this](const base::Json& d) { tray_->onQuitChoice(d); });
    loop_ = std::thread([this] { runErr_ = shell_->Run(); });
    // Until Run adopts its thread, this one counts as the interface thread.
    ASSERT_TRUE(eventually([&] { return !shell_->OnUIThread(); }));
    // Waits for one complete refresh, so a test begins with labels and icon taken from the backend
    // and with that refresh's state read already counted.
    ASSERT_TRUE(eventually([&] { return tray_->Refreshes() >= 1; }));
    fake_ = shell_->TrayOf();
  }
  // The loop is joined before tray_ is destroyed, because the shell's quit question calls into
  // tray_. The quit tests may already have joined it, hence the joinable check. QuitAnswers also
  // calls this by hand between its cases.
  void TearDown() override {
    tray_->Close();
    shell_->Quit();
    if (loop_.joinable()) loop_.join();
    tray_.reset();
  }
  // The root items: 0 status, 1 route, 2 Nodes, 7 action.
  std::vector<TrayItemView> items() const { return tray_->Menu()->Snapshot(); }
  std::vector<std::string> emittedNames() {
    // The empty call is a barrier: work handed to the interface thread earlier has run when it
    // returns, so its events are in the list.
    shell_->InvokeOnUIThread([] {});
    std::vector<std::string> out;
    for (const auto& [name, data] : shell_->Emitted()) out.push_back(name);
    return out;
  }
  // Filters the shell's whole event log, which keeps growing until start makes a new shell.
  // Callers therefore compare the size with an earlier one, or expect a running total.
  std::vector<std::pair<std::string, base::Json>> emitted(std::string_view name) {
    shell_->InvokeOnUIThread([] {});
    std::vector<std::pair<std::string, base::Json>> out;
    for (const auto& e : shell_->Emitted()) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool quitDone() { return shell_->Quitting(); }
  // Moves the fake time until the poll has refreshed once more (a move made before the poll
  // sleeps again is repeated).
  void pollOnce() {
    // Read before time moves, so a refresh caused by the first step already counts as the new one.
    const int n = tray_->Refreshes();
    ASSERT_TRUE(eventually([&] {
      clock_.Advance(3s);
      return tray_->Refreshes() > n;
    }));
  }
  // Waits until what the loop was given ran and only the poll runs.
  void settle() {
    shell_->InvokeOnUIThread([] {});
    // The poll is itself a running task, so the limit is one and not zero.
    ASSERT_TRUE(eventually([&] { return tray_->RunningTasks() <= 1; }));
  }

  // Declared before the tray that borrows it. Members are destroyed in reverse order, so the
  // clock, the records and the shell all outlive tray_ even if TearDown did not reset it.
  base::FakeClock clock_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::unique_ptr<ExitRecords> records_;
  std::unique_ptr<platform::FakeShell> shell_;
  std::shared_ptr<platform::Window> window_;
  std::unique_ptr<TrayController> tray_;
  std::shared_ptr<platform::FakeTray> fake_;
  std::thread loop_;
  base::Error runErr_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TrayTest, MenuAtStartAndTheFirstRefresh) {
  auto it = items();
  // Separators count as items with an empty label, which is why the list has ten entries and the
  // action sits at index 7.
  ASSERT_EQ(it.size(), 10u);
  std::vector<std::string> labels;
  for (const auto& i : it) labels.push_back(i.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Status: Disconnected", "Node: Not connected", "Nodes", "",
                                              "Open Koravi VPN", "Upgrade", "Upload diagnostic logs", "Connect...",
                                              "", "Quit Koravi VPN"}));
  EXPECT_TRUE(it[0].disabled);
  EXPECT_TRUE(it[1].disabled);
  EXPECT_EQ(it[2].kind, platform::TrayItemKind::Submenu);
  EXPECT_TRUE(it[6].hidden);  // no diagnostics status in this backend
  EXPECT_FALSE(it[7].disabled);
  EXPECT_EQ(fake_->Tooltip(), "Koravi VPN");
  // Primed before any registration: the disconnected icon once.
  EXPECT_EQ(fake_->Icons().size(), 1u);

  // Closing the window hides it; the icon and "Open" bring it back.
  EXPECT_TRUE(shell_->UserClose());
  EXPECT_EQ(shell_->Hides(), 1);
  fake_->ClickIcon();
  EXPECT_TRUE(fake_->ClickLabel("Open Koravi VPN"));
  // Two shows: one for the click on the icon and one for the "Open" item.
  EXPECT_EQ(shell_->Shows(), 2);
  EXPECT_TRUE(fake_->ClickLabel("Upgrade"));
  EXPECT_EQ(emittedNames(), std::vector<std::string>{"tray:upgrade"});
  settle();
}

TEST_F(TrayTest, LabelTableOfStateRecoveryAndMode) {
  struct Case {
    base::Result<std::string> state;
    bool recovering;
    std::string mode;  // "auto", "manual" or "" for a failed read
    bool progressAuto;
    std::string status, route, action, icon;
  };
  // Each row gets this same connection. "Node: Not connected" in a row therefore follows from the
  // state and the mode, not from missing connection data.
  CurrentConnectionOutput conn;
  conn.Name = "Tokyo 3";
  conn.City = "Tokyo";
  conn.Country = "Japan";
  // Recovery replaces the status text in each of its rows, but only a tray that is not connected
  // also gets the "Finding" route and the connecting icon; "connected" keeps its real route and
  // icon. A state without a text of its own, such as "paused", is shown as it is, while an empty
  // one reads as disconnected. A failed state read offers "Disconnect", in line with the action
  // test below.
  const std::vector<Case> cases = {
      {std::string("connected"), false, "manual", false, "Status: Connected", "Node: Tokyo 3 - Tokyo, Japan",
       "Disconnect", "dark-connected"},
      {std::string("connecting"), true, "manual", false, "Status: 正在恢复连接…", "Node: Finding an available route…",
       "Disconnect", "dark-connecting"},
      {std::string("disconnected"), true, "manual", false, "Status: 正在恢复连接…",
       "Node: Finding an available route…", "Disconnect", "dark-connecting"},
      {std::string("connected"), true, "manual", false, "Status: 正在恢复连接…", "Node: Tokyo 3 - Tokyo, Japan",
       "Disconnect", "dark-connected"},
      {std::string("disconnected"), false, "auto", false, "Status: Disconnected", "Node: Automatic selection",
       "Connect...", "dark-disconnected"},
      {std::string("connecting"), false, "auto", true, "Status: Connecting", "Node: Choosing the best route…",
       "Disconnect", "dark-connecting"},
      // While connecting the connect progress decides, not the stored mode.
      {std::string("connecting"), false, "auto", false, "Status: Connecting", "Node: Tokyo 3 - Tokyo, Japan",
       "Disconnect", "dark-connecting"},
      {std::string("disconnected"), false, "", false, "Status: Disconnected", "Node: Not connected", "Connect...",
       "dark-disconnected"},
      {std::string("disconnecting"), false, "manual", false, "Status: Disconnecting", "Node: Not connected",
       "Connect...", "dark-disconnected"},
      {std::string("paused"), false, "manual", false, "Status: paused", "Node: Not connected", "Connect...",
       "dark-disconnected"},
      {std::string(""), false, "manual", false, "Status: Disconnected", "Node: Not connected", "Connect...",
       "dark-disconnected"},
      {base::Fail(base::errors::New("pipe gone")), false, "manual", false, "Status: Service unavailable",
       "Node: Unavailable", "Disconnect", "dark-disconnected"},
  };
  // The rows share one tray, so each also checks the change from the row before it. The values a
  // row depends on are all set again, and nothing is carried over from the previous one.
  for (const auto& c : cases) {
    backend_->set([&](FakeBackend& b) {
      b.state = c.state;
      b.hasRecovery = true;
      b.recovery.recovering = c.recovering;
      b.progressAuto = c.progressAuto;
      if (c.mode.empty()) {
        b.mode = base::Fail(base::errors::New("unreadable"));
      } else {
        b.mode = TrayConnectionMode{c.mode, true};
      }
      b.current = conn;
    });
    // Called on the test's own thread, so the labels can be read straight after it. The poll does
    // not interfere, since the fake clock stands still here.
    tray_->refreshStatus();
    auto it = items();
    // A failed result has no value to read, so that row gets a name of its own for the messages.
    std::string what = c.state ? *c.state : "failed";
    EXPECT_EQ(it[0].label, c.status) << what;
    EXPECT_EQ(it[1].label, c.route) << what;
    EXPECT_EQ(it[7].label, c.action) << what;
    EXPECT_EQ(tray_->IconKey(), c.icon) << what;
  }

  // Auto mode, connected through auto-select.
  conn.AutoSelect = true;
  // The stored mode is still "manual" from the table's last row, so the "Automatic" prefix
  // expected below comes from AutoSelect on the current connection.
  backend_->set([&](FakeBackend& b) {
    b.state = std::string("connected");
    b.recovery.recovering = false;
    b.current = conn;
  });
  tray_->refreshStatus();
  EXPECT_EQ(items()[1].label, "Node: Automatic · Tokyo 3 - Tokyo, Japan");

  // A light taskbar, then dark again at the next poll.
  fake_->SetLightTheme(true);
  // No refresh is asked for by hand: the poll alone has to notice the theme. The connection state
  // stays the same, so only the first half of the key changes.
  pollOnce();
  EXPECT_EQ(tray_->IconKey(), "light-connected");
  fake_->SetLightTheme(false);
  pollOnce();
  EXPECT_EQ(tray_->IconKey(), "dark-connected");
}

TEST(TrayLabelsTest, RouteAndRecentLabels) {
  auto conn = [](std::string name, std::string city, std::string country, std::string node) {
    CurrentConnectionOutput c;
    c.Name = std::move(name);
    c.City = std::move(city);
    c.Country = std::move(country);
    c.NodeID = std::move(node);
    return c;
  };
  // The parts are trimmed and blank ones dropped together with their separators. Without a name
  // the place stands alone, without a place the node ID is used, and a blank ID ends in "Unknown".
  EXPECT_EQ(connectionRouteLabel(conn(" Oslo 1 ", "Oslo", "Norway", "n1")), "Oslo 1 - Oslo, Norway");
  EXPECT_EQ(connectionRouteLabel(conn("Oslo 1", "", " ", "n1")), "Oslo 1");
  EXPECT_EQ(connectionRouteLabel(conn("", " ", "Norway", "n1")), "Norway");
  EXPECT_EQ(connectionRouteLabel(conn("", "", "", "n1")), "n1");
  EXPECT_EQ(connectionRouteLabel(conn("", "", "", "  ")), "Unknown");

  auto recent = [](std::string_view json) { return base::OrderedJson::parse(json); };
  // A shared entry is shown as "Free" with its country, others as country and name. An empty
  // country code drops the separator too, and several flags share one pair of brackets.
  EXPECT_EQ(recentTrayLabel(recent(R"({"shared":true,"countryCode":"DE","connected":true})")), "Free · DE (Connected)");
  EXPECT_EQ(recentTrayLabel(recent(R"({"countryCode":"JP","name":"Tokyo 3"})")), "JP · Tokyo 3");
  EXPECT_EQ(recentTrayLabel(recent(R"({"countryCode":"","name":"Tokyo 3","locked":true,"offline":true,"connected":true})")),
            "Tokyo 3 (Locked, Node offline, Connected)");

  // The zero-width non-joiner is written as an escape because it cannot be seen in the text
  // itself.
  EXPECT_EQ(diagnosticsItemLabel("fa"), "بارگذاری گزارش\u200cهای تشخیصی");
  EXPECT_EQ(diagnosticsItemLabel("zh-Hans"), "上传诊断日志");
  // This label knows "zh-Hans" but not "zh-CN", unlike the quit question below, which gives
  // Chinese for both.
  EXPECT_EQ(diagnosticsItemLabel("zh-CN"), "Upload diagnostic logs");

  struct Lang {
    std::string language, message;
  };
  // Languages are matched exactly, including case: "tr" gives Turkish but "TR" falls back to
  // English, and so does "zh-TW". The record still carries the language as it was passed in, even
  // when its text is the English one.
  for (const auto& l : std::vector<Lang>{{"zh", "退出后是否保持 VPN 连接？"},
                                         {"zh-CN", "退出后是否保持 VPN 连接？"},
                                         {"zh-Hans", "退出后是否保持 VPN 连接？"},
                                         {"zh-TW", "Keep the VPN connected after quitting?"},
                                         {"TR", "Keep the VPN connected after quitting?"},
                                         {"tr", "Çıkarken VPN bağlantısı korunsun mu?"},
                                         {"ar", "هل تريد إبقاء اتصال VPN بعد الخروج؟"},
                                         {"fa", "پس از خروج، اتصال VPN حفظ شود؟"}}) {
    auto r = quitConfirmRecord(l.language);
    EXPECT_EQ(r["message"], l.message) << l.language;
    EXPECT_EQ(r["language"], l.language);
  }
  // Compares the complete serialized record, so a renamed, added or missing key fails here as well
  // as a changed text.
  EXPECT_EQ(quitConfirmRecord("en").dump(),
            R"({"cancel":"Cancel","disconnect":"Disconnect and quit","keep":"Keep connected and quit",)"
            R"("language":"en","message":"Keep the VPN connected after quitting?"})");
}

TEST_F(TrayTest, NodesSubmenuIsRebuiltOnlyForANewSignature) {
  // The refresh made by start may already have built the submenu, so only the difference from this
  // count matters.
  const int before = tray_->NodesBuilds();
  backend_->set([](FakeBackend& b) {
    b.servers = base::OrderedJson::parse(R"({"connectionMode":"manual","selectedNodeId":"n2","autoSelectAvailable":true,
      "sections":[{"key":"a","servers":[{"id":"n1","name":"Oslo","access":{"allowed":true}},
                                         {"id":"n2","name":"Bergen","access":{"allowed":true}},
                                         {"id":"n3","name":"Locked","locked":true,"access":{"allowed":true}},
                                         {"id":"n4","name":"Denied","access":{"allowed":false}}]}]})");
    b.hasRecent = true;
    b.recent = base::OrderedJson::parse(R"([{"key":"node:n9","name":"Rome","countryCode":"IT","connected":true}])");
  });
  tray_->refreshStatus();
  EXPECT_EQ(tray_->NodesBuilds(), before + 1);
  // Taken after the rebuild. An equal revision later shows that the second refresh wrote nothing
  // to the menu, not even the same label again.
  const uint64_t rev = tray_->Menu()->Revision();
  auto nodes = items()[2].children;
  std::vector<std::string> labels;
  for (const auto& n : nodes) labels.push_back(n.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Automatic selection (recommended)", "", "Recently used",
                                              "IT · Rome (Connected)", "Clear recently used", "", "Oslo", "Bergen",
                                              "Locked", "Denied"}));
  // The mode is "manual" with n2 selected, so the automatic item is unchecked and Bergen at index
  // 7 is checked. Rome at index 3 is checked because its recent entry is connected. Index 8 is
  // disabled by its locked flag although access is allowed, index 9 by its denied access.
  EXPECT_FALSE(nodes[0].checked);
  EXPECT_TRUE(nodes[2].disabled);
  EXPECT_TRUE(nodes[3].checked);
  EXPECT_FALSE(nodes[6].checked);
  EXPECT_TRUE(nodes[7].checked);
  EXPECT_TRUE(nodes[8].disabled);
  EXPECT_TRUE(nodes[9].disabled);

  // Same list and recent list: nothing in the menu changes at all.
  tray_->refreshStatus();
  EXPECT_EQ(tray_->NodesBuilds(), before + 1);
  EXPECT_EQ(tray_->Menu()->Revision(), rev);

  // Picking a server selects it; it does not connect.
  EXPECT_TRUE(fake_->ClickLabel("Oslo"));
  // A disabled item refuses the click, so the single recorded mode below also proves that "Locked"
  // selected nothing.
  EXPECT_FALSE(fake_->ClickLabel("Locked"));
  // The click's work runs outside this thread; the recorded calls may be read only once it has
  // finished.
  settle();
  EXPECT_EQ(backend_->modes, std::vector<std::string>{"manual:n1"});
  EXPECT_TRUE(backend_->recentConnects.empty());
}

TEST_F(TrayTest, RecentServerClicks) {
  // A locked online server: no connect call, the window and one "tray:recent-server".
  const auto locked = base::OrderedJson::parse(R"({"key":"node:n1","name":"A","locked":true})");
  // False means that no connect call was made. The rows below expect true even though each connect
  // fails, because there the backend was asked.
  EXPECT_FALSE(tray_->connectTrayRecent(locked));
  EXPECT_TRUE(backend_->recentConnects.empty());
  auto told = emitted(kEventTrayRecentServer);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second, (base::Json{{"key", "node:n1"}, {"action", "locked"}}));
  EXPECT_EQ(shell_->Shows(), 1);

  struct Case {
    std::string kind;
    bool shared;
    std::string told;  // empty: nothing sent
  };
  // The two access errors are told to the page as "locked". A missing node is told as
  // "unavailable" for a shared entry, while for one that is not shared, as for a network error,
  // the page hears nothing.
  for (const auto& c : std::vector<Case>{{"upgrade_required", false, "locked"},
                                         {"access_denied", true, "locked"},
                                         {"node_not_found", true, "unavailable"},
                                         {"node_not_found", false, ""},
                                         {"network", false, ""}}) {
    backend_->set([&](FakeBackend& b) { b.recentErr = NewAppError(c.kind, "x"); });
    // Locked and offline at once: unlike the locked online server above, this row still reaches
    // the backend, so the backend's error decides what is told.
    auto row = base::OrderedJson{{"key", "country:DE"}, {"shared", c.shared}, {"locked", true}, {"offline", true}};
    EXPECT_TRUE(tray_->connectTrayRecent(row)) << c.kind;
    auto now = emitted(kEventTrayRecentServer);
    if (c.told.empty()) {
      // The event log is cumulative, so "nothing sent" means the same size as after the previous
      // row.
      EXPECT_EQ(now.size(), told.size()) << c.kind;
    } else {
      ASSERT_EQ(now.size(), told.size() + 1) << c.kind;
      EXPECT_EQ(now.back().second["action"], c.told);
    }
    told = now;
  }
  // One call for each of the five rows; the locked server at the start added none.
  EXPECT_EQ(backend_->recentConnects.size(), 5u);
  settle();
}

TEST_F(TrayTest, ConnectionActionAndItsFailures) {
  // The service cannot be asked: the action stops.
  backend_->set([](FakeBackend& b) { b.state = base::Fail(base::errors::New("gone")); });
  tray_->handleConnectionAction();
  // An exact list: a single stop with the reason that marks the menu's action, unlike the
  // "tray-quit" used when quitting.
  EXPECT_EQ(backend_->stops, std::vector<std::string>{"tray-disconnect"});

  // Disconnected in auto mode: the not-yet-built auto connect fails, logs and shows the window.
  backend_->set([](FakeBackend& b) {
    b.state = std::string("disconnected");
    b.mode = TrayConnectionMode{"auto", true};
  });
  tray_->handleConnectionAction();
  EXPECT_EQ(shell_->Shows(), 1);
  auto l = lines();
  // Only the prefix is compared, since the rest of the line is the text of the backend's own
  // error.
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("tray auto connect failed: "); }));

  // A failed stop is logged and changes nothing else.
  backend_->set([](FakeBackend& b) {
    // Connected, so the action takes the stop path again, this time with a backend that refuses.
    b.state = std::string("connected");
    b.stopErr = base::errors::New("stop refused");
  });
  tray_->handleConnectionAction();
  l = lines();
  EXPECT_TRUE(std::find(l.begin(), l.end(), "tray disconnect failed: stop refused") != l.end());
  settle();
}

TEST(TrayIconImageTest, WidthTableAndDamagedFiles) {
  auto file = trayIconFile("dark-connected");
  ASSERT_TRUE(file.has_value());
  auto widthOf = [](const std::string& png) {
    // A PNG's width: big-endian at byte 16.
    return (uint8_t(png[16]) << 24) | (uint8_t(png[17]) << 16) | (uint8_t(png[18]) << 8) | uint8_t(png[19]);
  };
  // Pairs of wanted and received width. 18 moves up to 20, the narrowest that is wide enough; 40
  // is wider than all of the images and gets the widest, 32; 1 gets the narrowest, 16.
  for (auto [want, got] : std::vector<std::pair<int, int>>{{24, 24}, {18, 20}, {40, 32}, {16, 16}, {1, 16}}) {
    auto img = trayIconImage(*file, want);
    ASSERT_TRUE(img.has_value()) << img.error();
    // Checks the PNG signature first, since widthOf reads a position that only means a width in a
    // PNG.
    EXPECT_EQ(img->substr(1, 3), "PNG");
    EXPECT_EQ(widthOf(*img), got) << want;
  }
  for (const char* key : {"dark-connected", "dark-connecting", "dark-disconnected", "light-connected",
                          "light-connecting", "light-disconnected"}) {
    EXPECT_TRUE(trayIconFile(key).has_value()) << key;
  }
  EXPECT_FALSE(trayIconFile("blue-connected").has_value());
  // The key is pasted into a path and compared as text, with no path resolution:
  // "/tray/../tray/dark-connected.ico" equals no built-in path.
  EXPECT_FALSE(trayIconFile("../tray/dark-connected").has_value());

  // A hand-made directory: width byte 0 is 256; the first of equal entries wins.
  auto entry = [](uint8_t w, uint32_t size, uint32_t offset) {
    std::string e(16, '\0');
    e[0] = char(w);
    for (int i = 0; i < 4; ++i) e[8 + i] = char((size >> (8 * i)) & 0xff), e[12 + i] = char((offset >> (8 * i)) & 0xff);
    return e;
  };
  auto ico = [&](std::vector<std::string> entries, std::string body) {
    // The length is given because the literal begins with a zero byte and would otherwise end
    // there, as an empty string.
    std::string h("\0\0\1\0", 4);
    h += char(entries.size());
    h += '\0';
    for (auto& e : entries) h += e;
    return h + body;
  };
  // Three entries end at byte 54, so "A" lies at 54, "B" at 55 and "C" at 56. The returned letter
  // tells which entry was chosen.
  const size_t base3 = 6 + 48;
  std::string three = ico({entry(0, 1, base3), entry(32, 1, base3 + 1), entry(32, 1, base3 + 2)}, "ABC");
  EXPECT_EQ(*trayIconImage(three, 300), "A");  // none that wide: the widest (256)
  EXPECT_EQ(*trayIconImage(three, 100), "A");
  // Both 32-wide entries suit and beat 256; "B" comes first in the directory, so "C" must not
  // replace it.
  EXPECT_EQ(*trayIconImage(three, 20), "B");

  // With one entry the image data begins at byte 22, with two at 38, so each file has just the
  // fault its name tells. In the wrapping case 22 + 0xffffffff would be 21 in 32 bits and look as
  // if it fitted, which is why the reader compares the size with what is left after the offset.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"short header", std::string("\0\0\1\0", 4)},
      {"no images", ico({}, "")},
      {"directory cut", ico({entry(16, 1, 22)}, "").substr(0, 15)},
      {"offset beyond", ico({entry(16, 1, 100)}, "A")},
      {"size beyond", ico({entry(16, 5, 22)}, "A")},
      {"huge size wraps", ico({entry(16, 0xffffffff, 22)}, "A")},
      {"zero size", ico({entry(16, 0, 22)}, "A")},
      // The chosen entry is fine, a later one lies.
      {"second entry lies", ico({entry(16, 1, 38), entry(32, 9, 38)}, "A")},
  };
  for (const auto& [name, data] : bad) EXPECT_FALSE(trayIconImage(data, 16).has_value()) << name;
}

// The host the adapter drives: counts icons and Register calls.
class RecordingHost final : public TrayHost {
 public:
  bool Register() override {
    std::lock_guard lk(mu);
    ++registers;
    // Runs with mu held, so the callback must not call iconsNow or registersNow. Without a
    // callback the attempt fails, which lets the retry test go through all of its delays.
    if (onRegister) return onRegister();
    return false;
  }
  void SetIcon(const std::string& key) override {
    std::lock_guard lk(mu);
    icons.push_back(key);
  }
  std::vector<std::string> iconsNow() {
    std::lock_guard lk(mu);
    return icons;
  }
  int registersNow() {
    std::lock_guard lk(mu);
    return registers;
  }
  std::mutex mu;
  std::vector<std::string> icons;
  int registers = 0;
  std::function<bool()> onRegister;
};

TEST(TrayAdapterTest, RetryRunsAndReapplies) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RecordingHost host;
  std::mutex mu;
  std::vector<std::string> events;
  // The last argument does the waiting between attempts, here on the fake clock. The delays of 1,
  // 2 and 5 seconds thus pass only when the test advances time.
  TrayAdapter a(
      host,
      [&](const std::string& level, const std::string& event, const base::Json& f) {
        std::lock_guard lk(mu);
        events.push_back(level + " " + event + " " + f.value("source", ""));
      },
      {1s, 2s, 5s}, [&](std::chrono::nanoseconds d) { return !clock.Sleep(ctx, d); });
  auto eventsNow = [&] {
    std::lock_guard lk(mu);
    return events;
  };

  // The icon is chosen before Prime, and the two calls together must reach the host exactly once.
  a.SetIcon("dark-disconnected");
  a.Prime();
  EXPECT_EQ(host.iconsNow(), std::vector<std::string>{"dark-disconnected"});
  a.OnRegistration({true, "initial", 1, 0, true});
  // A successful registration applies the wanted icon again, even though it has not changed. That
  // happens on another thread, so the count is waited for.
  ASSERT_TRUE(eventually([&] { return host.iconsNow().size() == 2; }));
  a.SetIcon("dark-connected");
  ASSERT_TRUE(eventually([&] { return host.iconsNow().size() == 3; }));
  EXPECT_EQ(host.iconsNow().back(), "dark-connected");

  // A failed update starts one run; its own "retry" reports never start another.
  a.OnRegistration({false, "modify_failed", 2, 1460, true});
  EXPECT_TRUE(a.Retrying());
  EXPECT_FALSE(a.Ready());
  a.OnRegistration({false, "retry", 3, 5, true});
  // Waits until the run is asleep on the clock. Time advanced before that would be lost to it, and
  // the test would then wait for an attempt that does not come.
  clock.BlockUntil(1);
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return host.registersNow() == 1; }));
  clock.BlockUntil(1);
  clock.Advance(2s);
  ASSERT_TRUE(eventually([&] { return host.registersNow() == 2; }));
  clock.BlockUntil(1);
  clock.Advance(5s);
  ASSERT_TRUE(eventually([&] { return !a.Retrying(); }));
  // One attempt for each of the three delays, after which the run ends by itself.
  EXPECT_EQ(host.registersNow(), 3);
  // No sleeper is left, so the "retry" report did not start a second run beside the first.
  EXPECT_EQ(clock.Waiters(), 0u);

  // A later failure from another source after the run: a new run. The shell's tray comes
  // back: the desired icon is applied again, and the run stops at its next step.
  a.OnRegistration({false, "initial", 4, 2, false});
  EXPECT_TRUE(a.Retrying());
  clock.BlockUntil(1);
  a.OnRegistration({true, "taskbar_created", 5, 0, true});
  ASSERT_TRUE(eventually([&] { return host.iconsNow().size() == 4; }));
  EXPECT_EQ(host.iconsNow().back(), "dark-connected");
  // Wakes the sleeping run, which finds the tray registered again and ends without another
  // attempt; the count of registrations below therefore stays at 3.
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return !a.Retrying(); }));
  EXPECT_EQ(host.registersNow(), 3);

  auto ev = eventsNow();
  // One event for each of the five reports, in their order. The host's failed attempts add none
  // themselves, and "modify_failed" is logged as a failed update, the other failures as a failed
  // add.
  EXPECT_EQ(ev, (std::vector<std::string>{"info tray_ready initial", "warn tray_update_failed modify_failed",
                                          "warn tray_add_failed retry", "warn tray_add_failed initial",
                                          "info tray_ready taskbar_created"}));
  a.Close();
  cancel();
}

// The quit: what the tray does for each state and each answer.
TEST_F(TrayTest, QuitWhileDisconnectedQuitsAtOnce) {
  EXPECT_TRUE(fake_->ClickLabel("Quit Koravi VPN"));
  // Returns only when the loop has ended, so a quit that does not go through would hang here.
  // TearDown then skips its own join.
  loop_.join();
  // No event at all means that the user was not asked.
  EXPECT_TRUE(shell_->Emitted().empty());
  auto l = lines();
  EXPECT_TRUE(std::find(l.begin(), l.end(), "app exit: reason=tray_quit site=tray connection=unknown") != l.end());
  EXPECT_TRUE(backend_->stops.empty());
  EXPECT_TRUE(fake_->Removed());
}

TEST_F(TrayTest, QuitAnswers) {
  struct Case {
    std::string name;
    base::Result<std::string> state;
    bool blocking;
    std::string language;
    std::vector<base::Json> answers;
    base::Error stopErr;
    bool quits;
    std::vector<std::string> stops;
    std::string message;
  };
  const std::string en = "Keep the VPN connected after quitting?";
  // A blocking kill switch brings the question even while disconnected, and so does a state that
  // cannot be read. In "cancel" the later "keep" finds no open question, and "stray answers" holds
  // values that are no choice at all. Only "disconnect" stops the tunnel, and when that stop fails
  // the program stays.
  const std::vector<Case> cases = {
      {"keep", std::string("connected"), false, "tr", {"keep"}, {}, true, {}, "Çıkarken VPN bağlantısı korunsun mu?"},
      {"disconnect", std::string("connecting"), false, "en", {"disconnect"}, {}, true, {"tray-quit"}, en},
      {"blocking", std::string("disconnected"), true, "zh", {"keep"}, {}, true, {}, "退出后是否保持 VPN 连接？"},
      {"unreadable state", base::Fail(base::errors::New("gone")), false, "", {"keep"}, {}, true, {}, en},
      {"cancel", std::string("connected"), false, "en", {"cancel", "keep"}, {}, false, {}, en},
      {"stray answers", std::string("connected"), false, "en", {"later", 3, nullptr}, {}, false, {}, en},
      {"failed stop", std::string("connected"), false, "en", {"disconnect"}, base::errors::New("no"), false,
       {"tray-quit"}, en},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new shell, tray and backend, because a quit that went through ends the loop
    // for good. The first round takes down what SetUp started.
    TearDown();
    backend_ = std::make_shared<FakeBackend>();
    backend_->set([&](FakeBackend& b) {
      b.state = c.state;
      b.hasRecovery = true;
      b.recovery.killSwitchBlocking = c.blocking;
      b.stopErr = c.stopErr;
      if (c.language.empty()) {
        b.settings = base::Fail(base::errors::New("unreadable"));
      } else {
        b.settings->Language = c.language;
      }
    });
    // Cleared between the two shells, so an exit line from an earlier case cannot satisfy the
    // check for this one.
    lines_.clear();
    start();
    const int shows = shell_->Shows();
    tray_->quit();
    auto asked = emitted(kEventQuitConfirm);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].second["message"], c.message);
    // Unreadable settings lead to English, in the record's language field as well as in its text.
    EXPECT_EQ(asked[0].second["language"], c.language.empty() ? "en" : c.language);
    EXPECT_EQ(shell_->Shows(), shows + 1);
    for (const auto& a : c.answers) shell_->DispatchPageEvent("app:quit-choice", a);
    if (c.quits) {
      // The loop ends once the shutdown sequence is done.
      loop_.join();
    } else {
      // Lets the work started by the answers finish, since a stop still under way would make the
      // checks below pass or fail by chance.
      settle();
    }
    EXPECT_EQ(quitDone(), c.quits);
    EXPECT_EQ(backend_->stops, c.stops);
    if (c.quits) {
      auto l = lines();
      EXPECT_TRUE(std::find(l.begin(), l.end(), "app exit: reason=tray_quit site=tray connection=unknown") != l.end());
      continue;
    }
    if (c.stopErr) {
      // The first show came with the question, the second comes from the failed stop, which brings
      // the window back to the user.
      EXPECT_EQ(shell_->Shows(), shows + 2);
    }
    // Not quitting: the flags are clear, so a later quit asks again.
    tray_->quit();
    // Two in the shell's whole log: the question from before the answers and the new one.
    EXPECT_EQ(emitted(kEventQuitConfirm).size(), 2u);
  }
}

TEST_F(TrayTest, TwoQuickQuitsOneQuestionAndALostQuestionAskedAgain) {
  // Holding the state read freezes the first quit before it has decided whether to ask, which
  // leaves room for a second click.
  backend_->set([](FakeBackend& b) {
    b.state = std::string("connected");
    b.holdState = true;
  });
  EXPECT_TRUE(fake_->ClickLabel("Quit Koravi VPN"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(backend_->mu);
    return backend_->stateReads >= 2;  // the first refresh's read, then the quit's
  }));
  EXPECT_TRUE(fake_->ClickLabel("Quit Koravi VPN"));
  // The second click's task ends at once: the poll and the first quit are left.
  ASSERT_TRUE(eventually([&] { return tray_->RunningTasks() == 2; }));
  // An answer while the question is still being decided has nothing to answer.
  shell_->DispatchPageEvent("app:quit-choice", "keep");
  // The first quit now reads "connected" and asks. The early answer must not have been kept for
  // it, or the program would quit without the user having seen the question.
  backend_->release();
  settle();
  EXPECT_EQ(emitted(kEventQuitConfirm).size(), 1u);
  EXPECT_FALSE(quitDone());

  // The page lost the question (reloaded): a window close and a signal's quit both bring the
  // window up and ask again, and the answer is then taken.
  const int shows = shell_->Shows();
  shell_->DeliverMessage(platform::kMessageClose, 0);
  settle();
  shell_->Quit();
  settle();
  // The first question, one more for the window close and one more for the shell's quit.
  EXPECT_EQ(emitted(kEventQuitConfirm).size(), 3u);
  EXPECT_GE(shell_->Shows(), shows + 2);
  shell_->DispatchPageEvent("app:quit-choice", "keep");
  // "keep" has settled the quit by now. Had this second answer been taken, a stop would show up in
  // the list checked at the end.
  shell_->DispatchPageEvent("app:quit-choice", "disconnect");  // a second answer
  ASSERT_TRUE(eventually([&] { return quitDone(); }));
  settle();
  EXPECT_TRUE(backend_->stops.empty());
}

TEST_F(TrayTest, UpdateInstallQuitOnlyWhileInstalling) {
  backend_->set([](FakeBackend& b) { b.state = std::string("connected"); });
  // In these states the event must be ignored, whatever asked for it. The call decides before it
  // returns, so Quitting can be checked at once.
  for (const char* state : {"idle", "downloading", "ready"}) {
    backend_->set([&](FakeBackend& b) { b.updateState = state; });
    tray_->onUpdateInstallQuit(nullptr);
    EXPECT_FALSE(tray_->Quitting()) << state;
  }
  backend_->set([](FakeBackend& b) { b.updateState = "installing"; });
  tray_->onUpdateInstallQuit(nullptr);
  // The loop ends without a question even though the tunnel is connected, and no stop is recorded,
  // so the tray leaves the connection alone for the installation.
  loop_.join();
  EXPECT_TRUE(shell_->Emitted().empty());
  EXPECT_TRUE(backend_->stops.empty());
  auto l = lines();
  // The exit line has its own reason and site, which tell this quit from one chosen in the tray's
  // menu.
  EXPECT_TRUE(std::find(l.begin(), l.end(), "app exit: reason=update_install site=direct_update connection=unknown") !=
              l.end());
}

}  // namespace
}  // namespace ormel::desktop
