/*
 * Turns a tunnel start request from JSON into its struct and the connection mode into JSON, and
 * supplies the default answers of the optional operations. A feature that does not override one of
 * those five returns an error carrying that operation's name, so callers get a failure and not a
 * missing method.
 */
#include "internal/desktop/connection_feature.h"

#include "internal/desktop/bindings.h"

namespace ormel::desktop {

base::Error DecodeJson(const base::Json& v, StartTunnelInput& in, std::string_view path) {
  return base::DecodeFresh(v, in, path, [](base::ObjectReader& r, StartTunnelInput& f) {
    r.Get("configJson", f.configJson).Get("nodeId", f.nodeId).Get("connectionId", f.connectionId);
  });
}

// An empty mode and a false autoSelectAvailable are still written; of the three keys just nodeId
// can be absent.
void to_json(base::OrderedJson& j, const ConnectionModeOutput& o) {
  j = base::ObjectWriter()
          .Set("mode", o.Mode)
          .SetOmitEmpty("nodeId", o.NodeID)
          .Set("autoSelectAvailable", o.AutoSelectAvailable)
          .Take();
}

base::Result<base::OrderedJson> ConnectionFeature::ConnectAuto(const base::Context&, std::string_view) {
  return base::Fail(notAvailable("ConnectAuto"));
}

base::Result<base::OrderedJson> ConnectionFeature::RespondAutoSelectPrompt(const base::Context&, bool) {
  return base::Fail(notAvailable("RespondAutoSelectPrompt"));
}

base::Result<base::OrderedJson> ConnectionFeature::GetNetworkStatus(const base::Context&) {
  return base::Fail(notAvailable("GetNetworkStatus"));
}

base::Error ConnectionFeature::OpenNetworkLogin(const base::Context&) { return notAvailable("OpenNetworkLogin"); }

base::Error ConnectionFeature::OpenDateTimeSettings(const base::Context&) {
  return notAvailable("OpenDateTimeSettings");
}

}  // namespace ormel::desktop
