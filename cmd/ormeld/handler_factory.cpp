/*
 * Builds the handler around NewTunnelMock and, when an asset host override is given, replaces its
 * geo update with one that dials a fixed address, takes its CA from a file, or both. The override
 * is checked while the handler is built, so a bad address or unreadable file fails there and not
 * at the first update.
 */
#include "cmd/ormeld/handler_factory.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/geoassets/geoassets.h"
#include "internal/platform/http_client.h"
#include "internal/service/handler.h"

namespace ormel::ormeld {

namespace {

base::Result<service::GeoUpdateFunc> overriddenGeoUpdate(const AssetHostOverride& assets) {
  platform::HTTPClientOptions copts = geoassets::DownloadClientOptions();
  if (!assets.dial.empty()) {
    auto hp = base::SplitHostPort(assets.dial);
    int port = 0;
    if (hp) {
      const std::string& p = hp->second;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      // The whole text must be a number from 1 to 65535: "443x" stops before its end and becomes
      // 0, which is refused below.
      if (ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) port = 0;
    }
    if (!hp || hp->first.empty() || port == 0) {
      return base::Fail(base::errors::New(fmt::format("--asset-dial: not HOST:PORT: {}", assets.dial)));
    }
    // The requested target is ignored, so every connection made with these options goes to the one
    // host and port.
    copts.dial = [host = hp->first, port](const base::Context& ctx, const platform::DialTarget&) {
      return platform::DialTCP(ctx, host, port, std::chrono::seconds(10));
    };
  }
  if (!assets.caFile.empty()) {
    auto pem = base::ReadFile(assets.caFile);
    if (!pem) return base::Fail(base::errors::Errorf("--asset-ca: {}", pem.error()));
    copts.ca_pem = std::move(*pem);
  }
  // Holds its own copy of the options, as it runs long after this function has returned.
  return service::GeoUpdateFunc([copts](const base::Context& ctx, std::string_view dir,
                                        const std::map<std::string, std::string>& explicitURLs,
                                        const std::vector<std::string>& baseURLs) {
    return geoassets::UpdateWithClientOptions(ctx, copts, dir, explicitURLs, baseURLs);
  });
}

}  // namespace

base::Result<std::shared_ptr<ipc::Handler>> NewModeHandler(const AssetHostOverride& assets) {
  service::HandlerOptions opts;
  // With neither value set, geo_update keeps its default.
  if (!assets.dial.empty() || !assets.caFile.empty()) {
    auto update = overriddenGeoUpdate(assets);
    if (!update) return base::Fail(update.error());
    opts.geo_update = std::move(*update);
  }
  return std::shared_ptr<ipc::Handler>(service::NewTunnelMock(std::move(opts)));
}

}  // namespace ormel::ormeld
