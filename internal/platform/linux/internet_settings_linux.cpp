/*
 * Keeps per-user settings in files: a file registry, and a log to which Notify appends each option
 * number it is given, one per line. Both live in the same directory below the user's configuration
 * directory.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "internal/base/files.h"
#include "internal/platform/folders.h"
#include "internal/platform/internet_settings.h"

namespace ormel::platform {

namespace {

std::filesystem::path userHiveDir() {
  std::string config = UserConfigDir();
  // Without a configuration directory, for example when no home is known, the temporary directory
  // takes its place.
  return std::filesystem::path(config.empty() ? TempDir() : config) / "Koravi VPN registry";
}

class fileInternetOptions final : public InternetOptions {
 public:
  base::Error Notify(uint32_t option) override {
    const auto dir = userHiveDir();
    // Mode 0700 keeps a newly created directory to its owner.
    if (base::Error e = base::MkdirAll(dir, 0700)) return e;
    const auto path = dir / "internet-options.log";
    auto opened = base::OpenAppendFile(path);
    if (!opened) return opened.error();
    const int fd = *opened;
    const std::string line = std::to_string(option) + "\n";
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Read before close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    if (!ok) return base::MakeOSError("write", path.string(), err);
    return {};
  }
};

}  // namespace

std::shared_ptr<Registry> UserRegistry() { return NewFileRegistry(userHiveDir()); }

std::shared_ptr<InternetOptions> SystemInternetOptions() { return std::make_shared<fileInternetOptions>(); }

}  // namespace ormel::platform
