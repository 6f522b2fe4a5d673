#pragma once
// JSON with the system's rules, over nlohmann::json.
//
// Two object kinds:
//   Json         members in ascending byte order of their keys (generic documents, written compact
//                and sorted: the proxy-core document, diagnostics lines).
//   OrderedJson  members in insertion order (typed records, written in field order).
//
// Writing never throws: Dump and DumpIndent turn invalid UTF-8 into U+FFFD. Parse never throws.
//
// Decoding is strict per value and lenient per object, like the system's decoder:
//   - a missing member, or a null one, leaves the target as it was (null clears an optional,
//     a list, a map or a raw JSON target);
//   - a value of the wrong type is an error naming the member: an integer refuses 1.5 and "1",
//     an unsigned integer refuses -1, a bool refuses "true", a string refuses 5;
//   - unknown members are ignored; after a bad member the others are still decoded and the
//     first error is returned.
//
//   struct Params { std::string mode; uint64_t generation = 0; std::optional<bool> lan; };
//   Error DecodeJson(const base::Json& v, Params& p, std::string_view path) {  // found by ADL
//     return base::ObjectReader(v, path).Get("mode", p.mode).Get("generation", p.generation)
//         .Get("allowLan", p.lan).Err();
//   }
//   void to_json(base::OrderedJson& j, const Params& p) {                   // nlohmann's hook
//     j = base::ObjectWriter().Set("mode", p.mode).SetOmitEmpty("generation", p.generation)
//         .SetOmitEmpty("allowLan", p.lan).Take();
//   }
//
// With both defined, Params works inside std::vector, std::map and std::optional on either side.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"
#include "internal/base/time.h"
#include "internal/base/timefmt.h"

namespace ormel::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class J>
concept JsonValue = std::same_as<J, Json> || std::same_as<J, OrderedJson>;

// Compact: dump(-1, ' ', false, replace).
std::string Dump(const Json& j);
std::string Dump(const OrderedJson& j);
// Indented by two spaces, for the small state files.
std::string DumpIndent(const Json& j);
std::string DumpIndent(const OrderedJson& j);

// The deepest nesting of arrays and objects a document may have. Values are copied, compared
// and written recursively, so a hostile document of deep brackets (a pipe request, a reply, a
// file) must be stopped before it is built; no document of the system comes near this.
inline constexpr int kMaxJSONDepth = 512;

// The decoder's own failures: a syntax error (a document that is not one JSON value, too deep,
// or with a NUL byte) or a type mismatch ("cannot unmarshal"). Neither is a network error.
// Texts name the position in the input, never its content.
class JSONError : public ErrorNode {
 public:
  enum class Kind { kSyntax, kType };
  JSONError(Kind kind, std::string msg) : kind_(kind), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  Kind GetKind() const { return kind_; }

 private:
  Kind kind_;
  std::string msg_;
};
// A JSONError anywhere in err's chain.
bool IsJSONError(const Error& err);

// What every JSON entry point checks before parsing: no NUL byte (nlohmann's reader takes one
// as the end of the input, so "{...}\0garbage" would pass as one value) and no nesting deeper
// than kMaxJSONDepth. Nil, or a syntax JSONError naming the byte offset.
Error CheckJSONInput(std::string_view s);

// One complete JSON value; trailing text other than white space is an error, and so is a
// leading byte-order mark (strip it first where a file's format allows one), a NUL byte and
// nesting deeper than kMaxJSONDepth. Invalid UTF-8 bytes inside strings become U+FFFD.
Result<Json> Parse(std::string_view s);
Result<OrderedJson> ParseOrdered(std::string_view s);

// The plain %v text of a value: strings as they are, map[k:v ...] with sorted keys, [a b],
// <nil>, true/false, integers in full, other numbers in the short %g form (1.5, 1e+06).
std::string FormatValue(const Json& j);
std::string FormatValue(const OrderedJson& j);

// A time is written as RFC 3339 text with trimmed nanoseconds.
void to_json(Json& j, const Time& t);
void to_json(OrderedJson& j, const Time& t);

