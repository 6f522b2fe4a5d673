#pragma once
// The tray's icon: which of the six built-in images the connection state and the taskbar's theme
// choose, and which image of an ICO file suits the system's small-icon width.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::desktop {

namespace trayicons {
struct EmbeddedFile {
  std::string_view path;  // "/tray/dark-connected.ico", ...
  std::string_view body;
};
// Every built-in icon file (generated from winres/).
const std::vector<EmbeddedFile>& Files();
}  // namespace trayicons

// The built-in ICO file of an icon key ("dark-connected", ...); empty for an unknown key.
std::optional<std::string_view> trayIconFile(std::string_view key);

// The image of the narrowest entry at least width wide, else of the widest; the first of equal
// entries wins. Fails on a file whose directory or any entry's bytes lie outside it.
base::Result<std::string> trayIconImage(std::string_view ico, int width);

// Decides the icon key for a connection state and hands a changed one to apply.
class TrayIconController {
 public:
  TrayIconController(std::function<base::Result<bool>()> readTheme, std::function<void(const std::string&)> apply);
  // The theme is read every time, so a change shows at the next refresh. A state other than
  // "connected" or "connecting" is "disconnected"; an unreadable theme gives dark icons.
  void refresh(std::string_view state);
  std::string lastKey() const;

 private:
  mutable std::mutex mu_;
  std::function<base::Result<bool>()> readTheme_;
  std::function<void(const std::string&)> apply_;
  std::string lastKey_;
};

}  // namespace ormel::desktop
