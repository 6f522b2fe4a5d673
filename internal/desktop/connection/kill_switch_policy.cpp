/*
 * Tells the service what the kill switch should be, from the saved settings and from whether the
 * user has disconnected, and removes old proxy, firewall and adapter settings from the machine.
 * sync sends each time, while reconcile skips a send that repeats a recent one; both end in
 * applyDesktopSettings, which notes the key and time under a mutex and then sends. A failed enable
 * is returned to the caller. A failed disable runs the local cleanup instead, whose own failures
 * are only logged.
 */
#include "internal/desktop/connection/kill_switch_policy.h"

#include "internal/base/text.h"
#include "internal/desktop/connection/core.h"
#include "internal/platform/winerror.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

namespace {

constexpr std::string_view kLegacyProxies[] = {"127.0.0.1:10808", "127.0.0.1:10809"};
constexpr std::string_view kLegacyOverride = "127.0.0.1;<local>";

// A proxy list entry ("host:port", or "scheme=host:port" in a per-protocol list) that names one
// of the local proxy-core ports.
bool legacyProxyEntry(std::string_view entry) {
  std::string e = base::TrimSpace(entry);
  if (auto eq = e.find('='); eq != std::string::npos) e = base::TrimSpace(std::string_view(e).substr(eq + 1));
  if (e.starts_with("http://")) e.erase(0, 7);
  for (std::string_view ours : kLegacyProxies) {
    if (e == ours) return true;
  }
  return false;
}

// A missing value reads as empty.
base::Result<std::string> readOptionalString(platform::Registry& reg, std::string_view name) {
  auto v = reg.GetString(platform::kInternetSettingsKey, name);
  if (v) return *v;
  if (platform::IsWinError(v.error(), platform::kErrorFileNotFound)) return std::string();
  return base::Fail(v.error());
}

// Both notices are sent even if the first one fails, and the first error is the one returned.
Error notifyDesktopProxySettingsChanged(const LiaisonPlatform& p) {
  if (!p.internetOptions) return errors::New("internet options are not available");
  Error first;
  for (uint32_t option : {platform::kInternetOptionSettingsChanged, platform::kInternetOptionRefresh}) {
    if (Error e = p.internetOptions->Notify(option); e && !first) first = e;
  }
  return first;
}

// A value that is already gone counts as deleted, so the cleanup can be repeated.
Error deleteOptionalValue(platform::Registry& reg, std::string_view name) {
  Error e = reg.DeleteValue(platform::kInternetSettingsKey, name);
  if (e && !platform::IsWinError(e, platform::kErrorFileNotFound)) return e;
  return {};
}

}  // namespace

// reconcile compares nothing but this text. A value that is sent but not part of it, such as the
// bypass hosts, can change without a new send until the hold time is over.
std::string killSwitchPolicyKey(bool enabled, std::string_view mode, bool allowLAN) {
  return fmt::format("enabled={} mode={} allow_lan={}", enabled, mode, allowLAN);
}

// Empty errors are skipped, so an empty result means that every step succeeded; both callers below
// test for that.
std::string joinErrors(const std::vector<Error>& errs) {
  std::vector<std::string> texts;
  for (const auto& e : errs) {
    if (e) texts.push_back(e.Message());
  }
  return base::Join(texts, "; ");
}

// Rules are found by the start of their display name. Errors are silenced, so a machine without
// such rules is no failure.
std::string legacyFirewallCleanupScript() {
  return "$ErrorActionPreference = 'SilentlyContinue'\n"
         "foreach ($prefix in @('Koravi Kill Switch', 'Koravi Loop Guard')) {\n"
         "  Get-NetFirewallRule -DisplayName \"$prefix*\" -ErrorAction SilentlyContinue | "
         "Remove-NetFirewallRule -ErrorAction SilentlyContinue\n"
         "}\n";
}

