#pragma once
// The process's fatal error output, written into a file.
//
// Windows meaning: the runtime's crash output (uncaught faults, fatal errors with their
// traces) is pointed at the file. Here a terminate handler and handlers of the fatal signals
// append a record of their own to the file (the signal handlers with async-signal-safe calls
// only) and then let the earlier handler or the default action end the process. A record is
// a headline that begins with one of the two markers of crash_run.h, then the failing
// thread's stack in the form that crash_run.h describes.
// Standard error is left alone, so ordinary output never turns a run into a crash.

#include <cstdint>

#include "internal/base/errors.h"

namespace ormel::servicecrash::detail {

// Points fatal output at fd (a duplicate is kept, so the caller may close fd afterwards).
// One redirection is in force at a time; a newer one replaces an older one. The result
// identifies it for End.
base::Result<uint64_t> redirectFatalOutput(int fd);

// Ends the redirection with this id and puts the earlier handlers back. An id that is no
// longer in force (replaced, or already ended) is success.
base::Error endFatalOutput(uint64_t id);

}  // namespace ormel::servicecrash::detail
