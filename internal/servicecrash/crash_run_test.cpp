#include "internal/servicecrash/crash_run.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/servicecrash/frame_names.h"
#include "internal/servicecrash/liveness.h"
#include "internal/servicecrash/signal_stack.h"

namespace ormel::servicecrash {
namespace {

namespace fs = std::filesystem;
using base::Time;

// Above the kernel's largest possible process identifier (4,194,304): never alive.
constexpr int64_t kDeadPID = 4'999'999;

// A plain write: fixtures need no syncing.
bool put(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return !out.good();
}

class CrashRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(fs::temp_directory_path(), "crashrun-");
    ASSERT_TRUE(d.has_value());
    root_ = *d;
    dir_ = root_ + "/crashes";
    claims_ = root_ + "/claims";
    ASSERT_FALSE(base::MkdirAll(dir_));
  }
  void TearDown() override { base::RemoveAll(root_); }

  // A marker with the given content and, unless null, a crash file beside it.
  std::string addRun(int64_t startNs, int64_t pid, const std::string& marker, const char* crash = "") {
    const std::string stem = dir_ + "/" + std::to_string(startNs) + "-" + std::to_string(pid);
    EXPECT_FALSE(put(stem + ".run.json", marker));
    if (crash) {
      EXPECT_FALSE(put(stem + ".crash.log", crash));
    }
    return stem;
  }
  std::string addDeadRun(int64_t startNs, const char* crash = "") {
    return addRun(startNs, kDeadPID,
                  fmt::format(R"({{"pid":{},"started":"2025-12-31T00:00:00Z"}})", kDeadPID), crash);
  }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = base::ListDir(dir);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  std::string root_, dir_, claims_;
  base::FakeClock clock_{Time::FromUnix(1767225600)};
};

TEST(Directory, FollowsTheProgramDataFolder) {
  EXPECT_EQ(Directory("/var/lib", "release"), "/var/lib/Koravi VPN/release/crashes");
  EXPECT_EQ(Directory("/srv/pd", "test"), "/srv/pd/Koravi VPN/test/crashes");
  EXPECT_EQ(Directory("", "dev"), "");
  // The platform's program-data folder: /var/lib unless the environment names another.
  const char* old = std::getenv("ORMEL_PROGRAMDATA_DIR");
  std::string saved = old ? old : "";
  ::setenv("ORMEL_PROGRAMDATA_DIR", "/srv/pd", 1);
  EXPECT_EQ(Directory("test"), "/srv/pd/Koravi VPN/test/crashes");
  ::setenv("ORMEL_PROGRAMDATA_DIR", "", 1);
  EXPECT_EQ(Directory("release"), "/var/lib/Koravi VPN/release/crashes");
  ::unsetenv("ORMEL_PROGRAMDATA_DIR");
  EXPECT_EQ(Directory("dev"), "/var/lib/Koravi VPN/dev/crashes");
  if (old) ::setenv("ORMEL_PROGRAMDATA_DIR", saved.c_str(), 1);
}

