// The records that outlive a connect run: the live connection and its files, the connection
// mode file, and the user's disconnect intent.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/desktop/app_error.h"
#include "internal/desktop/connection/control.h"
#include "internal/desktop/connection/live_record.h"
#include "internal/desktop/connection/mode.h"

namespace ormel::desktop::connection {
namespace {

// The start time is fixed at 2026-01-01T00:00:00Z, so two calls with the same arguments describe
// the very same connection.
ActiveConnection liveOf(std::string node, std::string category, std::string conn) {
  ActiveConnection c;
  c.NodeID = std::move(node);
  c.Category = std::move(category);
  c.ConnectionID = std::move(conn);
  c.StartedAt = base::Time::FromUnix(1767225600);
  return c;
}

// Only the permission bits are kept. A missing file gives -1, which equals no mode, so the check
// fails plainly.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The hooks capture the fixture and read user_ at the time of the call, so a test can change the
// user after make() and the existing record sees it.
class LiveRecordTest : public ::testing::Test {
 protected:
  LiveRecord make() {
    return LiveRecord(dir_.root() + "/data/active-connection.json",
                      LiveRecordHooks{.userID = [this] { return user_; },
                                      .replaced = [this](const ActiveConnection& c) { replaced_.push_back(c); },
                                      .log = [this](std::string_view line) { logged_.emplace_back(line); }});
  }
  bool loggedLine(std::string_view part) const {
    for (const auto& l : logged_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  auth::testing::TempDir dir_;
  std::string user_ = "u-1";
  std::vector<ActiveConnection> replaced_;
  std::vector<std::string> logged_;
};

TEST_F(LiveRecordTest, FilesFollowTheRecord) {
  LiveRecord rec = make();
  rec.set(liveOf("n1", "independent_free", "conn-1"));
  auto text = base::ReadFile(rec.activePath());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n  \"nodeId\": \"n1\""), std::string::npos) << "indented by two spaces: " << *text;
  EXPECT_EQ(text->find("Endpoint"), std::string::npos);
  EXPECT_EQ(modeOf(rec.activePath()), 0600);
  EXPECT_EQ(modeOf(dir_.root() + "/data"), 0700);

  // Republishing the same connection replaces nothing; another node reports the old one.
  rec.set(liveOf("n1", "independent_free", "conn-1"));
  EXPECT_TRUE(replaced_.empty());
  // liveOf leaves EndReason empty, so the "other" checked below was filled in by the replacement
  // itself.
  rec.set(liveOf("n2", "independent_free", "conn-2"));
  ASSERT_EQ(replaced_.size(), 1u);
  EXPECT_EQ(replaced_[0].NodeID, "n1");
  EXPECT_EQ(replaced_[0].EndReason, "other");

  // A free shared connection leaves only the orphan candidate, and only when it is valid.
  rec.set(liveOf("fs1", "free_shared", "conn-3"));
  EXPECT_FALSE(base::Exists(rec.activePath()));
  auto orphan = rec.loadOrphanCandidate();
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->UserID, "u-1");
  EXPECT_EQ(orphan->ConnectionID, "conn-3");
  // With the user cleared, the next free shared record must also remove the candidate file that
  // conn-3 left, not merely skip writing its own.
  user_.clear();
  rec.set(liveOf("fs2", "free_shared", "conn-4"));
  EXPECT_FALSE(base::Exists(rec.orphanCandidatePath())) << "no user: no candidate";

