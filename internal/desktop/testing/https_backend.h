#pragma once
// The HTTPS fake backend of the desktop tests: a test CA and a 127.0.0.1 certificate it signs,
// made once per test program, and a TLS listener of the fake backend that serves it.

#include <string>

#include "internal/base/errors.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::desktop::testing {

struct LoopbackCerts {
  std::string caPEM;  // what the App's backend client trusts
  tools::CertKey leaf;
};

// Made at the first call; an error when OpenSSL could not make them.
inline base::Result<LoopbackCerts> loopbackCerts() {
  static const base::Result<LoopbackCerts> made = []() -> base::Result<LoopbackCerts> {
    auto ca = tools::TestCA::New();
    if (!ca) return base::Fail(ca.error());
    tools::CertOptions co;
    co.ip_addresses = {"127.0.0.1"};
    auto leaf = ca->Issue(co);
    if (!leaf) return base::Fail(leaf.error());
    return LoopbackCerts{ca->CertPEM(), *leaf};
  }();
  return made;
}

// Adds a TLS listener with the loopback certificate to the backend: its https base URL.
inline base::Result<std::string> AddHTTPSListener(tools::FakeBackend& fb) {
  auto certs = loopbackCerts();
  if (!certs) return base::Fail(certs.error());
  tools::ListenerOptions lo;
  lo.cert_chain_pem = certs->leaf.cert_pem;
  lo.key_pem = certs->leaf.key_pem;
  return fb.AddListener(lo);
}

}  // namespace ormel::desktop::testing
