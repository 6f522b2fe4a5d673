/*
 * Holds at most one recovery run at a time, together with the user's intent it serves, and the
 * rules by which errors end an intent and servers become candidates. A run opens with begin,
 * climbs with setLevel, gets its loop's cancel and signal through attach, and leaves through
 * finish or endIntent; reattach can put it back. The state is guarded by mu_, and callers name a
 * run by its ID, so a late call for a run that has ended changes nothing. The candidate functions
 * keep no state: the caller passes in the sections and the tried set.
 */
#include "internal/desktop/recovery/ladder.h"

#include <map>

#include "internal/api/api_error.h"
#include "internal/base/text.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/routing_live.h"
#include "internal/desktop/server_output.h"
#include "internal/desktop/text_utils.h"

namespace ormel::desktop::recovery {

// An unknown level ranks below S0, so setLevel can never put one in place of a known level, and
// ladderLevelMethod gives it an empty method.
int ladderLevelRank(std::string_view level) {
  if (level == kLevelS0) return 0;
  if (level == kLevelS1) return 1;
  if (level == kLevelS2) return 2;
  if (level == kLevelS3) return 3;
  return -1;
}

std::string ladderLevelMethod(std::string_view level) {
  switch (ladderLevelRank(level)) {
    case 0: return "same_node";
    case 1: return "same_region";
    case 2: return "auto_select";
    case 3: return "retry_loop";
    default: return "";
  }
}

// Replaces the intent as a whole. Even a blank node leaves one set, since the other methods test
// only whether an intent exists.
void RecoveryLadder::setIntent(std::string_view nodeID, std::string_view pool) {
  std::lock_guard lk(mu_);
  intent_ = LadderIntent{base::TrimSpace(nodeID), base::TrimSpace(pool)};
}

std::optional<LadderIntent> RecoveryLadder::intentSnapshot() const {
  std::lock_guard lk(mu_);
  return intent_;
}

// Intent and run go under one lock, so no begin can slip in between. The flag tells of the intent,
// not of the run: with an intent and no open run the result is {nullopt, true}.
std::pair<std::optional<LadderRun>, bool> RecoveryLadder::endIntent() {
  std::lock_guard lk(mu_);
  const bool had = intent_.has_value();
  intent_.reset();
  unguardedSince_ = {};
  std::optional<LadderRun> run = std::exchange(run_, std::nullopt);
  if (run && run->cancel) run->cancel();
  return {std::move(run), had};
}

// While a run is open, a second caller gets that run's ID with false, and its own trigger, origin
// and level are dropped. Only the caller that gets true has started something.
std::pair<uint64_t, bool> RecoveryLadder::begin(std::string_view trigger, std::string_view origin,
                                                std::string_view pool, std::string_view level, base::Time now) {
  std::lock_guard lk(mu_);
  if (run_) return {run_->ID, false};
  LadderRun r;
  r.ID = ++nextID_;
  r.Trigger = std::string(trigger);
  r.Origin = std::string(origin);
  r.Pool = std::string(pool);
  r.Level = std::string(level);
  r.StartedAt = now;
  // The origin counts as tried from the start, so a search given triedSet passes it over.
  if (!origin.empty()) r.tried.insert(std::string(origin));
  run_ = std::move(r);
  // Kept untrimmed: the origin is what the caller named.
  if (!intent_ && !origin.empty()) intent_ = LadderIntent{std::string(origin), std::string(pool)};
  unguardedSince_ = {};
  return {run_->ID, true};
}

// A copy, so it may be out of date once the lock is released; changes go through the methods that
// take the ID and check it again.
RunSnapshot RecoveryLadder::snapshot() const {
  std::lock_guard lk(mu_);
  if (!run_) return {};
  return RunSnapshot{.Active = true,
                     .ID = run_->ID,
                     .Trigger = run_->Trigger,
                     .Origin = run_->Origin,
                     .Pool = run_->Pool,
                     .Level = run_->Level,
                     .StartedAt = run_->StartedAt,
                     .Round = run_->Round,
                     .NextRetryAt = run_->NextRetryAt};
}

// Call with mu_ held, and drop the pointer before releasing it: it points into run_, which finish
// or endIntent may empty.
LadderRun* RecoveryLadder::runLocked(uint64_t id) { return run_ && run_->ID == id ? &*run_ : nullptr; }

const LadderRun* RecoveryLadder::runLocked(uint64_t id) const {
  return run_ && run_->ID == id ? &*run_ : nullptr;
}

// Levels only climb. At S2, a call with S1 returns {"S2", true} and the run stays at S2; the flag
// says that the run was found, not that its level changed.
std::pair<LadderLevel, bool> RecoveryLadder::setLevel(uint64_t id, std::string_view level) {
  std::lock_guard lk(mu_);
  LadderRun* r = runLocked(id);
  if (!r) return {"", false};
  LadderLevel before = r->Level;
  if (ladderLevelRank(level) > ladderLevelRank(before)) r->Level = std::string(level);
  return {before, true};
}

void RecoveryLadder::markTried(uint64_t id, std::string_view nodeID) {
  if (nodeID.empty()) return;
  std::lock_guard lk(mu_);
  if (LadderRun* r = runLocked(id)) r->tried.insert(std::string(nodeID));
}

std::set<std::string> RecoveryLadder::triedSet(uint64_t id) const {
  std::lock_guard lk(mu_);
  const LadderRun* r = runLocked(id);
  return r ? r->tried : std::set<std::string>{};
}

// Forgets the origin too, although begin had put it in the set.
void RecoveryLadder::resetTried(uint64_t id) {
  std::lock_guard lk(mu_);
  if (LadderRun* r = runLocked(id)) r->tried.clear();
}

void RecoveryLadder::setRetry(uint64_t id, int round, base::Time at) {
  std::lock_guard lk(mu_);
  if (LadderRun* r = runLocked(id)) {
    r->Round = round;
    r->NextRetryAt = at;
  }
}

// Each loop gets a signal of its own, so a request made after this call reaches the new loop and
// not the one just cancelled. With false nothing is stored, and the passed cancel is not called.
std::pair<RetrySignal, bool> RecoveryLadder::attach(uint64_t id, base::CancelFunc cancel) {
  std::lock_guard lk(mu_);
  LadderRun* r = runLocked(id);
  if (!r) return {nullptr, false};
  // A loop whose cancel is dropped could never be stopped by the run's end.
  if (r->cancel) r->cancel();
  r->cancel = std::move(cancel);
  r->retryNow = std::make_shared<base::RearmableSignal>();
  return {r->retryNow, true};
}

// True means that a signal is pending for the loop, not that a retry has run. Below S3, or before
// a loop has attached, there is nobody to wake.
bool RecoveryLadder::requestRetryNow() {
  std::lock_guard lk(mu_);
  if (!run_ || run_->Level != kLevelS3 || !run_->retryNow) return false;
  run_->retryNow->Fire();  // dropped when a signal is already pending
  return true;
}

// Puts back a run that finish or endIntent returned, with its ID, level and tried set. If another
// run has begun meanwhile, that one stays and the passed run is discarded.
bool RecoveryLadder::reattach(std::optional<LadderRun> run) {
  if (!run) return false;
  std::lock_guard lk(mu_);
  if (run_) return false;
  // Whoever took the run out has already called this cancel; the next attach must not call it
  // again.
  run->cancel = nullptr;
  if (!intent_ && !run->Origin.empty()) intent_ = LadderIntent{run->Origin, run->Pool};
  run_ = std::move(run);
  unguardedSince_ = {};
  return true;
}

std::pair<std::optional<LadderRun>, bool> RecoveryLadder::finish(uint64_t id) {
  std::lock_guard lk(mu_);
  // An id of 0 closes whichever run is open; another id must match, so a late finish cannot end a
  // newer run.
  if (!run_ || (id != 0 && run_->ID != id)) return {std::nullopt, false};
  std::optional<LadderRun> run = std::exchange(run_, std::nullopt);
  unguardedSince_ = {};
  if (run->cancel) run->cancel();
  return {std::move(run), true};
}

// Due once the intent has gone without guard or run for the whole limit, as seen by repeated
// calls. The first such call only notes the time: with limit L, calls at 0 and L return false,
// then true. A guarded call in between, an ended intent or an open run starts the wait afresh.
bool RecoveryLadder::watchdogDue(bool unguarded, base::Time now) {
  std::lock_guard lk(mu_);
  if (!unguarded || !intent_ || run_) {
    unguardedSince_ = {};
    return false;
  }
  if (unguardedSince_.IsZero()) {
    unguardedSince_ = now;
    return false;
  }
  if (now.Sub(unguardedSince_) < kWatchdogUnguardedLimit) return false;
  // Firing also restarts the wait, so the next true is at least a full limit away.
  unguardedSince_ = {};
  return true;
}

// A reason must follow "intent_ended:", but its text is not checked. "escalate:S2" passes and
// "escalate:S0" does not, as no run climbs to the lowest level.
bool validLadderExit(std::string_view t) {
  if (t == "connected" || t == "superseded") return true;
  constexpr std::string_view ended = "intent_ended:", escalate = "escalate:";
  if (t.starts_with(ended)) return t.size() > ended.size();
  if (t.starts_with(escalate)) {
    const std::string_view level = t.substr(escalate.size());
    return level == kLevelS1 || level == kLevelS2 || level == kLevelS3;
  }
  return false;
}

// Gives the reason why going on is pointless, or nullopt when the error does not end the intent.
std::optional<std::string> ladderIntentEndReason(const base::Error& err) {
  if (!err) return std::nullopt;
  const auto api = api::AsAPIError(err);
  if (api && api->StatusCode == 401) return "unauthorized";
  const base::Error wrapped = wrapError(err);
  const AppError* a = base::errors::As<AppError>(wrapped);
  if (!a) return std::nullopt;
  static const std::map<std::string, std::string, std::less<>> byKind = {
      {"no_token", "unauthorized"},         {"login_required", "unauthorized"},
      {"session_invalid", "unauthorized"},  {"maintenance", "maintenance"},
      {"access_denied", "access_denied"},   {"upgrade_required", "access_denied"},
      {"forced_update", "forced_update"},   {"traffic_exceeded", "traffic_exceeded"},
      {"device_limit_exceeded", "device_limit"},
  };
  if (auto it = byKind.find(a->Kind); it != byKind.end()) return it->second;
  // Settings the service's pipe cannot carry fail every server alike: no other one is tried.
  if (a->Kind == "validation" && a->Reason == connection::kReasonRequestTooLarge) return "configuration";
  // Comes last so that a 403 whose kind is listed above keeps the more exact reason, such as
  // "traffic_exceeded".
  if (api && api->StatusCode == 403) return "forbidden";
  return std::nullopt;
}

std::string ladderServerCountry(const api::GroupedServer& s) {
  std::string_view display;
  if (s.Display && s.Display->Location) display = s.Display->Location->CountryCode;
  return normalizeCountryCode(firstNonEmpty({display, s.CountryCode, s.Country}));
}

// A blank display city falls through to the plain field. Trimming and lower case let " Osaka" and
// "osaka" count as one city.
std::string ladderServerCity(const api::GroupedServer& s) {
  if (s.Display && s.Display->Location) {
    if (std::string c = base::TrimSpace(s.Display->Location->City); !c.empty()) return base::ToLowerASCII(c);
  }
  return base::ToLowerASCII(base::TrimSpace(s.City));
}

// The result points into sections and is good only as long as that vector is unchanged. If several
// sections list the node, the first wins.
const app::Section* ladderSectionOf(const std::vector<app::Section>& sections, std::string_view nodeID) {
  for (const auto& sec : sections) {
    for (const auto& s : sec.Servers) {
      if (app::NodeID(s) == nodeID) return &sec;
    }
  }
  return nullptr;
}

namespace {

bool inTried(const std::set<std::string>* tried, const std::string& id) { return tried && tried->contains(id); }

}  // namespace

// Candidates come from the origin's own section and country in three passes: its alternates, then
// its city, then the rest. For origin A in Tokyo with alternate C, and a section of A, B (Tokyo),
// C (Osaka) and D (Osaka), a limit of 3 gives C, B, D and a limit of 2 gives C, B.
std::vector<LadderCandidate> ladderSameRegionCandidates(const std::vector<app::Section>& sections,
                                                        const EligibilityTest& eligible,
                                                        const std::set<std::string>* tried, int limit,
                                                        const api::GroupedServer& origin) {
  std::vector<LadderCandidate> out;
  const std::string originID = app::NodeID(origin);
  const app::Section* section = ladderSectionOf(sections, originID);
  const std::string country = ladderServerCountry(origin);
  // "XX" is treated like an empty country: two servers that share it are not taken to be in the
  // same place.
  if (!section || country.empty() || country == "XX" || limit <= 0) return out;
  const std::string city = ladderServerCity(origin);
  // Keeps the origin out, and keeps a server already offered as an alternate from coming back in
  // the list passes.
  std::set<std::string> seen{originID};
  std::map<std::string, const api::GroupedServer*> byID;
  for (const auto& s : section->Servers) byID.emplace(app::NodeID(s), &s);

  auto offer = [&](const api::GroupedServer& s, std::string_view source) {
    if (static_cast<int>(out.size()) >= limit) return;
    const std::string id = app::NodeID(s);
    if (id.empty() || seen.contains(id) || inTried(tried, id)) return;
    if (ladderServerCountry(s) != country || app::IsWireGuardServer(s)) return;
    if (eligible && !eligible(s)) return;
    seen.insert(id);
    out.push_back({s, std::string(source)});
  };
  for (const auto& alt : origin.Alternates) {
    // An alternate that is not in the origin's section is skipped.
    if (auto it = byID.find(base::TrimSpace(alt)); it != byID.end()) offer(*it->second, "alternates");
  }
  if (!city.empty()) {
    for (const auto& s : section->Servers) {
      if (ladderServerCity(s) == city) offer(s, "list_order");
    }
  }
  for (const auto& s : section->Servers) {
    // With no city known for the origin, the pass above is skipped and this one covers the whole
    // section.
    if (city.empty() || ladderServerCity(s) != city) offer(s, "list_order");
  }
  return out;
}

// Wider than the same-region search: the country is not compared, so any untried, eligible server
// of the origin's section that is not WireGuard will do, in list order.
std::vector<LadderCandidate> ladderSectionFallback(const std::vector<app::Section>& sections,
                                                   const EligibilityTest& eligible,
                                                   const std::set<std::string>* tried, int limit,
                                                   const api::GroupedServer& origin) {
  std::vector<LadderCandidate> out;
  const std::string originID = app::NodeID(origin);
  const app::Section* section = ladderSectionOf(sections, originID);
  if (!section || limit <= 0) return out;
  for (const auto& s : section->Servers) {
    if (static_cast<int>(out.size()) >= limit) break;
    const std::string id = app::NodeID(s);
    if (id.empty() || id == originID || inTried(tried, id) || app::IsWireGuardServer(s)) continue;
    if (eligible && !eligible(s)) continue;
    out.push_back({s, "list_order"});
  }
  return out;
}

}  // namespace ormel::desktop::recovery
