#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ormel::base {
namespace {

using namespace std::string_literals;

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00"s, R"("\x00")"},
      {"a\x00z"s, R"("a\x00z")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"é", R"("é")"},                        // printable letters stay as they are
      {"日本語", R"("日本語")"},
      {"\U0001F600", "\"\U0001F600\""},         // a printable symbol outside the BMP
      {"\xff", R"("\xff")"},                    // invalid byte
      {"a\xc3", R"("a\xc3")"},                  // truncated sequence
      {"\xe2\x82", R"("\xe2\x82")"},            // each byte of a broken sequence on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong slash
      {"\xef\xbf\xbd", "\"\uFFFD\""},           // a real U+FFFD is printable
      {"\u2028", R"("\u2028")"},                // line separator
      {"\u00a0", R"("\u00a0")"},                // no-break space is not the ASCII blank
      {"\u0085", R"("\u0085")"},                // C1 control
      {"\u200b", R"("\u200b")"},                // format character
      {"\U000E0001", R"("\U000e0001")"},        // non-printable outside the BMP
      {"\U0010FFFF", R"("\U0010ffff")"},        // unassigned
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(UTF8, DecodeAndValidate) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("héllo \U0001F600"));
  EXPECT_FALSE(ValidUTF8("\xff"));
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(ValidUTF8("\xe0\x80\x80"));      // overlong
  EXPECT_FALSE(ValidUTF8("\xf0\x9f\x98"));      // cut short

  DecodedRune r = DecodeRune("\U0001F600x");
  EXPECT_EQ(r.rune, U'\U0001F600');
  EXPECT_EQ(r.width, 4u);
  EXPECT_EQ(DecodeRune("").width, 0u);

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"ok", "ok"},
      {"a\xff" "b", "a\uFFFDb"},
      {"a\xff\xfe\xfd" "b", "a\uFFFDb"},  // a run becomes one replacement
      {"\xe2\x82" "x\xff", "\uFFFDx\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.want) << Quote(c.in);
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xc3", ""), "ab");

  std::string s;
  AppendRune(s, U'é');
  AppendRune(s, 0xD800);  // surrogate
  EXPECT_EQ(s, "é\uFFFD");
}

TEST(TruncateRunes, CutsAtCodePoints) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"hello", 0, ""},
      {"héllo", 2, "hé"},                 // é is two bytes
      {"日本語", 2, "日本"},
      {"a\U0001F600b", 2, "a\U0001F600"},
      {"\xff\xfe" "abc", 3, "\xff\xfe" "a"},  // invalid bytes count one each, kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateRunes(c.in, c.n), c.want) << Quote(c.in) << " " << c.n;
  EXPECT_EQ(RuneCount("日本語\xff"), 4u);
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r x \r\n", "x"},
      {"\u00a0no-break\u00a0", "no-break"},
      {"\u3000ideographic\u3000", "ideographic"},
      {"\u2028\u2029\u0085\u202f x y \u205f", "x y"},  // inner blanks stay
      {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // U+200B is not white space
      {" \xff ", "\xff"},                                 // invalid bytes are not space
      {"\xc2", "\xc2"},                                   // a lone lead byte of U+00A0 is not space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Trim, Cutsets) {
  EXPECT_EQ(Trim("//a/b//", "/"), "a/b");
  EXPECT_EQ(Trim("///", "/"), "");
  EXPECT_EQ(TrimLeft("--x--", "-"), "x--");
  EXPECT_EQ(TrimRight("--x--", "-"), "--x");
  EXPECT_EQ(Trim("«quoted»", "«»"), "quoted");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

TEST(Case, ASCIIOnlyChangesASCII) {
  EXPECT_EQ(ToLowerASCII("Release-ÉTÉ"), "release-ÉtÉ");
  EXPECT_EQ(ToUpperASCII("dev-été"), "DEV-éTé");
}

TEST(Case, FoldAndEqualFold) {
  EXPECT_EQ(CaseFold("HeLLo"), "hello");
  EXPECT_EQ(CaseFold("ÉTÉ"), "été");
  EXPECT_EQ(CaseFold("STRASSE ẞ"), "strasse ß");  // simple folding: ẞ -> ß, not "ss"
  EXPECT_EQ(CaseFold("\u212a"), "k");             // Kelvin sign
  EXPECT_EQ(CaseFold("A\xff" "B"), "a\xff" "b");

  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Vpn", "VPN", true},
      {"HTTPS", "https", true},
      {"k", "\u212a", true},     // byte lengths differ
      {"ſ", "S", true},          // long s
      {"Σ", "ς", true},          // final sigma folds with sigma
      {"straße", "STRASSE", false},  // full folding is not applied
      {"abc", "abcd", false},
      {"\xff", "\xfe", false},   // broken bytes compare as bytes
      {"\xff", "\xff", true},
      {"i", "\u0130", false},    // dotted capital I has no simple folding
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;

  EXPECT_TRUE(HasPrefixFold("HTTPS://host", "https://"));
  EXPECT_TRUE(HasPrefixFold("\u212aey", "k"));
  EXPECT_FALSE(HasPrefixFold("http", "https"));
  EXPECT_TRUE(HasPrefixFold("anything", ""));
}

TEST(Split, LikeTheSystem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("abc", ","), (V{"abc"}));
  EXPECT_EQ(Split("a||b||", "||"), (V{"a", "b", ""}));
  EXPECT_EQ(Split("aé", ""), (V{"a", "é"}));
  EXPECT_EQ(Join(V{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(V{}, ","), "");
  EXPECT_EQ(Join(Split("x|y|z", "|"), "|"), "x|y|z");

  EXPECT_EQ(Fields("  2026-01-05T10:00:00Z event=core_start\tcount=1\n"),
            (V{"2026-01-05T10:00:00Z", "event=core_start", "count=1"}));
  EXPECT_EQ(Fields(" \u3000 "), V{});
  EXPECT_EQ(Fields("a\u00a0b"), (V{"a", "b"}));
}

}  // namespace
}  // namespace ormel::base
