#include "internal/platform/installer.h"
#include "internal/selfupdate/updater.h"

namespace ormel::selfupdate {

base::Error LaunchInstaller(const InstallerFile& installer) {
  return platform::StartInstaller(installer.fd, installer.path);
}

}  // namespace ormel::selfupdate
