// The core over real loopback sockets: inbounds, outbounds, routing, counters, replacement of
// handlers and router while running, and bad clients.

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/proxycore/core.h"
#include "internal/proxycore/io.h"
#include "internal/proxycore/testing/support.h"
#include "internal/proxycore/vless_codec.h"
#include "tools/vlessserver/vless_server.h"

namespace ormel::proxycore {
namespace {

using nlohmann::json;
using testing::CurlGet;
using testing::Pattern;
using testing::Sock;
using testing::SocksConnect;
using testing::SourceServer;

// The single user in the fixture server's list (SetUp passes it as vo.users) and the default id of
// vlessOutbound. Both sides must keep using the same value, or every tunnelled test is refused the
// way WrongUserIsRefusedByTheServer expects.
constexpr const char* kUUID = "6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90";

// The tag "proxy" is what the rules, the handler swap and the counter names refer to. json::array
// is spelled out wherever the document needs a list, because nlohmann reads a brace list of
// string-first pairs as an object. The reality block has to pass LoadConfig's checks, while the
// stream itself still goes out as plain TCP.
json vlessOutbound(uint16_t port, const char* uuid = kUUID) {
  return {{"tag", "proxy"},
          {"protocol", "vless"},
          {"settings",
           {{"vnext", json::array({{{"address", "127.0.0.1"},
                                    {"port", port},
                                    {"users", json::array({{{"id", uuid}, {"encryption", "none"}, {"flow", "xtls-rprx-vision"}}})}}})}}},
          {"streamSettings",
           {{"network", "tcp"},
            {"security", "reality"},
            {"realitySettings",
             {{"serverName", "cdn.example"}, {"fingerprint", "chrome"}, {"publicKey", "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8"},
              {"shortId", "a1b2c3d4"}, {"spiderX", "/"}}}}}};
}

// The builder's shape with ephemeral ports and a routing section of the test's choosing.
json document(uint16_t vlessPort, json rules, std::string sendThrough = "") {
  json direct = {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}};
  // The key is left out when no address is given, so such documents load with the setting's
  // default.
  if (!sendThrough.empty()) direct["sendThrough"] = sendThrough;
  // Tests patch this document by position: inbounds[0] is SOCKS, inbounds[1] is HTTP and
  // outbounds[0] is the VLESS one, so the order must hold. Port 0 lets instances run side by side;
  // Start learns the real ports afterwards. The "stats" object must stay, since Counter
  // dereferences Stats(), which is nullptr without it.
  return {{"log", {{"loglevel", "info"}}},
          {"inbounds",
           json::array({{{"tag", "local-socks-proxy"}, {"listen", "127.0.0.1"}, {"port", 0}, {"protocol", "socks"},
                         {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}},
                        {{"tag", "local-http-proxy"}, {"listen", "127.0.0.1"}, {"port", 0}, {"protocol", "http"}, {"settings", json::object()}}})},
          {"outbounds", json::array({vlessOutbound(vlessPort), direct, {{"tag", "block"}, {"protocol", "blackhole"}},
                                     {{"tag", "dns-out"}, {"protocol", "dns"}}})},
          {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
          {"stats", json::object()},
          {"routing", {{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}}}};
}

// Completes a condition into a field rule: {"port": "53"} with "dns-out" becomes {"port": "53",
// "type": "field", "outboundTag": "dns-out"}. The first match wins, so callers put narrow rules
// before the "network" catch-all.
json rule(json cond, const char* out) {
  cond["type"] = "field";
  cond["outboundTag"] = out;
  return cond;
}

// Each test gets fresh geo files, a VLESS server and a source server of its own, but no instance:
// the test calls Start with the document it wants, and most of the helpers below rely on that
// having happened.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    geo_ = testing::TempDir("proxycore-core-");
    testing::WriteGeoFiles(geo_);
    tools::VlessServerOptions vo;
    vo.users = {kUUID};
    // Names the tests use stay on loopback at the server too.
    vo.resolve = [this](const std::string& host) {
      {
        // The resolver records names here while test bodies read them, so both sides take
        // resolvedMu_. The inner scope releases the lock before the answer is worked out.
        std::lock_guard lk(resolvedMu_);
        resolved_.push_back(host);
      }
      return host.ends_with(".test") ? std::string("127.0.0.1") : std::string();
    };
    auto vs = tools::VlessServer::Start(vo);
    ASSERT_TRUE(vs) << vs.error();
    vless_ = std::move(*vs);
  }
  void TearDown() override {
    // inst_ is null when a test did not get as far as Start, or when it closed and reset the
    // instance itself. Closing first ends the connections before the fixture's servers go away.
    if (inst_) inst_->Close();
    std::filesystem::remove_all(geo_);
  }

  // Fills in what the test left unset: two threads instead of one per core, the capturing log, and
  // a resolver that keeps names on this machine. Ports are read last because they exist only once
  // the inbounds are bound.
  void Start(const json& doc, InstanceOptions o = {}) {
    auto cfg = LoadConfig(doc.dump(), {geo_});
    ASSERT_TRUE(cfg) << cfg.error();
    if (o.threads == 0) o.threads = 2;
    if (!o.logHandler) o.logHandler = log_;
    if (!o.resolver) {
      o.resolver = [](const std::string& host) -> base::Result<std::vector<base::Addr>> {
        if (host.ends_with(".test") || host == "localhost") return std::vector<base::Addr>{*base::ParseAddr("127.0.0.1")};
        return base::Fail(base::errors::New("no such host"));
      };
    }
    auto i = Instance::New(*cfg, std::move(o));
    ASSERT_TRUE(i) << i.error();
    inst_ = std::move(*i);
    // A base::Error is true when it holds an error, so success is asserted with ASSERT_FALSE. The
    // same reading applies to AddHandler, RemoveHandler and Close in the tests below.
    ASSERT_FALSE(inst_->Start());
    socks_ = inst_->InboundAddress("local-socks-proxy")->second;
    http_ = inst_->InboundAddress("local-http-proxy")->second;
  }

