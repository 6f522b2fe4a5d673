#pragma once
// The machine-wide Windows folders as this machine has them, decided here only.

#include <string>

namespace ormel::platform {

// The program-data folder (%ProgramData% on Windows): $ORMEL_PROGRAMDATA_DIR when it is set
// and not empty (tests and unprivileged runs), else "/var/lib".
std::string ProgramDataDir();

}  // namespace ormel::platform
