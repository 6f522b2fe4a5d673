// The console tool's program against the service program's pipe test mode on a private
// socket (the default pipe name in a runtime folder of the test's own).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/ormel-config/console.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/config/testing/golden.h"
#include "internal/ipc/testing/ormeld_child.h"
#include "internal/ipc/testing/pipe_test_server.h"
#include "internal/service/handler.h"

// Checks the command-line tool in three ways. The fixture runs the built tool as a child process,
// with the service as a second child on a socket in the test's temporary folder, and compares exit
// code, both output streams and the service's later status. The kill switch tests call Run inside
// the test process against a scripted pipe server, which allows shortened limits and chosen
// answers. The last test calls configurationText directly.
extern char** environ;

namespace ormel::configtool {
namespace {

// Members are destroyed in reverse order, so service_, declared last, goes before runtime_ and
// dir_; keep it last, since its socket lies in that folder.
class ConsoleTest : public ::testing::Test {
 protected:
  // The folder must exist before a service can put its socket there. MkdirAll returns an error
  // value, so false means success.
  void SetUp() override { runtime_ = dir_.root() + "/run"; ASSERT_FALSE(base::MkdirAll(runtime_)); }

  void startService() {
    // The socket's file name has to be the one the tool derives by itself, because tool() passes
    // it only the folder through ORMEL_RUNTIME_DIR.
    auto s = ipc::testing::OrmeldPipeChild::Start(ORMELD_BIN, runtime_ + "/ormel-service.sock", dir_.root() + "/pd");
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
  }
  // A tunnel of the mock engine, connected.
  void connectMockTunnel() {
    ipc::Client c(std::make_shared<ipc::NamedPipeTransport>(runtime_ + "/ormel-service.sock"));
    ipc::StartTunnelParams p;
    p.configJson = R"({"outbounds":[{"tag":"proxy","settings":{"vnext":[{"address":"127.0.0.1","port":9}]}}]})";
    p.nodeId = "mock-node";
    ASSERT_TRUE(c.StartTunnel(base::Background(), p));
    // A successful StartTunnel is not taken as connected; the status is polled up to 1500 times
    // with 20 ms pauses, about 30 s plus the time of the calls. A failed poll is simply tried
    // again.
    for (int i = 0; i < 1500; ++i) {
      auto st = c.GetStatus(base::Background());
      if (st && st->status == "connected") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the mock tunnel never connected";
  }
  // A failed call becomes "unreachable", which equals neither "connected" nor "disconnected", so
  // callers comparing with those two see a dead service as the wrong state.
  std::string serviceStatus() {
    ipc::Client c(std::make_shared<ipc::NamedPipeTransport>(runtime_ + "/ormel-service.sock"));
    auto st = c.GetStatus(base::Background());
    return st ? st->status : "unreachable";
  }

  // Runs the built tool to its end and returns its exit code and output. It returns a value, so it
  // can only use EXPECT checks: a run that fails is recorded and an empty result goes back to the
  // caller.
  base::ProcessResult tool(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v = *e;
      // An inherited value is left out before the test's own is added, so the child sees exactly
      // one ORMEL_RUNTIME_DIR and cannot reach another service's socket through an older entry.
      if (!v.starts_with("ORMEL_RUNTIME_DIR=")) env.emplace_back(v);
    }
    env.push_back("ORMEL_RUNTIME_DIR=" + runtime_);
    base::ProcessOptions o;
    o.env = std::move(env);
    args.insert(args.begin(), ORMEL_CONFIG_BIN);
    // Bounds a tool that hangs, so that one bad command fails its test instead of blocking the
    // whole run.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto r = base::Run(ctx, args, std::move(o));
    cancel();
    EXPECT_TRUE(r) << r.error();
    return r.value_or(base::ProcessResult{});
  }

