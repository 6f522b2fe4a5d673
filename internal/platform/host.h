#pragma once
// The computer's host name (device names and the stable device identifier).

#include <string>

#include "internal/base/errors.h"

namespace ormel::platform {

base::Result<std::string> HostName();

}  // namespace ormel::platform
