#pragma once
// The desktop program's window shell: one main window that renders the web front end, the bridge
// between the page and the program's bound operations, events both ways, the quit sequence and
// the reports of trouble in the web view.
//
// Windows: a web-view window shell on the Edge WebView2 runtime.
//
// Linux forms: the GTK 3 + WebKitGTK window (internal/platform/gtk, a library of its own) and
// the loopback `TestShell` (tools/testshell) that serves the same page and bridge over HTTP.
// Fake form (FakeShell, below): no page at all; a test drives the calls, events, window events
// and failures by hand and reads what the program emitted.
//
// What every form shares lives in this base class: the call runner (each bound call in a task
// of its own, off the interface thread, with a context that ends when the page cancels the
// call or the shell stops; counted and joined at shutdown), the listeners of the page's
// events, the interface-thread queue with its panic report, and the quit sequence (should-quit
// check, then: cancel the application's context, the shutdown hooks, close the window, join
// the calls, return from Run). No form logs a call's arguments or results.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/platform/tray.h"

namespace ormel::platform {

// The fatal-error kind of the shell: an error that is, or wraps, it ends the program.
extern const base::Error ErrShellFatal;

// An exception escaped a function the shell ran. `onUIThread` is set when that function was
// one the program asked the shell to run on its interface thread (the fatal case).
struct PanicReport {
  std::string error;       // the exception's text; empty when it had none
  std::string shortStack;  // the innermost frames only
  std::string fullStack;   // every frame of the thread (stack_trace.h's text form)
  bool onUIThread = false;
};

// The failure kinds of the web view's processes, by the number WebView2 uses (0 to 9).
inline constexpr int kProcessBrowserExited = 0;
inline constexpr int kProcessRenderExited = 1;
inline constexpr int kProcessRenderUnresponsive = 2;

// A message to the application's own window (WM_CLOSE, WM_ENDSESSION), as the Linux forms
// translate their session and close requests.
inline constexpr uint32_t kMessageClose = 0x0010;       // WM_CLOSE
inline constexpr uint32_t kMessageEndSession = 0x0016;  // WM_ENDSESSION
inline constexpr uint32_t kMessageDestroy = 0x0002;     // WM_DESTROY

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
  std::string startURL = "/";
  Rgba background;
};

// A bound call: the page's operation identifier and its JSON argument list (text). The result
// is JSON text; a failure's text is what the page's promise is rejected with.
using BoundCall =
    std::function<base::Result<std::string>(const base::Context& ctx, uint32_t id, std::string_view argsJson)>;

// A handler of a named event from the page; data is null when the event carries none.
using EventListener = std::function<void(const base::Json& data)>;

// The main window.
class Window {
 public:
  virtual ~Window() = default;
  // Shows, raises and focuses the window. Any thread.
  virtual void Show() = 0;
  // Loads the start page again. Any thread.
  virtual void Reload() = 0;
  // Hides the window; Show brings it back. Any thread.
  virtual void Hide() {}
  // Consulted when the user closes the window (interface thread): a handler that answers true
  // keeps the window (it hid it). Otherwise the close is a close message to the application.
  virtual void OnClosing(std::function<bool()> fn) { (void)fn; }
  // The window's size in pixels as the window system reports it.
  virtual std::pair<int, int> Size() const = 0;
  // Handlers run on the interface thread. Each may be set more than once; all run.
  virtual void OnFocus(std::function<void()> fn) = 0;
  virtual void OnNavigationCompleted(std::function<void()> fn) = 0;
  // Sets the web view's process-failed handler; its argument is the kind number, or empty when
  // the failure's kind cannot be read. Interface thread only. False when the web view cannot be
  // reached (the watch is unavailable).
  virtual bool SetProcessFailedHandler(std::function<void(std::optional<int> kind)> fn) = 0;
};

// One file of the page.
struct Asset {
  std::string_view body;
  std::string_view mime;
};
// The page's file of a request path (query and fragment already cut); empty for none.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

struct ShellOptions {
  std::string name;
  std::string description;
  // The page's files ("/" answers index.html).
  AssetLookup assets;
  // Where the window forms keep the page's local storage; empty: not kept.
  std::string storageDir;
  BoundCall call;
  // Checks an address the page asks to open; nil lets the shell's opener start it.
  std::function<base::Error(std::string_view url)> checkURL;
  std::function<base::Error(std::string_view url)> openURL;
  std::function<void(const PanicReport&)> panicHandler;
  std::function<void(const base::Error&)> errorHandler;
  // Consulted by every quit with the stack text of the thread that asked (stack_trace.h).
  // True allows the quit now.
  std::function<bool(std::string_view quitStack)> shouldQuit;
  std::vector<std::function<void()>> shutdownHooks;
  // Sees every message of the application window first; never consumes one.
  std::function<void(uint32_t message, uint64_t wParam)> messageHook;
  // Called after every failed attempt to create the web view (our code, 1-based attempt, final).
  std::function<void(uint32_t code, int attempt, bool final)> createFailureHook;
};

