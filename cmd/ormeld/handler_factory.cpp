#include "cmd/ormeld/handler_factory.h"

#include "internal/service/handler.h"

namespace ormel::ormeld {

std::shared_ptr<ipc::Handler> NewModeHandler() { return service::NewTunnelMock(); }

}  // namespace ormel::ormeld
