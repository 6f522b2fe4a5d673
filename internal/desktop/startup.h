#pragma once
// The desktop program's start-up over a window shell: the command line, the single instance,
// the App, the shell's hooks, the main window with its events, the deep links and the event
// loop. The program (app/desktop) and the test shell's program (tools/testshell) both run it;
// they differ only in the shell they make and the App they build.
//
// The single-instance check comes before the App is built: a later start of the same channel
// (a deep link from the browser) hands its arguments to the running instance and ends with 0
// without touching the data folder or the service.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/desktop/exit_records.h"
#include "internal/desktop/info_output.h"
#include "internal/platform/shell.h"
#include "internal/platform/single_instance.h"

namespace ormel::desktop {

class App;

inline constexpr std::string_view kAcceptanceControlFlag = "--acceptance-control-stdin";
inline constexpr std::string_view kDeepLinkArgPrefix = "koravi://";
inline constexpr std::string_view kInstancePrefix = "net.koravi.vpn.desktop.";

inline constexpr std::string_view kEventCheckoutForeground = "checkout:foreground";
inline constexpr std::string_view kEventCheckoutReturn = "checkout:return";
inline constexpr std::string_view kEventQuitChoice = "app:quit-choice";
inline constexpr std::string_view kEventUpdateInstallQuit = "app:update-install-quit";

// What takes the deep links: the App, or a test's stand-in.
class DeepLinkReceiver {
 public:
  virtual ~DeepLinkReceiver() = default;
  virtual base::Result<DeepLinkOutput> HandleDeepLink(const base::Context& ctx, std::string_view link) = 0;
};
// The App as a receiver.
std::shared_ptr<DeepLinkReceiver> AppDeepLinks(std::shared_ptr<App> app);

// Whether "--acceptance-control-stdin" is among the arguments after the program path.
bool hasAcceptanceControlFlag(const std::vector<std::string>& args);

// Hands every deep link among the arguments to the receiver in order (2 s each); a refused one
// writes "desktop deep link rejected". True when one of them was a checkout return. Does
// nothing when not enabled.
bool handleDeepLinkArgs(DeepLinkReceiver* receiver, const std::vector<std::string>& args, bool enabled,
                        const ProcessLog& log);

// A later start: its links, then show the window, then "checkout:return" when one was.
void handleSecondInstanceLaunch(DeepLinkReceiver* receiver, const std::vector<std::string>& args, bool enabled,
                                const std::function<void()>& show,
                                const std::function<void(std::string_view)>& emit, const ProcessLog& log);

// The main window and its event emitter, set once; both operations do nothing while unset.
class MainWindowCell {
 public:
  void set(std::shared_ptr<platform::Window> window, std::function<void(std::string_view)> emit);
  void emit(std::string_view name) const;
  void show() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::Window> window_;
  std::function<void(std::string_view)> emit_;
};

// The main window: "Koravi VPN", fixed 416 × 716, start "/", background (5, 5, 6).
platform::WindowOptions MainWindowOptions();

struct StartupDeps {
  std::vector<std::string> args;  // after the program path
  std::string workingDir;
  std::string version;
  std::string channel;
  // The single instance's runtime folder; SingleInstanceRuntimeDir() when empty.
  std::string runtimeDir;
  platform::AssetLookup assets;
  std::string storageDir;
  ProcessLog log = StderrProcessLog();
  // Builds the App (after the single-instance check).
  std::function<std::shared_ptr<App>()> buildApp;
  // Makes the shell over its options (the program adds nothing else to them).
  std::function<base::Result<std::unique_ptr<platform::Shell>>(platform::ShellOptions)> makeShell;
  // Analytics and crash reporting over the App, after the shell and before the window; empty:
  // none. Its error is logged and the program runs on without them.
  std::function<base::Error(App&)> initializeReporting;
  // Watches the interrupt and terminate signals (the program; tests leave it off).
  bool watchSignals = false;
  // Installs the tray, whose quit then guards every quit of the shell.
  bool installTray = true;
  // Replaces the should-quit check while no tray is installed (the test shell holds quits as
  // a tray dialog would).
  std::function<bool(ExitRecords&, std::string_view quitStack)> shouldQuit;
  // Runs once the window exists, before the loop (the test shell's control endpoints).
  std::function<void(platform::Shell&, const std::shared_ptr<platform::Window>&, ExitRecords&, App&)> beforeRun;
  // Later starts, as the running instance receives them.
  std::function<void(const platform::SecondStart&)> onSecondStart;
};

// Runs the program; its exit code.
int RunDesktop(StartupDeps deps);

}  // namespace ormel::desktop
