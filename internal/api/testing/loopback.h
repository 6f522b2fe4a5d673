#pragma once
// Clients made by tests reach loopback only: no operating-system network status and no
// neutral connectivity probe, so a failed request is never classified by probing the
// internet.

#include <chrono>

#include "internal/api/client.h"
#include "internal/platform/http_client.h"

namespace ormel::api {

inline Option LoopbackOnlyForTests() {
  return [](ClientConfig& c) {
    WithNetworkStatus(nullptr)(c);
    WithNeutralProbeURL("")(c);
  };
}

// HTTPS client settings whose name resolution knows only 127.0.0.1: any other host fails
// as a DNS failure would.
inline platform::HTTPClientOptions LoopbackResolverForTests() {
  platform::HTTPClientOptions ho;
  ho.dial = [](const base::Context& ctx, const platform::DialTarget& t) -> base::Result<int> {
    if (t.host != "127.0.0.1") {
      platform::TransportError::Fields f;
      f.kind = platform::TransportErrorKind::kDNS;
      f.detail = "lookup " + t.host + ": no such host";
      return base::Fail(base::errors::Make<platform::TransportError>(f));
    }
    return platform::DialTCP(ctx, t.host, t.port, std::chrono::seconds(5));
  };
  return ho;
}

// The client identity the service tests send.
inline const ClientIdentity kTestIdentity{"windows", "ormel", "9.9.9"};

}  // namespace ormel::api
