/*
 * Checks the folder lookups against the real process environment: which source wins for the
 * program folder, and what the configuration and temporary folders fall back to. The environment
 * and the override are shared by the whole process, so the fixture and EnvGuard save what the
 * tests change and put it back afterwards.
 */
#include "internal/platform/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace ormel::platform {
namespace {

// Restores $ORMEL_PROGRAM_DIR and the override on the way out.
class ProgramDirTest : public ::testing::Test {
 protected:
  // Starts without the variable, so a value set by whoever runs the tests cannot change the first
  // expectation.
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
  // Empty optional means the variable was unset, which differs from set to "".
  std::optional<std::string> saved_;
};

TEST_F(ProgramDirTest, TheExecutablesFolderUnlessOverridden) {
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(ProgramDir(), exe.parent_path());

  ::setenv("ORMEL_PROGRAM_DIR", "/opt/from-env", 1);
  EXPECT_EQ(ProgramDir(), "/opt/from-env");
  // The returned path is the override replaced: none at first, then "/opt/set" when it is removed
  // below.
  EXPECT_TRUE(OverrideProgramDir("/opt/set").empty());
  EXPECT_EQ(ProgramDir(), "/opt/set");  // the override wins over the environment
  EXPECT_EQ(OverrideProgramDir({}), "/opt/set");
  EXPECT_EQ(ProgramDir(), "/opt/from-env");
  ::setenv("ORMEL_PROGRAM_DIR", "", 1);  // empty counts as unset
  EXPECT_EQ(ProgramDir(), exe.parent_path());
}

// Sets the variables for one test and puts the old values back.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // saved_ runs parallel to names_, so the destructor can pair them by index.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }
  // A null value unsets the variable. Use it just for names given to the constructor; others are
  // not restored.
  void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(UserFoldersTest, ConfigFolderAndTemporaryFolder) {
  EnvGuard env({"XDG_CONFIG_HOME", "HOME", "TMPDIR"});
  env.set("HOME", "/home/ann");
  struct Case {
    const char* xdg;
    const char* want;
  };
  // Unset, empty and relative values all lead to the folder under HOME; the absolute one is taken
  // as it is.
  for (const Case& c : {Case{"/srv/cfg", "/srv/cfg"}, Case{nullptr, "/home/ann/.config"}, Case{"", "/home/ann/.config"},
                        Case{"relative/cfg", "/home/ann/.config"}}) {
    env.set("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(UserConfigDir(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
  env.set("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(TempDir(), "/var/tmp/x");
  env.set("TMPDIR", "");
  EXPECT_EQ(TempDir(), "/tmp");
  env.set("TMPDIR", nullptr);
  EXPECT_EQ(TempDir(), "/tmp");
}

}  // namespace
}  // namespace ormel::platform
