/*
 * Checks the complement from two sides: a table with exact counts and end pieces, and single
 * addresses that must fall in no blocked prefix or in exactly one. The last test covers the
 * guard's text form and the grouping. Helpers turn strings into prefixes and back, so that cases
 * and results compare as CIDR text.
 */
#include "internal/service/firewall/prefixes.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace ormel::service::firewall {
namespace {

// Each parse result is dereferenced unchecked, so only well-formed literals belong here.
std::vector<base::Prefix> parse(const std::vector<std::string>& texts) {
  std::vector<base::Prefix> out;
  for (const auto& t : texts) out.push_back(*base::ParsePrefix(t));
  return out;
}

std::vector<std::string> texts(const std::vector<base::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(BlockedAddressPrefixes, ComplementTable) {
  struct Case {
    std::vector<std::string> allowed;
    size_t count;
    std::vector<std::string> head;  // the first prefixes
    std::vector<std::string> tail;  // the last ones
  };
  const std::vector<Case> cases = {
      {{}, 2, {"0.0.0.0/0", "::/0"}, {}},
      {{"192.0.2.1/32"}, 33, {"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/23"}, {"224.0.0.0/3", "::/0"}},
      {{"2001:db8::1/128"}, 129, {"0.0.0.0/0", "::/3", "2000::/16"}, {"8000::/1"}},
      {{"10.1.2.3/8"}, 9, {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6"}, {"128.0.0.0/1", "::/0"}},
      // An allowed prefix inside another one changes nothing.
      {{"10.0.0.0/8", "10.1.0.0/16", "10.1.2.3/32"}, 9, {"0.0.0.0/5"}, {"128.0.0.0/1", "::/0"}},
      {{"0.0.0.0/0", "::/0"}, 0, {}, {}},
      // ff02::fb and ff02::1:3 share 111 bits: 111 prefixes down to the split, 16 on each side.
      {{"224.0.0.251/32", "ff02::fb/128", "ff02::1:3/128"}, 32 + 111 + 2 * 16, {"0.0.0.0/1"}, {}},
  };
  for (const auto& c : cases) {
    auto got = texts(blockedAddressPrefixes(parse(c.allowed)));
    SCOPED_TRACE(base::Join(c.allowed, ","));
    EXPECT_EQ(got.size(), c.count);
    for (size_t i = 0; i < c.head.size() && i < got.size(); i++) EXPECT_EQ(got[i], c.head[i]);
    // The tail lines up with the end of the result: with 33 prefixes and a tail of 2, i = 0 reads
    // index 31.
    for (size_t i = 0; i < c.tail.size() && i < got.size(); i++) {
      EXPECT_EQ(got[got.size() - c.tail.size() + i], c.tail[i]);
    }
  }
}

TEST(BlockedAddressPrefixes, IsTheExactComplement) {
  auto allowed = parse({"192.0.2.1/32", "198.51.100.0/24", "192.0.2.0/30", "2001:db8::/64"});
  auto blocked = blockedAddressPrefixes(allowed);
  for (const char* probe : {"192.0.2.1", "192.0.2.3", "198.51.100.77", "2001:db8::5"}) {
    auto a = *base::ParseAddr(probe);
    for (const auto& b : blocked) EXPECT_FALSE(b.Contains(a)) << probe << " in " << b.String();
  }
  for (const char* probe : {"192.0.2.4", "198.51.101.1", "0.0.0.0", "255.255.255.255", "2001:db8:0:1::", "::"}) {
    auto a = *base::ParseAddr(probe);
    size_t hits = 0;
    for (const auto& b : blocked) hits += b.Contains(a);
    // Exactly one hit shows that the blocked prefixes cover the address without overlapping there.
    EXPECT_EQ(hits, 1u) << probe;
  }
  // In address order, IPv4 first.
  for (size_t i = 1; i < blocked.size(); i++) EXPECT_LT(blocked[i - 1].Addr(), blocked[i].Addr());
}

TEST(GuardPrefixes, SlashZeroSplitsAndChunksHold128) {
  EXPECT_EQ(guardPrefixTexts(blockedAddressPrefixes({})),
            (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  std::vector<std::string> items(129, "x");
  EXPECT_EQ(chunked(std::vector<std::string>(128, "x"), 128).size(), 1u);
  auto c = chunked(items, 128);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].size(), 128u);
  EXPECT_EQ(c[1].size(), 1u);
  EXPECT_TRUE(chunked({}, 128).empty());
}

}  // namespace
}  // namespace ormel::service::firewall
