#pragma once
// The page the desktop window renders, built into the program from the folder the build names
// (ORMEL_FRONTEND_ASSETS_DIR: a small fixture page until the front end's build takes its place).

#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/shell.h"

namespace ormel::desktopassets {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/app.js", ...
  std::string_view body;
};

// Every file, in path order.
const std::vector<EmbeddedFile>& Files();

// The file of a request path: "/" is "/index.html"; the query and the fragment are ignored.
// Only the built-in paths exist, so no request reaches outside them.
std::optional<platform::Asset> Lookup(std::string_view path);

// The media type of a path by its extension.
std::string_view MimeType(std::string_view path);

}  // namespace ormel::desktopassets
