/*
 * Reads the stored desktop settings and turns them into a complete record, and writes such a
 * record back as JSON. Loading parses the file, decodes it over an all-off record and then
 * normalises the result, so that choices the user never made follow the current rules.
 */
#include "internal/desktop/settings.h"

#include "internal/base/files.h"

namespace ormel::desktop {

void to_json(base::OrderedJson& j, const DesktopSettingsOutput& s) {
  j = base::ObjectWriter()
          .Set("allowLANEnabled", s.AllowLANEnabled)
          .Set("allowLANExplicit", s.AllowLANExplicit)
          .Set("keepConnectedEnabled", s.KeepConnectedEnabled)
          .Set("keepConnectedExplicit", s.KeepConnectedExplicit)
          .Set("killSwitchEnabled", s.KillSwitchEnabled)
          .Set("autoReconnectEnabled", s.AutoReconnectEnabled)
          .Set("launchAtLoginEnabled", s.LaunchAtLoginEnabled)
          .Set("notificationsEnabled", s.NotificationsEnabled)
          .Set("diagnosticLogsEnabled", s.DiagnosticLogsEnabled)
          .Set("dnsOption", s.DNSOption)
          .Set("preferredProtocol", s.PreferredProtocol)
          .Set("language", s.Language)
          .Take();
}

base::Error DecodeJson(const base::Json& v, DesktopSettingsOutput& s, std::string_view path) {
  // Differs from the struct's own defaults: a file without autoReconnectEnabled reads as off,
  // though a fresh record has it on.
  DesktopSettingsOutput zero{false, false, false, false, false, false, false, false, false, "", "", ""};
  base::ObjectReader r(v, path);
  r.Get("allowLANEnabled", zero.AllowLANEnabled)
      .Get("allowLANExplicit", zero.AllowLANExplicit)
      .Get("keepConnectedEnabled", zero.KeepConnectedEnabled)
      .Get("keepConnectedExplicit", zero.KeepConnectedExplicit)
      .Get("killSwitchEnabled", zero.KillSwitchEnabled)
      .Get("autoReconnectEnabled", zero.AutoReconnectEnabled)
      .Get("launchAtLoginEnabled", zero.LaunchAtLoginEnabled)
      .Get("notificationsEnabled", zero.NotificationsEnabled)
      .Get("diagnosticLogsEnabled", zero.DiagnosticLogsEnabled)
      .Get("dnsOption", zero.DNSOption)
      .Get("preferredProtocol", zero.PreferredProtocol)
      .Get("language", zero.Language);
  // The caller's record is assigned only after every key has decoded, so an error leaves it as it
  // was.
  if (base::Error e = r.Err()) return e;
  s = std::move(zero);
  return {};
}

DesktopSettingsOutput normalizeDesktopSettings(DesktopSettingsOutput s) {
  // A stored value without its explicit mark is overwritten: with the kill switch on, LAN access
  // turns off even if the file says true.
  if (!s.AllowLANExplicit) s.AllowLANEnabled = !s.KillSwitchEnabled;
  if (!s.KeepConnectedExplicit) s.KeepConnectedEnabled = true;
  if (s.DNSOption.empty()) s.DNSOption = "default";
  if (s.PreferredProtocol.empty()) s.PreferredProtocol = "auto";
  if (s.Language.empty()) s.Language = "en";
  return s;
}

base::Result<DesktopSettingsOutput> loadDesktopSettings(const std::string& path) {
  auto text = base::ReadStateFile(path, {.skip_bom = true});
  if (!text) {
    // These defaults need no normalising: with the kill switch off, LAN access is already on.
    if (base::IsNotExist(text.error())) return DesktopSettingsOutput{};
    return base::Fail(text.error());
  }
  auto j = base::Parse(*text);
  if (!j) return base::Fail(j.error());
  DesktopSettingsOutput s;
  if (base::Error e = DecodeJson(*j, s, {})) return base::Fail(e);
  return normalizeDesktopSettings(std::move(s));
}

}  // namespace ormel::desktop
