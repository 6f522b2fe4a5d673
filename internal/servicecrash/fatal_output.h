#pragma once
// Redirection of the process's fatal error output into a file.
//
// Windows meaning: the runtime's crash output (uncaught faults, fatal errors with their
// traces) is pointed at the file through a duplicate handle of its own, so the caller may
// close its handle at once. On Linux that output is whatever reaches standard error
// (std::terminate's message, abort and assertion texts, sanitizer reports), so fd 2 is
// made a duplicate of the file; everything else written to standard error meanwhile lands
// in the file too. Ending the redirection puts the original standard error back.

#include <cstdint>

#include "internal/base/errors.h"

namespace ormel::servicecrash::detail {

// Points fatal output at fd (which the caller may close afterwards). One redirection is in
// force at a time; a newer one replaces an older one. The result identifies it for End.
base::Result<uint64_t> redirectFatalOutput(int fd);

// Ends the redirection with this id, restoring the original standard error. An id that is
// no longer in force (replaced, or already ended) is success.
base::Error endFatalOutput(uint64_t id);

}  // namespace ormel::servicecrash::detail
