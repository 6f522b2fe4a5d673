/*
 * Turns JSON text into a tree of RawValue nodes and writes such a tree back as compact JSON.
 * ParseRaw runs a recursive-descent Parser whose methods share one cursor, each leaving it just
 * past what it consumed, while a failure records a status and unwinds as false. Objects are sorted
 * and stripped of duplicate keys as they close, and the binary searches in Find and Set rely on
 * that order. The encoders append to the caller's string and keep the members in the order they
 * are stored.
 */
#include "internal/logging/raw_json.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/text.h"

namespace ormel::logging::detail {
namespace {

// Just the four characters JSON allows between tokens; std::isspace would also let through form
// feed and vertical tab.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Good for a single Run: the cursor and status are not reset afterwards. It holds a view, so the
// input must outlive it.
class Parser {
 public:
  Parser(std::string_view in, int limit) : in_(in), limit_(limit) {}

  ParseStatus Run(RawValue& out) {
    skipSpace();
    // Nothing is cleared on failure, so out may hold the part of a container read so far.
    if (!value(out, 0)) return status_;
    skipSpace();
    // The value is complete even for kTrailing, so a caller can still look at its kind. The input
    // "{} x" gives an object and kTrailing.
    return pos_ == in_.size() ? ParseStatus::kOK : ParseStatus::kTrailing;
  }

 private:
  // Returns false so that a caller can record the status and leave in one statement. Callers
  // further up pass the false on without calling fail again, which keeps kTooDeep from turning
  // into kSyntax.
  bool fail(ParseStatus s = ParseStatus::kSyntax) {
    status_ = s;
    return false;
  }
  void skipSpace() {
    while (pos_ < in_.size() && isJSONSpace(in_[pos_])) ++pos_;
  }
  bool literal(std::string_view word) {
    // Near the end of the input substr yields a shorter view, so "tru" simply compares unequal.
    // Text after the word, as in "truex", is left for the caller to reject.
    if (in_.substr(pos_, word.size()) != word) return fail();
    pos_ += word.size();
    return true;
  }

  // The first character alone decides the kind. depth counts the containers already open, so
  // scalars add nothing: with a limit of 1, "[1]" passes and "[[1]]" fails at the inner bracket.
  bool value(RawValue& out, int depth) {
    if (pos_ >= in_.size()) return fail();
    switch (in_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = RawValue::Kind::kString;
        return string(out.text);
      case 't':
        out.kind = RawValue::Kind::kBool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = RawValue::Kind::kBool;
        out.boolean = false;
        return literal("false");
      case 'n':
        out.kind = RawValue::Kind::kNull;
        return literal("null");
      // Any other character lands here too; number() rejects what is not a digit or a minus sign.
      default:
        out.kind = RawValue::Kind::kNumber;
        return number(out.text);
    }
  }

