#pragma once
// URLs as the backend client reads and writes them: parsing, reference resolution and the
// text form follow the system's URL rules (RFC 3986 with its usual leniencies), and the
// escaping helpers build paths and queries from outside values.

#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace ormel::api {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "scheme:opaque" forms, which the client never sends to
  bool HasUser = false;
  std::string User;  // user information as written
  std::string Host;  // host with optional port, as written (IPv6 in brackets)
  std::string Path;  // in escaped form
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;  // in escaped form

  std::string String() const;
  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
};

// Parses an absolute URL or a relative reference. Refuses control characters, a bad
// percent escape, a bad port, a scheme that starts with something other than a letter, and
// a first path segment with a colon in a relative reference.
base::Result<URL> ParseURL(std::string_view s);

// The one test of an address the App opens in the browser or shows as a link (payment,
// portal, terms and update pages): after trimming surrounding white space, an absolute https
// URL (scheme in any letter case) with a host and no user information. The host is a
// bracketed IPv6 address, or letters, digits, ".", "-" and "_" with non-ASCII text only as
// valid UTF-8: what the transport itself would refuse ("*", "<", a raw 0xFF byte, a percent
// escape) never passes.
bool IsBrowsableHTTPSURL(std::string_view raw);

// The URL that ref names when read relative to base (dot segments removed).
URL ResolveReference(const URL& base, const URL& ref);

// Escapes s for use as one path segment (a "/" becomes "%2F").
std::string PathEscape(std::string_view s);
// Escapes s for use inside a query ("+" for a blank).
std::string QueryEscape(std::string_view s);

// One path segment from an outside value (an identifier in an endpoint path): refuses an
// empty value and the dot segments "." and "..", which reference resolution would turn into
// another path, and escapes the rest, so the value can neither leave its segment nor start
// a query.
base::Result<std::string> PathSegment(std::string_view value);

}  // namespace ormel::api
