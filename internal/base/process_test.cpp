#include "internal/base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/clock.h"
#include "internal/base/files.h"

namespace ormel::base {
namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// Far below the children's 30 s sleeps, with room for a loaded machine.
constexpr auto kPrompt = std::chrono::seconds(5);

std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

ProcessOptions WithInput(std::string in) {
  ProcessOptions o;
  o.input = std::move(in);
  return o;
}
ProcessOptions WithDir(std::string dir) {
  ProcessOptions o;
  o.dir = std::move(dir);
  return o;
}
ProcessOptions WithOut(Output out) {
  ProcessOptions o;
  o.std_out = std::move(out);
  return o;
}
ProcessOptions WithErr(Output err, Output out = Output::Capture()) {
  ProcessOptions o;
  o.std_err = std::move(err);
  o.std_out = std::move(out);
  return o;
}

ProcessResult MustRun(std::vector<std::string> argv, ProcessOptions opts = {}) {
  auto r = base::Run(Background(), std::move(argv), std::move(opts));
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(ProcessResult{});
}

// Alive and not a zombie (orphans may wait for a reaper that never comes here).
bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits (a short real time, in a test only) for pid to die.
bool DiesSoon(pid_t pid) {
  auto until = steady::now() + std::chrono::seconds(3);
  while (steady::now() < until) {
    if (!Alive(pid)) return true;
    ::usleep(5000);
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    path_ = MkdirTemp(t && *t ? t : "/tmp", "process_test-").value();
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
    bool signaled;
    int sig;
  };
  const Case cases[] = {
      {"exit 0", 0, false, 0},
      {"exit 3", 3, false, 0},
      {"exit 255", 255, false, 0},
      {"echo out; echo err >&2; exit 1", 1, false, 0},
      {"kill -TERM $$", -1, true, SIGTERM},
      {"kill -KILL $$", -1, true, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = MustRun(Sh(c.script));
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.signaled, c.signaled);
    EXPECT_EQ(r.signal, c.sig);
  }
  ProcessResult r = MustRun(Sh("echo out; echo err >&2; exit 1"));
  EXPECT_EQ(r.std_out, "out\n");
  EXPECT_EQ(r.std_err, "err\n");

  // No shell: the name is searched in PATH.
  r = MustRun({"echo", "hi"});
  EXPECT_EQ(r.std_out, "hi\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, ArgumentsArriveVerbatim) {
  const std::vector<std::string> args = {
      "a b", "$HOME", "; rm -rf /", "`id`", "$(id)", "'single'", "\"double\"", "*", "",
      "tab\there", "new\nline", "back\\slash", "| cat", "&& echo x", "> /tmp/x", "--flag=1",
  };
  std::vector<std::string> argv = {"/usr/bin/printf", "%s\\0"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = MustRun(argv);
  std::vector<std::string> got;
  std::string cur;
  for (char c : r.std_out) {
    if (c == '\0') {
      got.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  EXPECT_EQ(got, args);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Process, StartFailuresAreClear) {
  auto r = base::Run(Background(), {"/nonexistent/program", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start /nonexistent/program: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));

  r = base::Run(Background(), {"no-such-program-koravi"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().Message();

  r = base::Run(Background(), {"/bin/pwd"}, WithDir("/nonexistent/dir"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start /bin/pwd: chdir /nonexistent/dir: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));

  r = base::Run(Background(), {});
  ASSERT_FALSE(r);

  // An ended context starts nothing.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  TempDir tmp;
  const std::string marker = tmp.path() + "/ran";
  r = base::Run(ctx, Sh("touch " + marker));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), Canceled));
  EXPECT_EQ(r.error().Message(), "start /bin/sh: context canceled");
  EXPECT_FALSE(Exists(marker));
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  constexpr size_t kMiB = 1 << 20;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  // Standard error first: a reader that drains standard output to its end first would hang.
  auto r = base::Run(ctx, Sh("yes err | head -c 1048576 >&2; yes out | head -c 1048576; yes err | head -c 1048576 >&2"));
  cancel();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_EQ(r->std_out.size(), kMiB);
  ASSERT_EQ(r->std_err.size(), 2 * kMiB);
  EXPECT_EQ(r->std_out.substr(0, 8), "out\nout\n");
  EXPECT_EQ(r->std_err.find("out"), std::string::npos);

  // Input written while the output is read: writing all of it first would fill both pipes.
  std::string input(3 * kMiB + 11, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = char(i % 251);
  auto [ctx2, cancel2] = WithTimeout(Background(), std::chrono::seconds(20));
  auto c = base::Run(ctx2, {"/bin/cat"}, WithInput(input));
  cancel2();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->std_out == input);
}

TEST(Process, StandardInput) {
  // Absent input: the child reads end-of-file at once instead of waiting on our terminal.
  ProcessResult r = MustRun({"/bin/cat"});
  EXPECT_EQ(r.std_out, "");
  EXPECT_EQ(r.exit_code, 0);

  r = MustRun({"/bin/cat"}, WithInput("hello\nworld"));
  EXPECT_EQ(r.std_out, "hello\nworld");

  // A child that does not read its input: the broken pipe must not hurt us.
  r = MustRun(Sh("exit 4"), WithInput(std::string(4 << 20, 'x')));
  EXPECT_EQ(r.exit_code, 4);
}

TEST(Process, EnvironmentAndWorkingFolder) {
  TempDir tmp;
  ProcessOptions o;
  o.env = std::vector<std::string>{"FOO=bar baz", "EMPTY="};
  o.dir = tmp.path();
  ProcessResult r = MustRun(Sh("printf '%s|%s|%s|' \"$FOO\" \"${EMPTY-unset}\" \"${HOME-unset}\"; pwd"), o);
  EXPECT_EQ(r.std_out, "bar baz||unset|" + fs::canonical(tmp.path()).string() + "\n");

  ::setenv("ORMEL_PROCESS_TEST_VAR", "inherited", 1);
  r = MustRun(Sh("printf %s \"$ORMEL_PROCESS_TEST_VAR\""));
  ::unsetenv("ORMEL_PROCESS_TEST_VAR");
  EXPECT_EQ(r.std_out, "inherited");

  // Signals this program ignores are back to their defaults in the child.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  r = MustRun({"/bin/grep", "^SigIgn", "/proc/self/status"});
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(r.std_out.starts_with("SigIgn:\t")) << r.std_out;
  unsigned long long ignored = std::stoull(r.std_out.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.std_out;
}

TEST(Process, OutputToFileDiscardOrInherit) {
  TempDir tmp;
  const std::string log = tmp.path() + "/child.log";
  ASSERT_FALSE(WriteFileInPlace(log, "before\n"));
  ProcessOptions o;
  o.std_out = Output::File(log);
  o.std_err = Output::File(log);
  ProcessResult r = MustRun(Sh("echo one; echo two >&2; echo three"), o);
  EXPECT_EQ(r.std_out, "");
  EXPECT_EQ(r.std_err, "");
  EXPECT_EQ(ReadFile(log).value_or("?"), "before\none\ntwo\nthree\n");

  const std::string fresh = tmp.path() + "/fresh.log";
  mode_t old_mask = ::umask(0);
  r = MustRun(Sh("echo x"), WithOut(Output::File(fresh, false)));
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(fresh).value_or("?"), "x\n");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = MustRun(Sh("echo y"), WithOut(Output::File(fresh, false)));
  EXPECT_EQ(ReadFile(fresh).value_or("?"), "y\n");

  r = MustRun(Sh("echo gone; echo kept >&2"), WithOut(Output::Discard()));
  EXPECT_EQ(r.std_out, "");
  EXPECT_EQ(r.std_err, "kept\n");

  auto bad = base::Run(Background(), Sh("true"), WithErr(Output::File(tmp.path() + "/no/such/dir/log")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsNotExist(bad.error()));
}

TEST(Process, LinesArriveAsTheyAreWritten) {
  TempDir tmp;
  const std::string go = tmp.path() + "/go";
  std::vector<std::string> lines;
  ProcessOptions o;
  // The child writes its second half only after the first line reached us, so a reader
  // that delivered lines at the end only would never finish (the deadline ends it).
  o.std_err = Output::Lines([&](std::string_view l) {
    lines.emplace_back(l);
    if (l == "first") WriteFileInPlace(go, "");
  });
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  auto r = base::Run(ctx,
               Sh("echo first >&2; while [ ! -e " + go +
                  " ]; do sleep 0.01; done; printf 'a\\n\\nb\\r\\nlast' >&2; echo out"),
               o);
  cancel();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "a", "", "b\r", "last"}));
  EXPECT_EQ(r->std_err, "");  // not kept unless asked
  EXPECT_EQ(r->std_out, "out\n");

  // Kept as well when asked; a very long line comes in pieces of the maximum size.
  lines.clear();
  o.std_err = Output::Lines([&](std::string_view l) { lines.emplace_back(l); }, true);
  r = base::Run(Background(), Sh("head -c 2500000 /dev/zero | tr '\\0' x >&2; echo >&2; echo end >&2"), o);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), Output::kMaxLine);
  EXPECT_EQ(lines[1].size(), Output::kMaxLine);
  EXPECT_EQ(lines[2].size(), 2500000 - 2 * Output::kMaxLine);
  EXPECT_EQ(lines[3], "end");
  EXPECT_EQ(r->std_err.size(), 2500000u + 5);
}