  // Returns -1 for a name that has no counter, which keeps it apart from a counter that exists and
  // has counted nothing (0).
  int64_t Counter(const std::string& name) {
    auto c = inst_->Stats()->GetCounter(name);
    return c ? c->Value() : -1;
  }

  // Fetches n bytes from the source server through the SOCKS inbound; true when they came
  // back byte-exact.
  bool Fetch(const std::string& host, size_t n, size_t extraUp = 0) {
    // The request goes first, then extraUp further bytes, then a half-close that marks the
    // upload's end while the reply still flows. A false result does not tell which step failed: a
    // blocked host is accepted by the SOCKS inbound and then yields an empty reply. Use n above 0
    // when a block is expected, since an empty reply would equal an empty pattern.
    Sock s = SocksConnect(socks_, host, source_.Port());
    if (!s.Ok()) return false;
    if (!s.Write(SourceServer::Request(n) + Pattern(extraUp))) return false;
    s.ShutdownWrite();
    return s.ReadAll() == Pattern(n);
  }

  std::filesystem::path geo_;
  // Handed to each instance a test makes, so lines from all of them gather here. A Contains check
  // placed late in a test may therefore be met by an earlier step.
  std::shared_ptr<testing::CaptureLog> log_ = std::make_shared<testing::CaptureLog>();
  std::unique_ptr<tools::VlessServer> vless_;
  SourceServer source_;
  testing::HTTPServer web_;
  std::unique_ptr<Instance> inst_;
  uint16_t socks_ = 0, http_ = 0;
  std::mutex resolvedMu_;
  std::vector<std::string> resolved_;  // the names the VLESS server was asked to reach
};

// Each outbound is tried in three ways: SOCKS with the name passed on to the proxy (socks5h), a
// plain HTTP proxy request, and a CONNECT tunnel. These take different paths through the inbounds
// but must deliver the same 300000 bytes.
TEST_F(Core, CurlReachesTheServerDirectAndThroughVless) {
  for (const char* out : {"direct", "proxy"}) {
    SCOPED_TRACE(out);
    Start(document(vless_->Port(), json::array({rule({{"network", "tcp,udp"}}, out)})));
    std::string url = fmt::format("http://127.0.0.1:{}/bytes?n=300000", web_.Port());
    std::string host = fmt::format("http://localhost:{}/bytes?n=300000", web_.Port());
    auto viaSocks = CurlGet(host, fmt::format("socks5h://127.0.0.1:{}", socks_));
    EXPECT_EQ(viaSocks.code, CURLE_OK) << curl_easy_strerror(viaSocks.code);
    EXPECT_EQ(viaSocks.body, Pattern(300000));
    auto plain = CurlGet(url, fmt::format("http://127.0.0.1:{}", http_));
    EXPECT_EQ(plain.code, CURLE_OK) << curl_easy_strerror(plain.code);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, Pattern(300000));
    auto tunnel = CurlGet(host, fmt::format("http://127.0.0.1:{}", http_), true);
    EXPECT_EQ(tunnel.code, CURLE_OK) << curl_easy_strerror(tunnel.code);
    EXPECT_EQ(tunnel.body, Pattern(300000));
    // The next round starts a new instance with other rules, so this one is ended first and its
    // ports are released.
    inst_->Close();
    inst_.reset();
  }
  // The direct round adds nothing and the proxy round adds one stream for each of its three
  // transfers. Any other number means that a route was wrong or a request was dialled twice.
  EXPECT_EQ(vless_->Accepted(), 3u);
}