// The two /1 prefixes together cover all IPv4 addresses. They and the DNS servers are touched only
// when the adapter exists.
std::string legacyAdapterCleanupScript() {
  return "$ErrorActionPreference = 'SilentlyContinue'\n"
         "$adapter = Get-NetAdapter -Name 'KoraviTUN' -ErrorAction SilentlyContinue\n"
         "if ($adapter) {\n"
         "  foreach ($prefix in @('0.0.0.0/1', '128.0.0.0/1')) {\n"
         "    Remove-NetRoute -InterfaceAlias 'KoraviTUN' -DestinationPrefix $prefix -Confirm:$false "
         "-ErrorAction SilentlyContinue\n"
         "  }\n"
         "  Set-DnsClientServerAddress -InterfaceAlias 'KoraviTUN' -ResetServerAddresses -ErrorAction SilentlyContinue\n"
         "}\n";
}

Error applyServiceKillSwitch(const base::Context& ctx, ipc::Client& client, const std::function<void()>& fallback,
                             std::vector<std::string> bypassHosts, bool allowLAN, bool enabled, std::string mode,
                             bool userRelease) {
  ipc::ApplyKillSwitchParams p;
  p.bypassHosts = std::move(bypassHosts);
  p.allowLAN = allowLAN;
  p.enabled = enabled;
  p.mode = std::move(mode);
  p.userRelease = userRelease;
  auto r = client.ApplyKillSwitch(ctx, p);
  if (r || enabled) return r ? Error{} : r.error();
  if (fallback) fallback();
  return {};
}

// Both values are read before anything is written, so a value that cannot be read leaves the
// settings as they were.
Error cleanupLegacyProxySettings(const LiaisonPlatform& p) {
  if (!p.userRegistry) return errors::New("the user's settings are not available");
  platform::Registry& reg = *p.userRegistry;
  if (Error e = reg.OpenKey(platform::kInternetSettingsKey)) return e;
  auto server = readOptionalString(reg, "ProxyServer");
  if (!server) return server.error();
  auto override = readOptionalString(reg, "ProxyOverride");
  if (!override) return override.error();

  // Only our entries go: a per-protocol list may carry another program's proxies beside ours.
  std::vector<std::string> kept;
  bool ours = false;
  for (const auto& entry : base::Split(*server, ";")) {
    if (legacyProxyEntry(entry)) {
      ours = true;
    } else if (!base::TrimSpace(entry).empty()) {
      kept.push_back(base::TrimSpace(entry));
    }
  }
  // Judged apart from the proxy list and as a whole, ignoring case: an override with one more host
  // in it is not ours and stays.
  const bool ourOverride = base::ToLowerASCII(base::TrimSpace(*override)) == kLegacyOverride;
  if (!ours && !ourOverride) return {};
  if (ours) {
    if (kept.empty()) {
      if (Error e = reg.SetDWORD(platform::kInternetSettingsKey, "ProxyEnable", 0)) return e;
      (void)reg.DeleteValue(platform::kInternetSettingsKey, "ProxyServer");
    } else if (Error e = reg.SetString(platform::kInternetSettingsKey, "ProxyServer", base::Join(kept, ";"))) {
      return e;
    }
  }
  if (ourOverride) {
    if (Error e = deleteOptionalValue(reg, "ProxyOverride")) return e;
  }
  return notifyDesktopProxySettingsChanged(p);
}

KillSwitchPolicy::KillSwitchPolicy(App& app, UserControl& control, const LiaisonPlatform& platform)
    : app_(app), control_(control), platform_(platform) {}

// No value means that the state could not be read. Any state other than the two named ones is sent
// as disconnected.
std::optional<std::string> KillSwitchPolicy::modeForCurrentState(const base::Context& ctx) {
  auto state = app_.GetConnectionState(ctx);
  if (!state) return std::nullopt;
  if (*state == "connected" || *state == "connecting") return *state;
  return std::string("disconnected");
}

