/*
 * Answers a request for a page file from the built-in list: the path is cut to its file part,
 * found by binary search and returned with a media type taken from its extension.
 */
#include <algorithm>

#include "app/desktop/assets/assets.h"

namespace ormel::desktopassets {

std::string_view MimeType(std::string_view path) {
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"}};
  for (const auto& k : kinds) {
    if (path.ends_with(k.ext)) return k.mime;
  }
  return "application/octet-stream";
}

std::optional<platform::Asset> Lookup(std::string_view path) {
  // A missing mark gives npos, the largest size, so min takes whichever mark comes first and the
  // whole path stays when there is none: "/a.js?v=1#x" becomes "/a.js".
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  if (path.empty() || path == "/") path = "/index.html";
  const auto& files = Files();
  // Relies on the path order of Files(). The search stops at the first path not less than the
  // wanted one, so equality is still tested.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return platform::Asset{it->body, MimeType(path)};
}

}  // namespace ormel::desktopassets
