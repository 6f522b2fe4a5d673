#pragma once
// Random identifiers: UUIDs of version 4 in canonical text form.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ormel::ids {

std::string NewUUID();
std::string Format(const std::array<uint8_t, 16>& b);
bool IsUUID(std::string_view s);

namespace detail {
using RandomSource = std::function<bool(uint8_t* buf, size_t n)>;
// NewUUID over a given random source; when it fails, the 128-bit FNV-1a fallback fills the bytes.
std::string newUUIDFrom(const RandomSource& rand);
// The fallback fill over its three inputs.
std::array<uint8_t, 16> fallbackBytes(int64_t unix_nanos, int64_t pid, uint64_t counter);
}  // namespace detail

}  // namespace ormel::ids
