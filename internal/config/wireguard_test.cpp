/*
 * Pins how a WireGuard server record becomes a tunnel record, which error each bad input gives,
 * and how the result reads as log text and as JSON. The helpers build a server from separate
 * fields or from wg-quick text, and a test then changes one thing, so that the expected result can
 * be traced to that change. Error texts are mostly compared whole, so rewording a message in the
 * builder, the parser or the validator means changing it here too. Two tests take their servers
 * from stored records through loadServer instead, and one compares the encoded result with golden
 * files.
 */
#include "internal/config/wireguard.h"

#include <functional>

#include <gtest/gtest.h>

#include "internal/config/testing/golden.h"

namespace ormel::config {
namespace {

// Each key is 44 characters long, 43 plus one "=", which is what 32 bytes give in padded Base64.
// The substr cuts in the tests below count on that length.
constexpr const char* kPrivateKey = "JTE5CxOuZ7E4lRPqlxG/fsNh9/WDHEuqNYkZItthq0e=";
constexpr const char* kPublicKey = "SlVga3aBjJeirbjDztnk7/oFEBsmMTxHUl1oc36JlJ8=";
constexpr const char* kPresharedKey = "b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=";

using testing::loadServer;

// The record of a server into out (empty on error), and the error.
base::Error fromServer(const api::ServerInfo& server, WireGuardTunnelConfig& out) {
  // value_or copies from r, so the error can still be read afterwards. A failure overwrites out as
  // well, so a test that reuses one record cannot pass on what an earlier call left in it.
  auto r = WireGuardFromServerInfo(server);
  out = r.value_or(WireGuardTunnelConfig{});
  return r ? base::Error() : r.error();
}

// A WireGuard server whose settings are separate fields.
api::ServerInfo fieldsServer(std::function<void(api::WireGuardConfig&)> mutate = {}) {
  // Sets just enough to be accepted: both keys and a bare address. Endpoint, MTU and allowed
  // prefixes stay unset so that their defaults are exercised. The mutation runs after these values
  // and so can replace any WireGuard field; host, port and protocol are changed on the returned
  // server.
  api::ServerInfo s;
  s.Protocol = "wireguard";
  s.Host = "wg.nodes.example";
  s.Port = 51820;
  api::WireGuardConfig wg;
  wg.PrivateKey = kPrivateKey;
  wg.PublicKey = kPublicKey;
  wg.Address = "10.7.0.2";
  if (mutate) mutate(wg);
  s.WireGuard = wg;
  return s;
}

// Fills nothing but the text, so the separate fields are incomplete and the builder has to turn to
// wg-quick.
api::ServerInfo wgQuickServer(const std::string& text) {
  api::ServerInfo s;
  s.Protocol = "wireguard";
  s.Host = "wg.nodes.example";
  s.Port = 51820;
  s.WireGuard = api::WireGuardConfig{.WGQuick = text};
  return s;
}

// The interface extra gets its line end here, while the peer extra has to bring its own. An empty
// interface extra leaves a blank line, which the parser must skip. The peer has no AllowedIPs and
// no Endpoint unless peerExtra adds them, so this text alone parses but does not validate.
std::string wgQuick(const std::string& interfaceExtra, const std::string& peerExtra) {
  return std::string("[Interface]\nPrivateKey = ") + kPrivateKey + "\nAddress = 10.7.0.2/32\n" + interfaceExtra +
         "\n[Peer]\nPublicKey = " + kPublicKey + "\n" + peerExtra;
}

// Works for both prefixes and addresses, as it needs only String() on the items; comparing text
// also shows the readable form when a test fails.
std::vector<std::string> texts(const auto& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.String());
  return out;
}

TEST(WireGuardGolden, FromFieldsAndFromWGQuick) {
  // Both sources are compared in the encoded form, so a change to what travels to the service
  // shows up here even when the record in memory still looks right.
  for (const auto& [record, golden] : {std::pair{"server_wireguard.json", "wireguard_fields.json"},
                                       std::pair{"server_wireguard_wgquick.json", "wireguard_wgquick.json"}}) {
    SCOPED_TRACE(record);
    WireGuardTunnelConfig c;
    base::Error err = fromServer(loadServer(record), c);
    ASSERT_FALSE(err) << err.Message();
    testing::expectGolden<base::OrderedJson>(golden, EncodeWireGuardConfig(c));
  }
}

TEST(WireGuard, AddressesAndAllowedIPs) {
  WireGuardTunnelConfig c;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the record
  // was built.
  ASSERT_FALSE(fromServer(fieldsServer(), c));
  // Nothing beyond the minimum is set: the bare IPv4 address gets the full length of 32 bits, and
  // missing allowed addresses become the default route of both families.
  EXPECT_EQ(texts(c.Addresses), std::vector<std::string>{"10.7.0.2/32"});
  EXPECT_EQ(texts(c.Peer.AllowedIPs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_TRUE(c.FullTunnel());
  EXPECT_EQ(c.MTU, 1280);
  EXPECT_EQ(c.Peer.Endpoint, "wg.nodes.example:51820");

  ASSERT_FALSE(fromServer(fieldsServer([](auto& wg) { wg.AddressCIDR = " 10.7.0.2/24 "; }), c));
  EXPECT_EQ(texts(c.Addresses), std::vector<std::string>{"10.7.0.2/24"});  // host bits kept

  // The zone "%eth0" is dropped when the bare address becomes a prefix, and the length follows the
  // family: 128 for IPv6, 32 for IPv4.
  ASSERT_FALSE(fromServer(fieldsServer([](auto& wg) { wg.Address = "fe80::2%eth0, 10.7.0.3"; }), c));
  EXPECT_EQ(texts(c.Addresses), (std::vector<std::string>{"fe80::2/128", "10.7.0.3/32"}));

  ASSERT_FALSE(fromServer(fieldsServer([](auto& wg) { wg.AllowedIPs = "10.0.0.0/8"; }), c));
  EXPECT_FALSE(c.FullTunnel());
  ASSERT_FALSE(fromServer(fieldsServer([](auto& wg) { wg.AllowedIPs = "::/0"; }), c));
  EXPECT_FALSE(c.FullTunnel());
  ASSERT_FALSE(fromServer(fieldsServer([](auto& wg) { wg.AllowedIPs = "::ffff:0.0.0.0/96"; }), c));
  EXPECT_FALSE(c.FullTunnel());
}

TEST(WireGuard, EndpointFromTheServerRecord) {
  WireGuardTunnelConfig c;
  api::ServerInfo s = fieldsServer();
  // The host is trimmed first, then bracketed because it contains colons; without brackets the
  // port could not be told from the last group of the address.
  s.Host = " 2001:db8::7 ";
  ASSERT_FALSE(fromServer(s, c));
  EXPECT_EQ(c.Peer.Endpoint, "[2001:db8::7]:51820");

  // The empty host would fail if it were needed, so success shows that an endpoint in the record
  // makes host and port irrelevant.
  s = fieldsServer([](auto& wg) { wg.Endpoint = " peer.example:4500 "; });
  s.Host = "";
  ASSERT_FALSE(fromServer(s, c));
  EXPECT_EQ(c.Peer.Endpoint, "peer.example:4500");  // the record's own endpoint wins

  // A blank host and a port outside 1 to 65535 all count as having no endpoint. That differs from
  // an endpoint written out with a bad port, which gets the range error in BadRecords.
  for (auto mutate : std::vector<std::function<void(api::ServerInfo&)>>{
           [](auto& x) { x.Host = " "; }, [](auto& x) { x.Port = 0; }, [](auto& x) { x.Port = 65536; }}) {
    api::ServerInfo x = fieldsServer();
    mutate(x);
    base::Error err = fromServer(x, c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "wireguard endpoint is required");
  }
}

// Bad records: their error texts, and no record.
TEST(WireGuard, BadRecords) {
  struct Case {
    const char* name;
    api::ServerInfo server;
    const char* err;
  };
  // The WireGuard settings stay filled in and valid, so only the protocol name can cause the
  // refusal.
  api::ServerInfo vless = fieldsServer();
  vless.Protocol = "vless";
  api::ServerInfo missing = fieldsServer();
  missing.WireGuard.reset();
  // Blank keys or a missing address in the fields read as "not provisioned", while wg-quick text
  // without an address gets as far as validation and its own message. A list of nothing but commas
  // is an error: falling back to the default there would route everything although the record did
  // ask for something. "c2VjcmV0" is well-formed Base64, but its 8 characters hold only 6 bytes.
  const Case cases[] = {
      {"vless", vless, "unsupported protocol: vless"},
      {"missing", missing, "wireguard config is missing"},
      {"not provisioned", fieldsServer([](auto& wg) { wg.PublicKey = " "; }), "wireguard config is not provisioned"},
      {"bad cidr", fieldsServer([](auto& wg) { wg.AddressCIDR = "10.7.0.2/33"; }),
       "wireguard address: netip.ParsePrefix(\"10.7.0.2/33\"): prefix length out of range"},
      {"bad address", fieldsServer([](auto& wg) { wg.Address = "10.7.0"; }),
       "wireguard address: ParseAddr(\"10.7.0\"): IPv4 address too short"},
      {"bad dns", fieldsServer([](auto& wg) { wg.DNS = "10.7.0.1, dns.example"; }),
       "wireguard dns: ParseAddr(\"dns.example\"): unexpected character (at \"dns.example\")"},
      {"bare allowed ip", fieldsServer([](auto& wg) { wg.AllowedIPs = "10.0.0.0/8, 10.1.2.3"; }),
       "wireguard allowed_ips: \"10.1.2.3\" is not a prefix"},
      {"only commas", fieldsServer([](auto& wg) { wg.AllowedIPs = " , ,"; }), "wireguard allowed_ips: empty"},
      {"bad wg-quick", wgQuickServer("[Interface]\nPrivateKey\n"), "wg-quick: malformed line"},
      {"no address anywhere", fieldsServer([](auto& wg) { wg.Address = ""; }), "wireguard config is not provisioned"},
      {"wg-quick without address",
       wgQuickServer(std::string("[Interface]\nPrivateKey = ") + kPrivateKey + "\n[Peer]\nPublicKey = " + kPublicKey +
                     "\nAllowedIPs = 0.0.0.0/0\n"),
       "wireguard address is required"},
      {"bad private key", fieldsServer([](auto& wg) { wg.PrivateKey = "c2VjcmV0"; }),
       "wireguard private key: must be 32-byte base64"},
      {"bad public key", fieldsServer([](auto& wg) { wg.PublicKey = std::string(kPublicKey).substr(1); }),
       "wireguard public key: must be 32-byte base64"},
      {"bad endpoint port", fieldsServer([](auto& wg) { wg.Endpoint = "wg.example:0"; }),
       "wireguard endpoint port out of range"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Called directly, not through fromServer, which would replace a failure with an empty record
    // and hide whether one was returned.
    auto r = WireGuardFromServerInfo(tc.server);
    ASSERT_FALSE(r.has_value()) << "a record was built";
    EXPECT_EQ(r.error().Message(), tc.err);
  }
  // The parser's error stays reachable under the wrapping text.
  auto r = wireGuardFromFields(api::WireGuardConfig{.Address = "x"});
  // The keys are empty too, yet the address error comes back: the fields are parsed before the
  // finished record is validated.
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().Unwrap().size(), 1u);
  EXPECT_EQ(r.error().Unwrap()[0].Message(), "ParseAddr(\"x\"): unable to parse IP");
}

TEST(WireGuard, ValidateInOrder) {
  // Each case changes a copy of one valid record, then calls Validate on it, so no parsing stands
  // between the change and the check.
  struct Case {
    const char* name;
    std::function<void(WireGuardTunnelConfig&)> mutate;
    const char* err;  // "" when valid
  };
  // The number cases sit on the edges: MTU 575 fails and 576 passes, and 65536 is one more than 16
  // bits can hold. An IPv6 endpoint without brackets fails as "must be host:port", since host and
  // port cannot be separated. An empty, named or zero port has been separated already and so gets
  // the range error.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"private key missing", [](auto& c) { c.PrivateKey = " "; }, "wireguard private key: missing"},
      {"private key unpadded", [](auto& c) { c.PrivateKey = std::string(kPrivateKey).substr(0, 43); },
       "wireguard private key: must be 32-byte base64"},
      {"public key missing", [](auto& c) { c.Peer.PublicKey = ""; }, "wireguard public key: missing"},
      {"public key 16 bytes", [](auto& c) { c.Peer.PublicKey = "AAAAAAAAAAAAAAAAAAAAAA=="; },
       "wireguard public key: must be 32-byte base64"},
      {"preshared key bad", [](auto& c) { c.Peer.PresharedKey = "not base64"; },
       "wireguard preshared key: must be 32-byte base64"},
      {"preshared key given", [](auto& c) { c.Peer.PresharedKey = kPresharedKey; }, ""},
      {"no address", [](auto& c) { c.Addresses.clear(); }, "wireguard address is required"},
      {"no allowed", [](auto& c) { c.Peer.AllowedIPs.clear(); }, "wireguard allowed_ips is required"},
      {"mtu 575", [](auto& c) { c.MTU = 575; }, "wireguard mtu out of range: 575"},
      {"mtu 576", [](auto& c) { c.MTU = 576; }, ""},
      {"mtu 65536", [](auto& c) { c.MTU = 65536; }, "wireguard mtu out of range: 65536"},
      {"keepalive -1", [](auto& c) { c.Peer.PersistentKeepalive = -1; }, "wireguard keepalive out of range: -1"},
      {"keepalive 65536", [](auto& c) { c.Peer.PersistentKeepalive = 65536; },
       "wireguard keepalive out of range: 65536"},
      {"endpoint without port", [](auto& c) { c.Peer.Endpoint = "wg.example"; },
       "wireguard endpoint must be host:port"},
      {"endpoint blank host", [](auto& c) { c.Peer.Endpoint = " :51820"; }, "wireguard endpoint must be host:port"},
      {"endpoint bare ipv6", [](auto& c) { c.Peer.Endpoint = "2001:db8::1:51820"; },
       "wireguard endpoint must be host:port"},
      {"endpoint ipv6", [](auto& c) { c.Peer.Endpoint = "[2001:db8::1]:51820"; }, ""},
      {"port 0", [](auto& c) { c.Peer.Endpoint = "wg.example:0"; }, "wireguard endpoint port out of range"},
      {"port 65536", [](auto& c) { c.Peer.Endpoint = "wg.example:65536"; }, "wireguard endpoint port out of range"},
      {"port name", [](auto& c) { c.Peer.Endpoint = "wg.example:wg"; }, "wireguard endpoint port out of range"},
      {"port empty", [](auto& c) { c.Peer.Endpoint = "wg.example:"; }, "wireguard endpoint port out of range"},
      {"first failure wins",
       [](auto& c) {
         // Two faults at once: the keys are checked before the MTU, so only the key is reported.
         c.PrivateKey = "";
         c.MTU = 1;
       },
       "wireguard private key: missing"},
  };
  WireGuardTunnelConfig good;
  // The starting record comes from the real builder and must be valid, otherwise the cases below
  // would fail for reasons of their own.
  ASSERT_FALSE(fromServer(fieldsServer(), good));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WireGuardTunnelConfig c = good;
    tc.mutate(c);
    base::Error err = c.Validate();
    if (std::string(tc.err).empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), tc.err);
    }
  }
}

