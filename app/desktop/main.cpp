// KoraviVPN: the desktop program's entry over the GTK window.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop/assets/assets.h"
#include "internal/desktop/account/account.h"
#include "internal/desktop/app.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/data_dir.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/desktop/startup.h"
#include "internal/ipc/client.h"
#include "internal/platform/exit_signals.h"
#include "internal/platform/gtk/gtk_shell.h"
#include "internal/version/version.h"

int main(int argc, char** argv) {
  using namespace ormel;
  // A version request may stand anywhere among the arguments and returns before signals are
  // blocked or the app is set up.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-version" || a == "version") {
      fmt::print("KoraviVPN {} (channel {}, build {})\n", version::AppVersion(), version::AppChannel(),
                 version::BuildNumber());
      return 0;
    }
  }
  // Before any thread exists, so that only the watcher takes the exit signals.
  platform::BlockExitSignals();

  desktop::StartupDeps d;
  // Leaves out the program's name. With argc 0 the offset is 0 too, so the range is empty and does
  // not begin past its end.
  d.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::error_code ec;
  // With the error_code form a working directory that can't be read gives an empty string, not an
  // exception.
  d.workingDir = std::filesystem::current_path(ec).string();
  d.version = std::string(version::AppVersion());
  d.channel = std::string(version::AppChannel());
  d.assets = desktopassets::Lookup;
  // Reads d.channel, so the channel has to be set first.
  d.storageDir = desktop::appDataDir(d.channel) + "/webview";
  d.watchSignals = true;
  // Only a factory: no app exists until it is called. The installs change deps in place, so they
  // come before newApp, which takes deps by move.
  d.buildApp = [] {
    desktop::AppDeps deps = desktop::DesktopAppDeps(std::make_shared<ipc::NamedPipeTransport>());
    desktop::connection::Install(deps);
    desktop::recovery::Install(deps);
    desktop::account::Install(deps);
    return desktop::newApp(std::move(deps));
  };
  d.initializeReporting = [](desktop::App& app) { return desktop::account::InitializeReporting(app); };
  d.makeShell = [](platform::ShellOptions so) { return platform::NewGtkShell(std::move(so)); };
  return desktop::RunDesktop(std::move(d));
}
