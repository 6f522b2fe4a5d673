#pragma once
// The App with its connection core over ormeld installed and started as the service, in the
// client's namespace of service/testing/netns.h: the real proxy-core engine, ormel-tun2socks and
// ormel-vlessserver on the far side. The fake backend runs in this process on HTTPS (loopback)
// and serves server "n1", the VLESS server of the far side. LAN access is off, so that the far
// side's page server (a private address) is reached through the tunnel; the tunnel probe fetches
// that page through the proxy core.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/connect_backend.h"
#include "internal/desktop/testing/test_app.h"
#include "internal/desktop/testing/tunnel_probe.h"
#include "internal/service/testing/netns.h"
#include "internal/service/testing/service_machine.h"
#include "tools/testcerts/testcerts.h"

namespace ormel::desktop::testing {

class ServiceNetnsApp {
 public:
  ~ServiceNetnsApp() {
    app.reset();
    fb.Stop();
  }

  // adjust changes the App's options before it is made.
  base::Error Start(const service::testing::ServicePrograms& programs, std::function<void(TestAppOptions&)> adjust = {}) {
    if (auto e = machine.Make(programs)) return e;
    if (auto e = machine.InstallAndStart()) return e;
    auto ca = tools::TestCA::New();
    if (!ca) return ca.error();
    tools::CertOptions co;
    co.ip_addresses = {"127.0.0.1"};
    auto leaf = ca->Issue(co);
    if (!leaf) return leaf.error();
    tools::ListenerOptions lo;
    lo.cert_chain_pem = leaf->cert_pem;
    lo.key_pem = leaf->key_pem;
    auto url = fb.AddListener(lo);
    if (!url) return url.error();
    url_ = *url;
    caPEM_ = ca->CertPEM();
    ServeConnect(fb, registered, connects, {"n1"}, service::testing::kVlessAddr, service::testing::kVlessPort);

    const std::string data = machine.dir + "/app";
    if (auto e = base::MkdirAll(data)) return e;
    if (auto e = base::WriteFileAtomic(data + "/desktop-settings.json",
                                       R"({"allowLANEnabled":false,"allowLANExplicit":true})")) {
      return e;
    }
    MakeApp(std::move(adjust));
    return {};
  }

  // A new App in place of the one there (which goes first), over the same service, backend and
  // data folder.
  void MakeApp(std::function<void(TestAppOptions&)> adjust = {}) {
    app.reset();
    TestAppOptions o;
    o.dataDir = machine.dir + "/app";
    o.baseURLs = {url_};
    o.caPEM = caPEM_;
    o.transport = std::make_shared<ipc::NamedPipeTransport>();
    o.probeRunner = ProbeThroughLocalProxy({PageURL(0)});
    o.install = [](AppDeps& d) { connection::Install(d); };
    if (adjust) adjust(o);
    app = NewAppForTests(std::move(o));
  }

  // The far side's page of n pattern bytes.
  static std::string PageURL(size_t n) {
    return fmt::format("http://{}:{}/{}", service::testing::kWebAddr, service::testing::kWebPort, n);
  }

  service::testing::ServiceMachine machine;
  tools::FakeBackend fb;
  std::atomic<int> registered{0}, connects{0};
  std::shared_ptr<App> app;

 private:
  std::string url_, caPEM_;
};

}  // namespace ormel::desktop::testing
