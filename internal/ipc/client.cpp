#include "internal/ipc/client.h"

#include <array>

namespace ormel::ipc {

namespace errors = base::errors;
using base::Result;

const base::Error ErrServiceUnavailable = errors::New("background service unavailable");

namespace {

// A response far beyond any the service writes means a broken peer, not a bigger record.
constexpr size_t kMaxResponseBytes = 16 << 20;

}  // namespace

base::Error serviceTransportError(const base::Error& err) {
  if (!err) return {};
  if (errors::Is(err, base::Canceled)) return err;
  return errors::Errorf("{}: {}", ErrServiceUnavailable, err);
}

Result<Response> roundTripStream(const base::Context& ctx, const std::shared_ptr<platform::PipeConn>& conn_ptr,
                                 const std::string& line) {
  platform::PipeConn& conn = *conn_ptr;
  struct Closer {
    platform::PipeConn& conn;
    ~Closer() { conn.Close(); }
  } closer{conn};
  if (base::Error e = ctx.Err()) return base::Fail(e);
  // The end of ctx shuts the connection down, which wakes a blocked write or read here. The
  // callback holds its own reference: once started it may run after this call returned, and
  // Interrupt of a closed connection does nothing.
  auto stop = base::AfterDone(ctx, [conn_ptr] { conn_ptr->Interrupt(); });
  struct Withdraw {
    std::function<bool()>& stop;
    ~Withdraw() { stop(); }
  } withdraw{stop};

  // A server that refuses the connection answers once and closes, maybe before the line
  // could be written: what it answered is still read, and only without it the write failed.
  base::Error wrote = conn.Write(line);
  if (wrote) {
    if (base::Error c = ctx.Err()) return base::Fail(c);
  }

  std::string buf;
  std::array<char, 4096> chunk;
  JSONValueScanner scanner;
  while (true) {
    auto n = conn.Read(chunk);
    if (!n) {
      if (base::Error c = ctx.Err()) return base::Fail(c);
      return base::Fail(wrote ? wrote : n.error());
    }
    if (*n == 0) {
      if (base::Error c = ctx.Err()) return base::Fail(c);
      if (buf.find_first_not_of(" \t\r\n") == std::string::npos) {
        if (wrote) return base::Fail(wrote);
        return base::Fail(errors::New("read response: unexpected EOF"));
      }
      break;  // the value ends with the stream; the decoder judges it
    }
    buf.append(chunk.data(), *n);
    if (auto end = scanner.Scan(buf)) {
      buf.resize(*end);  // anything after the value is ignored
      break;
    }
    if (buf.size() > kMaxResponseBytes) return base::Fail(errors::New("read response: response too large"));
  }
  auto resp = DecodeResponse(buf);
  if (!resp) return base::Fail(errors::Errorf("read response: {}", resp.error()));
  return resp;
}

Result<Response> NamedPipeTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  // Refused here, before any connection: the service would drop the line unanswered and the
  // caller would see a missing service instead of its own oversized request.
  auto line = EncodeRequestLine(req);
  if (!line) return base::Fail(line.error());
  auto conn = platform::DialPipe(ctx, pipeName(), Dial);
  if (!conn) return base::Fail(serviceTransportError(conn.error()));
  auto resp = roundTripStream(ctx, *conn, *line);
  if (!resp) return base::Fail(serviceTransportError(resp.error()));
  return resp;
}

Result<Response> LimitedTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  const base::Duration limit = limits_ ? limits_(req.method) : base::Duration::zero();
  if (limit <= base::Duration::zero()) return inner_->RoundTrip(ctx, req);
  auto [limited, cancel] = base::WithTimeout(ctx, limit, clock_);
  auto r = inner_->RoundTrip(limited, req);
  cancel();
  // The limit is this transport's, not the caller's: its end is a service that did not answer.
  if (!r && !ctx.Err() && errors::Is(r.error(), base::DeadlineExceeded) &&
      !errors::Is(r.error(), ErrServiceUnavailable)) {
    return base::Fail(serviceTransportError(r.error()));
  }
  return r;
}

std::string Client::requestID() {
  uint64_t n = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;
  return "req-" + std::to_string(n);
}

