#pragma once
// The backend base URLs: the built-in ones, the choice by build channel, and the parsing
// and path rules every base URL and request URL goes through.

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/url.h"
#include "internal/base/errors.h"
#include "internal/version/version.h"

namespace ormel::api {

inline constexpr std::string_view kAPIBaseURLEnv = "ORMEL_API_BASE_URL";

// The primary API host, the backup host and the host behind a content-delivery network, each
// "https://<host>/api/v1", in this order.
std::vector<std::string> BuiltInBaseURLs();

// The base URL texts for a channel. ORMEL_API_BASE_URL, when set (not blank), replaces the
// built-in ones, but only where the build may take it (allow_override, from the build
// identity) and never on "release": it may name a plain-http host, which would then receive
// the bearer token. "test" without it gives none.
std::vector<std::string> DefaultBaseURLCandidates(std::string_view channel,
                                                  bool allow_override = version::AllowsAPIBaseURLOverride());

// A base URL: http or https with a host, a path ending in "/", no query or fragment.
base::Result<URL> parseBaseURL(std::string_view text);
// Appends "/api/v1" to the path of an offered domain unless it ends with it; the text
// unchanged when it does not parse to a URL with a host.
std::string ensureAPIPrefix(std::string_view text);
// The request URL of an endpoint path below a base URL. Refuses a path with a "." or ".."
// segment (resolution would make it another path) and one that would leave the base URL
// (another scheme or host, or a path outside the base path), which would send the request
// and its token elsewhere.
base::Result<std::string> appendPath(const URL* base, std::string_view path);

}  // namespace ormel::api
