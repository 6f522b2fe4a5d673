#pragma once
// The service's firewall kill switch kept in line with the user's settings and the connection:
// the settings decide whether it is on and whether local networks stay reachable, the
// connection state decides the mode, and a user's disconnect forces it off. A switch-off the
// service cannot take is still done: what older program versions left in the user's proxy
// settings and the firewall is cleared, and the switch-off counts as done.
//
// killSwitchSyncMu_ guards only the key of the last policy handed over and its time; it is
// never held across the pipe call, so two senders may overlap (the service serialises them).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/desktop/app.h"
#include "internal/desktop/connection/control.h"
#include "internal/desktop/connection/liaison_platform.h"

namespace ormel::desktop::connection {

inline constexpr base::Duration kKillSwitchResendAfter = std::chrono::seconds(30);

// "enabled=%t mode=%s allow_lan=%t".
std::string killSwitchPolicyKey(bool enabled, std::string_view mode, bool allowLAN);

// The texts of the errors that are not empty, joined by "; ".
std::string joinErrors(const std::vector<base::Error>& errs);

// The fallback's firewall and adapter scripts.
std::string legacyFirewallCleanupScript();
std::string legacyAdapterCleanupScript();

// The ApplyKillSwitch call; a switch-off that fails runs fallback and succeeds.
base::Error applyServiceKillSwitch(const base::Context& ctx, ipc::Client& client, const std::function<void()>& fallback,
                                   std::vector<std::string> bypassHosts, bool allowLAN, bool enabled,
                                   std::string mode, bool userRelease);

// Removes only our own entries from the user's proxy settings: each proxy list entry that names
// 127.0.0.1:10808 or 127.0.0.1:10809 (the proxy switched off and its value deleted when nothing
// else is left; another program's entries stay, and so does its switch), and the override list
// when it is exactly our "127.0.0.1;<local>". Each change is followed by the change notices.
base::Error cleanupLegacyProxySettings(const LiaisonPlatform& p);

class Core;
// The App's kill-switch, control-plane DNS and debug-export seams over the core, once it exists.
void installKillSwitchSeams(AppSeams& s, std::function<Core*()> core);

class KillSwitchPolicy {
 public:
  using Apply = std::function<base::Error(const base::Context&, bool enabled, const std::string& mode,
                                          std::optional<bool> allowLAN)>;
  KillSwitchPolicy(App& app, UserControl& control, const LiaisonPlatform& platform);

  // "connected", "connecting" or "disconnected" by the connection state; none when that cannot
  // be read.
  std::optional<std::string> modeForCurrentState(const base::Context& ctx);
  // Re-sends the policy unless the same one went less than 30 s ago.
  base::Error reconcile(const base::Context& ctx, const std::string& mode);
  // Sends the policy for the mode, whatever went before.
  base::Error sync(const base::Context& ctx, const std::string& mode);
  base::Error applyDesktopSettings(const base::Context& ctx, const std::string& mode, const DesktopSettingsOutput& s);
  // The production sender: the first LAN flag, the backend's hosts let through, the legacy
  // clean-up as the fallback.
  base::Error applyKillSwitch(const base::Context& ctx, bool enabled, const std::string& mode,
                              std::optional<bool> allowLAN);
  // The fallback's three independent steps; their failures joined.
  base::Error cleanupLegacyNetworkProtection(const base::Context& ctx);

  // Replaces applyKillSwitch (tests); set before use.
  void setApply(Apply a) { apply_ = std::move(a); }

 private:
  // The fallback: the clean-up on the real machine only; a failure reaches the support log.
  void legacyCleanupStep(const base::Context& ctx);
  std::vector<base::Error> legacyCleanupErrors(const base::Context& ctx);

  App& app_;
  UserControl& control_;
  const LiaisonPlatform& platform_;
  Apply apply_;

  std::mutex killSwitchSyncMu_;
  std::string killSwitchSyncKey_;  // guarded by killSwitchSyncMu_
  base::Time killSwitchSyncAt_;    // guarded by killSwitchSyncMu_; zero when none was stored
};

}  // namespace ormel::desktop::connection
