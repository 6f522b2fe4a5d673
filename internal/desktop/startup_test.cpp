/*
 * Tests the start-up from its argument helpers up to complete runs of RunDesktop, and the
 * single-instance hand-over beneath it. The helper tests use a recording receiver in place of the
 * App. The complete runs use a FakeShell with a test App; those that need a live event loop put
 * RunDesktop on a second thread, wait for a promise set in beforeRun, drive the shell and end the
 * loop to collect the exit code. The single-instance tests work with real lock files and Unix
 * sockets in a temporary folder, and the last test also starts the real service program.
 */
#include "internal/desktop/startup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/tray.h"
#include "internal/ipc/client.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "internal/platform/shell.h"
#include "internal/platform/single_instance.h"

namespace ormel::desktop {
namespace {

// Takes links as the App would, refusing those that contain "refuse".
class RecordingReceiver final : public DeepLinkReceiver {
 public:
  base::Result<DeepLinkOutput> HandleDeepLink(const base::Context& ctx, std::string_view link) override {
    std::lock_guard lk(mu_);
    // Recorded before the refusal, so a refused link still appears among those handed over.
    links.emplace_back(link);
    hadDeadline = hadDeadline || ctx.Deadline().has_value();
    if (link.find("refuse") != std::string_view::npos) return base::Fail(base::errors::New("bad link"));
    // The real parser sets the kind, so the table below also depends on how it reads case and
    // paths.
    auto p = parseDeepLink(link);
    return DeepLinkOutput{p.Kind, p.Result, ""};
  }
  std::mutex mu_;
  std::vector<std::string> links;
  bool hadDeadline = false;
};

TEST(StartupTest, AcceptanceFlagAnywhereAfterTheProgramPath) {
  EXPECT_TRUE(hasAcceptanceControlFlag({"koravi://x", "--acceptance-control-stdin"}));
  EXPECT_TRUE(hasAcceptanceControlFlag({"--acceptance-control-stdin"}));
  // Near misses: a value appended to the flag, and a single leading dash.
  EXPECT_FALSE(hasAcceptanceControlFlag({"--acceptance-control-stdin=1", "-acceptance-control-stdin"}));
  EXPECT_FALSE(hasAcceptanceControlFlag({}));

  std::vector<std::string> lines;
  bool built = false;
  StartupDeps d;
  d.args = {"koravi://open", "--acceptance-control-stdin"};
  d.log = [&](const std::string& l) { lines.push_back(l); };
  // Returns an empty App, which is enough because the flag ends RunDesktop before the App is
  // built; the built flag proves it.
  d.buildApp = [&] {
    built = true;
    return std::shared_ptr<App>();
  };
  EXPECT_EQ(RunDesktop(std::move(d)), 2);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(built);
}

TEST(StartupTest, DeepLinkArgumentTable) {
  // handed holds the links as the receiver must see them, trimmed but in their own case, and
  // rejected counts the log lines. In the row with three links the second is refused, yet the
  // third is still handed over and makes checkoutReturn true with rejected at 1.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> handed;
    bool checkoutReturn;
    int rejected;
  };
  const std::vector<Case> cases = {
      {{}, {}, false, 0},
      {{"--flag", "https://koravi.example/", "koravi:/x", "koravi:"}, {}, false, 0},
      {{"  KORAVI://Checkout/Return?result=success \n"}, {"KORAVI://Checkout/Return?result=success"}, true, 0},
      {{"koravi://open", "Koravi://refuse", "koravi://checkout/return?result=cancel"},
       {"koravi://open", "Koravi://refuse", "koravi://checkout/return?result=cancel"},
       true,
       1},
      {{"koravi://refuse/checkout/return"}, {"koravi://refuse/checkout/return"}, false, 1},
      {{"koravi://home"}, {"koravi://home"}, false, 0},
  };
  for (const auto& c : cases) {
    RecordingReceiver r;
    int rejected = 0;
    bool got = handleDeepLinkArgs(&r, c.args, true, [&](const std::string& l) {
      EXPECT_EQ(l, "desktop deep link rejected");
      ++rejected;
    });
    EXPECT_EQ(got, c.checkoutReturn) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.links, c.handed);
    EXPECT_EQ(rejected, c.rejected);
    // The deadline is seen by the receiver only when a link reaches it, so rows that hand over
    // nothing skip this check.
    if (!c.handed.empty()) {
      EXPECT_TRUE(r.hadDeadline);
    }
  }
  RecordingReceiver r;
  // Disabled, even a valid checkout return is neither handed over nor reported. The empty log
  // function is accepted too.
  EXPECT_FALSE(handleDeepLinkArgs(&r, {"koravi://checkout/return"}, false, {}));
  EXPECT_TRUE(r.links.empty());
}

