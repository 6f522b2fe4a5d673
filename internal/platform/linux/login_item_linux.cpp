/*
 * Starts the program at login by writing a desktop entry into the user's autostart folder, and
 * stops that by removing the file. The folder is fixed when the item is built; an empty one means
 * there is no place for the entry.
 */
#include <filesystem>
#include <system_error>

#include "internal/base/files.h"
#include "internal/platform/folders.h"
#include "internal/platform/login_item.h"

namespace ormel::platform {

namespace fs = std::filesystem;

// Escapes twice, so the order matters. A path /a$b first becomes "/a\$b" and then "/a\\$b"; a
// single backslash in the path ends up as four.
std::string DesktopEntryExecArgument(std::string_view path) {
  // Quoting rule of the Exec key first, then the escapes of a string value over the result.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone percent sign starts a field code in an Exec line, so a literal one is doubled.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

class AutostartLoginItem final : public LoginItem {
 public:
  explicit AutostartLoginItem(std::string dir) : dir_(std::move(dir)) {}

  base::Error Enable(std::string_view executable) override {
    if (dir_.empty()) return base::errors::New("autostart folder is unavailable");
    if (base::Error e = base::MkdirAll(dir_, 0700)) return e;
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(kLoginItemName) +
                        "\nExec=" + DesktopEntryExecArgument(executable) + "\nX-GNOME-Autostart-enabled=true\n";
    return base::WriteFileAtomic(fs::path(dir_) / kAutostartFileName, entry, 0600);
  }

  base::Error Disable() override {
    // With no folder there can be no entry, so this succeeds, while Enable fails in the same case.
    if (dir_.empty()) return {};
    return base::Remove(fs::path(dir_) / kAutostartFileName);
  }

 private:
  const std::string dir_;
};

}  // namespace

std::shared_ptr<LoginItem> NewAutostartLoginItem(std::string dir) {
  return std::make_shared<AutostartLoginItem>(std::move(dir));
}

std::shared_ptr<LoginItem> SystemLoginItem() {
  std::string config = UserConfigDir();
  // The empty case is passed on as empty. Joining it with "autostart" would give a relative path,
  // and the entry would land in the current directory.
  return NewAutostartLoginItem(config.empty() ? std::string() : (fs::path(config) / "autostart").string());
}

std::string ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace ormel::platform
