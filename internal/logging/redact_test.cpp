/*
 * Pins both redactors to exact output: RedactJSONLine for JSON lines and Redact for plain text.
 * Accepted lines mostly go through redactLine, which reports a refusal, while the refusal tests
 * call RedactJSONLine and look at its error. Two tables go a level lower, to the string steps and
 * the key rule, so that a failure there points at the rule. The two redactors write different
 * markers, so expected text can't be copied between their tables.
 */
#include "internal/logging/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/crypto.h"

namespace ormel::logging {
namespace {

// A refusal is recorded as a failure and gives an empty string. EXPECT is used because ASSERT
// needs a function that returns void.
std::string redactLine(const std::string& line) {
  auto out = RedactJSONLine(line);
  EXPECT_TRUE(out.has_value()) << line << ": " << (out ? "" : out.error().Message());
  return out ? *out : std::string();
}

// The expected replacement for an address: "email:" and 12 hex digits of its SHA-256. It doesn't
// fold case, so callers must pass the address in lower case.
std::string digest(const std::string& lower) { return "email:" + base::Sha256Hex(lower).substr(0, 12); }

// "footprint" goes because the letters "otp" sit inside it, while "pathname" and "configured" stay
// because "path" and "config" count only as whole keys. A sensitive member is removed, not
// blanked.
TEST(RedactJSONLine, DropsSensitiveKeysAtAnyDepth) {
  // Fragments in any letter case, exact keys in any letter case; near misses stay.
  EXPECT_EQ(redactLine(R"({"fields":{"Token":"a","X_PASSWORD_y":"b","Config":"c","PATH":"d",)"
                       R"("pathname":"e","configured":"f","footprint":"g","notes":"h","node_id":"i",)"
                       R"("nested":{"session_uuid":"j","key":"k","keys":"l"},"code":"E1"}})"),
            R"({"fields":{"configured":"f","nested":{"keys":"l"},"node_id":"i","notes":"h","pathname":"e"}})");
}

TEST(RedactJSONLine, OutputIsCompactSortedAndKeepsNumberText) {
  // Passed through a double, 1.50 would lose its zero and the 23-digit integer its last digits, so
  // numbers must be carried as text. The members z, a, m come out as a, m, z, and the inner object
  // is sorted too.
  EXPECT_EQ(redactLine(" {\"z\": 1.50, \"a\": [ 1e3, -0, 12345678901234567890123 ], \"m\": {\"b\": true, \"a\": null}}\n"),
            R"({"a":[1e3,-0,12345678901234567890123],"m":{"a":null,"b":true},"z":1.50})");
  // Escapes are decoded and written again; duplicate keys keep the last value.
  EXPECT_EQ(redactLine(R"({"s":"a\"b\\c\n\u00e9\ud83d\ude00","d":1,"d":2})"),
            "{\"d\":2,\"s\":\"a\\\"b\\\\c\\n\xC3\xA9\xF0\x9F\x98\x80\"}");
}

TEST(RedactJSONLine, RefusesWhatIsNotOneObject) {
  struct Case {
    std::string line;
    base::Error want;
  };
  // Which error wins matters where a line breaks two rules: "[1] {}" has trailing content as well,
  // but is reported as not an object. So is broken JSON, such as the number 01 or a missing brace.
  const Case cases[] = {
      {"{\"a\":\"\xff\"}", ErrLineNotUTF8},
      {"", ErrLineNotObject},
      {"   ", ErrLineNotObject},
      {"[1,2]", ErrLineNotObject},
      {"null", ErrLineNotObject},
      {"\"text\"", ErrLineNotObject},
      {"{\"a\":1", ErrLineNotObject},
      {"{\"a\":01}", ErrLineNotObject},
      {"[1] {}", ErrLineNotObject},
      {"{\"a\":1} {\"b\":2}", ErrLineTrailing},
      {"{\"a\":1}x", ErrLineTrailing},
  };
  for (const auto& c : cases) {
    auto out = RedactJSONLine(c.line);
    ASSERT_FALSE(out.has_value()) << c.line;
    EXPECT_TRUE(base::errors::Is(out.error(), c.want)) << c.line << " gave " << out.error().Message();
  }
  // Spaces, tabs and line ends after the object are not trailing content, so a line may still
  // carry its CR LF.
  EXPECT_EQ(redactLine("{\"a\":1}  \t\r\n"), R"({"a":1})");
}

TEST(RedactJSONLine, NestingLimitIsSixteenLevels) {
  // The outer object is level 1, then arrays and objects alternate: nested(3) is {"v":[{"v":1}]}.
  // The second loop counts down with the same parity test, so each bracket is closed by its own
  // kind. The number inside adds no level.
  auto nested = [](int levels) {
    std::string s = "{\"v\":";
    for (int i = 1; i < levels; ++i) s += (i % 2 ? "[" : "{\"v\":");
    s += "1";
    for (int i = levels - 1; i >= 1; --i) s += (i % 2 ? "]" : "}");
    return s + "}";
  };
  EXPECT_TRUE(RedactJSONLine(nested(16)).has_value());
  auto deep = RedactJSONLine(nested(17));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "diagnostic nesting exceeds 16 levels");
  // Far deeper input is refused without exhausting the stack.
  std::string huge(100000, '[');
  EXPECT_FALSE(RedactJSONLine("{\"v\":" + huge).has_value());
}

