#pragma once
// The parts of the server catalogue that need no App: turning legacy groups into one entry per
// server, and the cache file that lets a cold start show servers before the network answers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records_servers.h"
#include "internal/api/server_info.h"
#include "internal/app/access_policy.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace ormel::desktop {

inline constexpr std::string_view kServerCacheFileName = "servers-cache.json";

// Some group lists servers of its own.
bool hasLegacyGroups(const std::vector<api::GroupedServer>& groups);
// One entry per member server, each with one protocol entry of its own; a group without
// members passes unchanged.
std::vector<api::GroupedServer> flattenLegacyGroups(const std::vector<api::GroupedServer>& groups);

// One published state of the grouped server list; never changed once published.
struct ServerSnapshot {
  base::Time fetchedAt;  // the zero time marks an expired snapshot
  api::GroupedServersResponse response;  // servers flattened when legacy
  app::AccessContext access;
  std::vector<app::Section> sections;
  bool legacy = false;
  std::string selectedShared;
  std::string userID;  // the user the list was fetched for
};

// A snapshot of the backend's answer: legacy groups flattened, sections built without
// default titles.
ServerSnapshot buildServerSnapshot(api::GroupedServersResponse response, bool freeSharedEnabled, std::string userID,
                                   base::Time fetchedAt);

// What the connection mode adds to a list: the stored mode, its manual node, and whether
// automatic selection can run over the list.
struct ServerListMode {
  std::string mode = "auto";
  std::string nodeID{};
  bool autoSelectAvailable = false;
};

// Marks of a list shown in place of a fresh one.
struct ServerListMarks {
  bool stale = false;
  bool refreshFailed = false;
  bool emptyPending = false;
  bool emptyConfirmed = false;
};

base::OrderedJson networkAccessOutput(const std::optional<api::NetworkAccess>& access);
base::OrderedJson quickConnectOutput(const app::QuickConnectResult& q);
base::OrderedJson serverListOutput(const ServerSnapshot& snap, const ServerListMode& mode);
// A list without servers: "sections" is [] and every other field zero, with the marks.
base::OrderedJson emptyServerListOutput(const ServerListMarks& marks);
// Sets the marks that are true on a list output.
void markServerList(base::OrderedJson& list, const ServerListMarks& marks);

// Whether a failed server-list fetch is worth another try: a transport failure, or a reply of
// status 500 or above that names neither an error code nor an error text.
bool serverListRetryable(const base::Error& err);

// Who a cache file belongs to.
struct ServerCacheOwner {
  std::string channel;
  std::string product;
  std::string userID;
};

// Compact JSON, owner-only rights.
base::Error writeServerCacheFile(const std::filesystem::path& path, const ServerCacheOwner& owner,
                                 const base::Time& savedAt, const base::OrderedJson& list);
// The stored list as it was saved, whatever its age; none when the file is missing, unreadable,
// of another schema, channel, product or user (an empty user id on either side matches), or its
// sections hold no server.
std::optional<base::OrderedJson> readServerCacheFile(const std::filesystem::path& path,
                                                     const ServerCacheOwner& current);

}  // namespace ormel::desktop
