#pragma once
// The stack of the calling thread as text, for exit and panic records.
//
// The text form, one block per thread:
//
//   thread 4242 [running]:
//   ormel::platform::Shell::Quit()
//   	/opt/Koravi VPN/KoraviVPN+0x1a2b3
//   main
//   	/opt/Koravi VPN/KoraviVPN+0x1200
//
// a header line, then per frame the function's name (with its parameter list when the symbol
// has one) and a source-position line that begins with a tab. Names come from the dynamic
// symbol table, so a program that wants them links with -rdynamic; a frame without a name is
// "??". The innermost frame comes first.

#include <string>

namespace ormel::platform {

// The calling thread's stack, skipping the innermost `skip` frames besides this function's own.
std::string CaptureStack(int skip = 0);

}  // namespace ormel::platform
