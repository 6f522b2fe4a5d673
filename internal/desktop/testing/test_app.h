#pragma once
// An App for tests: a given data folder, channel, clock and network source, the backend at
// given loopback base URLs, and nothing that can leave 127.0.0.1: no operating-system network
// probing, no neutral connectivity probe, name resolution that knows only 127.0.0.1, control
// plane pinning over the same, and a fake opener unless the test gives another.

#include <memory>
#include <string>
#include <vector>

#include "internal/api/testing/loopback.h"
#include "internal/desktop/app.h"
#include "internal/ipc/client.h"
#include "internal/networkstatus/source.h"
#include "internal/platform/login_item.h"
#include "internal/platform/netstatus.h"
#include "internal/platform/opener.h"

namespace ormel::desktop::testing {

struct TestAppOptions {
  std::string dataDir{};
  std::string channel = "dev";
  const base::Clock* clock = nullptr;  // the real clock when null
  // The fake operating system's status when null.
  std::shared_ptr<networkstatus::Source> networkSource{};
  // A closed loopback port when empty.
  std::vector<std::string> baseURLs{};
  // The pipe client's transport; a pipe nobody serves when null.
  std::shared_ptr<ipc::Transport> transport{};
  // The data-protection key folder; beside the data folder when empty.
  std::string keyDir{};
  std::shared_ptr<platform::Opener> opener{};
  // A fake when null.
  std::shared_ptr<platform::LoginItem> loginItem{};
  std::string executablePath = "/opt/Koravi VPN/KoraviVPN";
  AppSeams seams{};
  std::function<void(const App&)> beforeSession{};
  // The geo files' folder of the local inspection; the program folder when empty.
  std::string geoAssetDir{};
  // PEM certificates the backend client trusts (an HTTPS fake backend); the system's when empty.
  std::string caPEM{};
  // The tunnel probe; the built-in runners when empty.
  ProbeRunner probeRunner{};
  // Adds the connection core (connection::Install fills it and the seams).
  std::function<void(AppDeps&)> install{};
  // The App runs against the machine (its firewall, its service manager, its settings): only
  // with an install whose platform points at the test's own folders.
  bool hostNetwork = false;
};

// The network source of a device on a network with the Internet (the default source's fake
// system knows of no network).
inline std::shared_ptr<networkstatus::Source> ConnectedNetworkSource(const base::Clock& clock = base::RealClock()) {
  auto os = std::make_shared<platform::FakeNetworkStatusOS>();
  os->SetConnectivity({.connected = true, .internet = true});
  return std::make_shared<networkstatus::SystemSource>(os, clock);
}

// Resolves 127.0.0.1 only; every other name fails as a failed lookup would.
inline platform::HostResolver LoopbackOnlyResolver() {
  return [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "127.0.0.1") return std::vector<std::string>{host};
    return base::Fail(base::errors::New("lookup " + host + ": no such host"));
  };
}

inline std::shared_ptr<App> NewAppForTests(TestAppOptions o) {
  const base::Clock& clock = o.clock ? *o.clock : base::RealClock();
  if (o.baseURLs.empty()) o.baseURLs = {"http://127.0.0.1:9/api/v1"};
  AppDeps d;
  d.dataDir = o.dataDir;
  d.channel = o.channel;
  d.clock = &clock;
  d.networkSource = o.networkSource ? o.networkSource
                                    : std::make_shared<networkstatus::SystemSource>(
                                          std::make_shared<platform::FakeNetworkStatusOS>(), clock);
  d.transport = o.transport ? o.transport
                            : std::make_shared<ipc::NamedPipeTransport>(o.dataDir + "-no-service.sock");
  d.dataProtection.key_dir = o.keyDir.empty() ? o.dataDir + "-keys" : o.keyDir;
  d.opener = o.opener ? o.opener : std::make_shared<platform::FakeOpener>();
  d.loginItem = o.loginItem ? o.loginItem : std::make_shared<platform::FakeLoginItem>();
  d.executablePath = o.executablePath;
  d.apiOptions = {
      api::LoopbackOnlyForTests(),
      api::WithChannel(o.channel),
      api::WithBaseURLCandidates(o.baseURLs),
      api::WithClock(clock),
      api::WithHTTPClient(std::make_shared<platform::HTTPClient>([&] {
        auto ho = api::LoopbackResolverForTests();
        ho.ca_pem = o.caPEM;
        return ho;
      }())),
      api::WithControlDNS({.lookup = LoopbackOnlyResolver(), .clock = &clock, .builtin = o.baseURLs, .port = 443}),
  };
  d.seams = std::move(o.seams);
  d.beforeSession = std::move(o.beforeSession);
  d.geoAssetDir = std::move(o.geoAssetDir);
  d.hostNetwork = o.hostNetwork;
  d.probeRunner = std::move(o.probeRunner);
  if (o.install) o.install(d);
  return newApp(std::move(d));
}

}  // namespace ormel::desktop::testing
