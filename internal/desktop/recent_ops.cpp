// The recent servers of the signed-in account: recording after a connect, the front end's list,
// connecting an entry, clearing, and the account switch at sign-in.
//
// recentMu_ serialises every read and write of the list files and is never held across a
// catalogue fetch or a connect; the operations that take it twice compare the session
// generation to notice a sign-in change in between.
#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/recent_servers.h"

namespace ormel::desktop {

using base::Error;

namespace {

constexpr std::string_view kNodeGone = "节点已下线";
constexpr std::string_view kNoFreeServerInCountry = "该地区暂无可用免费节点";

Error nodeNotFound(std::string nodeID, std::string_view message) {
  AppError e;
  e.Kind = "node_not_found";
  e.NodeID = std::move(nodeID);
  e.MessageText = std::string(message);
  return e.Err();
}

}  // namespace

std::filesystem::path App::recentListPath(std::string_view userID) const {
  return std::filesystem::path(dataDir_) / kRecentServersDirName /
         (recentListDigest(identity_.Product, channel_, apiClient_->BaseURLs(), userID) + ".json");
}

std::vector<RecentServer> App::readRecentLocked(const std::string& account) const {
  if (account.empty() || recentBlocked_.count(account)) return {};
  return readRecentList(recentListPath(account));
}

Error App::writeRecentLocked(const std::string& account, const std::vector<RecentServer>& entries) {
  return writeRecentList(recentListPath(account), entries);
}

Error App::clearRecentLocked(const std::string& account) {
  Error err = writeRecentLocked(account, {});
  // An old file that stayed in place must not be shown or extended for the rest of the run.
  if (err)
    recentBlocked_.insert(account);
  else
    recentBlocked_.erase(account);
  return err;
}

void App::recordRecentServer(const base::Context& ctx, uint64_t generation, const api::GroupedServer& server) {
  std::lock_guard lk(recentMu_);
  const auth::Session s = session_->Current();
  if (ctx.Err() || sessionGeneration() != generation || !s.IsLoggedIn || s.UserID.empty() ||
      (!recentAccount_.empty() && recentAccount_ != s.UserID))
    return;
  auto list = withRecent(recentEntryFor(server), readRecentLocked(s.UserID));
  recentAccount_ = s.UserID;
  if (recentBlocked_.count(s.UserID)) return;
  if (Error e = writeRecentLocked(s.UserID, list)) writeDiagnosticLog("recent servers save failed: " + e.Message());
}

void App::switchRecentAccount(bool clearOnChange, const auth::Session& s) {
  std::lock_guard lk(recentMu_);
  if (clearOnChange && s.UserID != recentAccount_) {
    for (const std::string& account : {std::string(recentAccount_), s.UserID}) {
      if (account.empty()) continue;
      if (Error e = clearRecentLocked(account))
        writeDiagnosticLog("recent servers account clear failed: " + e.Message());
    }
  }
  recentAccount_ = s.UserID;
}

void App::forgetRecentAccount() {
  std::lock_guard lk(recentMu_);
  recentAccount_.clear();
}

Error App::ClearRecentServers() {
  std::lock_guard lk(recentMu_);
  const std::string account = recentAccount_.empty() ? session_->Current().UserID : recentAccount_;
  if (account.empty()) return {};
  return clearRecentLocked(account);
}

base::OrderedJson App::GetRecentServers() {
  base::OrderedJson rows = base::OrderedJson::array();
  const uint64_t gen = sessionGeneration();
  const auth::Session s = session_->Current();
  auto sameAccount = [&] {
    return sessionGeneration() == gen && s.IsLoggedIn && !s.UserID.empty() && recentAccount_ == s.UserID &&
           session_->Current().UserID == s.UserID;
  };
  std::vector<RecentServer> list;
  {
    std::lock_guard lk(recentMu_);
    if (!sameAccount()) return rows;
    list = readRecentLocked(s.UserID);
  }
  auto snap = servers_->current();
  const CurrentConnectionOutput live = GetCurrentConnection();
  for (const auto& entry : list)
    rows.push_back(recentServerOutput(entry, snap.get(), resolveRecent(snap.get(), entry), live));
  std::lock_guard lk(recentMu_);
  if (!sameAccount()) return base::OrderedJson::array();
  return rows;
}

base::Result<base::OrderedJson> App::ConnectRecentServer(const base::Context& ctx, std::string_view key) {
  const uint64_t gen = sessionGeneration();
  std::string account;
  std::optional<RecentServer> entry;
  {
    std::lock_guard lk(recentMu_);
    account = recentAccount_.empty() ? session_->Current().UserID : recentAccount_;
    for (const auto& r : readRecentLocked(account))
      if (r.key() == key) {
        entry = r;
        break;
      }
  }
  if (!entry) return base::Fail(nodeNotFound("", kNodeGone));
  const Error accountChanged = NewAppError("cancelled", "account changed");
  if (sessionGeneration() != gen) return base::Fail(accountChanged);

  auto [snap, err] = servers_->snapshot(ctx, false);
  if (err && !snap) return base::Fail(err);
  const api::GroupedServer* server = resolveRecent(snap.get(), *entry);
  // An empty answer is one the catalogue still doubts: it proves no server gone.
  bool listLacksEntry = true;
  if (!server) {
    auto fresh = servers_->fetchSnapshot(ctx);
    if (fresh.err) return base::Fail(fresh.err);
    snap = fresh.snapshot;
    server = fresh.emptyAnswer ? nullptr : resolveRecent(snap.get(), *entry);
    listLacksEntry = !fresh.emptyAnswer;
  }

  if (server) {
    if (sessionGeneration() != gen) return base::Fail(accountChanged);
    // The connect of a node (its access check, the manual mode, the run) belongs to the
    // connection core.
    if (!seams_.connectRecentServer) return base::Fail(notAvailable("ConnectRecentServer"));
    return seams_.connectRecentServer(*this, ctx, *server);
  }
  if (entry->isCountry()) return base::Fail(nodeNotFound("", kNoFreeServerInCountry));
  if (listLacksEntry) {
    std::lock_guard lk(recentMu_);
    if (sessionGeneration() == gen) {
      std::vector<RecentServer> rest;
      for (const auto& r : readRecentLocked(account))
        if (r.key() != entry->key()) rest.push_back(r);
      if (Error e = writeRecentLocked(account, rest)) return base::Fail(e);
    }
  }
  return base::Fail(nodeNotFound(entry->nodeID, kNodeGone));
}

}  // namespace ormel::desktop
