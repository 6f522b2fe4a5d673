/*
 * Checks address, prefix and host:port parsing through tables of input and expected text, mixed
 * with direct checks on single values. The accepting tables pin the printed form, and the refusing
 * ones compare the whole error message, so a change of wording fails here just as a change of
 * behaviour does. Each test builds its own values and shares nothing with the others, so they can
 * run in any order.
 */
#include "internal/base/netaddr.h"

#include <gtest/gtest.h>

namespace ormel::base {
namespace {

// Each input is parsed, printed and parsed again, so the printer and the parser are held to each
// other as well as to the table.
TEST(NetAddr, ParsesAndPrintsCanonicalText) {
  struct Case {
    const char* in;
    const char* want;
    int bits;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // first of two equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::", 128},   // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},  // one zero field stays
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"::ffff:c000:0201", "::ffff:192.0.2.1", 128},
      {"::192.0.2.1", "::c000:201", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"FE80::1%eth0", "fe80::1%eth0", 128},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->String(), c.want) << c.in;
    EXPECT_EQ(a->BitLen(), c.bits) << c.in;
    // The canonical text parses back to the same address.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again.has_value());
    // Compares kind, bytes and zone, so a zone lost in printing would show here.
    EXPECT_EQ(*again, *a);
  }
}

// Where a message ends in "(at ...)", the quoted part is the input from the point where parsing
// stopped: "1..2.3" stops at the empty second field and quotes ".2.3".
TEST(NetAddr, RefusesEverythingButThePlainForms) {
  struct Case {
    const char* in;
    const char* err;
  };
  // Text with neither a dot nor a colon, such as "10", gets the general message, while
  // "example.com" has a dot and is refused at its first character.
  const Case cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"example.com", "ParseAddr(\"example.com\"): unexpected character (at \"example.com\")"},
      {"10", "ParseAddr(\"10\"): unable to parse IP"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"256.1.1.1", "ParseAddr(\"256.1.1.1\"): IPv4 field has value >255"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {" 1.2.3.4", "ParseAddr(\" 1.2.3.4\"): unexpected character (at \" 1.2.3.4\")"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"::1::2", "ParseAddr(\"::1::2\"): multiple :: in address (at \":2\")"},
      {"12345::", "ParseAddr(\"12345::\"): each colon-separated field must have at most 4 hex digits (at \"12345::\")"},
      {"1:2:3:4:5:6:7::8", "ParseAddr(\"1:2:3:4:5:6:7::8\"): the :: must expand to at least one field of zeros"},
      {"1:2:3", "ParseAddr(\"1:2:3\"): address string too short"},
      {"1:2:3:", "ParseAddr(\"1:2:3:\"): colon must be followed by more characters (at \":\")"},
      {"1:2:1.2.3.4", "ParseAddr(\"1:2:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the address (at \"1.2.3.4\")"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_FALSE(a.has_value()) << c.in << " parsed as " << a->String();
    EXPECT_EQ(a.error().Message(), c.err);
  }
}

// A mapped address and its IPv4 form are different values until Unmap is called, so code that
// compares or looks up addresses has to settle on one form first.
TEST(NetAddr, MappedAndZonedAddresses) {
  auto mapped = ParseAddr("::ffff:10.1.2.3").value();
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap().String(), "10.1.2.3");
  EXPECT_TRUE(mapped.Unmap().Is4());
  EXPECT_NE(mapped, mapped.Unmap());

  auto zoned = ParseAddr("fe80::1%7").value();
  EXPECT_EQ(zoned.Zone(), "7");
  // The zone takes part in equality, so the same bytes without it are another address.
  EXPECT_NE(zoned, zoned.WithZone(""));
  EXPECT_EQ(ParseAddr("10.0.0.1").value().WithZone("x").String(), "10.0.0.1");
  EXPECT_EQ(Addr().String(), "invalid IP");
  // Kind is compared before bytes. By bytes alone "::" would come first, since it is all zeros and
  // an IPv4 address is stored with ffff ahead of its four bytes.
  EXPECT_LT(ParseAddr("255.255.255.255").value(), ParseAddr("::").value());
}

