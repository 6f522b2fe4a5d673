#pragma once
// The test shell's tray: no icon on any screen, only its record, and control endpoints that
// play the user and the system:
//   POST /control/tray            → {"registered", "tooltip", "icons", "iconWidth", "menu": [...]}
//                                   (each item {"id", "kind", "label", "disabled", "hidden",
//                                   "checked", "children"})
//   POST /control/tray-click      {"label": "..."} or {"id": n} → {"clicked": bool}
//   POST /control/tray-icon-click → {}
//   POST /control/tray-register   {"added": bool, "source": "...", "errno": n} a registration
//                                   report as the system would make it
//   POST /control/tray-theme      {"light": true|false|null, "width": n} (null: unreadable)
// The icon registers ("initial", added) with the first menu; Register answers whether the
// last report added it.

#include <memory>

#include "internal/platform/tray.h"

namespace ormel::testshell {

class TestShell;

std::shared_ptr<platform::Tray> NewHeadlessTray(TestShell& shell);

}  // namespace ormel::testshell
