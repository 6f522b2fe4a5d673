#pragma once
// How the backend's request and reply records are read and written: each record describes
// its fields once, in declaration order, and the same description drives both directions,
// so a key can never be spelt one way on the wire out and another on the way in.
//
//   template <class F, RecordOf<ConnectRequest> R>
//   void describe(F& f, R& r) {
//     f.field("node_id", r.NodeID).omit("product", r.Product);
//   }
//   ORMEL_API_RECORD_JSON(ConnectRequest)   // defines DecodeJson and to_json
//
// Decoding follows the rules of base::ObjectReader (every key optional, unknown keys ignored,
// strict types) and replaces the target only when every member decoded. On encoding, a field
// is always written; one described with omit is left out when empty; omitNil leaves out only
// an absent (null) JSON value, so a present 0 or "" of a raw member is still written.

#include <concepts>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace ormel::api {

// Declares the JSON pair of one record (found by argument-dependent lookup).
#define ORMEL_API_DECLARE_JSON(T)                                             \
  base::Error DecodeJson(const base::Json& v, T& out, std::string_view path); \
  void to_json(base::OrderedJson& j, const T& v)

namespace record_detail {

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

class FieldReader {
 public:
  FieldReader(const base::Json& v, std::string_view path) : r_(v, path) {}
  template <class T>
  FieldReader& field(std::string_view key, T& out) {
    r_.Get(key, out);
    return *this;
  }
  template <class T>
  FieldReader& omit(std::string_view key, T& out) {
    return field(key, out);
  }
  FieldReader& omitNil(std::string_view key, base::Json& out) { return field(key, out); }
  base::Error Err() const { return r_.Err(); }

 private:
  base::ObjectReader r_;
};

class FieldWriter {
 public:
  template <class T>
  FieldWriter& field(std::string_view key, const T& v) {
    w_.Set(key, v);
    return *this;
  }
  template <class T>
  FieldWriter& omit(std::string_view key, const T& v) {
    w_.SetOmitEmpty(key, v);
    return *this;
  }
  FieldWriter& omitNil(std::string_view key, const base::Json& v) {
    if (!v.is_null()) w_.Set(key, v);
    return *this;
  }
  base::OrderedJson Take() { return w_.Take(); }

 private:
  base::ObjectWriter w_;
};

template <class T>
base::Error decodeRecord(const base::Json& v, T& out, std::string_view path) {
  T fresh{};
  FieldReader r(v, path);
  describe(r, fresh);
  if (base::Error e = r.Err()) return e;
  out = std::move(fresh);
  return {};
}

template <class T>
base::OrderedJson encodeRecord(const T& in) {
  FieldWriter w;
  describe(w, in);
  return w.Take();
}

}  // namespace record_detail

// Defines the JSON pair of a record from its describe function (in a .cpp, after describe).
#define ORMEL_API_RECORD_JSON(T)                                               \
  base::Error DecodeJson(const base::Json& v, T& out, std::string_view path) { \
    return record_detail::decodeRecord(v, out, path);                          \
  }                                                                            \
  void to_json(base::OrderedJson& j, const T& v) { j = record_detail::encodeRecord(v); }

}  // namespace ormel::api
