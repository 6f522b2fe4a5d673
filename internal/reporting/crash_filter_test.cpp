/*
 * Feeds fixed text, frames and times to the reporter's free functions and compares the exact
 * results, so no running reporter is needed. Scrubbing is tried on plain text, on nested JSON and
 * on stack frames, tail redaction at its size limit, and the budget day on both sides of its
 * midnight. The parser of crash outputs runs through a table of tails, with a helper that turns
 * the resulting frames into short strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"
#include "internal/reporting/crash_reporter.h"

namespace ormel::reporting {
namespace {

TEST(ScrubCrashTextTest, AddressesAndHomeFoldersGo) {
  struct Row {
    std::string in, want;
  };
  // Matches stand beside near misses that must stay. Schemes match in any letter case but folders
  // only as written, so "/users/" is kept. A scheme or folder with nothing behind it is kept too,
  // and a quote or angle bracket ends a match and survives it.
  const Row rows[] = {
      {"GET HTTPS://api.koravi.example/v1?token=abc failed", "GET [url] failed"},
      {"see hTTp://x.example/a\"quoted", "see [url]\"quoted"},
      {"<http://a.example/b>", "<[url]>"},
      {"bare http:// stays", "bare http:// stays"},
      {"open /Users/alice/Library/x.log", "open [path]"},
      {"open /users/alice/x.log", "open /users/alice/x.log"},
      {"C:\\Users\\alice\\AppData\\x.log", "C:\\Users\\alice\\AppData\\x.log"},
      {"/home/bob/.config and /tmp/f and /root/r and /var/lib/x", "[path] and [path] and [path] and /var/lib/x"},
      {"/home/ alone", "/home/ alone"},
      {"'/tmp/x' and url https://h/p'", "'[path]' and url [url]'"},
  };
  for (const Row& r : rows) EXPECT_EQ(scrubCrashText(r.in), r.want) << r.in;

  // The string under "deep" sits in an object in an array in an object, so it is reached only if
  // the scrubbing recurses through both kinds. The number and the boolean must come out unchanged.
  base::Json v = {{"a", "https://h.example/x"}, {"n", 5}, {"list", {"/home/u/f", true, {{"deep", "/tmp/y"}}}}};
  scrubCrashValue(v);
  EXPECT_EQ(v, (base::Json{{"a", "[url]"}, {"n", 5}, {"list", {"[path]", true, {{"deep", "[path]"}}}}}));
}

TEST(ScrubStackTest, FramesKeepOnlyWhatIdentifiesTheCall) {
  crashevent::Stacktrace st;
  crashevent::Frame f;
  f.Function = "Decode";
  f.Module = "api";
  // A Windows path, which has to be cut at its backslashes on whatever system the test runs.
  f.Filename = "C:\\Users\\alice\\src\\ormel\\decode.cpp";
  f.AbsPath = "C:\\Users\\alice\\src\\ormel\\decode.cpp";
  f.Lineno = 7;
  f.PreContext = {"x"};
  f.ContextLine = "y";
  f.PostContext = {"z"};
  f.InApp = true;
  f.Vars = base::Json{{"secret", "v"}};
  st.Frames = {f};
  scrubStack(st);
  const auto& g = st.Frames[0];
  EXPECT_EQ(g.Filename, "decode.cpp");
  EXPECT_EQ(g.AbsPath, "");
  EXPECT_TRUE(g.PreContext.empty() && g.PostContext.empty() && g.ContextLine.empty());
  EXPECT_TRUE(g.Vars.is_null());
  EXPECT_EQ(g.Function, "Decode");
  EXPECT_EQ(g.Module, "api");
  EXPECT_EQ(g.Lineno, 7);
  EXPECT_TRUE(g.InApp);
}

TEST(RedactCrashTailTest, KeepsTheLast32KiBRedactedAndWhole) {
  // The end survives, the start is cut; a character cut in half at either end is dropped.
  std::string tail = "\xC3\xA9" + std::string(40000, 'a') + " see https://h.example/x " + "\xE2\x82\xAC";
  // The input is 40030 bytes long, so the first 7262 are cut, the two-byte character at the start
  // among them. The address and the three-byte character at the end lie within the part that is
  // kept.
  std::string got = redactCrashTail(tail);
  EXPECT_LE(got.size(), 32768u);
  EXPECT_NE(got.find(" see [url] \xE2\x82\xAC"), std::string::npos);
  EXPECT_EQ(got.find("\xC3"), std::string::npos);
  // The newline has to survive being escaped into JSON and read back.
  EXPECT_EQ(redactCrashTail("plain line\n"), "plain line\n");
  EXPECT_EQ(redactCrashTail(""), "");
  // Invalid bytes are dropped, not kept.
  EXPECT_EQ(redactCrashTail("a\xFF" "b"), "ab");
}

TEST(CrashLimitDayTest, TheDayRunsInUTCPlus8) {
  // The zone is eight hours ahead, so this is 23:59:59 there and the next row, one second later,
  // is already midnight of the following day.
  EXPECT_EQ(crashLimitDay(base::Time::FromUnix(1767225600 + 15 * 3600 + 3599)), "2026-01-01");  // 15:59:59 UTC
  EXPECT_EQ(crashLimitDay(base::Time::FromUnix(1767225600 + 16 * 3600)), "2026-01-02");         // 16:00 UTC
}

// Gives each frame as name@file:line, in stored order. It reads the first exception and its stack
// without checking for them, so the caller makes sure of the exception first.
std::vector<std::string> functions(const crashevent::Event& e) {
  std::vector<std::string> out;
  for (const auto& f : e.Exceptions.at(0).Stack->Frames) out.push_back(f.Function + "@" + f.Filename + ":" + std::to_string(f.Lineno));
  return out;
}

TEST(RuntimeFatalEventTest, ParsesTheCrashOutput) {
  struct Row {
    const char* name;
    std::string tail;
    std::string headline;
    std::vector<std::string> frames;  // innermost last
  };
  // Expected frames run against the order of the text, because the innermost is written first but
  // stored last. In the first row the second "thread 12" block is ignored, as frames were already
  // found, so abort is missing. In the third row "(no name)" has nothing before its parenthesis
  // and "no location" has no colon, so that block yields nothing and thread 2 is used.
  const Row rows[] = {
      {"written by the fatal output",
       "noise before\n"
       "uncaught exception: std::runtime_error: boom\n"
       "thread 12 [running]:\n"
       "_ZN5ormel9crashHereEv(...)\n"
       "\t/opt/Koravi VPN/KoraviVPN:0 +0x1a2b\n"
       "main(...)\n"
       "\t/opt/Koravi VPN/KoraviVPN:0 +0x1200\n"
       "started by _start(...)\n"
       "\t/opt/Koravi VPN/KoraviVPN:0 +0x10\n"
       "fatal signal 6 (SIGABRT)\n"
       "thread 12 [running]:\n"
       "abort(...)\n"
       "\t/lib/libc.so.6:0 +0x5\n",
       "uncaught exception: std::runtime_error: boom",
       {"main@KoraviVPN:0", "ormel::crashHere()@KoraviVPN:0"}},
      {"no marker", "thread 1 [running]:\nf(x)\n\tC:\\src\\a.cpp:12\n", "fatal runtime crash (no failure line in the crash output)",
       {"f@a.cpp:12"}},
      {"first block without frames gives way",
       "fatal signal 11 (SIGSEGV)\n"
       "thread 1 [running]:\n"
       "(no name)\n"
       "\tno location\n"
       "thread 2 [running]:\n"
       "g(...)\n"
       "\t/src/g.cpp:7 +0x10\n"
       "h(...)\n"
       "  /src/h.cpp:9\n",
       "fatal signal 11 (SIGSEGV)",
       {"h@h.cpp:9", "g@g.cpp:7"}},
      {"+0x and bad lines",
       "fatal signal 11 (SIGSEGV)\n"
       "thread 1 [running]:\n"
       "a(...)\n"
       "\t/src/a.cpp:notanumber +0x1\n"
       "b(...)\n"
       "\t/src/b.cpp:0 +0x1f\n"
       "\t/src/orphan.cpp:3\n",
       "fatal signal 11 (SIGSEGV)",
       {"b@b.cpp:0"}},
      {"the starting call is no frame",
       "fatal signal 6 (SIGABRT)\n"
       "thread 1 [running]:\n"
       "started by worker(...)\n"
       "\t/src/w.cpp:4\n"
       "c(...)\n"
       "\t/src/c.cpp:5\n",
       "fatal signal 6 (SIGABRT)",
       {"c@c.cpp:5"}},
      {"nothing at all", "", "fatal runtime crash (no failure line in the crash output)", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    crashevent::Event e = runtimeFatalEvent(r.tail);
    EXPECT_EQ(e.Level, "fatal");
    // Stops here on a wrong count, since the lines below index the first exception.
    ASSERT_EQ(e.Exceptions.size(), 1u);
    EXPECT_EQ(e.Exceptions[0].Type, "runtime_panic");
    EXPECT_EQ(e.Exceptions[0].Value, r.headline);
    EXPECT_EQ(functions(e), r.frames);
    for (const auto& f : e.Exceptions[0].Stack->Frames) EXPECT_TRUE(f.InApp);
    ASSERT_EQ(e.Attachments.size(), 1u);
    EXPECT_EQ(e.Attachments[0].Filename, "app_tail.log");
    // The attachment must equal the input byte for byte, even for the empty tail.
    EXPECT_EQ(e.Attachments[0].Payload, r.tail);
  }
}

}  // namespace
}  // namespace ormel::reporting
