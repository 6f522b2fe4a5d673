#include "internal/desktop/server_catalogue.h"

#include "internal/api/api_error.h"
#include "internal/base/files.h"
#include "internal/desktop/text_utils.h"

namespace ormel::desktop {

bool hasLegacyGroups(const std::vector<api::GroupedServer>& groups) {
  for (const auto& g : groups)
    if (!g.Servers.empty()) return true;
  return false;
}

std::vector<api::GroupedServer> flattenLegacyGroups(const std::vector<api::GroupedServer>& groups) {
  std::vector<api::GroupedServer> out;
  for (const auto& g : groups) {
    if (g.Servers.empty()) {
      out.push_back(g);
      continue;
    }
    for (const auto& s : g.Servers) {
      api::GroupedServer e;
      e.ID = firstNonEmpty({s.ID, s.Name});
      e.Name = s.Name;
      e.NameI18n = s.NameI18n;
      e.CountryCode = s.CountryCode;
      e.City = s.City;
      e.Host = s.Host;
      e.Tier = s.Tier;
      e.Status = s.Status;
      e.Locked = s.Locked;
      e.Quality = s.Quality;
      e.Display = s.Display;
      e.Country = firstNonEmpty({s.Country, g.Country});
      e.Protocols = {{.Protocol = firstNonEmpty({s.Protocol, "vless"}), .NodeID = e.ID, .Port = s.Port, .Status = s.Status}};
      out.push_back(std::move(e));
    }
  }
  return out;
}

bool serverListRetryable(const base::Error& err) {
  if (!err) return false;
  if (auto apiErr = api::AsAPIError(err))
    return apiErr->StatusCode >= 500 && apiErr->Code.empty() && apiErr->ErrorText.empty();
  if (base::errors::Is(err, api::ErrNoLocalToken) || base::errors::Is(err, api::ErrStaleSession) ||
      base::errors::Is(err, api::ErrUnauthorized) || base::errors::As<api::DecodeError>(err))
    return false;
  return true;
}

base::Error writeServerCacheFile(const std::filesystem::path& path, const ServerCacheOwner& owner,
                                 const base::Time& savedAt, const base::OrderedJson& list) {
  base::ObjectWriter w;
  w.Set("schema", 1)
      .Set("channel", owner.channel)
      .Set("product", owner.product)
      .Set("userId", owner.userID)
      .Set("savedAt", formatTime(savedAt))
      .Set("list", list);
  return base::WriteStateFile(path, w.Dump(), 0600);
}

namespace {

size_t serverCount(const base::OrderedJson& list) {
  size_t n = 0;
  if (!list.is_object()) return 0;
  auto it = list.find("sections");
  if (it == list.end() || !it->is_array()) return 0;
  for (const auto& s : *it) {
    if (!s.is_object()) continue;
    auto servers = s.find("servers");
    if (servers != s.end() && servers->is_array()) n += servers->size();
  }
  return n;
}

std::string text(const base::OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<base::OrderedJson> readServerCacheFile(const std::filesystem::path& path,
                                                     const ServerCacheOwner& current) {
  auto data = base::ReadStateFile(path);
  if (!data) return std::nullopt;
  auto parsed = base::ParseOrdered(*data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::OrderedJson& doc = *parsed;
  auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_number_integer() || schema->get<int64_t>() != 1) return std::nullopt;
  if (text(doc, "channel") != current.channel || text(doc, "product") != current.product) return std::nullopt;
  const std::string user = text(doc, "userId");
  if (!current.userID.empty() && !user.empty() && user != current.userID) return std::nullopt;
  auto list = doc.find("list");
  if (list == doc.end() || serverCount(*list) == 0) return std::nullopt;
  return *list;
}

}  // namespace ormel::desktop
