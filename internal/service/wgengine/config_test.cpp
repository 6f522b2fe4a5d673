/*
 * Checks the decoding of records, keys and endpoints, mostly by exact error text. The record and
 * key tests call their function directly. The endpoint test runs a table through a fake resolver
 * that notes whether it was asked and under which deadline, on a fake clock that stands still.
 */
#include "internal/service/wgengine/config.h"

#include <gtest/gtest.h>

#include "internal/service/wgengine/testing/records.h"

namespace ormel::service::wgengine {
namespace {

using testing::Record;

TEST(DecodeConfig, JsonThenValidation) {
  EXPECT_EQ(DecodeConfig("{").error().Message(), "wireguard config is not valid json");
  // Well-formed JSON, but mtu is a string instead of a number: the type mismatch must give the
  // same error as broken text.
  EXPECT_EQ(DecodeConfig(R"({"mtu":"1380"})").error().Message(), "wireguard config is not valid json");
  Record short_key;
  short_key.private_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes
  auto r = DecodeConfig(short_key.JSON());
  ASSERT_FALSE(r);
  // The short key gets through the JSON step and is caught by the record's own validation, so the
  // message names the key rule.
  EXPECT_NE(r.error().Message().find("must be 32-byte base64"), std::string::npos) << r.error();
  auto ok = DecodeConfig(Record{}.JSON());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->MTU, 1380);
  EXPECT_EQ(ok->Peer.AllowedIPs.size(), 2u);
}

TEST(DecodeKey, StrictAndUntrimmed) {
  EXPECT_TRUE(decodeKey(testing::kPublicKey));
  // One flaw each: a leading blank, a trailing newline, 31 bytes, no text, and the underscore of
  // URL-safe Base64 where the standard alphabet has a slash.
  for (std::string bad : {std::string(" ") + testing::kPublicKey, std::string(testing::kPublicKey) + "\n",
                          std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="), std::string(""),
                          std::string("SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8=")}) {
    auto k = decodeKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error(), ErrInvalidKey);
    EXPECT_EQ(k.error().Message(), "invalid wireguard key");
  }
}

TEST(ResolveEndpoint, Table) {
  struct Case {
    std::string endpoint;
    std::vector<std::string> answers;  // what the resolver gives; "!" fails the lookup
    std::string want;                  // address and port, or the error text
    bool looked_up = false;
  };
  const Case cases[] = {
      {"198.51.100.7:51820", {}, "198.51.100.7 51820"},
      {"[2001:db8::7]:443", {}, "2001:db8::7 443"},
      {"[::ffff:198.51.100.7]:1", {}, "198.51.100.7 1"},
      {"wg.example:65535", {"2001:db8::1", "198.51.100.1", "198.51.100.2"}, "198.51.100.1 65535", true},
      {"wg.example:51820", {"2001:db8::1", "2001:db8::2"}, "2001:db8::1 51820", true},
      {"wg.example:51820", {"::ffff:198.51.100.9", "198.51.100.1"}, "198.51.100.9 51820", true},
      {"wg.example:51820", {"!"}, "resolve wireguard endpoint: lookup wg.example: refused", true},
      {"wg.example:51820", {}, "resolve wireguard endpoint: lookup wg.example: no address", true},
      {"wg.example:0", {}, "wireguard endpoint port out of range"},
      {"wg.example:65536", {}, "wireguard endpoint port out of range"},
      {"wg.example:http", {}, "wireguard endpoint port out of range"},
      {"wg.example:", {}, "wireguard endpoint port out of range"},
      {"wg.example:-1", {}, "wireguard endpoint port out of range"},
      {"wg.example", {}, "wireguard endpoint must be host:port"},
      {"2001:db8::7", {}, "wireguard endpoint must be host:port"},
  };
  base::FakeClock clock;
  for (const auto& c : cases) {
    bool called = false;
    std::optional<base::Time> deadline;
    api::HostResolver resolver = [&](const base::Context& ctx, const std::string& host) -> base::Result<std::vector<std::string>> {
      called = true;
      deadline = ctx.Deadline();
      if (!c.answers.empty() && c.answers[0] == "!") return base::Fail(base::errors::New("lookup " + host + ": refused"));
      return c.answers;
    };
    auto r = resolveEndpoint(base::Background(), c.endpoint, resolver, clock);
    std::string got = r ? fmt::format("{} {}", r->addr, r->port) : r.error().Message();
    EXPECT_EQ(got, c.want) << c.endpoint;
    EXPECT_EQ(called, c.looked_up) << c.endpoint;
    if (called) {
      ASSERT_TRUE(deadline) << c.endpoint;
      // The background context brings no deadline and the clock has not moved, so the lookup must
      // see exactly the 5 s limit.
      EXPECT_EQ(deadline->Sub(clock.Now()), kResolveTimeout);
    }
    if (r) {
      EXPECT_TRUE(r->addr.Zone().empty());
    }
  }
}

}  // namespace
}  // namespace ormel::service::wgengine
