#include <cstdlib>

#include "internal/platform/folders.h"

namespace ormel::platform {

std::string ProgramDataDir() {
  const char* v = std::getenv("ORMEL_PROGRAMDATA_DIR");
  if (v && *v) return v;
  return "/var/lib";
}

}  // namespace ormel::platform
