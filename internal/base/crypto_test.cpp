/*
 * Checks the digests against known values, the hasher against the one-shot function, and the
 * random source for repeats.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace ormel::base {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, Sha256HasherMatchesOneShotAndStartsOver) {
  Sha256Hasher h;
  std::string whole;
  for (int i = 0; i < 1000; ++i) {
    // Lengths cycle through 0, 13, ... 78, so empty writes and pieces longer than SHA-256's
    // 64-byte block both occur.
    std::string piece(static_cast<size_t>(i % 7) * 13, static_cast<char>('a' + i % 26));
    h.Write(piece);
    whole += piece;
  }
  EXPECT_EQ(h.SumHex(), Sha256Hex(whole));
  EXPECT_EQ(h.SumHex(), Sha256Hex(""));
}

TEST(Crypto, RandomBytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    uint8_t b[16];
    ASSERT_TRUE(RandomBytes(b, sizeof b));
    seen.insert(HexEncode(b, sizeof b));
  }
  // Among 64 draws of 128 bits a chance repeat is practically impossible.
  EXPECT_EQ(seen.size(), 64u);
  // Zero bytes never enter the loop, so the null pointer isn't used.
  EXPECT_TRUE(RandomBytes(nullptr, 0));
}

}  // namespace
}  // namespace ormel::base
