#pragma once
// The handler the pipe and standard-input modes serve.

#include <memory>

#include "internal/ipc/handler.h"

namespace ormel::ormeld {

// The tunnel handler of the test modes: the mock engine behind a runtime that needs no
// network, and a kill switch that leaves the firewall alone.
std::shared_ptr<ipc::Handler> NewModeHandler();

}  // namespace ormel::ormeld
