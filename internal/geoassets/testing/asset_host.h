#pragma once
// A TLS asset host on loopback for tests of the geo-file update: a fake backend whose
// certificate (of a test CA made at test time) names "assets.test" and "other.test", and an
// HTTPS client that trusts that CA and dials every name to the backend, noting the names it
// dialled. The test links ormel_fakebackend and ormel_testcerts.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/http_client.h"
#include "tools/fakebackend/fake_backend.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::geoassets::testing {

class AssetHost {
 public:
  // Fails the calling test when the host cannot be set up (wrap in ASSERT_NO_FATAL_FAILURE).
  // names: the host names the certificate holds.
  void Start(std::vector<std::string> names = {"assets.test", "other.test"}) {
    auto ca = tools::TestCA::New();
    ASSERT_TRUE(ca);
    caPEM = ca->CertPEM();
    tools::CertOptions leafOpts;
    leafOpts.dns_names = std::move(names);
    auto leaf = ca->Issue(leafOpts);
    ASSERT_TRUE(leaf);
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    auto u = backend.AddListener(lo);
    ASSERT_TRUE(u) << u.error();
    port = backend.Port(0);
    platform::HTTPClientOptions co;
    co.ca_pem = ca->CertPEM();
    co.timeout = std::chrono::seconds(10);
    co.dial = [this](const base::Context& ctx, const platform::DialTarget& t) -> base::Result<int> {
      {
        std::lock_guard lk(mu_);
        dialled_.insert(t.host);
      }
      return platform::DialTCP(ctx, "127.0.0.1", t.port, std::chrono::seconds(5));
    };
    client = std::make_unique<platform::HTTPClient>(co);
  }

  std::string URL(std::string_view host, std::string_view path) const {
    return fmt::format("https://{}:{}{}", host, port, path);
  }
  std::set<std::string> Dialled() {
    std::lock_guard lk(mu_);
    return dialled_;
  }

  tools::FakeBackend backend;
  int port = 0;
  std::string caPEM;  // the test CA's certificate
  std::unique_ptr<platform::HTTPClient> client;

 private:
  std::mutex mu_;
  std::set<std::string> dialled_;
};

}  // namespace ormel::geoassets::testing