class Shell {
 public:
  explicit Shell(ShellOptions opts);
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the one main window. A second call fails.
  virtual base::Result<std::shared_ptr<Window>> CreateWindow(const WindowOptions& opts) = 0;
  // Creates the notification-area icon (once; a second call fails). The shutdown sequence
  // removes it after closing the window.
  base::Result<std::shared_ptr<Tray>> CreateTray();
  // Runs the event loop until a quit is allowed and the shutdown sequence is done. An error when
  // the shell could not go on (the page never loaded); the shutdown hooks did not run then.
  base::Error Run();

  // Asks to quit: captures the caller's stack, consults the should-quit check and, when it
  // allows, starts the shutdown sequence on the interface thread. Any thread.
  void Quit();

  // Sends a named event to the page; null data for none. Delivered on the interface thread.
  void Emit(std::string_view name, const base::Json& data = nullptr);
  // Listens to a named event from the page, without a limit on the number of calls.
  void On(std::string name, EventListener fn);

  // Runs fn on the interface thread: post, or wait for it. An exception escaping fn is a fatal
  // panic report. A call from the interface thread itself runs fn at once.
  void RunOnUIThread(std::function<void()> fn);
  void InvokeOnUIThread(std::function<void()> fn);
  bool OnUIThread() const;

  // Cancelled when the shutdown sequence starts.
  const base::Context& AppContext() const { return appCtx_; }
  // Bound calls running now.
  size_t RunningCalls() const { return calls_.Running(); }
  bool Quitting() const;

  // The form's page side: a call from the page. `done` gets the result on the interface thread.
  // A zero key is a call that cannot be cancelled; otherwise CancelCall(key) ends its context.
  void StartCall(uint64_t key, uint32_t id, std::string argsJson,
                 std::function<void(base::Result<std::string>)> done);
  void CancelCall(uint64_t key);
  // An event from the page.
  void DispatchPageEvent(const std::string& name, const base::Json& data);
  // An open-URL request from the page: checked, then opened.
  base::Error OpenURLFromPage(std::string_view url);
  // A message to the application window: the hook, then a quit for close, end-session
  // (non-zero wParam) and destroy.
  void DeliverMessage(uint32_t message, uint64_t wParam);
  // A failure of the shell itself.
  void ReportError(const base::Error& err);

 protected:
  const ShellOptions& Options() const { return opts_; }
  // The form's loop: post fn to the interface thread; run until StopLoop; stop.
  virtual void PostToLoop(std::function<void()> fn) = 0;
  virtual void RunLoop() = 0;
  virtual void StopLoop() = 0;
  // Sends an event to the page (interface thread).
  virtual void EmitToPage(const std::string& name, const base::Json& data) = 0;
  // Closes the window (interface thread, shutdown).
  virtual void CloseWindows() = 0;
  // The form's tray; forms without one fail.
  virtual base::Result<std::shared_ptr<Tray>> NewTray();
  // Runs fn on the interface thread with the panic report of an escaping exception.
  void runGuarded(const std::function<void()>& fn, bool programRequest);
  // Ends the loop at once with err, without the shutdown sequence (the shell cannot go on).
  void failRun(base::Error err);

 private:
  void shutdown();

  ShellOptions opts_;
  base::Context appCtx_;
  base::CancelFunc appCancel_;
  base::TaskGroup calls_;
  std::atomic<uint64_t> uiThread_{0};

  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, std::vector<EventListener>> listeners_;
  std::map<uint64_t, base::CancelFunc> callCancels_;
  bool quitting_ = false;
  bool loopDone_ = false;
  std::shared_ptr<Tray> tray_;
  base::Error runError_;
};

// In-memory form for tests. Run drives a queue on the calling thread; a test feeds the page's
// side through the base class's page operations (StartCall, DispatchPageEvent, ...) and the
// window events below, and reads what the program sent.
class FakeShell final : public Shell {
 public:
  class FakeWindow;
  explicit FakeShell(ShellOptions opts);
  ~FakeShell() override;

  base::Result<std::shared_ptr<Window>> CreateWindow(const WindowOptions& opts) override;

  // The events emitted to the page, oldest first (name, data).
  std::vector<std::pair<std::string, base::Json>> Emitted() const;
  // The window's record: created with what, shown how often, reloaded how often.
  std::optional<WindowOptions> Created() const;
  int Shows() const;
  int Hides() const;
  int Reloads() const;
  // The user closes the window: the closing handlers, then, unless one kept the window, a
  // close message. True when the window was kept.
  bool UserClose();
  bool WindowClosed() const;
  // Window events, delivered on the interface thread.
  void Focus();
  void NavigationCompleted();
  void ProcessFailed(std::optional<int> kind);
  // The next CreateWindow fails this many attempts with code first (retries: 1, 2, 5 s; a fake
  // waits for none), then succeeds unless all four failed.
  void FailCreate(uint32_t code, int attempts);
  // The web view is unreachable: SetProcessFailedHandler answers false.
  void HideWebView();
  // How many process-failed handlers were set.
  int ProcessHandlers() const;
  // The tray CreateTray made; null before.
  std::shared_ptr<FakeTray> TrayOf() const;

 protected:
  void PostToLoop(std::function<void()> fn) override;
  void RunLoop() override;
  void StopLoop() override;
  void EmitToPage(const std::string& name, const base::Json& data) override;
  void CloseWindows() override;
  base::Result<std::shared_ptr<Tray>> NewTray() override;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace ormel::platform