TEST(RedactJSONLine, ArrayElementsAreRedactedWithTheArrayKey) {
  // Elements have no key of their own and take the array's: the UUID under "conn_id" is kept,
  // while the strings under "peers" go through the e-mail and IPv4 steps.
  EXPECT_EQ(redactLine(R"({"peers":["bob@example.com","203.0.113.57"],)"
                       R"("conn_id":["11111111-2222-3333-4444-555555555555"]})"),
            R"({"conn_id":["11111111-2222-3333-4444-555555555555"],"peers":[")" + digest("bob@example.com") +
                R"(","203.0.113.x"]})");
}

// A proxy-core document logged as an object: the user id under "users" goes, other ids stay.
TEST(RedactJSONLine, VlessUserIDOfADocumentObjectIsDropped) {
  // The user's id is removed as a whole member and leaves only "flow". In the text form, covered
  // by the Steps table, a [uuid] marker takes the value's place instead.
  EXPECT_EQ(redactLine(R"({"fields":{"vnext":[{"port":443,"users":[{"id":"3f2b8c1e9a4d4e6f8b7a1c2d3e4f5a6b",)"
                       R"("flow":"xtls-rprx-vision"}]}],"id":"n-1"}})"),
            R"({"fields":{"id":"n-1","vnext":[{"port":443,"users":[{"flow":"xtls-rprx-vision"}]}]}})");
}

TEST(RedactJSONLine, NetworkErrorCodesN1AndN2Survive) {
  // A "code" member is normally dropped, as its key is sensitive. It survives here because of its
  // value and the members around it, which the dropped cases below vary.
  EXPECT_EQ(redactLine(R"({"cat":"ui","event":"network_error_shown","fields":{"code":"N1","x":1}})"),
            R"({"cat":"ui","event":"network_error_shown","fields":{"code":"N1","x":1}})");
  EXPECT_EQ(redactLine(R"({"cat":"ui","event":"network_error_suppressed","fields":{"code":"N2"}})"),
            R"({"cat":"ui","event":"network_error_suppressed","fields":{"code":"N2"}})");
  EXPECT_EQ(redactLine(R"({"cat":"ui","event":"direct_update","fields":{"action":"install","code":"hash_mismatch"}})"),
            R"({"cat":"ui","event":"direct_update","fields":{"action":"install","code":"hash_mismatch"}})");
  EXPECT_EQ(redactLine(R"({"cat":"ui","event":"direct_update","fields":{"code":"123456"}})"),
            R"({"cat":"ui","event":"direct_update","fields":{}})");
  // Only the value differs from the first case, and in the next one only the category. The member
  // goes, but "fields" stays as an empty object.
  EXPECT_EQ(redactLine(R"({"cat":"ui","event":"network_error_shown","fields":{"code":"V2"}})"),
            R"({"cat":"ui","event":"network_error_shown","fields":{}})");
  EXPECT_EQ(redactLine(R"({"cat":"api","event":"network_error_shown","fields":{"code":"N1"}})"),
            R"({"cat":"api","event":"network_error_shown","fields":{}})");
}

