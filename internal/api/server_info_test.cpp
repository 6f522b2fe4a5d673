/*
 * Checks how a server record is read from JSON, written back and shown as text, and how the
 * normalising helpers treat odd input. Most tests turn text into a fresh ServerInfo with decode
 * and compare fields, or the exact text from encodeRecord. The WireGuard settings come from the
 * same config object as the VLESS settings, exist only under certain conditions and are not
 * written back.
 */
#include "internal/api/server_info.h"

#include <gtest/gtest.h>

namespace ormel::api {
namespace {

// A decoding error fails the test but does not stop it, so tests that expect an error call
// DecodeServerInfo themselves.
ServerInfo decode(std::string_view text) {
  ServerInfo s;
  base::Error err = DecodeServerInfo(text, s);
  EXPECT_FALSE(err) << err.Message();
  return s;
}

// The unqualified to_json call picks the overload for the type of v; ordered keys make
// whole-string comparison possible.
std::string encodeRecord(const auto& v) {
  base::OrderedJson j;
  to_json(j, v);
  return base::Dump(j);
}

// The blanks and capitals in protocol must not hide a WireGuard server. The config values all
// differ, so two swapped fields would be caught.
constexpr std::string_view kWireGuardServer = R"({
  "id": "wg-1", "name": "WG 1", "host": "203.0.113.9", "port": 51820,
  "protocol": "  WireGuard ",
  "config": {
    "private_key": "cHJpdmF0ZQ==", "address": "10.7.0.2", "address_cidr": "10.7.0.2/32",
    "preshared_key": "cHNr", "public_key": "cHVibGlj", "dns": "10.7.0.1", "allowed_ips": "0.0.0.0/0",
    "mtu": 1420, "persistent_keepalive": 25, "endpoint": "203.0.113.9:51820", "wg_quick": "[Interface]"
  }
})";

TEST(ServerInfo, WireGuardConfigIsReadTwice) {
  ServerInfo s = decode(kWireGuardServer);
  EXPECT_TRUE(s.IsWireGuard());
  ASSERT_TRUE(s.WireGuard.has_value());
  const WireGuardConfig& wg = *s.WireGuard;
  EXPECT_EQ(wg.PrivateKey, "cHJpdmF0ZQ==");
  EXPECT_EQ(wg.Address, "10.7.0.2");
  EXPECT_EQ(wg.AddressCIDR, "10.7.0.2/32");
  EXPECT_EQ(wg.PresharedKey, "cHNr");
  EXPECT_EQ(wg.PublicKey, "cHVibGlj");
  EXPECT_EQ(wg.DNS, "10.7.0.1");
  EXPECT_EQ(wg.AllowedIPs, "0.0.0.0/0");
  EXPECT_EQ(wg.MTU, 1420);
  EXPECT_EQ(wg.PersistentKeepalive, 25);
  EXPECT_EQ(wg.Endpoint, "203.0.113.9:51820");
  EXPECT_EQ(wg.WGQuick, "[Interface]");
  // Only the shared key lands in the VLESS settings.
  EXPECT_EQ(s.Config.PublicKey, "cHVibGlj");
  EXPECT_EQ(s.Config.UUID, "");
}

TEST(ServerInfo, WireGuardSettingsOnlyForAWireGuardServerWithConfig) {
  struct Case {
    const char* json;
    bool wireGuard;
    bool settings;
  };
  // Settings need both a protocol that is wireguard in any case and a config object. A null or
  // missing config gives none, while {} gives settings with empty fields. A blank inside the word
  // is not ignored, so "wire guard" does not match.
  const Case cases[] = {
      {R"({"protocol":"wireguard","config":null})", true, false},
      {R"({"protocol":"wireguard"})", true, false},
      {R"({"protocol":"wireguard","config":{}})", true, true},
      {R"({"protocol":"WIREGUARD","config":{"private_key":"k"}})", true, true},
      {R"({"protocol":"vless","config":{"private_key":"k","uuid":"u"}})", false, false},
      {R"({"protocol":"wire guard","config":{"private_key":"k"}})", false, false},
      {R"({"config":{"private_key":"k"}})", false, false},
  };
  for (const Case& c : cases) {
    ServerInfo s = decode(c.json);
    EXPECT_EQ(s.IsWireGuard(), c.wireGuard) << c.json;
    EXPECT_EQ(s.WireGuard.has_value(), c.settings) << c.json;
  }
  EXPECT_EQ(decode(R"({"protocol":"wireguard","config":{}})").WireGuard->PrivateKey, "");
}

