#pragma once
// A window shell for tests: the same page and bridge as the desktop window, served over HTTP on
// 127.0.0.1 so that a headless browser (or a plain HTTP client) can stand in for the web view,
// plus control endpoints that play the window system's part.
//
// Every request carries the run's token (header "X-Koravi-Token", the cookie that the first
// page load with "?token=" sets, or that query parameter); its Host must be this server's
// address and an Origin, when present, this server's origin. Anything else is answered 403.
//
// Page side (the bridge script the page gets before its own scripts):
//   POST /__koravi/call    {"id": n, "args": "<json>", "key": "k"} → {"ok": true, "value": "<json>"}
//                          or {"ok": false, "error": "<text>"}
//   POST /__koravi/cancel  {"key": "k"}                     ends that call's context
//   GET  /__koravi/events?after=n                           long poll: {"next": n, "events": [...]}
//   POST /__koravi/emit    {"name": "...", "data": ...}     an event to the program
//   POST /__koravi/open    {"url": "..."}                   open-URL, checked like the window's
//   POST /__koravi/loaded                                   the page's navigation completed
// Control side:
//   POST /control/focus, /control/message {"message", "wParam"}, /control/process-failed
//   {"kind"}, /control/quit; GET /control/calls (identifier and outcome of every call, never its
//   arguments or result), GET /control/window; and whatever the program adds (AddControl).

#include <functional>
#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/platform/shell.h"

namespace ormel::testshell {

struct TestShellOptions {
  int port = 0;       // any free port when 0
  std::string token;  // a random one when empty
  // The first CreateWindow fails this many attempts with this code (at most 4).
  int failCreateAttempts = 0;
  uint32_t failCreateCode = 0;
};

class TestShell final : public platform::Shell {
 public:
  struct State;
  TestShell(platform::ShellOptions opts, TestShellOptions t);
  ~TestShell() override;

  base::Result<std::shared_ptr<platform::Window>> CreateWindow(const platform::WindowOptions& opts) override;

  int Port() const;
  const std::string& Token() const;
  // "http://127.0.0.1:<port>"
  std::string Origin() const;
  // A control endpoint POST /control/<name> (body JSON, answer JSON); an error answers 400.
  void AddControl(const std::string& name, std::function<base::Result<base::Json>(const base::Json&)> fn);
  // Starts serving; fails when the port cannot be bound.
  base::Error Listen();

 protected:
  void PostToLoop(std::function<void()> fn) override;
  void RunLoop() override;
  void StopLoop() override;
  void EmitToPage(const std::string& name, const base::Json& data) override;
  void CloseWindows() override;
  // The headless tray (headless_tray.h).
  base::Result<std::shared_ptr<platform::Tray>> NewTray() override;

 private:
  std::shared_ptr<State> st_;
};

base::Result<std::unique_ptr<TestShell>> NewTestShell(platform::ShellOptions opts, TestShellOptions t);

}  // namespace ormel::testshell