// One row of either string table. The key is the JSON key the text stood under; the plain text
// table leaves it empty because Redact takes none.
struct StringCase {
  std::string key;
  std::string in;
  std::string want;
};

// Some rows also fix the order of the steps. A node link goes first, so the UUID and e-mail
// address inside it leave no markers. In "Authorization: Bearer abc" the bearer step must precede
// the key-value step: otherwise "Bearer" would be taken as the value and abc would be left without
// the word that marks it.
TEST(RedactDiagnosticString, Steps) {
  const std::string uuid = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
  // IPv6 rows turn on counting groups: three of 16 bits are kept, hence /48.
  // 2001:db8:85a3:1:2:8a2e:370:7334 is complete with eight, so the :443 after it is a port and
  // stays. 2001:db8:85a3::8a2e:370:7334:443 has seven written groups and a "::", so there 443 is
  // part of the address and is cut. Payment identifiers keep 8 bytes counting the prefix:
  // cs_test_a1B2c3D4 leaves cs_test_, and bps_1 is short enough to stay.
  const StringCase cases[] = {
      // Node links go whole, with whatever they held.
      {"msg", "use vless://" + uuid + "@node.example:443?sni=a#bob@example.com now", "use [node-config] now"},
      {"msg", "HY2://secret@1.2.3.4:443 ss://abc", "[node-config] [node-config]"},
      // Payment pages.
      {"url", "open https://checkout.stripe.com/c/pay/cs_live_abc#frag done", "open [stripe-url] done"},
      {"url", "HTTP://pay.stripe.com", "[stripe-url]"},
      {"url", "https://buy.stripe.com/abc 'x'", "[stripe-url] 'x'"},
      // Signed tokens and bearer credentials.
      {"msg", "t=eyJhbGciOi.eyJzdWIi.c2ln-_x end", "t=[redacted-token] end"},
      {"msg", "sent bearer abc123, then", "sent Bearer [redacted], then"},
      {"msg", "Authorization: Bearer abc", "Authorization: [redacted] [redacted]"},
      // Query parameters and key-value pairs.
      {"u", "/cb?token=abc&mode=1&CODE=xyz&session_id=s1", "/cb?token=[redacted]&mode=1&CODE=[redacted]&session_id=[redacted]"},
      {"msg", "password: hunter2, next", "password: [redacted], next"},
      {"msg", "Cookie=a1;b", "Cookie=[redacted];b"},
      {"msg", "mytoken=abc", "mytoken=abc"},
      // Payment object identifiers keep 8 bytes.
      {"msg", "cs_test_a1B2c3D4 bps_1 bps_12345", "cs_test_ bps_1 bps_1234"},
      // Session identifiers keep 8 bytes, under their own key only.
      {"Session_ID", "abcdefghijkl", "abcdefgh"},
      {"session_id", "abc", "abc"},
      {"other", "abcdefghijkl", "abcdefghijkl"},
      // E-mail addresses become a digest of their lower-case form.
      {"who", "mail Bob.Smith+x@Example.COM now", "mail " + digest("bob.smith+x@example.com") + " now"},
      {"who", "bob.smith+x@example.com", digest("bob.smith+x@example.com")},
      // UUIDs, except under identifier keys.
      {"conn_id", uuid, uuid},
      {"node_id", uuid, uuid},
      {"req_id", uuid, uuid},
      {"ID", uuid, uuid},
      {"peer", uuid, "[uuid]"},
      {"msg", "conn " + uuid + " up", "conn [uuid] up"},
      {"msg", "x" + uuid, "x" + uuid},
      // IPv6 keeps 48 bits; times and other colon texts stay.
      {"ip", "2001:db8:1234:5678::1/64", "2001:db8:1234::/48"},
      {"ip", "peer fe80::1 and 2001:DB8:abcd:12::", "peer fe80::/48 and 2001:db8:abcd::/48"},
      {"msg", "at 12:30:45 state:connected aa:bb:cc:dd:ee:ff", "at 12:30:45 state:connected aa:bb:cc:dd:ee:ff"},
      {"ip", "::ffff:203.0.113.57", "::ffff:203.0.113.x"},
      // What follows an address never saves it: a full stop, an unbracketed port.
      {"msg", "from 2001:db8:85a3::8a2e:370:7334.", "from 2001:db8:85a3::/48."},
      {"msg", "to 2001:db8:85a3:1:2:8a2e:370:7334:443, then", "to 2001:db8:85a3::/48:443, then"},
      {"msg", "2001:db8:85a3::8a2e:370:7334:443 down", "2001:db8:85a3::/48 down"},  // reads as one address
      {"msg", "peer 2001:db8:1::5; next", "peer 2001:db8:1::/48; next"},
      // A candidate glued to a word is a name: C++ scopes stay as they are.
      {"msg", "uncaught exception: std::runtime_error: boom", "uncaught exception: std::runtime_error: boom"},
      {"msg", "at ormel::reporting::CrashReporter::UIRecover() in Bad::x", "at ormel::reporting::CrashReporter::UIRecover() in Bad::x"},
      {"msg", "peer=fe80::1, next (2001:db8::1)", "peer=fe80::/48, next (2001:db8::/48)"},
      // A key's colon before an address is not a scope: the address is still cut.
      {"msg", "peer:2001:db8:1:2::1 up, state:connected", "peer:2001:db8:1::/48 up, state:connected"},
      // IPv4 loses its last group; what is not an address stays.
      {"ip", "203.0.113.57", "203.0.113.x"},
      {"ip", "from 10.1.2.3:443 to 8.8.8.8", "from 10.1.2.x:443 to 8.8.8.x"},
      {"ip", "999.1.1.1 01.2.3.4 1.2.3.4.5", "999.1.1.1 01.2.3.4 1.2.3.x.5"},
      // Paths: to the end of the line.
      {"msg", "failed at C:\\Users\\bob\\x.txt because of it\nnext", "failed at [path]\nnext"},
      {"msg", "share \\\\server\\share\\f and more", "share [path]"},
      {"msg", "d:/data/\"quoted\"", "[path]\"quoted\""},
      {"msg", "https://example.com/a", "https://example.com/a"},
      // The Linux home folder, where the Windows profile path goes.
      {"msg", "read /home/bob/.config/Koravi VPN/x.json failed\nnext", "read [path]\nnext"},
      {"msg", "cwd=/root/work", "cwd=[path]"},
      {"msg", "https://example.com/home/page /var/lib/x /rootfs", "https://example.com/home/page /var/lib/x /rootfs"},
      // WireGuard keys in the configuration's text form.
      {"msg", "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.2/32",
       "[Interface]\nPrivateKey = [redacted]\nAddress = 10.0.0.x/32"},
      {"msg", "PresharedKey=FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE= end", "PresharedKey=[redacted] end"},
      // The VLESS user id and REALITY keys of a proxy-core document in text form.
      {"msg", R"({"users":[{"id":")" + uuid + R"(","flow":"x"}]})", R"({"users":[{"id":"[uuid]","flow":"x"}]})"},
      {"msg", R"({"users":[{"id":"3f2b8c1e9a4d4e6f8b7a1c2d3e4f5a6b"}]})", R"({"users":[{"id":"[uuid]"}]})"},
      {"msg", R"({"publicKey":"SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8","shortId":"a1b2c3d4"})",
       R"({"publicKey":"[redacted]","shortId":"[redacted]"})"},
      {"msg", "publicKey=SlVga3aBjJeirbjDztnk7 short_id: a1b2", "publicKey=[redacted] short_id: [redacted]"},
      {"msg", R"({"id":"req-7"})", R"({"id":"req-7"})"},
  };
  for (const auto& c : cases) {
    // The row holds the key first but the function takes the text first; both are strings, so a
    // swap would still compile.
    EXPECT_EQ(detail::redactDiagnosticString(c.in, c.key), c.want) << "key " << c.key << ": " << c.in;
  }
}

