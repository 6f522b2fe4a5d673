#pragma once
// A small Handler for the line server's tests: answers GetStatus, decodes StartTunnel's
// params, fails "Fail" with an error, holds "Block" until its context ends, and answers any
// other method as an unknown one.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/sync.h"
#include "internal/ipc/handler.h"
#include "internal/ipc/records.h"

namespace ormel::ipc::testing {

class LineHandler : public Handler {
 public:
  base::Result<Response> Handle(const base::Context& ctx, const Request& req) override {
    {
      std::lock_guard lk(mu_);
      ids_.push_back(req.id);
    }
    if (req.method == "GetStatus") return Success(req.id, JSON{{"status", "disconnected"}});
    if (req.method == "StartTunnel") {
      auto p = DecodeParams<StartTunnelParams>(req);
      if (!p) return Failure(req.id, "bad_request", p.error());
      return Success(req.id, JSON{{"nodeId", p->nodeId}});
    }
    if (req.method == "Fail") return base::Fail(base::errors::New("result cannot be encoded"));
    if (req.method == "Block") {
      entered.Fire();
      ctx.Done().Wait();
      ended.Fire();
      return base::Fail(ctx.Err());
    }
    return Failure(req.id, "unknown_method", req.method.empty() ? base::Error() : base::errors::New(req.method));
  }

  std::vector<std::string> Ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }

  base::Signal entered;  // a Block call began
  base::Signal ended;    // its context ended

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

}  // namespace ormel::ipc::testing
