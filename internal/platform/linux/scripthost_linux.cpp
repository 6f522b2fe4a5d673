/*
 * Finds the folder of the running executable and, from it, the path of the script host program
 * next to it.
 */
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/platform/linux/netlink_linux.h"
#include "internal/platform/scripthost.h"

namespace ormel::platform {

base::Result<std::string> ExecutableDir() {
  char buf[4096];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Fail(linuxnet::SysError("read executable path", errno));
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().string();
}

base::Result<std::string> ScriptHostPath() {
  auto dir = ExecutableDir();
  if (!dir) return dir;
  return (std::filesystem::path(*dir) / "ormel-scripthost").string();
}

}  // namespace ormel::platform
