#pragma once
// A private temporary folder for one test, removed afterwards, with a data-protection key
// folder of its own beside the data folder.

#include <cstdlib>
#include <string>

#include "internal/base/files.h"
#include "internal/platform/data_protection.h"

namespace ormel::auth::testing {

class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    auto d = base::MkdirTemp(t && *t ? t : "/tmp", "auth_test-");
    if (d) root_ = *d;
  }
  ~TempDir() {
    if (!root_.empty()) base::RemoveAll(root_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }
  // The desktop data folder (not created).
  std::string data() const { return root_ + "/data"; }
  std::string file(std::string_view name) const { return data() + "/" + std::string(name); }
  platform::DataProtectionOptions keys() const { return {root_ + "/keys"}; }

 private:
  std::string root_;
};

}  // namespace ormel::auth::testing
