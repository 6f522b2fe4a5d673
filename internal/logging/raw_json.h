#pragma once
// A generic JSON value that keeps every number as the exact text it was written with, so
// that a diagnostics line can be decoded, redacted and written again without a number
// changing its form ("1.50" stays "1.50", "1e3" stays "1e3").

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormel::logging::detail {

struct RawValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, RawValue>;

  Kind kind = Kind::kNull;
  bool boolean = false;
  // The number's text, or the decoded string.
  std::string text;
  std::vector<RawValue> items;
  // Sorted by key in byte order, keys unique (the last of duplicates wins).
  std::vector<Member> members;

  bool IsObject() const { return kind == Kind::kObject; }
  // The member named key, or nullptr.
  const RawValue* Find(std::string_view key) const;
  RawValue* Find(std::string_view key);
  // Sets a member, keeping the order.
  void Set(std::string key, RawValue v);

  static RawValue String(std::string s) {
    RawValue v;
    v.kind = Kind::kString;
    v.text = std::move(s);
    return v;
  }
};

enum class ParseStatus { kOK, kSyntax, kTooDeep, kTrailing };

// Reads one JSON value from the start of in (leading white space allowed) and checks that
// only white space follows. Nesting past limit containers fails with kTooDeep: a guard for
// the stack, far above any depth a caller accepts.
ParseStatus ParseRaw(std::string_view in, RawValue& out, int limit);

// Compact JSON: object members in their (byte) order, numbers as their text, strings with
// the usual escapes and any invalid UTF-8 replaced by U+FFFD.
void EncodeRaw(const RawValue& v, std::string& out);
void EncodeRawString(std::string_view s, std::string& out);

}  // namespace ormel::logging::detail
