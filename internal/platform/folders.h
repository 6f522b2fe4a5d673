#pragma once
// The Windows folders the programs use, as this machine has them, decided here only.

#include <filesystem>
#include <string>

namespace ormel::platform {

// The program-data folder (%ProgramData% on Windows): $ORMEL_PROGRAMDATA_DIR when it is set
// and not empty (tests and unprivileged runs), else "/var/lib".
std::string ProgramDataDir();

// The user's roaming application-data folder (%APPDATA% on Windows): $XDG_CONFIG_HOME when it is
// an absolute path, else "<home>/.config"; "" when no home folder is known.
std::string UserConfigDir();

// The temporary folder (%TEMP% on Windows): $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// The program folder, where the executable lies, beside which the geo files, the forwarder and
// the service's logs are (on Windows the installation folder): the running executable's folder,
// or "." when its path cannot be read. An override (OverrideProgramDir, else $ORMEL_PROGRAM_DIR
// when not empty) wins, for tests and for runs from a folder other than the installed one.
std::filesystem::path ProgramDir();

// Sets the folder ProgramDir returns for this process; an empty path removes the override.
// Returns the override it replaced.
std::filesystem::path OverrideProgramDir(std::filesystem::path dir);

}  // namespace ormel::platform