// One value of the wrong type fails the whole record: nothing is converted, so neither "443" nor
// 443.5 passes as a port.
TEST(ServerInfo, StrictTypesRefuseTheRecord) {
  const char* bad[] = {
      R"({"protocol":"vless","config":"uuid"})",
      R"({"protocol":"wireguard","config":"[Interface]"})",
      R"({"protocol":"wireguard","config":{"mtu":"1420"}})",  // only the WireGuard reading refuses it
      R"({"port":"443"})",
      R"({"port":443.5})",
      R"({"locked":"true"})",
      R"({"tier":true})",
      R"({"name_i18n":{"de":1}})",
      R"({"quality":{"latency_ms":1.5}})",
      R"({"display":{"reliability":{"notice_required":"yes"}}})",
      R"({"capabilities":[]})",
      R"([])",
      R"({"id":"x",})",
  };
  for (const char* json : bad) {
    ServerInfo s;
    // A marker that shows whether a failed decode leaves the caller's record alone, even when a
    // valid id comes before the error, as in the last text.
    s.ID = "kept";
    base::Error err = DecodeServerInfo(json, s);
    EXPECT_TRUE(err) << json;
    EXPECT_EQ(s.ID, "kept") << json << ": a failed decode must not touch the record";
  }
}

TEST(ServerInfo, DecodingReplacesEverything) {
  ServerInfo s = decode(kWireGuardServer);
  // The second text mentions neither value, so a decoder that merged into the old record would
  // leave them behind.
  s.Locked = true;
  s.Quality = ServerQuality{.LatencyMs = 5};
  ASSERT_FALSE(DecodeServerInfo(R"({"id":"other","protocol":"vless"})", s));
  EXPECT_EQ(s.ID, "other");
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.Port, 0);
  EXPECT_FALSE(s.Locked);
  EXPECT_FALSE(s.Quality.has_value());
  EXPECT_FALSE(s.WireGuard.has_value());
  EXPECT_EQ(s.Config.PublicKey, "");

  // A bare null is accepted, unlike [], and clears the id set by the step before.
  ASSERT_FALSE(DecodeServerInfo("null", s));
  EXPECT_EQ(s.ID, "");
}

// Absent and false are different states: notice_required is present and false, while full_routing
// is unset although its parent exists. Encoding keeps the difference by writing false and leaving
// unset fields out.
TEST(ServerInfo, OptionalValuesKeepAbsentApartFromFalse) {
  ServerInfo s = decode(R"({"display":{"reliability":{"notice_required":false}},"capabilities":{}})");
  ASSERT_TRUE(s.Display && s.Display->Reliability);
  ASSERT_TRUE(s.Display->Reliability->NoticeRequired.has_value());
  EXPECT_FALSE(*s.Display->Reliability->NoticeRequired);
  ASSERT_TRUE(s.Capabilities.has_value());
  EXPECT_FALSE(s.Capabilities->FullRouting.has_value());
  EXPECT_FALSE(s.Display->Naming.has_value());
  EXPECT_EQ(encodeRecord(s.Display->Reliability.value()), R"({"notice_required":false})");
}

TEST(ServerInfo, EncodingDropsTheWireGuardSettings) {
  ServerInfo s = decode(kWireGuardServer);
  std::string text = encodeRecord(s);
  // Of the config keys only public_key survives, because the VLESS settings hold it too; uuid is
  // written even when empty. The protocol keeps its blanks and capitals.
  EXPECT_EQ(text,
            R"({"id":"wg-1","name":"WG 1","host":"203.0.113.9","port":51820,"protocol":"  WireGuard ",)"
            R"("config":{"uuid":"","public_key":"cHVibGlj"}})");
  ServerInfo again = decode(text);
  ASSERT_TRUE(again.WireGuard.has_value());  // still a WireGuard server with a config object
  EXPECT_EQ(again.WireGuard->PrivateKey, "");
  EXPECT_EQ(again.WireGuard->PublicKey, "cHVibGlj");

  EXPECT_EQ(encodeRecord(ServerInfo{}), R"({"id":"","name":"","host":"","port":0,"protocol":"","config":{"uuid":""}})");
}

