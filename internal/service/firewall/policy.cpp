/*
 * Switches the firewall policy on or off by building PowerShell scripts and running them one at a
 * time. An enable turns bypass hosts and local networks into allowed prefixes, inverts them into
 * the blocked ranges, then takes one of three paths: no script, an upgrade of a standing strict
 * policy, or the full script. A disable drops the remembered keys before it decides whether its
 * script must run. Both hold killSwitchPolicyMu_ while they use the caches; cancel_mu_ is separate
 * so that another thread can end an enable in progress. After a success, a saved state that cannot
 * be read is written anew.
 */
#include "internal/service/firewall/policy.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "internal/base/text.h"
#include "internal/platform/iphelper.h"
#include "internal/platform/winerror.h"
#include "internal/service/firewall/prefixes.h"
#include "internal/service/firewall/scripts.h"
#include "internal/service/network/powershell.h"

namespace ormel::service::firewall {

namespace errors = base::errors;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 4> kModes = {"connected", "connecting", "disconnected", "strict"};
// Looked up in the service executable's folder; the resulting full paths go into the full script
// and into the disconnected key.
constexpr std::array<std::string_view, 3> kPrograms = {"KoraviVPN.exe", "ormeld.exe", "tun2socks.exe"};
constexpr uint32_t kIfTypeLoopback = 24;

base::Prefix hostPrefix(const base::Addr& a) {
  base::Addr u = a.Unmap().WithZone("");
  return base::PrefixFrom(u, u.BitLen());
}

}  // namespace

bool isKillSwitchMode(std::string_view mode) { return std::find(kModes.begin(), kModes.end(), mode) != kModes.end(); }

KillSwitchPolicy::KillSwitchPolicy(PolicyEnv env) : env_(std::move(env)) {}

// A disable ignores mode, LAN flag and hosts, so a bad word cannot hold up a release. The repair
// runs after the policy mutex is released and only on success; a failed script leaves the saved
// state as it is.
base::Error KillSwitchPolicy::ApplyKillSwitchPolicy(const base::Context& ctx, bool enabled, std::string_view mode,
                                                    bool allow_lan, const std::vector<std::string>& bypass_hosts) {
  if (!enabled) {
    base::Error err = disable(ctx);
    if (!err) repairSavedState(false);
    return err;
  }
  // The word reaches a script run with the service's rights; only the fixed ones may.
  if (!isKillSwitchMode(mode)) return errors::Errorf("{}: {}", ErrKillSwitchMode, base::Quote(mode));
  base::Error err = enable(ctx, mode, allow_lan, bypass_hosts);
  if (!err) repairSavedState(true);
  return err;
}

// Takes cancel_mu_ alone: the running enable holds killSwitchPolicyMu_ until it returns, so
// waiting for that one would defeat the call. With no enable running the function is empty and
// nothing happens.
void KillSwitchPolicy::cancelKillSwitchEnable() {
  std::lock_guard lock(cancel_mu_);
  if (enable_cancel_) enable_cancel_();
}

base::Error KillSwitchPolicy::enable(const base::Context& parent, std::string_view mode, bool allow_lan,
                                     const std::vector<std::string>& hosts) {
  // The policy mutex comes before the cancel function is stored. In the other order a waiting
  // enable would overwrite the function of the one that is running.
  std::lock_guard policy(killSwitchPolicyMu_);
  auto [ctx, cancel] = base::WithCancel(parent);
  {
    std::lock_guard lock(cancel_mu_);
    enable_cancel_ = cancel;
  }
  // Declared after the policy lock, so it is destroyed before that lock opens and cannot wipe the
  // function of the next enable. It covers each return path, and calls cancel outside cancel_mu_.
  struct Exit {
    KillSwitchPolicy* self;
    base::CancelFunc cancel;
    ~Exit() {
      {
        std::lock_guard lock(self->cancel_mu_);
        self->enable_cancel_ = nullptr;
      }
      cancel();
    }
  } on_exit{this, cancel};

  // Reusing the last resolution keeps the blocked ranges as the strict run had them. A new lookup
  // could answer with other addresses, change the strict key and so rule out the upgrade.
  const bool reuse = strict_.resolved(mode, hosts, resolvedBypassHosts_.size(),
                                      [&](const std::string& h) { return resolvedBypassHosts_.contains(h); });
  if (!hosts.empty() && !reuse) resolve(ctx, hosts);

  // A copy, so the local networks added below stay out of the cached host prefixes and are not
  // carried into a later enable without LAN.
  std::vector<base::Prefix> allowed = resolvedBypassPrefixes_;
  if (allow_lan) {
    if (env_.local_network_prefixes) {
      for (const auto& text : env_.local_network_prefixes()) {
        if (auto p = base::ParsePrefix(text)) allowed.push_back(p->Masked());
      }
    }
    // Multicast groups of local name discovery: mDNS over IPv4 and IPv6, and LLMNR over IPv6. The
    // texts are constants that parse, so the result is dereferenced unchecked.
    for (const char* mc : {"224.0.0.251/32", "ff02::fb/128", "ff02::1:3/128"}) allowed.push_back(*base::ParsePrefix(mc));
  }
  // Announced before the script starts, because a failed or cancelled script may already have
  // changed the firewall.
  disable_.enabling();
  return enableFirewallKillSwitch(ctx, mode, allow_lan, blockedAddressPrefixes(allowed));
}

