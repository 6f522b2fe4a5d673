/*
 * Checks the lock-file mutexes against real files, threads and a forked process, and the in-memory
 * fake against a scripted outside owner. Both follow one cycle: Create gives a handle, Wait takes
 * ownership or times out, and Release undoes one successful Wait. The lock-file cases share a
 * fixture whose open() makes a new handle on the same name, so two handles compete for one lock.
 */
#include "internal/platform/named_mutex.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/platform/winerror.h"

namespace ormel::platform {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kName = "Global\\KoraviVPN.NetworkCleanup";
constexpr std::string_view kSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

class LockFileMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp(::testing::TempDir(), "mutex-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    mutexes_ = NewLockFileMutexes(dir_ + "/locks");
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::unique_ptr<NamedMutex> open() {
    // Creating a name that already exists opens it, so repeated calls give separate handles to one
    // mutex.
    auto m = mutexes_->Create(kName, kSDDL);
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
    return m ? std::move(*m) : nullptr;
  }
  std::string dir_;
  std::shared_ptr<NamedMutexes> mutexes_;
};

TEST_F(LockFileMutexTest, OneOwnerAtATimeOwnedByItsThread) {
  auto a = open(), b = open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Wait(0ms).value(), WaitResult::kSignaled);
  EXPECT_EQ(a->Wait(0ms).value(), WaitResult::kSignaled);  // the owner counts up
  // Ownership belongs to the handle as well as the thread: b times out although this same thread
  // already owns the mutex through a.
  EXPECT_EQ(b->Wait(20ms).value(), WaitResult::kTimeout);

  base::Error from_other;
  // join comes before the check, so from_other is fully written when this thread reads it.
  std::thread([&] { from_other = a->Release(); }).join();
  EXPECT_TRUE(IsWinError(from_other, kErrorNotOwner));

  // Two waits on a need two releases: the count goes from 2 to 1 here, and only the second release
  // lets b in.
  EXPECT_FALSE(a->Release());
  EXPECT_EQ(b->Wait(0ms).value(), WaitResult::kTimeout);  // still held once
  EXPECT_FALSE(a->Release());
  EXPECT_EQ(b->Wait(0ms).value(), WaitResult::kSignaled);
  EXPECT_FALSE(b->Release());
  EXPECT_TRUE(IsWinError(b->Release(), kErrorNotOwner));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LockFileMutexTest, AnOwnerThatDiesAbandonsIt) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto m = mutexes_->Create(kName, kSDDL);
    // _exit runs no destructors, so the child ends as owner without Release or Close. Its exit
    // code is 0 only if it really took the mutex, which the parent checks before it expects an
    // abandoned one.
    _exit(m && (*m)->Wait(0ms).value_or(WaitResult::kFailed) == WaitResult::kSignaled ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Wait(0ms).value(), WaitResult::kAbandoned);
  EXPECT_FALSE(m->Release());
  EXPECT_EQ(m->Wait(0ms).value(), WaitResult::kSignaled);  // a clean release is no abandonment
  EXPECT_FALSE(m->Release());
}

TEST_F(LockFileMutexTest, RefusesAnOpenFolderAndAnUnprotectedDescriptor) {
  EXPECT_FALSE(mutexes_->Create(kName, "D:(A;;GA;;;WD)"));
  ASSERT_FALSE(base::MkdirAll(dir_ + "/open", 0700));
  // chmod sets the mode exactly, whereas the mode given at creation is narrowed by the umask.
  ASSERT_EQ(::chmod((dir_ + "/open").c_str(), 0777), 0);
  EXPECT_FALSE(NewLockFileMutexes(dir_ + "/open")->Create(kName, kSDDL));
  // Names never leave the folder.
  ASSERT_TRUE(mutexes_->Create("Global\\..\\x/../y", kSDDL));
  // The backslash becomes %5C and the slash %2F, so the ".." parts stay inside one file name and
  // cannot act as path steps.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/locks/Global%5C..%5Cx%2F..%2Fy.lock"));
}

TEST(FakeNamedMutexTest, OutsideHolderAndAbandonment) {
  FakeNamedMutexes fake;
  auto m = fake.Create(kName, kSDDL).value();
  ASSERT_TRUE(fake.Hold(std::string(kName)));
  EXPECT_EQ(m->Wait(1ms).value(), WaitResult::kTimeout);
  fake.Abandon(std::string(kName));
  // Abandon frees the mutex and marks it, so this wait both reports the lost owner and takes
  // ownership; the release below is therefore valid.
  EXPECT_EQ(m->Wait(1ms).value(), WaitResult::kAbandoned);
  EXPECT_TRUE(fake.Owned(std::string(kName)));
  EXPECT_FALSE(m->Release());
  EXPECT_FALSE(fake.Owned(std::string(kName)));
  // The wait that timed out counts too: one kTimeout and one kAbandoned make 2.
  EXPECT_EQ(fake.Calls("Wait"), 2u);
}

}  // namespace
}  // namespace ormel::platform