TEST_F(CrashRunTest, BeginLeavesStandardErrorAloneAndStopRemovesEverything) {
  struct stat before {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);

  auto run = Begin(dir_ + "/deeper", clock_);
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_EQ(fs::path(run->MarkerPath()).filename().string(), fmt::format("1767225600000000000-{}.run.json", ::getpid()));
  EXPECT_EQ(fs::path(run->CrashPath()).filename().string(), fmt::format("1767225600000000000-{}.crash.log", ::getpid()));
  EXPECT_EQ(fs::status(dir_ + "/deeper").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(run->MarkerPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(run->CrashPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto marker = base::Parse(*base::ReadFile(run->MarkerPath()));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ((*marker)["pid"], ::getpid());
  EXPECT_EQ((*marker)["started"], "2026-01-01T00:00:00Z");
  EXPECT_TRUE(HasLiveRun(dir_ + "/deeper"));

  // Ordinary output stays on standard error: the crash file holds fatal output only.
  std::fputs("an ordinary line while a run is in force\n", stderr);
  std::fflush(stderr);
  EXPECT_EQ(*base::ReadFile(run->CrashPath()), "");
  struct stat during {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &during), 0);
  EXPECT_EQ(during.st_ino, before.st_ino);

  EXPECT_FALSE(run->Stop());
  struct stat after {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(names(dir_ + "/deeper").empty());
  EXPECT_FALSE(run->Stop());  // stopping twice, and a missing run, are successes
  EXPECT_FALSE(servicecrash::Run().Stop());
}

TEST_F(CrashRunTest, BeginNeedsAFolder) {
  auto run = Begin("", clock_);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().Message(), "service crash directory unavailable");
}

struct ChildCase {
  const char* how;
  int signal;  // 0: any (a sanitizer's own handler may end a fault with its abort)
  std::vector<std::string> wantInTail;
  std::string ordinaryLine;  // written to standard error before the fault; not in the tail
  // Once named: the first frames of the first thread block, innermost first, each of them
  // and each of alsoNamed at a line of the child's source.
  std::vector<std::string> innermost;
  std::vector<std::string> alsoNamed;
};

// The symbols of the first thread block's call lines, innermost first, each with the
// location line below it.
std::vector<std::pair<std::string, std::string>> firstBlock(const std::string& record) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = record.find(" [running]:\n");
  if (at == std::string::npos) return out;
  std::vector<std::string> lines = base::Split(record.substr(record.find('\n', at) + 1), "\n");
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& call = lines[i];
    if (call.starts_with(kThreadHeaderPrefix) || call.empty() || call[0] == '\t') break;
    size_t paren = call.rfind('(');
    if (paren == std::string::npos || lines[i + 1].empty() || lines[i + 1][0] != '\t') continue;
    std::string name = call.substr(0, paren);
    if (name.starts_with(kStartedByPrefix)) name = name.substr(kStartedByPrefix.size());
    out.emplace_back(name, lines[++i]);
  }
  return out;
}

// "\t/.../crash_child.cpp:<line> +0x<offset>" with a line above 0.
bool atChildSource(const std::string& location) {
  size_t file = location.find("/crash_child.cpp:");
  if (file == std::string::npos) return false;
  return std::atoi(location.c_str() + file + std::string("/crash_child.cpp:").size()) > 0 &&
         location.find(" +0x") != std::string::npos;
}

class CrashChildTest : public CrashRunTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(CrashChildTest, FatalOutputOfADeadChildIsCollectedOnceAndNamed) {
  const ChildCase& c = GetParam();
  base::ProcessOptions opts;
  opts.std_err = base::Output::Capture();
  auto res = base::Run(base::Background(), {ORMEL_CRASH_CHILD, dir_, c.how}, opts);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  if (c.signal != 0) {
    EXPECT_TRUE(res->signaled) << res->exit_code << "\n" << res->std_err;
    EXPECT_EQ(res->signal, c.signal);
  } else {
    // Our handler hands the fault on: to the default action, or to a sanitizer's handler,
    // which may end the process with an exit code of its own.
    EXPECT_TRUE(res->signaled || res->exit_code != 0) << res->std_err;
  }
  if (!c.ordinaryLine.empty()) {
    EXPECT_NE(res->std_err.find(c.ordinaryLine), std::string::npos) << res->std_err;  // left on standard error
  }