// The hosts share one budget of 5 s, but each is looked up alone so that its addresses can be kept
// under its name. Results gather in next while the old map still serves as fallback; the swap at
// the end drops hosts that are no longer listed.
void KillSwitchPolicy::resolve(const base::Context& parent, const std::vector<std::string>& hosts) {
  auto [ctx, cancel] = base::WithTimeout(parent, 5s, env_.net.clock);
  std::map<std::string, std::vector<base::Prefix>> next;
  std::vector<base::Prefix> prefixes;
  for (const auto& host : hosts) {
    std::vector<base::Prefix> list;
    if (env_.resolve) {
      for (const auto& text : env_.resolve(ctx, {host})) {
        if (auto a = base::ParseAddr(text)) list.push_back(hostPrefix(*a));
      }
    }
    if (list.empty()) {
      // A host that answers nothing now keeps what it answered last.
      if (auto it = resolvedBypassHosts_.find(host); it != resolvedBypassHosts_.end()) list = it->second;
    }
    // Copied before the next line moves list away.
    prefixes.insert(prefixes.end(), list.begin(), list.end());
    next[host] = std::move(list);
  }
  cancel();
  resolvedBypassHosts_ = std::move(next);
  resolvedBypassPrefixes_ = std::move(prefixes);
}

// Both values must read as 1. A missing or unreadable value counts as no block, which costs a full
// run instead of a wrong skip.
bool KillSwitchPolicy::registryShowsBlock() {
  auto& reg = *env_.net.registry;
  auto active = reg.GetDWORD(kKillSwitchKey, "Active");
  auto applied = reg.GetDWORD(kKillSwitchKey, "BlockApplied");
  return active && *active == 1 && applied && *applied == 1;
}

base::Error KillSwitchPolicy::enableFirewallKillSwitch(const base::Context& ctx, std::string_view mode, bool allow_lan,
                                                       const std::vector<base::Prefix>& blocked) {
  auto dir = env_.executable_dir ? env_.executable_dir() : base::Fail(errors::New("service folder unknown"));
  if (!dir) return dir.error();
  std::vector<std::string> programs;
  for (auto name : kPrograms) programs.push_back((std::filesystem::path(*dir) / name).string());
  const base::Time start = env_.net.clock->Now();
  // The current interface names are part of the key, so a new adapter makes a repeated request run
  // the full script again.
  const std::string disconnected_key =
      firewallDisconnectedKey(allow_lan, blocked, programs, protectedInterfaceNames());

  // The cached key is this process's memory only; another process (the switch, an uninstall)
  // may have lifted the block since, so the registry must still show it.
  if (mode == "disconnected" && disconnected_.unchanged(disconnected_key, start) && registryShowsBlock()) {
    recordFirewallPolicyPath("unchanged", mode, true, env_.net.clock->Since(start), std::nullopt);
    return {};
  }
  // Dropped before a script touches the rules; otherwise a run that fails half way would leave a
  // key vouching for a policy that may be gone.
  disconnected_.clear();
  std::string path = "full";
  std::optional<base::Duration> upgrade;
  const std::string strict_key = firewallStrictKey(allow_lan, blocked);
  // This key is built from the LAN flag and the blocked ranges alone, so a changed host address or
  // LAN choice leads to the full script.
  if (strict_.upgradable(mode, strict_key)) {
    base::Error err = runServicePowerShell(ctx, firewallConnectedUpgradeScript());
    upgrade = env_.net.clock->Since(start);
    // An ended context returns here as well, since the full script would run under that same
    // context. Other failures, such as a missing strict policy, fall through to the full script.
    if (!err || ctx.Err()) {
      recordFirewallPolicyPath("upgrade", mode, !err, env_.net.clock->Since(start), upgrade);
      return err;
    }
    path = "upgrade_fallback";
  }
  base::Error err = runServicePowerShell(ctx, firewallEnableScript(mode, programs, allow_lan, guardPrefixTexts(blocked)));
  // The full script may have replaced the strict policy even when it failed, so the old key goes
  // in both cases and only a successful strict run sets a new one.
  strict_.clear();
  if (!err && mode == "strict") strict_.applied(strict_key);
  disconnected_.clear();
  // The clock is read again after the script, so the key's age counts from the finished block and
  // not from the request.
  if (!err && mode == "disconnected") disconnected_.applied(disconnected_key, env_.net.clock->Now());
  recordFirewallPolicyPath(path, mode, !err, env_.net.clock->Since(start), upgrade);
  return err;
}

