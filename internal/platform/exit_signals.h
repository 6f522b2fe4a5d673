#pragma once
// The interrupt and terminate signals of the desktop program (Windows: console control events
// and the shell's own signal handling, which the program turns off).
//
// Linux: both signals blocked in the program's threads (BlockExitSignals, first thing in main)
// and read from a signalfd by one watcher thread for the life of the watch; one that reaches a
// thread a library started before main is passed on to the same watcher by a handler.

#include <functional>
#include <memory>
#include <string>

namespace ormel::platform {

// Blocks SIGINT and SIGTERM in the calling thread (threads started later inherit it) and
// installs the handler that passes one taken by an earlier thread on to the watch, or keeps it
// until a watch starts.
void BlockExitSignals();

class ExitSignalWatch {
 public:
  virtual ~ExitSignalWatch() = default;
};

// Calls fn with "interrupt", "terminate" or "other" for every signal, on the watcher thread.
// Null when the signals cannot be watched.
std::unique_ptr<ExitSignalWatch> WatchExitSignals(std::function<void(const std::string& name)> fn);

}  // namespace ormel::platform
