// The connect report with its retries and ownership checks, and what a backend's refusal of a
// node changes on the device.

#include "internal/api/api_error.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/ids/ids.h"

namespace ormel::desktop::connection {

namespace errors = base::errors;
using base::Error;

// Tells whether the backend may hold the connect although the report failed. A 4xx is a clear
// refusal, so 409 gives false; 503, or an error without a status such as a timeout, leaves it open
// and gives true. Without a request id the answer is false.
bool ownedConnectMayHaveCommitted(const Error& err, std::string_view requestID) {
  if (requestID.empty() || errors::Is(err, api::ErrNoLocalToken) || errors::Is(err, api::ErrStaleSession)) return false;
  if (const auto* a = errors::As<api::APIError>(err)) return a->StatusCode < 400 || a->StatusCode > 499;
  return true;
}

// Changes req: an ownership retry puts a new RequestID into it, so callers must read the id after
// the call. Network errors are retried after 0, 0.5, 1 and 2 s, which makes at most 5 sends and
// 3.5 s of waiting in this loop; other errors leave it at once.
base::Result<api::ConnectResponse> Core::reportConnect(const base::Context& ctx, api::ConnectRequest& req,
                                                       bool ownership) {
  auto once = [&]() -> base::Result<api::ConnectResponse> {
    std::optional<api::ConnectResponse> got;
    Error e = app_.authed(ctx, app::EndpointClass::Write, [&](const base::Context& c) -> Error {
      auto r = app_.ConnectionAPI().ReportConnect(c, req);
      if (!r) return r.error();
      got = std::move(*r);
      return {};
    });
    if (e) return base::Fail(e);
    return std::move(*got);
  };
  auto r = once();
  for (base::Duration delay : {base::Duration(0), base::Duration(std::chrono::milliseconds(500)),
                               base::Duration(std::chrono::seconds(1)), base::Duration(std::chrono::seconds(2))}) {
    if (r || !api::IsNetworkError(r.error()) || ctx.Err()) break;
    if (delay > base::Duration(0) && clock_.Sleep(ctx, delay)) return r;
    // Makes the retry open a new connection instead of reusing one that may be dead.
    app_.APIClient()->DropIdleConnections();
    r = once();
  }
  const auto notConnected = [](const api::ConnectResponse& resp) {
    return !resp.Status.empty() && !base::EqualFold(resp.Status, "connected");
  };
  if (!r) {
    const auto* a = errors::As<api::APIError>(r.error());
    // The backend ties the old id to another owner, so one more send is made under a new id,
    // without the network retries.
    if (a && a->StatusCode == 409 && a->IsOwnershipMismatch() && ownership) {
      req.RequestID = ids::NewUUID();
      return once();
    }
    return r;
  }
  // A successful answer can still name another status. An empty one counts as connected; a second
  // refusal under a new id becomes a retryable error.
  if (ownership && notConnected(*r)) {
    req.RequestID = ids::NewUUID();
    auto again = once();
    if (!again) return again;
    if (notConnected(*again)) {
      AppError a;
      a.Kind = "connection_ownership";
      a.MessageText = "connect did not reach connected status";
      a.Retryable = true;
      return base::Fail(a.Err());
    }
    return again;
  }
  return r;
}

// Acts on API errors alone. Exceeded traffic is tested first and returns, so the status rules
// below do not see it.
void Core::handleNodeError(const base::Context& ctx, const Error& err, const std::string& nodeID) {
  const auto* a = errors::As<api::APIError>(err);
  if (!a) return;
  if (a->IsTrafficExceeded()) {
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5), &clock_);
    if (auto state = app_.TrafficAPI().FetchTrafficState(dctx)) app_.Traffic().Apply(*state);
    (void)app_.Servers().snapshot(dctx, true);
    cancel();
    return;
  }
  // The refresh outlives the run: the policy stop of a 403 has already cancelled it.
  auto refresh = [&] {
    auto [dctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5), &clock_);
    (void)app_.Servers().snapshot(dctx, true);
    cancel();
  };
  // A 403 without this error text changes nothing here.
  if ((a->StatusCode == 403 && a->errorIs("upgrade required")) || a->StatusCode == 404) {
    refresh();
    return;
  }
  if (a->StatusCode == 503 && a->codeIs("EXTERNAL_NODE_OFFLINE")) {
    app_.FailureMemory().Record(nodeID);
    refresh();
  }
}

}  // namespace ormel::desktop::connection
