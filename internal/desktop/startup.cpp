/*
 * Runs the desktop program from command line to exit code. RunDesktop first settles which process
 * is the running instance, then builds the App, the shell, the window and the tray, and blocks in
 * the event loop. Deep links from its own arguments and from later starts go through
 * handleDeepLinkArgs to one receiver. Later starts arrive through a callback that waits for the
 * ready signal, and reach the window through the mutex-guarded MainWindowCell. Declaration order
 * matters, because hooks and callbacks hold references to locals of RunDesktop.
 */
#include "internal/desktop/startup.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/external_url.h"
#include "internal/desktop/tray.h"
#include "internal/platform/exit_signals.h"

namespace ormel::desktop {

namespace {

class AppReceiver final : public DeepLinkReceiver {
 public:
  explicit AppReceiver(std::shared_ptr<App> app) : app_(std::move(app)) {}
  base::Result<DeepLinkOutput> HandleDeepLink(const base::Context&, std::string_view link) override {
    return app_->HandleDeepLink(link);
  }

 private:
  std::shared_ptr<App> app_;
};

}  // namespace

std::shared_ptr<DeepLinkReceiver> AppDeepLinks(std::shared_ptr<App> app) {
  return std::make_shared<AppReceiver>(std::move(app));
}

bool hasAcceptanceControlFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // The whole argument must match, so "--acceptance-control-stdin=1" does not count.
    if (a == kAcceptanceControlFlag) return true;
  }
  return false;
}

bool handleDeepLinkArgs(DeepLinkReceiver* receiver, const std::vector<std::string>& args, bool enabled,
                        const ProcessLog& log) {
  if (!enabled || receiver == nullptr) return false;
  bool checkoutReturn = false;
  for (const auto& raw : args) {
    std::string link = base::TrimSpace(raw);
    if (!base::ToLowerASCII(link).starts_with(kDeepLinkArgPrefix)) continue;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
    auto out = receiver->HandleDeepLink(ctx, link);
    cancel();
    if (!out) {
      if (log) log("desktop deep link rejected");
      // A refused link does not end the loop, so a checkout return after it still counts.
      continue;
    }
    if (out->Kind == "checkout_return") checkoutReturn = true;
  }
  return checkoutReturn;
}

void handleSecondInstanceLaunch(DeepLinkReceiver* receiver, const std::vector<std::string>& args, bool enabled,
                                const std::function<void()>& show,
                                const std::function<void(std::string_view)>& emit, const ProcessLog& log) {
  bool checkoutReturn = handleDeepLinkArgs(receiver, args, enabled, log);
  // Shown even without links or with refused ones. The event follows the show and is emitted at
  // most once, however many links were checkout returns.
  if (show) show();
  if (checkoutReturn && emit) emit(kEventCheckoutReturn);
}

void MainWindowCell::set(std::shared_ptr<platform::Window> window, std::function<void(std::string_view)> emit) {
  std::lock_guard lk(mu_);
  window_ = std::move(window);
  emit_ = std::move(emit);
}

void MainWindowCell::emit(std::string_view name) const {
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and called after it is released, so the emitter can take its time or
    // use this cell again without deadlocking on mu_.
    fn = emit_;
  }
  if (fn) fn(name);
}

void MainWindowCell::show() const {
  std::shared_ptr<platform::Window> w;
  {
    std::lock_guard lk(mu_);
    w = window_;
  }
  if (w) w->Show();
}

platform::WindowOptions MainWindowOptions() {
  platform::WindowOptions o;
  o.title = "Koravi VPN";
  // Equal minimum and maximum keep the user from resizing the window.
  o.width = o.minWidth = o.maxWidth = 416;
  o.height = o.minHeight = o.maxHeight = 716;
  o.startURL = "/";
  o.background = {5, 5, 6, 255};
  return o;
}