  EXPECT_FALSE(HasLiveRun(dir_));
  auto got = Consume(dir_, claims_);
  EXPECT_FALSE(got.err);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].Reason, "crash");
  const std::string& tail = got.exits[0].Tail;
  for (const auto& want : c.wantInTail) EXPECT_NE(tail.find(want), std::string::npos) << tail;
  if (!c.ordinaryLine.empty()) {
    EXPECT_EQ(tail.find(c.ordinaryLine), std::string::npos) << tail;
  }

  // The child exports nothing: its frames are named from its symbol and line tables.
  const std::string named = NameFrames(tail);
  auto frames = firstBlock(named);
  ASSERT_GE(frames.size(), c.innermost.size()) << named;
  for (size_t i = 0; i < c.innermost.size(); ++i) {
    EXPECT_EQ(frames[i].first, c.innermost[i]) << named;
    EXPECT_TRUE(atChildSource(frames[i].second)) << frames[i].second;
  }
  for (const auto& want : c.alsoNamed) {
    auto it = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.first == want; });
    ASSERT_NE(it, frames.end()) << want << " in\n" << named;
    EXPECT_TRUE(atChildSource(it->second)) << it->second;
  }
  EXPECT_EQ(NameFrames(named), named);  // a named record stays as it is

  EXPECT_TRUE(Consume(dir_, claims_).exits.empty());                 // claimed
  EXPECT_EQ(Consume(dir_, root_ + "/other-claims").exits.size(), 1u);  // another consumer
  EXPECT_EQ(names(dir_).size(), 2u);                                   // the files stay
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashChildTest,
    ::testing::Values(
        ChildCase{"terminate", SIGABRT,
                  {"uncaught exception: std::runtime_error: injected fault\nthread ", "\nfatal signal 6 (SIGABRT)\nthread ", "\nstarted by "},
                  "fatal error: tunnel state corrupted\n", {"main"}, {}},
        ChildCase{"abort", SIGABRT, {"fatal signal 6 (SIGABRT)\nthread "}, "fatal error: unexpected signal during runtime execution\n", {"main"}, {}},
        // The faulting function is the innermost frame.
        ChildCase{"segv", 0, {"fatal signal 11 (SIGSEGV)\nthread ", " [running]:\n"}, "", {"_Z15crashChildFaultv", "main"}, {}},
        // A return address just past a function that ends in a call is named after the call.
        ChildCase{"thread", 0, {"fatal signal 11 (SIGSEGV)\nthread "}, "", {"_Z15crashChildFaultv", "_Z21crashChildThreadEntryv"}, {}},
        // An overflowed stack is reported from a stack of its own, with where it began.
        ChildCase{"overflow", 0, {"fatal signal 11 (SIGSEGV)\nthread ", " frames left out\n"}, "", {"_Z17crashChildRecursei", "_Z17crashChildRecursei"},
                  {"_Z23crashChildOverflowEntryv", "main"}},
        ChildCase{"thread_overflow", 0, {"fatal signal 11 (SIGSEGV)\nthread ", " frames left out\n"}, "", {"_Z17crashChildRecursei"},
                  {"_Z23crashChildOverflowEntryv"}}),
    [](const auto& info) { return std::string(info.param.how); });

// A module that exports its names writes them while the process dies; a template instance's
// symbol longer than the record's line is cut, never the place below it, by which the replay
// names the frame in full with its source line.
TEST_F(CrashRunTest, ALongExportedNameKeepsItsFramesPlace) {
  auto res = base::Run(base::Background(), {ORMEL_CRASH_CHILD, dir_, "long_name"});
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  auto got = Consume(dir_, claims_);
  ASSERT_EQ(got.exits.size(), 1u);
  const std::string tail = got.exits[0].Tail;
  const std::string prefix = "_Z19crashChildLongNamedIJLi0ELi1ELi2E";

  auto raw = firstBlock(tail);
  ASSERT_FALSE(raw.empty()) << tail;
  EXPECT_EQ(raw[0].first.find(prefix), 0u) << "the exported name is written meanwhile\n" << tail;
  EXPECT_LT(raw[0].first.size(), 1024u);
  const std::string child = fs::canonical(ORMEL_CRASH_CHILD).string();
  EXPECT_EQ(raw[0].second.find("\t" + child + ":0 +0x"), 0u) << raw[0].second;
  EXPECT_NE(tail.find("\n" + std::string(kBuildIDPrefix)), std::string::npos) << tail;

  const std::string named = NameFrames(tail);
  auto frames = firstBlock(named);
  ASSERT_GE(frames.size(), 2u) << named;
  EXPECT_EQ(frames[0].first.find(prefix), 0u) << named;
  EXPECT_GT(frames[0].first.size(), 1024u) << "named in full from the symbol table";
  EXPECT_TRUE(atChildSource(frames[0].second)) << frames[0].second;
  EXPECT_EQ(frames[1].first, "main") << named;
  EXPECT_TRUE(atChildSource(frames[1].second)) << frames[1].second;
}

