// The ladder's record, its vocabulary and its pickers, without a clock or an App.

#include "internal/desktop/recovery/ladder.h"

#include <gtest/gtest.h>

#include "internal/api/api_error.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/recovery/recovery.h"
#include "internal/ipc/protocol.h"
#include "internal/networkstatus/state.h"

namespace ormel::desktop::recovery {
namespace {

namespace errors = base::errors;
using base::Error;

// One fixed instant for every case; each later time is an offset from it, so no result depends on
// the real clock.
const base::Time t0 = base::Time::FromUnix(1767225600);

// Walks one record through its whole life: begin, a merged begin, level changes, calls with stale
// ids and finish. The order matters, because each block relies on the state the one before it
// left.
TEST(RecoveryLadder, BeginMergeAndIntent) {
  RecoveryLadder l;
  auto [first, started] = l.begin("in_session_stall", "n1", "", "S0", t0);
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(started);
  // begin puts the origin into the tried set at once, so a picker given this set does not offer
  // the node the run started from.
  EXPECT_EQ(l.triedSet(1), (std::set<std::string>{"n1"}));
  // No setIntent was called, so this intent came from begin, which takes the origin as the
  // connection to keep.
  ASSERT_TRUE(l.intentSnapshot());
  EXPECT_EQ(l.intentSnapshot()->NodeID, "n1");

  // A begin while the run is active merges: same id, nothing of the run changes.
  auto [again, startedAgain] = l.begin("watchdog", "n9", "independent", "S2", t0.Add(std::chrono::seconds(5)));
  // The second caller gets the id of the run already active. The false beside it is its only sign
  // that its own trigger, origin, pool and level were not used.
  EXPECT_EQ(again, 1u);
  EXPECT_FALSE(startedAgain);
  RunSnapshot s = l.snapshot();
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Trigger, "in_session_stall");
  EXPECT_EQ(s.Level, "S0");
  EXPECT_EQ(s.Origin, "n1");
  EXPECT_TRUE(s.StartedAt.Equal(t0));

  // Raised only: a lower level keeps the current one and reports it.
  EXPECT_EQ(l.setLevel(1, "S2"), std::make_pair(std::string("S0"), true));
  // The returned level is the one held before the call. S0 was raised to S2 above, so asking for
  // S1 returns S2 and leaves S2 in place, with true because the id matched.
  EXPECT_EQ(l.setLevel(1, "S1"), std::make_pair(std::string("S2"), true));
  EXPECT_EQ(l.snapshot().Level, "S2");

  // Stale ids change nothing.
  EXPECT_EQ(l.setLevel(7, "S3"), std::make_pair(std::string(), false));
  l.markTried(7, "n5");
  // An empty node id is ignored even with a valid run id; otherwise the set compared below would
  // hold an empty string as a third member.
  l.markTried(1, "");
  l.markTried(1, "n2");
  EXPECT_EQ(l.triedSet(1), (std::set<std::string>{"n1", "n2"}));
  EXPECT_TRUE(l.triedSet(7).empty());
  EXPECT_FALSE(l.finish(7).second);
  EXPECT_TRUE(l.snapshot().Active);

  // Id 0 stands for whatever run is active. Ids start at 1, so it can't be mistaken for a real
  // run.
  auto [run, ended] = l.finish(0);
  ASSERT_TRUE(ended);
  EXPECT_EQ(run->ID, 1u);
  EXPECT_FALSE(l.snapshot().Active);
  EXPECT_FALSE(l.finish(0).second);