  bool object(RawValue& out, int depth) {
    // Tested before anything nested is read, so recursion stops at the limit however long the
    // input is.
    if (depth > limit_) return fail(ParseStatus::kTooDeep);
    out.kind = RawValue::Kind::kObject;
    ++pos_;
    skipSpace();
    // The empty object is handled ahead of the loop because the loop demands a key on every pass.
    // That also makes "{\"a\":1,}" a syntax error.
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= in_.size() || in_[pos_] != '"') return fail();
      RawValue::Member m;
      if (!string(m.first)) return false;
      skipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') return fail();
      ++pos_;
      skipSpace();
      if (!value(m.second, depth)) return false;
      out.members.push_back(std::move(m));
      skipSpace();
      if (pos_ >= in_.size()) return fail();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        break;
      }
      return fail();
    }
    // Byte order of keys; of duplicates the last one counts, as a decoder into a map does.
    std::stable_sort(out.members.begin(), out.members.end(),
                     [](const RawValue::Member& a, const RawValue::Member& b) { return a.first < b.first; });
    // The stable sort leaves equal keys in input order, so overwriting the back keeps the latest.
    // Keys b=1, a=2, b=3 sort to a=2, b=1, b=3 and end as a=2, b=3.
    std::vector<RawValue::Member> unique;
    unique.reserve(out.members.size());
    for (auto& m : out.members) {
      if (!unique.empty() && unique.back().first == m.first) {
        unique.back() = std::move(m);
      } else {
        unique.push_back(std::move(m));
      }
    }
    out.members = std::move(unique);
    return true;
  }

  bool array(RawValue& out, int depth) {
    if (depth > limit_) return fail(ParseStatus::kTooDeep);
    out.kind = RawValue::Kind::kArray;
    ++pos_;
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      // A fresh item for each pass, since value() fills its target without clearing it first.
      RawValue item;
      if (!value(item, depth)) return false;
      out.items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= in_.size()) return fail();
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail();
    }
  }

  // Reads four hex digits of either case, and moves the cursor only on success. It sets no status;
  // the caller decides whether a failure is an error.
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > in_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    pos_ += 4;
    return true;
  }

  // Expects the cursor on the opening quote, which both callers have checked. It appends, so out
  // must start empty.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Unescaped bytes are copied as one run, without checking their UTF-8. The cast to unsigned
      // matters where char is signed: bytes from 0x80 up would otherwise compare as negative and
      // be taken for control characters.
      size_t start = pos_;
      while (pos_ < in_.size() && in_[pos_] != '"' && in_[pos_] != '\\' &&
             static_cast<unsigned char>(in_[pos_]) >= 0x20) {
        ++pos_;
      }
      out.append(in_.substr(start, pos_ - start));
      if (pos_ >= in_.size()) return fail();
      char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail();  // a raw control character
      ++pos_;
      if (pos_ >= in_.size()) return fail();
      char e = in_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return fail();
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs only with a following low one; alone it is U+FFFD.
            uint32_t lo = 0;
            size_t save = pos_;
            if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                cp = base::kRuneError;
              }
            } else {
              cp = base::kRuneError;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = base::kRuneError;
          }
          base::AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail();
      }
    }
  }

  // False means no digit was found, which is how "1." and "1e" get rejected.
  bool digits() {
    size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Checks the JSON number grammar but converts nothing, so size and precision are unlimited.
  bool number(std::string& out) {
    size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size()) return fail();
    // A leading zero ends the integer part. For "01" the text is "0", and the "1" left behind
    // makes the caller fail.
    if (in_[pos_] == '0') {
      ++pos_;
    } else if (in_[pos_] >= '1' && in_[pos_] <= '9') {
      digits();
    } else {
      return fail();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail();
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return fail();
    }
    out.assign(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  int limit_;
  size_t pos_ = 0;
  // Meaningful only after a method has returned false; Run does not read it on success.
  ParseStatus status_ = ParseStatus::kSyntax;
};

}  // namespace

// Binary search, so members must be sorted by key. The pointer is valid until members changes, for
// example through Set.
const RawValue* RawValue::Find(std::string_view key) const {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

RawValue* RawValue::Find(std::string_view key) {
  // Casting const away is sound because this overload is called on a non-const object.
  return const_cast<RawValue*>(static_cast<const RawValue*>(this)->Find(key));
}

// Inserts at the lower bound, so no new sort is needed. The kind is left alone: on a value that is
// not an object, EncodeRaw would not write the member.
void RawValue::Set(std::string key, RawValue v) {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members.end() && it->first == key) {
    it->second = std::move(v);
  } else {
    members.insert(it, Member(std::move(key), std::move(v)));
  }
}

ParseStatus ParseRaw(std::string_view in, RawValue& out, int limit) {
  // Clears what an earlier parse left, since the parser appends to members and items. For the same
  // reason in must not view text owned by out.
  out = RawValue();
  return Parser(in, limit).Run(out);
}

// Appends the quoted string to out, whose existing content stays.
void EncodeRawString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain printable ASCII go in one piece.
    size_t run = i;
    while (run < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s, i);
    // The width tells a bad byte from a real U+FFFD in the input, which takes three bytes and is
    // copied unchanged. Moving on by the width resumes right after the bad byte.
    if (r.rune == base::kRuneError && r.width == 1) {
      out += "\uFFFD";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out.push_back('"');
}

// Recurses once per nesting level, so the tree's depth must be bounded beforehand, as ParseRaw's
// limit does.
void EncodeRaw(const RawValue& v, std::string& out) {
  switch (v.kind) {
    case RawValue::Kind::kNull:
      out += "null";
      return;
    case RawValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case RawValue::Kind::kNumber:
      // Written without a check, so a number built by hand must already hold valid JSON number
      // text.
      out += v.text;
      return;
    case RawValue::Kind::kString:
      EncodeRawString(v.text, out);
      return;
    case RawValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out.push_back(',');
        first = false;
        EncodeRaw(item, out);
      }
      out.push_back(']');
      return;
    }
    case RawValue::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, val] : v.members) {
        if (!first) out.push_back(',');
        first = false;
        EncodeRawString(key, out);
        out.push_back(':');
        EncodeRaw(val, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace ormel::logging::detail
