/*
 * Creates the service's machine folders and checks that they belong to the service's user and are
 * not writable by others. SecureMachineFolder walks down from the parent one component at a time
 * through open descriptors, so each check applies to the very folder the next step builds on.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/platform/folders.h"
#include "internal/platform/machine_folder.h"

namespace ormel::platform {

namespace errors = base::errors;
namespace fs = std::filesystem;

base::Error SecureMachineFolder(const fs::path& parent, const fs::path& rel) {
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return base::MakeOSError("open", parent.string(), errno);
    if (base::Error e = base::MkdirAll(parent, 0755)) return e;
    fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::MakeOSError("open", parent.string(), errno);
  }
  fs::path at = parent;
  for (const auto& part : rel) {
    const std::string name = part.string();
    // ".." would climb out of the folder just checked. A trailing slash in rel gives an empty last
    // component and is refused too, after the folders before it were made.
    if (name.empty() || name == "." || name == "..") {
      ::close(fd);
      return errors::Errorf("machine folder {}: invalid component {}", (parent / rel).string(), name);
    }
    at /= name;
    // An existing entry is accepted here, because the open and the checks below decide whether it
    // will do.
    if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(fd);
      return base::MakeOSError("mkdir", at.string(), err);
    }
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (next < 0) {
      if (err == ELOOP || err == ENOTDIR) return errors::Errorf("machine folder {} is not a folder (or is a link)", at.string());
      return base::MakeOSError("open", at.string(), err);
    }
    fd = next;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      err = errno;
      ::close(fd);
      return base::MakeOSError("stat", at.string(), err);
    }
    if (st.st_uid != ::geteuid()) {
      ::close(fd);
      return errors::Errorf("machine folder {} belongs to user {}, not to the service's user", at.string(), st.st_uid);
    }
    // Takes write permission from group and others and leaves tighter modes alone: 0775 & 022 is
    // 020, so it becomes 0755, while 0700 stays as it is.
    if ((st.st_mode & 022) != 0 && ::fchmod(fd, st.st_mode & 0755) != 0) {
      err = errno;
      ::close(fd);
      return base::MakeOSError("chmod", at.string(), err);
    }
  }
  ::close(fd);
  return {};
}

std::string ServiceMachineDir(std::string_view channel) {
  return (fs::path(ProgramDataDir()) / "Koravi VPN" / std::string(channel)).string();
}

// Stops at the first failure and leaves the folders already made. The registry folder sits beside
// the channel folders and is shared by them.
base::Error SecureServiceMachineFolders(std::string_view channel) {
  const fs::path data = ProgramDataDir();
  const fs::path ch = fs::path("Koravi VPN") / std::string(channel);
  for (const fs::path& rel : {ch / "logs", ch / "crashes", ch / "state", fs::path("Koravi VPN") / "registry"}) {
    if (base::Error e = SecureMachineFolder(data, rel)) return e;
  }
  return {};
}

}  // namespace ormel::platform
