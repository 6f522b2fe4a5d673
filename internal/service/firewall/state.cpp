/*
 * Builds the text keys that stand for a policy's inputs and compares them with the remembered
 * ones, to decide whether an earlier resolution or script run still counts. Keys match only as
 * whole texts, so any difference in an input's text means the work is done again.
 */
#include "internal/service/firewall/state.h"

#include <algorithm>
#include <set>

#include "internal/base/text.h"

namespace ormel::service::firewall {

namespace {

std::string joinPrefixes(const std::vector<base::Prefix>& blocked) {
  std::vector<std::string> texts;
  texts.reserve(blocked.size());
  for (const auto& p : blocked) texts.push_back(p.String());
  return base::Join(texts, ",");
}

std::string flag(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string firewallStrictKey(bool allow_lan, const std::vector<base::Prefix>& blocked) {
  return flag(allow_lan) + "|" + joinPrefixes(blocked);
}

std::string firewallDisconnectedKey(bool allow_lan, const std::vector<base::Prefix>& blocked,
                                    const std::vector<std::string>& programs, std::vector<std::string> interfaces) {
  // Sorting the by-value copy makes {"b","a"} and {"a","b"} give one key; prefixes and programs
  // keep their order, so reordering those changes the key.
  std::sort(interfaces.begin(), interfaces.end());
  return flag(allow_lan) + "|" + joinPrefixes(blocked) + "|" + base::Join(programs, ",") + "|" +
         base::Join(interfaces, ",");
}

bool firewallStrictState::resolved(std::string_view mode, const std::vector<std::string>& hosts, size_t known_hosts,
                                   const std::function<bool(const std::string&)>& known) const {
  if (mode != "connected" || key_.empty() || hosts.empty()) return false;
  for (const auto& h : hosts) {
    if (!known(h)) return false;
  }
  // Duplicates count once: hosts a, a, b match two known hosts, while a alone does not.
  return std::set<std::string>(hosts.begin(), hosts.end()).size() == known_hosts;
}

bool firewallStrictState::upgradable(std::string_view mode, const std::string& key) {
  // Compared before the clear, so a repeated call finds an empty key and gets false.
  const bool ok = mode == "connected" && !key_.empty() && key_ == key;
  key_.clear();
  return ok;
}

bool firewallDisconnectedState::unchanged(const std::string& key, base::Time start) const {
  return last_ && last_->key == key && start.Sub(last_->at) < std::chrono::seconds(300);
}

}  // namespace ormel::service::firewall