  // Ids are never reused; an empty origin tries nothing and sets no intent.
  l.endIntent();
  // The first run was finished and the intent ended, yet the counter goes on to 2. A late caller
  // still holding id 1 therefore can't touch this run.
  auto [second, s2] = l.begin("initial_connect", "", "free_shared", "S2", t0);
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(s2);
  EXPECT_TRUE(l.triedSet(2).empty());
  EXPECT_FALSE(l.intentSnapshot());
}

// Pins the two ways an intent is stored: setIntent strips surrounding blanks and tabs, while begin
// keeps the origin exactly as given.
TEST(RecoveryLadder, IntentIsTrimmedBySetIntentOnly) {
  RecoveryLadder l;
  l.setIntent("  n1 ", " independent\t");
  EXPECT_EQ(l.intentSnapshot()->NodeID, "n1");
  EXPECT_EQ(l.intentSnapshot()->Pool, "independent");
  // Whether an intent exists is separate from what it holds. Two empty strings still leave one
  // set, and only endIntent takes it away.
  l.setIntent("", "");
  EXPECT_TRUE(l.intentSnapshot());  // an empty intent is still one
  l.endIntent();
  l.begin("watchdog", " n2 ", "", "S0", t0);
  EXPECT_EQ(l.intentSnapshot()->NodeID, " n2 ");  // begin keeps what the caller named
}

// Follows one counter through the places that cancel a retry loop: finish calls the attached
// function once, a run put back has none to call, and endIntent calls the one attached to the next
// run. The expected totals are therefore 1, 1 and 2.
TEST(RecoveryLadder, CancelRetrySignalAndReattach) {
  RecoveryLadder l;
  auto [id, _] = l.begin("service_exhausted", "n1", "", "S0", t0);
  int cancelled = 0;
  auto [sig, matched] = l.attach(id, [&] { ++cancelled; });
  ASSERT_TRUE(matched);
  // A stale id gets no signal, so a loop started for another run learns that it has nothing to
  // wait on.
  EXPECT_FALSE(l.attach(id + 1, [] {}).second);

  // Only a run at S3 with a signal takes a retry request.
  EXPECT_FALSE(l.requestRetryNow());
  l.setLevel(id, "S3");
  EXPECT_TRUE(l.requestRetryNow());
  // The second request still reports success although a signal is already pending. Both collapse
  // into one, which is why a single Rearm below leaves nothing fired.
  EXPECT_TRUE(l.requestRetryNow());
  EXPECT_TRUE(sig->Fired());
  sig->Rearm();  // the loop takes the one pending signal
  EXPECT_FALSE(sig->Fired());

  // The round and the tried node are set before finish so that the checks after reattach can show
  // they travel with the removed run.
  l.setRetry(id, 3, t0.Add(std::chrono::seconds(30)));
  l.markTried(id, "n2");
  auto [run, ended] = l.finish(id);
  ASSERT_TRUE(ended);
  // finish calls the function handed to attach, exactly once, before the run is given back.
  EXPECT_EQ(cancelled, 1);

  l.endIntent();
  // reattach takes its own copy of the optional, so the same run can be offered again on the next
  // line, where only the active run makes it fail.
  EXPECT_TRUE(l.reattach(run));
  EXPECT_FALSE(l.reattach(run));  // another run is active
  EXPECT_FALSE(l.reattach(std::nullopt));
  RunSnapshot s = l.snapshot();
  EXPECT_EQ(s.ID, id);
  EXPECT_EQ(s.Level, "S3");
  EXPECT_EQ(s.Round, 3);
  // The whole tried set comes back, the origin as well as n2, so a resumed run does not start
  // again with nodes it has already tried.
  EXPECT_EQ(l.triedSet(id), (std::set<std::string>{"n1", "n2"}));
  // The intent was ended just before reattach, so n1 can only have come from the run that was put
  // back.
  EXPECT_EQ(l.intentSnapshot()->NodeID, "n1");
  // Reattached without its cancel: a later finish cancels nothing.
  l.finish(0);
  EXPECT_EQ(cancelled, 1);

  // endIntent cancels the active run's loop.
  auto [id2, started] = l.begin("watchdog", "n3", "", "S0", t0);
  ASSERT_TRUE(started);
  // A new function for the new run. The counter stands at 1 here, so the 2 expected after
  // endIntent means exactly one more call.
  l.attach(id2, [&] { ++cancelled; });
  auto [endedRun, had] = l.endIntent();
  EXPECT_TRUE(had);
  ASSERT_TRUE(endedRun);
  EXPECT_EQ(endedRun->ID, id2);
  EXPECT_EQ(cancelled, 2);
  EXPECT_FALSE(l.snapshot().Active);
}

// Shows that the unguarded period is measured between ticks, starts at the first unguarded tick
// and starts over after it has come due.
TEST(RecoveryLadder, WatchdogDue) {
  RecoveryLadder l;
  EXPECT_FALSE(l.watchdogDue(true, t0));  // no intent
  l.setIntent("n1", "");
  struct Case {
    double at;
    bool due;
  };
  // At 0 s the period starts; 9.9 s is short of the limit and exactly 10 s meets it. Coming due
  // clears the start, so the tick at 10.5 s opens a new period instead of firing again.
  for (Case c : {Case{0, false}, Case{9.9, false}, Case{10, true}, Case{10.5, false}}) {
    // Goes through a double because 9.9 and 10.5 are no whole seconds; the cast brings them back
    // to the clock's own unit.
    const auto at = t0.Add(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(c.at)));
    EXPECT_EQ(l.watchdogDue(true, at), c.due) << "at +" << c.at << " s";
  }
  // The period restarted at +10.5 s; a guarded tick or a run resets it.
  EXPECT_FALSE(l.watchdogDue(false, t0.Add(std::chrono::seconds(21))));
  // The guarded tick at 21 s cleared the period begun at 10.5 s, which would otherwise be 11.5 s
  // old by now. This tick starts a new one.
  EXPECT_FALSE(l.watchdogDue(true, t0.Add(std::chrono::seconds(22))));
  l.begin("watchdog", "n1", "", "S0", t0);
  // 18 s have passed since the last unguarded tick, well over the limit, but an active run is
  // already at work on the connection, so nothing is due.
  EXPECT_FALSE(l.watchdogDue(true, t0.Add(std::chrono::seconds(40))));
}

