// The GTK window's tray under Xvfb in a private session bus, with ormel-snwatcher as the panel's
// watcher, driven by the desktop program's own adapter. The test re-runs this program inside
// xvfb-run and dbus-run-session with --inner=<scenario>; the scenario prints what it saw and
// ends with 0 when everything held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/testing/environment.h"
#include "internal/desktop/tray_adapter.h"
#include "internal/platform/gtk/gtk_shell.h"
#include "internal/platform/tray.h"

namespace ormel {
namespace {

using namespace std::chrono_literals;

// Polls fn every 5 ms until it holds or the limit has passed. The call after the loop catches a
// condition that came true during the last sleep, so fn runs at least once even with a zero limit.
// It may run many times and should have no side effects.
bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fn()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return fn();
}

// The watcher stand-in as a child whose JSON lines are collected.
class WatcherChild {
 public:
  // When the start fails, proc_ and waiter_ stay empty and no line is ever collected, so a
  // scenario notices it through its wait for a count.
  WatcherChild() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    base::ProcessOptions o;
    // The callback holds this, so the object must stay at one address while the child runs. mu_
    // guards lines_, because the scenario counts lines while the child is still printing.
    o.std_out = base::Output::Lines([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
    o.std_err = base::Output::Inherit();
    o.kill_grace = 2s;
    auto p = base::Process::Start(ctx, {SNWATCHER_BIN}, o);
    if (!p) {
      fmt::print(stderr, "watcher: {}\n", p.error().Message());
      return;
    }
    proc_ = std::move(*p);
    waiter_ = std::thread([this] { (void)proc_->Wait(); });
  }
  ~WatcherChild() { stop(); }
  // Cancelling has to come before the join, since the watcher runs until it is told to end. A
  // second call finds no thread left to join, so the destructor may follow an explicit stop.
  void stop() {
    if (cancel_) cancel_();
    if (waiter_.joinable()) waiter_.join();
  }
  // Lines whose "event" is this.
  int count(const std::string& event) {
    // All lines are parsed afresh on each call, and a line that is not JSON is skipped. The lines
    // stay after stop().
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      auto j = base::Parse(l);
      if (j && j->value("event", "") == event) ++n;
    }
    return n;
  }

 private:
  base::CancelFunc cancel_;
  std::unique_ptr<base::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Counts the images the adapter gives the real host.
class CountingHost final : public desktop::TrayHost {
 public:
  explicit CountingHost(std::shared_ptr<platform::Tray> tray) : inner_(std::move(tray), {}) {}
  bool Register() override { return inner_.Register(); }
  void SetIcon(const std::string& key) override {
    // Counted before the call goes on, so this is the number of images asked for, whatever the
    // real host makes of them. It is atomic because the driver thread reads it.
    ++icons;
    inner_.SetIcon(key);
  }
  std::atomic<int> icons{0};

 private:
  desktop::WebShellTrayHost inner_;
};

// The tray's image folder under TMPDIR, or "".
std::string trayImageDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp == nullptr) return {};
  auto entries = base::ListDir(tmp);
  if (!entries) return {};
  // The first matching folder is taken. runScenario gives each run a fresh TMPDIR, so no folder of
  // an earlier run can match.
  for (const auto& e : *entries) {
    if (e.IsDir() && e.name.starts_with("koravi-tray-")) return std::string(tmp) + "/" + e.name;
  }
  return {};
}

