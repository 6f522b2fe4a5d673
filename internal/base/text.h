#pragma once
// Text helpers with the system's semantics: %q quoting, Unicode white space and simple case
// folding, UTF-8 that is decoded leniently (an invalid byte is one unit of its own, never
// merged with its neighbours) and cut only at code point boundaries.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ormel::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded code point. An invalid or truncated sequence decodes as {kRuneError, 1}, so
// every byte of broken input is consumed one at a time; width is 0 only at the end.
struct DecodedRune {
  char32_t rune;
  size_t width;
};
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Each run of invalid bytes becomes one copy of replacement ("" drops them).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");
// Code points, an invalid byte counting as one.
size_t RuneCount(std::string_view s);
// The first n code points of s; never cuts a multi-byte sequence, keeps invalid bytes as they are.
std::string TruncateRunes(std::string_view s, size_t n);

// A text in double quotes with escapes: \" \\ \a \b \f \n \r \t \v, other control bytes and
// invalid UTF-8 bytes as \xhh, other non-printable code points as \uhhhh or \Uhhhhhhhh.
// Printable code points (letters, marks, numbers, punctuation, symbols, ASCII blank) stay.
std::string Quote(std::string_view s);

// Unicode White_Space (tab, line feed, U+00A0, U+2028, U+3000, ...).
bool IsSpace(char32_t r);
// Printable in the sense of Quote.
bool IsPrint(char32_t r);

std::string TrimSpace(std::string_view s);
// Removes every leading and trailing code point that occurs in cutset.
std::string Trim(std::string_view s, std::string_view cutset);
std::string TrimLeft(std::string_view s, std::string_view cutset);
std::string TrimRight(std::string_view s, std::string_view cutset);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Simple Unicode case folding of every code point; invalid bytes are kept.
std::string CaseFold(std::string_view s);
// Equal under simple Unicode case folding (so "K", "k" and the Kelvin sign all match).
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// Splits around every sep; "" gives {""}. An empty sep splits into single code points.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);

template <class Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.append(sep);
    first = false;
    out.append(std::string_view(p));
  }
  return out;
}

}  // namespace ormel::base
