// The pipe's dispatcher: turns each request into one call of the handler and wraps the
// outcome in a success or failure response.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/service/handler.h"
#include "internal/service/status_answer.h"

namespace ormel::service {

// GetStatus also has an entry in Handle's table, so a caller that enters there still gets the
// status, as a full response. The comparison is by exact name, like the table lookup.
std::string TunnelHandler::RespondLine(const base::Context& ctx, const ipc::Request& req) {
  // The client's poll: answered without building a response document.
  if (req.method == ipc::method::GetStatus) return StatusResponseLine(req.id, GetStatus(ctx));
  return ipc::Handler::RespondLine(ctx, req);
}

// Looks the method up by exact name and runs its entry on this handler. An operation that fails
// still yields a good Result here: the error travels inside a Failure response that carries the
// request's id, so the client can match it to its request.
base::Result<ipc::Response> TunnelHandler::Handle(const base::Context& ctx, const ipc::Request& req) {
  using Method = std::function<base::Result<ipc::Response>(TunnelHandler&, const base::Context&, const ipc::Request&)>;
  const auto fail = [](const ipc::Request& r, std::string_view code, const base::Error& err) -> base::Result<ipc::Response> {
    return ipc::Failure(r.id, code, err);
  };
  // Runs fn with the decoded params, or answers "bad_request" with the decoder's message.
  const auto withParams = [fail]<class P>(const ipc::Request& r, auto&& fn) -> base::Result<ipc::Response> {
    // Decoding comes before fn, so a request with malformed params is answered without touching
    // the tunnel or the firewall.
    auto p = ipc::DecodeParams<P>(r);
    if (!p) return fail(r, ipc::code::BadRequest, p.error());
    return fn(*p);
  };

  // Built once, on the first call, and shared by every handler in the process. That is why an
  // entry gets the handler and context as arguments and captures just the two helpers, by value: a
  // captured this or a reference to a local would outlive its target. The keys are views, so the
  // names they point to must live as long as the table.
  static const std::unordered_map<std::string_view, Method> methods = {
      {ipc::method::GetStatus,
       [](TunnelHandler& h, const base::Context& c, const ipc::Request& r) { return ipc::Success(r.id, h.GetStatus(c)); }},
      {ipc::method::StartTunnel,
       [withParams, fail](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         // The params type appears in no argument, so it cannot be deduced and is spelled out
         // through operator().
         return withParams.template operator()<ipc::StartTunnelParams>(
             r, [&](const ipc::StartTunnelParams& p) -> base::Result<ipc::Response> {
               auto res = h.StartTunnel(c, p);
               if (!res) {
                 // An attempt that is still active gets its own code, so the client can tell "try
                 // again after a stop" from a start that really failed.
                 const bool busy = base::errors::Is(res.error(), ErrPreviousAttemptActive);
                 return fail(r, busy ? ipc::code::Busy : ipc::code::StartFailed, res.error());
               }
               return ipc::Success(r.id, *res);
             });
       }},
      {ipc::method::StopTunnel,
       [withParams, fail](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return withParams.template operator()<ipc::StopTunnelParams>(
             r, [&](const ipc::StopTunnelParams& p) -> base::Result<ipc::Response> {
               auto res = h.StopTunnel(c, p);
               if (!res) return fail(r, ipc::code::StopFailed, res.error());
               return ipc::Success(r.id, *res);
             });
       }},
      {ipc::method::ProbeTunnel,
       [](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         // Without a runtime this is still a success response, with both flags false.
         TunnelRuntime* rt = h.runtime();
         return ipc::Success(r.id, rt ? rt->ProbeNow(c) : ipc::ProbeTunnelResult{false, false});
       }},
      {ipc::method::GetTrafficStats,
       [](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return ipc::Success(r.id, h.GetTrafficStats(c));
       }},
      {ipc::method::GetProxyCoreVersion,
       [](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return ipc::Success(r.id, ipc::ProxyCoreVersionResult{h.engine().Version(c)});
       }},
      {ipc::method::GetGeoAssets,
       [](TunnelHandler& h, const base::Context&, const ipc::Request& r) { return ipc::Success(r.id, h.GetGeoAssets()); }},
      {ipc::method::UpdateGeoAssets,
       [withParams, fail](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return withParams.template operator()<ipc::UpdateGeoAssetsParams>(
             r, [&](const ipc::UpdateGeoAssetsParams& p) -> base::Result<ipc::Response> {
               auto res = h.UpdateGeoAssets(c, p);
               if (!res) return fail(r, ipc::code::GeoAssetsUpdateFailed, res.error());
               return ipc::Success(r.id, *res);
             });
       }},
      {ipc::method::UpdateRouting,
       [fail](TunnelHandler& h, const base::Context& c, const ipc::Request& r) -> base::Result<ipc::Response> {
         // The deadline is taken as text: one that is no RFC 3339 time is a refusal inside the
         // answer, not a request that fails to decode.
         ipc::Request rest = r;
         // Stays empty when the request has no deadline or one that is not a string.
         std::string deadline;
         if (rest.params && rest.params->is_object()) {
           auto it = rest.params->find("deadline");
           // A deadline of another JSON type is left in place and goes to the decoder with the
           // other params.
           if (it != rest.params->end() && it->is_string()) {
             deadline = it->get<std::string>();
             // Taken out so that the decoder does not see it. With params
             // {"deadline":"soon","sessionId":"s"}, deadline becomes "soon" and the decoder gets
             // {"sessionId":"s"}. The request itself is const, hence the edit on rest.
             rest.params->erase(it);
           }
         }
         auto p = ipc::DecodeParams<ipc::UpdateRoutingParams>(rest);
         if (!p) return fail(r, ipc::code::BadRequest, p.error());
         // No failure branch here: a refused update is a success response whose result says it was
         // not applied and why, for example "not_connected".
         return ipc::Success(r.id, h.UpdateRouting(c, p->sessionId, p->selection, p->configJson, deadline));
       }},
      {ipc::method::GetRoutingState,
       [](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return ipc::Success(r.id, h.GetRoutingState(c));
       }},
      {ipc::method::ApplyKillSwitch,
       [withParams, fail](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return withParams.template operator()<ipc::ApplyKillSwitchParams>(
             r, [&](const ipc::ApplyKillSwitchParams& p) -> base::Result<ipc::Response> {
               auto res = h.ApplyKillSwitchRequest(c, p);
               if (!res) return fail(r, ipc::code::KillSwitchFailed, res.error());
               return ipc::Success(r.id, *res);
             });
       }},
      {ipc::method::UpdateTunnelPolicy,
       [withParams, fail](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return withParams.template operator()<ipc::UpdateTunnelPolicyParams>(
             r, [&](const ipc::UpdateTunnelPolicyParams& p) -> base::Result<ipc::Response> {
               // The firewall call takes the bypass hosts along with the new flags, so the
               // runtime's current list is fetched first. Without a runtime the list is empty and
               // the firewall is still set.
               std::vector<std::string> hosts;
               if (TunnelRuntime* rt = h.runtime()) hosts = rt->PolicyBypassHosts();
               // The firewall goes first so that a refused change leaves the runtime as it was.
               auto fw = h.ApplyKillSwitch(c, hosts, p.allowLAN, p.killSwitch, "strict", false);
               if (!fw) {
                 // The prefix tells which of the two steps refused: a firewall error "rule
                 // refused" reaches the client as "policy_update/firewall: rule refused", a
                 // runtime error with "policy_update/runtime: ".
                 return fail(r, ipc::code::PolicyFailed, base::errors::Errorf("policy_update/firewall: {}", fw.error()));
               }
               if (TunnelRuntime* rt = h.runtime()) {
                 if (base::Error e = rt->UpdateTunnelPolicy(c, p.allowLAN, p.killSwitch)) {
                   return fail(r, ipc::code::PolicyFailed, base::errors::Errorf("policy_update/runtime: {}", e));
                 }
               }
               return ipc::Success(r.id, h.GetStatus(c));
             });
       }},
      {ipc::method::SetKeepConnected,
       [withParams](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return withParams.template operator()<ipc::SetKeepConnectedParams>(
             r, [&](const ipc::SetKeepConnectedParams& p) {
               // With no runtime there is nothing to set, and the client still gets a plain status
               // answer.
               if (TunnelRuntime* rt = h.runtime()) {
                 rt->SetKeepConnected(p.enabled);
                 if (p.wakeRefreshEnabled) rt->SetWakeRefreshEnabled(p.wakeRefreshEnabled);
               }
               // Read after the setters, so the answer describes the state that follows the
               // change.
               return ipc::Success(r.id, h.GetStatus(c));
             });
       }},
      {ipc::method::NotifyTunnelRecovery,
       [withParams](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return withParams.template operator()<ipc::NotifyTunnelRecoveryParams>(
             r, [&](const ipc::NotifyTunnelRecoveryParams& p) {
               // The trigger is dropped when there is no runtime; the answer is the status in both
               // cases.
               if (TunnelRuntime* rt = h.runtime()) rt->NotifyRecovery(p.trigger);
               return ipc::Success(r.id, h.GetStatus(c));
             });
       }},
      {ipc::method::BeginRecoverySwitch,
       [withParams](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return withParams.template operator()<ipc::BeginRecoverySwitchParams>(
             r, [&](const ipc::BeginRecoverySwitchParams& p) {
               TunnelRuntime* rt = h.runtime();
               // The claim is made before the status is read, so the status reflects it. Without a
               // runtime the claim counts as refused.
               const bool claimed = rt && rt->BeginRecoverySwitch(p.recoveryGeneration, p.nodeId);
               ipc::StatusResult s = h.GetStatus(c);
               // Set on this one answer, because the result of the claim belongs to this request
               // and not to the general status. A refused claim is still an ok response, so the
               // client has to look at this flag and not at the response code.
               s.recoveryActionClaimed = claimed;
               return ipc::Success(r.id, s);
             });
       }},
      {ipc::method::EndRecoverySwitch,
       [withParams](TunnelHandler& h, const base::Context& c, const ipc::Request& r) {
         return withParams.template operator()<ipc::EndRecoverySwitchParams>(
             r, [&](const ipc::EndRecoverySwitchParams& p) {
               if (TunnelRuntime* rt = h.runtime()) {
                 rt->EndRecoverySwitch(p.recoveryGeneration, p.nodeId, p.connectionId, p.success);
               }
               return ipc::Success(r.id, h.GetStatus(c));
             });
       }},
  };

  auto it = methods.find(req.method);
  // The message is the name as received, so "getstatus" is answered with "unknown_method:
  // getstatus".
  if (it == methods.end()) return ipc::Failure(req.id, ipc::code::UnknownMethod, base::errors::New(req.method));
  return it->second(*this, ctx, req);
}

}  // namespace ormel::service
