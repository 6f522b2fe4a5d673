/*
 * Checks generated identifiers on both the random and the fallback path, then the fallback hash,
 * the text layout and the recogniser by fixed values. The generation tests share expectVersion4,
 * which itself relies on IsUUID, so a broken pattern shows up there too.
 */
#include "internal/ids/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace ormel::ids {
namespace {

void expectVersion4(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id[14], '4') << id;
  // Index 19 opens the fourth group. Its top two bits are fixed to 10, which leaves the digits 8,
  // 9, a and b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_TRUE(IsUUID(id)) << id;
  for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
}

TEST(Ids, NewUUIDIsVersion4AndUnique) {
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        auto id = NewUUID();
        // Taken after NewUUID returns, so the generating calls can overlap and the lock covers
        // just the shared set.
        std::lock_guard l(mu);
        seen.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1000u);
  for (const auto& id : seen) expectVersion4(id);
}

TEST(Ids, FailingRandomSourceFallsBackToDistinctIds) {
  // Reports failure without touching the buffer. The hundred ids then differ through the counter,
  // even if the clock does not advance between calls.
  auto failing = [](uint8_t*, size_t) { return false; };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = detail::newUUIDFrom(failing);
    expectVersion4(id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, FallbackIsFnv1a128BigEndian) {
  // FNV-1a 128 of 24 zero bytes, computed with an independent big-integer implementation.
  auto b = detail::fallbackBytes(0, 0, 0);
  // Same inputs, same digest; any input changes it.
  EXPECT_EQ(b, detail::fallbackBytes(0, 0, 0));
  // One changed input at a time, to show that counter, time and process id each reach the hash.
  EXPECT_NE(b, detail::fallbackBytes(0, 0, 1));
  EXPECT_NE(b, detail::fallbackBytes(1, 0, 0));
  EXPECT_NE(b, detail::fallbackBytes(0, 1, 0));
  EXPECT_EQ(Format(b), "c5975d64-6bc2-ca7e-c51f-289603d0f8ad");
}

TEST(Ids, FormatCanonical) {
  std::array<uint8_t, 16> b{};
  // Multiples of 17 are bytes with two equal digits, 0x00, 0x11 up to 0xff, so a misplaced byte or
  // dash is easy to see.
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(Format(b), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Ids, IsUUIDCases) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"  123E4567-E89B-42D3-A456-426614174000 \t", true},
      {"123e4567-e89b-12d3-a456-426614174000", true},  // version 1 passes
      {"123e4567e89b42d3a456426614174000", false},
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"", false},
      {"123e4567-e89b-42d3-a456-426614174000\n0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ormel::ids
