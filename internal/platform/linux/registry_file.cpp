// The file-backed key store (see registry.h).

#include <mutex>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/platform/registry.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {

namespace {

constexpr const char* kValuesFile = ".values.json";
// A key holds a handful of short values.
constexpr int64_t kMaxValuesBytes = 1 << 20;

// Maps each key to a folder below root_ and keeps a key's values together in one JSON object in
// that folder. A setter therefore reads the whole object, changes one member and writes the file
// back, all under mu_, so that two threads using this object cannot lose each other's change.
class fileRegistry final : public Registry {
 public:
  explicit fileRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  // Writes no values file: readValues takes a missing one as a key without values.
  base::Error CreateKey(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto dir = folder(key);
    if (!dir) return dir.error();
    return base::MkdirAll(*dir, 0700);
  }

  // Checks that the key exists and keeps nothing open; later calls look the folder up again.
  base::Error OpenKey(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto dir = existing(key);
    return dir ? base::Error() : dir.error();
  }

  base::Result<std::string> GetString(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto dir = existing(key);
    if (!dir) return base::Fail(dir.error());
    auto values = readValues(*dir);
    if (!values) return base::Fail(values.error());
    auto it = values->find(std::string(name));
    if (it == values->end()) return base::Fail(WinErrorOf(kErrorFileNotFound));
    if (!it->is_string()) return base::Fail(ErrUnexpectedType);
    return it->get<std::string>();
  }

  // A DWORD is stored as a JSON number, a string as a JSON string.
  base::Result<uint32_t> GetDWORD(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto dir = existing(key);
    if (!dir) return base::Fail(dir.error());
    auto values = readValues(*dir);
    if (!values) return base::Fail(values.error());
    auto it = values->find(std::string(name));
    if (it == values->end()) return base::Fail(WinErrorOf(kErrorFileNotFound));
    // A stored -1 or 1.5 is not an unsigned number, and 4294967296 is one past the largest DWORD;
    // all three give ErrUnexpectedType.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return base::Fail(ErrUnexpectedType);
    return static_cast<uint32_t>(it->get<uint64_t>());
  }

  // The key must exist already, but the value need not; an old value of either type is replaced.
  base::Error SetDWORD(std::string_view key, std::string_view name, uint32_t value) override {
    std::lock_guard lock(mu_);
    auto dir = existing(key);
    if (!dir) return dir.error();
    auto values = readValues(*dir);
    if (!values) return values.error();
    (*values)[std::string(name)] = value;
    return base::WriteFileAtomic(*dir / kValuesFile, base::Dump(*values), 0600);
  }

  base::Error SetString(std::string_view key, std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    auto dir = existing(key);
    if (!dir) return dir.error();
    auto values = readValues(*dir);
    if (!values) return values.error();
    (*values)[std::string(name)] = std::string(value);
    return base::WriteFileAtomic(*dir / kValuesFile, base::Dump(*values), 0600);
  }

  base::Result<std::vector<std::string>> SubKeys(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto dir = existing(key);
    if (!dir) return base::Fail(dir.error());
    auto entries = base::ListDir(*dir);
    if (!entries) return base::Fail(entries.error());
    std::vector<std::string> out;
    for (const auto& e : *entries) {
      // Only folders are subkeys, so the values file does not show up as one.
      if (e.IsDir() && !e.name.starts_with(".")) out.push_back(e.name);
    }
    return out;
  }

  // Takes the values and the subkeys below the key with it.
  base::Error DeleteKey(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto dir = existing(key);
    if (!dir) return dir.error();
    return base::RemoveAll(*dir);
  }

  base::Error DeleteValue(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto dir = existing(key);
    if (!dir) return dir.error();
    auto values = readValues(*dir);
    if (!values) return values.error();
    // Checked first, since erasing an absent name would succeed silently and rewrite the file for
    // nothing.
    if (!values->contains(std::string(name))) return WinErrorOf(kErrorFileNotFound);
    values->erase(std::string(name));
    return base::WriteFileAtomic(*dir / kValuesFile, base::Dump(*values), 0600);
  }

 private:
  // Only builds the path and does not touch the disk. The parts must be relative names, since
  // appending an absolute path would replace root_.
  base::Result<std::filesystem::path> folder(std::string_view key) const {
    auto parts = SplitRegistryKey(key);
    if (!parts) return base::Fail(parts.error());
    std::filesystem::path p = root_;
    for (const auto& c : *parts) p /= c;
    return p;
  }

  base::Result<std::filesystem::path> existing(std::string_view key) const {
    auto dir = folder(key);
    if (!dir) return dir;
    std::error_code ec;
    // symlink_status does not follow a link, so a link in the place of the key's folder is not a
    // key. A failed lookup is no folder either, so the caller sees "not found" for that too.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(*dir, ec))) {
      return base::Fail(WinErrorOf(kErrorFileNotFound));
    }
    return dir;
  }

  static base::Result<base::Json> readValues(const std::filesystem::path& dir) {
    // The safe reader: a FIFO in the file's place must not hang the store under its lock,
    // nor a huge file fill the memory.
    auto text = base::ReadStateFile(dir / kValuesFile, {.max_bytes = kMaxValuesBytes});
    if (!text) {
      if (base::IsNotExist(text.error())) return base::Json::object();
      return base::Fail(text.error());
    }
    auto j = base::Parse(*text);
    // Reported as an error rather than taken as empty: a setter would otherwise replace the
    // damaged file and drop its other values.
    if (!j || !j->is_object()) {
      return base::Fail(base::errors::Errorf("registry values {}: not a JSON object", (dir / kValuesFile).string()));
    }
    return *j;
  }

  std::filesystem::path root_;
  // Taken by the public methods alone; the helpers must not lock it again, as std::mutex is not
  // recursive.
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Registry> NewFileRegistry(std::filesystem::path root) {
  return std::make_shared<fileRegistry>(std::move(root));
}

}  // namespace ormel::platform