template <class R>
Result<R> Client::finish(const base::Context& ctx, const Request& req) {
  auto resp = transport_->RoundTrip(ctx, req);
  if (!resp) return base::Fail(resp.error());
  R out{};
  if (base::Error e = DecodeResult(*resp, out)) {
    if (!resp->ok) return base::Fail(e);
    return base::Fail(errors::Make<PartialResult<R>>(std::move(e), std::move(out)));
  }
  return out;
}

template <class R>
Result<R> Client::call(const base::Context& ctx, std::string_view method) {
  return finish<R>(ctx, NewRequest(requestID(), method));
}

template <class R, class P>
Result<R> Client::call(const base::Context& ctx, std::string_view method, const P& params) {
  auto req = NewRequest(requestID(), method, params);
  if (!req) return base::Fail(req.error());
  return finish<R>(ctx, *req);
}

Result<StatusResult> Client::GetStatus(const base::Context& ctx) { return call<StatusResult>(ctx, method::GetStatus); }

Result<StartTunnelResult> Client::StartTunnel(const base::Context& ctx, const StartTunnelParams& p) {
  return call<StartTunnelResult>(ctx, method::StartTunnel, p);
}

Result<StopTunnelResult> Client::StopTunnel(const base::Context& ctx, const StopTunnelParams& p) {
  return call<StopTunnelResult>(ctx, method::StopTunnel, p);
}

Result<TrafficStats> Client::GetTrafficStats(const base::Context& ctx) {
  return call<TrafficStats>(ctx, method::GetTrafficStats);
}

Result<ProxyCoreVersionResult> Client::GetProxyCoreVersion(const base::Context& ctx) {
  return call<ProxyCoreVersionResult>(ctx, method::GetProxyCoreVersion);
}

Result<GeoAssetStatusResult> Client::GetGeoAssets(const base::Context& ctx) {
  return call<GeoAssetStatusResult>(ctx, method::GetGeoAssets);
}

Result<GeoAssetStatusResult> Client::UpdateGeoAssets(const base::Context& ctx, const UpdateGeoAssetsParams& p) {
  return call<GeoAssetStatusResult>(ctx, method::UpdateGeoAssets, p);
}

Result<ApplyKillSwitchResult> Client::ApplyKillSwitch(const base::Context& ctx, const ApplyKillSwitchParams& p) {
  return call<ApplyKillSwitchResult>(ctx, method::ApplyKillSwitch, p);
}

Result<StatusResult> Client::SetKeepConnected(const base::Context& ctx, const SetKeepConnectedParams& p) {
  return call<StatusResult>(ctx, method::SetKeepConnected, p);
}

Result<StatusResult> Client::UpdateTunnelPolicy(const base::Context& ctx, const UpdateTunnelPolicyParams& p) {
  return call<StatusResult>(ctx, method::UpdateTunnelPolicy, p);
}

Result<StatusResult> Client::NotifyTunnelRecovery(const base::Context& ctx, const NotifyTunnelRecoveryParams& p) {
  return call<StatusResult>(ctx, method::NotifyTunnelRecovery, p);
}

Result<ProbeTunnelResult> Client::ProbeTunnel(const base::Context& ctx) {
  return call<ProbeTunnelResult>(ctx, method::ProbeTunnel);
}

Result<StatusResult> Client::BeginRecoverySwitch(const base::Context& ctx, const BeginRecoverySwitchParams& p) {
  return call<StatusResult>(ctx, method::BeginRecoverySwitch, p);
}

Result<StatusResult> Client::EndRecoverySwitch(const base::Context& ctx, const EndRecoverySwitchParams& p) {
  return call<StatusResult>(ctx, method::EndRecoverySwitch, p);
}

Result<RoutingUpdateResult> Client::UpdateRouting(const base::Context& ctx, const UpdateRoutingParams& p) {
  return call<RoutingUpdateResult>(ctx, method::UpdateRouting, p);
}

Result<RoutingUpdateResult> Client::GetRoutingState(const base::Context& ctx) {
  return call<RoutingUpdateResult>(ctx, method::GetRoutingState);
}

}  // namespace ormel::ipc
