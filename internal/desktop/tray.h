#pragma once
// The tray: the notification-area icon and its menu while the program runs, and the quit that
// it guards. The menu shows the state and the route, picks automatic selection or a server,
// reconnects a recent server, connects or disconnects, opens the window, jumps to the plans or
// the diagnostics upload, and quits. Closing the main window only hides it.
//
// A quit of the shell (the tray's item, a signal, a close or end-session message) passes
// allowQuit: once the tray is installed and no quit is decided, the tray quit runs instead. It
// quits at once when no tunnel is up and nothing blocks, and otherwise asks the page
// ("app:quit-confirm"); the page's answer ("app:quit-choice") is "disconnect", "keep" or
// "cancel". A quit asked while the question waits brings the window up and asks again, so a
// page that missed the question (not booted yet, reloaded after a crash) gets it again.
//
// Every menu action and every quit step that calls the backend runs in a task of the
// controller's own, never on the shell's interface thread; refreshes run one at a time.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/desktop/exit_records.h"
#include "internal/desktop/tray_adapter.h"
#include "internal/desktop/tray_backend.h"
#include "internal/desktop/tray_icons.h"
#include "internal/platform/shell.h"
#include "internal/platform/tray.h"

namespace ormel::desktop {

inline constexpr std::string_view kEventQuitConfirm = "app:quit-confirm";
inline constexpr std::string_view kEventTrayUpgrade = "tray:upgrade";
inline constexpr std::string_view kEventDiagnosticsOpen = "diagnostics:open";
inline constexpr std::string_view kEventTrayRecentServer = "tray:recent-server";

// "Status: " and the state's word ("正在恢复连接…" while recovering).
std::string trayStatusLabel(std::string_view state, bool recovering);
// The route of a current connection: "name - city, country", the name, the place, the node id
// or "Unknown".
std::string connectionRouteLabel(const CurrentConnectionOutput& c);
// A recent server's menu label with its tags.
std::string recentTrayLabel(const base::OrderedJson& recent);
// The diagnostics item's label in the settings' language.
std::string diagnosticsItemLabel(std::string_view language);
// The quit question's record {message, disconnect, keep, cancel, language}.
base::Json quitConfirmRecord(std::string_view language);

struct TrayControllerDeps {
  platform::Shell* shell = nullptr;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<DesktopBackend> backend;
  ExitRecords* records = nullptr;  // exit marks, the process log and "ui" diagnostics
  const base::Clock* clock = nullptr;  // the system clock when null
  // The adapter's retry delays (TrayRetryDelays() in the program).
  std::vector<std::chrono::nanoseconds> retryDelays = TrayRetryDelays();
};

class TrayController {
 public:
  explicit TrayController(TrayControllerDeps deps);
  ~TrayController();
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Creates the shell's tray, its icon, menu and window hook, refreshes once and starts the
  // 3 s poll. An error when the shell has no tray (quits are then never held).
  base::Error install();
  bool Installed() const;

  // The shell's should-quit check.
  bool allowQuit(std::string_view quitStack);
  // The tray quit (blocking; callers outside tests start it in a task).
  void quit();
  // The page's answer and the update installer's quit.
  void onQuitChoice(const base::Json& data);
  void onUpdateInstallQuit(const base::Json& data);

  void refreshStatus();
  void showWindow();
  void handleConnectionAction();
  // A recent server from the menu (its row of GetRecentServers).
  base::Error connectTrayRecent(const base::OrderedJson& recent);

  bool Quitting() const;
  // Ends the poll and waits for every task of the controller.
  void Close();
  // Waits for the tasks running now (tests).
  void Wait();

  std::shared_ptr<platform::TrayMenu> Menu() const { return menu_; }
  TrayAdapter* Adapter() const { return adapter_.get(); }
  // How many times the Nodes submenu was rebuilt.
  int NodesBuilds() const;
  // The icon key last decided; the controller's tasks running now (the poll is one).
  std::string IconKey() const;
  size_t RunningTasks() const { return tasks_.Running(); }
  // Refreshes finished so far.
  int Refreshes() const { return refreshes_.load(); }

 private:
  base::Context limited(std::chrono::nanoseconds d, base::CancelFunc& cancel) const;
  void go(std::function<void()> fn);
  void log(const std::string& line) const;
  void refreshDiagnosticsItem();
  void refreshNodes(const base::Context& ctx);
  std::string routeLabel(const base::Context& ctx, const std::string& state);
  void finishQuit(bool disconnect);
  void tellRecent(const std::string& key, const std::string& action);
  void pollStatus(base::Context ctx);

  TrayControllerDeps d_;
  const base::Clock* clock_;
  std::shared_ptr<platform::Tray> tray_;
  std::unique_ptr<WebShellTrayHost> host_;
  std::unique_ptr<TrayAdapter> adapter_;
  std::unique_ptr<TrayIconController> icons_;
  std::shared_ptr<platform::TrayMenu> menu_;
  platform::TrayMenu::ItemId statusItem_ = 0, routeItem_ = 0, nodesMenu_ = 0, diagnosticsItem_ = 0,
                             actionItem_ = 0;
  base::CancelFunc pollCancel_;

  std::mutex refreshMu_;  // one refresh at a time; guards nodesSignature_
  std::string nodesSignature_;
  std::atomic<int> nodesBuilds_{0};
  std::atomic<int> refreshes_{0};

  mutable std::mutex mu_;  // the quit flags only
  bool installed_ = false;
  bool quitting_ = false, quitPrompt_ = false, quitHandling_ = false;
  // The question sent to the page while it waits for an answer; null otherwise.
  base::Json question_;

  base::TaskGroup tasks_;
};

}  // namespace ormel::desktop
