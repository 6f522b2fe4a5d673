#pragma once
// The service's side of one request: the interface the line server calls for every request
// line it decodes.

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/ipc/protocol.h"

namespace ormel::ipc {

class Handler {
 public:
  virtual ~Handler() = default;
  // The response to req. ctx ends when the client leaves or the server stops serving. An
  // error (in practice a result that could not be encoded) is answered "handler_error" with
  // its text. Called concurrently from every connection.
  virtual base::Result<Response> Handle(const base::Context& ctx, const Request& req) = 0;
  // The response line to req, its line feed included: Handle's response encoded, or
  // "handler_error" for its error. A handler may answer a method from bytes it keeps ready,
  // which must be the very line this would write.
  virtual std::string RespondLine(const base::Context& ctx, const Request& req);
};

using HandlerFunc = std::function<base::Result<Response>(const base::Context& ctx, const Request& req)>;

// A Handler around a function, for tests and small servers.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  base::Result<Response> Handle(const base::Context& ctx, const Request& req) override { return fn_(ctx, req); }

 private:
  HandlerFunc fn_;
};

}  // namespace ormel::ipc
