/*
 * Handles UTF-8 text by stepping through it with DecodeRune, the base for trimming, quoting,
 * folding, counting and field splitting. An invalid byte comes back as U+FFFD with width 1,
 * whereas a genuine U+FFFD has width 3, so callers check both fields to tell them apart. Loops
 * advance by the returned width, which is at least 1 while input remains, so they end. Character
 * classes and case folding beyond ASCII come from ICU. The functions keep no shared state and
 * return new strings.
 */
#include "internal/base/text.h"

#include <unicode/uchar.h>

namespace ormel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Continuation bytes have the top bits 10, that is 0x80 to 0xBF.
bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Writes exactly the given number of digits, highest first, padded with zeros: 0x1B gives 1b with
// two digits and 001b with four. Higher bits are dropped, so the caller picks a sufficient width.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Decodes the cutset again for each query, so multi-byte members match as whole code points. An
// empty cutset matches nothing.
bool inCutset(char32_t r, std::string_view cutset) {
  for (size_t i = 0; i < cutset.size();) {
    DecodedRune c = DecodeRune(cutset, i);
    if (c.rune == r) return true;
    i += c.width;
  }
  return false;
}

// Byte offset where the leading run of code points matching keep ends.
template <class Pred>
size_t leftEnd(std::string_view s, Pred keep) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    // A broken byte is never white space nor part of a cutset, even one holding U+FFFD.
    if (d.width == 1 && d.rune == kRuneError) break;
    if (!keep(d.rune)) break;
    i += d.width;
  }
  return i;
}

// Byte offset just after the last code point that does not match trim.
template <class Pred>
size_t rightEnd(std::string_view s, Pred trim) {
  // Scans forward over the whole text and remembers the end of the last code point to keep. For "x
  // y " trimmed of blanks, end becomes 1 after x and 3 after y, and the final blank leaves it at
  // 3. Text that is trimmed entirely gives 0.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    i += d.width;
    if ((d.width == 1 && d.rune == kRuneError) || !trim(d.rune)) end = i;
  }
  return end;
}

// Maps one code point to one code point, so the number of code points stays the same while the
// byte length may change: the Kelvin sign takes three bytes and folds to a one-byte k.
char32_t fold(char32_t r) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT)); }

// Compares one code point of a with one of b; invalid bytes compare as bytes.
bool runeEqualFold(std::string_view a, const DecodedRune& ra, size_t ia, std::string_view b,
                   const DecodedRune& rb, size_t ib) {
  bool badA = ra.width == 1 && ra.rune == kRuneError;
  bool badB = rb.width == 1 && rb.rune == kRuneError;
  // A broken byte equals only the same broken byte, so 0xFF matches neither 0xFE nor a genuine
  // U+FFFD.
  if (badA || badB) return badA && badB && a[ia] == b[ib];
  return ra.rune == rb.rune || fold(ra.rune) == fold(rb.rune);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  constexpr DecodedRune bad{kRuneError, 1};
  // 0x80 to 0xBF cannot start a sequence, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
  // upwards would exceed U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return bad;
  if (c0 < 0xE0) {
    if (n < 2 || !isCont(p[1])) return bad;
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is é.
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  // Second-byte ranges exclude overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // E0 followed by less than A0 would encode a value below 0x800, ED followed by A0 or more a
  // surrogate from 0xD800, F0 followed by less than 90 a value below 0x10000, and F4 followed by
  // 90 or more a value from 0x110000.
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (n < 2 || p[1] < lo || p[1] > hi) return bad;
  if (c0 < 0xF0) {
    if (n < 3 || !isCont(p[2])) return bad;
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  // The length test comes first so that p[2] and p[3] are read only when they lie inside the text.
  if (n < 4 || !isCont(p[2]) || !isCont(p[3])) return bad;
  return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                (p[3] & 0x3F)),
          4};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before encoding, because the branches below would turn a surrogate into invalid
  // UTF-8.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits go into the lead byte, then 6 bits into each of the
    // other two.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.width == 1 && d.rune == kRuneError) return false;
    i += d.width;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.width == 1 && d.rune == kRuneError) {
      // Only the first byte of a broken run adds the replacement, and the next valid code point
      // ends the run.
      if (!inBad) out.append(replacement);
      inBad = true;
    } else {
      out.append(s.substr(i, d.width));
      inBad = false;
    }
    i += d.width;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).width;
  return n;
}

std::string TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // A width never exceeds what is left, so i stays within s; an n beyond the end returns the whole
  // text.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).width;
  return std::string(s.substr(0, i));
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  // Separators, controls, format characters, private use and unassigned code points fall to the
  // default. U+00A0 is therefore not printable, although the ASCII blank passed above.
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t r) {
  if (r > 0x10FFFF) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    if (d.width == 1 && r == kRuneError) {
      out += "\\x";
      // Takes the byte from the input, since the decoded rune is only the U+FFFD marker.
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t b = leftEnd(s, IsSpace);
  // The leading run goes first; if the text is all white space, nothing remains and the result is
  // empty.
  s.remove_prefix(b);
  return std::string(s.substr(0, rightEnd(s, IsSpace)));
}

std::string TrimLeft(std::string_view s, std::string_view cutset) {
  return std::string(s.substr(leftEnd(s, [&](char32_t r) { return inCutset(r, cutset); })));
}

std::string TrimRight(std::string_view s, std::string_view cutset) {
  return std::string(s.substr(0, rightEnd(s, [&](char32_t r) { return inCutset(r, cutset); })));
}

std::string Trim(std::string_view s, std::string_view cutset) {
  auto in = [&](char32_t r) { return inCutset(r, cutset); };
  s.remove_prefix(leftEnd(s, in));
  return std::string(s.substr(0, rightEnd(s, in)));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside A to Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string CaseFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.width == 1 && d.rune == kRuneError) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, fold(d.rune));
    }
    i += d.width;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each text has its own index because matching code points may differ in byte length.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    if (!runeEqualFold(a, ra, i, b, rb, j)) return false;
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= s.size()) return false;
    DecodedRune rs = DecodeRune(s, i), rp = DecodeRune(prefix, j);
    if (!runeEqualFold(s, rs, i, prefix, rp, j)) return false;
    i += rs.width;
    j += rp.width;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Needs its own path: find would match an empty separator at start every time and the loop below
  // would never advance. Empty text gives no pieces here, but one empty piece with a real
  // separator.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t w = DecodeRune(s, i).width;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    out.emplace_back(s.substr(start, pos - start));
  }
  // The tail is added even when empty, so n separators give n + 1 pieces: "a||b||" split at "||"
  // ends with an empty one.
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open; otherwise this is the offset where the current field began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    bool space = !(d.width == 1 && d.rune == kRuneError) && IsSpace(d.rune);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  // A field that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

}  // namespace ormel::base