TEST(ServerInfo, FullRecordRoundTrip) {
  constexpr std::string_view kFull = R"({"id":"nl-1","name":"Amsterdam","name_i18n":{"de":"Amsterdam","ru":"Амстердам"},)"
      R"("country":"Netherlands","country_code":"NL","city":"Amsterdam","host":"ams.example","port":443,)"
      R"("protocol":"vless","status":"online","tier":2,"locked":true,)"
      R"("quality":{"latency_ms":42,"load":0.25,"score":9.5,"uptime_percent":99.5},)"
      R"("config":{"uuid":"u","flow":"xtls-rprx-vision","security":"reality","sni":"sni.example",)"
      R"("public_key":"pk","short_id":"ab","fingerprint":"chrome"},)"
      R"("display":{"schema_version":1,"category":"premium","infrastructure":"dedicated","access_level":"paid",)"
      R"("section_key":"premium","section_title":"Premium","naming":{"prefix":"NL","index":1,"index_kind":"number",)"
      R"("short_name":"NL 1","full_name":"Netherlands 1"},"location":{"country_code":"NL","country_name":"Netherlands",)"
      R"("city":"Amsterdam","city_localized":"Amsterdam","primary_text":"Amsterdam","secondary_text":"NL"},)"
      R"("reliability":{"notice_required":true,"notice_code":"maint","title":"T","message":"M","level":"warn"}},)"
      R"("capabilities":{"full_routing":true}})";
  // Whole-string comparison also checks key order and number form, so kFull must list its keys in
  // the encoder's order.
  EXPECT_EQ(encodeRecord(decode(kFull)), kFull);
}

TEST(GroupedServer, ChildrenUseTheServerDecoder) {
  auto doc = base::Parse(R"({"name":"Germany","protocols":[{"protocol":"wireguard","node_id":"n1","port":51820,
      "config":{"private_key":"k","public_key":"p"}}],"servers":[{"id":"a","protocol":"wireguard",
      "config":{"private_key":"k"}},{"id":"b","protocol":"vless","config":{"uuid":"u"}}],"alternates":["x","y"]})");
  ASSERT_TRUE(doc.has_value());
  auto g = base::DecodeAs<GroupedServer>(*doc);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  ASSERT_EQ(g->Servers.size(), 2u);
  ASSERT_TRUE(g->Servers[0].WireGuard.has_value());
  EXPECT_EQ(g->Servers[0].WireGuard->PrivateKey, "k");
  EXPECT_FALSE(g->Servers[1].WireGuard.has_value());
  ASSERT_EQ(g->Protocols.size(), 1u);
  ASSERT_TRUE(g->Protocols[0].Config.has_value());
  EXPECT_EQ(g->Protocols[0].Config->PublicKey, "p");  // VLESS settings whatever the protocol
  EXPECT_EQ(g->Alternates, (std::vector<std::string>{"x", "y"}));
  std::string text = encodeRecord(*g);
  // Both the protocol entry and the first child server came with a private key; neither writes it
  // back.
  EXPECT_EQ(text.find("\"private_key\""), std::string::npos);
  EXPECT_EQ(encodeRecord(GroupedServer{}), R"({"name":""})");
}

TEST(ServerInfo, WireGuardTextFormRedacts) {
  WireGuardConfig wg{.PrivateKey = "c2VjcmV0", .Address = " 10.7.0.2 ", .AddressCIDR = "  ",
                     .PresharedKey = "cHNr", .Endpoint = " wg.example:51820"};
  EXPECT_EQ(wg.String(), "WireGuardConfig{endpoint= wg.example:51820, address=10.7.0.2, private_key=<redacted>}");
  EXPECT_EQ(fmt::format("{}", wg), wg.String());
  wg.Address = "";
  EXPECT_EQ(wg.String(), "WireGuardConfig{endpoint= wg.example:51820, address=, private_key=<redacted>}");
  wg.AddressCIDR = "10.7.0.2/24";
  EXPECT_EQ(wg.String(), "WireGuardConfig{endpoint= wg.example:51820, address=10.7.0.2/24, private_key=<redacted>}");
}

TEST(ServerInfo, Normalizers) {
  // Input is trimmed and lowercased, then must match a known word in full: " WiFi " gives wifi,
  // but "wi-fi" and empty text give unknown.
  EXPECT_EQ(NormalizeDisconnectReason("  Network_Changed "), "network_changed");
  EXPECT_EQ(NormalizeDisconnectReason("USER"), "user");
  EXPECT_EQ(NormalizeDisconnectReason("session_expired"), "session_expired");
  EXPECT_EQ(NormalizeDisconnectReason("crashed"), "other");
  EXPECT_EQ(NormalizeDisconnectReason(""), "other");
  EXPECT_EQ(NormalizeNetworkType(" WiFi "), "wifi");
  EXPECT_EQ(NormalizeNetworkType("Ethernet"), "ethernet");
  EXPECT_EQ(NormalizeNetworkType("cellular"), "cellular");
  EXPECT_EQ(NormalizeNetworkType("wi-fi"), "unknown");
  EXPECT_EQ(NormalizeNetworkType(""), "unknown");
  // Blank entries are skipped and the result is trimmed, so "\t b \n" gives b.
  EXPECT_EQ(firstNonEmptyString({" ", "\t b \n", "c"}), "b");
  EXPECT_EQ(firstNonEmptyString({"", " "}), "");
}

}  // namespace
}  // namespace ormel::api
