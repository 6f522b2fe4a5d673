/*
 * Keeps a registry tree in memory as one flat, ordered map from full key path to that key's
 * values. Hierarchy exists only in the backslash-separated paths, so listing and deleting subkeys
 * work by prefix. Each operation locks mu_ and goes through enter, which counts the call and may
 * return a prepared error before the map is touched. Keys must be made with CreateKey before
 * values can be set in them.
 */
#include "internal/platform/registry.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {

namespace {

// Joins the first n parts, so {"A", "B", "C"} with n = 2 gives "A\B". The caller keeps n within
// the size of parts.
std::string joinKey(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

}  // namespace

// The error applies to each later call of op; setting an empty one lets the operation work again.
void FakeRegistry::Fail(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  fail_[op] = std::move(err);
}

size_t FakeRegistry::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// Expects mu_ to be held. Calls that are then refused count too, so Calls reports attempts.
base::Error FakeRegistry::enter(const std::string& op) {
  calls_[op]++;
  auto it = fail_.find(op);
  return it == fail_.end() ? base::Error() : it->second;
}

base::Error FakeRegistry::CreateKey(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto e = enter("CreateKey")) return e;
  auto parts = SplitRegistryKey(key);
  if (!parts) return parts.error();
  // Creates the missing ancestors as well: parts A, B, C yield "A", "A\B" and "A\B\C". Indexing
  // leaves a key that already exists, and its values, as it was.
  for (size_t n = 1; n <= parts->size(); n++) keys_[joinKey(*parts, n)];
  return {};
}

base::Error FakeRegistry::OpenKey(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto e = enter("OpenKey")) return e;
  // The path is looked up as given, without SplitRegistryKey, so it has to be spelled the way
  // CreateKey joined it.
  return keys_.contains(std::string(key)) ? base::Error() : WinErrorOf(kErrorFileNotFound);
}

base::Result<std::string> FakeRegistry::GetString(std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto e = enter("GetString")) return base::Fail(e);
  auto k = keys_.find(std::string(key));
  if (k == keys_.end()) return base::Fail(WinErrorOf(kErrorFileNotFound));
  auto v = k->second.find(std::string(name));
  if (v == k->second.end()) return base::Fail(WinErrorOf(kErrorFileNotFound));
  // A value stored by SetDWORD gives ErrUnexpectedType here, distinct from the not-found error for
  // a missing key or value.
  if (const auto* text = std::get_if<std::string>(&v->second)) return *text;
  return base::Fail(ErrUnexpectedType);
}

base::Error FakeRegistry::SetString(std::string_view key, std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  if (auto e = enter("SetString")) return e;
  auto k = keys_.find(std::string(key));
  if (k == keys_.end()) return WinErrorOf(kErrorFileNotFound);
  // Replaces an existing value whatever its type was, so a former DWORD becomes a string.
  k->second[std::string(name)] = std::string(value);
  return {};
}

base::Result<uint32_t> FakeRegistry::GetDWORD(std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto e = enter("GetDWORD")) return base::Fail(e);
  auto k = keys_.find(std::string(key));
  if (k == keys_.end()) return base::Fail(WinErrorOf(kErrorFileNotFound));
  auto v = k->second.find(std::string(name));
  if (v == k->second.end()) return base::Fail(WinErrorOf(kErrorFileNotFound));
  if (const auto* n = std::get_if<uint32_t>(&v->second)) return *n;
  return base::Fail(ErrUnexpectedType);
}

base::Error FakeRegistry::SetDWORD(std::string_view key, std::string_view name, uint32_t value) {
  std::lock_guard lock(mu_);
  if (auto e = enter("SetDWORD")) return e;
  auto k = keys_.find(std::string(key));
  if (k == keys_.end()) return WinErrorOf(kErrorFileNotFound);
  k->second[std::string(name)] = value;
  return {};
}

// Lists direct children by bare name; a key without any gives an empty list, a missing key an
// error.
base::Result<std::vector<std::string>> FakeRegistry::SubKeys(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto e = enter("SubKeys")) return base::Fail(e);
  std::string k(key);
  if (!keys_.contains(k)) return base::Fail(WinErrorOf(kErrorFileNotFound));
  std::vector<std::string> out;
  // The trailing backslash keeps siblings out: for "A\B" the prefix is "A\B\", which "A\Bc" does
  // not match.
  const std::string prefix = k + "\\";
  // Keys sharing a prefix are adjacent in the ordered map, so the loop can stop at the first one
  // that differs. For key "A", the entry "A\B" leaves "B" and is listed, while "A\B\C" leaves
  // "B\C" and is skipped.
  for (auto it = keys_.upper_bound(prefix); it != keys_.end() && it->first.starts_with(prefix); ++it) {
    std::string rest = it->first.substr(prefix.size());
    if (rest.find('\\') == std::string::npos) out.push_back(rest);
  }
  return out;
}

base::Error FakeRegistry::DeleteValue(std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto e = enter("DeleteValue")) return e;
  auto k = keys_.find(std::string(key));
  // The key test comes first because erase must not be reached through the end iterator. A missing
  // key and a missing value give the same error.
  if (k == keys_.end() || k->second.erase(std::string(name)) == 0) return WinErrorOf(kErrorFileNotFound);
  return {};
}

// Removes the key together with its whole subtree.
base::Error FakeRegistry::DeleteKey(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto e = enter("DeleteKey")) return e;
  std::string k(key);
  if (!keys_.contains(k)) return WinErrorOf(kErrorFileNotFound);
  const std::string prefix = k + "\\";
  // Walks the whole map, since other keys can sort between k and its children: "A!x" comes after
  // "A" but before "A\B".
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->first == k || it->first.starts_with(prefix)) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

}  // namespace ormel::platform
