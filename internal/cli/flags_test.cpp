/*
 * Exercises FlagSet through its public calls: the accepted spellings, the exact error texts, the
 * usage text, integer switches and the mode that stops at the first argument. Each case builds a
 * new set, because values and the marks behind IsSet stay in a set after Parse. ParseOrExit is run
 * against in-memory streams, so that the text on each stream and the exit code can be compared.
 */
#include "internal/cli/flags.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/base/text.h"

namespace ormel::cli {
namespace {

// A set with two booleans and two text switches, one of each with a default that is not false or
// empty. fs has to stay the first member: members are initialised in the order of declaration, and
// the pointers below come from calls on it.
struct Set {
  FlagSet fs{"prog"};
  bool* stdio = fs.Bool("stdio", false, "Serve on stdin");
  bool* on = fs.Bool("on", true, "On by default");
  std::string* name = fs.String("pipe-name", R"(\\.\pipe\x)", "Pipe name");
  std::string* mode = fs.String("mode", "", "Mode");
};

TEST(FlagSet, ParsesEveryForm) {
  struct Case {
    std::vector<std::string> args;
    bool stdio, on;
    std::string name, mode;
  };
  // "-mode -x" shows that a value may look like a switch, "--mode=" that an empty value counts as
  // given, and the last row that the later of two values wins. A closing "--" with nothing after
  // it is no error.
  const std::vector<Case> cases = {
      {{}, false, true, R"(\\.\pipe\x)", ""},
      {{"-stdio"}, true, true, R"(\\.\pipe\x)", ""},
      {{"--stdio"}, true, true, R"(\\.\pipe\x)", ""},
      {{"--stdio=false", "-on=false"}, false, false, R"(\\.\pipe\x)", ""},
      {{"-pipe-name=/tmp/a.sock"}, false, true, "/tmp/a.sock", ""},
      {{"--pipe-name", "/tmp/b.sock", "-mode", "-x"}, false, true, "/tmp/b.sock", "-x"},
      {{"--mode="}, false, true, R"(\\.\pipe\x)", ""},
      {{"-mode=a=b", "--", }, false, true, R"(\\.\pipe\x)", "a=b"},
      {{"-mode", "a", "-mode", "b"}, false, true, R"(\\.\pipe\x)", "b"},
  };
  for (const auto& c : cases) {
    Set s;
    base::Error e = s.fs.Parse(c.args);
    ASSERT_FALSE(e) << e;
    EXPECT_EQ(*s.stdio, c.stdio) << c.args.size();
    EXPECT_EQ(*s.on, c.on);
    EXPECT_EQ(*s.name, c.name);
    EXPECT_EQ(*s.mode, c.mode);
  }
  Set s;
  ASSERT_FALSE(s.fs.Parse(std::vector<std::string>{"-mode", "m"}));
  EXPECT_TRUE(s.fs.IsSet("mode"));
  EXPECT_FALSE(s.fs.IsSet("stdio"));
}

TEST(FlagSet, RefusesWhatItCannotRead) {
  // Messages name the switch with one dash however it was typed, so "--nope=1" is reported as
  // "-nope". A single "-" counts as an argument, not as a switch.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-mode"}, "flag needs an argument: -mode"},
      {{"-stdio=maybe"}, R"(invalid boolean value "maybe" for -stdio)"},
      {{"version"}, R"(unexpected argument "version")"},
      {{"--", "x"}, R"(unexpected argument "x")"},
      {{"---stdio"}, "bad flag syntax: ---stdio"},
      {{"-"}, R"(unexpected argument "-")"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Set s;
    base::Error e = s.fs.Parse(args);
    ASSERT_TRUE(e) << want;
    EXPECT_EQ(e.Message(), want);
  }
  // The undefined "-nope" comes after the help switch, so getting ErrHelp also proves that parsing
  // ends there.
  for (std::string h : {"-h", "--h", "-help", "--help"}) {
    Set s;
    EXPECT_EQ(s.fs.Parse(std::vector<std::string>{"-stdio", h, "-nope"}), ErrHelp) << h;
  }
}

TEST(FlagSet, UsageAndExitCodes) {
  Set s;
  // Quote doubles each backslash and the C++ literal doubles it again, so the two at the start of
  // the pipe name appear as eight. Switches come in name order, and a boolean shows no default
  // even when it is true.
  EXPECT_EQ(s.fs.Usage(),
            "Usage of prog:\n"
            "  -mode string\n    \tMode\n"
            "  -on\n    \tOn by default\n"
            "  -pipe-name string\n    \tPipe name (default \"\\\\\\\\.\\\\pipe\\\\x\")\n"
            "  -stdio\n    \tServe on stdin\n");
  auto run = [](std::vector<std::string> args, std::string& out, std::string& err) {
    Set s;
    char* ob = nullptr;
    char* eb = nullptr;
    size_t on = 0, en = 0;
    std::FILE* o = open_memstream(&ob, &on);
    std::FILE* e = open_memstream(&eb, &en);
    auto code = ParseOrExit(s.fs, args, o, e);
    // The buffer pointers and sizes are only valid after a flush or close, so both streams are
    // closed before the text is copied. The buffers then belong to the caller and have to be
    // freed.
    std::fclose(o);
    std::fclose(e);
    out.assign(ob, on);
    err.assign(eb, en);
    std::free(ob);
    std::free(eb);
    return code;
  };
  std::string out, err;
  EXPECT_EQ(run({"-stdio"}, out, err), std::nullopt);
  EXPECT_EQ(run({"-h"}, out, err), 0);
  EXPECT_TRUE(out.starts_with("Usage of prog:\n")) << out;
  EXPECT_EQ(err, "");
  EXPECT_EQ(run({"--bogus"}, out, err), 2);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(err.starts_with("flag provided but not defined: -bogus\nUsage of prog:\n")) << err;
}

TEST(FlagSet, IntegerSwitch) {
  const std::vector<std::pair<std::vector<std::string>, int>> good = {
      {{}, 3}, {{"-hold", "7"}, 7}, {{"--hold=-5"}, -5}, {{"-hold=+2"}, 2}, {{"-hold", "0"}, 0},
  };
  for (const auto& [args, want] : good) {
    FlagSet fs("prog");
    int* hold = fs.Int("hold", 3, "Seconds");
    ASSERT_FALSE(fs.Parse(args)) << args.size();
    EXPECT_EQ(*hold, want);
  }
  for (std::string bad : {"abc", "1.5", "", "2x", "99999999999", "+", " 1"}) {
    FlagSet fs("prog");
    (void)fs.Int("hold", 3, "Seconds");
    // The value is joined with "=" so that the empty string is tested as a bad number; as a
    // separate argument " 1" and the others would work too, but a missing one would give a
    // different error.
    base::Error e = fs.Parse(std::vector<std::string>{"-hold=" + bad});
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Message(), "invalid value " + base::Quote(bad) + " for -hold: not a whole number");
  }
  FlagSet fs("prog");
  (void)fs.Int("hold", 3, "Seconds");
  (void)fs.Int("zero", 0, "No default shown");
  EXPECT_EQ(fs.Usage(), "Usage of prog:\n  -hold int\n    \tSeconds (default 3)\n  -zero int\n    \tNo default shown\n");
}

TEST(FlagSet, StopsAtTheFirstArgumentWhenAsked) {
  struct Case {
    std::vector<std::string> args;
    bool stdio;
    std::vector<std::string> rest;
  };
  // "--" is dropped from Args while a lone "-" is kept as the first argument. Whatever follows is
  // passed on unread, so the undefined "-nope" causes no error there.
  const std::vector<Case> cases = {
      {{"-stdio", "extra", "-nope"}, true, {"extra", "-nope"}},
      {{"extra", "-stdio"}, false, {"extra", "-stdio"}},
      {{"-stdio", "--", "-nope"}, true, {"-nope"}},
      {{"-", "-stdio"}, false, {"-", "-stdio"}},
      {{"-stdio"}, true, {}},
  };
  for (const auto& c : cases) {
    Set s;
    s.fs.StopAtFirstNonFlag(true);
    ASSERT_FALSE(s.fs.Parse(c.args)) << c.args[0];
    EXPECT_EQ(*s.stdio, c.stdio) << c.args[0];
    EXPECT_EQ(s.fs.Args(), c.rest) << c.args[0];
  }
  // Switches before the first argument are still checked.
  Set s;
  s.fs.StopAtFirstNonFlag(true);
  EXPECT_EQ(s.fs.Parse(std::vector<std::string>{"-nope", "x"}).Message(), "flag provided but not defined: -nope");
}

}  // namespace
}  // namespace ormel::cli
