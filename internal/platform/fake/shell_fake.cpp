/*
 * Imitates a desktop shell with one main window, a tray and a UI loop, recording what the program
 * asks of it. The shell and its window share a State block guarded by one mutex: window calls
 * store handlers and counters there, and shell methods such as UserClose, Focus and ProcessFailed
 * play the user or the system by running those handlers. Handlers are copied out and run after the
 * lock is released, so they may call back in. PostToLoop and RunLoop form the queue on which
 * posted work is executed.
 */
#include <condition_variable>
#include <deque>

#include "internal/platform/shell.h"

namespace ormel::platform {

struct FakeShell::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stop = false;
  std::vector<std::pair<std::string, base::Json>> emitted;
  std::optional<WindowOptions> created;
  int shows = 0, hides = 0, reloads = 0, processHandlers = 0;
  std::vector<std::function<bool()>> closing;
  bool closed = false, webViewHidden = false;
  uint32_t failCode = 0;
  int failAttempts = 0;
  std::vector<std::function<void()>> focus, navigation;
  // A single handler, replaced by each accepted registration, unlike the lists for closing, focus
  // and navigation, which grow.
  std::function<void(std::optional<int>)> processFailed;
  std::shared_ptr<FakeTray> tray;
};

// Shares the state but holds the shell by raw pointer, which Reload uses, so the shell must still
// exist when Reload is called.
class FakeShell::FakeWindow final : public Window {
 public:
  FakeWindow(FakeShell* shell, std::shared_ptr<State> st) : shell_(shell), st_(std::move(st)) {}
  void Show() override {
    std::lock_guard lk(st_->mu);
    ++st_->shows;
  }
  void Hide() override {
    std::lock_guard lk(st_->mu);
    ++st_->hides;
  }
  void OnClosing(std::function<bool()> fn) override {
    std::lock_guard lk(st_->mu);
    st_->closing.push_back(std::move(fn));
  }
  void Reload() override {
    {
      std::lock_guard lk(st_->mu);
      ++st_->reloads;
    }
    // Called after the lock is released, since NavigationCompleted takes it again. A reload thus
    // counts as completed at once.
    shell_->NavigationCompleted();
  }
  // Reports the size asked for in the window options, not a measured one.
  std::pair<int, int> Size() const override {
    std::lock_guard lk(st_->mu);
    return st_->created ? std::pair{st_->created->width, st_->created->height} : std::pair{0, 0};
  }
  void OnFocus(std::function<void()> fn) override {
    std::lock_guard lk(st_->mu);
    st_->focus.push_back(std::move(fn));
  }
  void OnNavigationCompleted(std::function<void()> fn) override {
    std::lock_guard lk(st_->mu);
    st_->navigation.push_back(std::move(fn));
  }
  bool SetProcessFailedHandler(std::function<void(std::optional<int>)> fn) override {
    std::lock_guard lk(st_->mu);
    // While the web view is hidden the handler is refused: nothing is stored or counted, and false
    // tells the caller so.
    if (st_->webViewHidden) return false;
    st_->processFailed = std::move(fn);
    ++st_->processHandlers;
    return true;
  }

 private:
  FakeShell* shell_;
  std::shared_ptr<State> st_;
};

FakeShell::FakeShell(ShellOptions opts) : Shell(std::move(opts)), st_(std::make_shared<State>()) {}

FakeShell::~FakeShell() = default;

// Allows one window per shell; CloseWindows does not clear the record, so a later call is still
// refused. The lock is dropped while the failure hook runs.
base::Result<std::shared_ptr<Window>> FakeShell::CreateWindow(const WindowOptions& opts) {
  uint32_t code = 0;
  int failing = 0;
  {
    std::lock_guard lk(st_->mu);
    if (st_->created) return base::Fail(base::errors::New("the main window exists already"));
    code = st_->failCode;
    failing = st_->failAttempts;
  }
  // Attempt 1 and three retries.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // With failAttempts at 2, the hook sees attempts 1 and 2 as not final and the window is then
    // created. With 4 or more it sees four attempts, the last one final, and the call fails
    // without recording a window, so it may be tried again.
    if (attempt > failing) break;
    bool final = attempt == 4;
    if (Options().createFailureHook) Options().createFailureHook(code, attempt, final);
    if (final) return base::Fail(base::errors::Errorf("create web view: code 0x{:08X}", code));
  }
  std::lock_guard lk(st_->mu);
  st_->created = opts;
  return std::shared_ptr<Window>(std::make_shared<FakeWindow>(this, st_));
}