TEST(StartupTest, SecondStartShowsOnceEmitsOnce) {
  RecordingReceiver r;
  int shows = 0;
  std::vector<std::string> emitted;
  auto emit = [&](std::string_view n) { emitted.emplace_back(n); };
  // Two links in one start, one of them a checkout return: both are handed over, but there is one
  // show and one event.
  handleSecondInstanceLaunch(&r, {"koravi://open", "koravi://checkout/return?result=success"}, true,
                             [&] { ++shows; }, emit, {});
  EXPECT_EQ(r.links.size(), 2u);
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(emitted, std::vector<std::string>{"checkout:return"});
  // Without arguments: shown, nothing emitted.
  handleSecondInstanceLaunch(&r, {}, true, [&] { ++shows; }, emit, {});
  EXPECT_EQ(shows, 2);
  EXPECT_EQ(emitted.size(), 1u);
}

TEST(StartupTest, MainWindowCellDoesNothingWhileUnset) {
  MainWindowCell cell;
  // Both calls come before set and must simply return; the counts below would show it if they had
  // been kept for later.
  cell.show();
  cell.emit("checkout:foreground");
  platform::FakeShell shell({});
  auto w = shell.CreateWindow({});
  ASSERT_TRUE(w.has_value());
  std::vector<std::string> emitted;
  cell.set(*w, [&](std::string_view n) { emitted.emplace_back(n); });
  cell.show();
  cell.emit("checkout:foreground");
  EXPECT_EQ(shell.Shows(), 1);
  EXPECT_EQ(emitted, std::vector<std::string>{"checkout:foreground"});
}

