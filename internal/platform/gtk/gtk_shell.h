#pragma once
// The Linux window of the desktop program: GTK 3 with one WebKitGTK web view.
//
// The page comes from the custom scheme "koravi-app" (registered as secure, so the page is a
// secure context with local storage), answered from the shell's asset lookup; navigation is
// pinned to "koravi-app://app/", new windows are refused. The bridge is a script-message
// handler "koravi" and a constant document-start script that defines window.__koraviBridge;
// answers and events reach the page through a constant function whose one argument is the
// message's JSON text, so no script text is ever built from data. Messages are taken only
// while the view shows our own page. Calls run off the interface thread (the base class);
// every pending call of a page ends when the page goes (reload, navigation).
//
// A render process that dies reports kind 1 (render_process_exited). A page that fails to
// load, or whose process dies, before its first complete load is a failed creation: the
// creation hook gets our code (kCreateLoadFailed or kCreateProcessGone), and the load is tried
// again after 1, 2 and 5 s; the fourth failure is final.

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/shell.h"

namespace ormel::platform {

inline constexpr uint32_t kCreateLoadFailed = 0x8A560001;
inline constexpr uint32_t kCreateProcessGone = 0x8A560002;

class GtkShell;

// Initialises GTK (fails without a display) and makes the shell.
base::Result<std::unique_ptr<Shell>> NewGtkShell(ShellOptions opts);

// The window system's whole screen as a PNG file (tests under Xvfb). Interface thread.
base::Error SaveScreenPNG(const std::string& path);
// Whether the window system may resize the window (false for the fixed main window). Any thread.
bool WindowResizable(const std::shared_ptr<Window>& window);
// Runs script, the body of an async function, in the window's page and answers what it returns
// as JSON text ("null" for undefined): tests under Xvfb walk the real window's screens with it,
// as a browser's automation does. The program never calls it. Not on the interface thread.
base::Result<std::string> EvaluateInPage(const base::Context& ctx, const std::shared_ptr<Window>& window,
                                         const std::string& script);
// The process identifiers of the web view's processes that are this process's children.
std::vector<int> WebProcessIDs();

}  // namespace ormel::platform