Error KillSwitchPolicy::reconcile(const base::Context& ctx, const std::string& mode) {
  auto settings = app_.loadDesktopSettings();
  if (!settings) return settings.error();
  // Must be worked out just as in applyDesktopSettings, which stores the key; if the two differed,
  // the keys would not match and the skip below would fail.
  const bool released = control_.userDisconnected();
  const bool enabled = !released && settings->KillSwitchEnabled;
  const std::string sent = released ? "disconnected" : mode;
  {
    // The lock ends with this block because applyDesktopSettings takes the same mutex. A zero time
    // means nothing was sent yet, so the first call goes through.
    std::lock_guard lk(killSwitchSyncMu_);
    if (killSwitchSyncKey_ == killSwitchPolicyKey(enabled, sent, settings->AllowLANEnabled) &&
        !killSwitchSyncAt_.IsZero() && app_.Clock().Since(killSwitchSyncAt_) < kKillSwitchResendAfter) {
      return {};
    }
  }
  return applyDesktopSettings(ctx, sent, *settings);
}

Error KillSwitchPolicy::sync(const base::Context& ctx, const std::string& mode) {
  auto settings = app_.loadDesktopSettings();
  if (!settings) return settings.error();
  return applyDesktopSettings(ctx, mode, *settings);
}

Error KillSwitchPolicy::applyDesktopSettings(const base::Context& ctx, const std::string& mode,
                                             const DesktopSettingsOutput& s) {
  const bool released = control_.userDisconnected();
  const bool enabled = !released && s.KillSwitchEnabled;
  const std::string sent = released ? "disconnected" : mode;
  {
    // Stored before the send: a send that fails still holds a reconcile off for 30 s.
    std::lock_guard lk(killSwitchSyncMu_);
    killSwitchSyncKey_ = killSwitchPolicyKey(enabled, sent, s.AllowLANEnabled);
    killSwitchSyncAt_ = app_.Clock().Now();
  }
  Error e = apply_ ? apply_(ctx, enabled, sent, s.AllowLANEnabled) : applyKillSwitch(ctx, enabled, sent, s.AllowLANEnabled);
  if (e) return e;
  // Reached only without an error, so a send that returned one does not mark the block as
  // released.
  if (!enabled) control_.markNetworkBlockReleased();
  return {};
}

Error KillSwitchPolicy::applyKillSwitch(const base::Context& ctx, bool enabled, const std::string& mode,
                                        std::optional<bool> allowLAN) {
  return applyServiceKillSwitch(
      ctx, app_.IPC(), [this, &ctx] { legacyCleanupStep(ctx); }, hostsOfBaseURLs(app_.APIClient()->BaseURLs()),
      allowLAN.value_or(false), enabled, mode, false);
}

void KillSwitchPolicy::legacyCleanupStep(const base::Context& ctx) {
  if (!app_.HostNetwork()) return;
  std::vector<Error> errs = legacyCleanupErrors(ctx);
  std::vector<Error> logged;
  for (const auto& e : errs) {
    // Each error is turned into its log text before joining, so script errors reach the support
    // log in that form only.
    if (e) logged.push_back(errors::New(scriptErrorLogText(e)));
  }
  if (std::string text = joinErrors(logged); !text.empty()) {
    app_.writeSupportLog("kill_switch legacy_network_cleanup_warning=cleanup legacy network protection: " + text);
  }
}

// The three steps run in this order, and each runs whatever the one before it returned.
std::vector<Error> KillSwitchPolicy::legacyCleanupErrors(const base::Context& ctx) {
  return {
      cleanupLegacyProxySettings(platform_),
      runHiddenPowerShell(platform_, ctx, legacyFirewallCleanupScript()),
      runHiddenPowerShell(platform_, ctx, legacyAdapterCleanupScript()),
  };
}

Error KillSwitchPolicy::cleanupLegacyNetworkProtection(const base::Context& ctx) {
  const std::string joined = joinErrors(legacyCleanupErrors(ctx));
  if (joined.empty()) return {};
  return errors::Errorf("cleanup legacy network protection: {}", joined);
}

}  // namespace ormel::desktop::connection
