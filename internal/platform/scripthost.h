#pragma once
// Where the service's script host is: the program that runs its network and firewall scripts.
//
// Windows meaning: Windows PowerShell at its fixed place under the system folder,
// "%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe", taken from the system
// folder's own path and never looked up on the search path (a writable folder on it would let
// another program run with the service's rights).
//
// Linux form: `ormel-scripthost` (tools/scripthost) beside the running executable; it checks
// the argument vector and the script's wrapper, records each script and answers from a plan.

#include <string>

#include "internal/base/errors.h"

namespace ormel::platform {

// An absolute path; an error when the running executable's folder cannot be read.
base::Result<std::string> ScriptHostPath();

// The folder of the running executable.
base::Result<std::string> ExecutableDir();

}  // namespace ormel::platform