// The whole start-up over a FakeShell and a loopback App.
class RunDesktopTest : public ::testing::Test {
 protected:
  // Dependencies for a run inside the temporary folder. A test changes single fields before it
  // moves the result into RunDesktop.
  StartupDeps deps(std::vector<std::string> args) {
    StartupDeps d;
    d.args = std::move(args);
    d.version = "1.2.3";
    // The start-up without the tray: quits are allowed at once (tray_test covers the tray's).
    d.installTray = false;
    // The process id keeps test processes that run at the same time from taking each other for the
    // running instance.
    d.channel = "dev" + std::to_string(::getpid());
    d.runtimeDir = dir_.root() + "/run";
    d.log = [this](const std::string& l) {
      // Lines may be written on the start-up's thread while the test thread reads them through
      // lines().
      std::lock_guard lk(mu_);
      lines_.push_back(l);
    };
    d.buildApp = [this] {
      ++builds_;
      return testing::NewAppForTests({.dataDir = dir_.data(), .keyDir = dir_.root() + "/keys"});
    };
    d.makeShell = [this](platform::ShellOptions so) -> base::Result<std::unique_ptr<platform::Shell>> {
      auto s = std::make_unique<platform::FakeShell>(std::move(so));
      // A borrowed pointer: RunDesktop owns the shell, so shell_ may be used only until that call
      // returns.
      shell_ = s.get();
      return std::unique_ptr<platform::Shell>(std::move(s));
    };
    return d;
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  auth::testing::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<int> builds_{0};
  platform::FakeShell* shell_ = nullptr;
};

// One run from start to exit: window options, focus events, bound calls, a later start and the
// closing message. The event counts build on one another, so a new step that emits something
// changes the numbers after it.
TEST_F(RunDesktopTest, WindowEventsCallsAndASecondStart) {
  auto d = deps({"koravi://checkout/return?result=success"});
  std::promise<void> running;
  std::promise<platform::SecondStart> second;
  d.beforeRun = [&](platform::Shell&, const std::shared_ptr<platform::Window>&, ExitRecords&, App& app) {
    // The first start's link is queued for the front end; the result is not used.
    EXPECT_EQ(app.TakeDeepLinks().size(), 1u);
    // Setting the promise also makes shell_, written on the start-up's thread, visible to the test
    // thread that waits for it.
    running.set_value();
  };
  d.onSecondStart = [&](const platform::SecondStart& s) { second.set_value(s); };
  // Copied out first, because d is moved into the thread's lambda on the next line.
  std::string channel = d.channel, runtimeDir = d.runtimeDir;
  std::future<int> code = std::async(std::launch::async, [d = std::move(d)]() mutable {
    return RunDesktop(std::move(d));
  });
  running.get_future().wait();
  platform::FakeShell& shell = *shell_;

  auto created = shell.Created();
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->title, "Koravi VPN");
  EXPECT_EQ(std::tie(created->width, created->height, created->minWidth, created->maxWidth, created->minHeight,
                     created->maxHeight),
            std::make_tuple(416, 716, 416, 416, 716, 716));
  EXPECT_EQ(std::tie(created->background.r, created->background.g, created->background.b, created->background.a),
            std::make_tuple(uint8_t{5}, uint8_t{5}, uint8_t{6}, uint8_t{255}));

  // Focus always emits the foreground event.
  shell.Focus();
  shell.Focus();
  // The empty task goes through the UI thread as a barrier before the emitted events are read.
  shell.InvokeOnUIThread([] {});
  auto emitted = shell.Emitted();
  // Two focus changes give two events. The checkout return in the program's own arguments adds
  // none, or there would be three.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].first, "checkout:foreground");
  EXPECT_TRUE(emitted[0].second.is_null());

  // A call by identifier, and a failed one whose text is an AppError.
  std::promise<base::Result<std::string>> ok, bad;
  shell.StartCall(1, BindingID("GetAppInfo"), "[]", [&](base::Result<std::string> r) { ok.set_value(r); });
  // The argument is a number and the call must fail as a validation error; the error's message is
  // itself JSON with a "kind" field.
  shell.StartCall(2, BindingID("VerifyLoginCode"), "[1]", [&](base::Result<std::string> r) { bad.set_value(r); });
  auto okr = ok.get_future().get();
  ASSERT_TRUE(okr.has_value()) << okr.error();
  EXPECT_TRUE(base::Parse(*okr)->contains("version"));
  auto badr = bad.get_future().get();
  ASSERT_FALSE(badr.has_value());
  EXPECT_EQ(base::Parse(badr.error().Message())->value("kind", ""), "validation");

  // A later start of the same channel hands its links over and builds nothing.
  auto later = platform::AcquireSingleInstance(
      runtimeDir, std::string(kInstancePrefix) + channel,
      {{"koravi://open", "koravi://checkout/return?result=cancel"}, "/somewhere"}, {});
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_TRUE(later->handedOver);
  // RunDesktop calls onSecondStart after it has handled the links, so once this future is ready
  // the show and the emit have been requested.
  auto s = second.get_future().get();
  EXPECT_EQ(s.workingDir, "/somewhere");
  shell.InvokeOnUIThread([] {});
  EXPECT_EQ(shell.Shows(), 1);
  emitted = shell.Emitted();
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[2].first, "checkout:return");

  shell.DeliverMessage(platform::kMessageClose, 0);
  EXPECT_EQ(code.get(), 0);
  // Still one App after two starts: the later one handed over its arguments before building
  // anything.
  EXPECT_EQ(builds_.load(), 1);
  auto l = lines();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.front(), "Koravi VPN desktop starting (version 1.2.3, channel " + channel + ")");
  bool exitLine = false;
  // The reason comes from the close message delivered above. The rest of the line after "site=" is
  // left open.
  for (const auto& line : l) exitLine = exitLine || line.starts_with("app exit: reason=wm_close site=");
  EXPECT_TRUE(exitLine);
}

