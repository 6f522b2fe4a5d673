// What the server-list tests share: the backend's list path and the rows of a list the App
// answers.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/json.h"

namespace ormel::desktop::testing {

inline constexpr std::string_view kServersPath = "/api/v1/client/servers";

// The servers of every section of a list.
inline size_t rows(const base::OrderedJson& list) {
  size_t n = 0;
  for (const auto& s : list["sections"]) n += s["servers"].size();
  return n;
}

}  // namespace ormel::desktop::testing
