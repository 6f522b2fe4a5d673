// Values many tests share, defined once so that the files of one test program can be compiled
// together.
#pragma once

#include <chrono>

#include "internal/base/context.h"

namespace ormel::base::testing {

// The real-time bound for waits that must succeed: far beyond what a loaded machine needs, so
// that only a wait that never ends fails.
inline constexpr std::chrono::seconds kLong{10};

inline const Context kBg = Background();

}  // namespace ormel::base::testing