TEST_F(RunDesktopTest, FailedReportingIsLoggedAndTheShutdownHookClosesTheDiagnosticsLog) {
  auto d = deps({});
  std::shared_ptr<App> built;
  // Replaces the fixture's builder to keep a reference, so the App's diagnostics can still be
  // examined after RunDesktop has returned.
  d.buildApp = [this, &built] {
    built = testing::NewAppForTests({.dataDir = dir_.data(), .keyDir = dir_.root() + "/keys"});
    return built;
  };
  int asked = 0;
  d.initializeReporting = [&asked](App&) {
    ++asked;
    // The error must not stop the start: the run still ends with 0, and one log line tells of the
    // failure.
    return base::errors::New("invalid reporting identifiers");
  };
  std::promise<void> running;
  d.beforeRun = [&](platform::Shell&, const std::shared_ptr<platform::Window>&, ExitRecords&, App&) {
    running.set_value();
  };
  std::future<int> code = std::async(std::launch::async, [d = std::move(d)]() mutable { return RunDesktop(std::move(d)); });
  running.get_future().wait();
  shell_->DeliverMessage(platform::kMessageClose, 0);
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(asked, 1);
  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "anonymous reporting unavailable"), l.end());
  // The shutdown hook closed the diagnostics log: later records are dropped.
  const auto before = base::ReadFile(built->Diagnostics().Path()).value_or("");
  logging::Record r;
  r.Level = "info";
  r.Cat = "app";
  r.Event = "after_shutdown";
  (void)built->Diagnostics().Record(r);
  // The file has the same content as before the call, so the record was not written.
  EXPECT_EQ(base::ReadFile(built->Diagnostics().Path()).value_or(""), before);
}

TEST_F(RunDesktopTest, ACreationThatNeverSucceedsEndsTheStart) {
  auto d = deps({});
  d.makeShell = [](platform::ShellOptions so) -> base::Result<std::unique_ptr<platform::Shell>> {
    auto s = std::make_unique<platform::FakeShell>(std::move(so));
    // Four failed creations must give four log lines through createFailureHook, followed by one
    // exit reason.
    s->FailCreate(0x8007000E, 4);
    return std::unique_ptr<platform::Shell>(std::move(s));
  };
  // Called on the test's own thread, since the failed creation ends the run without a close
  // message.
  EXPECT_EQ(RunDesktop(std::move(d)), 1);
  int failures = 0;
  bool exitLine = false;
  for (const auto& l : lines()) {
    failures += l.starts_with("webview2 controller create failed: hresult=0x8007000E") ? 1 : 0;
    exitLine = exitLine || l.starts_with("app exit: reason=webview_create_failed");
  }
  EXPECT_EQ(failures, 4);
  EXPECT_TRUE(exitLine);
}

