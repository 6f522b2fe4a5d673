#pragma once
// How the desktop program remembers why it ended, and what went wrong in its window: the exit
// tracker (first reason wins; window-message hints), the shell's should-quit, shutdown, panic
// and error hooks, and the records of the web view's creation failures and process failures.
//
// Every record goes to the process log (a sink given by the program, standard error by
// default) and, with an App, to its diagnostics log (category "ui"). Each record function
// accepts a missing App and then only logs.
//
// Stack texts are stack_trace.h's form: a "thread N [...]:" header per thread, function lines,
// source-position lines that begin with a tab. The frame "__cxa_throw" opens a panic report.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/sync.h"
#include "internal/platform/shell.h"

namespace ormel::desktop {

class App;

// The name that every shell's quit operation ends with in a stack text.
inline constexpr std::string_view kShellQuitFrame = "platform.Shell.Quit";

using ProcessLog = std::function<void(const std::string& line)>;
// Lines to standard error.
ProcessLog StderrProcessLog();

class ExitTracker {
 public:
  struct Current {
    std::string reason;
    std::string site;
    bool set = false;
  };
  // Sets reason and site while no reason is set.
  void mark(std::string reason, std::string site);
  // Replaces the window-message hint.
  void markHint(std::string hint);
  // The reason, its site and true once one is set; otherwise the hint, "wndproc" and false.
  Current current() const;

 private:
  mutable std::mutex mu_;
  std::string reason_, site_, hint_;
};

// The frames of a stack text, innermost first, without arguments, run-time frames or the
// report's own, at most limit; scopes joined by "." ("ormel.desktop.App.Quit").
std::vector<std::string> PanicFrames(std::string_view trace, size_t limit);
// In a dump of one or more thread blocks, the frames that called the shell's quit, at most limit.
std::vector<std::string> QuitCallers(std::string_view dump, size_t limit);
// Trimmed; cut to at most limit bytes on a UTF-8 boundary, then "…" appended.
std::string truncateDiagnostic(std::string_view text, size_t limit);

// The kind text of a web-view process failure number; "unreadable" when there is none.
std::string webViewProcessKind(std::optional<int> kind);

class ExitRecords {
 public:
  // exitFn ends the process (tests replace it); std::_Exit by default.
  explicit ExitRecords(std::shared_ptr<App> app, ProcessLog log = StderrProcessLog(),
                       std::function<void(int)> exitFn = {});
  ~ExitRecords();
  ExitRecords(const ExitRecords&) = delete;
  ExitRecords& operator=(const ExitRecords&) = delete;

  ExitTracker& Tracker() { return tracker_; }
  App* app() const { return app_.get(); }

  void RecordAppExit(const std::string& reason, const std::string& site);
  void RecordUIPanic(const std::string& message, const std::string& stack, bool recovered);
  void RecordWebShellError(const std::string& message);
  void RecordWebViewCreateFailed(uint32_t code, int attempt, bool final);
  // The diagnostic is written in a task of its own.
  void RecordWebViewProcessFailed(const std::string& kind);
  void RecordWebViewWatch(bool installed);

  // Marks the reason of a quit that reached the shell with nothing recorded, then allows it.
  bool shouldQuit(std::string_view quitStack);
  // The window-message hook: close and end-session hints. Never consumes a message.
  void interceptExitMessages(uint32_t message, uint64_t wParam);
  // The shell's panic handler: records; a fatal panic records the exit and ends the process 1.
  void handleUIPanic(const platform::PanicReport& report);
  // The shell's error handler: records; a fatal one also records the exit.
  void handleWebShellError(const base::Error& err);
  // The shutdown hook.
  void recordShutdown();

  // Watches the window's web-view processes (once per window): on the first completed
  // navigation the process-failed handler is set on the interface thread; a dead render
  // process reloads the page in a task of its own.
  void watchWebViewProcess(platform::Shell& shell, const std::shared_ptr<platform::Window>& window);

  // Waits for the diagnostic writes and reloads under way.
  void Wait();

  // One diagnostic in the category "ui"; nothing without an App.
  void diag(const std::string& level, const std::string& event, nlohmann::json::object_t fields);
  const ProcessLog& Log() const { return log_; }

 private:
  std::string connection() const;

  std::shared_ptr<App> app_;
  ProcessLog log_;
  std::function<void(int)> exit_;
  ExitTracker tracker_;
  base::TaskGroup tasks_;
};

}  // namespace ormel::desktop
