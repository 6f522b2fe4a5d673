/*
 * Turns the backend's grouped server list into snapshots, into JSON for the front end and into a
 * cache file. Lookups that need the network go through fetchSnapshot, which refuses an answer if
 * the session changed meanwhile, and then store, which counts empty answers, publishes the
 * snapshot and writes the file. Readers copy the shared pointer under serversMu_ and use it
 * without the lock, so a later edit swaps in a changed copy through replace. When a fetch fails or
 * a first answer is empty, load falls back to the list in memory, then to the file, and marks the
 * result.
 */
#include "internal/desktop/server_catalogue.h"

#include "internal/api/api_error.h"
#include "internal/api/client.h"
#include "internal/base/files.h"
#include "internal/desktop/server_output.h"
#include "internal/base/text.h"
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
      // The name stands in for a missing id, and the protocol entry below takes its NodeID from
      // the result, so the two agree.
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
      // The member's own protocol, port and status become its single protocol entry; a member that
      // names no protocol counts as vless.
      e.Protocols = {{.Protocol = firstNonEmpty({s.Protocol, "vless"}), .NodeID = e.ID, .Port = s.Port, .Status = s.Status}};
      out.push_back(std::move(e));
    }
  }
  return out;
}

ServerSnapshot buildServerSnapshot(api::GroupedServersResponse response, bool freeSharedEnabled, std::string userID,
                                   base::Time fetchedAt) {
  ServerSnapshot s;
  s.fetchedAt = fetchedAt;
  // Must be read before flattening: flattened entries list no servers of their own, so the same
  // test afterwards would give false.
  s.legacy = hasLegacyGroups(response.Servers);
  if (s.legacy) response.Servers = flattenLegacyGroups(response.Servers);
  s.access = app::AccessContext{freeSharedEnabled, response.NetworkAccess};
  // Access and sections are derived from the response while it is still whole; it is moved into
  // the snapshot right after.
  s.sections = app::BuildSections(response.Servers, s.access, app::SectionTitles{});
  s.response = std::move(response);
  s.userID = std::move(userID);
  return s;
}

base::OrderedJson networkAccessOutput(const std::optional<api::NetworkAccess>& access) {
  base::ObjectWriter w;
  // Without an access record the list reads as allowed. With a record, a missing Allowed also
  // reads as true, while a missing permission for independent or shared nodes reads as false.
  if (!access) return w.Set("present", false).Set("allowed", true).Take();
  return w.Set("present", true)
      .Set("allowed", access->Allowed.value_or(true))
      .SetOmitEmpty("mode", access->Mode)
      .SetOmitEmpty("reason", access->Reason)
      .Set("independentNodesAllowed", access->IndependentNodesAllowed.value_or(false))
      .Set("sharedNodesAllowed", access->SharedNodesAllowed.value_or(false))
      .Set("upgradePromptRequired", access->UpgradePromptRequired.value_or(false))
      .Take();
}

base::OrderedJson quickConnectOutput(const app::QuickConnectResult& q) {
  return base::ObjectWriter()
      .SetOmitEmpty("nodeId", q.nodeID)
      .Set("useAutoConnect", q.useAutoConnect)
      .Set("rule", q.rule)
      .Take();
}

void markServerList(base::OrderedJson& list, const ServerListMarks& marks) {
  // A false mark leaves its key out instead of writing false, and does not clear a mark the list
  // already has.
  if (marks.stale) list["stale"] = true;
  if (marks.refreshFailed) list["refreshFailed"] = true;
  if (marks.emptyPending) list["emptyPending"] = true;
  if (marks.emptyConfirmed) list["emptyConfirmed"] = true;
}