int RunDesktop(StartupDeps deps) {
  const ProcessLog log = deps.log ? deps.log : StderrProcessLog();
  // Comes before the first log line and the instance check, so this exit leaves no trace in
  // either.
  if (hasAcceptanceControlFlag(deps.args)) return 2;
  log(fmt::format("Koravi VPN desktop starting (version {}, channel {})", deps.version, deps.channel));

  // A later start waits here until the window exists, or the start-up gives up.
  base::Signal ready, stopping;
  // The cell and the receiver are used by reference in onSecondStart. They are declared before
  // inst and so outlive it.
  MainWindowCell cell;
  std::shared_ptr<DeepLinkReceiver> receiver;  // set before ready fires
  auto onSecondStart = [&](platform::SecondStart s) {
    // Index 0 is ready; the other result means the start-up gave up or the program is ending, and
    // the later start is dropped.
    if (base::Signal::WaitAny({ready, stopping}) != 0) return;
    handleSecondInstanceLaunch(
        receiver.get(), s.args, true, [&] { cell.show(); }, [&](std::string_view name) { cell.emit(name); }, log);
    if (deps.onSecondStart) deps.onSecondStart(s);
  };
  std::string runtimeDir = deps.runtimeDir.empty() ? platform::SingleInstanceRuntimeDir() : deps.runtimeDir;
  // The channel is part of the identifier, so programs of two channels run side by side.
  auto inst = platform::AcquireSingleInstance(runtimeDir, std::string(kInstancePrefix) + deps.channel,
                                              {deps.args, deps.workingDir}, onSecondStart);
  if (!inst) {
    log(fmt::format("fatal: single instance: {}", inst.error().Message()));
    return 1;
  }
  if (inst->handedOver) return 0;
  // Covers the early returns and exceptions below. The signal fires before the release, so that a
  // callback still blocked in WaitAny can return.
  struct StopGuard {
    base::Signal s;
    std::unique_ptr<platform::SingleInstance>& inst;
    ~StopGuard() {
      s.Fire();
      if (inst) inst->Release();
    }
  } stopGuard{stopping, inst->instance};

  std::shared_ptr<App> app = deps.buildApp();
  receiver = AppDeepLinks(app);
  ExitRecords records(app, log);

  platform::ShellOptions so;
  so.name = "Koravi VPN";
  so.description = "Koravi VPN Windows client";
  so.assets = deps.assets;
  so.storageDir = deps.storageDir;
  so.call = [app](const base::Context& ctx, uint32_t id, std::string_view args) {
    return Dispatch(*app, ctx, id, args);
  };
  so.checkURL = [](std::string_view url) { return checkExternalURL(base::TrimSpace(url)); };
  so.openURL = [app](std::string_view url) { return app->openExternalURL(url); };
  // These hooks hold records by reference. The shell is declared after records and is therefore
  // destroyed first.
  so.panicHandler = [&records](const platform::PanicReport& r) { records.handleUIPanic(r); };
  so.errorHandler = [&records](const base::Error& e) { records.handleWebShellError(e); };
  base::SharedSlot<TrayController> tray;
  so.shouldQuit = [&records, &tray, fn = deps.shouldQuit](std::string_view stack) {
    // An installed tray decides first, then the replacement from deps, then the records' own
    // check. The slot is read at each quit because it is filled after the shell is made.
    if (auto t = tray.load()) return t->allowQuit(stack);
    if (fn) return fn(records, stack);
    return records.shouldQuit(stack);
  };
  // The exit record is listed ahead of ServiceShutdown, which closes the diagnostics log; a record
  // written after that would be lost.
  so.shutdownHooks = {[&records] { records.recordShutdown(); }, [app] { (void)app->ServiceShutdown(); }};
  so.messageHook = [&records](uint32_t m, uint64_t w) { records.interceptExitMessages(m, w); };
  so.createFailureHook = [&records](uint32_t code, int attempt, bool final) {
    records.RecordWebViewCreateFailed(code, attempt, final);
  };
  auto shellResult = deps.makeShell(std::move(so));
  if (!shellResult) {
    log(fmt::format("fatal: create shell: {}", shellResult.error().Message()));
    return 1;
  }
  std::unique_ptr<platform::Shell> shell = std::move(*shellResult);

  std::unique_ptr<platform::ExitSignalWatch> signals;
  if (deps.watchSignals) {
    auto count = std::make_shared<std::atomic<int>>(0);
    signals = platform::WatchExitSignals([count, &records, s = shell.get()](const std::string& name) {
      // fetch_add returns the old count: the first signal sees 0 and asks for an orderly quit, the
      // second sees 1 and ends the process at once, without destructors or exit handlers.
      if (count->fetch_add(1) > 0) std::_Exit(1);
      records.Tracker().mark("signal_" + name, "");
      s->Quit();
    });
  }

  bool reporting = false;
  if (deps.initializeReporting) {
    if (auto err = deps.initializeReporting(*app)) {
      log("anonymous reporting unavailable");
    } else {
      reporting = true;
    }
  }

  auto window = shell->CreateWindow(MainWindowOptions());
  if (!window) {
    log(fmt::format("fatal: create main window: {}", window.error().Message()));
    return 1;
  }
  cell.set(*window, [s = shell.get()](std::string_view name) { s->Emit(name); });
  records.watchWebViewProcess(*shell, *window);
  (*window)->OnFocus([&cell] { cell.emit(kEventCheckoutForeground); });
  // The result is dropped: a checkout return in the program's own arguments emits no event, and
  // the page takes the link from the App's queue instead.
  handleDeepLinkArgs(receiver.get(), deps.args, true, log);

  std::shared_ptr<TrayController> controller;
  if (deps.installTray) {
    controller = std::make_shared<TrayController>(TrayControllerDeps{.shell = shell.get(),
                                                                     .window = *window,
                                                                     .backend = AppTrayBackend(app),
                                                                     .records = &records,
                                                                     .clock = &app->Clock()});
    if (auto terr = controller->install()) {
      log(fmt::format("tray unavailable: {}", terr.Message()));
      // A failed tray is not fatal. The empty pointer goes into the slot below, so quits fall back
      // to the other checks.
      controller.reset();
    }
  }
  tray.store(controller);
  // Without the tray no quit question is ever asked, so an answer has nothing to act on.
  shell->On(std::string(kEventQuitChoice), [c = controller](const base::Json& data) {
    if (c != nullptr) c->onQuitChoice(data);
  });
  shell->On(std::string(kEventUpdateInstallQuit), [c = controller](const base::Json& data) {
    if (c != nullptr) c->onUpdateInstallQuit(data);
  });

  if (deps.beforeRun) deps.beforeRun(*shell, *window, records, *app);
  // Fired once the receiver, the cell and the tray slot are filled, so a waiting later start finds
  // them complete.
  ready.Fire();
  base::Error err;
  try {
    err = shell->Run();
  } catch (...) {
    // The crash reporter reports the exception and throws it on.
    if (ReportingFeature* r = reporting ? app->Reporting() : nullptr) r->UIRecover();
    throw;
  }
  // The slot is emptied before the controller closes, so a quit question from here on does not
  // reach a closed tray.
  tray.store(nullptr);
  if (controller) controller->Close();
  // The signal callback uses records and the raw shell pointer, so the watch ends while both still
  // exist.
  signals.reset();
  stopGuard.s.Fire();
  if (inst->instance) inst->instance->Release();
  records.Wait();
  if (err) {
    log(fmt::format("fatal: {}", err.Message()));
    return 1;
  }
  return 0;
}

}  // namespace ormel::desktop