// A record names the build of each module that ran; a file at that path from another build
// (an update since) would give other functions' names, so its places stay raw.
TEST_F(CrashRunTest, OnlyTheBuildThatRanNamesAPlace) {
  auto res = base::Run(base::Background(), {ORMEL_CRASH_CHILD, dir_, "segv"});
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  auto got = Consume(dir_, claims_);
  ASSERT_EQ(got.exits.size(), 1u);
  const std::string tail = got.exits[0].Tail;
  const std::string child = fs::canonical(ORMEL_CRASH_CHILD).string();
  ASSERT_NE(tail.find(" " + child + "\n"), std::string::npos) << tail;
  ASSERT_TRUE(firstBlock(NameFrames(tail)).at(0).first == "_Z15crashChildFaultv") << NameFrames(tail);

  // A record written before build ids and the faulting mark were: named all the same, each
  // place as a return address. And one whose child was built again since: not named.
  std::string old, replaced;
  for (const auto& l : base::Split(tail, "\n")) {
    if (l.starts_with(kBuildIDPrefix)) {
      replaced += l.ends_with(" " + child) ? std::string(kBuildIDPrefix) + std::string(40, '0') + " " + child : l;
      replaced += "\n";
      continue;
    }
    old += l.ends_with(kFaultingSuffix) ? l.substr(0, l.size() - kFaultingSuffix.size()) : l;
    old += "\n";
    replaced += l + "\n";
  }
  auto oldFrames = firstBlock(NameFrames(old));
  ASSERT_FALSE(oldFrames.empty()) << old;
  EXPECT_EQ(oldFrames[0].first, "_Z15crashChildFaultv") << NameFrames(old);
  EXPECT_TRUE(atChildSource(oldFrames[0].second)) << oldFrames[0].second;

  const std::string named = NameFrames(replaced);
  auto frames = firstBlock(named);
  ASSERT_FALSE(frames.empty()) << named;
  EXPECT_EQ(frames[0].first, "??") << named;
  EXPECT_EQ(frames[0].second.find("\t" + child + ":0 +0x"), 0u) << named;
}

// Naming reads this machine's files only. libdw's standard search would also ask the debug
// servers DEBUGINFOD_URLS names (as a desktop session's profile often sets it) for every
// module without its own tables or a local debug file: the programs' build ids would leave
// the machine, and the reader would wait for the answer.
TEST_F(CrashRunTest, NamingAsksNoDebugServer) {
  auto res = base::Run(base::Background(), {ORMEL_CRASH_CHILD, dir_, "segv"});
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  auto got = Consume(dir_, claims_);
  ASSERT_EQ(got.exits.size(), 1u);
  // And a place in a stripped program whose debug file this machine lacks.
  const std::string record = root_ + "/record";
  ASSERT_FALSE(put(record, got.exits[0].Tail + "\nthread 1 [running]:\n?\?(...)\n\t/usr/bin/true:0 +0x2000\n"));

  // A debug server on loopback that takes connections and never answers.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  base::ProcessOptions opts;
  opts.env.emplace();
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("DEBUGINFOD_")) opts.env->push_back(*e);
  }
  opts.env->push_back("DEBUGINFOD_URLS=http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  opts.env->push_back("DEBUGINFOD_TIMEOUT=1");
  opts.env->push_back("DEBUGINFOD_CACHE_PATH=" + root_ + "/debuginfod-cache");
  auto named = base::Run(base::Background(), {ORMEL_CRASH_CHILD, record, "name"}, opts);
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_EQ(named->exit_code, 0) << named->std_err;
  EXPECT_NE(named->std_out.find("_Z15crashChildFaultv"), std::string::npos) << named->std_out;

  pollfd asked{server, POLLIN, 0};
  EXPECT_EQ(::poll(&asked, 1, 0), 0) << "a debug server was asked";
  ::close(server);
}

