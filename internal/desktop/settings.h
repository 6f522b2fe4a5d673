#pragma once
// The desktop settings (desktop-settings.json in the data folder): the record the front end
// reads and writes, and its reader. Every key is always written; keys missing from an existing
// file read as off or empty before normalisation.

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::desktop {

inline constexpr std::string_view kDesktopSettingsFileName = "desktop-settings.json";
// The longest text a setting may hold (the longest real value is a handful of bytes).
inline constexpr size_t kMaxSettingTextBytes = 256;

struct DesktopSettingsOutput {
  bool AllowLANEnabled = true;
  bool AllowLANExplicit = false;
  bool KeepConnectedEnabled = true;
  bool KeepConnectedExplicit = false;
  bool KillSwitchEnabled = false;
  bool AutoReconnectEnabled = true;
  bool LaunchAtLoginEnabled = false;
  bool NotificationsEnabled = true;
  bool DiagnosticLogsEnabled = false;
  std::string DNSOption = "default";
  std::string PreferredProtocol = "auto";
  std::string Language = "en";
};

void to_json(base::OrderedJson& j, const DesktopSettingsOutput& s);
// Over a zero record (every flag off, every text empty), as a stored file is read.
base::Error DecodeJson(const base::Json& v, DesktopSettingsOutput& s, std::string_view path);

// The LAN choice follows the kill switch unless the user set it; keep-connected is on unless
// the user set it; empty texts take their defaults.
DesktopSettingsOutput normalizeDesktopSettings(DesktopSettingsOutput s);

// The stored settings, normalised: the defaults when the file is missing; a read or decoding
// error with the defaults otherwise. A leading byte-order mark is skipped.
base::Result<DesktopSettingsOutput> loadDesktopSettings(const std::string& path);

}  // namespace ormel::desktop
