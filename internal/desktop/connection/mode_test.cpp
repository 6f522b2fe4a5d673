// The connection mode file, the plan test that decides whether automatic selection is offered,
// and the count of failed node connects that raises the auto-select prompt.

#include <gtest/gtest.h>

#include "internal/api/api_error.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/mode.h"
#include "internal/networkstatus/state.h"

namespace ormel::desktop::connection {
namespace {

using std::chrono::hours;

// Each row writes one file and checks what load() makes of it. Undecodable content loses
// everything, suppression included, whereas an unknown but readable mode loses only the mode and
// node.
TEST(ConnectionModeFileTest, ReadingNormalises) {
  struct Row {
    const char* name;
    const char* file;  // nullptr: no file
    std::string mode, node;
    // False for the byte-order mark row too, since that file has no suppressUntil and the time
    // stays zero.
    bool suppressed;  // suppressUntil kept
  };
  const std::vector<Row> rows = {
      {"missing", nullptr, "auto", "", false},
      {"manual", R"({"mode":"manual","nodeId":"n1","suppressUntil":"2030-01-01T00:00:00Z"})", "manual", "n1", true},
      {"capitalised", R"({"mode":"Manual","nodeId":"n1","suppressUntil":"2030-01-01T00:00:00Z"})", "auto", "", true},
      {"empty mode", R"({"mode":"","nodeId":"n1","suppressUntil":"2030-01-01T00:00:00Z"})", "auto", "", true},
      {"damaged", R"({"mode":"manual","nodeId":)", "auto", "", false},
      {"wrong type", R"({"mode":7,"nodeId":"n1"})", "auto", "", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"mode\":\"manual\",\"nodeId\":\"n2\"}", "manual", "n2", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auth::testing::TempDir dir;
    // The subfolder is not created up front, so the "missing" row covers an absent folder as well
    // as an absent file.
    const std::string data = dir.root() + "/data";
    if (r.file) {
      ASSERT_FALSE(base::MkdirAll(data));
      ASSERT_FALSE(base::WriteFileAtomic(data + "/connection-mode.json", r.file));
    }
    // The empty callback means no node is treated as free shared.
    ConnectionModeStore store(data, {});
    const ConnectionSelection s = store.load();
    EXPECT_EQ(s.Mode, r.mode);
    EXPECT_EQ(s.NodeID, r.node);
    EXPECT_EQ(s.SuppressUntil.IsZero(), !r.suppressed);
    // Nothing was picked in this store, so get() has to show the mode taken from the file.
    EXPECT_EQ(store.get().Mode, r.mode);
  }
}

// Compares the file byte for byte, which pins the key order and the time format along with the
// values.
TEST(ConnectionModeFileTest, ADeclineIsWrittenBackWithTheModeKept) {
  auth::testing::TempDir dir;
  const std::string data = dir.root() + "/data";
  ConnectionModeStore store(data, {});
  ASSERT_FALSE(store.set("manual", "n1"));
  // This is 2026-01-01T00:00:00Z, so a decline 24 hours long must end at 2026-01-02T00:00:00Z, as
  // the expected file shows.
  const base::Time now = base::Time::FromUnix(1767225600);
  ASSERT_FALSE(store.declinePrompt(now));
  EXPECT_EQ(base::ReadFile(data + "/connection-mode.json").value(),
            R"({"mode":"manual","nodeId":"n1","suppressUntil":"2026-01-02T00:00:00Z"})");
  // Setting the mode keeps the suppression.
  ASSERT_FALSE(store.set("auto", ""));
  EXPECT_EQ(store.load().SuppressUntil.Compare(now.Add(hours(24))), 0);
}

// The file never receives the free shared node's id; get() shows it from the store's memory. The
// inner scope ends the first store, and that memory with it.
TEST(ConnectionModeFileTest, AFreeSharedNodeIsShownUntilTheProgramEnds) {
  auth::testing::TempDir dir;
  const std::string data = dir.root() + "/data";
  auto freeShared = [](std::string_view id) { return id == "fs1"; };
  {
    ConnectionModeStore store(data, freeShared);
    ASSERT_FALSE(store.set("manual", "fs1"));
    EXPECT_EQ(store.get().NodeID, "fs1");
  }
  // Same folder and same callback, so the lost memory is the only difference from the first store.
  ConnectionModeStore restarted(data, freeShared);
  const ConnectionModeOutput o = restarted.get();
  EXPECT_EQ(o.Mode, "manual");
  EXPECT_EQ(o.NodeID, "") << "after a restart: manual without a node";
}

// A baseline that passes every check, with the notice (8000) well inside the budget (30000). Each
// refusal in the table below can then be put down to the one value its row changes.
api::AutoSelectPlan usablePlan() {
  api::AutoSelectPlan p;
  p.SchemaVersion = 1;
  p.Pool = "independent";
  p.TotalBudgetMs = 30000;
  p.SoftNoticeMs = 8000;
  p.PerAttemptTimeoutMs = 12000;
  p.MinRemainingToStartMs = 3000;
  p.ParallelProbe = {.Count = 2, .TimeoutMs = 1500};
  p.Candidates = {{.NodeID = "n1"}};
  return p;
}

// Rows that name neither flag nor result take the defaults: flag on, plan refused. The accepted
// rows come first and include two limits that still pass, a notice equal to the budget and a zero
// minimum.
TEST(AutoSelectPlanTest, OnlyAWellFormedPlanWithTheFlagOnIsUsable) {
  struct Row {
    const char* name;
    std::function<void(api::AutoSelectPlan&)> change;
    bool flag = true;
    bool usable = false;
  };
  const std::vector<Row> rows = {
      {"usable", [](api::AutoSelectPlan&) {}, true, true},
      {"free shared pool", [](api::AutoSelectPlan& p) { p.Pool = "free_shared"; }, true, true},
      {"notice equal to the budget", [](api::AutoSelectPlan& p) { p.SoftNoticeMs = p.TotalBudgetMs; }, true, true},
      {"no minimum left", [](api::AutoSelectPlan& p) { p.MinRemainingToStartMs = 0; }, true, true},
      {"flag off", [](api::AutoSelectPlan&) {}, false, false},
      {"schema 2", [](api::AutoSelectPlan& p) { p.SchemaVersion = 2; }},
      {"no candidates", [](api::AutoSelectPlan& p) { p.Candidates.clear(); }},
      {"other pool", [](api::AutoSelectPlan& p) { p.Pool = "dedicated"; }},
      {"pool in capitals", [](api::AutoSelectPlan& p) { p.Pool = "Independent"; }},
      {"no budget", [](api::AutoSelectPlan& p) { p.TotalBudgetMs = 0; }},
      {"no notice", [](api::AutoSelectPlan& p) { p.SoftNoticeMs = 0; }},
      {"notice after the budget", [](api::AutoSelectPlan& p) { p.SoftNoticeMs = p.TotalBudgetMs + 1; }},
      {"no attempt limit", [](api::AutoSelectPlan& p) { p.PerAttemptTimeoutMs = 0; }},
      {"negative minimum", [](api::AutoSelectPlan& p) { p.MinRemainingToStartMs = -1; }},
      {"no probe count", [](api::AutoSelectPlan& p) { p.ParallelProbe.Count = 0; }},
      {"no probe timeout", [](api::AutoSelectPlan& p) { p.ParallelProbe.TimeoutMs = 0; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh snapshot for each row keeps one row's change from reaching the next.
    ServerSnapshot snap;
    snap.response.AutoSelect = usablePlan();
    r.change(*snap.response.AutoSelect);
    EXPECT_EQ(autoSelectPlanUsable(r.flag, &snap), r.usable);
  }
  EXPECT_FALSE(autoSelectPlanUsable(true, nullptr)) << "no cache";
  // The temporary snapshot lives until the full expression ends, so the pointer stays valid during
  // the call.
  EXPECT_FALSE(autoSelectPlanUsable(true, &*std::make_unique<ServerSnapshot>())) << "no plan";
}

// The errors a node connect may end with, as the connect road gives them.
base::Error networkError(std::string code) {
  // Wrapped as a Failure and not as an AppError, so the code under test has to get the network
  // code through translate().
  auto f = std::make_shared<networkstatus::Failure>();
  f->code = std::move(code);
  return base::Error(f);
}

// The callbacks read the fixture's members when they are called, so a test can change
// ladderRunning_ or pool_ between two results.
class ManualResultTest : public ::testing::Test {
 protected:
  ManualResultFacts facts(base::Time now) {
    ManualResultFacts f;
    f.now = now;
    f.ladderRunning = [this] { return ladderRunning_; };
    f.usablePool = [this]() -> std::optional<std::string> { return pool_; };
    f.raise = [this](const std::string& pool) { raised_.push_back(pool); };
    return f;
  }
  auth::testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  const std::string data_ = dir_.root() + "/data";
  const base::Time t0_ = base::Time::FromUnix(1767225600);
  bool ladderRunning_ = false;
  std::optional<std::string> pool_ = "independent";
  std::vector<std::string> raised_;
};

// Each row starts from one counted failure, which tells the three outcomes apart: 2 means the
// error counted, 1 that it changed nothing, 0 that it reset the count.
TEST_F(ManualResultTest, WhatCountsWhatResetsAndWhatChangesNothing) {
  const base::Error probe = NewAppError("probe_failed", "no traffic");
  struct Row {
    const char* name;
    base::Error err;
    int after;  // the count after one failure counted before
  };
  const std::vector<Row> rows = {
      {"probe failure counts", probe, 2},
      {"tunnel start for a network reason counts", networkError("V1"), 2},
      {"another network code neither counts nor resets", networkError("N3"), 1},
      {"a timeout neither counts nor resets", networkError("N4"), 1},
      {"an access refusal changes nothing", NewAppError("access_denied", "no"), 1},
      {"maintenance changes nothing", NewAppError("maintenance", "later"), 1},
      {"cancelled changes nothing", NewAppError("cancelled", "stop"), 1},
      {"a server error neither counts nor resets", NewAppError("server_error", "oops"), 1},
      {"success resets", base::Error{}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ConnectionModeStore store(data_, {});
    // Without a pool manualResult returns before raising, so rows that reach two failures leave
    // the prompt alone.
    pool_.reset();  // no prompt in this table
    store.manualResult(probe, facts(t0_));
    ASSERT_EQ(store.manualFailures(), 1);
    store.manualResult(r.err, facts(t0_));
    EXPECT_EQ(store.manualFailures(), r.after);
  }
  ConnectionModeStore store(data_, {});
  ManualResultFacts ended = facts(t0_);
  // The same error that counted in the table must now leave a fresh store at 0, so the flag alone
  // makes the difference.
  ended.ignored = true;
  store.manualResult(probe, ended);
  EXPECT_EQ(store.manualFailures(), 0) << "an ended context or a device without network counts nothing";
  // Brings the count to 1 first; otherwise the 0 expected after set() would prove nothing.
  store.manualResult(probe, facts(t0_));
  ASSERT_FALSE(store.set("auto", ""));
  EXPECT_EQ(store.manualFailures(), 0) << "storing mode auto resets";
}

// The first store goes through the conditions one by one while its count keeps growing. The later
// stores share only the file with it, so what holds them back is the stored decline.
TEST_F(ManualResultTest, TwoFailuresRaiseThePromptOnceAndADeclineHoldsItBackADay) {
  const base::Error probe = NewAppError("probe_failed", "no traffic");
  {
    ConnectionModeStore store(data_, {});
    ladderRunning_ = true;
    store.manualResult(probe, facts(t0_));
    store.manualResult(probe, facts(t0_));
    EXPECT_TRUE(raised_.empty()) << "not while a ladder run is in progress";
    ladderRunning_ = false;
    pool_.reset();
    // The third failure: the ladder no longer blocks, so the absent pool is what stops the prompt.
    store.manualResult(probe, facts(t0_));
    EXPECT_TRUE(raised_.empty()) << "not without a usable plan";
    pool_ = "independent";
    // The count is now 4, so this single failure raises the prompt at once; the earlier blocked
    // ones were not lost.
    store.manualResult(probe, facts(t0_));
    EXPECT_EQ(raised_, std::vector<std::string>{"independent"});
    EXPECT_TRUE(store.autoPromptShown());
    EXPECT_EQ(store.autoPromptPool(), "independent");
    ASSERT_FALSE(store.declinePrompt(t0_));
    // The clock still reads t0_, so both the shown flag and the new suppression hold the prompt
    // back here.
    store.manualResult(probe, facts(t0_));
    store.manualResult(probe, facts(t0_));
    EXPECT_EQ(raised_.size(), 1u) << "once per run of the program";
  }
  struct Later {
    base::Duration after;
    bool raised;
  };
  // The suppression ends at t0_ + 24 h. The middle row falls exactly on that moment and must stay
  // quiet; one second later the prompt may come.
  for (const Later& l : {Later{hours(23), false}, Later{hours(24), false}, Later{hours(24) + std::chrono::seconds(1), true}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(l.after).count());
    raised_.clear();
    // A new store starts with no failures and no prompt shown, so two failures are needed again.
    // Raising does not write the file, so every row meets the same decline.
    ConnectionModeStore store(data_, {});  // a new run of the program on the same folder
    store.manualResult(probe, facts(t0_.Add(l.after)));
    store.manualResult(probe, facts(t0_.Add(l.after)));
    EXPECT_EQ(!raised_.empty(), l.raised);
  }
}

}  // namespace
}  // namespace ormel::desktop::connection
