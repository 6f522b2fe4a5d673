#pragma once
// The handler the pipe and standard-input modes serve.

#include <memory>

#include "internal/ipc/handler.h"

namespace ormel::ormeld {

// Until the tunnel handler's dispatcher is built, every request is answered as an unknown
// method: "unknown_method" with the method's name as the message.
std::shared_ptr<ipc::Handler> NewModeHandler();

}  // namespace ormel::ormeld