std::vector<std::pair<std::string, base::Json>> FakeShell::Emitted() const {
  std::lock_guard lk(st_->mu);
  return st_->emitted;
}
std::optional<WindowOptions> FakeShell::Created() const {
  std::lock_guard lk(st_->mu);
  return st_->created;
}
int FakeShell::Shows() const {
  std::lock_guard lk(st_->mu);
  return st_->shows;
}
int FakeShell::Hides() const {
  std::lock_guard lk(st_->mu);
  return st_->hides;
}
// Returns true if a closing handler kept the window open; otherwise the close message is
// delivered.
bool FakeShell::UserClose() {
  std::vector<std::function<bool()>> fns;
  {
    std::lock_guard lk(st_->mu);
    fns = st_->closing;
  }
  bool kept = false;
  // fn() stands on the left so that each handler runs even after an earlier one has answered true;
  // the other way round, || would skip the rest.
  for (auto& fn : fns) kept = fn() || kept;
  if (!kept) DeliverMessage(kMessageClose, 0);
  return kept;
}
int FakeShell::Reloads() const {
  std::lock_guard lk(st_->mu);
  return st_->reloads;
}
bool FakeShell::WindowClosed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}
int FakeShell::ProcessHandlers() const {
  std::lock_guard lk(st_->mu);
  return st_->processHandlers;
}
// The setting is not used up by failing: each later CreateWindow goes through the same number of
// failed attempts until it is changed.
void FakeShell::FailCreate(uint32_t code, int attempts) {
  std::lock_guard lk(st_->mu);
  st_->failCode = code;
  st_->failAttempts = attempts;
}
void FakeShell::HideWebView() {
  std::lock_guard lk(st_->mu);
  st_->webViewHidden = true;
}

void FakeShell::Focus() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(st_->mu);
    fns = st_->focus;
  }
  for (auto& fn : fns) RunOnUIThread(fn);
}

void FakeShell::NavigationCompleted() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(st_->mu);
    fns = st_->navigation;
  }
  for (auto& fn : fns) RunOnUIThread(fn);
}

void FakeShell::ProcessFailed(std::optional<int> kind) {
  std::function<void(std::optional<int>)> fn;
  {
    std::lock_guard lk(st_->mu);
    fn = st_->processFailed;
  }
  // Runs directly on the calling thread, while Focus and NavigationCompleted pass their handlers
  // through RunOnUIThread.
  if (fn) fn(kind);
}

void FakeShell::PostToLoop(std::function<void()> fn) {
  // Notified under the lock: once it is released the poster touches nothing of a shell that
  // the loop's thread may already be ending.
  std::lock_guard lk(st_->mu);
  st_->queue.push_back(std::move(fn));
  st_->cv.notify_all();
}

// Returns only when a stop was requested and the queue is empty, so work queued before StopLoop,
// or posted by that work, still runs.
void FakeShell::RunLoop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [&] { return st_->stop || !st_->queue.empty(); });
      // The wait ends with an empty queue only if stop is set, so this is the exit.
      if (st_->queue.empty()) return;
      fn = std::move(st_->queue.front());
      st_->queue.pop_front();
    }
    // Run without the lock, so the function can itself post work or stop the loop.
    fn();
  }
}

// The flag is never reset: a RunLoop started afterwards drains the queue and returns instead of
// waiting.
void FakeShell::StopLoop() {
  {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
  }
  st_->cv.notify_all();
}

void FakeShell::EmitToPage(const std::string& name, const base::Json& data) {
  std::lock_guard lk(st_->mu);
  st_->emitted.emplace_back(name, data);
}

void FakeShell::CloseWindows() {
  std::lock_guard lk(st_->mu);
  st_->closed = true;
}

}  // namespace ormel::platform

namespace ormel::platform {

// Each call makes a new tray, and TrayOf returns the latest one, or null before the first.
base::Result<std::shared_ptr<Tray>> FakeShell::NewTray() {
  auto t = std::make_shared<FakeTray>();
  std::lock_guard lk(st_->mu);
  st_->tray = t;
  return std::shared_ptr<Tray>(t);
}

std::shared_ptr<FakeTray> FakeShell::TrayOf() const {
  std::lock_guard lk(st_->mu);
  return st_->tray;
}

}  // namespace ormel::platform
