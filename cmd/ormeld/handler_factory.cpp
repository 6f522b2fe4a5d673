#include "cmd/ormeld/handler_factory.h"

namespace ormel::ormeld {

namespace {

class UnknownMethodHandler : public ipc::Handler {
 public:
  base::Result<ipc::Response> Handle(const base::Context&, const ipc::Request& req) override {
    return ipc::Failure(req.id, ipc::code::UnknownMethod, base::errors::New(req.method));
  }
};

}  // namespace

std::shared_ptr<ipc::Handler> NewModeHandler() { return std::make_shared<UnknownMethodHandler>(); }

}  // namespace ormel::ormeld