TEST(LadderVocabulary, Exits) {
  struct Case {
    std::string_view type;
    bool valid;
  };
  // Matching is exact, by case and by trailing blank. The two prefixes need something after the
  // colon, and escalate accepts S1 to S3 only, since S0 is the lowest level and nothing escalates
  // to it.
  for (Case c : {Case{"connected", true}, Case{"superseded", true}, Case{"Connected", false},
                 Case{"intent_ended:", false}, Case{"intent_ended:user", true}, Case{"escalate:S0", false},
                 Case{"escalate:S1", true}, Case{"escalate:S3", true}, Case{"escalate:S4", false},
                 Case{"escalate:", false}, Case{"", false}, Case{"connected ", false}}) {
    EXPECT_EQ(validLadderExit(c.type), c.valid) << c.type;
  }
  EXPECT_EQ(ladderLevelMethod("S3"), "retry_loop");
  // Level names are case-sensitive, and an unknown one gives an empty method instead of an error.
  EXPECT_EQ(ladderLevelMethod("s3"), "");
  EXPECT_EQ(ladderLevelRank("x"), -1);
}

// Builds the error a refused request would carry. It is held by shared pointer, so joining or
// copying the error keeps the same object.
Error apiError(int status, std::string code = "") {
  auto e = std::make_shared<api::APIError>();
  e->StatusCode = status;
  e->Code = std::move(code);
  return Error(e);
}

// The message is the same for every kind, so the cases that use it can differ only by kind.
Error appError(std::string kind) { return NewAppError(std::move(kind), "refused"); }

// Each row gives an error and the reason it ends the intent, or nothing where recovery should go
// on. A 401 or 403 ends it, while a 404, a failed probe or a missing candidate does not.
TEST(LadderVocabulary, IntentEndReasons) {
  struct Case {
    std::string name;
    Error err;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"none", Error{}, std::nullopt},
      {"api 401", apiError(401), "unauthorized"},
      // The status wins over the kind the conversion gives.
      {"api 401 with a stripe code", apiError(401, "STRIPE_DECLINED"), "unauthorized"},
      {"no token", appError("no_token"), "unauthorized"},
      {"session invalid", appError("session_invalid"), "unauthorized"},
      {"maintenance", appError("maintenance"), "maintenance"},
      {"upgrade required", appError("upgrade_required"), "access_denied"},
      {"forced update", appError("forced_update"), "forced_update"},
      {"traffic", appError("traffic_exceeded"), "traffic_exceeded"},
      {"device limit", appError("device_limit_exceeded"), "device_limit"},
      {"api 403", apiError(403), "forbidden"},
      {"wrapped api 403", errors::Join(errors::New("prepare"), apiError(403)), "forbidden"},
      {"api 404", apiError(404), std::nullopt},
      {"probe failure", connection::ErrProbeFailed, std::nullopt},
      {"no candidate", errRecoveryLadderNoCandidate, std::nullopt},
      {"a start request the pipe cannot carry",
       connection::requestTooLargeAsConfigurationError(errors::Join(errors::New("start"), ipc::ErrRequestTooLarge)),
       "configuration"},
      {"another validation error", appError("validation"), std::nullopt},
  };
  // An absent reason and an empty one compare as different, so a row expecting none fails if an
  // empty string comes back.
  for (const auto& c : cases) EXPECT_EQ(ladderIntentEndReason(c.err), c.reason) << c.name;
}

