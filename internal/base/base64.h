#pragma once
// Standard Base64 with padding, decoded strictly: the WireGuard keys of the desktop program's
// record and of the service's engine are checked by this one decoder.

#include <optional>
#include <string>
#include <string_view>

namespace ormel::base {

// The bytes of s, or nothing when s is not canonical standard Base64 with padding: no line
// breaks or other bytes outside the alphabet, and the unused bits of the last character zero,
// so every value has exactly one text.
std::optional<std::string> DecodeBase64Strict(std::string_view s);

}  // namespace ormel::base
