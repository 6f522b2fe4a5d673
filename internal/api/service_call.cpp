/*
 * Chains WithHeader calls, each working on the result of the one before; the channel is always
 * "direct".
 */
#include "internal/api/service_call.h"

namespace ormel::api {

Endpoint withIdentityHeaders(Endpoint ep, const ClientIdentity& id) {
  return ep.WithHeader("X-Client-Channel", "direct")
      .WithHeader("X-Client-Product", id.Product)
      .WithHeader("X-Client-Platform", id.Platform)
      .WithHeader("X-Client-Version", id.AppVersion);
}

}  // namespace ormel::api