  // The first take hands over the record and removes its file; the second finds nothing, which is
  // what lets a single caller settle a connection.
  ASSERT_TRUE(rec.take());
  EXPECT_FALSE(rec.current());
  EXPECT_FALSE(base::Exists(rec.activePath()));
  EXPECT_FALSE(rec.take());
}

TEST_F(LiveRecordTest, RestoreTakesUpAUsableFileOnly) {
  struct Row {
    const char* name;
    std::string file;
    bool restored;
  };
  // The mark is the three bytes EF BB BF before the JSON. The free shared row is well formed and
  // has a node id, so only its category can make it unusable.
  const Row rows[] = {
      {"with a byte-order mark", "\xEF\xBB\xBF{\"nodeId\":\"n1\",\"connectionId\":\"c\",\"startedAt\":\"2026-01-01T00:00:00Z\"}",
       true},
      {"empty node id", R"({"nodeId":"","connectionId":"c"})", false},
      {"free shared", R"({"nodeId":"fs","category":"free_shared"})", false},
      {"not JSON", "{", false},
  };
  // The rows share one folder: each write replaces the file a restored row left behind, and each
  // record starts without a live connection.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LiveRecord rec = make();
    // These calls return an error that is true on failure, so ASSERT_FALSE means the step
    // succeeded.
    ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
    ASSERT_FALSE(base::WriteFileAtomic(rec.activePath(), r.file));
    rec.restore();
    EXPECT_EQ(rec.current().has_value(), r.restored);
    EXPECT_EQ(base::Exists(rec.activePath()), r.restored) << "an unusable file is removed";
    if (r.restored) {
      EXPECT_EQ(rec.current()->ConnectionID, "c");
    }
  }
  EXPECT_TRUE(replaced_.empty()) << "a restore reports nothing";
}

TEST_F(LiveRecordTest, FailedReadsAndSavesReachTheLog) {
  LiveRecord rec = make();
  ASSERT_FALSE(base::MkdirAll(dir_.root() + "/data"));
  // A FIFO makes the read fail whatever the user's rights, where a file without read permission
  // would still open for root.
  ASSERT_EQ(::mkfifo(rec.activePath().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(rec.orphanCandidatePath().c_str(), 0600), 0);
  rec.restore();
  EXPECT_FALSE(rec.current());
  EXPECT_FALSE(rec.loadOrphanCandidate());
  EXPECT_TRUE(loggedLine("connection record unreadable: read " + rec.activePath() + ": not a regular file"));
  EXPECT_TRUE(loggedLine("connection record unreadable: read " + rec.orphanCandidatePath()));

  // A folder that holds something in the record's place: neither a save nor a removal lands.
  ASSERT_FALSE(base::Remove(rec.activePath()));
  // A file cannot be renamed over a folder, and a folder with contents cannot be removed as if it
  // were empty, so both steps fail without relying on permissions.
  ASSERT_FALSE(base::MkdirAll(rec.activePath() + "/inside"));
  // Cleared so that lines from the failed reads cannot satisfy the checks on saving and removing.
  logged_.clear();
  rec.set(liveOf("n1", "independent_free", "conn-1"));
  EXPECT_TRUE(loggedLine("connection record not saved: rename " + rec.activePath()));
  (void)rec.take();
  EXPECT_TRUE(loggedLine("connection record not removed"));
  EXPECT_TRUE(base::Exists(rec.activePath() + "/inside"));
}

TEST(ConnectionModeStoreTest, ValidationStorageAndFreeSharedNodes) {
  auth::testing::TempDir dir;
  // The predicate stands in for the server catalogue: only "fs1" counts as a free shared node.
  ConnectionModeStore store(dir.root() + "/data", [](std::string_view id) { return id == "fs1"; });
  EXPECT_EQ(store.get().Mode, "auto") << "no file";
  // Both refusals come before any write, which the missing file confirms.
  EXPECT_EQ(translate(store.set("fast", "n1")).MessageText, "invalid connection mode");
  EXPECT_EQ(translate(store.set("manual", "")).MessageText, "manual selection requires node");
  EXPECT_FALSE(base::Exists(dir.root() + "/data/connection-mode.json")) << "nothing stored on refusal";

  ASSERT_FALSE(store.set("manual", "n1"));
  const std::string path = dir.root() + "/data/connection-mode.json";
  EXPECT_EQ(base::ReadFile(path).value(), R"({"mode":"manual","nodeId":"n1","suppressUntil":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(modeOf(path), 0600);
  ConnectionModeOutput got = store.get();
  EXPECT_EQ(got.Mode, "manual");
  EXPECT_EQ(got.NodeID, "n1");
  EXPECT_FALSE(got.AutoSelectAvailable);

  // A free shared node is not stored, but the choice is remembered for this run.
  ASSERT_FALSE(store.set("manual", "fs1"));
  // load() shows what the file holds and get() adds the choice remembered for this run, so the two
  // differ for a free shared node. The earlier "n1" must be gone from the file as well.
  EXPECT_EQ(store.load().NodeID, "");
  EXPECT_EQ(store.get().NodeID, "fs1");

  // Auto mode drops the node it was given and also the remembered "fs1".
  ASSERT_FALSE(store.set("auto", "n1"));
  EXPECT_EQ(store.get().NodeID, "");
  // An unknown mode in the file falls back to "auto", and its node is dropped with it, so "n5"
  // does not surface.
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"mode":"weird","nodeId":"n5"})"));
  EXPECT_EQ(store.get().Mode, "auto");
  EXPECT_EQ(store.get().NodeID, "");
}

