/*
 * Runs the merger against a real prompt file in a temporary folder, then checks ConnectionGate
 * with a table of traffic states. The merger tests cover version ordering, the switch between
 * accounts, and what a second merger reads back from the file the first one wrote. The file's
 * exact text is compared, so a change in key order or spacing fails here. The gate tests need no
 * files and build their states by hand.
 */
#include "internal/app/traffic_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/app/connection_gate.h"
#include "internal/base/files.h"

namespace ormel::app {
namespace {

namespace fs = std::filesystem;

// Leaves NetworkAccess unset, which lets the carry-over test tell a copied record from a supplied
// one.
api::TrafficState state(int64_t version, int64_t used = 0) {
  api::TrafficState s;
  s.StateVersion = version;
  s.TrafficUsed = used;
  return s;
}

api::NetworkAccess accessOf(std::string mode, std::optional<bool> allowed = std::nullopt) {
  api::NetworkAccess na;
  na.Mode = std::move(mode);
  na.Allowed = allowed;
  return na;
}

// Gives each test its own folder, so no prompt memory leaks from one test into the next.
class TrafficStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(fs::temp_directory_path(), "traffic-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The data folder is only named here, not created, so the first save has to make it.
    path_ = (dir_ / "data" / std::string(kTrafficPromptsFileName)).string();
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A file that cannot be read gives a marker text, so a comparison fails with a readable message.
  std::string file() {
    auto t = base::ReadFile(path_);
    return t ? *t : "<missing>";
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(TrafficStateTest, NewerReplacesOlderIsRefused) {
  TrafficStateMerger m(path_);
  EXPECT_FALSE(m.Current().second);
  auto [none, appliedNone] = m.Apply(std::nullopt);
  EXPECT_FALSE(appliedNone);

  EXPECT_TRUE(m.Apply(state(7, 70)).second);
  auto [kept, applied] = m.Apply(state(5, 50));
  EXPECT_FALSE(applied);
  EXPECT_EQ(kept.StateVersion, 7);
  EXPECT_EQ(kept.TrafficUsed, 70);
  EXPECT_TRUE(m.Apply(state(7, 71)).second) << "an equal version replaces";
  EXPECT_EQ(m.Current().first.TrafficUsed, 71);
  // Taking version 0 also forgets that 7 was seen, which is why the 3 on the next line is
  // accepted.
  EXPECT_TRUE(m.Apply(state(0, 1)).second) << "a state without a version always replaces";
  EXPECT_TRUE(m.Apply(state(3, 30)).second) << "a held state without a version is always replaced";
  EXPECT_EQ(m.Current().first.StateVersion, 3);
}

TEST_F(TrafficStateTest, NetworkAccessIsCarriedOverOnlyWithinOneVersion) {
  // An empty path turns loading and saving off; this test needs only the state in memory.
  TrafficStateMerger m("");
  api::TrafficState withAccess = state(4);
  withAccess.NetworkAccess = accessOf("full", true);
  m.Apply(withAccess);

  // Version 4 again without an access record: the usage comes from the new state, the access from
  // the held one.
  auto [same, a1] = m.Apply(state(4, 9));
  ASSERT_TRUE(a1);
  ASSERT_TRUE(same.NetworkAccess);
  EXPECT_EQ(same.NetworkAccess->Mode, "full");
  EXPECT_EQ(same.TrafficUsed, 9);

  // Version 5 differs from the held 4, so the missing access record stays missing.
  auto [next, a2] = m.Apply(state(5));
  ASSERT_TRUE(a2);
  EXPECT_FALSE(next.NetworkAccess);
  EXPECT_FALSE(m.Current().first.NetworkAccess);
}

TEST_F(TrafficStateTest, SetAccountAndReset) {
  TrafficStateMerger m(path_);
  m.SetAccount("user-1");
  m.Apply(state(2));
  m.SetAccount("  user-1 ");
  EXPECT_TRUE(m.Current().second) << "the same account keeps its state";
  m.SetAccount("user-2");
  EXPECT_FALSE(m.Current().second);

  // Reset forgets only the account that was set.
  m.SetAccount("user-1");
  EXPECT_TRUE(m.ShouldPromptUpgrade(3));
  m.SetAccount("user-2");
  EXPECT_TRUE(m.ShouldPromptUpgrade(6));
  m.Apply(state(1));
  // user-2 is the account set here, so its entry 6 is erased and the file rewritten with user-1
  // alone.
  m.Reset();
  EXPECT_FALSE(m.Current().second);
  EXPECT_EQ(file(), R"({"user-1":3})");
  // Reset cleared the id, so the lookup now uses the _anonymous key, which has no entry.
  EXPECT_EQ(m.PromptedVersion(), 0) << "now anonymous";
  m.SetAccount("user-1");
  EXPECT_EQ(m.PromptedVersion(), 3);
}

TEST_F(TrafficStateTest, UpgradePromptOncePerVersionAcrossRestarts) {
  {
    TrafficStateMerger m(path_);
    // A missing entry counts as 0 and 0 is not above 0, so the method returns before it saves.
    EXPECT_FALSE(m.ShouldPromptUpgrade(0));
    EXPECT_FALSE(base::Exists(path_)) << "nothing to remember";
    m.SetAccount("zed");
    EXPECT_TRUE(m.ShouldPromptUpgrade(4));
    EXPECT_FALSE(m.ShouldPromptUpgrade(4));
    EXPECT_FALSE(m.ShouldPromptUpgrade(2));
    // An empty id has its own entry under _anonymous, so version 1 prompts although zed already
    // stands at 4.
    m.SetAccount("");
    EXPECT_TRUE(m.ShouldPromptUpgrade(1));
    m.SetAccount("alpha");
    EXPECT_TRUE(m.ShouldPromptUpgrade(9));
  }
  // Compact, keys in ascending order, owner-only file in an owner-only folder.
  EXPECT_EQ(file(), R"({"_anonymous":1,"alpha":9,"zed":4})");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The first merger is gone by now, so whatever this one knows came from the file.
  TrafficStateMerger again(path_);
  again.SetAccount("zed");
  EXPECT_EQ(again.PromptedVersion(), 4);
  EXPECT_FALSE(again.ShouldPromptUpgrade(4));
  EXPECT_TRUE(again.ShouldPromptUpgrade(5));
  EXPECT_FALSE(again.ShouldPromptUpgrade(5));
}

TEST_F(TrafficStateTest, APromptFileWithAByteOrderMarkLoads) {
  // The Conventions: readers of the small state files skip a leading byte-order mark; this
  // one read the mark as part of the JSON and started with an empty memory.
  ASSERT_FALSE(base::MkdirAll(fs::path(path_).parent_path()));
  // The three bytes are the UTF-8 byte-order mark; the hex escape ends at the brace, which is not
  // a hex digit.
  ASSERT_FALSE(base::WriteFileAtomic(path_, "\xEF\xBB\xBF{\"zed\":4}"));
  TrafficStateMerger m(path_);
  m.SetAccount("zed");
  EXPECT_EQ(m.PromptedVersion(), 4);
  EXPECT_FALSE(m.ShouldPromptUpgrade(4));
  // The rewrite is the format's own: compact, sorted, without the mark.
  EXPECT_TRUE(m.ShouldPromptUpgrade(5));
  EXPECT_EQ(file(), R"({"zed":5})");
}

TEST_F(TrafficStateTest, UnreadablePromptFilesGiveAnEmptyMemory) {
  ASSERT_FALSE(base::MkdirAll(fs::path(path_).parent_path()));
  // Covers an empty file, a JSON null, broken JSON, a wrong top-level type, and values that are
  // text or a fraction where an integer is required.
  for (std::string_view content : {"", "null", "{broken", "[1,2]", R"({"zed": "4"})", R"({"zed": 4.5})"}) {
    ASSERT_FALSE(base::WriteFileInPlace(path_, content));
    TrafficStateMerger m(path_);
    m.SetAccount("zed");
    EXPECT_EQ(m.PromptedVersion(), 0) << content;
  }
  // A folder where the file should be: the memory still works, in memory.
  ASSERT_FALSE(base::Remove(path_));
  // Both the load and the save fail on a folder; no log function was given, so the failure passes
  // silently and the second call still sees version 2.
  ASSERT_FALSE(base::MkdirAll(path_));
  TrafficStateMerger m(path_);
  EXPECT_TRUE(m.ShouldPromptUpgrade(2));
  EXPECT_FALSE(m.ShouldPromptUpgrade(2));
}

TEST(ConnectionGate, RefusesOnlyAUsedUpAllowance) {
  // Sets only the exhausted mark and the access record, so each row differs from the next in the
  // access record alone.
  auto exhausted = [](std::optional<api::NetworkAccess> na) {
    api::TrafficState s;
    s.IsExhausted = true;
    s.NetworkAccess = std::move(na);
    return s;
  };
  // Exhausted and unlimited at once, to show that unlimited wins.
  api::TrafficState unlimited = exhausted(std::nullopt);
  unlimited.IsUnlimited = true;
  // Not exhausted, yet refused under enforcement, because the record says allowed is false.
  api::TrafficState fresh;
  fresh.NetworkAccess = accessOf("full", false);

  struct Case {
    std::string name;
    bool enforce;
    api::TrafficState s;
    bool refused;
  };
  // The rows expect the mode to be compared without regard to case or surrounding blanks, and a
  // blank mode to count like a missing record. Any other mode, such as shared_only, lets an
  // exhausted account through.
  const Case cases[] = {
      {"no access record", true, exhausted(std::nullopt), true},
      {"empty mode", true, exhausted(accessOf("  ")), true},
      {"denied", true, exhausted(accessOf("denied")), true},
      {"DENIED", true, exhausted(accessOf("DeNiEd")), true},
      {"denied with blanks", true, exhausted(accessOf(" denied\n")), true},
      {"another mode", true, exhausted(accessOf("shared_only")), false},
      {"unlimited", true, unlimited, false},
      {"allowed false", true, fresh, true},
      {"allowed true, exhausted, full", true, exhausted(accessOf("full", true)), false},
      {"not enforced", false, exhausted(std::nullopt), false},
      {"not enforced, allowed false", false, fresh, false},
      {"nothing used up", true, api::TrafficState{}, false},
  };
  for (const auto& c : cases) {
    base::Error e = ConnectionGate(c.enforce, c.s);
    // A set error converts to true, so the cast turns the result into refused or not.
    EXPECT_EQ(static_cast<bool>(e), c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(e, ErrTrafficAllowanceExhausted) << c.name;
      EXPECT_EQ(e.Message(), "traffic allowance exhausted");
    }
  }
}

}  // namespace
}  // namespace ormel::app
