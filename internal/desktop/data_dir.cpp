/*
 * Picks the data folder: appDataDir gathers the environment and platform values, and dataDirFrom
 * decides from its arguments alone.
 */
#include "internal/desktop/data_dir.h"

#include <cstdlib>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/platform/folders.h"

namespace ormel::desktop {

std::string dataDirFrom(const std::optional<std::string>& env, const std::string& user_dir, const std::string& temp_dir,
                        std::string_view channel) {
  // A variable holding just spaces trims to nothing and counts as unset.
  if (env) {
    std::string dir = base::TrimSpace(*env);
    if (!dir.empty()) return dir;
  }
  // With user_dir "" and temp_dir "/tmp", the result lies directly under /tmp.
  std::string base = user_dir.empty() ? temp_dir : user_dir;
  return (std::filesystem::path(base) / (channel == "test" ? "Koravi VPN Test" : "Koravi VPN")).string();
}

std::string appDataDir(std::string_view channel) {
  std::optional<std::string> env;
  if (const char* v = std::getenv(std::string(kDataDirEnv).c_str())) env = v;
  return dataDirFrom(env, platform::UserConfigDir(), platform::TempDir(), channel);
}

}  // namespace ormel::desktop