TEST(UserControlTest, IntentSurvivesARestartAndEpochsCancelOlderRuns) {
  auth::testing::TempDir dir;
  const std::string data = dir.root() + "/data";
  {
    UserControl control(data, base::RealClock(), {});
    // The epoch is read before the cancel. cancelRuns ends the run in progress and makes this
    // number stale, so a connect that was asked for earlier is refused even though it is a manual
    // one.
    const uint64_t epoch = control.currentEpoch();
    auto run = control.beginRun(base::Background(), true, epoch);
    ASSERT_TRUE(run);
    control.cancelRuns();
    EXPECT_TRUE(base::errors::Is(run->ctx.Err(), base::Canceled));
    run->release();
    EXPECT_EQ(base::ReadFile(data + "/user-disconnected").value(), "user\n");
    auto stale = control.beginRun(base::Background(), true, epoch);
    ASSERT_FALSE(stale);
    EXPECT_EQ(translate(stale.error()).Kind, "cancelled");
    EXPECT_EQ(translate(stale.error()).MessageText, "connection cancelled by disconnect");
  }
  // A new program: only the marker file remembers the disconnect.
  UserControl control(data, base::RealClock(), {});
  // The epoch is current here, so the refusal can only come from the marker file. The second
  // argument tells a manual run from an automatic one.
  auto automatic = control.beginRun(base::Background(), false, control.currentEpoch());
  ASSERT_FALSE(automatic);
  EXPECT_EQ(translate(automatic.error()).Kind, "cancelled");
  auto manual = control.beginRun(base::Background(), true, control.currentEpoch());
  ASSERT_TRUE(manual);
  manual->release();
  EXPECT_FALSE(base::Exists(data + "/user-disconnected")) << "a manual connect clears the intent";
  // The same automatic call that was refused above now passes, because the manual run removed the
  // marker.
  EXPECT_TRUE(control.beginRun(base::Background(), false, control.currentEpoch()));
}

TEST(UserControlTest, ControlTasksStopAtClose) {
  auth::testing::TempDir dir;
  UserControl control(dir.root(), base::RealClock(), {});
  std::atomic<int> ran{0};
  base::Signal entered;
  control.runControlTask([&](const base::Context& ctx) {
    ++ran;
    entered.Fire();
    ctx.Done().Wait();  // ended by close
  });
  // Waits until the task is inside its body; otherwise close could come first and the task might
  // never count. Thirty seconds is only a ceiling for a slow machine.
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(30)));
  control.close();
  control.runControlTask([&](const base::Context&) { ++ran; });
  EXPECT_EQ(ran.load(), 1) << "a task after close never runs";
}

}  // namespace
}  // namespace ormel::desktop::connection
