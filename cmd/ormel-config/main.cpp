// ormel-config: entry of the program.
#include <fmt/format.h>

#include <string_view>

#include "internal/version/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-version" || a == "version") {
      fmt::print("ormel-config {} (channel {}, build {})\n", ormel::version::AppVersion(), ormel::version::AppChannel(),
                 ormel::version::BuildNumber());
      return 0;
    }
  }
  fmt::print(stderr, "ormel-config {}: nothing to do yet; try --version\n", ormel::version::AppVersion());
  return 2;
}