// The VLESS header gives a domain one length byte: a longer host is refused at the HTTP
// inbound (both request forms) and by the encoder, and the longest one arrives whole.
TEST_F(Core, HostsLongerThanTheVlessHeaderCarriesAreRefused) {
  Start(document(vless_->Port(), json::array({rule({{"network", "tcp"}}, "proxy")})));
  // Builds a host of exactly n bytes: for 255 it is 250 letters and the 5 bytes of ".test", the
  // suffix that the server's resolver maps to loopback. n must be at least 5, or the subtraction
  // wraps.
  auto name = [](size_t n) { return std::string(n - 5, 'h') + ".test"; };
  std::string longest = name(255);
  {
    Sock s = Sock::Connect(http_);
    ASSERT_TRUE(s.Write(fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: x\r\n\r\n", longest, source_.Port())));
    std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Reads exactly the reply's length, so that bytes after the blank line would be left in the
    // tunnel for the ReadAll below.
    ASSERT_EQ(s.Read(established.size()), established);
    ASSERT_TRUE(s.Write(SourceServer::Request(70000)));
    s.ShutdownWrite();
    EXPECT_EQ(s.ReadAll(), Pattern(70000));
  }
  EXPECT_EQ(vless_->Accepted(), 1u);
  {
    std::lock_guard lk(resolvedMu_);
    EXPECT_EQ(resolved_, std::vector<std::string>{longest});
  }
  // 256 is the first length that one byte cannot hold, and 300 is well past it. The stream count
  // checked after the loop must still be 1, which shows that the refusal comes before anything is
  // sent to the VLESS server.
  for (size_t n : {256, 300}) {
    for (const char* form : {"CONNECT {0}:{1} HTTP/1.1\r\n\r\n", "GET http://{0}:{1}/ HTTP/1.1\r\n\r\n"}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", n, form));
      Sock s = Sock::Connect(http_);
      ASSERT_TRUE(s.Write(fmt::format(fmt::runtime(form), name(n), source_.Port())));
      EXPECT_TRUE(s.ReadAll().starts_with("HTTP/1.1 400 Bad Request\r\n"));
    }
  }
  EXPECT_EQ(vless_->Accepted(), 1u);
  EXPECT_TRUE(log_->Contains("proxy/http: host name longer than 255 bytes"));

  // The encoder is checked on its own because the HTTP inbound stops such names before they reach
  // it; its own limit is what guards the length byte for other callers.
  VlessRequest req;
  req.target.domain = name(256);
  req.target.port = 80;
  auto header = EncodeVlessRequest(req);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Message(), "domain of 256 bytes is longer than 255");
  req.target.domain = longest;
  header = EncodeVlessRequest(req);
  ASSERT_TRUE(header);
  VlessRequest back;
  // The decoder returns how many bytes it consumed. Equality with the header's size shows that the
  // 255-byte name did not shift the fields after it or leave bytes over.
  ASSERT_EQ(DecodeVlessRequest(*header, back), header->size());
  EXPECT_EQ(back.target.domain, longest);
}

TEST_F(Core, CountersEqualThePayloadMoved) {
  Start(document(vless_->Port(), json::array({rule({{"domain", {"domain:direct.test"}}}, "direct"),
                                              rule({{"network", "tcp,udp"}}, "proxy")})));
  ASSERT_TRUE(Fetch("direct.test", 100000, 5000));
  ASSERT_TRUE(Fetch("tunnel.test", 250000, 7000));
  ASSERT_TRUE(Fetch("tunnel.test", 1, 0));
  EXPECT_EQ(Counter("outbound>>>direct>>>traffic>>>downlink"), 100000);
  // The 8 is the source server's request, which Fetch sends ahead of the extra bytes, so one fetch
  // with 5000 extra counts 5008.
  EXPECT_EQ(Counter("outbound>>>direct>>>traffic>>>uplink"), 8 + 5000);
  // The VLESS header is not payload: the proxy counters see only what the client moved.
  EXPECT_EQ(Counter("outbound>>>proxy>>>traffic>>>downlink"), 250001);
  // Two fetches add up here: 8 + 7000 for the first and 8 for the second, 7016 in all. A larger
  // value would mean that the tunnel's own header was counted.
  EXPECT_EQ(Counter("outbound>>>proxy>>>traffic>>>uplink"), 8 + 7000 + 8);
  // "block" has a counter from the start although nothing used it, hence 0; a tag that no outbound
  // has gives -1.
  EXPECT_EQ(Counter("outbound>>>block>>>traffic>>>uplink"), 0);
  EXPECT_EQ(Counter("outbound>>>nothing>>>traffic>>>uplink"), -1);
}

// Streams both ways, long enough to leave the copying reads for the pipe between the sockets,
// arrive byte-exact, with their half-close, and every byte counted once.
TEST_F(Core, StreamsBothWaysArriveWholeAndCountedDirectAndThroughVless) {
  Start(document(vless_->Port(), json::array({rule({{"domain", {"domain:direct.test"}}}, "direct"),
                                              rule({{"network", "tcp,udp"}}, "proxy")})));
  // The odd tails make the sizes 4194307 and 3145735, no multiple of a power-of-two buffer, so the
  // last piece in each direction is a short one. A relay that loses or repeats the remainder fails
  // the comparison.
  constexpr size_t kDown = (4 << 20) + 3, kUp = (3 << 20) + 7;
  // Taken as a baseline so that the check at the end counts just this test's two uploads.
  const uint64_t received0 = source_.Received();
  ASSERT_TRUE(Fetch("direct.test", kDown, kUp));
  ASSERT_TRUE(Fetch("tunnel.test", kDown, kUp));
  EXPECT_EQ(Counter("outbound>>>direct>>>traffic>>>downlink"), int64_t(kDown));
  EXPECT_EQ(Counter("outbound>>>direct>>>traffic>>>uplink"), int64_t(8 + kUp));
  EXPECT_EQ(Counter("outbound>>>proxy>>>traffic>>>downlink"), int64_t(kDown));
  EXPECT_EQ(Counter("outbound>>>proxy>>>traffic>>>uplink"), int64_t(8 + kUp));
  // The source counts what it read after each request; the uplink's end reached it both times.
  for (int i = 0; i < 500 && source_.Received() - received0 < 2 * kUp; ++i)
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(10));
  // Fetch returns when the reply has ended, which says nothing about the source having read the
  // whole upload, hence the wait of up to 500 times 10 ms. The loop stops at "at least" 6291470
  // bytes; this exact comparison also catches bytes delivered twice.
  EXPECT_EQ(source_.Received() - received0, 2 * kUp);
}