base::Error KillSwitchPolicy::disable(const base::Context& ctx) {
  // Counted before waiting for the mutex, so a restore comparing the number notices a release
  // still queued behind an enable.
  disable_requests_.fetch_add(1);
  std::lock_guard policy(killSwitchPolicyMu_);
  strict_.clear();
  disconnected_.clear();
  // After a successful disable the next is skipped unless the registry shows the switch active
  // again, for instance turned on by another process. A failed one is not remembered as done.
  if (!disable_.skip([this] { return savedKillSwitchEnabled(); })) {
    // Comes before the script, while the registry still shows the state the disable starts from.
    noteSuspectFirewallBaseline();
    base::Error err = runServicePowerShell(ctx, firewallDisableScript());
    disable_.disabled(!err);
    if (err) return err;
  }
  // Also reached when the script was skipped. After a failed script the addresses stay, as the
  // return above comes first.
  resolvedBypassHosts_.clear();
  resolvedBypassPrefixes_.clear();
  return {};
}

// Leaves killSwitchPolicyMu_ and the caches alone; its order among other policy scripts comes from
// the machine-wide mutex.
base::Error KillSwitchPolicy::verifyConnectedKillSwitch(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, 10s, env_.net.clock);
  base::Error err = runServicePowerShell(ctx, firewallTUNVerifyAloneScript());
  cancel();
  return err;
}

// OpenKey returns an error, so the first branch means failure. File-not-found, for key or value,
// is a plain false; other errors are passed on so that callers can tell "off" from "unknown". A
// number other than 1 is false.
base::Result<bool> KillSwitchPolicy::savedKillSwitchEnabled() {
  auto& reg = *env_.net.registry;
  if (auto e = reg.OpenKey(kKillSwitchKey)) {
    if (platform::IsWinError(e, platform::kErrorFileNotFound)) return false;
    return base::Fail(e);
  }
  auto active = reg.GetDWORD(kKillSwitchKey, "Active");
  if (!active) {
    if (platform::IsWinError(active.error(), platform::kErrorFileNotFound)) return false;
    return base::Fail(active.error());
  }
  return *active == 1;
}

bool KillSwitchPolicy::savedKillSwitchOrBlock() {
  auto saved = savedKillSwitchEnabled();
  if (saved) return *saved;
  recordSavedState("unreadable keep_block=true");
  return true;
}

// A readable state, a missing key included, is left alone. Example: Active holds the text "1"
// after a successful enable; the read fails with the type error, the number 1 is written over it
// and the key is not deleted.
void KillSwitchPolicy::repairSavedState(bool active) {
  auto saved = savedKillSwitchEnabled();
  if (saved) return;
  // A value of the wrong type is only overwritten; the other values of the key stay.
  const bool storeUnreadable = !errors::Is(saved.error(), platform::ErrUnexpectedType);
  auto& reg = *env_.net.registry;
  const uint32_t v = active ? 1 : 0;
  auto write = [&] {
    base::Error err = reg.SetDWORD(kKillSwitchKey, "Active", v);
    if (!err && !active) err = reg.SetDWORD(kKillSwitchKey, "BlockApplied", 0);
    return err;
  };
  base::Error err = write();
  if (err && storeUnreadable) {
    // A store that cannot be read cannot take a value either, and holds nothing readable
    // to lose: it is made anew.
    (void)reg.DeleteKey(kKillSwitchKey);
    err = reg.CreateKey(kKillSwitchKey);
    if (!err) err = write();
  }
  recordSavedState(fmt::format("{} active={}", err ? "rewrite_failed" : "rewritten", v));
}