// One scenario inside the session. "initial": the watcher is there first. "late": no watcher
// at first, then one comes and is restarted. "link": as "initial", then links to a file
// outside are planted under the names the next images take.
int runInner(const std::string& scenario) {
  // Stays null in "late" until the driver thread fills it. The main thread touches it again only
  // after it has joined the driver.
  std::unique_ptr<WatcherChild> watcher;
  if (scenario != "late") {
    watcher = std::make_unique<WatcherChild>();
    // The name must be owned before the shell and the tray exist, or the first registration could
    // miss the watcher and would not count as "initial".
    if (!eventually([&] { return watcher->count("ready") == 1; })) {
      fmt::print(stderr, "the watcher never owned its name\n");
      return 1;
    }
  }
  auto shell = platform::NewGtkShell({});
  if (!shell) {
    fmt::print(stderr, "shell: {}\n", shell.error().Message());
    return 1;
  }
  auto tray = (*shell)->CreateTray();
  if (!tray) {
    fmt::print(stderr, "tray: {}\n", tray.error().Message());
    return 1;
  }
  CountingHost host(*tray);
  std::mutex mu;
  std::vector<std::string> events;
  // Hands out a copy, so that callers can walk the events without holding the lock the adapter's
  // callback needs.
  auto eventsNow = [&] {
    std::lock_guard lk(mu);
    return events;
  };
  // Event and source are stored as one text, such as "tray_ready initial", which count() compares
  // whole. The two delays of 50 ms allow one retry run of two attempts, which "late" checks. The
  // sleep function returns true after a full wait and false when the application context ended it.
  desktop::TrayAdapter adapter(
      host,
      [&](const std::string&, const std::string& event, const base::Json& f) {
        std::lock_guard lk(mu);
        events.push_back(event + " " + f.value("source", ""));
        fmt::print("adapter: {} {}\n", event, f.dump());
      },
      {50ms, 50ms}, [&](std::chrono::nanoseconds d) { return !base::RealClock().Sleep((*shell)->AppContext(), d); });
  (*tray)->OnRegistration([&](const platform::TrayRegistration& r) { adapter.OnRegistration(r); });
  adapter.SetIcon("dark-disconnected");
  adapter.Prime();
  auto menu = std::make_shared<platform::TrayMenu>();
  menu->AddText(platform::TrayMenu::kRoot, "Status: Checking...");
  auto nodes = menu->AddSubmenu(platform::TrayMenu::kRoot, "Nodes");
  menu->AddCheckbox(nodes, "Oslo", true, [] {});
  menu->AddSeparator(platform::TrayMenu::kRoot);
  auto hidden = menu->AddText(platform::TrayMenu::kRoot, "Upload diagnostic logs", [] {});
  menu->SetHidden(hidden, true);
  (*tray)->SetMenu(menu);

  // Filled by the driver thread and read by the main thread after the join, so it needs no lock.
  std::vector<std::string> failures;
  // Records a failure without ending the scenario. The result lets a later step be skipped when it
  // depends on this one.
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
    return ok;
  };
  auto count = [&](const std::string& e) {
    int n = 0;
    for (const auto& x : eventsNow()) n += x == e ? 1 : 0;
    return n;
  };
  // The checks block, so they run beside the main thread, which has to stay in Run() for the tray
  // to work. The driver's last act is Quit(), which lets Run() return.
  std::thread driver([&] {
    if (scenario != "late") {
      expect(eventually([&] { return count("tray_ready initial") == 1; }), "tray_ready initial");
      expect(eventually([&] { return watcher->count("registered") == 1; }), "the watcher saw one item");
      // The watcher reads an icon name on registration already, so its count alone would prove
      // little. The host's count of two or more shows that the image was handed over again.
      expect(eventually([&] { return host.icons.load() >= 2 && watcher->count("icon") >= 1; }),
             "the icon applied after the registration");
    }
    if (scenario == "link") {
      const std::string dir = trayImageDir();
      const std::string outside = std::string(std::getenv("TMPDIR")) + "/outside.png";
      if (expect(!dir.empty(), "the image folder under TMPDIR") &&
          expect(!base::WriteFileAtomic(outside, "outside", 0644), "the file outside")) {
        // The number of the next image is not known here, so a whole range is planted. symlink
        // fails on a name that exists, which leaves the images already written alone.
        for (int i = 1; i <= 20; ++i) {
          (void)::symlink(outside.c_str(), fmt::format("{}/icon-{}.png", dir, i).c_str());
        }
        // Taken before the new icon is set, so that only a later icon line can satisfy the wait.
        const int before = watcher->count("icon");
        adapter.SetIcon("light-connected");
        expect(eventually([&] { return watcher->count("icon") > before; }), "the new icon applied");
        // Looked at only after the new icon has been seen, when its image has been written. A file
        // that cannot be read gives "?" and so counts as changed.
        expect(base::ReadFile(outside).value_or("?") == "outside", "the file outside is unchanged");
        expect(count("tray_update_failed modify_failed") == 0, "no failed update");
      }
    } else if (scenario == "late") {
      // Waiting for Retrying() to end as well makes the count of retries below final, with no
      // attempt still to come.
      expect(eventually([&] { return count("tray_add_failed initial") == 1 && !adapter.Retrying(); }),
             "tray_add_failed initial, then the end of the retry run");
      expect(count("tray_add_failed retry") == 2, "one retry run of two attempts");
      // The baseline before any watcher exists: the first registration must bring it to icons + 1
      // and the one after the restart to icons + 2.
      const int icons = host.icons.load();
      watcher = std::make_unique<WatcherChild>();
      expect(eventually([&] { return count("tray_ready taskbar_created") == 1; }), "tray_ready taskbar_created");
      expect(eventually([&] { return host.icons.load() == icons + 1; }), "the icon applied once registered");
      // The watcher restarts: the item registers again and the icon is applied again.
      watcher->stop();
      watcher = std::make_unique<WatcherChild>();
      // The new child starts with no lines, so one registration is expected here, while the
      // adapter's events keep adding up over both watchers.
      expect(eventually([&] { return watcher->count("registered") == 1; }), "a restarted watcher sees the item");
      expect(eventually([&] { return count("tray_ready taskbar_created") == 2; }), "a second taskbar_created");
      expect(eventually([&] { return host.icons.load() == icons + 2; }), "the icon applied again");
      expect(count("tray_add_failed retry") == 2, "no further retry run");
    }
    (*shell)->Quit();
  });
  base::Error err = (*shell)->Run();
  // After the join nothing else uses the adapter or the watcher, so both can be closed from this
  // thread.
  driver.join();
  adapter.Close();
  if (watcher) watcher->stop();
  for (const auto& e : eventsNow()) fmt::print("event: {}\n", e);
  for (const auto& f : failures) fmt::print(stderr, "failed: {}\n", f);
  if (err) fmt::print(stderr, "run: {}\n", err.Message());
  return failures.empty() && !err ? 0 : 1;
}