TEST_F(Core, RoutesToDirectProxyAndBlock) {
  // Order decides here. The second rule needs both its conditions, a private address and a port
  // from 1 to 1023. The last rule matches whatever is left, so the IPIfNonMatch lookup, which runs
  // when no rule matched, does not come into play.
  Start(document(vless_->Port(), json::array({rule({{"domain", {"full:blocked.test"}}}, "block"),
                                              rule({{"ip", {"geoip:private"}}, {"port", "1-1023"}}, "block"),
                                              rule({{"domain", {"geosite:cn"}}}, "direct"),
                                              rule({{"port", "53"}}, "dns-out"),
                                              rule({{"network", "tcp,udp"}}, "proxy")}),
                 "127.0.0.1"));
  ASSERT_TRUE(Fetch("www.cn-site.test", 1000));
  EXPECT_EQ(vless_->Accepted(), 0u);
  ASSERT_TRUE(Fetch("elsewhere.test", 1000));
  EXPECT_EQ(vless_->Accepted(), 1u);
  // blocked.test resolves to loopback like the others, so the failure comes from the first rule
  // and not from name resolution.
  EXPECT_FALSE(Fetch("blocked.test", 1000));
  // An address rule with a port condition: loopback below 1024 is blocked.
  Sock s = SocksConnect(socks_, "127.0.0.1", 80);
  // The SOCKS handshake succeeds even for a blocked target. The block shows afterwards, as a
  // stream that ends without a byte.
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(s.ReadAll(), "");
  EXPECT_EQ(vless_->Accepted(), 1u);
  // Of all the requests above, just the first went direct, so its 1000 bytes are the whole count.
  EXPECT_EQ(Counter("outbound>>>direct>>>traffic>>>downlink"), 1000);
  EXPECT_TRUE(log_->Contains("accepted tcp:blocked.test:"));
  EXPECT_TRUE(log_->Contains("[local-socks-proxy -> block]"));
  EXPECT_TRUE(log_->Contains("tunneling request to tcp:elsewhere.test:"));
}

// Datagrams of every size from 1 to 1,400 bytes come back whole and in their own
// datagrams, direct and through the VLESS server, each way chosen by the field rules.
TEST_F(Core, UdpDatagramsGoDirectAndThroughVlessByteExact) {
  testing::UdpEcho direct, proxied;
  // The two echo servers differ only in port: the first rule sends one of them direct and the
  // other falls through to the proxy rule.
  Start(document(vless_->Port(), json::array({rule({{"network", "udp"}, {"port", std::to_string(direct.Port())}}, "direct"),
                                              rule({{"network", "tcp,udp"}}, "proxy")})));
  testing::SocksUdp u(socks_);
  ASSERT_TRUE(u.Ok()) << u.Code();
  const std::string directFrom = "127.0.0.1:" + std::to_string(direct.Port());
  const std::string proxiedFrom = "127.0.0.1:" + std::to_string(proxied.Port());
  // Odd sizes go direct and even ones through VLESS, which makes 700 each and interleaves the two
  // destinations on one association. Waiting for each reply before the next send means that a
  // lost, merged or split datagram is caught at its own size.
  for (size_t n = 1; n <= 1400; ++n) {
    const bool viaVless = n % 2 == 0;
    // The length alone differs in each round, so a late reply to an earlier datagram cannot pass
    // for the current one.
    const std::string payload = Pattern(n, n);
    ASSERT_TRUE(u.Send("127.0.0.1", viaVless ? proxied.Port() : direct.Port(), payload));
    auto [back, from] = u.Receive();
    // The sender's address is compared as well, so a reply labelled with the other destination
    // fails even if its bytes are right.
    ASSERT_EQ(from, viaVless ? proxiedFrom : directFrom) << "datagram of " << n << " bytes";
    ASSERT_EQ(back, payload) << "datagram of " << n << " bytes";
  }
  EXPECT_EQ(direct.Received(), 700u);
  EXPECT_EQ(proxied.Received(), 700u);
  EXPECT_EQ(vless_->Accepted(), 1u) << "one destination, one VLESS stream";
  EXPECT_TRUE(log_->Contains("taking detour [direct] for [udp:127.0.0.1:" + std::to_string(direct.Port()) + "]"));
  EXPECT_TRUE(log_->Contains("tunneling request to udp:127.0.0.1:" + std::to_string(proxied.Port())));
  // The association ends with its control connection, and a new one works.
  u.Control().Close();
  testing::SocksUdp again(socks_);
  ASSERT_TRUE(again.Ok());
  ASSERT_TRUE(again.Send("127.0.0.1", direct.Port(), "x"));
  EXPECT_EQ(again.Receive().first, "x");
}

// A destination whose outbound ends at once (the block rule) drops its datagrams; the
// association goes on carrying the others, the blocked one again included.
TEST_F(Core, UdpDatagramsToABlockedDestinationEndTheirCarrierOnly) {
  testing::UdpEcho echo, blocked;
  Start(document(vless_->Port(), json::array({rule({{"network", "udp"}, {"port", std::to_string(blocked.Port())}}, "block"),
                                              rule({{"network", "tcp,udp"}}, "direct")})));
  testing::SocksUdp u(socks_);
  ASSERT_TRUE(u.Ok()) << u.Code();
  for (int round = 0; round < 3; ++round) {
    // The blocked datagram is sent first in each round, so if its outbound's end took the
    // association down, the echo that follows would be lost. The round number in the payload keeps
    // an old echo from matching.
    ASSERT_TRUE(u.Send("127.0.0.1", blocked.Port(), "dropped"));
    const std::string payload = "carried " + std::to_string(round);
    ASSERT_TRUE(u.Send("127.0.0.1", echo.Port(), payload));
    EXPECT_EQ(u.Receive().first, payload);
  }
  EXPECT_EQ(blocked.Received(), 0u);
  EXPECT_EQ(echo.Received(), 3u);
}

