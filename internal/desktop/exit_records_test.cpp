/*
 * Exercises the exit tracker, the stack-text parsers and the exit recorder by feeding them fixed
 * traces, direct calls or the events of a fake shell. The parser and tracker tests compare
 * returned values alone. The recorder tests go through a fixture that owns a real App in a
 * temporary folder: they drive the recorder, then read back the diagnostics file and the captured
 * process log. The quit tests run the shell's loop on a second thread and must join it before they
 * read the exit record, and records written in a task need Wait() first.
 */
#include "internal/desktop/exit_records.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/platform/shell.h"

namespace ormel::desktop {

// Named in stack texts: external linkage, its own frame.
[[noreturn]] __attribute__((noinline)) void throwingUIWork() { throw std::runtime_error("ui boom"); }

namespace {

// A stack text as the shell captures it: a throw from the program's own function, run-time
// frames between, a lambda, parameter lists with nested parentheses.
constexpr std::string_view kPanicTrace =
    "thread 4242 [running]:\n"
    "ormel::platform::(anonymous namespace)::onTerminate()\n"
    "\t/opt/KoraviVPN+0x100\n"
    "std::terminate()\n"
    "\t/usr/lib/libstdc++.so.6+0x200\n"
    "__cxa_throw\n"
    "\t/usr/lib/libstdc++.so.6+0x300\n"
    "ormel::desktop::TrayController::refresh(std::function<void ()> const&)\n"
    "\t/opt/KoraviVPN+0x400\n"
    "ormel::desktop::TrayController::poll()::{lambda()#1}::operator()() const\n"
    "\t/opt/KoraviVPN+0x500\n"
    "std::_Function_handler<void (), ormel::desktop::X>::_M_invoke(std::_Any_data const&)\n"
    "\t/opt/KoraviVPN+0x600\n"
    "\n"
    "ormel::platform::Shell::runGuarded(std::function<void ()> const&, bool)\n"
    "\t/opt/KoraviVPN+0x700\n"
    "??\n"
    "\t??\n"
    "ormel::platform::GtkShell::RunLoop()\n"
    "\t/opt/KoraviVPN+0x800\n"
    "main\n"
    "\t/opt/KoraviVPN+0x900\n"
    "__libc_start_main\n"
    "\t/lib/libc.so.6+0x1000\n";

TEST(PanicFramesTest, FixtureTrace) {
  EXPECT_EQ(PanicFrames(kPanicTrace, 12),
            (std::vector<std::string>{"ormel.desktop.TrayController.refresh",
                                      "ormel.desktop.TrayController.poll().{lambda()#1}.operator()() const",
                                      "ormel.platform.Shell.runGuarded", "ormel.platform.GtkShell.RunLoop",
                                      "main"}));
  // The limit counts frames that are kept, so the three dropped report frames at the top don't use
  // it up.
  EXPECT_EQ(PanicFrames(kPanicTrace, 2).size(), 2u);
  // Without a throw frame the whole trace counts, the report's own frames dropped.
  auto frames = PanicFrames("thread 1 [running]:\nfoo(int)\n\tx+0x1\nbar()\n", 6);
  EXPECT_EQ(frames, (std::vector<std::string>{"foo", "bar"}));
  EXPECT_TRUE(PanicFrames("", 6).empty());
}

// Thread 1 has no quit frame and is passed over, although it comes first. In thread 2 the frames
// below "Shell::Quit()" count, and the std::thread and start_thread lines are left out, so two
// callers remain, innermost first.
TEST(QuitCallersTest, FindsTheBlockThatQuit) {
  std::string dump =
      "thread 1 [running]:\nothers::wait()\n\tx+0x1\n\n"
      "thread 2 [running]:\normel::platform::Shell::Quit()\n\tx+0x2\n"
      "ormel::desktop::finishQuit(bool)\n\tx+0x3\nstd::thread::_State_impl::_M_run()\n\tx\n"
      "ormel::desktop::TrayController::quit()\n\tx+0x4\nstart_thread\n\tlibc\n";
  EXPECT_EQ(QuitCallers(dump, 6),
            (std::vector<std::string>{"ormel.desktop.finishQuit", "ormel.desktop.TrayController.quit"}));
  EXPECT_EQ(QuitCallers(dump, 1), (std::vector<std::string>{"ormel.desktop.finishQuit"}));
  // A dump in which no thread quit gives an empty list, not the frames of some other thread.
  EXPECT_TRUE(QuitCallers("thread 1 [running]:\nfoo()\n", 6).empty());
}

TEST(TruncateDiagnosticTest, CutsOnACharacterBoundary) {
  // "é" is two bytes: bytes 399 and 400 of a 500-byte text.
  std::string site = std::string(399, 'a') + "é" + std::string(99, 'b');
  ASSERT_EQ(site.size(), 500u);
  // A plain cut at 400 would keep the first byte of "é" and break the text, so the cut moves back
  // to 399. The three-byte "…" comes on top of that: the result has 402 bytes, because the limit
  // bounds the kept text and not the mark.
  EXPECT_EQ(truncateDiagnostic(site, 400), std::string(399, 'a') + "…");
  EXPECT_EQ(truncateDiagnostic("  short  ", 400), "short");
  // A text of exactly the limit comes back whole, without the mark.
  EXPECT_EQ(truncateDiagnostic(std::string(400, 'x'), 400), std::string(400, 'x'));
}

TEST(WebViewProcessKindTest, Table) {
  const std::vector<std::pair<std::optional<int>, std::string>> cases = {
      {0, "browser_process_exited"}, {1, "render_process_exited"},   {2, "render_process_unresponsive"},
      {6, "gpu_process_exited"},     {9, "unknown_process_exited"}, {10, "other"},
      {-1, "other"},                 {std::nullopt, "unreadable"}};
  // A missing number can't be printed, so -99 stands for it in the failure message and takes no
  // part in the check.
  for (const auto& [n, kind] : cases) EXPECT_EQ(webViewProcessKind(n), kind) << (n ? *n : -99);
}

// Before a mark, the latest hint is given as the reason with set still false; the site reads
// "wndproc" even when there is no hint yet. A mark then takes precedence over the hint.
TEST(ExitTrackerTest, FirstMarkWinsAndHintsReplace) {
  ExitTracker t;
  auto c = t.current();
  EXPECT_FALSE(c.set);
  EXPECT_EQ(c.site, "wndproc");
  t.markHint("wm_close");
  t.markHint("system_end_session");
  EXPECT_EQ(t.current().reason, "system_end_session");
  t.mark("tray_quit", "tray");
  // The later mark must change neither part: an empty site here mustn't clear "tray".
  t.mark("signal_interrupt", "");
  c = t.current();
  EXPECT_TRUE(c.set);
  EXPECT_EQ(c.reason, "tray_quit");
  EXPECT_EQ(c.site, "tray");
}

// Records over a real App's diagnostics log and a captured process log.
class ExitRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::NewAppForTests({.dataDir = dir_.data(), .keyDir = dir_.root() + "/keys"});
  }
  // The returned sink holds a pointer to the fixture, so a recorder that uses it mustn't outlive
  // the test. The lock lets another thread log while the test reads.
  ProcessLog capture() {
    return [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The diagnostics of category "ui", oldest first.
  std::vector<base::Json> uiRecords() {
    std::vector<base::Json> out;
    // The file is read afresh on each call, so a caller sees just what has been written by then. A
    // file that can't be read counts as no records, and pieces that don't parse, such as the empty
    // one after the last newline, are skipped.
    auto text = base::ReadFile(app_->Diagnostics().Path());
    if (!text) return out;
    for (const auto& line : base::Split(*text, "\n")) {
      auto j = base::Parse(line);
      if (j && j->is_object() && j->value("cat", "") == "ui") out.push_back(*j);
    }
    return out;
  }
  std::vector<base::Json> events(std::string_view name) {
    std::vector<base::Json> out;
    for (auto& r : uiRecords()) {
      if (r.value("event", "") == name) out.push_back(r);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the App before the folder
  // that holds its files.
  auth::testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ExitRecordsTest, FourCreationFailuresThenTheExit) {
  // The hook below refers to this recorder, so it is declared before the shell and outlives it.
  ExitRecords rec(app_, capture());
  platform::ShellOptions so;
  so.createFailureHook = [&](uint32_t code, int attempt, bool final) {
    rec.RecordWebViewCreateFailed(code, attempt, final);
  };
  platform::FakeShell shell(std::move(so));
  // Four failures use up the attempts of one CreateWindow call, so the fourth arrives with final
  // set and no window results.
  shell.FailCreate(0x0000ABCD, 4);
  EXPECT_FALSE(shell.CreateWindow({}).has_value());
  auto created = events("webview_create_failed");
  ASSERT_EQ(created.size(), 4u);
  // Attempts count from 1: index 0 is attempt 1, and index 3 is attempt 4, the one marked final.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(created[i]["fields"]["hresult"], "0x0000ABCD");
    EXPECT_EQ(created[i]["fields"]["attempt"], i + 1);
    EXPECT_EQ(created[i]["fields"]["final"], i == 3);
  }
  // The exit must be the last "ui" record, written after the failure that caused it.
  auto ui = uiRecords();
  ASSERT_FALSE(ui.empty());
  EXPECT_EQ(ui.back()["event"], "app_exit");
  EXPECT_EQ(ui.back()["fields"]["reason"], "webview_create_failed");
  EXPECT_EQ(ui.back()["fields"]["site"], "edge.CreateCoreWebView2ControllerCompleted");
  EXPECT_EQ(ui.back()["fields"]["connection"], "idle");
  // The code is padded to eight hexadecimal digits, so 0xABCD reads 0x0000ABCD.
  EXPECT_EQ(lines().front(), "webview2 controller create failed: hresult=0x0000ABCD attempt=1 final=false");
}

TEST_F(ExitRecordsTest, TwoFailuresThenAWindow) {
  ExitRecords rec(app_, capture());
  platform::ShellOptions so;
  so.createFailureHook = [&](uint32_t code, int attempt, bool final) {
    rec.RecordWebViewCreateFailed(code, attempt, final);
  };
  platform::FakeShell shell(std::move(so));
  // The third attempt succeeds, so neither failure is final and no exit may be recorded.
  shell.FailCreate(0x80004005, 2);
  EXPECT_TRUE(shell.CreateWindow({}).has_value());
  EXPECT_EQ(events("webview_create_failed").size(), 2u);
  EXPECT_TRUE(events("app_exit").empty());
}

TEST_F(ExitRecordsTest, WithoutAnAppOnlyTheProcessLog) {
  ExitRecords rec(nullptr, capture());
  rec.RecordAppExit("tray_quit", "tray");
  rec.RecordWebViewProcessFailed("gpu_process_exited");
  rec.RecordWebViewWatch(false);
  rec.Wait();
  // The exact order holds because the process-failure line is logged by the call itself; the
  // separate task is for the diagnostic. The connection reads "unknown" here, where an App at rest
  // gives "idle".
  EXPECT_EQ(lines(), (std::vector<std::string>{"app exit: reason=tray_quit site=tray connection=unknown",
                                               "webview2 process failed: kind=gpu_process_exited",
                                               "webview2 process watch unavailable"}));
}

TEST_F(ExitRecordsTest, PanicsAndShellErrors) {
  std::vector<int> exits;
  // The replaced exit function just notes the code, which lets the test carry on after a fatal
  // panic.
  ExitRecords rec(app_, capture(), [&](int code) { exits.push_back(code); });
  // With no message the record says "panic", and the frames come from the report's third member.
  // The later call passes the trace in the second member instead.
  rec.handleUIPanic({"", "", std::string(kPanicTrace), false});
  EXPECT_TRUE(exits.empty());
  rec.handleWebShellError(base::errors::New("navigation refused"));
  // An empty error leaves no record, which is why two shell errors are expected below and not
  // three.
  rec.handleWebShellError({});
  EXPECT_TRUE(events("app_exit").empty());
  // Wrapping ErrShellFatal is what makes the error fatal. The recorded text is the inner "gone",
  // without the marker's own text.
  rec.handleWebShellError(base::errors::Errorf("{}: {}", platform::ErrShellFatal, base::errors::New("gone")));
  rec.handleUIPanic({"boom", std::string(kPanicTrace), "", true});
  // The single exit code comes from the fatal panic; a fatal shell error records an exit but
  // doesn't end the process.
  EXPECT_EQ(exits, std::vector<int>{1});

  auto panics = events("ui_panic");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0]["fields"]["error"], "panic");
  EXPECT_EQ(panics[0]["fields"]["recovered"], true);
  EXPECT_EQ(panics[0]["fields"]["frames"][0], "ormel.desktop.TrayController.refresh");
  EXPECT_EQ(panics[1]["fields"]["recovered"], false);
  auto errs = events("webshell_error");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0]["fields"]["error"], "navigation refused");
  EXPECT_EQ(errs[1]["fields"]["error"], "gone");
  // The fatal shell error marked first; the panic after it keeps that reason.
  auto exitsRec = events("app_exit");
  ASSERT_EQ(exitsRec.size(), 2u);
  EXPECT_EQ(exitsRec[0]["fields"]["reason"], "webshell_fatal");
  EXPECT_EQ(exitsRec[1]["fields"]["reason"], "webshell_fatal");
}

