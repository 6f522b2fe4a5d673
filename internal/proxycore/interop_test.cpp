// Our VLESS outbound against an independent peer, streams and datagrams: the VLESS inbound of
// the system's v2ray.

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/environment.h"
#include "internal/proxycore/core.h"
#include "internal/proxycore/testing/support.h"

namespace ormel::proxycore {
namespace {

using nlohmann::json;
using testing::Pattern;
using testing::Sock;
using testing::SourceServer;

constexpr const char* kV2Ray = "/usr/bin/v2ray";
constexpr const char* kInteropUUID = "27a3c9c1-6d2f-4a8e-b7a1-0c5e9f3d2b64";

// Port 0 lets the system choose a free port; the acceptor closes on return, so that v2ray can then
// bind the number.
uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(V2RayInterop, StreamsAndDatagramsThroughItsVlessInboundAreByteExact) {
  ORMEL_REQUIRE(base::testing::MissingProgram(kV2Ray));
  auto dir = testing::TempDir("proxycore-v2ray-");
  uint16_t port = freePort();
  json server = {{"log", {{"loglevel", "warning"}}},
                 {"inbounds", json::array({{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "vless"},
                                            {"settings", {{"clients", json::array({{{"id", kInteropUUID}}})}, {"decryption", "none"}}}}})},
                 {"outbounds", json::array({{{"protocol", "freedom"}}})}};
  ASSERT_FALSE(base::WriteFileAtomic(dir / "server.json", server.dump()));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::ProcessOptions po;
  po.std_out = base::Output::Discard();
  po.std_err = base::Output::Discard();
  po.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "V2RAY_LOCATION_ASSET=" + dir.string()};
  auto proc = base::Process::Start(ctx, {kV2Ray, "-config", (dir / "server.json").string()}, po);
  ASSERT_TRUE(proc) << proc.error();

  // Wait until it accepts connections (it starts in well under a second).
  bool up = false;
  // At most 250 rounds with 20 ms of sleep each, about 5 seconds, leaving as soon as a connection
  // succeeds.
  for (int i = 0; i < 250 && !up; ++i) {
    up = Sock::Connect(port).Ok();
    if (!up) (void)base::RealClock().Sleep(ctx, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << "v2ray did not listen on " << port;

  // The socks inbound asks for port 0, so its real port is read back with InboundAddress after
  // Start. The outbound's tag, "proxy", is part of the counter name looked up below.
  json doc = {{"log", {{"loglevel", "warning"}}},
              {"inbounds", json::array({{{"tag", "local-socks-proxy"}, {"listen", "127.0.0.1"}, {"port", 0}, {"protocol", "socks"},
                                         {"settings", {{"auth", "noauth"}, {"udp", true}}}}})},
              {"outbounds", json::array({{{"tag", "proxy"}, {"protocol", "vless"},
                                          {"settings", {{"vnext", json::array({{{"address", "127.0.0.1"}, {"port", port},
                                                                                {"users", json::array({{{"id", kInteropUUID}, {"encryption", "none"}}})}}})}}}}})},
              {"stats", json::object()},
              {"policy", {{"system", {{"statsOutboundDownlink", true}}}}}};
  auto cfg = LoadConfig(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error();
  InstanceOptions o;
  o.threads = 2;
  o.logHandler = std::make_shared<testing::CaptureLog>();
  auto inst = Instance::New(*cfg, o);
  ASSERT_TRUE(inst) << inst.error();
  ASSERT_FALSE((*inst)->Start());
  uint16_t socks = (*inst)->InboundAddress("local-socks-proxy")->second;

  SourceServer source;
  // 8,388,621 bytes: 64 times the relay's 128 KiB buffer and 13 more. That is enough for a read to
  // fill the buffer and move the stream to splice, and it leaves an uneven end.
  constexpr size_t kSize = 8 * 1024 * 1024 + 13;
  Sock s = testing::SocksConnect(socks, "127.0.0.1", source.Port());
  ASSERT_TRUE(s.Ok());
  // 70,000 bytes follow the request upstream, so the uplink carries a body too, while the reply is
  // still expected to be kSize bytes.
  ASSERT_TRUE(s.Write(SourceServer::Request(kSize) + Pattern(70000)));
  // Ends the uplink before the reply is read, so the downlink has to survive a half-closed
  // connection.
  s.ShutdownWrite();
  std::string got = s.ReadAll();
  EXPECT_EQ(got.size(), kSize);
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of both strings.
  EXPECT_TRUE(got == Pattern(kSize));
  // The count equals the body alone: response header bytes that Relay strips before writing to the
  // link must not show up in it.
  EXPECT_EQ((*inst)->Stats()->GetCounter("outbound>>>proxy>>>traffic>>>downlink")->Value(), static_cast<int64_t>(kSize));

  // A domain target goes through as a name and v2ray resolves it ("localhost").
  testing::HTTPServer web;
  // With socks5h curl leaves the name to the proxy instead of resolving it itself.
  auto r = testing::CurlGet(fmt::format("http://localhost:{}/bytes?n=100000", web.Port()), fmt::format("socks5h://127.0.0.1:{}", socks));
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, Pattern(100000));

  // Datagrams ride its VLESS UDP command, each size from 1 to 1,400 bytes whole.
  testing::UdpEcho echo;
  testing::SocksUdp u(socks);
  ASSERT_TRUE(u.Ok()) << u.Code();
  // One datagram is in flight at a time, so each reply is compared with the payload just sent, and
  // a lost, merged or cut one stops the test at its size.
  for (size_t n = 1; n <= 1400; ++n) {
    const std::string payload = Pattern(n, n);
    ASSERT_TRUE(u.Send("127.0.0.1", echo.Port(), payload));
    auto [back, from] = u.Receive();
    ASSERT_EQ(from, "127.0.0.1:" + std::to_string(echo.Port())) << "datagram of " << n << " bytes";
    ASSERT_EQ(back, payload) << "datagram of " << n << " bytes";
  }

  (*inst)->Close();
  // Cancelling the context that v2ray was started with ends it, so Wait can return; its
  // configuration directory is removed after that.
  cancel();
  (void)(*proc)->Wait();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ormel::proxycore
