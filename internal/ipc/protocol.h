#pragma once
// The service pipe protocol: the request and response envelopes, the method names, the error
// codes and the codec both ends use. One request per line, one response per line; each line
// is compact JSON followed by a line feed.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/ipc/records.h"
#include "internal/platform/pipe.h"

namespace ormel::ipc {

// The pipe the service listens on when no other name is given: "\\.\pipe\ormel-service".
inline constexpr std::string_view kDefaultPipeName = platform::kDefaultPipeName;

// A request line, its line feed included, holds at most this many bytes.
inline constexpr size_t kMaxLineBytes = 65536;

namespace method {
inline constexpr std::string_view GetStatus = "GetStatus";
inline constexpr std::string_view StartTunnel = "StartTunnel";
inline constexpr std::string_view StopTunnel = "StopTunnel";
inline constexpr std::string_view ProbeTunnel = "ProbeTunnel";
inline constexpr std::string_view GetTrafficStats = "GetTrafficStats";
inline constexpr std::string_view GetProxyCoreVersion = "GetProxyCoreVersion";
inline constexpr std::string_view GetGeoAssets = "GetGeoAssets";
inline constexpr std::string_view UpdateGeoAssets = "UpdateGeoAssets";
inline constexpr std::string_view UpdateRouting = "UpdateRouting";
inline constexpr std::string_view GetRoutingState = "GetRoutingState";
inline constexpr std::string_view ApplyKillSwitch = "ApplyKillSwitch";
inline constexpr std::string_view UpdateTunnelPolicy = "UpdateTunnelPolicy";
inline constexpr std::string_view SetKeepConnected = "SetKeepConnected";
inline constexpr std::string_view NotifyTunnelRecovery = "NotifyTunnelRecovery";
inline constexpr std::string_view BeginRecoverySwitch = "BeginRecoverySwitch";
inline constexpr std::string_view EndRecoverySwitch = "EndRecoverySwitch";
}  // namespace method

namespace code {
inline constexpr std::string_view BadJSON = "bad_json";
inline constexpr std::string_view UnknownMethod = "unknown_method";
inline constexpr std::string_view BadRequest = "bad_request";
inline constexpr std::string_view HandlerError = "handler_error";
inline constexpr std::string_view Busy = "busy";
inline constexpr std::string_view StartFailed = "start_failed";
inline constexpr std::string_view StopFailed = "stop_failed";
inline constexpr std::string_view KillSwitchFailed = "kill_switch_failed";
inline constexpr std::string_view GeoAssetsUpdateFailed = "geo_assets_update_failed";
inline constexpr std::string_view PolicyFailed = "policy_failed";
}  // namespace code

struct Request {
  std::string id;
  std::string method;
  std::optional<JSON> params;  // absent: no "params" key; otherwise copied as it came
};

// The error record of a failure response (not to be confused with base::Error).
struct Error {
  std::string code;
  std::string message;
};

struct Response {
  std::string id;
  bool ok = false;
  std::optional<JSON> result;  // on success, when there is a result
  std::optional<Error> error;  // on failure
};

void to_json(JSON& j, const Request& r);
base::Error DecodeJson(const JSON& j, Request& r, std::string_view path);
void to_json(JSON& j, const Error& r);
base::Error DecodeJson(const JSON& j, Error& r, std::string_view path);
void to_json(JSON& j, const Response& r);
base::Error DecodeJson(const JSON& j, Response& r, std::string_view path);

// The JSON of a value, refusing what JSON cannot carry (NaN and infinities), as the encoder
// of the other end would.
base::Result<JSON> checkedJSON(JSON j);
template <class T>
base::Result<JSON> EncodeRecord(const T& v) {
  return checkedJSON(JSON(v));
}

// A request without params.
Request NewRequest(std::string id, std::string_view method);
// A request whose params are the JSON of params; an encoding failure builds no request.
template <class P>
base::Result<Request> NewRequest(std::string id, std::string_view method, const P& params) {
  auto j = EncodeRecord(params);
  if (!j) return base::Fail(j.error());
  return Request{std::move(id), std::string(method), std::move(*j)};
}

// A success without a result.
Response Success(std::string id);
// A success carrying the JSON of result; an encoding failure builds no response.
template <class R>
base::Result<Response> Success(std::string id, const R& result) {
  auto j = EncodeRecord(result);
  if (!j) return base::Fail(j.error());
  return Response{std::move(id), true, std::move(*j), std::nullopt};
}

// A failure with the code and the error's text ("" without an error).
Response Failure(std::string id, std::string_view code, const base::Error& err);

// The params of req as record P: the zero record when they are absent or null, else
// "decode params for <method>: <cause>" on a decoding failure.
base::Error decodeParamsInto(const Request& req, const std::function<base::Error(const JSON&)>& decode);
template <class P>
base::Result<P> DecodeParams(const Request& req) {
  P out{};
  base::Error e = decodeParamsInto(req, [&](const JSON& j) { return DecodeJson(j, out, std::string_view{}); });
  if (e) return base::Fail(e);
  return out;
}

// The failure of a response with ok false: "<code>: <message>", or "ipc request failed"
// without an error record. Nil for a success.
base::Error ResponseError(const Response& resp);

// Decodes resp's result into out: on success the result (nothing for an absent or null result;
// on a decoding failure out keeps what was decoded); on failure out is reset to the zero
// record and the ResponseError is returned. The response's id is not checked.
template <class R>
base::Error DecodeResult(const Response& resp, R& out) {
  out = R{};
  if (!resp.ok) return ResponseError(resp);
  if (!resp.result) return {};
  return DecodeJson(*resp.result, out, std::string_view{});
}

// ---- framing

// The line of a request: compact JSON and a line feed. A line over kMaxLineBytes is refused
// with ErrRequestTooLarge, since the service would drop it unanswered.
extern const base::Error ErrRequestTooLarge;
base::Result<std::string> EncodeRequestLine(const Request& req);
// The line of a response: compact JSON and a line feed.
std::string EncodeResponseLine(const Response& resp);

// A request from one line (without its line feed): not JSON, not an object of the request's
// shape, or an empty line is an error (the server answers bad_json); JSON null is an empty
// request.
base::Result<Request> DecodeRequestLine(std::string_view line);
// A response from one complete JSON value.
base::Result<Response> DecodeResponse(std::string_view text);

// Splits a byte stream into request lines the way the server reads them: a line ends at a
// line feed, one carriage return before it is dropped, and the last line may end with the
// stream. A line that, with its line feed, does not fit in kMaxLineBytes is an error.
class LineReader {
 public:
  // Adds bytes read from the stream.
  void Append(std::string_view data) { buf_.append(data); }
  // Marks the end of the stream: the bytes after the last line feed become the last line.
  void Finish() { finished_ = true; }

  // The next complete line; nullopt when more bytes are needed (or, after Finish, when the
  // stream is used up); ErrLineTooLong once a line outgrew the limit (reading stops there).
  base::Result<std::optional<std::string>> Next();

  // Bytes held that no line returned so far took.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};
extern const base::Error ErrLineTooLong;

// Finds the end of the first JSON value in data (after leading white space) without parsing
// it: the index just past it, or nullopt while the value is incomplete. A reader uses it to
// take one value off a stream without waiting for the line feed that follows it.
std::optional<size_t> JSONValueEnd(std::string_view data);

// JSONValueEnd for a buffer that grows between calls: each call goes on from where the last
// stopped, so every byte is looked at once however the stream is split. data must start with
// what the previous calls saw. Once an end is found it is returned again.
class JSONValueScanner {
 public:
  std::optional<size_t> Scan(std::string_view data);

 private:
  enum class Mode { kSpace, kLiteral, kNested };
  Mode mode_ = Mode::kSpace;
  size_t pos_ = 0;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  std::optional<size_t> end_;
};

}  // namespace ormel::ipc