// Gives the message for the first program that is missing, or "" when all are there. xvfb-run
// needs xauth to set up its display.
std::string missingSession() {
  for (const char* p : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session", "/usr/bin/xauth"}) {
    if (auto m = base::testing::MissingProgram(p); !m.empty()) return m;
  }
  return {};
}

void runScenario(const std::string& scenario) {
  ORMEL_REQUIRE(missingSession());
  // Resolved here because /proc/self/exe, handed on as it is, would name whichever program opens
  // it.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The old values are dropped so that the ones added below are the only ones. The lengths 13
    // and 7 include the "=", so a variable whose name merely starts the same is kept.
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  }
  // GTK and GLib keep their caches to the end of the process.
  env.emplace_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  // A folder of the test's own as the temporary folder, where the tray keeps its images.
  auto tmp = base::MkdirTemp(::testing::TempDir(), "gtk-tray-");
  ASSERT_TRUE(tmp) << tmp.error();
  env.emplace_back("TMPDIR=" + *tmp);
  base::ProcessOptions o;
  o.env = env;
  // Bounds a scenario that hangs, for example when Run() does not return.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  // With -a xvfb-run picks a free display number, so runs side by side do not clash.
  // dbus-run-session gives the program a bus of its own that ends with it.
  auto p = base::Process::Start(ctx, {"/usr/bin/xvfb-run", "-a", "/usr/bin/dbus-run-session", "--", self,
                                      "--inner=" + scenario}, o);
  ASSERT_TRUE(p.has_value()) << p.error();
  auto r = (*p)->Wait();
  cancel();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->std_out << "\n" << r->std_err;
  (void)base::RemoveAll(*tmp);
}

TEST(GtkTrayTest, RegistersWithAWatcherThatIsThere) { runScenario("initial"); }

TEST(GtkTrayTest, NoWatcherRetriesOnceThenAComingAndRestartedWatcherGetsTheIcon) { runScenario("late"); }

TEST(GtkTrayTest, ALinkPlantedInThePlaceOfAnImageIsReplacedNotWrittenThrough) { runScenario("link"); }

}  // namespace
}  // namespace ormel

int main(int argc, char** argv) {
  // Looked for before GoogleTest starts, since the inner run is a plain program whose exit code is
  // its result. "--inner=late" is cut after 8 characters to "late".
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--inner=", 8) == 0) return ormel::runInner(argv[i] + 8);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