void KillSwitchPolicy::recordSavedState(std::string result) {
  if (!env_.record) return;
  env_.record(ipc::RecoveryDiagnostic{env_.net.clock->Now(), "", "", "saved_policy", 0, std::move(result)});
}

void KillSwitchPolicy::noteSuspectFirewallBaseline() {
  auto& reg = *env_.net.registry;
  if (reg.OpenKey(kKillSwitchKey)) return;
  auto dword = [&](std::string_view name) { return reg.GetDWORD(kKillSwitchKey, name).value_or(0); };
  const uint32_t active = dword("Active"), applied = dword("BlockApplied"), verified = dword("BaselineVerified");
  bool suspect = false, block = false;
  std::vector<std::string> saved;
  for (std::string_view profile : {"Domain", "Private", "Public"}) {
    auto v = reg.GetString(kKillSwitchKey, std::string(profile) + "DefaultOutboundAction");
    std::string word;
    if (!v) {
      // A value of the wrong type does exist, hence "other"; further read errors count as missing.
      word = errors::Is(v.error(), platform::ErrUnexpectedType) ? "other" : "missing";
    } else if (v->empty()) {
      word = "missing";
    } else if (*v == "Allow" || *v == "Block" || *v == "NotConfigured") {
      word = *v;
    } else {
      word = "other";
    }
    // A saved Block without BaselineVerified may be the product's own block taken for the user's
    // default. "other" is listed in the record but raises no suspicion by itself.
    if (word == "missing" || (word == "Block" && verified != 1)) suspect = true;
    if (word == "Block") block = true;
    saved.push_back(std::string(profile) + ":" + word);
  }
  if (!suspect || !(active == 1 || applied == 1 || block)) return;
  if (env_.record) {
    env_.record(ipc::RecoveryDiagnostic{env_.net.clock->Now(), "", "", "firewall_baseline", 0,
                                        "suspect_default saved=" + base::Join(saved, ",")});
  }
}

base::Error KillSwitchPolicy::runServicePowerShell(const base::Context& ctx, std::string_view body) {
  return network::RunPowerShell(env_.net, ctx, firewallPolicyScript(body));
}

std::vector<std::string> KillSwitchPolicy::protectedInterfaceNames() {
  std::vector<std::string> out;
  if (!env_.net.iphelper) return out;
  uint32_t size = 0;
  std::vector<platform::AdapterAddresses> list;
  uint32_t code = platform::kErrorBufferOverflow;
  // Windows reports a buffer that is too small as an overflow, and adapters may appear between two
  // calls, so up to three are made. The code starts as overflow to enter the loop; if it ends as
  // one, the list stays empty.
  for (int i = 0; i < 3 && code == platform::kErrorBufferOverflow; i++) {
    list.clear();
    code = env_.net.iphelper->GetAdaptersAddresses(platform::kGaaAdaptersNoUnicast, size, list);
  }
  if (code != 0) return out;
  for (const auto& a : list) {
    if (a.friendly_name == network::kTunAdapterName || a.if_type == kIfTypeLoopback) continue;
    out.push_back(a.friendly_name);
  }
  return out;
}

// upgrade_ms appears whenever an upgrade was tried. After a fallback the elapsed time spans both
// scripts: 200 ms of upgrade and 900 ms of full script give elapsed_ms=1100 upgrade_ms=200.
void KillSwitchPolicy::recordFirewallPolicyPath(std::string_view path, std::string_view mode, bool ok,
                                                base::Duration elapsed, std::optional<base::Duration> upgrade) {
  if (!env_.record) return;
  std::string result = fmt::format("{} mode={} outcome={} elapsed_ms={}", path, mode, ok ? "ok" : "failed",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (upgrade) {
    result += fmt::format(" upgrade_ms={}", std::chrono::duration_cast<std::chrono::milliseconds>(*upgrade).count());
  }
  env_.record(ipc::RecoveryDiagnostic{env_.net.clock->Now(), "", "", "policy_path", 0, std::move(result)});
}

}  // namespace ormel::service::firewall
