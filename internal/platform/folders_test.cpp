#include "internal/platform/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ormel::platform {
namespace {

// Restores $ORMEL_PROGRAM_DIR and the override on the way out.
class ProgramDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("ORMEL_PROGRAM_DIR")) saved_ = v;
    ::unsetenv("ORMEL_PROGRAM_DIR");
  }
  void TearDown() override {
    OverrideProgramDir({});
    if (saved_) {
      ::setenv("ORMEL_PROGRAM_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("ORMEL_PROGRAM_DIR");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(ProgramDirTest, TheExecutablesFolderUnlessOverridden) {
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(ProgramDir(), exe.parent_path());

  ::setenv("ORMEL_PROGRAM_DIR", "/opt/from-env", 1);
  EXPECT_EQ(ProgramDir(), "/opt/from-env");
  EXPECT_TRUE(OverrideProgramDir("/opt/set").empty());
  EXPECT_EQ(ProgramDir(), "/opt/set");  // the override wins over the environment
  EXPECT_EQ(OverrideProgramDir({}), "/opt/set");
  EXPECT_EQ(ProgramDir(), "/opt/from-env");
  ::setenv("ORMEL_PROGRAM_DIR", "", 1);  // empty counts as unset
  EXPECT_EQ(ProgramDir(), exe.parent_path());
}

}  // namespace
}  // namespace ormel::platform
