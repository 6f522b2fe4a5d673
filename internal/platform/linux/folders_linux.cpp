/*
 * Finds the directories the program works with, trying environment variables before fallbacks; a
 * variable that is set but empty counts as unset. ProgramDir also has an override, shared under a
 * mutex, that wins over both the variable and the executable's own location.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "internal/platform/folders.h"

namespace ormel::platform {

std::string ProgramDataDir() {
  const char* v = std::getenv("ORMEL_PROGRAMDATA_DIR");
  if (v && *v) return v;
  return "/var/lib";
}

namespace {

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::string buf(16384, '\0');
  passwd pw{};
  passwd* out = nullptr;
  // pw_dir points into buf, so the path has to be copied into the returned string before buf is
  // gone.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return {};
}

}  // namespace

std::string UserConfigDir() {
  // A relative value is passed over and the home directory decides instead.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v && std::filesystem::path(v).is_absolute()) return v;
  std::string home = homeDir();
  if (home.empty()) return {};
  return (std::filesystem::path(home) / ".config").string();
}

std::string TempDir() {
  const char* v = std::getenv("TMPDIR");
  if (v && *v) return v;
  return "/tmp";
}

namespace {

std::mutex g_mu;
std::filesystem::path g_override;

std::filesystem::path executableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without an error, so a completely filled buffer counts as a failure:
  // at most 4095 bytes are accepted.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return ".";
  buf.resize(static_cast<size_t>(n));
  std::filesystem::path dir = std::filesystem::path(buf).parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

std::filesystem::path ProgramDir() {
  {
    std::lock_guard lk(g_mu);
    if (!g_override.empty()) return g_override;
  }
  if (const char* env = std::getenv("ORMEL_PROGRAM_DIR"); env && *env) return env;
  return executableDir();
}

// Returns the previous override, so a caller can restore it by passing it back; an empty path
// removes the override.
std::filesystem::path OverrideProgramDir(std::filesystem::path dir) {
  std::lock_guard lk(g_mu);
  std::swap(g_override, dir);
  return dir;
}

}  // namespace ormel::platform
