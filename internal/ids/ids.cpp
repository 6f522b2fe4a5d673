/*
 * Builds version 4 UUIDs from 16 bytes and recognises UUID text. NewUUID hands the system random
 * source to newUUIDFrom, which sets the version and variant bits and passes the bytes to Format.
 * When the source fails, the bytes come from a hash of time, process id and a process-wide
 * counter, so the caller still gets an identifier and is not told which path made it.
 */
#include "internal/ids/ids.h"

#include <unistd.h>

#include <atomic>
#include <re2/re2.h>

#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace ormel::ids {

namespace {

// Keeps the fallback inputs different within a process even when two calls read the same clock
// value.
std::atomic<uint64_t> g_fallback_counter{0};

__extension__ typedef unsigned __int128 u128;  // the fallback hash is 128-bit FNV-1a

constexpr u128 fnvOffset() {
  return (static_cast<u128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
}
constexpr u128 fnvPrime() { return (static_cast<u128>(0x0000000001000000ULL) << 64) | 0x000000000000013bULL; }

void putLE(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

const RE2& uuidPattern() {
  static const RE2 re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re;
}

}  // namespace

namespace detail {

std::array<uint8_t, 16> fallbackBytes(int64_t unix_nanos, int64_t pid, uint64_t counter) {
  uint8_t in[24];
  putLE(in, static_cast<uint64_t>(unix_nanos));
  putLE(in + 8, static_cast<uint64_t>(pid));
  putLE(in + 16, counter);
  u128 h = fnvOffset();
  for (uint8_t c : in) {
    h ^= c;
    h *= fnvPrime();
  }
  std::array<uint8_t, 16> out{};
  // Filled from the end, so the top byte of the hash lands in out[0].
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(h);
    h >>= 8;
  }
  return out;
}

std::string newUUIDFrom(const RandomSource& rand) {
  std::array<uint8_t, 16> b{};
  if (!rand(b.data(), b.size())) {
    uint64_t n = g_fallback_counter.fetch_add(1) + 1;
    b = fallbackBytes(base::SystemClock().Now().UnixNanos(), static_cast<int64_t>(getpid()), n);
  }
  // 0xff becomes 0x4f here and 0xbf on the next line; the remaining bits keep their input values.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Format(b);
}

}  // namespace detail

std::string NewUUID() {
  return detail::newUUIDFrom([](uint8_t* buf, size_t n) { return base::RandomBytes(buf, n); });
}

std::string Format(const std::array<uint8_t, 16>& b) {
  std::string hex = base::HexEncode(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool IsUUID(std::string_view s) {
  // Surrounding space and capitals are accepted, and the version digit is not checked.
  std::string t = base::ToLowerASCII(base::TrimSpace(s));
  return RE2::FullMatch(t, uuidPattern());
}

}  // namespace ormel::ids
