/*
 * Runs the life of a window shell whose loop and page come from a derived class. Work reaches the
 * interface thread through PostToLoop; bound calls run as tasks in calls_ and normally post their
 * result back to that loop. Quit posts a request, shutdown sets quitting_ and stops the loop, and
 * Run then joins the calls and returns. mu_ guards the listeners, cancel functions, tray and quit
 * state, while a process-wide terminate handler reports exceptions escaping functions the program
 * asked for.
 */
#include "internal/platform/shell.h"

#include <exception>
#include <functional>
#include <thread>

#include "internal/platform/stack_trace.h"

namespace ormel::platform {

const base::Error ErrShellFatal = base::errors::New("webshell fatal error");

namespace {

// The low bit is forced to 1, so no key is 0 and Run can store 0 to say that no thread is the
// interface thread. A hash of 6 gives 7.
uint64_t threadKey() { return std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1; }

// The shell whose interface thread runs a function the program asked for; the terminate
// handler reports an exception escaping it while the throwing frames are still on the stack.
thread_local const Shell* tlsUICallShell = nullptr;
std::terminate_handler previousTerminate = nullptr;
std::mutex panicMu;
std::function<void(const PanicReport&)> panicTarget;  // guarded by panicMu

std::string exceptionText(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return {};
}

std::string shortOf(const std::string& full) {
  // The header and the eight innermost frames.
  size_t pos = 0;
  // 17 newlines are one header line plus two lines for each of 8 frames. A text with fewer is
  // returned whole.
  for (int lines = 0; lines < 17 && pos != std::string::npos; ++lines) {
    pos = full.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  return pos == std::string::npos ? full : full.substr(0, pos);
}

[[noreturn]] void onTerminate() {
  if (tlsUICallShell != nullptr) {
    // Cleared first, so a second terminate raised while the report is made goes straight to the
    // previous handler.
    tlsUICallShell = nullptr;
    std::function<void(const PanicReport&)> target;
    {
      std::lock_guard lk(panicMu);
      target = panicTarget;
    }
    if (target) {
      PanicReport r;
      r.error = exceptionText(std::current_exception());
      r.fullStack = CaptureStack(1);
      r.shortStack = shortOf(r.fullStack);
      r.onUIThread = true;
      target(r);
    }
  }
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

// An exception escaping fn ends the program through std::terminate before the stack unwinds,
// so the report shows where it was thrown.
void runNoexcept(const std::function<void()>& fn) noexcept { fn(); }

}  // namespace

Shell::Shell(ShellOptions opts) : opts_(std::move(opts)) {
  // The thread that makes the shell is its interface thread until Run adopts the caller's.
  uiThread_.store(threadKey());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  appCtx_ = ctx;
  appCancel_ = cancel;
  std::lock_guard lk(panicMu);
  panicTarget = opts_.panicHandler;
  // Installed only while no previous handler is stored: a second set_terminate would return
  // onTerminate, which would then call itself without end.
  if (previousTerminate == nullptr) previousTerminate = std::set_terminate(onTerminate);
}

Shell::~Shell() {
  appCancel_();
  calls_.Close();
  calls_.Wait();
  std::lock_guard lk(panicMu);
  if (previousTerminate != nullptr) {
    std::set_terminate(previousTerminate);
    previousTerminate = nullptr;
  }
  panicTarget = nullptr;
}

bool Shell::OnUIThread() const { return uiThread_.load() == threadKey(); }

bool Shell::Quitting() const {
  std::lock_guard lk(mu_);
  return quitting_;
}

base::Error Shell::Run() {
  uiThread_.store(threadKey());
  RunLoop();
  calls_.Close();
  calls_.Wait();
  std::lock_guard lk(mu_);
  // From here InvokeOnUIThread returns without running its function, and key 0 matches no thread.
  loopDone_ = true;
  uiThread_.store(0);
  return runError_;
}

void Shell::failRun(base::Error err) {
  {
    std::lock_guard lk(mu_);
    // The first end wins: an error that comes after a quit has begun is dropped.
    if (quitting_) return;
    quitting_ = true;
    runError_ = std::move(err);
  }
  appCancel_();
  CloseWindows();
  calls_.Close();
  StopLoop();
}

void Shell::runGuarded(const std::function<void()>& fn, bool programRequest) {
  if (programRequest) {
    // A program request may run another at once on this thread, so the outer marker is put back
    // afterwards.
    const Shell* outer = tlsUICallShell;
    tlsUICallShell = this;
    runNoexcept(fn);
    tlsUICallShell = outer;
    return;
  }
  try {
    fn();
  } catch (const std::exception& e) {
    if (opts_.panicHandler) {
      PanicReport r{e.what(), {}, CaptureStack(), false};
      r.shortStack = shortOf(r.fullStack);
      opts_.panicHandler(r);
    }
  }
}

void Shell::RunOnUIThread(std::function<void()> fn) {
  if (OnUIThread()) {
    runGuarded(fn, true);
    return;
  }
  PostToLoop([this, fn = std::move(fn)] { runGuarded(fn, true); });
}

void Shell::InvokeOnUIThread(std::function<void()> fn) {
  if (OnUIThread()) {
    runGuarded(fn, true);
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (loopDone_) return;
  }
  // The loop may stop before it runs the function (the application's context ends first); a
  // function given up on then never runs, since it may refer to the caller's stack.
  struct Handoff {
    std::mutex mu;
    bool abandoned = false;
    base::Signal done;
  };
  auto h = std::make_shared<Handoff>();
  PostToLoop([this, fn = std::move(fn), h] {
    // The lock is held while fn runs. A caller that gives up must take it too, so it either stops
    // fn before it starts or waits until fn has finished with the caller's stack.
    std::lock_guard lk(h->mu);
    if (h->abandoned) return;
    runGuarded(fn, true);
    h->done.Fire();
  });
  if (base::Signal::WaitAny({h->done, appCtx_.Done()}) == 0) return;
  std::lock_guard lk(h->mu);
  h->abandoned = true;
}

void Shell::Quit() {
  // Taken here because inside the posted function the stack would be the loop's, not the caller's.
  std::string stack = CaptureStack();
  PostToLoop([this, stack = std::move(stack)] {
    {
      std::lock_guard lk(mu_);
      if (quitting_) return;
    }
    // Stays true when there is no check, and also when the check throws a std::exception, so a
    // failing check does not block the quit.
    bool allow = true;
    if (opts_.shouldQuit) runGuarded([&] { allow = opts_.shouldQuit(stack); }, false);
    if (allow) shutdown();
  });
}

base::Result<std::shared_ptr<Tray>> Shell::NewTray() {
  return base::Fail(base::errors::New("this shell has no tray"));
}

base::Result<std::shared_ptr<Tray>> Shell::CreateTray() {
  {
    std::lock_guard lk(mu_);
    if (tray_) return base::Fail(base::errors::New("the tray exists already"));
  }
  auto t = NewTray();
  if (!t) return t;
  std::lock_guard lk(mu_);
  tray_ = *t;
  return t;
}

void Shell::shutdown() {
  std::map<uint64_t, base::CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    // Tested again, because the should-quit check ran without the lock and failRun may have ended
    // the shell meanwhile.
    if (quitting_) return;
    quitting_ = true;
    cancels.swap(callCancels_);
  }
  appCancel_();
  for (auto& [key, cancel] : cancels) cancel();
  // Each hook is guarded on its own, so a std::exception in one does not keep the rest from
  // running.
  for (const auto& hook : opts_.shutdownHooks) runGuarded(hook, false);
  CloseWindows();
  std::shared_ptr<Tray> tray;
  {
    std::lock_guard lk(mu_);
    tray = tray_;
  }
  if (tray) runGuarded([&] { tray->Remove(); }, false);
  // New calls are refused from here; those still running are joined by Run once the loop has
  // ended.
  calls_.Close();
  StopLoop();
}

void Shell::Emit(std::string_view name, const base::Json& data) {
  std::string n(name);
  // An event sent from the interface thread goes out at once, ahead of events still queued by
  // other threads.
  if (OnUIThread()) {
    EmitToPage(n, data);
    return;
  }
  PostToLoop([this, n, data] { EmitToPage(n, data); });
}

void Shell::On(std::string name, EventListener fn) {
  std::lock_guard lk(mu_);
  listeners_[std::move(name)].push_back(std::move(fn));
}

void Shell::DispatchPageEvent(const std::string& name, const base::Json& data) {
  std::vector<EventListener> fns;
  {
    std::lock_guard lk(mu_);
    auto it = listeners_.find(name);
    // A copy, so a listener may call On; one it adds hears the next event, not this one.
    if (it != listeners_.end()) fns = it->second;
  }
  for (const auto& fn : fns) runGuarded([&] { fn(data); }, false);
}

void Shell::StartCall(uint64_t key, uint32_t id, std::string argsJson,
                      std::function<void(base::Result<std::string>)> done) {
  auto [ctx, cancel] = base::WithCancel(appCtx_);
  auto deliver = [this, done](base::Result<std::string> r) {
    {
      // Posted under the lock: once quitting is set nothing more reaches the loop, and what
      // reached it before is still drained.
      std::lock_guard lk(mu_);
      if (!loopDone_ && !quitting_) {
        PostToLoop([done, r]() mutable { done(std::move(r)); });
        return;
      }
    }
    done(std::move(r));
  };
  {
    std::lock_guard lk(mu_);
    if (quitting_) {
      cancel();
      done(base::Fail(base::errors::New("the shell is shutting down")));
      return;
    }
    // Stored before the task starts, since a quick task would otherwise erase its key first and
    // leave a stale entry. Running calls need distinct keys, as a repeated one replaces the
    // earlier cancel function.
    if (key != 0) callCancels_[key] = cancel;
  }
  bool started = calls_.Go([this, key, id, ctx, cancel, args = std::move(argsJson), deliver] {
    base::Result<std::string> r = base::Fail(base::errors::New("bound call failed"));
    try {
      if (opts_.call) {
        r = opts_.call(ctx, id, args);
      } else {
        r = base::Fail(base::errors::New("no bound object"));
      }
    } catch (const std::exception& e) {
      if (opts_.panicHandler) {
        PanicReport rep{e.what(), {}, CaptureStack(), false};
        rep.shortStack = shortOf(rep.fullStack);
        opts_.panicHandler(rep);
      }
      r = base::Fail(base::errors::New("bound call failed"));
    }
    {
      std::lock_guard lk(mu_);
      if (key != 0) callCancels_.erase(key);
    }
    cancel();
    deliver(std::move(r));
  });
  // calls_ may be closed between the check above and Go. The task then never runs, so its entry is
  // removed and done is called on this thread.
  if (!started) {
    cancel();
    {
      std::lock_guard lk(mu_);
      if (key != 0) callCancels_.erase(key);
    }
    done(base::Fail(base::errors::New("the shell is shutting down")));
  }
}

void Shell::CancelCall(uint64_t key) {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = callCancels_.find(key);
    // The call has finished, was cancelled before, or never had this key.
    if (it == callCancels_.end()) return;
    cancel = it->second;
    callCancels_.erase(it);
  }
  cancel();
}

base::Error Shell::OpenURLFromPage(std::string_view url) {
  if (opts_.checkURL) {
    if (auto err = opts_.checkURL(url)) return err;
  }
  if (!opts_.openURL) return base::errors::New("no opener");
  return opts_.openURL(url);
}

void Shell::DeliverMessage(uint32_t message, uint64_t wParam) {
  if (opts_.messageHook) runGuarded([&] { opts_.messageHook(message, wParam); }, false);
  // An end-session message with wParam 0 says the session goes on: (0x0016, 0) reaches only the
  // hook, (0x0016, 1) also quits. A close followed by a destroy starts at most one shutdown, as
  // quitting_ stops the second.
  if (message == kMessageClose || message == kMessageDestroy || (message == kMessageEndSession && wParam != 0)) {
    Quit();
  }
}

void Shell::ReportError(const base::Error& err) {
  if (opts_.errorHandler) runGuarded([&] { opts_.errorHandler(err); }, false);
}

}  // namespace ormel::platform