  auth::testing::TempDir dir_;
  std::string runtime_;
  std::unique_ptr<ipc::testing::OrmeldPipeChild> service_;
};

// The cases share one service and run in order, so each row states the condition it needs and the
// loop brings the service there first. A row may therefore be added anywhere without regard to its
// neighbours.
TEST_F(ConsoleTest, CommandsAgainstTheServiceProgram) {
  struct Case {
    std::string name;
    // The state before the tool runs. Without service nothing listens on the socket, and connected
    // must then be false, since connecting needs a service.
    bool service, connected;
    std::vector<std::string> args;
    int code;
    std::string out, err;  // err: a prefix
    // The service's status expected after the command; when empty it is not checked.
    std::string statusAfter = "";
  };
  // A notice that finds no tunnel to recover is still a success: exit code 0 with notified false.
  const std::string disconnectedNotice =
      R"({"before":"disconnected","after":"disconnected","recovering":false,"notified":false})"
      "\n";
  // Besides the results, the rows cover the switch forms (one dash or two, the value after "=" or
  // as the next argument) and which command wins when several are given: notice before stop, stop
  // before smoke. The bad trigger without a service expects the trigger message and not "get
  // status: ", which shows that the value is checked before the service is contacted.
  const std::vector<Case> cases = {
      {"stalled while disconnected", true, false, {"-notify-recovery", "stalled"}, 0, disconnectedNotice, ""},
      {"tunnel_lost while disconnected", true, false, {"--notify-recovery=tunnel_lost"}, 0, disconnectedNotice, ""},
      {"another trigger, no service", false, false, {"-notify-recovery", "released"}, 1, "",
       "-notify-recovery must be tunnel_lost or stalled\n"},
      {"another trigger, connected", true, true, {"-notify-recovery", "Stalled"}, 1, "",
       "-notify-recovery must be tunnel_lost or stalled\n", "connected"},
      {"stop while disconnected", true, false, {"-stop-tunnel"}, 0,
       R"({"before":"disconnected","after":"disconnected","stopped":false})"
       "\n",
       ""},
      {"stop while connected", true, true, {"--stop-tunnel"}, 0,
       R"({"before":"connected","after":"disconnected","stopped":true})"
       "\n",
       "", "disconnected"},
      {"notify before stop", true, false, {"-stop-tunnel", "-notify-recovery", "stalled"}, 0, disconnectedNotice, ""},
      {"stop before smoke", true, true, {"-smoke", "-stop-tunnel"}, 0,
       R"({"before":"connected","after":"disconnected","stopped":true})"
       "\n",
       ""},
      {"kill switch on", true, false, {"-kill-switch", "on"}, 0, "kill switch applied: enabled=true mode=disconnected\n",
       ""},
      {"kill switch off, strict", true, false, {"-kill-switch=0", "-kill-switch-mode", "strict"}, 0,
       "kill switch applied: enabled=false mode=strict\n", ""},
      {"kill switch in capitals", true, false, {"-kill-switch", "ON"}, 1, "", "-kill-switch must be on or off\n"},
      {"no switch", false, false, {}, 1, "", "-server is required\n"},
      {"arguments after the switches are ignored", true, false, {"-stop-tunnel", "extra", "-bogus"}, 0,
       R"({"before":"disconnected","after":"disconnected","stopped":false})"
       "\n",
       ""},
      {"bad hold", false, false, {"-smoke", "-smoke-hold=abc"}, 2, "",
       "invalid value \"abc\" for -smoke-hold: not a whole number\nUsage of ormel-config:\n"},
      {"unknown switch", false, false, {"-bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of ormel-config:\n"},
      {"help", false, false, {"-h"}, 0, "Usage of ormel-config:\n", ""},
      {"no service, status", false, false, {"-stop-tunnel"}, 1, "", "get status: "},
      {"no service, notice", false, false, {"-notify-recovery", "stalled"}, 1, "", "get status: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One service for the cases that need one, its tunnel brought to the case's state.
    if (!c.service) {
      // Ends the child, so that the tool finds nobody at the socket; the next row that needs a
      // service starts a new one.
      service_.reset();
    } else if (!service_) {
      startService();
    }
    if (c.connected && serviceStatus() != "connected") connectMockTunnel();
    // An earlier row may leave a tunnel up: "another trigger, connected" ends connected, and "stop
    // while disconnected" follows it. The tunnel is stopped here with a plain client, not with the
    // tool under test, then given 500 polls of 20 ms, about 10 s, to come down.
    if (c.service && !c.connected && serviceStatus() != "disconnected") {
      ipc::Client raw(std::make_shared<ipc::NamedPipeTransport>(runtime_ + "/ormel-service.sock"));
      ASSERT_TRUE(raw.StopTunnel(base::Background(), {}));
      for (int i = 0; i < 500 && serviceStatus() != "disconnected"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(serviceStatus(), "disconnected");
    }
    auto r = tool(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.std_out << r.std_err;
    // The usage text is long, so only its start and two switches are compared; the other rows must
    // match standard output exactly.
    if (c.name == "help") {
      EXPECT_TRUE(r.std_out.starts_with(c.out)) << r.std_out;
      EXPECT_NE(r.std_out.find("  -smoke-hold int\n    \tWith -smoke: seconds to keep the tunnel up after connecting "
                               "(default 3, max 30) (default 3)\n"),
                std::string::npos)
          << r.std_out;
      EXPECT_NE(r.std_out.find("  -mode string\n    \tRouting mode: global, direct, rules (default \"rules\")\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(r.std_out, c.out);
    }
    EXPECT_TRUE(r.std_err.starts_with(c.err)) << r.std_err;
    // An empty prefix matches any text, so rows that expect no error output need this exact
    // comparison.
    if (c.err.empty()) {
      EXPECT_EQ(r.std_err, "");
    }
    // Exit code 2 stands for a switch error, where the usage follows the message on the error
    // stream; with -h it goes to standard output.
    if (c.code == 2) {
      EXPECT_NE(r.std_err.find("  -server string\n    \tPath to ServerInfo JSON\n"), std::string::npos);
    }
    if (c.err == "get status: ") {
      // The pipe client's own error, one line.
      EXPECT_GT(r.std_err.size(), c.err.size() + 1);
      // The first line end must be the last character, which rules out a second line.
      EXPECT_EQ(r.std_err.find('\n'), r.std_err.size() - 1) << r.std_err;
    }
    if (!c.statusAfter.empty()) {
      EXPECT_EQ(serviceStatus(), c.statusAfter);
    }
  }
}

// The kill switch against a service that accepts and never answers, and against answers that
// do not say what was applied: each ends within the command's limit with one line and exit 1.
TEST(KillSwitchCommand, ASilentOrIncompleteAnswerIsAFailure) {
  auth::testing::TempDir dir;
  using Answer = std::function<base::Result<ipc::Response>(const base::Context&, const ipc::Request&)>;
  // Builds an answerer that succeeds with the given result. The value is captured by copy because
  // the answerer runs after this call has returned; the id is taken from the request being
  // answered.
  auto result = [](ipc::JSON j) -> Answer {
    return [j](const base::Context&, const ipc::Request& req) { return ipc::Success(req.id, j); };
  };
  struct Case {
    const char* name;
    Answer answer;
    int code;
    std::string out, err;
  } cases[] = {
      {"silent",
       [](const base::Context& ctx, const ipc::Request&) -> base::Result<ipc::Response> {
         // Holds the request until the server's context ends, so the client gets no answer and has
         // to stop at its own limit.
         ctx.Done().Wait();
         return base::Fail(ctx.Err());
       },
       1, "", "apply kill switch: background service unavailable"},
      {"an empty object", result(ipc::JSON::object()), 1, "",
       "apply kill switch: the service's answer does not say what it applied: {}\n"},
      {"no mode", result({{"enabled", true}}), 1, "",
       "apply kill switch: the service's answer does not say what it applied: {\"enabled\":true}\n"},
      {"no result",
       [](const base::Context&, const ipc::Request& req) -> base::Result<ipc::Response> { return ipc::Success(req.id); },
       1, "", "apply kill switch: the service's answer does not say what it applied: no result\n"},
      {"a refusal",
       [](const base::Context&, const ipc::Request& req) -> base::Result<ipc::Response> {
         return ipc::Failure(req.id, "policy_failed", base::errors::New("no"));
       },
       1, "", "apply kill switch: policy_failed: no\n"},
      {"both", result({{"enabled", false}, {"mode", "strict"}}), 0, "kill switch applied: enabled=false mode=strict\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sock = dir.root() + "/ks.sock";
    // Each case starts a server on the same path, which is why the loop closes the current one at
    // its end.
    auto server = ipc::testing::PipeTestServer::Start(sock, c.answer);
    ASSERT_TRUE(server) << server.error();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    // Only the kill switch limit is shortened, to 300 ms; serviceLimit keeps its 20 s. A command
    // that used the wrong one would run into the time check below.
    ConsoleEnv env{.out = out, .err = err, .transport = std::make_shared<ipc::NamedPipeTransport>(sock),
                   .killSwitchLimit = std::chrono::milliseconds(300)};
    const std::vector<std::string> args = {"-kill-switch", "off", "-kill-switch-mode", "strict"};
    const base::Time t0 = base::RealClock().Now();
    EXPECT_EQ(configtool::Run(args, env), c.code);
    // Ended by the limit given, not by the command's own, far longer one.
    EXPECT_LT(base::RealClock().Since(t0), kServiceCommandLimit);
    // Reads a stream back and closes it, so call it once per stream. The position after the last
    // write serves as the length, which holds only while nothing has moved it.
    auto text = [](std::FILE* f) {
      std::string s(static_cast<size_t>(std::ftell(f)), '\0');
      std::rewind(f);
      s.resize(std::fread(s.data(), 1, s.size(), f));
      std::fclose(f);
      return s;
    };
    EXPECT_EQ(text(out), c.out);
    const std::string e = text(err);
    EXPECT_TRUE(e.starts_with(c.err)) << e;
    EXPECT_EQ(e.find('\n'), e.empty() ? std::string::npos : e.size() - 1) << "one line: " << e;
    (*server)->Close();
  }
}

// A firewall change may take the service longer than the other commands' limit: the kill
// switch still waits for its answer, since the service goes on making the change either way.
TEST(KillSwitchCommand, ASlowApplyIsNotCutShortByTheOtherCommandsLimit) {
  // Compares the defaults of both sides: the tool must wait at least as long as the service allows
  // itself for the change.
  EXPECT_GE(ConsoleEnv{}.killSwitchLimit, service::HandlerOptions{}.kill_switch_limit);
  auth::testing::TempDir dir;
  const std::string sock = dir.root() + "/ks.sock";
  auto server = ipc::testing::PipeTestServer::Start(sock, [](const base::Context&, const ipc::Request& req) {
    (void)base::RealClock().Sleep(base::Background(), std::chrono::milliseconds(600));
    return base::Result<ipc::Response>(ipc::Success(req.id, ipc::JSON{{"enabled", true}, {"mode", "strict"}}));
  });
  ASSERT_TRUE(server) << server.error();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  // The answer comes after 600 ms, between the two limits: a kill switch that used the 200 ms
  // serviceLimit would fail, while its own 10 s leaves ample room.
  ConsoleEnv env{.out = out, .err = err, .transport = std::make_shared<ipc::NamedPipeTransport>(sock),
                 .serviceLimit = std::chrono::milliseconds(200), .killSwitchLimit = std::chrono::seconds(10)};
  const std::vector<std::string> args = {"-kill-switch", "on", "-kill-switch-mode", "strict"};
  EXPECT_EQ(configtool::Run(args, env), 0);
  // A stream that was written must be repositioned before it is read.
  std::rewind(out);
  char line[128] = {};
  EXPECT_STREQ(std::fgets(line, sizeof line, out), "kill switch applied: enabled=true mode=strict\n");
  std::fclose(out);
  std::fclose(err);
  (*server)->Close();
}

TEST_F(ConsoleTest, NotifiesAConnectedTunnel) {
  startService();
  connectMockTunnel();
  auto r = tool({"-notify-recovery", "stalled"});
  ASSERT_EQ(r.exit_code, 0) << r.std_err;
  // The parsed line gives the values; the text checks below cover what parsing hides, the key
  // order and the compact form. For "after" and "recovering" only the keys are checked.
  auto line = base::ParseOrdered(r.std_out);
  ASSERT_TRUE(line) << r.std_out;
  EXPECT_EQ((*line)["before"], "connected");
  EXPECT_EQ((*line)["notified"], true);
  // Keys in their order, one compact line.
  EXPECT_TRUE(r.std_out.starts_with(R"({"before":"connected","after":")")) << r.std_out;
  EXPECT_NE(r.std_out.find(R"(,"recovering":)"), std::string::npos);
  EXPECT_TRUE(r.std_out.ends_with(",\"notified\":true}\n")) << r.std_out;
}

// No service is started here, so these runs also show that the configuration output works without
// one.
TEST_F(ConsoleTest, ConfigurationOutput) {
  const std::string server = config::testing::testdataPath("server_vless.json");
  // Onto standard output, and into a new file with the same text.
  auto printed = tool({"-server", server, "-mode", "global"});
  ASSERT_EQ(printed.exit_code, 0) << printed.std_err;
  EXPECT_EQ(printed.std_err, "");
  auto tree = base::Parse(printed.std_out);
  ASSERT_TRUE(tree);
  // The golden file is compared only when defaultHosts() holds; the remaining checks apply either
  // way.
  if (config::testing::defaultHosts()) {
    config::testing::expectGolden("console_vless_global.json", base::Dump(*tree));
  }
  EXPECT_EQ(printed.std_out, base::DumpIndent(*tree) + "\n") << "two-space indent, sorted keys, one line end";

  const std::string out = dir_.root() + "/proxycore.json";
  auto written = tool({"--server=" + server, "--mode", "global", "-out", out});
  ASSERT_EQ(written.exit_code, 0) << written.std_err;
  EXPECT_EQ(written.std_out, "");
  // An unreadable file becomes empty text, which cannot equal the printed document, so it fails
  // here too.
  EXPECT_EQ(base::ReadFile(out).value_or(""), printed.std_out);
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The default mode is "rules"; the mode text goes to the builder unchecked.
  auto rules = tool({"-server", server});
  ASSERT_EQ(rules.exit_code, 0);
  auto rulesTree = base::Parse(rules.std_out);
  ASSERT_TRUE(rulesTree);
  EXPECT_NE(*rulesTree, *tree);
  EXPECT_EQ(tool({"-server", server, "-mode", "sideways"}).exit_code, 0);

  // Failures: a missing file, a file that is not JSON.
  auto missing = tool({"-server", dir_.root() + "/none.json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.std_err.find("none.json"), std::string::npos) << missing.std_err;
  ASSERT_FALSE(base::WriteFileAtomic(dir_.root() + "/bad.json", "not json"));
  auto bad = tool({"-server", dir_.root() + "/bad.json"});
  EXPECT_EQ(bad.exit_code, 1);
  // A failed build must leave standard output empty, so that a redirected output never holds part
  // of a document.
  EXPECT_EQ(bad.std_out, "");
  EXPECT_NE(bad.std_err, "");
}

TEST(ConfigurationText, EscapesMarkupCharactersInsideStrings) {
  std::string server = base::ReadFile(config::testing::testdataPath("server_vless.json")).value();
  auto j = base::Parse(server).value();
  // Puts all three escaped characters into one string that ends up in the document.
  j["config"]["sni"] = "a<b>&c.example";
  auto text = configurationText(base::Dump(j), "global");
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find(R"("a\u003cb\u003e\u0026c.example")"), std::string::npos);
  EXPECT_EQ(text->find_first_of("<>&"), std::string::npos);
  EXPECT_TRUE(text->ends_with("}\n") && !text->ends_with("\n\n"));
  // The escapes read back as the characters.
  EXPECT_NE(base::Dump(base::Parse(*text).value()).find("a<b>&c.example"), std::string::npos);
}

}  // namespace
}  // namespace ormel::configtool