// With no earlier mark the panic sets the reason itself. Its site is the list of kept frames,
// innermost first, joined by " < ".
TEST_F(ExitRecordsTest, FatalPanicSiteIsTheFramesBelowIt) {
  std::vector<int> exits;
  ExitRecords rec(app_, capture(), [&](int code) { exits.push_back(code); });
  rec.handleUIPanic({"boom", "", std::string(kPanicTrace), true});
  auto ex = events("app_exit");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["fields"]["reason"], "ui_panic");
  EXPECT_EQ(ex[0]["fields"]["site"],
            "ormel.desktop.TrayController.refresh < "
            "ormel.desktop.TrayController.poll().{lambda()#1}.operator()() const < "
            "ormel.platform.Shell.runGuarded < ormel.platform.GtkShell.RunLoop < main");
  EXPECT_EQ(exits, std::vector<int>{1});
}

// A quit through a running FakeShell: the shutdown hook records the exit.
class QuitTest : public ExitRecordsTest {
 protected:
  // Runs the shell on its own thread while drive acts from the test's thread. What drive does must
  // lead to a quit, or the join never returns.
  void run(const std::function<void(platform::FakeShell&, ExitRecords&)>& drive) {
    ExitRecords rec(app_, capture());
    platform::ShellOptions so;
    so.shouldQuit = [&](std::string_view stack) { return rec.shouldQuit(stack); };
    so.shutdownHooks = {[&] { rec.recordShutdown(); }};
    so.messageHook = [&](uint32_t m, uint64_t w) { rec.interceptExitMessages(m, w); };
    platform::FakeShell shell(std::move(so));
    std::thread loop([&] { EXPECT_FALSE(shell.Run()); });
    drive(shell, rec);
    // The hooks and the loop refer to locals of this function, so the thread has to end before
    // they go. Joining also means the shutdown hook's record is on disk when the caller reads it.
    loop.join();
    // The quit may arrive before the loop has created a window; one that was created must be
    // closed by now.
    EXPECT_TRUE(shell.WindowClosed() || !shell.Created());
  }
  base::Json exitRecord() {
    auto ex = events("app_exit");
    // EXPECT_EQ doesn't stop the test, so the empty case returns an empty value instead of
    // indexing an empty vector.
    EXPECT_EQ(ex.size(), 1u);
    return ex.empty() ? base::Json{} : ex[0];
  }
};