TEST(RedactDiagnosticString, SameAddressInAnyCaseGivesSameDigest) {
  EXPECT_EQ(detail::redactDiagnosticString("ALICE@EXAMPLE.ORG", "x"),
            detail::redactDiagnosticString("alice@example.org", "x"));
}

TEST(SensitiveDiagnosticKey, Table) {
  for (const char* k : {"token", "AccessToken", "passwd", "client_secret", "private_key", "otp", "footprint",
                        "peer_uuid", "realityOpts", "Set-Cookie", "authorization", "credentials", "key", "PBK",
                        "code", "Path", "config", "shortId", "short_id", "home_dir", "username", "hostname",
                        "publicKey", "user_name", "directory", "dns_query", "public_key", "device_name",
                        "node_config", "visited_url", "query_domain", "computer_name", "user_directory",
                        "browsing_domain"}) {
    EXPECT_TRUE(detail::sensitiveDiagnosticKey(k)) << k;
  }
  // Near misses catch a rule grown too wide: "host" stays while "hostname" goes, "keys" stays
  // while "key" goes, and "node_id" stays although "peer_uuid" goes.
  for (const char* k : {"node_id", "conn_id", "notes", "pathname", "configured", "keys", "host", "error", ""}) {
    EXPECT_FALSE(detail::sensitiveDiagnosticKey(k)) << k;
  }
}

