#pragma once
// What the benchmarks over the embedded proxy core share: a log handler that drops every
// message, and the start of a run (geo files in a temporary program folder, the swappable
// router, a loopback VLESS server for the benchmarks' user).

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/vless_connection.h"
#include "internal/platform/folders.h"
#include "internal/proxycore/core.h"
#include "internal/proxycore/testing/support.h"
#include "internal/service/engine/swappable_router.h"
#include "tools/vlessserver/vless_server.h"

namespace ormel::bench {

class DiscardLog final : public proxycore::LogHandler {
 public:
  void Handle(const proxycore::LogMessage&) override {}
};

// Makes `dir` the program folder with geo files in it and starts the VLESS server, which
// resolves `host` to 127.0.0.1 and every other name through the system.
inline std::unique_ptr<tools::VlessServer> startEngineRun(const std::filesystem::path& dir, std::string host) {
  proxycore::testing::WriteGeoFiles(dir);
  platform::OverrideProgramDir(dir);
  proxycore::RegisterConsoleLogHandlerCreator([] { return std::make_shared<DiscardLog>(); });
  if (auto e = service::engine::RegisterSwappableRouter()) throw std::runtime_error(e.Message());
  tools::VlessServerOptions vo;
  vo.users = {vlessConnection().UUID};
  vo.threads = 4;
  vo.resolve = [host = std::move(host)](const std::string& h) { return h == host ? std::string("127.0.0.1") : std::string(); };
  auto server = tools::VlessServer::Start(vo);
  if (!server) throw std::runtime_error(server.error().Message());
  return std::move(*server);
}

}  // namespace ormel::bench
