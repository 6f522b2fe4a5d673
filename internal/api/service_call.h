#pragma once
// What every service operation does: one typed call through the client.

#include <memory>
#include <string>

#include "internal/api/client.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace ormel::api {

// The four identity headers of a service's ClientIdentity; as endpoint headers they replace
// the client's contract headers of the same names.
Endpoint withIdentityHeaders(Endpoint ep, const ClientIdentity& id);

// Sends the call and decodes the reply into a fresh T (an empty reply body leaves it empty).
template <class T>
base::Result<T> typedCall(Client& client, const base::Context& ctx, const Endpoint& ep, Method method,
                          const RequestValue& value = {}) {
  T out{};
  if (base::Error e = client.Do(ctx, ep, method, value, ReplyTarget::Into(out))) return base::Fail(e);
  return out;
}

// As above, for an endpoint that may have been refused (an identifier unfit for its path).
template <class T>
base::Result<T> typedCall(Client& client, const base::Context& ctx, const base::Result<Endpoint>& ep, Method method,
                          const RequestValue& value = {}) {
  if (!ep) return base::Fail(ep.error());
  return typedCall<T>(client, ctx, *ep, method, value);
}

// The body {}.
inline RequestValue emptyObject() { return RequestValue::Raw("{}"); }

}  // namespace ormel::api
