#pragma once
// The kill switch's process-wide memory of what it last applied: the strict key for the
// connected upgrade, the disconnected key with its time for the 300 s shortcut, and the flag
// of a disable that succeeded. The policy (policy.h) reads and writes them under its lock.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/netaddr.h"
#include "internal/base/time.h"

namespace ormel::service::firewall {

// "%t|%s": LAN allowance, blocked prefixes joined by ",".
std::string firewallStrictKey(bool allow_lan, const std::vector<base::Prefix>& blocked);
// "%t|%s|%s|%s": LAN allowance, blocked prefixes, program paths, the protected interface
// names sorted; each list joined by ",".
std::string firewallDisconnectedKey(bool allow_lan, const std::vector<base::Prefix>& blocked,
                                    const std::vector<std::string>& programs, std::vector<std::string> interfaces);

class firewallStrictState {
 public:
  void applied(std::string key) { key_ = std::move(key); }
  void clear() { key_.clear(); }
  // The earlier resolution serves a "connected" call right after a strict one with the same
  // hosts: the key is set, hosts are given, each is known and no other is.
  bool resolved(std::string_view mode, const std::vector<std::string>& hosts, size_t known_hosts,
                const std::function<bool(const std::string&)>& known) const;
  // True for a "connected" call with the strict call's key; the key is cleared either way.
  bool upgradable(std::string_view mode, const std::string& key);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

class firewallDisconnectedState {
 public:
  void applied(std::string key, base::Time at) { last_ = Entry{std::move(key), at}; }
  void clear() { last_.reset(); }
  // The same key stored less than 300 s before start.
  bool unchanged(const std::string& key, base::Time start) const;

 private:
  struct Entry {
    std::string key;
    base::Time at;
  };
  std::optional<Entry> last_;
};

class firewallDisableState {
 public:
  void enabling() { disabled_ = false; }
  void disabled(bool ok) { disabled_ = ok; }
  // Whether the disable may skip its script: only after a successful one, and only while the
  // saved state still reads off (saved is savedKillSwitchEnabled's answer).
  template <class Saved>
  bool skip(Saved saved) {
    if (!disabled_) return false;
    auto on = saved();
    if (on && !*on) return true;
    disabled_ = false;
    return false;
  }

 private:
  bool disabled_ = false;
};

}  // namespace ormel::service::firewall
