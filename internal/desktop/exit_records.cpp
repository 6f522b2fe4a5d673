/*
 * Records why the app ends and what went wrong in its UI, in a process log and in the App's
 * diagnostics store. Window messages leave a hint in the tracker, while panics, fatal shell errors
 * and unexplained quits mark a reason; the first mark holds. Shutdown then reads the tracker and
 * writes the exit record. Stack text is cut down to short dotted function names on the way. Some
 * web view records are written from background tasks, which the destructor waits for.
 */
#include "internal/desktop/exit_records.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/logging/diagnostic_store.h"

namespace ormel::desktop {

ProcessLog StderrProcessLog() {
  return [](const std::string& line) { fmt::print(stderr, "{}\n", line); };
}

// The first non-empty reason wins together with its site, so a later consequence of the same exit
// cannot replace its cause.
void ExitTracker::mark(std::string reason, std::string site) {
  std::lock_guard lk(mu_);
  if (!reason_.empty()) return;
  reason_ = std::move(reason);
  site_ = std::move(site);
}

// Kept apart from the reason: a newer hint replaces the older one, and neither blocks a later
// mark.
void ExitTracker::markHint(std::string hint) {
  std::lock_guard lk(mu_);
  hint_ = std::move(hint);
}

// Without a mark the reason is the hint and may be empty, so callers put "quit_unknown" in its
// place.
ExitTracker::Current ExitTracker::current() const {
  std::lock_guard lk(mu_);
  if (!reason_.empty()) return {reason_, site_, true};
  return {hint_, "wndproc", false};
}

namespace {

bool isRuntimeFrame(std::string_view name) {
  static constexpr std::array<std::string_view, 17> prefixes = {
      "std::", "__cxa", "__gxx", "__gnu_cxx::", "_Unwind", "__libc", "__GI_", "start_thread", "clone", "_start",
      "??", "__asan", "__sanitizer", "__interceptor", "ormel::platform::CaptureStack",
      "ormel::platform::(anonymous namespace)::", "abi::"};
  for (auto p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool isThreadHeader(std::string_view line) { return line.starts_with("thread ") && line.ends_with(":"); }

// From a name that ends with its parameter list, everything from the parenthesis that opens it.
std::string withoutParameters(std::string_view line) {
  // Index 0 is left out here and in the loop, so a name that opens with a parenthesis is never cut
  // to nothing. A name ending in "const" is returned whole.
  if (line.size() < 2 || line.back() != ')' || line.find('(', 1) == std::string_view::npos) {
    return std::string(line);
  }
  int depth = 0;
  // Counting from the end finds the partner of the last parenthesis: "run(void (*)(int))" goes 1,
  // 2, 1, 2, 1, 0 and leaves "run".
  for (size_t i = line.size(); i-- > 1;) {
    if (line[i] == ')') ++depth;
    if (line[i] == '(' && --depth == 0) return std::string(line.substr(0, i));
  }
  // Unbalanced text falls back to the last opening parenthesis.
  return std::string(line.substr(0, line.rfind('(')));
}

// Scopes joined by "." as in "ormel.desktop.App.Quit": the diagnostics log's redaction takes
// any "x::y" for an IPv6 address.
std::string dotted(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back('.');
      ++i;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

// The views point into s, which must outlive them. Empty text gives one empty line, and a trailing
// newline gives an empty last one.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> PanicFrames(std::string_view trace, size_t limit) {
  auto lines = splitLines(trace);
  size_t from = 0;
  // The last throw in the trace counts, so frames up to and including it are dropped; without one,
  // reading starts at the first line.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("__cxa_throw")) from = i + 1;
  }
  std::vector<std::string> out;
  for (size_t i = from; i < lines.size() && out.size() < limit; ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '\t' || isThreadHeader(line)) continue;
    std::string name = withoutParameters(line);
    // The prefixes contain "::", so this test has to come before dotted replaces it.
    if (isRuntimeFrame(name)) continue;
    out.push_back(dotted(name));
  }
  return out;
}

// Splits the dump into blank-line separated blocks and returns the callers from the first block
// holding the quit frame. Frames A, quit, B, C give B, C; no quit frame gives an empty list.
std::vector<std::string> QuitCallers(std::string_view dump, size_t limit) {
  std::vector<std::string> blocks;
  std::string cur;
  for (auto line : splitLines(dump)) {
    if (line.empty() || line == "\r") {
      if (!cur.empty()) blocks.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.append(line);
    cur.push_back('\n');
  }
  if (!cur.empty()) blocks.push_back(std::move(cur));
  for (const auto& b : blocks) {
    auto frames = PanicFrames(b, 64);
    for (size_t i = 0; i < frames.size(); ++i) {
      // Compared with names already dotted and without parameters, so kShellQuitFrame must have
      // that form.
      if (!frames[i].ends_with(kShellQuitFrame)) continue;
      std::vector<std::string> out;
      for (size_t j = i + 1; j < frames.size() && out.size() < limit; ++j) out.push_back(frames[j]);
      return out;
    }
  }
  return {};
}

// The limit counts bytes before the ellipsis, which comes on top. The cut moves back to the start
// of a UTF-8 character: "abcéf" at limit 4 becomes "abc…".
std::string truncateDiagnostic(std::string_view text, size_t limit) {
  std::string s = base::TrimSpace(text);
  if (s.size() <= limit) return s;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "…";
}

// The number indexes the table, so the order of the words must not change: 1 gives
// "render_process_exited", 10 gives "other".
std::string webViewProcessKind(std::optional<int> kind) {
  static constexpr std::array<std::string_view, 10> kinds = {
      "browser_process_exited",        "render_process_exited",       "render_process_unresponsive",
      "frame_render_process_exited",   "utility_process_exited",      "sandbox_helper_process_exited",
      "gpu_process_exited",            "ppapi_plugin_process_exited", "ppapi_broker_process_exited",
      "unknown_process_exited"};
  if (!kind) return "unreadable";
  if (*kind < 0 || *kind >= static_cast<int>(kinds.size())) return "other";
  return std::string(kinds[static_cast<size_t>(*kind)]);
}

// A transition is asked for first, since it outranks whatever connection is current. Auto-select
// without a node still counts as active.
std::string App::exitConnectionContext() const {
  if (seams_.tunnelTransition && seams_.tunnelTransition()) return "transition";
  // The connection core's lock is taken only by the live connection's seam, which never waits.
  CurrentConnectionOutput c = GetCurrentConnection();
  return c.NodeID.empty() && !c.AutoSelect ? "idle" : "active";
}

// An empty log or exit function is replaced here, so the other methods call both without a check.
// The default exit skips static destructors and atexit handlers.
ExitRecords::ExitRecords(std::shared_ptr<App> app, ProcessLog log, std::function<void(int)> exitFn)
    : app_(std::move(app)), log_(std::move(log)), exit_(std::move(exitFn)) {
  if (!log_) log_ = [](const std::string&) {};
  if (!exit_) exit_ = [](int code) { std::_Exit(code); };
}

// Background tasks capture this, so they must end before the members go.
ExitRecords::~ExitRecords() { Wait(); }

void ExitRecords::Wait() {
  tasks_.Close();
  tasks_.Wait();
}

std::string ExitRecords::connection() const { return app_ ? app_->exitConnectionContext() : "unknown"; }

// Without an App the process log is the only record. A failed write is reported there and not
// retried.
void ExitRecords::diag(const std::string& level, const std::string& event, nlohmann::json::object_t fields) {
  if (!app_) return;
  logging::Record r;
  r.Level = level;
  r.Cat = "ui";
  r.Event = event;
  r.Fields = std::move(fields);
  if (auto err = app_->Diagnostics().Record(r)) log_(fmt::format("diagnostic {} not written: {}", event, err.Message()));
}

void ExitRecords::RecordAppExit(const std::string& reason, const std::string& site) {
  std::string conn = connection();
  log_(fmt::format("app exit: reason={} site={} connection={}", reason, site, conn));
  diag("warn", "app_exit", {{"reason", reason}, {"site", truncateDiagnostic(site, 400)}, {"connection", conn}});
}

// The process log gets the full stack; the store gets 200 bytes of message and at most 12 frames.
void ExitRecords::RecordUIPanic(const std::string& message, const std::string& stack, bool recovered) {
  std::string conn = connection();
  log_(fmt::format("ui panic (recovered={}): {}\n{}", recovered, message, stack));
  diag("error", "ui_panic",
       {{"error", truncateDiagnostic(message, 200)},
        {"frames", PanicFrames(stack, 12)},
        {"recovered", recovered},
        {"connection", conn}});
}

void ExitRecords::RecordWebShellError(const std::string& message) {
  std::string conn = connection();
  log_(fmt::format("webshell error: {}", message));
  diag("error", "webshell_error", {{"error", truncateDiagnostic(message, 200)}, {"connection", conn}});
}

// Earlier attempts leave just the failure record; the final one also records the app's exit.
void ExitRecords::RecordWebViewCreateFailed(uint32_t code, int attempt, bool final) {
  std::string hresult = fmt::format("0x{:08X}", code);
  log_(fmt::format("webview2 controller create failed: hresult={} attempt={} final={}", hresult, attempt, final));
  diag("error", "webview_create_failed", {{"hresult", hresult}, {"attempt", attempt}, {"final", final}});
  if (final) RecordAppExit("webview_create_failed", "edge.CreateCoreWebView2ControllerCompleted");
}

void ExitRecords::RecordWebViewProcessFailed(const std::string& kind) {
  log_(fmt::format("webview2 process failed: kind={}", kind));
  if (!app_) return;
  // Must agree with the reload condition in watchWebViewProcess, or the record would misreport the
  // reload.
  bool reload = kind == "render_process_exited";
  tasks_.Go([this, kind, reload] { diag("error", "webview_process_failed", {{"kind", kind}, {"reload", reload}}); });
}

void ExitRecords::RecordWebViewWatch(bool installed) {
  if (!installed) log_("webview2 process watch unavailable");
  if (!app_) return;
  tasks_.Go([this, installed] { diag("info", "webview_watch", {{"installed", installed}}); });
}

// Never refuses the quit; it only makes sure a reason is marked before recordShutdown reads it.
// With the hint "wm_close", that becomes the reason and up to six callers the site.
bool ExitRecords::shouldQuit(std::string_view quitStack) {
  auto cur = tracker_.current();
  if (!cur.set) {
    // Only the asking thread's stack is at hand; a dump of every thread would cost a signal
    // round to each of them for the same caller frames.
    std::string dump(quitStack.substr(0, std::min<size_t>(quitStack.size(), 1 << 20)));
    log_("quit requested without a registered reason\n" + dump);
    tracker_.mark(cur.reason.empty() ? "quit_unknown" : cur.reason, base::Join(QuitCallers(dump, 6), " < "));
  }
  return true;
}

void ExitRecords::interceptExitMessages(uint32_t message, uint64_t wParam) {
  if (message == platform::kMessageClose) tracker_.markHint("wm_close");
  // A zero wParam means the session is not ending after all, so it leaves no hint.
  if (message == platform::kMessageEndSession && wParam != 0) tracker_.markHint("system_end_session");
}

// A panic on the UI thread is fatal, any other counts as recovered. Both records are written
// before exit_, because the default ends the process at once.
void ExitRecords::handleUIPanic(const platform::PanicReport& report) {
  std::string message = report.error.empty() ? "panic" : report.error;
  std::string stack = report.fullStack.empty() ? report.shortStack : report.fullStack;
  bool fatal = report.onUIThread;
  RecordUIPanic(message, stack, !fatal);
  if (!fatal) return;
  tracker_.mark("ui_panic", base::Join(PanicFrames(stack, 6), " < "));
  // Read back because an earlier mark may have kept its place.
  auto cur = tracker_.current();
  RecordAppExit(cur.reason, cur.site);
  exit_(1);
}

void ExitRecords::handleWebShellError(const base::Error& err) {
  if (!err) return;
  if (base::errors::Is(err, platform::ErrShellFatal)) {
    // The text of the error inside the fatal kind, when it wraps one.
    std::string message = "fatal";
    // Takes the first cause other than the fatal kind itself; with none the message stays "fatal".
    for (const auto& cause : err.Unwrap()) {
      if (cause && cause != platform::ErrShellFatal) {
        message = cause.Message();
        break;
      }
    }
    RecordWebShellError(message);
    tracker_.mark("webshell_fatal", "");
    auto cur = tracker_.current();
    RecordAppExit(cur.reason, cur.site);
    return;
  }
  RecordWebShellError(err.Message());
}

void ExitRecords::recordShutdown() {
  auto cur = tracker_.current();
  RecordAppExit(cur.reason.empty() ? "quit_unknown" : cur.reason, cur.site);
}

// The callbacks hold this and the shell by reference, so both must outlive them. The window is
// held weakly, so its own handlers do not keep it alive.
void ExitRecords::watchWebViewProcess(platform::Shell& shell, const std::shared_ptr<platform::Window>& window) {
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<platform::Window> weak = window;
  window->OnNavigationCompleted([this, &shell, once, weak] {
    // Navigation can complete many times, but the handler is installed on the first.
    std::call_once(*once, [&] {
      shell.InvokeOnUIThread([&] {
        auto w = weak.lock();
        bool installed = w && w->SetProcessFailedHandler([this, weak](std::optional<int> kind) {
          std::string k = webViewProcessKind(kind);
          RecordWebViewProcessFailed(k);
          // An unresponsive render process is recorded but not reloaded.
          if (k != "render_process_exited") return;
          tasks_.Go([weak] {
            if (auto win = weak.lock()) win->Reload();
          });
        });
        RecordWebViewWatch(installed);
      });
    });
  });
}

}  // namespace ormel::desktop