TEST_F(CrashRunTest, LiveChildIsNotCollectedUntilItDies) {
  const std::string childErr = root_ + "/child-stderr";
  base::ProcessOptions opts;
  opts.std_err = base::Output::File(childErr);
  auto child = base::Process::Start(base::Background(), {ORMEL_CRASH_CHILD, dir_, "wait"}, opts);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(20));
  // Its run has begun once its ordinary line is out.
  auto begun = [&] {
    auto text = base::ReadFile(childErr);
    return text && text->find("an ordinary line on standard error") != std::string::npos;
  };
  while (!begun()) {
    ASSERT_FALSE(base::RealClock().Sleep(ctx, base::milliseconds(10))) << "child never began its run";
  }
  cancel();
  EXPECT_TRUE(HasLiveRun(dir_));
  EXPECT_TRUE(Consume(dir_, claims_).exits.empty());

  // The child wrote an ordinary line to standard error and is killed: no fault, no crash.
  ASSERT_FALSE((*child)->Kill());
  ASSERT_TRUE((*child)->Wait().has_value());
  EXPECT_FALSE(HasLiveRun(dir_));
  auto got = Consume(dir_, claims_);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].Reason, "unknown");
  EXPECT_EQ(got.exits[0].Tail, "");
}

TEST_F(CrashRunTest, ChildThatStopsLeavesNothing) {
  auto res = base::Run(base::Background(), {ORMEL_CRASH_CHILD, dir_, "stop"});
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->exit_code, 0) << res->std_err;
  EXPECT_TRUE(names(dir_).empty());
}

TEST_F(CrashRunTest, DeadRunWithEmptyCrashFile) {
  addDeadRun(1000);
  auto got = Consume(dir_, claims_);
  EXPECT_FALSE(got.err);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].Reason, "unknown");
  EXPECT_EQ(got.exits[0].Tail, "");
  EXPECT_TRUE(Consume(dir_, claims_).exits.empty());
  EXPECT_EQ(Consume(dir_, root_ + "/other").exits.size(), 1u);
  // The claim is named after the marker's file name alone.
  EXPECT_TRUE(fs::exists(claims_ + "/" + base::Sha256Hex(fmt::format("1000-{}.run.json", kDeadPID)) + ".claim"));
}

TEST_F(CrashRunTest, TailIsTheLast32KiBAndPruningCutsTheFileToIt) {
  std::string text;
  for (int i = 0; text.size() < 100'000; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(100'000);
  std::string stem = addDeadRun(1000, text.c_str());
  auto got = Consume(dir_, claims_);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].Reason, "crash");
  EXPECT_EQ(got.exits[0].Tail, text.substr(100'000 - 32'768));

  auto run = Begin(dir_, clock_);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->Stop());
  EXPECT_EQ(*base::ReadFile(stem + ".crash.log"), text.substr(100'000 - 32'768));
  EXPECT_TRUE(fs::exists(stem + ".run.json"));
}

TEST_F(CrashRunTest, TailDropsInvalidUTF8AndIgnoresLinks) {
  std::string stem = addDeadRun(1000, "ok \xff\xfe text \xE2\x82");
  addRun(2000, kDeadPID, fmt::format(R"({{"pid":{}}})", kDeadPID), nullptr);
  fs::create_symlink(stem + ".crash.log", dir_ + fmt::format("/2000-{}.crash.log", kDeadPID));
  auto got = Consume(dir_, claims_);
  ASSERT_EQ(got.exits.size(), 2u);
  EXPECT_EQ(got.exits[0].Tail, "ok  text ");
  EXPECT_EQ(got.exits[1].Reason, "unknown");  // a linked crash file is not followed
}