TEST_F(Core, UdpAssociateIsRefusedWhereTheInboundSaysNoUdp) {
  json doc = document(vless_->Port(), json::array({rule({{"network", "tcp,udp"}}, "direct")}));
  // Changes the SOCKS inbound, which document() puts first.
  doc["inbounds"][0]["settings"]["udp"] = false;
  Start(doc);
  testing::SocksUdp u(socks_);
  EXPECT_FALSE(u.Ok());
  // 7 is the SOCKS5 reply for a command that is not supported.
  EXPECT_EQ(u.Code(), 7);
  EXPECT_TRUE(log_->WaitFor("UDP is not enabled on this inbound"));
  // Streams on the same inbound are carried as before.
  ASSERT_TRUE(Fetch("127.0.0.1", 100));
}

// Datagrams from another port than the association's first, and fragments, are not carried.
TEST_F(Core, UdpDatagramsFromElsewhereOrFragmentedAreDropped) {
  testing::UdpEcho echo;
  Start(document(vless_->Port(), json::array({rule({{"network", "tcp,udp"}}, "direct")})));
  testing::SocksUdp u(socks_);
  ASSERT_TRUE(u.Ok());
  ASSERT_TRUE(u.Send("127.0.0.1", echo.Port(), "first"));
  // The first datagram settles which client port the association belongs to, so it has to be
  // through before the stranger sends.
  ASSERT_EQ(u.Receive().first, "first");
  // A SOCKS5 UDP header: two reserved bytes, the fragment number (0 for a whole datagram), address
  // type 1 for IPv4, then 127.0.0.1. The length is passed explicitly because the literal begins
  // with a zero byte, where a plain conversion would stop.
  std::string header("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  // The port goes in network order, high byte first: 8080, which is 0x1f90, becomes 1f 90.
  header.push_back(static_cast<char>(echo.Port() >> 8));
  header.push_back(static_cast<char>(echo.Port() & 0xff));
  std::string fragment = header;
  // Byte 2 is the fragment number; any value but 0 marks the datagram as part of a larger one.
  fragment[2] = 1;
  fragment += "fragment";
  ASSERT_EQ(::send(u.Fd(), fragment.data(), fragment.size(), 0), static_cast<ssize_t>(fragment.size()));
  // A stranger on the same address sends to the association's relay from a port of its own.
  sockaddr_in relay{};
  socklen_t len = sizeof relay;
  // The helper's UDP socket is connected to the relay, so its peer address is where the stranger
  // has to send.
  ASSERT_EQ(::getpeername(u.Fd(), reinterpret_cast<sockaddr*>(&relay), &len), 0);
  int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string theirs = header + "stranger";
  ASSERT_EQ(::sendto(stranger, theirs.data(), theirs.size(), 0, reinterpret_cast<sockaddr*>(&relay), len),
            static_cast<ssize_t>(theirs.size()));
  ::close(stranger);
  // A good datagram follows the two bad ones. Had either been carried, its echo could arrive ahead
  // of "second", or the echo server's count would be above 2.
  ASSERT_TRUE(u.Send("127.0.0.1", echo.Port(), "second"));
  EXPECT_EQ(u.Receive().first, "second");
  EXPECT_EQ(echo.Received(), 2u) << "a fragment or the stranger's datagram was carried";
}

TEST_F(Core, SendThroughSetsTheSourceAddress) {
  Start(document(vless_->Port(), json::array({rule({{"network", "tcp"}}, "direct")}), "127.0.0.2"));
  ASSERT_TRUE(Fetch("127.0.0.1", 10));
  EXPECT_EQ(source_.LastPeer(), "127.0.0.2");
}

// The replaceable parts while running: an outbound handler swapped by tag (the way the
// service wraps "proxy" to count payload) and a router of the caller's making.
class CountingHandler final : public OutboundHandler {
 public:
  explicit CountingHandler(std::shared_ptr<OutboundHandler> inner) : inner_(std::move(inner)) {}
  const std::string& Tag() const override { return inner_->Tag(); }
  // The check for a counting writer must come before the wrapping, or it would find this handler's
  // own wrapper. The new writer passes data on to the one it replaces, so the core's counter and
  // this one both see each downlink byte. The inner dispatch is awaited because returning signals
  // that the connection has ended.
  asio::awaitable<void> Dispatch(std::shared_ptr<Session> s, Link link) override {
    sawCountingWriter = dynamic_cast<SizeCountingWriter*>(link.writer.get()) != nullptr;
    inboundTag = s->inboundTag;
    chain = s->outbounds.size();
    link.writer = std::make_shared<SizeCountingWriter>(link.writer, counter);
    co_await inner_->Dispatch(std::move(s), std::move(link));
  }
  // Shared ownership keeps the wrapped handler alive after the manager has let go of it;
  // RemoveHandler does not close it.
  std::shared_ptr<OutboundHandler> inner_;
  std::shared_ptr<Counter> counter = NewCounter();
  std::atomic<bool> sawCountingWriter{false};
  std::string inboundTag;
  size_t chain = 0;
};

TEST_F(Core, HandlerReplacedByTagTakesEffectForNewConnections) {
  Start(document(vless_->Port(), json::array({rule({{"network", "tcp"}}, "proxy")})));
  ASSERT_TRUE(Fetch("a.test", 500));
  // Fetched before the removal, while the manager can still find it by tag. Removal then has to
  // precede the add, because AddHandler fails on a taken tag.
  auto old = inst_->Outbounds().GetHandler("proxy");
  ASSERT_TRUE(old);
  ASSERT_FALSE(inst_->Outbounds().RemoveHandler("proxy"));
  auto wrap = std::make_shared<CountingHandler>(old);
  ASSERT_FALSE(inst_->Outbounds().AddHandler(wrap));
  EXPECT_TRUE(inst_->Outbounds().AddHandler(wrap));  // the tag is taken now
  ASSERT_TRUE(Fetch("a.test", 4321));
  // The wrapper saw just the second fetch, while the core's counter belongs to the tag, which the
  // wrapper keeps, and so holds 500 + 4321 = 4821.
  EXPECT_EQ(wrap->counter->Value(), 4321);
  EXPECT_TRUE(wrap->sawCountingWriter);
  EXPECT_EQ(wrap->inboundTag, "local-socks-proxy");
  EXPECT_EQ(wrap->chain, 1u);
  EXPECT_EQ(Counter("outbound>>>proxy>>>traffic>>>downlink"), 500 + 4321);
}

// Passes each decision to whichever router is in the slot, so swapping needs no change in the
// instance. Rule edits are refused, since the rules belong to the router inside.
class SwapRouter final : public Router {
 public:
  asio::awaitable<base::Result<Route>> PickRoute(RoutingContext& ctx) override {
    // Loaded once into a local shared pointer, which keeps that router alive across the co_await
    // even if another is stored meanwhile. An empty slot reports ErrNoRoute, and the dispatcher
    // then takes the default outbound.
    auto r = active.load();
    if (!r) co_return base::Fail(ErrNoRoute);
    co_return co_await r->PickRoute(ctx);
  }
  base::Error AddRule(const TypedMessage&, bool) override { return base::errors::New("non_destructive_update_unavailable"); }
  base::Error RemoveRule(std::string_view) override { return base::errors::New("non_destructive_update_unavailable"); }
  base::SharedSlot<Router> active;
  // Borrowed from the instance and valid while that instance lives; the test needs it to build the
  // replacement router.
  DNSClient* dns = nullptr;
};

TEST_F(Core, ARouterSwappedAtRunTimeDecidesNewConnections) {
  // Static, because the creator is registered process-wide and stays so after this test; a
  // captured local would dangle there.
  static std::shared_ptr<SwapRouter> made;
  RegisterConfigCreator("ormel.test.SwapRouter", [](InstanceContext& ctx, const TypedMessage& msg) -> base::Result<std::shared_ptr<Feature>> {
    auto cfg = ParseRouterConfig(msg.value);
    if (!cfg) return base::Fail(cfg.error());
    auto r = std::make_shared<SwapRouter>();
    // The creator runs before the DNS client exists, so building the first router waits for this
    // callback. The parsed configuration is copied into it, as msg is just a reference argument of
    // the creator. The callback runs before New returns, so the slot is filled by the time Start
    // accepts connections.
    ctx.RequireFeatures([r, c = *cfg](DNSClient& dns, OutboundManager&, Dispatcher&) -> base::Error {
      auto first = NewRouter(c, dns);
      if (!first) return first.error();
      r->active.store(*first);
      r->dns = &dns;
      return {};
    });
    made = r;
    return std::shared_ptr<Feature>(r);
  });
  auto cfg = LoadConfig(document(vless_->Port(), json::array({rule({{"network", "tcp"}}, "direct")})).dump(), {geo_});
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->app.size(), 1u);
  // Only the type name changes; the bytes are still the serialised router settings, which the
  // creator above parses.
  cfg->app[0].type = "ormel.test.SwapRouter";
  InstanceOptions o;
  o.threads = 2;
  o.logHandler = log_;
  auto i = Instance::New(*cfg, o);
  ASSERT_TRUE(i) << i.error();
  inst_ = std::move(*i);
  ASSERT_FALSE(inst_->Start());
  socks_ = inst_->InboundAddress("local-socks-proxy")->second;
  // Found although it was made under another type name, because SwapRouter inherits Router's
  // Type(), and features are looked up by that.
  ASSERT_EQ(inst_->GetRouter(), made);

  // A connection opened before the swap keeps its outbound.
  Sock before = SocksConnect(socks_, "127.0.0.1", source_.Port());
  ASSERT_TRUE(before.Ok());
  ASSERT_TRUE(before.Write(SourceServer::Request(2000)));
  // Having the whole reply proves that this connection was routed before the swap below.
  ASSERT_EQ(before.Read(2000), Pattern(2000));

  RouterConfig blockAll;
  GeoSource geo(geo_);
  blockAll.rules.push_back(*ParseRule(std::string_view(R"({"type":"field","network":"tcp","outboundTag":"block"})"), geo));
  auto next = NewRouter(blockAll, *made->dns);
  ASSERT_TRUE(next);
  made->active.store(*next);
  EXPECT_FALSE(Fetch("127.0.0.1", 100));
  before.ShutdownWrite();
  EXPECT_EQ(before.ReadAll(), "");  // ends cleanly, not cut
  // The 2000 bytes are from the connection opened before the swap; the fetch after it added
  // nothing to "direct".
  EXPECT_EQ(Counter("outbound>>>direct>>>traffic>>>downlink"), 2000);
  // Without this the static pointer would keep the router, and its borrowed DNS client pointer,
  // past the end of the instance.
  made.reset();
}