base::OrderedJson serverListOutput(const ServerSnapshot& snap, const ServerListMode& mode) {
  base::OrderedJson sections = base::OrderedJson::array();
  for (const auto& sec : snap.sections) {
    base::OrderedJson rows = base::OrderedJson::array();
    for (const auto& server : sec.Servers)
      rows.push_back(serverOutput(sec.Key, snap.access.FreeSharedNodesEnabled, snap.access.NetworkAccess, server));
    sections.push_back(base::ObjectWriter()
                           .Set("key", sec.Key)
                           .Set("title", sec.Title)
                           .Set("hasUnlocked", sec.HasUnlocked)
                           .Set("servers", rows)
                           .Take());
  }
  return base::ObjectWriter()
      .Set("connectionMode", mode.mode)
      .SetOmitEmpty("selectedNodeId", mode.nodeID)
      .Set("autoSelectAvailable", mode.autoSelectAvailable)
      .Set("sections", sections)
      .Set("networkAccess", networkAccessOutput(snap.response.NetworkAccess))
      .Set("quickConnect",
           quickConnectOutput(app::QuickConnect(snap.response.Servers, snap.access, snap.response.AutoConnect)))
      .Set("fetchedAt", formatTime(snap.fetchedAt))
      .Set("legacy", snap.legacy)
      .Set("freeSharedNodesEnabled", snap.access.FreeSharedNodesEnabled)
      .Take();
}

base::OrderedJson emptyServerListOutput(const ServerListMarks& marks) {
  // ServerListMode defaults to "auto", so the mode is blanked here to keep connectionMode zero
  // like the rest.
  auto out = serverListOutput(ServerSnapshot{}, ServerListMode{.mode = ""});
  // Every field zero, the access verdict included.
  out["networkAccess"] = base::ObjectWriter()
                             .Set("present", false)
                             .Set("allowed", false)
                             .Set("independentNodesAllowed", false)
                             .Set("sharedNodesAllowed", false)
                             .Set("upgradePromptRequired", false)
                             .Take();
  markServerList(out, marks);
  return out;
}

bool serverListRetryable(const base::Error& err) {
  if (!err) return false;
  // A reply from the API is judged by its content: a bare 503 is worth another try, a 503 with the
  // code "maint" or a 404 is not. Errors that are neither API replies nor in the list below count
  // as transport failures, so a new lasting kind of error has to be added there.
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
  // readServerCacheFile accepts only this schema number, so a change of layout has to raise it in
  // both places.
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
  // Runs on unchecked file content, before serverListFits, so each level is tested for its type
  // and a misshapen part counts as holding no servers.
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

enum class Kind { kText, kInteger, kFlag, kObject };

bool fits(const base::OrderedJson& v, Kind k) {
  switch (k) {
    case Kind::kText: return v.is_string();
    case Kind::kInteger: return v.is_number_integer();
    case Kind::kFlag: return v.is_boolean();
    case Kind::kObject: return v.is_object();
  }
  return false;
}

struct Field {
  const char* key;
  Kind kind;
  bool required;
};

bool fieldsFit(const base::OrderedJson& obj, std::initializer_list<Field> fields) {
  if (!obj.is_object()) return false;
  for (const Field& f : fields) {
    auto it = obj.find(f.key);
    // A missing key fails only when it is required, but a key that is present must have its type
    // even when optional. A row without "port" fits, one with "port" as text does not. Keys
    // outside the table are ignored.
    if (it == obj.end() ? f.required : !fits(*it, f.kind)) return false;
  }
  return true;
}

// A row as serverOutput writes it: what the page reads has the type it has there, or the file
// is not one this program wrote and is not shown.
bool serverRowFits(const base::OrderedJson& row) {
  // One row that breaks this table makes the whole file unusable, so making an optional key
  // required also discards files saved without it.
  static const std::initializer_list<Field> kRow = {
      {"id", Kind::kText, true},           {"name", Kind::kText, true},          {"country", Kind::kText, true},
      {"category", Kind::kText, true},     {"shared", Kind::kFlag, true},        {"access", Kind::kObject, true},
      {"index", Kind::kInteger, false},    {"serverId", Kind::kText, false},     {"primaryText", Kind::kText, false},
      {"shortName", Kind::kText, false},   {"fullName", Kind::kText, false},     {"countryCode", Kind::kText, false},
      {"city", Kind::kText, false},        {"cityLocalized", Kind::kText, false}, {"port", Kind::kInteger, false},
      {"protocol", Kind::kText, false},    {"status", Kind::kText, false},       {"tier", Kind::kText, false},
      {"sectionKey", Kind::kText, false},  {"locked", Kind::kFlag, false},       {"lockedReason", Kind::kText, false},
      {"latency", Kind::kText, false},     {"recommended", Kind::kFlag, false},  {"notice", Kind::kObject, false},
  };
  if (!fieldsFit(row, kRow)) return false;
  // Indexing a const object needs the key to exist; the check above has already made "access"
  // required, so it has to stay first.
  if (!fieldsFit(row["access"],
                 {{"allowed", Kind::kFlag, true}, {"reason", Kind::kText, false}, {"upgradePrompt", Kind::kText, false}})) {
    return false;
  }
  auto notice = row.find("notice");
  return notice == row.end() ||
         fieldsFit(*notice, {{"code", Kind::kText, false}, {"title", Kind::kText, false}, {"message", Kind::kText, false}});
}

// Every section and row fits; false for a list with a single one that does not.
bool serverListFits(const base::OrderedJson& list) {
  // Expects an object. readServerCacheFile calls serverCount first, which gives 0 for anything
  // else and ends the read there.
  auto sections = list.find("sections");
  if (sections == list.end() || !sections->is_array()) return false;
  for (const auto& sec : *sections) {
    if (!fieldsFit(sec, {{"key", Kind::kText, true}, {"title", Kind::kText, false}, {"hasUnlocked", Kind::kFlag, false}})) {
      return false;
    }
    auto servers = sec.find("servers");
    if (servers == sec.end() || !servers->is_array()) return false;
    for (const auto& row : *servers) {
      if (!serverRowFits(row)) return false;
    }
  }
  return true;
}

std::string text(const base::OrderedJson& obj, const char* key) {
  // A missing key and a value of another type both give the empty string, so a file without
  // "channel" matches only an empty channel.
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
  // The type is tested before the value is taken, because the number comes from a file that may
  // hold anything.
  if (schema == doc.end() || !schema->is_number_integer() || schema->get<int64_t>() != 1) return std::nullopt;
  if (text(doc, "channel") != current.channel || text(doc, "product") != current.product) return std::nullopt;
  const std::string user = text(doc, "userId");
  // A file of "u1" is accepted for the current user "u1" or for an empty one, and refused for
  // "u2".
  if (!current.userID.empty() && !user.empty() && user != current.userID) return std::nullopt;
  auto list = doc.find("list");
  if (list == doc.end() || serverCount(*list) == 0 || !serverListFits(*list)) return std::nullopt;
  return *list;
}

}  // namespace ormel::desktop