// A FIFO in a record folder would hold a blocking reader (and whatever lock it holds) until
// a writer came: it is no record, whatever its name.
TEST_F(CrashRunTest, FIFOsAreNotReadAndHoldNobody) {
  addRun(1000, kDeadPID, fmt::format(R"({{"pid":{}}})", kDeadPID), nullptr);
  ASSERT_EQ(::mkfifo((dir_ + fmt::format("/1000-{}.crash.log", kDeadPID)).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ + fmt::format("/2000-{}.run.json", kDeadPID)).c_str(), 0600), 0);
  addDeadRun(3000, "fatal signal 11 (SIGSEGV)\n");
  EXPECT_FALSE(HasLiveRun(dir_));
  auto got = Consume(dir_, claims_);
  EXPECT_FALSE(got.err);
  ASSERT_EQ(got.exits.size(), 2u);
  EXPECT_EQ(got.exits[0].Reason, "unknown");
  EXPECT_EQ(got.exits[1].Tail, "fatal signal 11 (SIGSEGV)\n");
  auto run = Begin(dir_, clock_);  // pruning passes them by too
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  EXPECT_FALSE(run->Stop());
}

TEST_F(CrashRunTest, BeginKeepsTheThirtyNewestDeadRuns) {
  for (int i = 0; i < 35; ++i) addDeadRun(1000 + i, "x");
  auto run = Begin(dir_, clock_);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->Stop());
  auto left = names(dir_);
  ASSERT_EQ(left.size(), 60u);
  EXPECT_EQ(left.front(), fmt::format("1005-{}.crash.log", kDeadPID));
  for (const auto& n : left) EXPECT_EQ(n.find(".pruning"), std::string::npos) << n;
}

TEST_F(CrashRunTest, UnreadableMarkersCountAsLive) {
  const std::vector<std::string> markers = {R"({"pid":0})", R"({"pid":-4})", "not json", R"({"pid":1.5})",
                                            R"([1])", "null", R"({"pid":4999999,"started":"yesterday"})"};
  for (size_t m = 0; m < markers.size(); ++m) {
    const std::string& marker = markers[m];
    base::RemoveAll(dir_);
    base::MkdirAll(dir_);
    std::string stem = addRun(1000, 1, marker, "crash text");
    for (int i = 0; i < 31; ++i) addDeadRun(2000 + i);
    EXPECT_TRUE(HasLiveRun(dir_)) << marker;
    auto got = Consume(dir_, claims_ + std::to_string(m));
    EXPECT_EQ(got.exits.size(), 31u) << marker;
    auto run = Begin(dir_, clock_);
    ASSERT_TRUE(run.has_value());
    EXPECT_FALSE(run->Stop());
    EXPECT_TRUE(fs::exists(stem + ".run.json")) << marker;  // never pruned
    EXPECT_EQ(*base::ReadFile(stem + ".crash.log"), "crash text");
  }
}

TEST_F(CrashRunTest, ProcessOfAnotherUserCountsAsLive) {
  // Process 1 runs as long as the machine does; unless the tests run as its owner it may
  // not be signalled, which must not make it look gone.
  addRun(1000, 1, fmt::format(R"({{"pid":1,"started":"{}"}})", base::FormatRFC3339Nano(base::RealClock().Now().UTC())));
  EXPECT_TRUE(HasLiveRun(dir_));
  EXPECT_TRUE(Consume(dir_, claims_).exits.empty());
}