// Decides when a run must stop climbing. Either the error itself is final, or the context is
// cancelled and there is any error at all; without an error nothing is terminal, even on a
// cancelled context.
TEST(LadderVocabulary, Terminal) {
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  AppError offline = networkAppError(networkstatus::CodeNoNetwork);
  struct Case {
    std::string name;
    // A reference, so the contexts named in the rows must outlive the list. That is why live is a
    // named variable and not a call repeated in each row.
    const base::Context& ctx;
    Error err;
    bool terminal;
  };
  const base::Context live = base::Background();
  const std::vector<Case> cases = {
      {"none", live, Error{}, false},
      {"no candidate", live, errRecoveryLadderNoCandidate, false},
      {"probe failure", live, connection::ErrProbeFailed, false},
      {"traffic", live, appError("traffic_exceeded"), true},
      {"no network", live, offline.Err(), true},
      {"provider unreachable", live, networkAppError(networkstatus::CodeAPIUnreachable).Err(), false},
      {"cancellation", live, errors::Join(errors::New("start"), base::Canceled), true},
      {"cancelled kind", live, appError("cancelled"), true},
      {"any error once cancelled", done, connection::ErrProbeFailed, true},
      {"nothing once cancelled", done, Error{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ladderTerminal(c.ctx, c.err), c.terminal) << c.name;
}

// The rows overlap on purpose: each input that could match two rules shows which one comes first,
// from failed recovery through the recorded reason and the system step to the default.
TEST(TunnelEnd, FirstMatchingRowWins) {
  ipc::StatusResult failed;
  failed.recoveryResult = "failed";
  ipc::StatusResult system;
  ipc::RecoveryDiagnostic probe, sys;
  probe.step = "probe";
  sys.step = "system";
  // The system step is placed second, behind a probe step, so the match has to search the list and
  // can't just look at its first entry.
  system.recoveryDiagnostics = {probe, sys};
  connection::ActiveConnection plain, recorded;
  recorded.EndReason = "network_changed";
  struct Case {
    std::string name;
    const ipc::StatusResult& st;
    const connection::ActiveConnection& c;
    std::string suffix, reason;
  };
  const ipc::StatusResult none;
  const std::vector<Case> cases = {
      {"recovery failed beats the recorded reason", failed, recorded, "recovery_exhausted", "stalled"},
      {"recorded reason beats the system step", system, recorded, "recorded_end_reason", "network_changed"},
      {"system step", system, plain, "system_disconnect", "system_revoked"},
      {"otherwise", none, plain, "service_not_connected", "other"},
  };
  for (const auto& c : cases) {
    TunnelEnd e = tunnelEndReason(c.st, c.c);
    EXPECT_EQ(e.suffix, c.suffix) << c.name;
    EXPECT_EQ(e.reason, c.reason) << c.name;
  }
}

// One catalogue for both pickers: a French section with Paris and Lyon servers, a WireGuard
// server and a foreign one, and a second section.
api::GroupedServer server(std::string id, std::string country, std::string city, bool wireguard = false) {
  // The name repeats the id, and one online protocol entry carries that id as its node id. The
  // protocol is what marks the server as WireGuard or not.
  api::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.CountryCode = std::move(country);
  s.City = std::move(city);
  api::ServerProtocolEntry p;
  p.Protocol = wireguard ? "wireguard" : "vless";
  p.NodeID = id;
  p.Status = "online";
  s.Protocols = {p};
  return s;
}

struct Catalogue {
  std::vector<app::Section> sections;
  api::GroupedServer origin;
};

Catalogue catalogue() {
  Catalogue c;
  c.origin = server("paris-1", "FR", "Paris");
  // Three kinds of alternate: one padded with blanks that must still match, one from another
  // section and country, and one that differs from the origin only by its section.
  c.origin.Alternates = {" lyon-1 ", "berlin-9", "other-1"};
  app::Section fr;
  fr.Key = "independent_nodes";
  auto lyonDisplay = server("lyon-1", "", "lyon");
  lyonDisplay.Display = api::ServerDisplay{};
  // The server's own country is empty and the display location supplies it. Lower-case fr and the
  // padded Lyon also check that both values are normalised before they are compared.
  lyonDisplay.Display->Location = api::ServerLocation{.CountryCode = "fr", .City = " Lyon "};
  fr.Servers = {server("wg-paris", "FR", "Paris", true), server("de-1", "DE", "Berlin"), c.origin,
                server("paris-2", "FR", "PARIS"),        lyonDisplay,                   server("paris-3", "FR", "Paris"),
                server("marseille", "FR", "Marseille")};
  app::Section other;
  other.Key = "free_shared_nodes";
  // other-1 shares the origin's country and city, so the section alone keeps it out of the
  // results.
  other.Servers = {server("other-1", "FR", "Paris"), server("berlin-9", "DE", "Berlin")};
  c.sections = {fr, other};
  return c;
}

// Joins node id and source into one string, so a single comparison checks membership, order and
// where each candidate came from.
std::vector<std::string> ids(const std::vector<LadderCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(app::NodeID(c.Server) + "/" + c.Source);
  return out;
}

TEST(LadderPickers, SameRegionAndSectionFallback) {
  const Catalogue c = catalogue();
  using V = std::vector<std::string>;
  // Alternates of the section first (another section's and another country's are not offered),
  // then the origin's city, never the WireGuard server or the origin.
  EXPECT_EQ(ids(ladderSameRegionCandidates(c.sections, {}, nullptr, 2, c.origin)),
            (V{"lyon-1/alternates", "paris-2/list_order"}));
  // Of the seven servers in the section, the WireGuard one, the German one and the origin drop
  // out. The four left are all returned, so a limit above the supply is no error.
  EXPECT_EQ(ids(ladderSameRegionCandidates(c.sections, {}, nullptr, 5, c.origin)),
            (V{"lyon-1/alternates", "paris-2/list_order", "paris-3/list_order", "marseille/list_order"}));
  const std::set<std::string> tried{"lyon-1", "paris-2"};
  auto notParis3 = [](const api::GroupedServer& s) { return s.ID != "paris-3"; };
  // Two servers are out as tried and paris-3 by the test function. Marseille, in the right country
  // but another city, is what remains of the last group.
  EXPECT_EQ(ids(ladderSameRegionCandidates(c.sections, notParis3, &tried, 2, c.origin)), (V{"marseille/list_order"}));
  EXPECT_TRUE(ladderSameRegionCandidates(c.sections, {}, nullptr, 0, c.origin).empty());

  // "Europe" is no country: nothing of the same region, while the section still serves.
  api::GroupedServer europe = c.origin;
  // Only the country changes. The node id stays paris-1, so the section is still found and the
  // empty result below is due to the country alone.
  europe.CountryCode = "Europe";
  EXPECT_EQ(ladderServerCountry(europe), "XX");
  EXPECT_TRUE(ladderSameRegionCandidates(c.sections, {}, nullptr, 2, europe).empty());
  // In plain section order: wg-paris is skipped, de-1 taken, the origin skipped, paris-2 taken.
  // lyon-1 gets no preference here although it is an alternate.
  EXPECT_EQ(ids(ladderSectionFallback(c.sections, {}, nullptr, 2, europe)), (V{"de-1/list_order", "paris-2/list_order"}));

  EXPECT_EQ(ids(ladderSectionFallback(c.sections, notParis3, &tried, 3, c.origin)),
            (V{"de-1/list_order", "marseille/list_order"}));
  // An origin in no section has neither.
  api::GroupedServer lost = server("nowhere", "FR", "Paris");
  // Country and city would match several servers, but without a section holding the origin there
  // is no list to pick from.
  EXPECT_TRUE(ladderSameRegionCandidates(c.sections, {}, nullptr, 2, lost).empty());
  EXPECT_TRUE(ladderSectionFallback(c.sections, {}, nullptr, 2, lost).empty());
  EXPECT_EQ(ladderSectionOf(c.sections, "berlin-9")->Key, "free_shared_nodes");
}

TEST(LadderPickers, CountryAndCity) {
  api::GroupedServer s = server("x", " uk ", "  Paris ");
  // Blanks are trimmed, letters raised and the common UK mapped to the standard code GB, so both
  // spellings count as one country.
  EXPECT_EQ(ladderServerCountry(s), "GB");
  EXPECT_EQ(ladderServerCity(s), "paris");
  s.Display = api::ServerDisplay{};
  s.Display->Location = api::ServerLocation{.CountryCode = " ", .City = " "};
  EXPECT_EQ(ladderServerCountry(s), "GB");  // a blank display value falls through
  EXPECT_EQ(ladderServerCity(s), "paris");
  s.CountryCode = "";
  s.Country = "de";
  // With the display code blank and CountryCode empty, the Country field is the last source, and
  // it is normalised in the same way.
  EXPECT_EQ(ladderServerCountry(s), "DE");
}

}  // namespace
}  // namespace ormel::desktop::recovery