TEST(Process, CancelKillsTheWholeGroupPromptly) {
  pid_t grandchild = 0;
  auto [ctx, cancel] = WithCancel(Background());
  ProcessOptions o;
  // The grandchild keeps standard output open too: only the group kill ends the read.
  o.std_out = Output::Lines(
      [&](std::string_view l) {
        grandchild = std::atoi(std::string(l).c_str());
        cancel();
      },
      true);
  auto start = steady::now();
  auto r = base::Run(ctx, Sh("sleep 30 & echo $!; sleep 30; wait"), o);
  auto took = steady::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), Canceled));
  EXPECT_EQ(r.error().Message(), "/bin/sh: context canceled");
  const ProcessError* pe = errors::As<ProcessError>(r.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_TRUE(pe->Partial().signaled);
  EXPECT_EQ(pe->Partial().signal, SIGKILL);
  EXPECT_EQ(pe->Partial().std_out, std::to_string(grandchild) + "\n");
  EXPECT_LT(took, kPrompt);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(DiesSoon(grandchild));
}

TEST(Process, DeadlineAndGracePeriod) {
  {
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10), &clock);
    auto p = Process::Start(ctx, {"/bin/sleep", "30"});
    ASSERT_TRUE(p) << p.error().Message();
    auto start = steady::now();
    clock.Advance(std::chrono::seconds(10));
    auto r = (*p)->Wait();
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), DeadlineExceeded));
    EXPECT_EQ(r.error().Message(), "/bin/sleep: context deadline exceeded");
    EXPECT_LT(steady::now() - start, kPrompt);
  }
  // A child that handles SIGTERM within the grace period ends on its own terms.
  {
    auto [ctx, cancel] = WithCancel(Background());
    ProcessOptions o;
    o.kill_grace = std::chrono::seconds(5);
    o.std_out = Output::Lines([&](std::string_view l) {
      if (l == "up") cancel();
    });
    auto start = steady::now();
    auto r = base::Run(ctx, Sh("trap 'echo term >&2; exit 7' TERM; echo up; while :; do sleep 0.02; done"), o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), Canceled));
    const ProcessError* pe = errors::As<ProcessError>(r.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Partial().exit_code, 7);
    // The group got the signal: the shell's own sleep may be reported as terminated.
    EXPECT_TRUE(pe->Partial().std_err.ends_with("term\n")) << pe->Partial().std_err;
    EXPECT_LT(steady::now() - start, kPrompt);
  }
  // One that ignores it is killed once the grace period is over.
  {
    auto [ctx, cancel] = WithCancel(Background());
    ProcessOptions o;
    o.kill_grace = std::chrono::milliseconds(200);
    steady::time_point cancelled;
    o.std_out = Output::Lines([&](std::string_view l) {
      if (l == "up") {
        cancelled = steady::now();
        cancel();
      }
    });
    auto r = base::Run(ctx, Sh("trap '' TERM; echo up; while :; do sleep 0.02; done"), o);
    auto took = steady::now() - cancelled;
    ASSERT_FALSE(r);
    const ProcessError* pe = errors::As<ProcessError>(r.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Partial().signal, SIGKILL);
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, kPrompt);
  }
}

TEST(Process, StreamingStartWaitAndCleanup) {
  auto [ctx, cancel] = WithCancel(Background());
  auto p = Process::Start(ctx, {"/bin/sleep", "30"}, WithErr(Output::Discard(), Output::Discard()));
  ASSERT_TRUE(p) << p.error().Message();
  pid_t pid = (*p)->Pid();
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(::getpgid(pid), pid);  // a group of its own

  // Dropping a running process kills and reaps it: no zombie stays behind.
  p->reset();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));

  // Kill by hand; Wait reports the signal and repeats its answer.
  auto q = Process::Start(Background(), {"/bin/sleep", "30"});
  ASSERT_TRUE(q);
  ASSERT_FALSE((*q)->Kill());
  auto w = (*q)->Wait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->signal, SIGKILL);
  auto again = (*q)->Wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
  EXPECT_FALSE((*q)->Kill());  // reaped: a no-op, never a stray signal
  cancel();

  // Every child of this test program has been reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace ormel::base
