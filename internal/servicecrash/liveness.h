#pragma once
// Whether the process a run marker names is still that run.
//
// Windows meaning: the process is opened with the right to query limited information; an
// access-denied open counts as alive, any other failed open as gone; it is alive while its
// exit code reads "still active" (259), and an unreadable exit code counts as alive. The
// process's creation time (GetProcessTimes) later than the marker's start time means the
// identifier now belongs to another process.
//
// On Linux a process identifier is reused as freely, so a marker also carries the boot it
// was written in and the process's start time in clock ticks since boot (field 22 of
// /proc/<pid>/stat): both immune to changes of the wall clock. A marker without them is
// judged by its wall-clock start time against the process's start time.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/time.h"

namespace ormel::servicecrash::detail {

// What a marker knows about its process.
struct ProcessIdentity {
  int64_t pid = 0;
  base::Time started;          // when the run began (wall clock)
  std::string bootID;          // empty when unknown
  std::optional<uint64_t> startTicks;
};

// The identity of the calling process now (boot and start ticks; started left zero).
ProcessIdentity selfIdentity();

// True while the marker's process runs; a process that cannot be examined counts as alive.
bool processAlive(const ProcessIdentity& id);

// Exposed for tests: the state letter and start ticks of /proc/<pid>/stat.
struct procStat {
  char state = '?';
  uint64_t startTicks = 0;
};
std::optional<procStat> parseProcStat(const std::string& text);

}  // namespace ormel::servicecrash::detail
