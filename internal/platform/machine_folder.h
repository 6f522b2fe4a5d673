#pragma once
// The service's machine-wide folders under the program-data folder ("Koravi VPN" and below:
// logs, crash records, state, the key store), which only the service's user may write.
//
// Windows meaning: folders under %ProgramData% created with an access list of their own
// (LocalSystem and the Administrators full, users read), instead of the inherited one
// that lets every user create files there.
//
// Linux form: each folder from the first one below parent down to the last is opened
// without following a symbolic link (openat with O_NOFOLLOW), made 0755 when missing, must
// belong to the effective user, and loses write rights for group and others.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace ormel::platform {

// Secures parent/rel, folder by folder. A link in the way, a non-folder or a folder of
// another owner is refused with an error that names it; parent itself is not touched.
base::Error SecureMachineFolder(const std::filesystem::path& parent, const std::filesystem::path& rel);

// <ProgramDataDir()>/Koravi VPN/<channel>: the service's machine-wide folder.
std::string ServiceMachineDir(std::string_view channel);

// Secures the service's folders of channel: "Koravi VPN", its channel folder with logs,
// crashes and state, and the key store's folder.
base::Error SecureServiceMachineFolders(std::string_view channel);

}  // namespace ormel::platform