namespace ormel::desktop {

namespace {
// Treats no snapshot and the snapshot of an empty answer alike, which is what the fallbacks need.
bool hasServers(const std::shared_ptr<const ServerSnapshot>& s) { return s && !s->response.Servers.empty(); }
}  // namespace

std::shared_ptr<const ServerSnapshot> ServerCatalogue::current() const {
  // The lock covers only the copy of the pointer; the caller's reference keeps the snapshot alive
  // after another one is published.
  std::lock_guard l(serversMu_);
  return serverCache_;
}

void ServerCatalogue::publish(std::shared_ptr<const ServerSnapshot> s) {
  std::lock_guard l(serversMu_);
  serverCache_ = std::move(s);
}

std::pair<std::shared_ptr<const ServerSnapshot>, base::Error> ServerCatalogue::snapshot(const base::Context& ctx,
                                                                                       bool fresh) {
  auto prev = current();
  // Age alone is not enough: the list must also belong to the present user and not have been
  // expired. At 299 s it is reused, at 300 s it is fetched again.
  if (!fresh && prev && prev->userID == d_.userID() && !prev->fetchedAt.IsZero() &&
      d_.clock->Since(prev->fetchedAt) < std::chrono::seconds(300))
    return {prev, {}};
  auto f = fetchSnapshot(ctx);
  return {f.snapshot, f.err};
}

SnapshotFetch ServerCatalogue::fetchSnapshot(const base::Context& ctx, bool direct) {
  auto prev = current();
  // A list fetched for one session must not be kept as another's.
  const std::string user = d_.userID();
  // Taken before the fetch, handed along in the context and compared again afterwards together
  // with the user. If either has changed, the answer belongs to an earlier session and is dropped
  // before store can publish it or write it to disk.
  const uint64_t gen = d_.generation();
  auto r = direct && d_.fetchDirect ? d_.fetchDirect(api::WithExpectedGeneration(ctx, gen))
                                    : d_.fetch(api::WithExpectedGeneration(ctx, gen));
  if (!r) return {prev, r.error()};
  if (d_.generation() != gen || d_.userID() != user) return {prev, api::ErrStaleSession};
  // Read before the response is moved away. The snapshot that store returns cannot tell, since
  // after an empty answer it may be the older list with servers.
  const bool empty = r->Servers.empty();
  return {store(std::move(*r), user, prev), {}, empty};
}

std::shared_ptr<const ServerSnapshot> ServerCatalogue::store(api::GroupedServersResponse r, const std::string& userID,
                                                             const std::shared_ptr<const ServerSnapshot>& previous) {
  // Comes before the response is moved, and applies to an empty answer too, so the traffic state
  // follows the backend even when the list is not replaced.
  if (r.NetworkAccess && d_.applyNetworkAccess) d_.applyNetworkAccess(*r.NetworkAccess);
  auto s = std::make_shared<ServerSnapshot>(
      buildServerSnapshot(std::move(r), d_.freeSharedEnabled(), userID, d_.clock->Now()));
  if (!s->response.Servers.empty()) {
    {
      std::lock_guard l(stateMu_);
      emptyCount_ = 0;
      lastEmpty_ = false;
    }
    // A new snapshot starts without a shared selection. The old one is carried over only while
    // free shared servers are on and the node is still listed, and it has to be set before
    // publish, since readers share the snapshot from then on.
    if (previous && !previous->selectedShared.empty() && s->access.FreeSharedNodesEnabled &&
        app::ContainsNode(s->response.Servers, previous->selectedShared))
      s->selectedShared = previous->selectedShared;
    publish(s);
    (void)writeServerCacheFile(d_.cacheFile, {d_.channel, d_.product, s->userID}, s->fetchedAt, output(*s));
    return s;
  }
  {
    std::lock_guard l(stateMu_);
    ++emptyCount_;
    lastEmpty_ = true;
  }
  // An empty answer does not displace a list that has servers; that list keeps its own fetchedAt
  // and goes on ageing from there.
  if (hasServers(previous)) return previous;
  publish(s);
  return s;
}

std::optional<base::OrderedJson> ServerCatalogue::cachedOrDisk(const std::shared_ptr<const ServerSnapshot>& s) const {
  if (hasServers(s)) return output(*s);
  return readServerCacheFile(d_.cacheFile, {d_.channel, d_.product, d_.userID()});
}

base::Result<base::OrderedJson> ServerCatalogue::load(const base::Context& ctx, bool force, bool background) {
  // Held through the fetches and the waits between them, so loads run one at a time. An unforced
  // load that queued behind a successful one finds its list below and needs no fetch.
  std::lock_guard fetchLock(listFetchMu_);
  if (!force) {
    auto s = current();
    // A snapshot without servers is not reused, so an empty answer is asked for again at the next
    // load, however recent it is.
    if (hasServers(s) && s->userID == d_.userID() && !s->fetchedAt.IsZero() &&
        d_.clock->Since(s->fetchedAt) < std::chrono::seconds(30))
      return output(*s);
  }
  // With a transport failure each time and instant answers, a background load fetches at 0, 3 and
  // 6 seconds; a foreground load gives up after the first.
  const int tries = background ? 3 : 1;
  base::Error err;
  std::shared_ptr<const ServerSnapshot> got;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      // A cancelled wait ends the tries, and its error takes the place of the fetch error; the
      // fallback below still applies.
      if (base::Error e = d_.clock->Sleep(ctx, std::chrono::seconds(3))) {
        err = e;
        break;
      }
    }
    // Asks for a fresh fetch, because snapshot would otherwise hand back a list of up to 300 s,
    // well past the 30 s allowed here.
    auto [snap, e] = snapshot(ctx, true);
    if (!e) {
      got = snap;
      err = {};
      break;
    }
    err = e;
    if (!serverListRetryable(e)) break;
  }
  if (err) {
    if (auto list = cachedOrDisk(current())) {
      markServerList(*list, {.stale = true, .refreshFailed = true});
      return *list;
    }
    return base::Fail(err);
  }
  int emptyCount;
  bool lastEmpty;
  {
    std::lock_guard l(stateMu_);
    emptyCount = emptyCount_;
    lastEmpty = lastEmpty_;
  }
  // Servers in got do not prove a fresh list, since store returns the older one after an empty
  // answer; lastEmpty tells the two apart.
  if (hasServers(got) && !lastEmpty) return output(*got);
  // The first empty answer in a row makes the count 1 and shows the older list as pending; the
  // second makes it 2 and the empty list is believed. An answer with servers sets the count back
  // to 0.
  if (emptyCount > 1) return emptyServerListOutput({.emptyConfirmed = true});
  if (auto list = cachedOrDisk(current())) {
    markServerList(*list, {.stale = true, .emptyPending = true});
    return *list;
  }
  return emptyServerListOutput({.emptyPending = true});
}

