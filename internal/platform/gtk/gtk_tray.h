#pragma once
// The tray of the GTK window: an AppIndicator, that is a StatusNotifier item on the session
// bus, shown by whatever panel hosts the watcher "org.kde.StatusNotifierWatcher".
//
// Registrations: the first attempt follows the first menu; a watcher missing then is a failed
// "initial" registration, the indicator's first connection an added "initial" one, and every
// later connection after a failure or a watcher restart "taskbar_created". Register reports
// whether the indicator is connected now ("retry"); a failed icon update reports
// "modify_failed". Images go to files in a private folder under the temporary folder, a new
// name for each, so the panel reloads them; the folder goes with the tray.
//
// Not there: a tooltip (the item's title carries it) and a click on the icon (the panel opens
// the menu); the small-icon width is unknown (0).

#include <memory>

#include "internal/base/errors.h"
#include "internal/platform/shell.h"
#include "internal/platform/tray.h"

namespace ormel::platform {

std::shared_ptr<Tray> NewGtkTray(Shell& shell);

// The desktop's colour scheme (GSettings "org.gnome.desktop.interface" "color-scheme"): true
// unless it prefers dark; an error when the setting does not exist.
base::Result<bool> ReadDesktopLightTheme();

}  // namespace ormel::platform
