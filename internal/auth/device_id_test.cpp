/*
 * Checks how device identifiers are derived, stored, replaced and cached, using real files in a
 * temporary folder. A new store object stands for a restart, since its memory is empty and it has
 * to read the file.
 */
#include "internal/auth/device_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/ids/ids.h"
#include "internal/platform/host.h"

namespace ormel::auth {
namespace {

TEST(StableDeviceID, KnownSeedAndHostDefault) {
  // The expected text is the start of the well-known SHA-256 of "abc", grouped with dashes.
  EXPECT_EQ(StableDeviceID("abc"), "ba7816bf-8f01-cfea-4141-40de5dae2223");
  EXPECT_EQ(StableDeviceID(""), StableDeviceID("windows:" + platform::HostName().value_or("")));
}

class DeviceIDTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a folder.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  testing::TempDir dir_;
};

TEST_F(DeviceIDTest, NewIdentifierIsStoredBeforeItIsAnsweredAndSurvivesARestart) {
  DeviceIDStore s;
  s.Path = dir_.file("device_id");
  auto id = s.DeviceID();
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(ids::IsUUID(*id));
  EXPECT_EQ(*base::ReadFile(s.Path), *id + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(s.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  DeviceIDStore again;
  again.Path = s.Path;
  EXPECT_EQ(*again.DeviceID(), *id);
}

// Whatever the file holds reaches a request header, so anything but an identifier is replaced.
TEST_F(DeviceIDTest, FileThatIsNotAnIdentifierIsReplaced) {
  const std::string good = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    std::string content;
    bool kept;
  };
  std::vector<Case> cases = {
      {"line break only", "\n", false},
      {"header injection", "abc\r\nX-Evil: 1", false},
      {"too short", "0f8fad5b-d9cb-469f-a165", false},
      {"identifier with blanks", "  " + good + "\r\n", true},
  };
  ASSERT_FALSE(base::MkdirAll(dir_.data()));
  for (const auto& c : cases) {
    // A new store for each case; a reused one would answer from memory and never look at the new
    // content.
    DeviceIDStore s;
    s.Path = dir_.file("device_id");
    ASSERT_FALSE(base::WriteFileAtomic(s.Path, c.content));
    auto id = s.DeviceID();
    ASSERT_TRUE(id) << c.name << ": " << id.error();
    EXPECT_TRUE(ids::IsUUID(*id)) << c.name;
    EXPECT_EQ(*id == good, c.kept) << c.name;
    EXPECT_EQ(*base::ReadFile(s.Path), c.kept ? c.content : *id + "\n") << c.name;
  }
}

TEST_F(DeviceIDTest, LegacySessionKeepsTheStableIdentifier) {
  for (bool legacy : {true, false}) {
    DeviceIDStore s;
    // Separate files, or the second round would read back what the first one stored.
    s.Path = dir_.file(legacy ? "id-legacy" : "id-fresh");
    s.LegacySeed = "host:/data";
    s.HasLegacySession = [legacy] { return legacy; };
    auto id = s.DeviceID();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id == StableDeviceID("host:/data"), legacy);
  }
}

TEST_F(DeviceIDTest, ErrorsAreReturnedAndNothingIsCached) {
  DeviceIDStore none;
  auto e = none.DeviceID();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "device id path is not configured");

  ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/file", "x"));
  DeviceIDStore s;
  // Reading or creating anything below a regular file fails. Once that file is removed, the same
  // store succeeds, so the failure left nothing behind.
  s.Path = dir_.root() + "/file/device_id";  // its folder is a file
  EXPECT_FALSE(s.DeviceID());
  ASSERT_FALSE(base::Remove(dir_.root() + "/file"));
  auto id = s.DeviceID();
  ASSERT_TRUE(id) << id.error();
}

TEST_F(DeviceIDTest, ConcurrentFirstCallsMakeOneIdentifier) {
  DeviceIDStore s;
  s.Path = dir_.file("device_id");
  std::vector<std::string> got(8);
  {
    // The threads are joined when this block ends, so got is complete before it is compared. Each
    // thread writes only its own element.
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < got.size(); ++i) {
      ts.emplace_back([&, i] { got[i] = s.DeviceID().value_or("err"); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(*base::ReadFile(s.Path), got[0] + "\n");
}

}  // namespace
}  // namespace ormel::auth
