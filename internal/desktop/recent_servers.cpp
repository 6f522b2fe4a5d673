/*
 * Stores an account's recent servers as a JSON file and matches the entries to servers of the
 * current catalogue. After a connect, recentEntryFor reduces the server to an entry, withRecent
 * puts it in front of the list and writeRecentList saves the result. For display or reconnecting,
 * readRecentList loads the entries and resolveRecent looks them up in a snapshot;
 * recentServerOutput then builds the front end's row. These functions take no lock: App holds
 * recentMu_ around the file access.
 */
#include "internal/desktop/recent_servers.h"

#include "internal/app/access_policy.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/desktop/server_output.h"

namespace ormel::desktop {

std::string RecentServer::key() const { return isCountry() ? "country:" + countryCode : "node:" + nodeID; }

std::string recentListDigest(std::string_view product, std::string_view channel,
                             const std::vector<std::string>& baseURLs, std::string_view userID) {
  // The NUL between parts keeps their borders in the hash: without it, product "ab" with channel
  // "c" would give the same text as "a" with "bc". The order of the URLs counts too, so a
  // reordered list selects another file.
  std::string text(product);
  text.push_back('\0');
  text.append(channel);
  for (const auto& u : baseURLs) {
    text.push_back('\0');
    text.append(u);
  }
  text.push_back('\0');
  text.append(userID);
  return base::Sha256Hex(text);
}

namespace {

// A member that is absent or a text; anything else spoils the file.
bool textMember(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::vector<RecentServer> readRecentList(const std::filesystem::path& path) {
  auto data = base::ReadStateFile(path, {.skip_bom = true});
  if (!data) return {};
  auto parsed = base::Parse(*data);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<RecentServer> out;
  for (const auto& e : *parsed) {
    RecentServer r;
    // One malformed entry discards the whole list, including the entries already read.
    if (!e.is_object() || !textMember(e, "node_id", r.nodeID) || !textMember(e, "name", r.name) ||
        !textMember(e, "country_code", r.countryCode))
      return {};
    out.push_back(std::move(r));
  }
  if (out.size() > kMaxRecentServers) out.resize(kMaxRecentServers);
  return out;
}

base::Error writeRecentList(const std::filesystem::path& path, const std::vector<RecentServer>& entries) {
  if (entries.empty()) {
    // An empty list is stored as no file. Removing a path that does not exist leaves ec clear, so
    // clearing twice succeeds.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return base::MakeOSError("remove", path.string(), ec.value());
    return {};
  }
  if (base::Error e = base::MkdirAll(path.parent_path(), 0700)) return e;
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& r : entries)
    list.push_back(base::ObjectWriter()
                       .SetOmitEmpty("node_id", r.nodeID)
                       .SetOmitEmpty("name", r.name)
                       .Set("country_code", r.countryCode)
                       .Take());
  return base::WriteStateFile(path, base::Dump(list), 0600);
}

RecentServer recentEntryFor(const api::GroupedServer& server) {
  RecentServer r;
  r.countryCode = serverCountryCode(server);
  // A free shared server is kept by country alone, so connecting two such nodes of one country
  // yields the same key and a single entry.
  if (app::categoryOfDisplay(server.Display) == app::kCategoryFreeShared) return r;
  r.nodeID = app::NodeID(server);
  r.name = localizedServerName(server.Name, server.NameI18n);
  return r;
}

std::vector<RecentServer> withRecent(const RecentServer& entry, const std::vector<RecentServer>& list) {
  std::vector<RecentServer> out = {entry};
  const std::string key = entry.key();
  // An older entry with the same key is skipped, so a reconnect moves it to the front: A added to
  // [B, A] gives [A, B]. The size check drops the oldest beyond the limit.
  for (const auto& r : list) {
    if (out.size() >= kMaxRecentServers) break;
    if (r.key() != key) out.push_back(r);
  }
  return out;
}

// The result points into the snapshot, so the caller must keep snap alive while using it. A
// country entry takes the first unlocked free shared server there that the access check allows,
// which can differ from the one connected before.
const api::GroupedServer* resolveRecent(const ServerSnapshot* snap, const RecentServer& entry) {
  if (!snap) return nullptr;
  for (const auto& server : snap->response.Servers) {
    if (!entry.isCountry()) {
      if (app::NodeID(server) == entry.nodeID) return &server;
      continue;
    }
    const std::string category = app::categoryOfDisplay(server.Display);
    if (category != app::kCategoryFreeShared || server.Locked) continue;
    if (!app::EvaluateAccess(snap->access, category, server.Locked).allowed) continue;
    if (serverCountryCode(server) == entry.countryCode) return &server;
  }
  return nullptr;
}

base::OrderedJson recentServerOutput(const RecentServer& entry, const ServerSnapshot* snap,
                                     const api::GroupedServer* server, const CurrentConnectionOutput& live) {
  base::OrderedJson row;
  std::string sectionKey = entry.isCountry() ? std::string(app::kSectionFreeShared) : std::string();
  if (server) {
    sectionKey = sectionKeyOf(snap, app::NodeID(*server));
    row = serverOutput(sectionKey, snap->access.FreeSharedNodesEnabled, snap->access.NetworkAccess, *server);
  }
  auto field = [&](const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const bool resolved = server != nullptr;
  const bool sameNode = resolved && !live.NodeID.empty() && live.NodeID == app::NodeID(*server);
  bool connected = sameNode;
  if (entry.isCountry())
    connected = sameNode || (live.Category == app::kCategoryFreeShared && live.CountryCode == entry.countryCode);
  // The resolved test must come first: without a server, row has no access object and reading the
  // flag as a bool would throw.
  const bool locked = resolved && (server->Locked || !row["access"]["allowed"].get<bool>());

  base::ObjectWriter w;
  w.Set("key", entry.key()).Set("nodeId", entry.nodeID);
  if (entry.isCountry()) {
    w.Set("name", entry.countryCode);
  } else {
    w.Set("name", resolved ? field("name") : entry.name)
        .SetOmitEmpty("shortName", field("shortName"))
        .SetOmitEmpty("primaryText", field("primaryText"))
        .SetOmitEmpty("city", field("city"))
        .SetOmitEmpty("cityLocalized", field("cityLocalized"));
  }
  return w.Set("countryCode", entry.countryCode)
      .Set("category", resolved ? field("category") : entry.isCountry() ? std::string(app::kCategoryFreeShared) : "")
      .Set("sectionKey", sectionKey)
      .Set("shared", entry.isCountry())
      .Set("locked", locked)
      .Set("offline", !resolved)
      .Set("connected", connected)
      .Take();
}

}  // namespace ormel::desktop
