/*
 * Turns request and response envelopes into one-line JSON and back, and cuts a byte stream into
 * lines or single JSON values. An outgoing envelope goes through to_json and base::Dump and then
 * gets its line feed. An incoming one is parsed into an ordered document and read by DecodeJson,
 * except that a request of the plain shape is read straight from the text. Params and results stay
 * raw JSON until a typed decoder asks for them. LineReader and JSONValueScanner keep their
 * position between calls, so each object serves one stream.
 */
#include "internal/ipc/protocol.h"

#include <cmath>

namespace ormel::ipc {

namespace errors = base::errors;
using base::ObjectWriter;
using Reader = base::OrderedObjectReader;

// EncodeRequestLine wraps this value in a longer text, so callers match it with errors::Is;
// ErrLineTooLong is returned as it is.
const base::Error ErrRequestTooLarge = errors::New("ipc request too large");
const base::Error ErrLineTooLong = errors::New("request line too long");

// ---- envelopes

void to_json(JSON& j, const Request& r) {
  ObjectWriter w;
  w.Set("id", r.id).Set("method", r.method);
  if (r.params) w.Set("params", *r.params);
  j = w.Take();
}

base::Error DecodeJson(const JSON& j, Request& r, std::string_view path) {
  return Reader(j, path).Get("id", r.id).Get("method", r.method).Get("params", r.params).Err();
}

void to_json(JSON& j, const Error& r) { j = ObjectWriter().Set("code", r.code).Set("message", r.message).Take(); }

base::Error DecodeJson(const JSON& j, Error& r, std::string_view path) {
  return Reader(j, path).Get("code", r.code).Get("message", r.message).Err();
}

void to_json(JSON& j, const Response& r) {
  ObjectWriter w;
  w.Set("id", r.id).Set("ok", r.ok);
  if (r.result) w.Set("result", *r.result);
  w.SetOmitEmpty("error", r.error);
  j = w.Take();
}

base::Error DecodeJson(const JSON& j, Response& r, std::string_view path) {
  return Reader(j, path).Get("id", r.id).Get("ok", r.ok).Get("result", r.result).Get("error", r.error).Err();
}

// ---- codec

namespace {

// Walks the tree and stops at the first bad number: {"a":[1,NaN]} goes object, array, float and
// fails there. Iterating a JSON object visits its values, so one loop serves arrays and objects.
bool allFinite(const JSON& j) {
  switch (j.type()) {
    case JSON::value_t::number_float:
      return std::isfinite(j.get<double>());
    case JSON::value_t::array:
    case JSON::value_t::object:
      for (const auto& item : j) {
        if (!allFinite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

base::Result<JSON> checkedJSON(JSON j) {
  // nlohmann would write NaN as null, silently changing the value; the peer's encoder refuses it.
  if (!allFinite(j)) return base::Fail(errors::New("json: unsupported value: NaN or infinity"));
  return j;
}

Request NewRequest(std::string id, std::string_view method) {
  return Request{std::move(id), std::string(method), std::nullopt};
}

Response Success(std::string id) { return Response{std::move(id), true, std::nullopt, std::nullopt}; }

// err may hold no error; the record is filled all the same, so ResponseError can still report the
// code.
Response Failure(std::string id, std::string_view code, const base::Error& err) {
  return Response{std::move(id), false, std::nullopt, Error{std::string(code), err ? err.Message() : ""}};
}

base::Error decodeParamsInto(const Request& req, const std::function<base::Error(const JSON&)>& decode) {
  // Null returns before the callback runs, which leaves the record at the defaults DecodeParams
  // gave it.
  if (!req.params || req.params->is_null()) return {};
  if (base::Error e = decode(*req.params)) return errors::Errorf("decode params for {}: {}", req.method, e);
  return {};
}

base::Error ResponseError(const Response& resp) {
  if (resp.ok) return {};
  if (!resp.error) return errors::New("ipc request failed");
  return errors::New(fmt::format("{}: {}", resp.error->code, resp.error->message));
}

// ---- framing

base::Result<std::string> EncodeRequestLine(const Request& req) {
  std::string line = base::Dump(JSON(req));
  line.push_back('\n');
  // The line feed is already counted here: 65535 bytes of JSON pass, 65536 make a line of 65537
  // and are refused.
  if (line.size() > kMaxLineBytes) {
    return base::Fail(errors::Errorf("{}: {} {} bytes with its line feed, over the limit of {}", ErrRequestTooLarge,
                                     req.method, line.size(), kMaxLineBytes));
  }
  return line;
}

std::string EncodeResponseLine(const Response& resp) {
  std::string line = base::Dump(JSON(resp));
  line.push_back('\n');
  return line;
}

namespace {

// A string of the request's own shape: printable ASCII with nothing to unescape.
bool plainString(std::string_view text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  const size_t begin = ++pos;
  for (; pos < text.size() && text[pos] != '"'; ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    // Escapes, control bytes and anything outside ASCII end the shortcut and are left to the full
    // decoder.
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  if (pos >= text.size()) return false;
  out.assign(text.substr(begin, pos - begin));
  ++pos;
  return true;
}

bool literal(std::string_view text, size_t& pos, std::string_view lit) {
  // substr throws when pos is past the end, but pos only moves over bytes already matched, so it
  // is at most text.size(). A shorter rest just compares unequal.
  if (text.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// The line as the client writes a request without params, {"id":"…","method":"…"}, read
// without a JSON document; false for any other line, which the full decoder reads. What it
// takes, the full decoder takes the same way.
bool plainRequest(std::string_view line, Request& r) {
  // A mismatch part way may leave r.id filled; the caller drops that record and starts a new one.
  // The last test refuses trailing bytes, even a blank.
  size_t pos = 0;
  return literal(line, pos, R"({"id":)") && plainString(line, pos, r.id) && literal(line, pos, R"(,"method":)") &&
         plainString(line, pos, r.method) && literal(line, pos, "}") && pos == line.size();
}

}  // namespace

base::Result<Request> DecodeRequestLine(std::string_view line) {
  // Most requests are of the one plain shape; parsing them costs more than answering them.
  if (Request plain; plainRequest(line, plain)) return plain;
  auto j = base::ParseOrdered(line);
  if (!j) return base::Fail(j.error());
  Request r;
  if (base::Error e = DecodeJson(*j, r, std::string_view{})) return base::Fail(e);
  return r;
}

base::Result<Response> DecodeResponse(std::string_view text) {
  auto j = base::ParseOrdered(text);
  if (!j) return base::Fail(j.error());
  Response r;
  if (base::Error e = DecodeJson(*j, r, std::string_view{})) return base::Fail(e);
  return r;
}

base::Result<std::optional<std::string>> LineReader::Next() {
  if (failed_) return base::Fail(ErrLineTooLong);
  size_t nl = buf_.find('\n', pos_);
  std::string line;
  // The length leaves room for the line feed: 65535 bytes before it fit, 65536 do not. A carriage
  // return counts too, as it is dropped only later.
  if (nl != std::string::npos && nl - pos_ < kMaxLineBytes) {
    line.assign(buf_, pos_, nl - pos_);
    // Returned lines stay in the buffer behind pos_ until it is used up or no full line is left,
    // which spares moving the rest for each line.
    pos_ = nl + 1;
  } else if (buf_.size() - pos_ >= kMaxLineBytes) {
    // kMaxLineBytes buffered without a line feed: the line cannot fit any more.
    failed_ = true;
    // Also reached when the line feed came too late: with 65536 bytes before it, at least 65537
    // are held. failed_ makes later calls fail too.
    return base::Fail(ErrLineTooLong);
  } else if (finished_ && pos_ < buf_.size()) {
    line.assign(buf_, pos_, std::string::npos);
    pos_ = buf_.size();
  } else {
    // Keep only the unfinished line.
    buf_.erase(0, pos_);
    pos_ = 0;
    return std::optional<std::string>();
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<std::string>(std::move(line));
}

std::optional<size_t> JSONValueEnd(std::string_view data) { return JSONValueScanner().Scan(data); }

std::optional<size_t> JSONValueScanner::Scan(std::string_view data) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (; !end_ && pos_ < data.size(); ++pos_) {
    char c = data[pos_];
    switch (mode_) {
      case Mode::kSpace:
        if (space(c)) continue;
        if (c == '{' || c == '[' || c == '"') {
          mode_ = Mode::kNested;
          // A top-level string has depth 0, so its closing quote ends the value; a bracket starts
          // at 1 and ends it on coming back to 0.
          depth_ = c == '"' ? 0 : 1;
          inString_ = c == '"';
          continue;
        }
        mode_ = Mode::kLiteral;
        [[fallthrough]];
      case Mode::kLiteral:
        // A bare literal or number ends at the first byte that cannot continue it.
        if (space(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"') end_ = pos_;
        continue;
      case Mode::kNested:
        if (inString_) {
          // escaped_ is kept between calls, so a backslash that ends one chunk still covers the
          // first byte of the next.
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            inString_ = false;
            if (depth_ == 0) end_ = pos_ + 1;
          }
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ <= 0) {
          // Both bracket kinds share one counter; whether they match is left to the parser.
          // {"a":[1]} goes 1, 2, 1, 0 and ends at 9.
          end_ = pos_ + 1;
        }
        continue;
    }
  }
  return end_;
}

}  // namespace ormel::ipc
