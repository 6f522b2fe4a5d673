/*
 * Runs SecureMachineFolder against real folders under a temporary base: it must build a nested
 * path, narrow a folder others may write to, and stop at a link, a plain file or another user's
 * folder. A base::Error is true when it holds a failure, so ASSERT_FALSE around a call demands
 * success. SetUp gives each case a fresh base and TearDown removes it, so the cases share no
 * files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/platform/machine_folder.h"

namespace ormel::platform {
namespace {

namespace fs = std::filesystem;

class MachineFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(::testing::TempDir(), "machine-folder-");
    ASSERT_TRUE(d);
    dir = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir); }
  mode_t modeOf(const fs::path& p) {
    struct stat st{};
    // lstat describes a link itself instead of its target; the mask below keeps the setuid, setgid
    // and sticky bits beside the permissions.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir;
};

TEST_F(MachineFolder, MakesMissingFoldersAndTakesWriteRightsFromOthers) {
  ASSERT_FALSE(SecureMachineFolder(dir, "Koravi VPN/release/logs"));
  EXPECT_EQ(modeOf(dir + "/Koravi VPN"), 0755u);
  EXPECT_EQ(modeOf(dir + "/Koravi VPN/release/logs"), 0755u);
  ASSERT_EQ(::chmod((dir + "/Koravi VPN/release").c_str(), 01777), 0);
  ASSERT_FALSE(SecureMachineFolder(dir, "Koravi VPN/release/logs"));
  // The mask drops the sticky bit, so 01777 must come back as 0755 in the permission bits,
  // whatever became of the 01000.
  EXPECT_EQ(modeOf(dir + "/Koravi VPN/release") & 0777, 0755u);
}

TEST_F(MachineFolder, RefusesALinkAFileAndAFolderOfAnotherUser) {
  ASSERT_FALSE(base::MkdirAll(dir + "/elsewhere", 0755));
  ASSERT_FALSE(base::MkdirAll(dir + "/Koravi VPN", 0755));
  fs::create_directory_symlink(dir + "/elsewhere", dir + "/Koravi VPN/release");
  base::Error e = SecureMachineFolder(dir, "Koravi VPN/release/logs");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("is not a folder (or is a link)"), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(dir + "/elsewhere/logs")) << "the link was followed";

  ASSERT_FALSE(base::WriteFileAtomic(dir + "/Koravi VPN/test", "x"));
  EXPECT_TRUE(SecureMachineFolder(dir, "Koravi VPN/test/logs"));

  // The checks above have already run for an ordinary user; only chown to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  ASSERT_FALSE(base::MkdirAll(dir + "/Koravi VPN/dev", 0755));
  ASSERT_EQ(::chown((dir + "/Koravi VPN/dev").c_str(), 65534, 65534), 0);
  e = SecureMachineFolder(dir, "Koravi VPN/dev/state");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("belongs to user 65534"), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(dir + "/Koravi VPN/dev/state"));
}

}  // namespace
}  // namespace ormel::platform
