#pragma once
// Starting a downloaded installer.
//
// Windows: the shell's "open" verb (ShellExecute with no owner window, the installer as file,
// no parameters, its folder as working folder, the normal show mode); the installer asks for
// elevation itself. The shell's failure result is the error.
//
// Linux stand-in: the very file open at fd is executed (fexecve), never what its path names
// by the time of the start, with the path alone as its argument vector (no shell, no further
// arguments), the path's folder as working folder, standard input from /dev/null and a session
// of its own, so it outlives the program that started it; it is not waited for. A start that
// fails (the folder, the format, the rights) is reported before this returns. The file must be
// a binary: a script's interpreter could not reopen a descriptor closed at exec.

#include <string>

#include "internal/base/errors.h"

namespace ormel::platform {

base::Error StartInstaller(int fd, const std::string& path);

}  // namespace ormel::platform
