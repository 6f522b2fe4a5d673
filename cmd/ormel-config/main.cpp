// ormel-config: entry of the program (console.h).
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/ormel-config/console.h"
#include "internal/version/version.h"

// Answers a lone version argument, in any of its three spellings, with exit code 0; otherwise Run
// gets the arguments without the program name and its result becomes the exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-version" || args[0] == "version")) {
    fmt::print("ormel-config {} (channel {}, build {})\n", ormel::version::AppVersion(), ormel::version::AppChannel(),
               ormel::version::BuildNumber());
    return 0;
  }
  return ormel::configtool::Run(args, {});
}
