#pragma once
// The interrupt and terminate signals of the desktop program (Windows: console control events
// and the shell's own signal handling, which the program turns off).
//
// Linux: both signals blocked in every thread (BlockExitSignals, first thing in main) and read
// from a signalfd by one watcher thread for the life of the watch.

#include <functional>
#include <memory>
#include <string>

namespace ormel::platform {

// Blocks SIGINT and SIGTERM in the calling thread; threads started later inherit it.
void BlockExitSignals();

class ExitSignalWatch {
 public:
  virtual ~ExitSignalWatch() = default;
};

// Calls fn with "interrupt", "terminate" or "other" for every signal, on the watcher thread.
// Null when the signals cannot be watched.
std::unique_ptr<ExitSignalWatch> WatchExitSignals(std::function<void(const std::string& name)> fn);

}  // namespace ormel::platform