TEST_F(Core, BadClientsAreAnsweredOrClosedWithoutHarmingOthers) {
  InstanceOptions o;
  // Short enough to watch idle clients being closed within the test; the policy's default is 4000
  // ms.
  o.handshakeTimeout = std::chrono::milliseconds(300);
  Start(document(vless_->Port(), json::array({rule({{"network", "tcp"}}, "direct")})), o);

  // A long transfer runs beside the bad clients from start to end.
  Sock longRun = SocksConnect(socks_, "127.0.0.1", source_.Port());
  ASSERT_TRUE(longRun.Ok());
  ASSERT_TRUE(longRun.Write(SourceServer::Request(3000000)));
  // Only the first 1000 bytes are read now. The rest waits while the bad clients come and go, and
  // is compared at the end to show that they did not disturb it.
  std::string first = longRun.Read(1000);

  Sock notSocks = Sock::Connect(socks_);
  ASSERT_TRUE(notSocks.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(notSocks.ReadAll(), "");
  Sock noMethod = Sock::Connect(socks_);
  ASSERT_TRUE(noMethod.Write(std::string("\x05\x01\x02", 3)));  // username/password only
  // Version 5 and 0xff, the SOCKS5 answer when none of the offered methods is acceptable.
  EXPECT_EQ(noMethod.ReadAll(), std::string("\x05\xff", 2));
  Sock bind = Sock::Connect(socks_);
  // Greeting and request go out in one write, so two replies come back: 2 bytes for the method and
  // 10 for the request, 12 together. The reply code is the second byte of the second answer, index
  // 3.
  ASSERT_TRUE(bind.Write(std::string("\x05\x01\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 13)));
  std::string bindReply = bind.ReadAll();
  ASSERT_EQ(bindReply.size(), 12u);
  EXPECT_EQ(static_cast<uint8_t>(bindReply[3]), 0x07);  // BIND: command not supported
  Sock badType = Sock::Connect(socks_);
  // Address type 9 does not exist in SOCKS5, so the request ends there and the answer is 8,
  // address type not supported.
  ASSERT_TRUE(badType.Write(std::string("\x05\x01\x00\x05\x01\x00\x09", 7)));
  std::string badTypeReply = badType.ReadAll();
  ASSERT_EQ(badTypeReply.size(), 12u);
  EXPECT_EQ(static_cast<uint8_t>(badTypeReply[3]), 0x08);

  Sock huge = Sock::Connect(http_);
  std::string header = "GET http://a.test/ HTTP/1.1\r\nX-Big: " + std::string(100000, 'a');
  // The result is ignored on purpose: the inbound may answer and close before it has taken all
  // 100000 bytes, which makes the write fail.
  huge.Write(header);
  huge.ShutdownWrite();
  std::string hugeReply = huge.ReadAll();
  EXPECT_TRUE(hugeReply.starts_with("HTTP/1.1 431 ")) << hugeReply.substr(0, 40);
  Sock garbage = Sock::Connect(http_);
  ASSERT_TRUE(garbage.Write("\x16\x03\x01 hello\r\n\r\n"));
  EXPECT_TRUE(garbage.ReadAll().starts_with("HTTP/1.1 400 "));

  // Idle clients on both inbounds are closed once the handshake time is up.
  auto t0 = std::chrono::steady_clock::now();
  Sock idleSocks = Sock::Connect(socks_);
  Sock idleHTTP = Sock::Connect(http_);
  bool timedOut = false;
  // An empty read alone could also be the test socket's own timeout; timedOut tells that apart
  // from a close by the proxy.
  EXPECT_EQ(idleSocks.ReadAll(&timedOut), "");
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(idleHTTP.ReadAll(&timedOut), "");
  EXPECT_FALSE(timedOut);
  // The bound of 3 seconds lies below the default handshake time of 4, so it also shows that the
  // override was used.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  std::string rest = longRun.Read(3000000 - first.size());
  EXPECT_EQ(first + rest, Pattern(3000000));
  EXPECT_TRUE(log_->Contains("rejected"));
}

TEST_F(Core, ManyConnectionsAtOnce) {
  Start(document(vless_->Port(), json::array({rule({{"domain", {"domain:direct.test"}}}, "direct"),
                                              rule({{"network", "tcp"}}, "proxy")})));
  // 8 threads times 25 connections makes 200. Each thread opens all of its own before reading any,
  // so they are open together instead of one after another.
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<Sock> open;
      for (int i = 0; i < kEach; ++i) {
        Sock s = SocksConnect(socks_, (i + t) % 2 ? "x.direct.test" : "y.test", source_.Port());
        if (s.Ok() && s.Write(SourceServer::Request(16384 + i))) open.push_back(std::move(s));
      }
      for (size_t i = 0; i < open.size(); ++i) {
        open[i].ShutdownWrite();
        // The expected size relies on the position in open being equal to the loop's i. A failed
        // connect shifts the ones after it, so they miscompare too; the total is below 200 in
        // either case.
        if (open[i].ReadAll() == Pattern(16384 + i)) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

TEST_F(Core, APortInUseFailsTheStartAndFreesTheOthers) {
  Start(document(vless_->Port(), json::array({rule({{"network", "tcp"}}, "direct")})));
  json second = document(vless_->Port(), json::array({rule({{"network", "tcp"}}, "direct")}));
  second["inbounds"][0]["port"] = 0;
  second["inbounds"][1]["port"] = socks_;  // taken by the first instance
  auto cfg = LoadConfig(second.dump(), {geo_});
  ASSERT_TRUE(cfg);
  InstanceOptions o;
  o.logHandler = log_;
  auto other = Instance::New(*cfg, o);
  ASSERT_TRUE(other);
  base::Error e = (*other)->Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("address already in use"), std::string::npos) << e;
  // The SOCKS inbound had a free port of its own, so the missing address shows that it was
  // released when the HTTP inbound failed to bind.
  EXPECT_FALSE((*other)->InboundAddress("local-socks-proxy"));
  EXPECT_FALSE((*other)->Close());
  // The first instance is untouched.
  EXPECT_TRUE(Fetch("127.0.0.1", 100));
}

TEST_F(Core, VlessFailuresAreLoggedInTheCoreWords) {
  // Nothing listens on the port of a closed server.
  uint16_t dead;
  {
    // The acceptor takes a free port and gives it up at the end of this scope, which leaves a port
    // number where connecting is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead = a.local_endpoint().port();
  }
  Start(document(dead, json::array({rule({{"network", "tcp"}}, "proxy")})));
  EXPECT_FALSE(Fetch("a.test", 10));
  EXPECT_TRUE(log_->WaitFor("failed to find an available destination"));
  EXPECT_TRUE(log_->Contains("connection refused"));
  EXPECT_TRUE(log_->Contains("dialing TCP to tcp:127.0.0.1:"));
}

TEST_F(Core, TheVlessServerRefusesStallsAndDrops) {
  Start(document(vless_->Port(), json::array({rule({{"network", "tcp"}}, "proxy")})));
  ASSERT_TRUE(Fetch("a.test", 100));
  vless_->SetMode(tools::VlessMode::kRefuse);
  EXPECT_FALSE(Fetch("a.test", 100));
  EXPECT_TRUE(log_->WaitFor("failed to decode response header"));
  EXPECT_EQ(vless_->Rejected(), 1u);

  vless_->SetMode(tools::VlessMode::kDrop, 50000);
  Sock d = SocksConnect(socks_, "a.test", source_.Port());
  ASSERT_TRUE(d.Write(SourceServer::Request(200000)));
  // The server cuts the stream after 50000 of the 200000 bytes, and the client must still receive
  // every byte sent before the cut.
  EXPECT_EQ(d.ReadAll(), Pattern(50000));

  // A live connection stalls when told and moves again afterwards.
  vless_->SetMode(tools::VlessMode::kNormal);
  Sock s = SocksConnect(socks_, "a.test", source_.Port());
  ASSERT_TRUE(s.Write(SourceServer::Request(10)));
  ASSERT_EQ(s.Read(10), Pattern(10));
  vless_->SetMode(tools::VlessMode::kStall);
  Sock stalled = SocksConnect(socks_, "a.test", source_.Port(), nullptr);
  ASSERT_TRUE(stalled.Ok());
  ASSERT_TRUE(stalled.Write(SourceServer::Request(10)));
  struct timeval tv{0, 300000};
  ::setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool timedOut = false;
  // Nothing arrives within the 300 ms receive limit, and timedOut being true shows that the
  // connection is still open. The later read on the same socket then proves that the stalled reply
  // was held back and not lost.
  EXPECT_EQ(stalled.ReadAll(&timedOut), "");
  EXPECT_TRUE(timedOut);
  vless_->SetMode(tools::VlessMode::kNormal);
  tv = {5, 0};
  ::setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(stalled.Read(10), Pattern(10));

  vless_->DropAll();
  EXPECT_EQ(s.ReadAll(), "");
  // The command parser takes a number as the argument and reports a word in its place as a
  // failure.
  EXPECT_TRUE(tools::ApplyVlessCommand(*vless_, "drop 10"));
  EXPECT_FALSE(tools::ApplyVlessCommand(*vless_, "drop ten"));
}

// A refusing server's close reaches the relay either through the uplink's write or through the
// downlink's read, in whichever order the loop sees them; both must read as the header failure.
TEST(VlessRelay, TheServersCloseBeforeTheResponseHeaderIsAHeaderFailure) {
  using asio::ip::tcp;
  struct Case {
    const char* name;
    bool uplinkFirst;
    const char* want;
  };
  // The two cases force the orders that a live server would produce by chance, so each wording is
  // checked on every run.
  for (const Case& c : {Case{"the uplink's write", true, "failed to decode response header > broken pipe"},
                        Case{"the downlink's read", false, "failed to decode response header > EOF"}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto pair = [&](tcp::socket& near, tcp::socket& far) {
      // Connecting before accepting works on one thread because the listening socket queues the
      // connection.
      near.connect(acc.local_endpoint());
      acc.accept(far);
    };
    tcp::socket client(io), accepted(io), remote(io), server(io);
    pair(client, accepted);
    pair(remote, server);
    if (c.uplinkFirst) {
      // The write side closed under the relay: its write fails while nothing has come to read.
      remote.shutdown(tcp::socket::shutdown_send);
      asio::write(client, asio::buffer(std::string("request")));
    } else {
      // The client sends nothing in this case, so the relay has no write to fail on and the read
      // alone sees the end.
      server.shutdown(tcp::socket::shutdown_send);
    }
    auto stream = std::make_shared<detail::SocketStream>(std::move(accepted));
    detail::Timeouts t;
    detail::HeaderParser parse = [](std::string_view d) { return DecodeVlessResponse(d); };
    base::Error got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Link link{stream, stream};
          got = co_await detail::Relay(link, remote, t, parse);
        },
        asio::detached);
    // Runs the relay on this thread, which makes the captured references valid for its whole life.
    // Should the relay hang, the 10 seconds run out, got stays empty and the assertion below
    // fails.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Message(), c.want);
  }
}

TEST_F(Core, WrongUserIsRefusedByTheServer) {
  json doc = document(vless_->Port(), json::array({rule({{"network", "tcp"}}, "proxy")}));
  // A well-formed id, so LoadConfig accepts it; the refusal comes from the server, whose user list
  // does not hold it.
  doc["outbounds"][0] = vlessOutbound(vless_->Port(), "00000000-0000-0000-0000-000000000001");
  Start(doc);
  EXPECT_FALSE(Fetch("a.test", 100));
  EXPECT_EQ(vless_->Accepted(), 0u);
  EXPECT_EQ(vless_->Rejected(), 1u);
}

TEST(CoreVersion, IsThreeNumbers) { EXPECT_EQ(VersionString(), "25.12.8"); }

}  // namespace
}  // namespace ormel::proxycore