// A process identifier alone does not say that the marker's process still runs: a later
// process may have been given the same one.
TEST_F(CrashRunTest, ReusedProcessIdentifierIsToldApart) {
  detail::ProcessIdentity self = detail::selfIdentity();
  ASSERT_TRUE(self.startTicks.has_value());
  ASSERT_FALSE(self.bootID.empty());
  const Time now = base::RealClock().Now().UTC().StripMonotonic();
  auto marker = [&](const std::string& started, const std::string& boot, std::optional<uint64_t> ticks) {
    base::ObjectWriter w;
    w.Set("pid", self.pid).Set("started", started).SetOmitEmpty("boot_id", boot);
    if (ticks) w.Set("start_ticks", *ticks);
    return w.Dump();
  };
  const std::string nowText = base::FormatRFC3339Nano(now);
  const std::string hourAgo = base::FormatRFC3339Nano(now.Add(-base::hours(1)));
  struct Case {
    std::string marker;
    bool live;
  };
  const Case cases[] = {
      {marker(nowText, self.bootID, self.startTicks), true},
      {marker(hourAgo, self.bootID, self.startTicks), true},  // the ticks decide, not the wall clock
      {marker(nowText, self.bootID, *self.startTicks + 1), false},
      {marker(nowText, "00000000-0000-0000-0000-000000000000", self.startTicks), false},
      {marker(nowText, "", std::nullopt), true},
      {marker(hourAgo, "", std::nullopt), false},  // this process started after that run began
  };
  for (const auto& c : cases) {
    base::RemoveAll(dir_);
    base::MkdirAll(dir_);
    addRun(1000, self.pid, c.marker);
    EXPECT_EQ(HasLiveRun(dir_), c.live) << c.marker;
    EXPECT_EQ(Consume(dir_, claims_ + std::to_string(&c - cases)).exits.size(), c.live ? 0u : 1u) << c.marker;
  }
}

TEST_F(CrashRunTest, ClaimsArePrunedToTheNewest240) {
  ASSERT_FALSE(base::MkdirAll(claims_));
  for (int i = 0; i < 300; ++i) {
    std::string path = claims_ + "/" + base::Sha256Hex(std::to_string(i)) + ".claim";
    ASSERT_FALSE(put(path, ""));
    struct timeval times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
  EXPECT_FALSE(Consume(dir_, claims_).err);
  auto left = names(claims_);
  EXPECT_EQ(left.size(), 240u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(fs::exists(claims_ + "/" + base::Sha256Hex(std::to_string(i)) + ".claim"), i >= 60) << i;
  }
}

TEST_F(CrashRunTest, MissingFolders) {
  EXPECT_FALSE(HasLiveRun(root_ + "/nowhere"));
  auto got = Consume(root_ + "/nowhere", claims_);
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(got.exits.empty());
  addDeadRun(1000);
  got = Consume(dir_, "");
  EXPECT_EQ(got.err.Message(), "service exit claim directory unavailable");
  EXPECT_TRUE(got.exits.empty());
}

// The fatal-signal handlers run on an alternate stack, which a thread has only when it is given
// one: the main thread and every thread made after it, however it is made.
TEST(SignalStack, EveryThreadHasOne) {
  EXPECT_TRUE(detail::HasSignalStack());
  bool inThread = false, inJThread = false, inPthread = false;
  std::thread([&] { inThread = detail::HasSignalStack(); }).join();
  std::jthread([&] { inJThread = detail::HasSignalStack(); }).join();
  pthread_t t;
  ASSERT_EQ(::pthread_create(&t, nullptr, [](void* out) -> void* {
    *static_cast<bool*>(out) = detail::HasSignalStack();
    return nullptr;
  }, &inPthread), 0);
  ASSERT_EQ(::pthread_join(t, nullptr), 0);
  EXPECT_TRUE(inThread);
  EXPECT_TRUE(inJThread);
  EXPECT_TRUE(inPthread);
}

TEST(ParseProcStat, CountsFieldsFromTheLastParenthesis) {
  std::string fields;
  for (int i = 4; i <= 52; ++i) fields += " " + std::to_string(i == 22 ? 987654 : i);
  auto st = detail::parseProcStat("4242 (we(i)rd ) name) S" + fields + "\n");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->startTicks, 987654u);
  EXPECT_FALSE(detail::parseProcStat("4242 (short) S 1 2").has_value());
  EXPECT_FALSE(detail::parseProcStat("garbage").has_value());
}

}  // namespace
}  // namespace ormel::servicecrash
