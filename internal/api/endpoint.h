#pragma once
// One backend operation as a value: its path, whether it needs the bearer token, extra
// headers, a time limit per attempt, and how its reply is judged. The helpers return
// changed copies, so shared endpoint values never change.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace ormel::api {

// The HTTP method as text.
using Method = std::string_view;
inline constexpr Method MethodGet = "GET";
inline constexpr Method MethodPost = "POST";
inline constexpr Method MethodPut = "PUT";
inline constexpr Method MethodDelete = "DELETE";

struct Endpoint {
  // Below the base URL, with or without a leading "/"; it may carry a query. Values from
  // outside go in through PathSegment (url.h), never as they are.
  std::string Path;
  bool RequiresAuth = false;
  std::map<std::string, std::string> Headers;
  // When above zero, a time limit for each attempt on top of the client's overall limit.
  base::Duration Timeout{0};
  // Sent at most once per attempt: never resent on a reused connection, redirects not followed.
  bool noReplay = false;
  // When not zero, the only status that counts as success.
  int expectedStatus = 0;

  Endpoint WithHeader(std::string name, std::string value) const;
  Endpoint WithTimeout(base::Duration d) const;
};

// path, "?" and the parameters in form encoding with names in sorted order; the path alone
// when there are none.
std::string withQuery(std::string_view path, const std::map<std::string, std::string>& params);

// "/client/config" with product, platform and app_version when not empty, and build always.
Endpoint ClientAppConfig(std::string_view product, std::string_view platform, std::string_view app_version,
                         std::string_view build);
// "/client/messages" with cursor when not empty and limit when above zero; needs the token.
Endpoint ClientMessages(std::string_view cursor, int64_t limit);

}  // namespace ormel::api