TEST(Redact, PlainText) {
  // Unlike in the diagnostic steps, "bearer" keeps its letter case and spacing, and an e-mail
  // address leaves no digest. A secret ends before a brace, comma or quote, so the text around it
  // stays whole. The "short" row shows that three dotted parts alone don't make a signed token.
  const StringCase cases[] = {
      {"", "Authorization: Bearer abc.def.ghi", "Authorization: Bearer <redacted>"},
      {"", "authorization:bearer   xyz rest", "authorization:bearer   <redacted> rest"},
      {"", "retry with bearer t0k3n}", "retry with bearer <redacted>}"},
      {"", "login for Bob@Example.com ok", "login for <redacted-email> ok"},
      {"", "jwt eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl end", "jwt <redacted-jwt> end"},
      {"", "short eyJa.bbbbbbbbbb.cccccccccc", "short eyJa.bbbbbbbbbb.cccccccccc"},
      {"", "body {\"password\":\"hunter2\",\"sessionId\": \"s-1\"}",
       "body {\"password\":\"<redacted>\",\"sessionId\": \"<redacted>\"}"},
      {"", "token=abc123 idempotency-key: k1, uuid=u", "token=<redacted> idempotency-key: <redacted>, uuid=<redacted>"},
      {"", "go https://billing.stripe.com/p/session/abc now", "go <redacted-stripe-url> now"},
      {"", "plain text stays", "plain text stays"},
      {"", "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=", "PrivateKey = <redacted>"},
      {"", "PresharedKey=abc= x", "PresharedKey=<redacted> x"},
      {"", R"({"id":"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b"} {"id":"3f2b8c1e9a4d4e6f8b7a1c2d3e4f5a6b"})",
       R"({"id":"<redacted>"} {"id":"<redacted>"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ormel::logging