TEST(NetAddr, PrefixesKeepHostBits) {
  // In the refusing table below, want holds the error message instead of the printed prefix.
  struct Case {
    const char* in;
    const char* want;
  };
  const Case ok[] = {
      {"10.7.0.2/24", "10.7.0.2/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"FC00::/7", "fc00::/7"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
      {"255.255.255.255/32", "255.255.255.255/32"},
  };
  for (const auto& c : ok) {
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->String(), c.want);
  }
  // A well-formed number that is too large for the family is "out of range" (33 for IPv4, 129 for
  // IPv6). One with a sign, a leading zero, a trailing space or too many digits is "bad bits". A
  // bad address keeps the inner ParseAddr message.
  const Case bad[] = {
      {"10.0.0.0", "netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range"},
      {"10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"10.0.0.0/-1", "netip.ParsePrefix(\"10.0.0.0/-1\"): bad bits after slash: \"-1\""},
      {"10.0.0.0/", "netip.ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"10.0.0.0/99999999999999999999", "netip.ParsePrefix(\"10.0.0.0/99999999999999999999\"): bad bits after slash: \"99999999999999999999\""},
      {"10.0.0.0/8 ", "netip.ParsePrefix(\"10.0.0.0/8 \"): bad bits after slash: \"8 \""},
      {"fe80::1%eth0/64", "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"x/8", "netip.ParsePrefix(\"x/8\"): ParseAddr(\"x\"): unable to parse IP"},
  };
  for (const auto& c : bad) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(NetAddr, PrefixFromMaskedAndContains) {
  auto a = ParseAddr("fe80::1%eth0").value();
  EXPECT_EQ(PrefixFrom(a, 128).String(), "fe80::1/128");  // zone dropped
  // A length above 32 on IPv4 yields the invalid zero Prefix and no error, so callers have to
  // check IsValid.
  EXPECT_FALSE(PrefixFrom(ParseAddr("10.0.0.1").value(), 33).IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");

  auto p = ParsePrefix("10.7.0.2/24").value();
  EXPECT_EQ(p.Masked().String(), "10.7.0.0/24");
  EXPECT_TRUE(p.Contains(ParseAddr("10.7.0.200").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("10.7.1.1").value()));
  EXPECT_FALSE(p.Contains(ParseAddr("::ffff:10.7.0.1").value()));  // other family
  // 120 bits keep the first 15 bytes, so only the final ff is cleared.
  EXPECT_EQ(ParsePrefix("2001:db8::ff/120").value().Masked().String(), "2001:db8::/120");
  EXPECT_TRUE(ParsePrefix("::/0").value().Contains(ParseAddr("2001:db8::1").value()));
}

TEST(NetAddr, SplitAndJoinHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // An empty host or an empty port is accepted as long as the colon is there.
  const Case ok[] = {
      {"vpn.example:51820", "vpn.example", "51820"},
      {"[2001:db8::1]:51820", "2001:db8::1", "51820"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
      {":80", "", "80"},
      {"host:", "host", ""},
  };
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  // Here the host column carries the expected message and port is unused. Empty input is the one
  // case whose message has no "address ..." in front.
  const Case bad[] = {
      {"", "missing port in address", ""},
      {"host", "address host: missing port in address", ""},
      {"2001:db8::1:80", "address 2001:db8::1:80: too many colons in address", ""},
      {"[2001:db8::1]", "address [2001:db8::1]: missing port in address", ""},
      {"[::1]x:80", "address [::1]x:80: missing port in address", ""},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address", ""},
      {"[::1:80", "address [::1:80: missing ']' in address", ""},
      {"a[b:80", "address a[b:80: unexpected '[' in address", ""},
      {"a]b:80", "address a]b:80: unexpected ']' in address", ""},
  };
  for (const auto& c : bad) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.host);
  }
  // The colon in the host is what brings the brackets, which SplitHostPort needs to tell the host
  // from the port.
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("vpn.example", "443"), "vpn.example:443");
}

}  // namespace
}  // namespace ormel::base
