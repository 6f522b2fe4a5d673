#pragma once
// The last servers a signed-in account connected to, at most five, newest first: one file per
// account and backend under recent-servers/, named by a digest so that no file name shows an
// account. An entry names a server by node id, or only a country for free shared servers, and
// is resolved against the catalogue each time it is shown or used.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server_info.h"
#include "internal/base/errors.h"
#include "internal/base/json.h"
#include "internal/desktop/info_output.h"
#include "internal/desktop/server_catalogue.h"

namespace ormel::desktop {

inline constexpr std::string_view kRecentServersDirName = "recent-servers";
inline constexpr size_t kMaxRecentServers = 5;

struct RecentServer {
  std::string nodeID;  // empty for a country entry
  std::string name;    // empty for a country entry
  std::string countryCode;

  // "node:<id>", or "country:<code>" for a country entry.
  std::string key() const;
  bool isCountry() const { return nodeID.empty(); }
  friend bool operator==(const RecentServer&, const RecentServer&) = default;
};

// The 64 hex digits naming an account's list: SHA-256 of the product, the channel, each base
// URL as the backend client holds it and the user id, joined by NUL bytes.
std::string recentListDigest(std::string_view product, std::string_view channel,
                             const std::vector<std::string>& baseURLs, std::string_view userID);

// The first five entries of the file; empty when it is missing or does not decode. A leading
// byte-order mark is skipped.
std::vector<RecentServer> readRecentList(const std::filesystem::path& path);
// Compact JSON through a temporary file in the folder (made 0700 when missing); an empty list
// removes the file, and a missing file is no error.
base::Error writeRecentList(const std::filesystem::path& path, const std::vector<RecentServer>& entries);

// The entry of a server: a country entry for a free shared one.
RecentServer recentEntryFor(const api::GroupedServer& server);
// The entry first, then the others of the list without its key, at most five in all.
std::vector<RecentServer> withRecent(const RecentServer& entry, const std::vector<RecentServer>& list);

// The server an entry stands for in the snapshot: the node, or the first usable free shared
// server of the country; nullptr when none (or without a snapshot).
const api::GroupedServer* resolveRecent(const ServerSnapshot* snap, const RecentServer& entry);

// The front end's row of an entry; server is what it resolved to (nullptr when it did not).
base::OrderedJson recentServerOutput(const RecentServer& entry, const ServerSnapshot* snap,
                                     const api::GroupedServer* server, const CurrentConnectionOutput& live);

}  // namespace ormel::desktop