TEST(SingleInstanceTest, RefusesAFolderOfOthersAndPeersMatch) {
  auth::testing::TempDir dir;
  std::string runDir = dir.root() + "/run";
  std::promise<platform::SecondStart> got;
  auto first = platform::AcquireSingleInstance(runDir, "a", {{}, "/"},
                                               [&](platform::SecondStart s) { got.set_value(std::move(s)); });
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(first->instance);
  // The folder is created for its owner alone, mode 0700.
  EXPECT_EQ(std::filesystem::status(runDir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Another id is another instance.
  auto other = platform::AcquireSingleInstance(runDir, "b", {{}, "/"}, {});
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->instance);
  auto second = platform::AcquireSingleInstance(runDir, "a", {{"x", "y"}, "/w"}, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->handedOver);
  // The callback of the first instance fulfils this promise, so the wait ends once the hand-over
  // has arrived.
  auto s = got.get_future().get();
  EXPECT_EQ(s.args, (std::vector<std::string>{"x", "y"}));
  // Released: the next start is the instance.
  first->instance->Release();
  auto again = platform::AcquireSingleInstance(runDir, "a", {{}, "/"}, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->instance);
  // A folder that others may enter is made private; a file in its place is refused.
  std::filesystem::create_directories(dir.root() + "/open");
  std::filesystem::permissions(dir.root() + "/open", std::filesystem::perms::all);
  EXPECT_TRUE(platform::AcquireSingleInstance(dir.root() + "/open", "a", {{}, "/"}, {}).has_value());
  EXPECT_EQ(std::filesystem::status(dir.root() + "/open").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_FALSE(base::WriteFileInPlace(dir.root() + "/file", "x"));
  EXPECT_FALSE(platform::AcquireSingleInstance(dir.root() + "/file", "a", {{}, "/"}, {}).has_value());
  // An identifier that would lead out of the folder is refused; the next test shows that
  // identifiers become file names such as h.lock and h.sock.
  EXPECT_FALSE(platform::AcquireSingleInstance(runDir, "../a", {{}, "/"}, {}).has_value());
}

// A later start ends within its limit with a clear answer when the instance holding the lock
// never takes it: listening but not accepting, or with its queue full; a start too long to hand
// over is refused before anything is sent.
TEST(SingleInstanceTest, AHungInstanceOrAnOverlongStartEndsWithAClearAnswer) {
  auth::testing::TempDir dir;
  const std::string runDir = dir.root() + "/run";
  // Run for its side effect: it creates the folder in which the lock and the socket are placed by
  // hand below.
  ASSERT_TRUE(platform::AcquireSingleInstance(runDir, "probe", {{}, "/"}, {}).has_value());
  // The hung instance: its lock held, its socket listening, nothing ever accepted.
  int lock = ::open((runDir + "/h.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // flock belongs to the open file description, so this lock also keeps out the attempts made
  // later in this same process.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = runDir + "/h.sock";
  // addr starts zeroed, so the path copied without its terminator still ends in a zero byte as
  // long as it is shorter than sun_path.
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Makes one start with a limit of one second and returns its result with the time it took, so
  // the checks cover both the message and the limit.
  auto timed = [&](const platform::SecondStart& start) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = platform::AcquireSingleInstance(runDir, "h", start, {}, std::chrono::seconds(1));
    return std::pair{std::move(r), std::chrono::steady_clock::now() - t0};
  };

  // The kernel completes the connection from the listen queue although nothing accepts it, so the
  // start waits for an answer until its limit: at least 900 ms of the one second, with room up to
  // 4 s for a slow machine.
  auto [queued, queuedTook] = timed({{"x"}, "/"});
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error().Message(), "another instance is running but did not take the start in time");
  EXPECT_GE(queuedTook, std::chrono::milliseconds(900));
  EXPECT_LT(queuedTook, std::chrono::seconds(4));

  // Fill the queue: a start can no longer even connect.
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that connect fails at once when the queue is full instead of hanging the
    // test.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    fillers.push_back(c);
  }
  // Fewer than 64 connections means the loop stopped on a refused connect, so the queue really is
  // full.
  ASSERT_LT(fillers.size(), 64u);
  auto [full, fullTook] = timed({{"x"}, "/"});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "another instance holds the lock but does not answer");
  EXPECT_LT(fullTook, std::chrono::seconds(4));

  // 70 * 1024 is 71680 bytes in one argument. An answer within 500 ms, half the limit, shows that
  // it did not wait for the hung instance.
  auto [longer, longerTook] = timed({{std::string(70 * 1024, 'a')}, "/"});
  ASSERT_FALSE(longer.has_value());
  EXPECT_NE(longer.error().Message().find("too long to hand to the running instance"), std::string::npos)
      << longer.error();
  EXPECT_LT(longerTook, std::chrono::milliseconds(500));
  // Kept open until here, because the filled queue depends on these connections.
  for (int c : fillers) ::close(c);
  ::close(listener);
  ::close(lock);
}