base::OrderedJson ServerCatalogue::cached() const {
  // A snapshot in memory decides alone, even one without servers; the file is read only when
  // nothing has been published.
  if (auto s = current()) return hasServers(s) ? output(*s) : emptyServerListOutput({});
  if (auto list = readServerCacheFile(d_.cacheFile, {d_.channel, d_.product, d_.userID()})) {
    markServerList(*list, {.stale = true});
    return *list;
  }
  return emptyServerListOutput({});
}

void ServerCatalogue::replace(const std::function<void(ServerSnapshot&)>& change) {
  for (;;) {
    auto s = current();
    if (!s) return;
    auto next = std::make_shared<ServerSnapshot>(*s);
    // Runs outside the lock and may run again on a new copy when another store came first, so
    // change must touch only its argument and bear repeating.
    change(*next);
    std::lock_guard l(serversMu_);
    // Comparing pointers is enough: s still holds a reference, so a newer snapshot cannot have the
    // same address.
    if (serverCache_ != s) continue;
    serverCache_ = std::move(next);
    return;
  }
}

void ServerCatalogue::setSelectedNode(std::string_view nodeID) {
  const std::string id = base::TrimSpace(nodeID);
  replace([&](ServerSnapshot& next) {
    // Cleared first, so choosing a node that is not listed as free shared also ends an earlier
    // shared selection.
    next.selectedShared.clear();
    for (const auto& server : next.response.Servers)
      if (app::NodeID(server) == id && app::categoryOfDisplay(server.Display) == app::kCategoryFreeShared) {
        next.selectedShared = id;
        break;
      }
  });
}

