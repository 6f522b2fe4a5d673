// What the server-list tests share: the backend's list path and the rows of a list the App
// answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace ormel::desktop::testing {

inline constexpr std::string_view kServersPath = "/api/v1/client/servers";

// The servers of every section of a list.
inline size_t rows(const base::OrderedJson& list) {
  size_t n = 0;
  for (const auto& s : list["sections"]) n += s["servers"].size();
  return n;
}

// A grouped list of VLESS servers with the ids, all independent and in one section, with the
// members of extra (a JSON object) added to the answer.
inline std::string serversBody(const std::vector<std::string>& ids, std::string extra = "") {
  base::Json servers = base::Json::array();
  for (const auto& id : ids)
    servers.push_back({{"id", id},
                       {"name", id},
                       {"country_code", "DE"},
                       {"protocols", {{{"protocol", "vless"}, {"node_id", id}, {"port", 443}, {"status", "online"}}}},
                       {"display", {{"schema_version", 1}, {"category", "independent_free"},
                                    {"section_key", "independent_nodes"}}}});
  base::Json body = {{"servers", servers}};
  if (!extra.empty()) body.update(base::Parse(extra).value());
  return base::Dump(body);
}

// The same list with the free shared server fs1 after them, which the list's network access
// lets this device use.
inline std::string serversWithFreeSharedBody(const std::vector<std::string>& ids) {
  base::Json list = base::Parse(serversBody(ids)).value();
  list["servers"].push_back({{"id", "fs1"},
                             {"name", "fs1"},
                             {"protocols", {{{"protocol", "vless"}, {"node_id", "fs1"}, {"status", "online"}}}},
                             {"display", {{"schema_version", 1}, {"category", "free_shared"},
                                          {"section_key", "free_shared_nodes"}}}});
  list["network_access"] = {{"allowed", true}, {"mode", "full"}, {"shared_nodes_allowed", true}};
  return base::Dump(list);
}

}  // namespace ormel::desktop::testing
