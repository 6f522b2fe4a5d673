#pragma once
// The client of the service pipe: one typed operation per method, each one request over one
// new connection under the caller's context (its only time limit; no retries).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/ipc/protocol.h"
#include "internal/ipc/records.h"
#include "internal/platform/pipe.h"

namespace ormel::ipc {

// "background service unavailable": wrapped by every transport failure that is not the
// caller's own cancellation.
extern const base::Error ErrServiceUnavailable;

// Carries one request to the service and brings back its response.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

// The production transport: a new connection to the service pipe per request.
class NamedPipeTransport : public Transport {
 public:
  NamedPipeTransport() = default;
  explicit NamedPipeTransport(std::string pipe_name, platform::DialOptions dial = {})
      : PipeName(std::move(pipe_name)), Dial(std::move(dial)) {}

  // Errors: ErrRequestTooLarge (unwrapped; nothing is sent), the caller's cancellation
  // (unwrapped), anything else wrapped around ErrServiceUnavailable.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

  // Empty: the service's pipe.
  std::string PipeName;
  // Who may serve the pipe (the defaults: the service's user and the caller's own).
  platform::DialOptions Dial;

 private:
  std::string pipeName() const { return PipeName.empty() ? std::string(kDefaultPipeName) : PipeName; }
};

// Another transport with a time limit per method: a request the service does not answer in
// time ends as the transport's failure to reach it. A limit of zero leaves the request to the
// caller's context alone.
class LimitedTransport : public Transport {
 public:
  using Limits = std::function<base::Duration(std::string_view method)>;
  LimitedTransport(std::shared_ptr<Transport> inner, Limits limits, const base::Clock* clock = nullptr)
      : inner_(std::move(inner)), limits_(std::move(limits)), clock_(clock) {}

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

 private:
  std::shared_ptr<Transport> inner_;
  Limits limits_;
  const base::Clock* clock_;
};

// Writes the request line to conn and reads one JSON value back as the response; conn is
// closed when it returns. The end of ctx shuts conn down at once, so a blocked write or read
// returns with ctx's error.
base::Result<Response> roundTripStream(const base::Context& ctx, const std::shared_ptr<platform::PipeConn>& conn,
                                       const std::string& line);

// nil stays nil; the caller's cancellation is returned as it is; anything else, a deadline
// included, becomes "background service unavailable: <cause>" wrapping both.
base::Error serviceTransportError(const base::Error& err);

// A result that did not decode: the decoding error's text, wrapping it, with the record as far
// as it was decoded. Callers that want the partial record take it with
// base::errors::As<PartialResult<R>>.
template <class R>
class PartialResult : public base::ErrorNode {
 public:
  PartialResult(base::Error cause, R decoded) : decoded(std::move(decoded)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }

  R decoded;

 private:
  base::Error cause_;
};

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // A failure response becomes "<code>: <message>" (or "ipc request failed"); a result that
  // does not decode is the decoding error, in a PartialResult with what was decoded;
  // transport failures as NamedPipeTransport says.
  base::Result<StatusResult> GetStatus(const base::Context& ctx);
  base::Result<StartTunnelResult> StartTunnel(const base::Context& ctx, const StartTunnelParams& p);
  base::Result<StopTunnelResult> StopTunnel(const base::Context& ctx, const StopTunnelParams& p);
  base::Result<TrafficStats> GetTrafficStats(const base::Context& ctx);
  base::Result<ProxyCoreVersionResult> GetProxyCoreVersion(const base::Context& ctx);
  base::Result<GeoAssetStatusResult> GetGeoAssets(const base::Context& ctx);
  base::Result<GeoAssetStatusResult> UpdateGeoAssets(const base::Context& ctx, const UpdateGeoAssetsParams& p);
  base::Result<ApplyKillSwitchResult> ApplyKillSwitch(const base::Context& ctx, const ApplyKillSwitchParams& p);
  base::Result<StatusResult> SetKeepConnected(const base::Context& ctx, const SetKeepConnectedParams& p);
  base::Result<StatusResult> UpdateTunnelPolicy(const base::Context& ctx, const UpdateTunnelPolicyParams& p);
  base::Result<StatusResult> NotifyTunnelRecovery(const base::Context& ctx, const NotifyTunnelRecoveryParams& p);
  base::Result<ProbeTunnelResult> ProbeTunnel(const base::Context& ctx);
  base::Result<StatusResult> BeginRecoverySwitch(const base::Context& ctx, const BeginRecoverySwitchParams& p);
  base::Result<StatusResult> EndRecoverySwitch(const base::Context& ctx, const EndRecoverySwitchParams& p);
  base::Result<RoutingUpdateResult> UpdateRouting(const base::Context& ctx, const UpdateRoutingParams& p);
  base::Result<RoutingUpdateResult> GetRoutingState(const base::Context& ctx);

  // The next identifier: "req-" and the counter after one more step (the first is "req-1";
  // after the largest value the counter wraps to 0).
  std::string requestID();

 private:
  template <class R>
  base::Result<R> call(const base::Context& ctx, std::string_view method);
  template <class R, class P>
  base::Result<R> call(const base::Context& ctx, std::string_view method, const P& params);
  template <class R>
  base::Result<R> finish(const base::Context& ctx, const Request& req);

  std::shared_ptr<Transport> transport_;
  std::atomic<uint64_t> nextID_{0};
};

}  // namespace ormel::ipc
