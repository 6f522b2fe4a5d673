#pragma once
// The registry: keys of string (REG_SZ) and DWORD (REG_DWORD) values and subkeys.
//
// Windows meaning: RegCreateKeyEx / RegOpenKeyEx / RegQueryValueEx / RegSetValueEx /
// RegEnumKeyEx / RegDeleteTree under a hive. Key paths are written as Windows writes them,
// components joined by "\": "HKLM\Software\Koravi VPN\Network". A missing key or value is
// WinError 2 (kErrorFileNotFound), as RegOpenKeyEx and RegQueryValueEx answer; a caller that
// must tell the two apart opens the key first. A value of another type than the one asked
// for is ErrUnexpectedType, never "not found".
//
// Linux form (linux/registry_file.cpp): a small file-backed key store under a root folder the
// caller chooses: one folder per key (0700), its values in the key's ".values.json" (0600),
// written atomically. Names are compared exactly (Windows folds case); components may not be
// empty, ".", "..", begin with ".", or hold "/" or NUL. One process's calls are serialised;
// two processes on one root are not. Fake form (FakeRegistry): in memory, with a failure
// switch per operation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::platform {

// A value exists under the name but holds another type than the one read.
inline const base::Error ErrUnexpectedType = base::errors::New("unexpected key value type");

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key and its missing parents; an existing key is success.
  virtual base::Error CreateKey(std::string_view key) = 0;
  // Nil when the key exists, WinError 2 when it does not.
  virtual base::Error OpenKey(std::string_view key) = 0;
  // The string value; WinError 2 when the key or the value is absent.
  virtual base::Result<std::string> GetString(std::string_view key, std::string_view name) = 0;
  // Sets a string value of an existing key (WinError 2 when the key is absent).
  virtual base::Error SetString(std::string_view key, std::string_view name, std::string_view value) = 0;
  // The DWORD value; WinError 2 when the key or the value is absent, ErrUnexpectedType when
  // the value is a string.
  virtual base::Result<uint32_t> GetDWORD(std::string_view key, std::string_view name) = 0;
  // Sets a DWORD value of an existing key, replacing a value of either type.
  virtual base::Error SetDWORD(std::string_view key, std::string_view name, uint32_t value) = 0;
  // Names of the direct subkeys in byte order; WinError 2 when the key is absent.
  virtual base::Result<std::vector<std::string>> SubKeys(std::string_view key) = 0;
  // Deletes the key with everything below it; WinError 2 when it is absent.
  virtual base::Error DeleteKey(std::string_view key) = 0;
  // Deletes one value of the key (RegDeleteValue); WinError 2 when the key or the value is absent.
  virtual base::Error DeleteValue(std::string_view key, std::string_view name) = 0;
};

// The file-backed store under root (created on first write).
std::shared_ptr<Registry> NewFileRegistry(std::filesystem::path root);

// In memory. Safe for concurrent use.
class FakeRegistry final : public Registry {
 public:
  // A non-nil error makes the operation ("CreateKey", "OpenKey", "GetString", "SetString",
  // "GetDWORD", "SetDWORD", "SubKeys", "DeleteKey", "DeleteValue") fail with it until cleared.
  void Fail(const std::string& op, base::Error err);
  // How often the operation ran (failed runs included).
  size_t Calls(const std::string& op) const;

  base::Error CreateKey(std::string_view key) override;
  base::Error OpenKey(std::string_view key) override;
  base::Result<std::string> GetString(std::string_view key, std::string_view name) override;
  base::Error SetString(std::string_view key, std::string_view name, std::string_view value) override;
  base::Result<uint32_t> GetDWORD(std::string_view key, std::string_view name) override;
  base::Error SetDWORD(std::string_view key, std::string_view name, uint32_t value) override;
  base::Result<std::vector<std::string>> SubKeys(std::string_view key) override;
  base::Error DeleteKey(std::string_view key) override;
  base::Error DeleteValue(std::string_view key, std::string_view name) override;

 private:
  using Value = std::variant<std::string, uint32_t>;
  base::Error enter(const std::string& op);
  mutable std::mutex mu_;
  // Every key by its full path; the values by name.
  std::map<std::string, std::map<std::string, Value>> keys_;
  std::map<std::string, base::Error> fail_;
  std::map<std::string, size_t> calls_;
};

// Splits a key path at "\" and checks each component; shared by both forms.
base::Result<std::vector<std::string>> SplitRegistryKey(std::string_view key);

}  // namespace ormel::platform
