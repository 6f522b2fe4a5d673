#pragma once
// A program started as a daemon: a session of its own, standard input from /dev/null, its
// output appended to a file, the environment given; the starter does not wait for it.
//
// The output file is opened as every log of the data folders is (base::OpenAppendFile): never
// through a link in its place, never waiting on a FIFO, only a regular file; one past
// kDaemonLogMaxBytes starts anew. An empty path sends the output to /dev/null.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace ormel::platform {

inline constexpr int64_t kDaemonLogMaxBytes = 8 << 20;

// Its process id, or the exec failure (WinError 2 for a missing program, 5 for one that may
// not be run).
base::Result<int> spawnDaemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::filesystem::path& log);

}  // namespace ormel::platform
