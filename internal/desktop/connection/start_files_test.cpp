// The records the App reads while it starts, tried as a hostile neighbour and a full disk
// would: a FIFO, a symbolic link, a 1 GiB sparse file in place of each, and a data folder on a
// full 256 KiB tmpfs. The App starts without waiting on a FIFO or reading a huge file, nothing
// outside its folder changes, and the live connection's record survives a save that cannot land.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/testing/environment.h"
#include "internal/desktop/connection/core.h"
#include "internal/desktop/testing/test_app.h"

namespace ormel::desktop::connection {
namespace {

namespace dt = desktop::testing;
using namespace std::chrono_literals;

// What the App reads while it is built, and the orphan candidate its front end's boot reads next.
const std::vector<std::string> kStartFiles = {
    "active-connection.json", "orphan-candidate.json", "desktop-settings.json", "app-config.json",
    "api-base-url.txt",       "traffic-prompts.json",  "user-disconnected",
};

ActiveConnection liveOf(std::string node, std::string category) {
  ActiveConnection c;
  c.NodeID = std::move(node);
  c.Category = std::move(category);
  c.ConnectionID = "conn-" + c.NodeID;
  c.StartedAt = base::Time::FromUnix(1767225600);
  return c;
}

// Bytes the process has read through read(2) and its kin so far, from /proc/self/io.
int64_t bytesRead() {
  const std::string io = base::ReadFile("/proc/self/io").value_or("");
  const size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

long maxResidentKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

class StartFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.root() + "/data";
    outside_ = dir_.root() + "/outside";
    ASSERT_FALSE(base::MkdirAll(data_));
    ASSERT_FALSE(base::MkdirAll(outside_));
  }
  void TearDown() override {
    app_.reset();
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }

  // Builds the App on a thread of its own. Nothing ever opens a FIFO in a record's place for
  // writing, so an App that opened one for reading the blocking way would wait for good: after
  // a minute the test opens it, so that the App goes on, and fails.
  void start(const std::string& fifo = {}) {
    app_.reset();
    auto built = std::async(std::launch::async, [this] {
      dt::TestAppOptions o;
      o.dataDir = data_;
      o.install = [](AppDeps& d) { Install(d); };
      return dt::NewAppForTests(std::move(o));
    });
    if (built.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the App's start waits";
      releaseReader(fifo);
    }
    app_ = built.get();
    core_ = dynamic_cast<Core*>(app_->Connection());
    ASSERT_NE(core_, nullptr);
  }
  // The orphan candidate the front end's boot looks for, with the same hang detector.
  void loadOrphan(const std::string& fifo = {}) {
    auto loaded = std::async(std::launch::async, [this] { return core_->live().loadOrphanCandidate(); });
    if (loaded.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "loading the orphan candidate waits";
      releaseReader(fifo);
    }
    EXPECT_FALSE(loaded.get());
  }
  static void releaseReader(const std::string& fifo) {
    if (fifo.empty()) return;
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  void clearData() {
    app_.reset();
    ASSERT_FALSE(base::RemoveAll(data_));
    ASSERT_FALSE(base::MkdirAll(data_));
  }

  auth::testing::TempDir dir_;
  std::string data_, outside_;
  std::shared_ptr<App> app_;
  Core* core_ = nullptr;
  bool mounted_ = false;
};

TEST_F(StartFilesTest, AFifoALinkOrAHugeFileInARecordsPlaceNeitherHangsNorLeaksOut) {
  const long rssBefore = maxResidentKiB();
  for (const std::string& name : kStartFiles) {
    SCOPED_TRACE(name);
    const std::string p = data_ + "/" + name;

    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    start(p);
    EXPECT_FALSE(core_->live().current());
    loadOrphan(p);
    clearData();

    // A link to a file outside the folder: read as nothing, replaced (never written through)
    // by the publications that write the records.
    const std::string target = outside_ + "/" + name;
    ASSERT_FALSE(base::WriteFileAtomic(target, R"({"nodeId":"outside","userId":"u","connectionId":"c"})", 0644));
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    start();
    EXPECT_FALSE(core_->live().current()) << "restored through the link";
    loadOrphan();
    core_->live().set(liveOf("n1", "independent_free"));
    core_->live().set(liveOf("fs1", "free_shared"));
    (void)core_->live().take();
    EXPECT_EQ(base::ReadFile(target).value_or("?"), R"({"nodeId":"outside","userId":"u","connectionId":"c"})");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "chmod-ed through the link";
    clearData();

    // A 1 GiB sparse file is refused by its size, not read whole.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{1} << 30), 0);
    ::close(fd);
    const int64_t readBefore = bytesRead();
    ASSERT_GE(readBefore, 0);
    start();
    EXPECT_FALSE(core_->live().current());
    loadOrphan();
    EXPECT_LT(bytesRead() - readBefore, int64_t{64} << 20) << "the huge record was read";
    clearData();
  }
  EXPECT_LT(maxResidentKiB() - rssBefore, 256L << 10) << "a huge record was read into memory";
  for (const std::string& name : kStartFiles) {
    EXPECT_EQ(base::ReadFile(outside_ + "/" + name).value_or("?"), R"({"nodeId":"outside","userId":"u","connectionId":"c"})");
  }
  auto left = base::ListDir(outside_);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), kStartFiles.size()) << "a file was created outside the data folder";
}

TEST_F(StartFilesTest, AFullDiskKeepsTheLiveRecordAndTheAppStarts) {
  ORMEL_REQUIRE(::geteuid() == 0 ? std::string() : std::string("needs root to mount a tmpfs"));
  if (::mount("tmpfs", data_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=262144,mode=0700") != 0) {
    ORMEL_REQUIRE("cannot mount a tmpfs: " + base::ErrnoText(errno));
  }
  mounted_ = true;

  start();
  ActiveConnection live = liveOf("n1", "independent_free");
  core_->live().set(live);
  const std::string before = base::ReadFile(data_ + "/active-connection.json").value_or("");
  ASSERT_NE(before.find("\"n1\""), std::string::npos);

  // Fill the disk to its last byte, then change the record: the save cannot land.
  int fd = ::open((data_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ::close(fd);
  core_->live().update([](ActiveConnection& c) { c.ProbeSuccess = 7; });
  EXPECT_EQ(base::ReadFile(data_ + "/active-connection.json").value_or(""), before) << "the record was torn";

  // The next start takes the record up again, on the same full disk.
  start();
  auto restored = core_->live().current();
  ASSERT_TRUE(restored) << "the live connection's record was lost";
  EXPECT_EQ(restored->ConnectionID, "conn-n1");
  auto names = base::ListDir(data_);
  ASSERT_TRUE(names);
  for (const auto& e : *names) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name;
}

}  // namespace
}  // namespace ormel::desktop::connection
