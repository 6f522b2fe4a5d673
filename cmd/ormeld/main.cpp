// ormeld: entry of the program.
#include <fmt/format.h>

#include <string_view>

#include "internal/service/engine/swappable_router.h"
#include "internal/version/version.h"

int main(int argc, char** argv) {
  // The proxy core cannot start without the swappable router's message type and creator.
  if (ormel::base::Error e = ormel::service::engine::RegisterSwappableRouter()) {
    fmt::print(stderr, "ormeld: {}\n", e.Message());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-version" || a == "version") {
      fmt::print("ormeld {} (channel {}, build {})\n", ormel::version::AppVersion(), ormel::version::AppChannel(),
                 ormel::version::BuildNumber());
      return 0;
    }
  }
  fmt::print(stderr, "ormeld {}: nothing to do yet; try --version\n", ormel::version::AppVersion());
  return 2;
}
