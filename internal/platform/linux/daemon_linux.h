#pragma once
// A program started as a daemon: a session of its own, standard input from /dev/null, its
// output appended to a file, the environment given; the starter does not wait for it.

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::platform {

// Its process id, or the exec failure (WinError 2 for a missing program, 5 for one that may
// not be run).
base::Result<int> spawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::filesystem::path& log);

}  // namespace ormel::platform