TEST_F(QuitTest, CloseHintThenQuit) {
  // Nothing marks a reason here: the close message leaves a hint, and shouldQuit turns it into the
  // reason when the quit follows.
  run([](platform::FakeShell& shell, ExitRecords&) { shell.DeliverMessage(platform::kMessageClose, 0); });
  auto r = exitRecord();
  EXPECT_EQ(r["fields"]["reason"], "wm_close");
  // The site names the callers of the shell's quit, this test among them.
  EXPECT_NE(r["fields"]["site"].get<std::string>().find("Shell.DeliverMessage"), std::string::npos)
      << r["fields"]["site"];
}

TEST_F(QuitTest, NothingRecordedIsQuitUnknown) {
  run([](platform::FakeShell& shell, ExitRecords&) { shell.Quit(); });
  EXPECT_EQ(exitRecord()["fields"]["reason"], "quit_unknown");
  bool logged = false;
  // The newline inside the prefix shows that the entry goes on after its first line, within the
  // same log call.
  for (const auto& l : lines()) logged = logged || l.starts_with("quit requested without a registered reason\n");
  EXPECT_TRUE(logged);
}

TEST_F(QuitTest, FirstMarkWinsOverTheHint) {
  run([](platform::FakeShell& shell, ExitRecords& rec) {
    rec.Tracker().mark("tray_quit", "tray");
    // An end-session message with a zero wParam is no end of the session: no hint, no quit.
    shell.DeliverMessage(platform::kMessageEndSession, 0);
    EXPECT_EQ(rec.Tracker().current().reason, "tray_quit");
    shell.DeliverMessage(platform::kMessageClose, 0);
  });
  // A reason that was already marked keeps its own site, so the quit's stack isn't used for it.
  auto r = exitRecord();
  EXPECT_EQ(r["fields"]["reason"], "tray_quit");
  EXPECT_EQ(r["fields"]["site"], "tray");
}

