#pragma once
// Loopback fixture of the engine's tests: geo files in a program folder of their own, a VLESS
// server (tools/vlessserver) and a byte source that both resolve "src.test" to 127.0.0.1, and
// the builder's golden documents pointed at them, listening on ephemeral ports.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/platform/folders.h"
#include "internal/proxycore/testing/support.h"
#include "internal/service/engine/proxycore_engine.h"
#include "tools/vlessserver/vless_server.h"

#ifndef ORMEL_CONFIG_TESTDATA
#error "ORMEL_CONFIG_TESTDATA must name internal/config/testdata"
#endif

namespace ormel::service::engine::testing {

using nlohmann::json;
using proxycore::testing::Sock;
using proxycore::testing::SourceServer;

inline constexpr const char* kGoldenUUID = "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90";
inline constexpr const char* kSourceHost = "src.test";

inline json goldenDocument(const std::string& name) {
  auto text = base::ReadFile(std::filesystem::path(ORMEL_CONFIG_TESTDATA) / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? json::parse(*text) : json::object();
}

// Names on loopback only: "src.test" is 127.0.0.1, anything else is unknown.
inline platform::HostResolver loopbackResolver() {
  return [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == kSourceHost) return std::vector<std::string>{"127.0.0.1"};
    return base::Fail(base::errors::New("lookup " + host + ": no such host"));
  };
}

// The core counts a write once it has completed, so a client may see bytes just before the
// counters do: waits up to 2 s for pred.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 400 && !pred(); ++i) (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(5));
  return pred();
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(RegisterSwappableRouter());
    dir_ = proxycore::testing::TempDir("engine-test-");
    proxycore::testing::WriteGeoFiles(dir_);
    oldProgramDir_ = platform::OverrideProgramDir(dir_);
    tools::VlessServerOptions vo;
    vo.users = {kGoldenUUID};
    vo.resolve = [](const std::string& host) { return host == kSourceHost ? std::string("127.0.0.1") : std::string(); };
    auto v = tools::VlessServer::Start(vo);
    ASSERT_TRUE(v.has_value());
    vless_ = std::move(*v);
  }
  void TearDown() override {
    engine_.reset();
    if (vless_) vless_->Close();
    platform::OverrideProgramDir(oldProgramDir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A golden builder document pointed at the loopback VLESS server, on ephemeral ports, with
  // no source address for "direct".
  json loopbackDocument(const std::string& name = "vless_global_lan-true_ks-off.json") {
    json doc = goldenDocument(name);
    for (auto& in : doc["inbounds"]) in["port"] = 0;
    for (auto& out : doc["outbounds"]) {
      out.erase("sendThrough");
      if (out["tag"] == "proxy") {
        out["settings"]["vnext"][0]["address"] = "127.0.0.1";
        out["settings"]["vnext"][0]["port"] = vless_->Port();
      }
    }
    return doc;
  }

  EmbeddedProxyCoreEngine& newEngine() {
    engine_ = std::make_unique<EmbeddedProxyCoreEngine>();
    engine_->WithResolver(loopbackResolver());
    // The preflight dials the loopback server and finds it; tests of its verdicts inject their own.
    return *engine_;
  }

  uint16_t inboundPort(std::string_view tag) {
    auto* inst = engine_->instanceForTest();
    if (!inst) return 0;
    auto a = inst->InboundAddress(tag);
    return a ? a->second : 0;
  }

  // Downloads n bytes from the source through the inbound; the bytes received.
  size_t download(std::string_view inbound, uint64_t n) {
    Sock s = proxycore::testing::SocksConnect(inboundPort(inbound), kSourceHost, source_.Port());
    if (!s.Ok()) return 0;
    s.Write(SourceServer::Request(n));
    return s.Read(n).size();
  }

  std::filesystem::path dir_;
  std::filesystem::path oldProgramDir_;
  std::unique_ptr<tools::VlessServer> vless_;
  SourceServer source_;
  std::unique_ptr<EmbeddedProxyCoreEngine> engine_;
};

}  // namespace ormel::service::engine::testing
