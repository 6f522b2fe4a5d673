#pragma once
// Starting the desktop program when the user signs in.
//
// Windows: the string value "Koravi VPN" under the current user's
// "Software\Microsoft\Windows\CurrentVersion\Run", the program path in double quotes with
// each double quote escaped by a backslash.
//
// Linux stand-in: an XDG autostart entry, "koravi-vpn.desktop" in "<config>/autostart"
// (UserConfigDir), whose Exec line holds the program path as one quoted argument by the
// Desktop Entry rules. Switching it off removes the entry; a missing entry is success.
//
// Fake form (FakeLoginItem): holds the registered path in memory, with a failure switch.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace ormel::platform {

inline constexpr std::string_view kLoginItemName = "Koravi VPN";
inline constexpr std::string_view kAutostartFileName = "koravi-vpn.desktop";

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Registers the program at the path to start at sign-in, replacing an earlier registration.
  virtual base::Error Enable(std::string_view executable) = 0;
  // Removes the registration; none is success.
  virtual base::Error Disable() = 0;
};

// The path as one argument of a Desktop Entry Exec line: in double quotes, with '"', '`', '$'
// and '\' escaped by a backslash, '%' doubled (no field code), and the value's own escapes
// applied on top (a backslash doubled again; newline, tab and carriage return as \n, \t, \r).
std::string DesktopEntryExecArgument(std::string_view path);

// The user's login item (Linux: in the autostart folder under UserConfigDir).
std::shared_ptr<LoginItem> SystemLoginItem();
// An autostart entry in the given folder (tests).
std::shared_ptr<LoginItem> NewAutostartLoginItem(std::string dir);

// The running program's own path; empty when it cannot be read.
std::string ExecutablePath();

class FakeLoginItem final : public LoginItem {
 public:
  base::Error Enable(std::string_view executable) override;
  base::Error Disable() override;

  // Later calls fail with err (nothing to stop failing).
  void Fail(base::Error err);
  // The registered path; none when off.
  std::optional<std::string> Registered() const;

 private:
  mutable std::mutex mu_;
  base::Error fail_;
  std::optional<std::string> registered_;
};

}  // namespace ormel::platform
