#pragma once
// The contract headers every backend request and ping carries, and the report of each sent
// request: the pieces that do not need a client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/time.h"

namespace ormel::api {

// A per-request network trace; the client itself leaves it absent.
struct NetworkTrace {
  std::vector<std::string> Stages;
  bool Reused = false;
  std::string Result;
};

// The report of one sent request.
struct RequestObservation {
  std::optional<api::NetworkTrace> NetworkTrace;
  bool DecodeFailed = false;
  std::string Route;   // ReportingRoute of Path
  std::string Path;    // the request URL's path as sent, base path included
  std::string Method;
  std::string RequestID;  // the request's own, or the reply's when that one is valid
  int StatusCode = 0;     // 0 when no reply arrived
  base::Duration Elapsed{0};
  uint64_t Generation = 0;
};

// The Accept-Language value for a user-interface language code ("en" for anything unknown).
std::string AcceptLanguageFor(std::string_view code);
// Lower-case hexadecimal SHA-256 of the device identifier.
std::string DeviceAnchor(std::string_view device_id);
// The route label of a request path: identifiers and query values never appear in it.
std::string ReportingRoute(std::string_view path);

// Each text split at commas, pieces trimmed, empty and repeated pieces dropped, order kept.
std::vector<std::string> normalizeCapabilities(const std::vector<std::string>& texts);
// Why a request succeeded only on another base URL: "http_5xx", "dns", "timeout" or "tls".
std::string reportingSwitchReason(const base::Error& last);
// Whether a reply's X-Request-ID may stand in the report: 8 to 64 of [A-Za-z0-9._:-].
bool validReplyRequestID(std::string_view id);
// The canonical form of a header name ("x-request-id" -> "X-Request-Id"); a name with
// characters outside the token set is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace ormel::api
