/*
 * Builds endpoint values: the helpers copy and change one field, and the two constructors gather
 * parameters in a map and pass it to withQuery for escaping. Nothing is sent here, and no state is
 * shared between calls.
 */
#include "internal/api/endpoint.h"

#include "internal/api/url.h"

namespace ormel::api {

Endpoint Endpoint::WithHeader(std::string name, std::string value) const {
  Endpoint e = *this;
  e.Headers[std::move(name)] = std::move(value);
  return e;
}

Endpoint Endpoint::WithTimeout(base::Duration d) const {
  Endpoint e = *this;
  e.Timeout = d;
  return e;
}

std::string withQuery(std::string_view path, const std::map<std::string, std::string>& params) {
  if (params.empty()) return std::string(path);
  std::string out(path);
  // The first pair follows "?" and later ones "&", so path must not already hold a query.
  char sep = '?';
  for (const auto& [name, value] : params) {
    out += sep;
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
    sep = '&';
  }
  return out;
}

Endpoint ClientAppConfig(std::string_view product, std::string_view platform, std::string_view app_version,
                         std::string_view build) {
  std::map<std::string, std::string> q;
  if (!product.empty()) q["product"] = product;
  if (!platform.empty()) q["platform"] = platform;
  if (!app_version.empty()) q["app_version"] = app_version;
  // Set even when empty, so the query is never empty and "build=" is still sent.
  q["build"] = build;
  Endpoint e;
  e.Path = withQuery("/client/config", q);
  return e;
}

Endpoint ClientMessages(std::string_view cursor, int64_t limit) {
  std::map<std::string, std::string> q;
  if (!cursor.empty()) q["cursor"] = cursor;
  if (limit > 0) q["limit"] = std::to_string(limit);
  Endpoint e;
  e.Path = withQuery("/client/messages", q);
  e.RequiresAuth = true;
  return e;
}

}  // namespace ormel::api
