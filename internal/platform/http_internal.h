#pragma once
// Pieces the HTTPS client's source files share; not for use outside internal/platform.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/platform/http_client.h"

namespace ormel::platform::httpdetail {

// A URL's pieces as curl reads them, so that what is dialled is what curl sends to.
struct URLParts {
  std::string scheme;
  std::string host;  // as curl writes it: IPv6 addresses in brackets
  int port = 0;
};
// Only http and https URLs with a host.
base::Result<URLParts> splitURL(const std::string& url);
std::string unbracket(std::string_view host);

base::Error transportError(TransportErrorKind kind, const std::string& method, const std::string& url,
                           std::string detail, base::Error cause = {});
// The error of a request whose context ended (fallback when the context has no error yet).
base::Error contextError(const base::Context& ctx, const std::string& method, const std::string& url,
                         base::Error fallback);

}  // namespace ormel::platform::httpdetail
