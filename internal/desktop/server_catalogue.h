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

#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace ormel::desktop {

using GroupedFetch = std::function<base::Result<api::GroupedServersResponse>(const base::Context&)>;

// What the catalogue needs of the App.
struct ServerCatalogueDeps {
  const base::Clock* clock = nullptr;
  std::filesystem::path cacheFile;
  std::string channel;
  std::string product;
  // The grouped list through the authenticated-call wrapper.
  GroupedFetch fetch;
  // The grouped list straight from the backend, for the refresh right after a sign-in (the
  // session coordinator is still adopting it); fetch when empty.
  GroupedFetch fetchDirect{};
  std::function<std::string()> userID;
  std::function<uint64_t()> generation;
  std::function<bool()> freeSharedEnabled;
  std::function<ServerListMode()> mode;
  // Hands the network access of an answer to the account's traffic state; may be empty.
  std::function<void(const api::NetworkAccess&)> applyNetworkAccess{};
};

// One fetch and what it published.
struct SnapshotFetch {
  std::shared_ptr<const ServerSnapshot> snapshot;  // the one published now; the older one on failure
  base::Error err;
  bool emptyAnswer = false;  // the backend answered, with no server
};

// The key of the first section holding the node; empty when none does or without a snapshot.
std::string sectionKeyOf(const ServerSnapshot* snap, std::string_view nodeID);

class ServerCatalogue {
 public:
  explicit ServerCatalogue(ServerCatalogueDeps deps) : d_(std::move(deps)) {}

  std::shared_ptr<const ServerSnapshot> current() const;
  // Reuses a snapshot of the user younger than 300 s unless fresh; on failure the previous
  // snapshot (possibly null) with the error.
  std::pair<std::shared_ptr<const ServerSnapshot>, base::Error> snapshot(const base::Context& ctx, bool fresh);
  // A fetch without reuse and what it gave; direct skips the authenticated-call wrapper.
  SnapshotFetch fetchSnapshot(const base::Context& ctx, bool direct = false);
  // The front end's load: reuse for 30 s, tries, empty answers and the fallback to older lists.
  base::Result<base::OrderedJson> load(const base::Context& ctx, bool force, bool background);
  base::OrderedJson cached() const;
  base::OrderedJson output(const ServerSnapshot& s) const { return serverListOutput(s, d_.mode()); }
  void setSelectedNode(std::string_view nodeID);
  void clear();
  // The next lookup fetches again; cached reads still see the list.
  void expire();
  // Free shared servers are off: no shared selection, sections without them.
  void dropSharedSelection();

 private:
  // Publishes change(current) unless a store came in between, then tries again; nothing
  // without a snapshot.
  void replace(const std::function<void(ServerSnapshot&)>& change);
  std::shared_ptr<const ServerSnapshot> store(api::GroupedServersResponse r, const std::string& userID,
                                              const std::shared_ptr<const ServerSnapshot>& previous);
  std::optional<base::OrderedJson> cachedOrDisk(const std::shared_ptr<const ServerSnapshot>& s) const;
  void publish(std::shared_ptr<const ServerSnapshot> s);

  const ServerCatalogueDeps d_;
  mutable std::mutex serversMu_;
  std::shared_ptr<const ServerSnapshot> serverCache_;  // guarded by serversMu_
  std::mutex stateMu_;
  int emptyCount_ = 0;     // guarded by stateMu_
  bool lastEmpty_ = false;  // guarded by stateMu_
  std::mutex listFetchMu_;  // held for a whole load
};

}  // namespace ormel::desktop