// The process watch over a FakeShell's window.
TEST_F(ExitRecordsTest, WebViewWatch) {
  ExitRecords rec(app_, capture());
  platform::FakeShell shell({});
  auto w = shell.CreateWindow({});
  ASSERT_TRUE(w.has_value());
  // The watch is set before the loop starts, so the first completed navigation can't be missed.
  rec.watchWebViewProcess(shell, *w);
  std::thread loop([&] { EXPECT_FALSE(shell.Run()); });
  shell.NavigationCompleted();
  shell.NavigationCompleted();  // a reload: nothing is installed again
  // The empty call takes its turn on the interface thread behind the handler's installation, so
  // the count below is settled.
  shell.InvokeOnUIThread([] {});
  EXPECT_EQ(shell.ProcessHandlers(), 1);
  shell.ProcessFailed(platform::kProcessRenderExited);
  shell.ProcessFailed(10);
  shell.ProcessFailed(std::nullopt);
  // Diagnostics and reloads run in tasks, so both are waited for before they are counted. Of the
  // three failures, the render process's exit alone reloads the page.
  rec.Wait();
  EXPECT_EQ(shell.Reloads(), 1);
  // The reload's navigation installed nothing either.
  shell.InvokeOnUIThread([] {});
  EXPECT_EQ(shell.ProcessHandlers(), 1);
  shell.Quit();
  loop.join();

  auto watch = events("webview_watch");
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_EQ(watch[0]["fields"]["installed"], true);
  auto failed = events("webview_process_failed");
  ASSERT_EQ(failed.size(), 3u);
  std::map<std::string, bool> reload;
  // The tasks may write in a different order from the failures, so the records are compared by
  // kind and not by position.
  for (auto& f : failed) reload[f["fields"]["kind"]] = f["fields"]["reload"];
  EXPECT_EQ(reload, (std::map<std::string, bool>{{"render_process_exited", true}, {"other", false},
                                                  {"unreadable", false}}));
}

