/*
 * Parses, prints and formats JSON, and holds the non-template helpers behind the header's
 * decoders. Both parse entry points run one template, which refuses a byte-order mark, scans the
 * raw bytes for NULs and depth, repairs invalid UTF-8, and only then lets nlohmann build the
 * value. Exceptions from that step become syntax errors, so callers see a Result. The depth scan
 * has to come first because formatting and dumping recurse once per nesting level. The functions
 * share no mutable state.
 */
#include "internal/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "internal/base/text.h"

namespace ormel::base {

namespace {

Error syntaxError(std::string msg) { return errors::Make<JSONError>(JSONError::Kind::kSyntax, std::move(msg)); }

// Invalid bytes each become U+FFFD, as the system's decoder reads broken strings.
std::string replaceInvalidBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // The width test tells a broken byte from a genuine U+FFFD in the input, which takes three
    // bytes and is copied unchanged.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\uFFFD";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

// nlohmann's messages end in "; last read: '<input>'", up to the whole bad token: the text
// keeps the position ("parse error at line 1, column 5: ...") and drops the content.
std::string parseMessage(const std::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what[0] == '[') {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (size_t cut = what.find("; last read: "); cut != std::string_view::npos) what = what.substr(0, cut);
  // "number overflow parsing '1e400'" names the number itself.
  if (size_t cut = what.find(" parsing '"); cut != std::string_view::npos && what.ends_with('\'')) {
    what = what.substr(0, cut);
  }
  return "json: " + std::string(what);
}

template <class J>
Result<J> parseAs(std::string_view s) {
  // nlohmann would skip a byte-order mark; the files whose format allows one skip it
  // themselves, so for every other reader it stays an error.
  if (s.starts_with("\xEF\xBB\xBF")) {
    return Fail(syntaxError("json: invalid character 'ï' looking for beginning of value"));
  }
  // Runs on the input as received, before any byte is replaced, so the offsets in its errors match
  // the caller's text.
  if (Error e = CheckJSONInput(s)) return Fail(e);
  // Declared outside the if because s becomes a view into it and is still read by the parse below.
  std::string fixed;
  if (!ValidUTF8(s)) {
    fixed = replaceInvalidBytes(s);
    s = fixed;
  }
  try {
    return J::parse(s.begin(), s.end());
  } catch (const std::exception& e) {
    return Fail(syntaxError(parseMessage(e)));
  }
}

// The %v text of a float: shortest digits, exponent form below 1e-4 and from 1e+06 up.
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  size_t e = s.find('e');
  // from_chars accepts a minus but no plus, so a '+' after the 'e' is skipped: "1e+06" is read
  // from "06" and "1e-05" from "-05".
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // The exponent comes from the already rounded shortest digits. 1234567.0 has exponent 6 and
  // stays "1.234567e+06"; 0.0001 has -4 and is rewritten as "0.0001".
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fix.ptr - buf));
}

// Appends to out, recursing for nested values. Strings are neither quoted nor escaped at any
// level, so the text is for reading and can't be parsed back: {"b":[1,"x"],"a":null} gives
// "map[a:<nil> b:[1 x]]".
template <class J>
void formatValue(std::string& out, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::string:
      out += j.template get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(j.template get<int64_t>());
      return;
    // Kept apart from the signed case because values above the int64 maximum fit only in uint64_t.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(j.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += formatFloat(j.template get<double>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ' ';
        first = false;
        formatValue(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // Sorted by key whatever the object's own order, as the system prints maps.
      std::vector<std::pair<std::string_view, const J*>> members;
      // Holds views of the keys and pointers to the values, so sorting copies no subtree; both
      // point into j, which must not change meanwhile.
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : members) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        formatValue(out, *v);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::binary:
      out += "[binary]";
      return;
  }
}

// A number is shown with its value, other kinds by name only: 1.5 read into an int64 at "a.b"
// gives "json: cannot unmarshal number 1.5 into field a.b of type int64". An empty path means the
// whole document and drops the field part.
template <class J>
Error typeErrorOf(const J& v, std::string_view path, std::string_view type) {
  std::string what;
  if (v.is_number()) {
    what = "number " + Dump(v);
  } else if (v.is_string()) {
    what = "string";
  } else if (v.is_boolean()) {
    what = "bool";
  } else if (v.is_array()) {
    what = "array";
  } else if (v.is_object()) {
    what = "object";
  } else {
    what = "null";
  }
  if (path.empty()) {
    return errors::Make<JSONError>(JSONError::Kind::kType,
                                   fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
  }
  return errors::Make<JSONError>(JSONError::Kind::kType,
                                 fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, type));
}

}  // namespace

bool IsJSONError(const Error& err) { return errors::As<JSONError>(err) != nullptr; }

// One pass without recursion or allocation for the scan itself. Brackets count only outside
// strings, and their pairing is left to the parser, as are unterminated strings.
Error CheckJSONInput(std::string_view s) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\0') return syntaxError(fmt::format("json: invalid NUL byte at offset {}", i));
    if (inString) {
      if (c == '\\') {
        // The escaped byte is looked at too: an escaped NUL is still a NUL in the input.
        if (i + 1 < s.size() && s[i + 1] == '\0') return syntaxError(fmt::format("json: invalid NUL byte at offset {}", i + 1));
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Counts before comparing, so 512 open levels pass and the 513th bracket fails with its
      // zero-based offset.
      if (++depth > kMaxJSONDepth) {
        return syntaxError(fmt::format("json: exceeded max depth of {} at offset {}", kMaxJSONDepth, i));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

// Indent -1 selects single-line output, and the false leaves non-ASCII text unescaped. The replace
// handler matters for values built in code, whose strings never went through Parse: nlohmann's
// default handler throws on invalid UTF-8.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string DumpIndent(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string DumpIndent(const OrderedJson& j) { return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace); }

Result<Json> Parse(std::string_view s) { return parseAs<Json>(s); }
Result<OrderedJson> ParseOrdered(std::string_view s) { return parseAs<OrderedJson>(s); }

std::string FormatValue(const Json& j) {
  std::string out;
  formatValue(out, j);
  return out;
}

std::string FormatValue(const OrderedJson& j) {
  std::string out;
  formatValue(out, j);
  return out;
}

// nlohmann calls this hook when a Json is built from a Time. ObjectWriter formats a Time directly
// with the same function, so change both together.
void to_json(Json& j, const Time& t) { j = FormatRFC3339Nano(t); }
void to_json(OrderedJson& j, const Time& t) { j = FormatRFC3339Nano(t); }

namespace json_detail {

Error typeError(const Json& v, std::string_view path, std::string_view type) { return typeErrorOf(v, path, type); }
Error typeError(const OrderedJson& v, std::string_view path, std::string_view type) {
  return typeErrorOf(v, path, type);
}

Error timeError(std::string_view path, const Error& cause) {
  if (path.empty()) return errors::Errorf("json: {}", cause);
  return errors::Errorf("json: field {}: {}", path, cause);
}

// Builds the path shown in error texts as decoding descends: "servers[2]" and "port" give
// "servers[2].port", and at the root the key stands alone without a dot.
std::string member(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// The index is zero-based, and an element of a root array is named just "[0]".
std::string element(std::string_view path, size_t index) { return fmt::format("{}[{}]", path, index); }

}  // namespace json_detail

}  // namespace ormel::base