namespace json_detail {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T, class C, class A>
struct isStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                  !std::same_as<T, wchar_t>;

// Type names as errors show them ("int64", "[]string", "map[string]bool").
template <class T>
std::string typeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::floating_point<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::same_as<T, Time>) {
    return "time";
  } else if constexpr (JsonValue<T>) {
    return "json";
  } else if constexpr (isOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (isVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (isStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

// "json: cannot unmarshal <what v is> into field <path> of type <type>".
Error typeError(const Json& v, std::string_view path, std::string_view type);
Error typeError(const OrderedJson& v, std::string_view path, std::string_view type);
Error timeError(std::string_view path, const Error& cause);
std::string member(std::string_view path, std::string_view key);
std::string element(std::string_view path, size_t index);

}  // namespace json_detail

// Strict decoders of one value; path names it in errors ("" for the whole document). Records
// add their own overload, Error DecodeJson(const Json&, Record&, std::string_view), beside
// the record so that argument-dependent lookup finds it.
template <JsonValue J>
Error DecodeJson(const J& v, std::string& out, std::string_view path);
template <JsonValue J>
Error DecodeJson(const J& v, bool& out, std::string_view path);
template <JsonValue J, json_detail::Integer T>
Error DecodeJson(const J& v, T& out, std::string_view path);
template <JsonValue J, std::floating_point T>
Error DecodeJson(const J& v, T& out, std::string_view path);
template <JsonValue J>
Error DecodeJson(const J& v, Time& out, std::string_view path);
template <JsonValue J, JsonValue K>
Error DecodeJson(const J& v, K& out, std::string_view path);
template <JsonValue J, class T>
Error DecodeJson(const J& v, std::optional<T>& out, std::string_view path);
template <JsonValue J, class T, class A>
Error DecodeJson(const J& v, std::vector<T, A>& out, std::string_view path);
template <JsonValue J, class T, class C, class A>
Error DecodeJson(const J& v, std::map<std::string, T, C, A>& out, std::string_view path);

// Reads the members of one object into typed fields, remembering the first error. It refers
// to v, which must outlive it (use it within one statement, as in the example above).
template <JsonValue J>
class BasicObjectReader {
 public:
  // A null value reads as an object without members; any other non-object is an error.
  explicit BasicObjectReader(const J& v, std::string_view path = {}) : v_(v), path_(path) {
    if (!v.is_null() && !v.is_object()) err_ = json_detail::typeError(v, path, "object");
  }

  template <class T>
  BasicObjectReader& Get(std::string_view key, T& out) {
    if (!v_.is_object()) return *this;
    auto it = v_.find(std::string(key));
    if (it == v_.end()) return *this;
    Error e = DecodeJson(*it, out, json_detail::member(path_, key));
    if (e && !err_) err_ = e;
    return *this;
  }

  bool Has(std::string_view key) const { return v_.is_object() && v_.contains(std::string(key)); }
  Error Err() const { return err_; }

 private:
  const J& v_;
  std::string path_;
  Error err_;
};

// Decodes into a fresh record and replaces out only when every member decoded, so a record is
// never left half-changed by a bad document.
template <class T, class F>
Error DecodeFresh(const Json& v, T& out, std::string_view path, F&& read) {
  T fresh{};
  BasicObjectReader<Json> r(v, path);
  read(r, fresh);
  if (Error e = r.Err()) return e;
  out = std::move(fresh);
  return {};
}
using ObjectReader = BasicObjectReader<Json>;
using OrderedObjectReader = BasicObjectReader<OrderedJson>;

// Decodes member key of obj into out (see the rules above).
template <JsonValue J, class T>
Error Get(const J& obj, std::string_view key, T& out) {
  return BasicObjectReader<J>(obj).Get(key, out).Err();
}

// The member as an optional value: nullopt when missing or null.
template <class T, JsonValue J>
Result<std::optional<T>> GetOptional(const J& obj, std::string_view key) {
  std::optional<T> out;
  if (Error e = Get(obj, key, out)) return Fail(e);
  return out;
}

// A whole document decoded into a fresh T.
template <class T, JsonValue J>
Result<T> DecodeAs(const J& v) {
  T out{};
  if (Error e = DecodeJson(v, out, std::string_view{})) return Fail(e);
  return out;
}

// ---- decoders

template <JsonValue J>
Error DecodeJson(const J& v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return json_detail::typeError(v, path, "string");
  out = v.template get_ref<const std::string&>();
  return {};
}

template <JsonValue J>
Error DecodeJson(const J& v, bool& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return json_detail::typeError(v, path, "bool");
  out = v.template get<bool>();
  return {};
}

template <JsonValue J, json_detail::Integer T>
Error DecodeJson(const J& v, T& out, std::string_view path) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u <= static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(u);
      return {};
    }
  } else if (v.is_number_integer()) {
    auto i = v.template get<int64_t>();
    bool fits;
    if constexpr (std::is_signed_v<T>) {
      fits = i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
             i <= static_cast<int64_t>(std::numeric_limits<T>::max());
    } else {
      fits = i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
    if (fits) {
      out = static_cast<T>(i);
      return {};
    }
  }
  return json_detail::typeError(v, path, json_detail::typeName<T>());
}

template <JsonValue J, std::floating_point T>
Error DecodeJson(const J& v, T& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_number()) return json_detail::typeError(v, path, json_detail::typeName<T>());
  double d = v.template get<double>();
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
    return json_detail::typeError(v, path, json_detail::typeName<T>());
  }
  out = static_cast<T>(d);
  return {};
}