TEST_F(ExitRecordsTest, WebViewUnreachable) {
  ExitRecords rec(app_, capture());
  platform::FakeShell shell({});
  // With the web view out of reach the handler can't be installed; the watch must still leave one
  // record, with installed false.
  shell.HideWebView();
  auto w = shell.CreateWindow({});
  ASSERT_TRUE(w.has_value());
  rec.watchWebViewProcess(shell, *w);
  std::thread loop([&] { EXPECT_FALSE(shell.Run()); });
  shell.NavigationCompleted();
  shell.InvokeOnUIThread([] {});
  shell.Quit();
  loop.join();
  rec.Wait();
  auto watch = events("webview_watch");
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_EQ(watch[0]["fields"]["installed"], false);
  EXPECT_EQ(lines().back(), "webview2 process watch unavailable");
}

// An exception escaping a function the program ran on the interface thread ends the process
// with 1 after the exit record, whose site names the throwing function.
TEST_F(ExitRecordsTest, FatalPanicOnTheInterfaceThreadExitsOne) {
  std::string diagPath = app_->Diagnostics().Path();
  // The statement runs in a child process, so lines captured in memory wouldn't reach this one.
  // The recorder therefore logs to standard error, which the macro matches, and the exit record is
  // read from the diagnostics file. No exit function is given, so the process really ends.
  EXPECT_EXIT(
      {
        ExitRecords rec(app_, StderrProcessLog());
        platform::ShellOptions so;
        so.panicHandler = [&](const platform::PanicReport& r) { rec.handleUIPanic(r); };
        platform::FakeShell shell(std::move(so));
        shell.RunOnUIThread([] { throwingUIWork(); });
        (void)shell.Run();
      },
      ::testing::ExitedWithCode(1), "app exit: reason=ui_panic");
  auto ex = events("app_exit");
  ASSERT_EQ(ex.size(), 1u);
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's run time leaves the frames above the escaping call out of the stack.
  EXPECT_NE(ex[0]["fields"]["site"].get<std::string>().find("throwingUIWork"), std::string::npos)
      << ex[0]["fields"]["site"];
#endif
  // This holds under ThreadSanitizer too, where the check for the function's name is left out.
  EXPECT_FALSE(ex[0]["fields"]["site"].get<std::string>().empty());
  (void)diagPath;
}

}  // namespace
}  // namespace ormel::desktop