void ServerCatalogue::expire() {
  // Both age checks refuse a zero time, while the servers stay in place for cached and for the
  // fallbacks of load.
  replace([](ServerSnapshot& next) { next.fetchedAt = base::Time(); });
}

void ServerCatalogue::dropSharedSelection() {
  replace([](ServerSnapshot& next) {
    next.selectedShared.clear();
    next.access.FreeSharedNodesEnabled = false;
    // Sections depend on the access just changed, so they are rebuilt; the response itself keeps
    // its servers.
    next.sections = app::BuildSections(next.response.Servers, next.access, app::SectionTitles{});
  });
}

std::string sectionKeyOf(const ServerSnapshot* snap, std::string_view nodeID) {
  if (!snap) return "";
  for (const auto& sec : snap->sections)
    for (const auto& server : sec.Servers)
      if (app::NodeID(server) == nodeID) return sec.Key;
  return "";
}

void ServerCatalogue::clear() {
  std::error_code ec;
  // The file goes before the snapshot: in the other order, a cached call in between would find no
  // snapshot and read the old list from disk. The error code keeps a failed removal from throwing.
  std::filesystem::remove(d_.cacheFile, ec);
  publish(nullptr);
  std::lock_guard l(stateMu_);
  emptyCount_ = 0;
  lastEmpty_ = false;
}

}  // namespace ormel::desktop
