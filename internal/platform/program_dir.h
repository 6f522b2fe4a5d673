#pragma once
// The program folder: where the executable lies, beside which the geo files, the forwarder
// and the service's logs are (on Windows the installation folder). Decided here once for
// every package that needs it.

#include <filesystem>

namespace ormel::platform {

// The folder of the running executable, or "." when its path cannot be read. An override
// (OverrideProgramDir, else $ORMEL_PROGRAM_DIR when not empty) wins, for tests and for runs
// from a folder other than the installed one.
std::filesystem::path ProgramDir();

// Sets the folder ProgramDir returns for this process; an empty path removes the override.
// Returns the override it replaced.
std::filesystem::path OverrideProgramDir(std::filesystem::path dir);

}  // namespace ormel::platform