TEST(WireGuard, KeysAreStrictBase64Of32Bytes) {
  struct Case {
    std::string key;
    bool optional;
    const char* err;
  };
  const std::string k = kPublicKey;
  // 43 Base64 characters carry 258 bits and a key needs 256, so the last two bits must be zero.
  // The key ends in "8", value 60 or 111100, which fits; "9" is 61 or 111101 and sets an unused
  // bit, so it is refused although a lenient decoder would give the same 32 bytes. Space is
  // trimmed at the ends only. The last case keeps the length of 44 but puts the padding before the
  // end.
  const Case cases[] = {
      {k, false, ""},
      {"  " + k + "\t", false, ""},
      {"", false, "missing"},
      {"", true, ""},
      {" ", true, ""},
      {k.substr(0, 43), false, "must be 32-byte base64"},             // no padding
      {k.substr(0, 42) + "9=", false, "must be 32-byte base64"},      // unused bits set
      {k.substr(0, 20) + "\n" + k.substr(20), false, "must be 32-byte base64"},  // line break inside
      {"SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8=", false, "must be 32-byte base64"},  // URL alphabet
      {k + "AAAA", false, "must be 32-byte base64"},
      {"====", false, "must be 32-byte base64"},
      {k.substr(0, 40) + "=AAA", false, "must be 32-byte base64"},
  };
  for (const Case& tc : cases) {
    // The text is bare here; the "wireguard public key:" part seen in ValidateInOrder is added by
    // the caller, which knows which key it is checking.
    base::Error err = validateWireGuardKey(tc.key, tc.optional);
    if (std::string(tc.err).empty()) {
      EXPECT_FALSE(err) << tc.key << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << tc.key;
      EXPECT_EQ(err.Message(), tc.err) << tc.key;
    }
  }
}