template <JsonValue J>
Error DecodeJson(const J& v, Time& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return json_detail::typeError(v, path, "time");
  auto t = ParseRFC3339(v.template get_ref<const std::string&>());
  if (!t) return json_detail::timeError(path, t.error());
  out = *t;
  return {};
}

template <JsonValue J, JsonValue K>
Error DecodeJson(const J& v, K& out, std::string_view) {
  out = K(v);
  return {};
}

template <JsonValue J, class T>
Error DecodeJson(const J& v, std::optional<T>& out, std::string_view path) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T tmp{};
  if (Error e = DecodeJson(v, tmp, path)) return e;
  out = std::move(tmp);
  return {};
}

template <JsonValue J, class T, class A>
Error DecodeJson(const J& v, std::vector<T, A>& out, std::string_view path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return json_detail::typeError(v, path, json_detail::typeName<std::vector<T, A>>());
  std::vector<T, A> items;
  items.reserve(v.size());
  Error first;
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    Error e = DecodeJson(v[i], item, json_detail::element(path, i));
    if (e && !first) first = e;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return first;
}

template <JsonValue J, class T, class C, class A>
Error DecodeJson(const J& v, std::map<std::string, T, C, A>& out, std::string_view path) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  using M = std::map<std::string, T, C, A>;
  if (!v.is_object()) return json_detail::typeError(v, path, json_detail::typeName<M>());
  M items;
  Error first;
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    Error e = DecodeJson(it.value(), item, json_detail::member(path, it.key()));
    if (e && !first) first = e;
    items.emplace(it.key(), std::move(item));
  }
  out = std::move(items);
  return first;
}

// ---- writing

class ObjectWriter;

namespace json_detail {

template <class V>
OrderedJson toValue(const V& v);

template <class V>
bool isEmpty(const V& v) {
  // Json converts implicitly to almost anything, so it is tested first.
  if constexpr (JsonValue<V>) {
    return v.is_null() || ((v.is_array() || v.is_object()) && v.empty());
  } else if constexpr (std::same_as<V, Time>) {
    static_assert(!std::same_as<V, Time>, "a Time is never empty: use Set, or std::optional<Time>");
    return false;
  } else if constexpr (std::convertible_to<const V&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::same_as<V, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == 0;
  } else if constexpr (isOptional<V>::value) {
    return !v.has_value();
  } else if constexpr (isVector<V>::value || isStringMap<V>::value) {
    return v.empty();
  } else {
    static_assert(isVector<V>::value, "a record is never empty: use Set, or std::optional");
    return false;
  }
}

}  // namespace json_detail

// Builds an object with its members in the order they are set: typed records write their
// fields one by one, in declaration order, and the record's omit-empty marks become SetOmitEmpty.
// Values: texts, bools, numbers (uint64 kept exact), Time (RFC 3339 with trimmed nanoseconds),
// std::optional (null when absent), std::vector (an array, [] when empty), std::map of string
// keys (an object, keys sorted), Json/OrderedJson, another ObjectWriter, and any record with a
// to_json(OrderedJson&, const Record&).
class ObjectWriter {
 public:
  template <class V>
  ObjectWriter& Set(std::string_view key, const V& v) {
    obj_[std::string(key)] = json_detail::toValue(v);
    return *this;
  }

  // Leaves the member out when v is empty: "", 0, false, an absent optional, an empty list or
  // map, or a null, empty-array or empty-object JSON value. A Time or a record is never empty,
  // so they do not compile here; write them with Set or as an optional.
  template <class V>
  ObjectWriter& SetOmitEmpty(std::string_view key, const V& v) {
    if (!json_detail::isEmpty(v)) Set(key, v);
    return *this;
  }

  const OrderedJson& Value() const& { return obj_; }
  OrderedJson Take() { return std::move(obj_); }
  std::string Dump() const { return base::Dump(obj_); }

 private:
  OrderedJson obj_ = OrderedJson::object();
};

namespace json_detail {

template <class V>
OrderedJson toValue(const V& v) {
  if constexpr (JsonValue<V>) {
    return OrderedJson(v);
  } else if constexpr (std::same_as<V, ObjectWriter>) {
    return v.Value();
  } else if constexpr (std::same_as<V, Time>) {
    return OrderedJson(FormatRFC3339Nano(v));
  } else if constexpr (std::convertible_to<const V&, std::string_view>) {
    return OrderedJson(std::string(std::string_view(v)));
  } else if constexpr (isOptional<V>::value) {
    return v ? toValue(*v) : OrderedJson(nullptr);
  } else if constexpr (isVector<V>::value) {
    OrderedJson a = OrderedJson::array();
    for (const auto& item : v) a.push_back(toValue(item));
    return a;
  } else if constexpr (isStringMap<V>::value) {
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, item] : v) o[k] = toValue(item);
    return o;
  } else {
    return OrderedJson(v);
  }
}

}  // namespace json_detail

}  // namespace ormel::base