// The tray's quit over the real App and the service program's pipe test mode with a tunnel up:
// the question comes, and "keep" quits leaving the tunnel connected.
TEST_F(RunDesktopTest, TrayQuitKeepsTheTunnelOfTheRealService) {
  const std::string sock = dir_.root() + "/ormeld.sock";
  auto service = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, sock, dir_.root() + "/programdata");
  ASSERT_TRUE(service.has_value()) << service.error();
  auto transport = std::make_shared<ipc::NamedPipeTransport>(sock);
  ipc::Client client(transport);
  auto status = [&] {
    // Each query gets its own ten seconds, so earlier polling does not use up the time of a later
    // one.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto r = client.GetStatus(ctx);
    cancel();
    return r;
  };
  {
    ipc::StartTunnelParams p;
    p.configJson = R"({"outbounds":[]})";
    p.nodeId = "node-1";
    p.connectionId = "conn-1";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto started = client.StartTunnel(ctx, p);
    cancel();
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  bool connected = false;
  // Up to 1000 tries with 10 ms between them, so the tunnel has about ten seconds to connect; a
  // failed query ends the test at once.
  for (int i = 0; i < 1000 && !connected; ++i) {
    auto st = status();
    ASSERT_TRUE(st.has_value()) << st.error();
    connected = st->status == "connected";
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connected);

  auto d = deps({});
  d.installTray = true;
  d.buildApp = [this, transport] {
    // The App shares the transport of the client above, so its tray sees the tunnel that this test
    // started.
    return testing::NewAppForTests({.dataDir = dir_.data(), .transport = transport, .keyDir = dir_.root() + "/keys"});
  };
  std::promise<void> running;
  d.beforeRun = [&](platform::Shell&, const std::shared_ptr<platform::Window>&, ExitRecords&, App&) {
    running.set_value();
  };
  std::future<int> code = std::async(std::launch::async, [d = std::move(d)]() mutable {
    return RunDesktop(std::move(d));
  });
  running.get_future().wait();
  platform::FakeShell& shell = *shell_;
  auto tray = shell.TrayOf();
  ASSERT_NE(tray, nullptr);

  // A close of the window only hides it; the tray's quit asks.
  EXPECT_TRUE(shell.UserClose());
  EXPECT_TRUE(tray->ClickLabel("Quit Koravi VPN"));
  bool asked = false;
  // The question is awaited by polling: 2000 tries, 5 ms apart, give it at least ten seconds.
  for (int i = 0; i < 2000 && !asked; ++i) {
    shell.InvokeOnUIThread([] {});
    for (const auto& [name, data] : shell.Emitted()) {
      if (name == kEventQuitConfirm) {
        asked = true;
        EXPECT_EQ(data["keep"], "Keep connected and quit");
      }
    }
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(asked);
  // Plays the page's answer. It reaches the tray controller through the handler that RunDesktop
  // registered for this event.
  shell.DispatchPageEvent(std::string(kEventQuitChoice), "keep");
  EXPECT_EQ(code.get(), 0);

  // Asked of the service after the program has ended, so "connected" shows that the tunnel
  // outlived the quit.
  auto st = status();
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(st->status, "connected");
  auto l = lines();
  // The prefix stops at "connection=", so the test fixes the reason and the site but not the
  // connection value.
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& s) {
    return s.starts_with("app exit: reason=tray_quit site=tray connection=");
  }));
}

}  // namespace
}  // namespace ormel::desktop
