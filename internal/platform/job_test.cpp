// Jobs for real: children of this test program in their own groups, a starter process killed
// with SIGKILL, a thread that ends after asking for a child.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/platform/job.h"

namespace ormel::platform {
namespace {

using namespace std::chrono_literals;

std::string procStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  std::string st = procStat(pid);
  if (st.empty()) return true;
  auto close = st.rfind(')');
  return close != std::string::npos && st.size() > close + 2 && st[close + 2] == 'Z';
}

bool waitEnded(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (ended(pid)) return true;
    (void)base::RealClock().Sleep(base::Background(), 10ms);
  }
  return false;
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(r));
  return out;
}

TEST(Job, HeldInItsGroupUntilResumedThenRuns) {
  auto jobs = NewLinuxJobObjects();
  auto job = jobs->Create();
  ASSERT_TRUE(job);
  ASSERT_FALSE((*job)->Configure());
  base::ProcessOptions opts;
  opts.std_out = base::Output::Capture();
  // The shell reports its own group as the kernel sees it.
  auto p = (*job)->StartSuspended({"/bin/sh", "-c", "read -r _ _ _ _ g _ < /proc/$$/stat; echo $$ $g"}, opts);
  ASSERT_TRUE(p) << p.error();
  const pid_t pid = (*p)->Pid();
  // Held: already in its own group, still this program's image.
  EXPECT_EQ(::getpgid(pid), pid);
  char exe[4096] = {}, self[4096] = {};
  ASSERT_GT(::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_STREQ(exe, self);
  ASSERT_FALSE((*job)->Assign());
  ASSERT_FALSE((*job)->Resume());
  auto r = (*p)->Wait();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->std_out, std::to_string(pid) + " " + std::to_string(pid) + "\n");
}

TEST(Job, CloseKillsTheProcessAndDroppingTheJobToo) {
  auto jobs = NewLinuxJobObjects();
  for (bool drop : {false, true}) {
    auto jp = StartInJob(*jobs, {"/bin/sleep", "30"}, {});
    ASSERT_TRUE(jp) << jp.error();
    auto proc = jp->process;
    if (drop) {
      jp->job.reset();
    } else {
      jp->job->Close();
      EXPECT_TRUE(jp->job->Closed());
    }
    auto r = proc->Wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->signaled);
    EXPECT_EQ(r->signal, SIGKILL);
  }
}

TEST(Job, OutlivesTheThreadThatAskedForIt) {
  auto jobs = NewLinuxJobObjects();
  base::Result<JobProcess> jp = base::Fail(base::errors::New("not started"));
  std::thread t([&] { jp = StartInJob(*jobs, {"/bin/sleep", "30"}, {}); });
  t.join();
  ASSERT_TRUE(jp) << jp.error();
  const pid_t pid = jp->process->Pid();
  // The parent-death signal would have come at the thread's end; give it a moment to show.
  (void)base::RealClock().Sleep(base::Background(), 100ms);
  siginfo_t si{};
  ASSERT_EQ(::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(si.si_pid, 0) << "the child ended with the thread that asked for it";
  EXPECT_FALSE(ended(pid));
}

TEST(Job, DiesWithTheProcessThatStartedIt) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.emplace_back("ORMEL_JOB_STARTER=1");
  base::ProcessOptions opts;
  opts.env = env;
  opts.std_out = base::Output::Fd(p[1]);
  opts.std_err = base::Output::Discard();
  auto starter = base::Process::Start(
      base::Background(), {self, "--gtest_filter=JobStarter.*", "--gtest_also_run_disabled_tests"}, opts);
  ::close(p[1]);
  ASSERT_TRUE(starter) << starter.error();
  // The starter writes "child=<pid>" once its child runs in its job, then waits to be killed.
  std::string line;
  char c;
  while (!line.starts_with("child=") || line.back() != '\n') {
    if (::read(p[0], &c, 1) != 1) break;
    if (!line.empty() && line.back() == '\n') line.clear();
    line += c;
  }
  ASSERT_TRUE(line.starts_with("child=")) << line;
  const pid_t child = std::atoi(line.c_str() + 6);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(ended(child));
  ASSERT_FALSE((*starter)->Kill());
  auto r = (*starter)->Wait();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->signaled);
  // The child sits in a group of its own, so the starter's group kill did not reach it.
  EXPECT_TRUE(waitEnded(child)) << "the job's child outlived its starter";
  (void)readAll(p[0]);
  ::close(p[0]);
}

// Runs only as the starter of the test above.
TEST(JobStarter, DISABLED_StartAndWait) {
  ASSERT_TRUE(std::getenv("ORMEL_JOB_STARTER"));
  auto jobs = NewLinuxJobObjects();
  auto jp = StartInJob(*jobs, {"/bin/sleep", "30"}, {});
  ASSERT_TRUE(jp) << jp.error();
  std::string line = "child=" + std::to_string(jp->process->Pid()) + "\n";
  ASSERT_EQ(::write(1, line.data(), line.size()), ssize_t(line.size()));
  ::pause();
}

TEST(Job, EveryFailedStepLeavesNothingBehind) {
  struct Case {
    JobStep step;
    std::string want;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {JobStep::kCreate, "create tunnel job: boom", {"create"}},
      {JobStep::kConfigure, "configure tunnel job: boom", {"create", "configure", "close"}},
      {JobStep::kStart, "boom", {"create", "configure", "start", "close"}},
      {JobStep::kAssign, "assign tunnel job: boom", {"create", "configure", "start", "assign", "close"}},
      {JobStep::kResume, "resume tunnel thread: boom", {"create", "configure", "start", "assign", "resume", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeJobObjects jobs;
    jobs.FailAt(c.step, base::errors::New("boom"));
    auto jp = StartInJob(jobs, {"/bin/sleep", "30"}, {}, "tunnel");
    ASSERT_FALSE(jp);
    EXPECT_EQ(jp.error().Message(), c.want);
    EXPECT_EQ(jobs.Steps(), c.steps);
    EXPECT_EQ(jobs.ClosedJobs(), jobs.Created());
  }
  // An exec failure comes back from the resume; the switch, once cleared, lets it work again.
  FakeJobObjects jobs;
  auto missing = StartInJob(jobs, {"/nonexistent/tun2socks"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("resume thread: start /nonexistent/tun2socks: ", 0), 0u)
      << missing.error();
  jobs.FailAt(JobStep::kAssign, base::errors::New("x"));
  jobs.FailAt(JobStep::kAssign, {});
  auto ok = StartInJob(jobs, {"/bin/true"}, {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->process->Wait()->exit_code, 0);
}

TEST(Job, FakeKillCanBeIgnored) {
  FakeJobObjects jobs;
  jobs.IgnoreKill(true);
  auto jp = StartInJob(jobs, {"/bin/sleep", "30"}, {});
  ASSERT_TRUE(jp);
  EXPECT_FALSE(jp->job->Terminate());
  (void)base::RealClock().Sleep(base::Background(), 20ms);
  EXPECT_FALSE(ended(jp->process->Pid()));
  jp->job->Close();
  EXPECT_TRUE(jp->process->Wait()->signaled);
}

}  // namespace
}  // namespace ormel::platform
