#pragma once
// The firewall kill switch: one policy object per service process switches the policy on in
// a mode or off, by scripts run through the service's PowerShell runner (stage "policy")
// under the machine-wide mutex Global\KoraviFirewallPolicy. Its caches (the last resolution,
// the strict and disconnected keys, the flag of a successful disable) live as long as the
// object; the registry key and the rules are what survives.
//
// Errors: a mode outside the fixed words (enable only); the service folder not found; the
// runner's error of a failed script, which names its step; the context's error when it ended.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/base/netaddr.h"
#include "internal/ipc/records.h"
#include "internal/service/firewall/state.h"
#include "internal/service/network/env.h"

namespace ormel::service::firewall {

// Local machine hive.
inline constexpr std::string_view kKillSwitchKey = "HKLM\\Software\\Koravi VPN\\KillSwitch";

// The mode words an enable takes; a disable's mode text reaches no script.
bool isKillSwitchMode(std::string_view mode);
inline const base::Error ErrKillSwitchMode = base::errors::New("kill switch mode is not one of connected, connecting, disconnected, strict");

struct PolicyEnv {
  // Registry, IP helper, script host, forwarder log and clock.
  network::Env net;
  // One host list's addresses: literal ones kept, names through the resolver within ctx.
  std::function<std::vector<std::string>(const base::Context& ctx, const std::vector<std::string>& hosts)> resolve;
  // The on-link prefixes of the machine's hardware adapters as CIDR texts.
  std::function<std::vector<std::string>()> local_network_prefixes;
  // The service executable's folder.
  std::function<base::Result<std::string>()> executable_dir;
  // Where the recovery diagnostics go (the recovery log).
  std::function<void(const ipc::RecoveryDiagnostic&)> record;
};

class KillSwitchPolicy {
 public:
  explicit KillSwitchPolicy(PolicyEnv env);

  base::Error ApplyKillSwitchPolicy(const base::Context& ctx, bool enabled, std::string_view mode, bool allow_lan,
                                    const std::vector<std::string>& bypass_hosts);
  // Ends the enable in progress, if any, so a user's release does not wait behind it. Call
  // it before the release's own disable.
  void cancelKillSwitchEnable();
  // Raised at the very start of every disable; the runtime compares it around its restore.
  int64_t killSwitchDisableRequests() const { return disable_requests_.load(); }

  // The TUN verification alone, under the policy mutex, within 10 s.
  base::Error verifyConnectedKillSwitch(const base::Context& ctx);
  // Active = 1 under the saved key; a missing key or value is false without error.
  base::Result<bool> savedKillSwitchEnabled();
  // The same for acting on it: a state that cannot be read (a wrong type, a damaged store)
  // is recorded ("saved_policy") and reads as on, so a guess never opens the network.
  bool savedKillSwitchOrBlock();
  // Records "firewall_baseline" when the saved profile values cannot be trusted and the
  // product's block may be in place.
  void noteSuspectFirewallBaseline();
  // Wraps body with firewallPolicyScript and runs it (stage "policy").
  base::Error runServicePowerShell(const base::Context& ctx, std::string_view body);

  // All interface names but KoraviTUN and loopback ones; empty when they cannot be read.
  std::vector<std::string> protectedInterfaceNames();
  const PolicyEnv& env() const { return env_; }

 private:
  base::Error enable(const base::Context& ctx, std::string_view mode, bool allow_lan,
                     const std::vector<std::string>& hosts);
  base::Error disable(const base::Context& ctx);
  void resolve(const base::Context& ctx, const std::vector<std::string>& hosts);
  base::Error enableFirewallKillSwitch(const base::Context& ctx, std::string_view mode, bool allow_lan,
                                       const std::vector<base::Prefix>& blocked);
  bool registryShowsBlock();
  // After a successful enable or disable: an unreadable saved state is written anew (the
  // key made again when its store cannot be read at all).
  void repairSavedState(bool active);
  void recordSavedState(std::string result);
  void recordFirewallPolicyPath(std::string_view path, std::string_view mode, bool ok, base::Duration elapsed,
                                std::optional<base::Duration> upgrade);

  PolicyEnv env_;
  std::mutex killSwitchPolicyMu_;
  std::atomic<int64_t> disable_requests_{0};
  std::mutex cancel_mu_;
  base::CancelFunc enable_cancel_;
  // Guarded by killSwitchPolicyMu_.
  std::map<std::string, std::vector<base::Prefix>> resolvedBypassHosts_;
  std::vector<base::Prefix> resolvedBypassPrefixes_;
  firewallStrictState strict_;
  firewallDisconnectedState disconnected_;
  firewallDisableState disable_;
};

}  // namespace ormel::service::firewall