TEST(WireGuard, WGQuickText) {
  auto c = ParseWGQuick(wgQuick("MTU = 9000\nDNS = 10.7.0.1, fd00::1\nAddress = fd00::2",
                                "Endpoint = wg.example:51820 # the Frankfurt node\nAllowedIPs = 10.0.0.0/8\n"
                                "AllowedIPs = fd00::/8\nPersistentKeepalive = OFF\nPresharedKey = " +
                                    std::string(kPresharedKey) + "\nUnknownKey = 1\n"));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->MTU, 9000);
  EXPECT_EQ(c->Peer.Endpoint, "wg.example:51820");  // comment cut before use
  EXPECT_EQ(texts(c->Addresses), (std::vector<std::string>{"10.7.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(texts(c->DNS), (std::vector<std::string>{"10.7.0.1", "fd00::1"}));
  EXPECT_EQ(texts(c->Peer.AllowedIPs), (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  EXPECT_EQ(c->Peer.PersistentKeepalive, 0);
  EXPECT_EQ(c->Peer.PresharedKey, kPresharedKey);
  EXPECT_FALSE(c->Validate());

  // Section and key names in any letter case, CR LF line ends, and no MTU gives 1280.
  c = ParseWGQuick(std::string("[ INTERFACE ]\r\nprivatekey=") + kPrivateKey + "\r\n[PEER]\r\nPersistentKeepAlive=25\r\n");
  // This text has no address and no public key, and parsing does not ask for them; that is left to
  // Validate.
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->MTU, 1280);
  EXPECT_EQ(c->PrivateKey, kPrivateKey);
  EXPECT_EQ(c->Peer.PersistentKeepalive, 25);

  // A number outside the range still parses, and the value is kept, not replaced by the default,
  // so that Validate can report it.
  auto small = ParseWGQuick(wgQuick("MTU = 500", "AllowedIPs = 0.0.0.0/0\nEndpoint = wg.example:1\n"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->Validate().Message(), "wireguard mtu out of range: 500");
}

TEST(WireGuard, BadWGQuickText) {
  struct Case {
    const char* name;
    std::string text;
    const char* err;
  };
  // wgQuick already has a peer section, so one more makes two. A key in an unknown section is an
  // error, unlike an unknown key in a known one. A bare address is accepted for Address but not
  // for AllowedIPs. The long line is a comment of 65,538 bytes, so the limit applies even to text
  // that would be thrown away. The messages name the key in lower case and do not repeat the
  // offending value.
  const Case cases[] = {
      {"two peers", wgQuick("", "[Peer]\nPublicKey = x\n"), "wg-quick: more than one peer"},
      {"no peer", "[Interface]\nPrivateKey = x\n", "wg-quick: exactly one peer is required"},
      {"empty", "", "wg-quick: exactly one peer is required"},
      {"key before interface", "PrivateKey = x\n[Interface]\n[Peer]\n", "wg-quick: key outside section"},
      {"key in other section", "[Interface]\n[Extra]\nKey = v\n[Peer]\n", "wg-quick: key outside section"},
      {"malformed", "[Interface]\nAddress 10.0.0.1\n[Peer]\n", "wg-quick: malformed line"},
      {"keepalive word", wgQuick("", "PersistentKeepalive = often\n"), "wg-quick: invalid persistentkeepalive"},
      {"mtu word", wgQuick("MTU = big", ""), "wg-quick: invalid mtu"},
      {"bad address", wgQuick("ADDRESS = 10.0.0.300/32", ""), "wg-quick: invalid address"},
      {"bad dns", wgQuick("DNS = resolver.example", ""), "wg-quick: invalid dns"},
      {"bare allowed ip", wgQuick("", "AllowedIPs = 10.0.0.1\n"), "wg-quick: invalid allowedips"},
      {"long line", "[Interface]\n# " + std::string(65536, 'x') + "\n[Peer]\n", "wg-quick: line too long"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ParseWGQuick(tc.text);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), tc.err);
  }
  // A line of exactly 65,536 bytes is still read.
  std::string longest = "# " + std::string(65534, 'x');
  // Two bytes of "# " and 65,534 of filler make 65,536, with the line end coming on top.
  EXPECT_TRUE(ParseWGQuick(wgQuick("", "") + longest + "\n").has_value());

  // Without AllowedIPs the text parses, and the record fails validation: no record at all.
  auto parsed = ParseWGQuick(wgQuick("", ""));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->Peer.AllowedIPs.empty());
  // The separate fields would default to both default routes here; wg-quick text gets no such
  // default. The endpoint is filled from the server's host and port, so the allowed prefixes are
  // what is missing.
  auto r = WireGuardFromServerInfo(wgQuickServer(wgQuick("", "")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "wireguard allowed_ips is required");
}

TEST(WireGuard, FieldsWinOverWGQuickAndDefaults) {
  WireGuardTunnelConfig c;
  // "garbage" is not valid wg-quick text, so success means that the record came from the fields
  // alone. The negative MTU is replaced by the default instead of being refused.
  ASSERT_FALSE(fromServer(fieldsServer([](auto& wg) {
                                         wg.WGQuick = "garbage";
                                         wg.MTU = -3;
                                         wg.PersistentKeepalive = 15;
                                       }),
                                       c));
  EXPECT_EQ(c.MTU, 1280);
  EXPECT_EQ(c.Peer.PersistentKeepalive, 15);
  // A WireGuard server with only wg-quick text is built from it.
  api::ServerInfo s = wgQuickServer(wgQuick("", "AllowedIPs = 0.0.0.0/0\n"));
  // The stray address must not be mixed in: the record comes from one source or the other, and the
  // result below holds only the address from the text.
  s.WireGuard->Address = "10.9.9.9";  // fields are incomplete without keys
  ASSERT_FALSE(fromServer(s, c));
  EXPECT_EQ(texts(c.Addresses), std::vector<std::string>{"10.7.0.2/32"});
}

TEST(WireGuard, TextFormNeverShowsKeys) {
  WireGuardTunnelConfig c;
  ASSERT_FALSE(fromServer(loadServer("server_wireguard.json"), c));
  // The whole line is compared, so a new field in String() has to be added here on purpose. The
  // preshared key is not mentioned at all, not even as redacted.
  EXPECT_EQ(c.String(),
            "WireGuardTunnelConfig{endpoint=[2001:db8:100::7]:51820 addresses=[10.66.0.9/32 fd66::9/128] "
            "dns=[10.66.0.1 2001:db8:66::1] mtu=1420 allowed=[0.0.0.0/0 ::/0] keepalive=25 private_key=<redacted>}");
  // Formatting through fmt must go by way of String(), or a log call could print the record in a
  // form that is not redacted.
  EXPECT_EQ(fmt::format("{}", c), c.String());
  EXPECT_EQ(c.String().find(kPrivateKey), std::string::npos);
  EXPECT_EQ(c.String().find(kPresharedKey), std::string::npos);
  // The redacted mark appears for an empty key too, so the line does not tell whether a key is
  // set.
  EXPECT_EQ(WireGuardTunnelConfig{}.String(),
            "WireGuardTunnelConfig{endpoint= addresses=[] dns=[] mtu=0 allowed=[] keepalive=0 private_key=<redacted>}");
}

TEST(WireGuard, JSONRoundTrip) {
  WireGuardTunnelConfig c;
  ASSERT_FALSE(fromServer(loadServer("server_wireguard.json"), c));
  std::string text = EncodeWireGuardConfig(c);
  auto decoded = base::DecodeAs<WireGuardTunnelConfig>(base::Parse(text).value());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  // Equality covers every member of the record and its peer, so a value set in the stored record
  // but lost in encoding or decoding fails here.
  EXPECT_EQ(*decoded, c);
  EXPECT_FALSE(decoded->Validate());

  // Empty lists and zero numbers are left out, except the addresses and allowed prefixes.
  WireGuardTunnelConfig bare;
  // An empty preshared key is left out, while the private key, public key and endpoint stay as
  // empty strings.
  EXPECT_EQ(EncodeWireGuardConfig(bare),
            R"({"private_key":"","addresses":[],"peer":{"public_key":"","endpoint":"","allowed_ips":[]}})");

  // Decoding is stricter than building: a bare address is not widened to /32 here, because the
  // encoder writes full prefixes.
  auto bad = base::DecodeAs<WireGuardTunnelConfig>(
      base::Parse(R"({"private_key":"k","addresses":["10.0.0.1"],"peer":{}})").value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "netip.ParsePrefix(\"10.0.0.1\"): no '/'");
  // Only the field name is looked for, as the rest of the message belongs to the JSON layer.
  auto wrongType = base::DecodeAs<WireGuardTunnelConfig>(base::Parse(R"({"mtu":"1280"})").value());
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_NE(wrongType.error().Message().find("mtu"), std::string::npos);
}

}  // namespace
}  // namespace ormel::config
