/*
 * Checks the test shell at two levels. TestShellTest runs a shell inside this process, with its
 * loop on a second thread, and talks to it over HTTP. ProcessTest starts the built program through
 * ShellChild, waits for the JSON line that gives its address and token, drives it by requests and
 * signals, and then judges it by its exit code and the diagnostics log it leaves. Since children
 * work on their own schedule, most checks on them poll with a limit or wait for an exit before
 * reading the log.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/assets/assets.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/sync.h"
#include "internal/base/testing/environment.h"
#include "internal/base/text.h"
#include "internal/desktop/app.h"
#include "internal/desktop/bindings.h"
#include "internal/desktop/testing/test_app.h"
#include "tools/testshell/test_shell.h"

namespace ormel::testshell {
namespace {

using namespace std::chrono_literals;

httplib::Headers authed(const std::string& token) { return {{"X-Koravi-Token", token}}; }

// A call by identifier through a shell's HTTP bridge: the result's JSON, or the error's text.
struct CallAnswer {
  bool ok = false;
  std::string value;
  std::string error;
};
// Folds transport trouble and a failed call into one shape: a missing answer, another status or
// undecodable JSON gives ok false with a short text of its own, while a call's failure carries the
// error the shell sent. The page key is the same each time, so two of these must not overlap if
// one is to be cancelled.
CallAnswer call(httplib::Client& c, const std::string& token, uint32_t id, const std::string& args) {
  base::Json body = {{"id", id}, {"args", args}, {"key", "k"}};
  auto r = c.Post("/__koravi/call", authed(token), body.dump(), "application/json");
  if (!r || r->status != 200) return {false, "", r ? "status " + std::to_string(r->status) : "no answer"};
  auto m = base::Parse(r->body);
  if (!m) return {false, "", "undecodable"};
  return {m->value("ok", false), m->value("value", ""), m->value("error", "")};
}

// Waits up to limit for pred, checking every 20 ms.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  // The steady clock keeps the limit right when the system time changes.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    base::RealClock().Sleep(base::Background(), 20ms);
  }
  // A last check after the deadline, so a condition met during the final sleep still counts and
  // pred runs at least once even with a limit of 0. It may run many times, so its side effects
  // must bear repetition.
  return pred();
}

// The test shell in this process, over a loopback App.
class TestShellTest : public ::testing::Test {
 protected:
  // The order is fixed: the shell serves from NewTestShell on, the window is created next, and
  // only then does the loop start. The client comes last because it needs the port that was
  // chosen.
  void SetUp() override {
    app_ = desktop::testing::NewAppForTests({.dataDir = dir_.data(), .keyDir = dir_.root() + "/keys"});
    platform::ShellOptions so;
    so.assets = desktopassets::Lookup;
    so.call = [this](const base::Context& ctx, uint32_t id, std::string_view args) {
      return desktop::Dispatch(*app_, ctx, id, args);
    };
    // Refuses every URL, so an open request can only succeed here if the shell skips its check.
    so.checkURL = [](std::string_view) { return base::errors::New("refusing to open a non-HTTPS URL"); };
    // Default options give a free port and a random token, so fixtures in parallel runs do not
    // collide.
    auto s = NewTestShell(std::move(so), {});
    ASSERT_TRUE(s.has_value()) << s.error();
    shell_ = std::move(*s);
    platform::WindowOptions wo;
    wo.width = 416;
    wo.height = 716;
    ASSERT_TRUE(shell_->CreateWindow(wo).has_value());
    // Run blocks until Quit, hence the thread; the expectation inside it is that the loop ends
    // without an error.
    loop_ = std::thread([this] { EXPECT_FALSE(shell_->Run()); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", shell_->Port());
  }
  // Quit lets Run return, and the join makes sure of it before the shell is destroyed. The shell
  // goes before the App because its call handler uses app_.
  void TearDown() override {
    shell_->Quit();
    loop_.join();
    client_.reset();
    shell_.reset();
  }

  auth::testing::TempDir dir_;
  std::shared_ptr<desktop::App> app_;
  std::unique_ptr<TestShell> shell_;
  std::thread loop_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(TestShellTest, CallsByIdentifierAndAFailedCallsAppError) {
  auto ok = call(*client_, shell_->Token(), desktop::BindingID("GetAppInfo"), "[]");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(base::Parse(ok.value)->value("channel", ""), "dev");
  // A number where a login code is expected: the App's rejection arrives as JSON inside the error
  // text, which is why that text is parsed again below.
  auto bad = call(*client_, shell_->Token(), desktop::BindingID("VerifyLoginCode"), "[1]");
  ASSERT_FALSE(bad.ok);
  auto rec = base::Parse(bad.error);
  ASSERT_TRUE(rec.has_value()) << bad.error;
  EXPECT_EQ(rec->value("kind", ""), "validation");
  auto unknown = call(*client_, shell_->Token(), 12345, "[]");
  EXPECT_FALSE(unknown.ok);
  // The call log has identifiers and outcomes, nothing of the arguments or results.
  auto log = client_->Get("/control/calls", authed(shell_->Token()));
  ASSERT_TRUE(log);
  auto calls = base::Parse(log->body)->at("calls");
  // The unknown identifier is logged as well, which makes three. The calls ran one after another,
  // so the order in the log is known.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (base::Json{{"id", desktop::BindingID("GetAppInfo")}, {"ok", true}}));
  EXPECT_EQ(calls[1]["ok"], false);
  // A spot check that text from a result did not reach the log.
  EXPECT_EQ(log->body.find("Version"), std::string::npos);
}

// Each refused case spoils a single thing, so a 403 points at one check. The last case passes the
// gate and gets 404, showing that the token is judged before the path is looked up.
TEST_F(TestShellTest, TokenHostAndOriginChecked) {
  const std::string token = shell_->Token();
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {}, "/", 403},
      {"wrong token", {{"X-Koravi-Token", token + "x"}}, "/control/calls", 403},
      {"foreign origin", {{"X-Koravi-Token", token}, {"Origin", "http://evil.example"}}, "/control/calls", 403},
      {"other port's origin", {{"X-Koravi-Token", token}, {"Origin", "http://127.0.0.1:1"}}, "/control/calls", 403},
      {"foreign host", {{"X-Koravi-Token", token}, {"Host", "evil.example"}}, "/control/calls", 403},
      {"header token", {{"X-Koravi-Token", token}}, "/control/calls", 200},
      {"own origin", {{"X-Koravi-Token", token}, {"Origin", shell_->Origin()}}, "/control/window", 200},
      {"query token", {}, "/?token=" + token, 200},
      {"cookie token", {{"Cookie", "a=b; koravi_token=" + token}}, "/fixture.js", 200},
      {"no such file", {{"X-Koravi-Token", token}}, "/nothing.js", 404},
  };
  for (const auto& c : cases) {
    auto r = client_->Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.name;
    // An expectation rather than an assertion, so one wrong row does not hide the rows after it;
    // the name says which row failed.
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  // A refused call runs nothing.
  auto r = client_->Post("/__koravi/call", {{"Origin", "http://evil.example"}, {"X-Koravi-Token", token}},
                         R"({"id": 1, "args": "[]"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  auto log = client_->Get("/control/calls", authed(token));
  EXPECT_EQ(base::Parse(log->body)->at("calls").size(), 0u);
}

TEST_F(TestShellTest, PageGetsTheBridgeFirstAndEventsArrive) {
  auto page = client_->Get("/?token=" + shell_->Token());
  ASSERT_TRUE(page);
  EXPECT_NE(page->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
  auto bridgeAt = page->body.find("/__koravi/bridge.js");
  ASSERT_NE(bridgeAt, std::string::npos);
  // The page's own script may use the bridge as soon as it runs, so the bridge's tag has to stand
  // earlier in the document.
  EXPECT_LT(bridgeAt, page->body.find("/fixture.js"));

  // Without "after" the answer comes at once and carries only the current position. Taking it
  // before the event is sent means the poll below finds the event whichever of the two reaches the
  // shell first.
  auto start = client_->Get("/__koravi/events", authed(shell_->Token()));
  ASSERT_TRUE(start);
  int64_t after = base::Parse(start->body)->at("next").get<int64_t>();
  // The poll blocks until an event comes, so it runs on its own thread with its own client while
  // this thread emits.
  std::future<std::string> polled = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", shell_->Port());
    auto r = c.Get("/__koravi/events?after=" + std::to_string(after), authed(shell_->Token()));
    return r ? r->body : std::string();
  });
  shell_->Emit("checkout:foreground");
  auto body = base::Parse(polled.get());
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->at("events").size(), 1u);
  EXPECT_EQ(body->at("events")[0]["name"], "checkout:foreground");
  EXPECT_TRUE(body->at("events")[0]["data"].is_null());

  // Open-URL passes the shell's check.
  auto open = client_->Post("/__koravi/open", authed(shell_->Token()), R"({"url": "file:///etc/passwd"})",
                            "application/json");
  ASSERT_TRUE(open);
  // The default is true, so an answer without "ok" fails the test instead of passing by accident.
  EXPECT_EQ(base::Parse(open->body)->value("ok", true), false);
}

// koravi-testshell as a child: its ready line, its standard error, its end.
class ShellChild {
 public:
  static std::unique_ptr<ShellChild> Start(std::vector<std::string> argv, std::vector<std::string> extraEnv = {}) {
    auto c = std::unique_ptr<ShellChild>(new ShellChild());
    base::ProcessOptions o;
    ShellChild* self = c.get();
    o.std_out = base::Output::Lines([self](std::string_view line) {
      auto j = base::Parse(line);
      // Other output lines are passed over; only a JSON object with a "url" counts as the ready
      // line.
      if (!j || !j->is_object() || !j->contains("url")) return;
      std::lock_guard lk(self->mu_);
      self->url_ = j->value("url", "");
      self->token_ = j->value("token", "");
      // Fired after both fields are set, so whoever sees the signal can read a complete address
      // and token.
      self->ready_.Fire();
    });
    o.std_err = base::Output::Lines(
        [self](std::string_view line) {
          std::lock_guard lk(self->mu_);
          self->err_.emplace_back(line);
        },
        false);
    if (!extraEnv.empty()) {
      std::vector<std::string> env = extraEnv;
      for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // Compares names up to and including the "=": a given "ASAN_OPTIONS=x" replaces the
        // inherited "ASAN_OPTIONS=y" but leaves "ASAN_OPTIONS_EXTRA=z" alone.
        for (const auto& x : extraEnv) replaced = replaced || entry.starts_with(x.substr(0, x.find('=') + 1));
        if (!replaced) env.emplace_back(entry);
      }
      o.env = env;
    }
    auto p = base::Process::Start(base::Background(), std::move(argv), std::move(o));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    if (!p) return nullptr;
    c->proc_ = std::move(*p);
    // This thread alone waits for the process. It stores the result before firing ended_, so
    // result_ needs no lock as long as it is read after that signal.
    c->waiter_ = std::thread([self] {
      auto r = self->proc_->Wait();
      self->result_ = r ? *r : base::ProcessResult{};
      self->ended_.Fire();
    });
    return c;
  }
  // The waiter holds a plain pointer to this object, so it must be joined before the members go;
  // killing a child that still runs is what lets that join finish.
  ~ShellChild() {
    if (!ended_.Fired()) proc_->Kill();
    waiter_.join();
  }
  // True once the ready line came; false when the child ended first or the limit passed.
  bool WaitReady(std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !ended_.Fired()) {
      // Waits in slices of 50 ms so that a child that dies early is noticed without sitting out
      // the whole limit.
      if (ready_.WaitFor(50ms)) return true;
    }
    // The child may have printed its line and ended between two looks, so the signal is read once
    // more.
    return ready_.Fired();
  }
  std::string Url() {
    std::lock_guard lk(mu_);
    return url_;
  }
  // The exit code, or -1 when it did not end within the limit.
  int WaitExit(std::chrono::seconds limit = 30s) {
    if (!ended_.WaitFor(limit)) return -1;
    return result_.exit_code;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    return err_;
  }
  std::string Token() {
    std::lock_guard lk(mu_);
    return token_;
  }
  std::unique_ptr<httplib::Client> Client() {
    std::lock_guard lk(mu_);
    return std::make_unique<httplib::Client>(url_);
  }
  pid_t Pid() const { return proc_->Pid(); }
  // Reaches only the process started here. When that is a wrapper such as xvfb-run, the program
  // behind it has to be signalled by its own process number.
  void Signal(int sig) { ::kill(proc_->Pid(), sig); }

 private:
  ShellChild() = default;
  std::mutex mu_;
  std::string url_, token_;
  std::vector<std::string> err_;
  base::Signal ready_, ended_;
  std::unique_ptr<base::Process> proc_;
  std::thread waiter_;
  base::ProcessResult result_;
};

// The exit records of a data folder.
std::vector<base::Json> uiEvents(const std::string& dataDir, std::string_view event) {
  std::vector<base::Json> out;
  auto text = base::ReadFile(dataDir + "/logs/diagnostics.jsonl");
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    auto j = base::Parse(line);
    if (j && j->is_object() && j->value("event", "") == event) out.push_back(*j);
  }
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Children of one test share the runtime folder, while the caller picks the data folder. That
  // lets two starts on one channel find each other and still shows which of them wrote data.
  std::vector<std::string> argv(const std::string& dataDir, const std::string& channel,
                                std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {KORAVI_TESTSHELL_BIN, "--data-dir=" + dataDir, "--channel=" + channel,
                                  "--runtime-dir=" + dir_.root() + "/run"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The process number keeps test programs that run at the same time on channels of their own:
  // "dev" in process 4321 becomes "dev4321".
  std::string channel(const std::string& base) { return base + std::to_string(::getpid()); }
  auth::testing::TempDir dir_;
};

TEST_F(ProcessTest, SecondStartHandsOverAndAnotherChannelRuns) {
  const std::string ch = channel("dev");
  auto first = ShellChild::Start(argv(dir_.root() + "/one", ch));
  ASSERT_TRUE(first && first->WaitReady());

  // Same channel: the link goes to the running instance; the second start builds no App.
  const std::string secondData = dir_.root() + "/second";
  // The leading spaces and the capital scheme are deliberate: the link must still be recognised
  // and handed over.
  auto second = ShellChild::Start(argv(secondData, ch, {"  KORAVI://checkout/return?result=success"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->WaitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(secondData));
  // It logged its start and nothing of an App or a window.
  for (const auto& l : second->Errors()) EXPECT_TRUE(l.starts_with("Koravi VPN desktop starting")) << l;
  auto c = first->Client();
  std::string links;
  ASSERT_TRUE(eventually([&] {
    auto r = call(*c, first->Token(), desktop::BindingID("TakeDeepLinks"), "[]");
    // Collected across polls, so the link is found whichever answer brings it.
    links += r.value;
    return links.find("checkout_return") != std::string::npos;
  }));
  auto win = c->Get("/control/window", authed(first->Token()));
  ASSERT_TRUE(win);
  // One Show in all, over the first start and the hand-over together.
  EXPECT_EQ(base::Parse(win->body)->value("shows", 0), 1);

  // Another channel is another program.
  auto other = ShellChild::Start(argv(dir_.root() + "/other", channel("test")));
  // The first instance is still running with the same runtime folder, so only the channel keeps
  // the two apart.
  ASSERT_TRUE(other && other->WaitReady());
  other->Signal(SIGTERM);
  EXPECT_EQ(other->WaitExit(), 0);

  first->Signal(SIGTERM);
  EXPECT_EQ(first->WaitExit(), 0);
  auto exits = uiEvents(dir_.root() + "/one", "app_exit");
  // Asserted before indexing, since exits[0] on an empty list would be undefined; the later tests
  // do likewise.
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["fields"]["reason"], "signal_terminate");
  EXPECT_EQ(exits[0]["fields"]["site"], "");
}

TEST_F(ProcessTest, SecondSignalWhileTheQuitWaitsExitsOne) {
  auto child = ShellChild::Start(argv(dir_.root() + "/data", channel("dev"), {"--hold-quit"}));
  ASSERT_TRUE(child && child->WaitReady());
  child->Signal(SIGTERM);
  EXPECT_EQ(child->WaitExit(std::chrono::seconds(1)), -1);  // held, as by a quit dialog
  child->Signal(SIGINT);
  // The second signal differs in kind from the first and still ends the program. Exit code 1 and
  // the absent app_exit record below tell this forced end from a finished quit.
  EXPECT_EQ(child->WaitExit(), 1);
  EXPECT_TRUE(uiEvents(dir_.root() + "/data", "app_exit").empty());
}

// The headless tray of the test shell: its menu and icon through the control endpoints, and
// its quit. Without a service the state cannot be read, so the quit asks the page; "keep"
// quits with the tray's reason.
TEST_F(ProcessTest, HeadlessTrayQuitAsksThePage) {
  const std::string data = dir_.root() + "/data";
  auto child = ShellChild::Start(argv(data, channel("dev"), {"--tray"}));
  ASSERT_TRUE(child && child->WaitReady());
  auto c = child->Client();
  const std::string token = child->Token();
  // Gives the parsed answer, or a null value for any failure, so a failed request compares unequal
  // to what is expected.
  auto control = [&](const std::string& name, const base::Json& body) {
    auto r = c->Post("/control/" + name, authed(token), body.dump(), "application/json");
    return r && r->status == 200 ? base::Parse(r->body).value_or(base::Json()) : base::Json();
  };
  base::Json tray;
  // The tray sets its labels one at a time, so a read can fall between them: wait for all three.
  ASSERT_TRUE(eventually([&] {
    // A read before the tray is complete fails one of the conditions and is repeated. The size is
    // tested before the entries are indexed.
    tray = control("tray", base::Json::object());
    return tray.is_object() && tray.value("registered", false) && tray.value("icons", 0) >= 1 &&
           tray["menu"].size() == 10 && tray["menu"][0]["label"] == "Status: Service unavailable" &&
           tray["menu"][1]["label"] == "Node: Unavailable" && tray["menu"][7]["label"] == "Disconnect";
  })) << tray.dump();
  EXPECT_EQ(tray["tooltip"], "Koravi VPN");
  EXPECT_EQ(tray["iconWidth"], 16);
  EXPECT_EQ(control("tray-click", {{"label", "Nothing"}})["clicked"], false);

  // A terminate signal asks as the tray's item does; one question for both.
  child->Signal(SIGTERM);
  EXPECT_EQ(control("tray-click", {{"label", "Quit Koravi VPN"}})["clicked"], true);
  int asked = 0;
  ASSERT_TRUE(eventually([&] {
    // With after=0 the answer holds all events still kept, so the question is found even if it was
    // sent before this request.
    auto r = c->Get("/__koravi/events?after=0", authed(token));
    if (!r || r->status != 200) return false;
    auto body = base::Parse(r->body);
    if (!body) return false;
    // Reset in each round because every answer repeats the list from its beginning; adding up
    // across rounds would count one question several times.
    asked = 0;
    for (const auto& e : body->at("events")) {
      if (e.value("name", "") == "app:quit-confirm") {
        ++asked;
        EXPECT_EQ(e["data"]["keep"], "Keep connected and quit");
      }
    }
    return asked >= 1;
  }));
  // Still running after a second: the program waits for the page's choice, which the next request
  // supplies.
  EXPECT_EQ(child->WaitExit(std::chrono::seconds(1)), -1);
  auto sent = c->Post("/__koravi/emit", authed(token), R"({"name":"app:quit-choice","data":"keep"})",
                      "application/json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(child->WaitExit(), 0);
  auto exits = uiEvents(data, "app_exit");
  ASSERT_EQ(exits.size(), 1u);
  // The signal came first: its reason stays.
  EXPECT_EQ(exits[0]["fields"]["reason"], "signal_terminate");
}

TEST_F(ProcessTest, AcceptanceControlExitsTwoBeforeAnything) {
  // The link comes first on the command line to show that it does not get handled before the
  // refused option is noticed.
  auto child = ShellChild::Start(argv(dir_.root() + "/data", channel("dev"), {"koravi://x", "--acceptance-control-stdin"}));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitExit(), 2);
  // No log line and no data folder: the refusal comes before start-up has left any trace.
  EXPECT_TRUE(child->Errors().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.root() + "/data"));
}

TEST_F(ProcessTest, CreationFailuresEndTheStart) {
  auto child = ShellChild::Start(argv(dir_.root() + "/data", channel("dev"), {"--fail-create=4"}));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitExit(), 1);
  auto failed = uiEvents(dir_.root() + "/data", "webview_create_failed");
  // One record per attempt, so index 3 is the fourth and the only one CreateWindow marks as final.
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[3]["fields"]["hresult"], "0x80070490");
  EXPECT_EQ(failed[3]["fields"]["final"], true);
  auto exits = uiEvents(dir_.root() + "/data", "app_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["fields"]["reason"], "webview_create_failed");
}

std::string frontendModules() { return std::string(ORMEL_SOURCE_DIR) + "/frontend/node_modules"; }

// Returns the first thing that is missing, or an empty string when the browser, Node and the
// module folder are all there.
std::string missingPlaywright() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/node"}) {
    if (auto m = base::testing::MissingProgram(p); !m.empty()) return m;
  }
  if (!std::filesystem::exists(frontendModules() + "/playwright-core")) {
    return "playwright-core is not installed in frontend/node_modules (scripts/setup installs it)";
  }
  return {};
}

// Headless Chromium loads the fixture through the test shell, calls, and gets an event.
TEST_F(ProcessTest, HeadlessChromiumLoadsTheFixture) {
  ORMEL_REQUIRE(missingPlaywright());
  auto child = ShellChild::Start(argv(dir_.root() + "/data", channel("dev")));
  ASSERT_TRUE(child && child->WaitReady());
  base::ProcessOptions po;
  po.env = std::vector<std::string>{"HOME=" + dir_.root(), "PATH=/usr/bin:/bin"};
  po.dir = std::string(ORMEL_SOURCE_DIR) + "/frontend";
  // Bounds the browser run, so a page that hangs fails this test instead of stalling the whole
  // suite.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(90));
  auto r = base::Run(ctx,
                     {"/usr/bin/node", std::string(ORMEL_SOURCE_DIR) + "/tools/testshell/e2e/fixture.mjs", child->Url(),
                      child->Token()},
                     std::move(po));
  cancel();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->std_out << r->std_err;
  // Checked besides the exit code, so a script that ended early with 0 would not pass.
  EXPECT_NE(r->std_out.find("fixture ok"), std::string::npos) << r->std_out << r->std_err;
  child->Signal(SIGTERM);
  EXPECT_EQ(child->WaitExit(), 0);
}

std::string missingDisplay() {
  for (const char* p : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session", "/usr/bin/xauth"}) {
    if (auto m = base::testing::MissingProgram(p); !m.empty()) return m;
  }
  return {};
}

// The start-up over the GTK window under Xvfb, with the loopback App.
TEST_F(ProcessTest, GtkWindowUnderXvfb) {
  ORMEL_REQUIRE(missingDisplay());
  const std::string data = dir_.root() + "/data";
  // Built by hand because the program stands behind two wrappers, which argv cannot express. With
  // -a a free display number is picked, and the 800 by 800 screen has room for the 416 by 716
  // window.
  auto child = ShellChild::Start({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 800x800x24", "/usr/bin/dbus-run-session",
                                  "--", KORAVI_TESTSHELL_BIN, "--shell=gtk", "--data-dir=" + data,
                                  "--channel=" + channel("dev"), "--runtime-dir=" + dir_.root() + "/run"},
                                 // GTK, fontconfig and the JavaScript engine keep their caches to
                                 // the end of the process: no leak report for the window's child.
                                 {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1",
                                  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
  ASSERT_TRUE(child && child->WaitReady(90s)) << base::Join(child ? child->Errors() : std::vector<std::string>{}, "\n");
  auto c = child->Client();
  c->set_read_timeout(30, 0);
  const std::string token = child->Token();
  // Counts logged calls with this identifier and outcome. A failed request counts as 0, so the
  // polling around it simply tries again.
  auto callsOf = [&](uint32_t id, bool ok) {
    auto r = c->Get("/control/calls", authed(token));
    if (!r || r->status != 200) return 0;
    auto body = base::Parse(r->body);
    if (!body) return 0;
    int n = 0;
    for (const auto& e : body->at("calls")) n += e["id"] == id && e["ok"] == ok ? 1 : 0;
    return n;
  };
  const uint32_t info = desktop::BindingID("GetAppInfo"), verify = desktop::BindingID("VerifyLoginCode");
  // The test makes neither call: the page does, one that succeeds and one that is refused. Seeing
  // both proves that the page loaded and that its bridge works.
  ASSERT_TRUE(eventually([&] { return callsOf(info, true) == 1 && callsOf(verify, false) == 1; }, 60s))
      << base::Join(child->Errors(), "\n");

  auto win = c->Get("/control/window", authed(token));
  ASSERT_TRUE(win);
  auto w = base::Parse(win->body);
  EXPECT_EQ(w->value("width", 0), 416);
  EXPECT_EQ(w->value("height", 0), 716);
  // The default is the opposite of what is expected, so a missing field fails.
  EXPECT_EQ(w->value("resizable", true), false);

  base::RealClock().Sleep(base::Background(), 500ms);  // the page paints
  // The screen under Xvfb; ORMEL_SCREENSHOT names where a copy is kept.
  const std::string shotPath = dir_.root() + "/screen.png";
  auto shot = c->Post("/control/screenshot", authed(token), base::Json{{"path", shotPath}}.dump(), "application/json");
  ASSERT_TRUE(shot);
  EXPECT_EQ(base::Parse(shot->body)->value("ok", false), true) << shot->body;
  EXPECT_GT(std::filesystem::file_size(shotPath), 0u);
  if (const char* keep = std::getenv("ORMEL_SCREENSHOT"); keep != nullptr && *keep != '\0') {
    std::filesystem::copy_file(shotPath, keep, std::filesystem::copy_options::overwrite_existing);
  }

  // Scripts in the page: what they return (after an await too), their thrown error, and no
  // script at all.
  auto eval = [&](const base::Json& body) {
    auto r = c->Post("/control/eval", authed(token), body.dump(), "application/json");
    return r && r->status == 200 ? base::Parse(r->body).value_or(base::Json()) : base::Json();
  };
  // The address has the page's own scheme, so this also shows that the GTK window does not load
  // the page over HTTP.
  const base::Json ownPage = {{"ok", true}, {"value", {"koravi-app://app/", "object"}}};
  const std::string ownPageScript = "return [location.href, typeof window.__koraviBridge];";
  EXPECT_EQ(eval({{"script", ownPageScript}}), ownPage);
  EXPECT_EQ(eval({{"script", "await new Promise((r) => setTimeout(r, 20)); return { n: 42 };"}}),
            (base::Json{{"ok", true}, {"value", {{"n", 42}}}}));
  // An expression without "return" yields nothing, which comes back as null and not as an error.
  EXPECT_EQ(eval({{"script", "document.title;"}}), (base::Json{{"ok", true}, {"value", nullptr}}));
  auto thrown = eval({{"script", "throw new Error('no such screen');"}});
  EXPECT_EQ(thrown.value("ok", true), false);
  EXPECT_NE(thrown.value("error", "").find("no such screen"), std::string::npos) << thrown.dump();
  // The field name is wrong on purpose: a request without a script must be refused.
  EXPECT_EQ(eval({{"code", "return 1;"}}).value("ok", true), false);

  auto procs = c->Get("/control/webprocs", authed(token));
  ASSERT_TRUE(procs);
  auto pids = base::Parse(procs->body)->at("pids");
  ASSERT_FALSE(pids.empty()) << procs->body;
  // Kills the page's processes but not the program, whose call log therefore lives on.
  for (const auto& pid : pids) ::kill(pid.get<int>(), SIGKILL);
  // The count goes from 1 to 2 only if the page was loaded again and made its start-up call once
  // more.
  EXPECT_TRUE(eventually([&] { return callsOf(info, true) == 2; }, 60s)) << base::Join(child->Errors(), "\n");
  // Waited for, since the record may be written a little after the page is back.
  EXPECT_TRUE(eventually([&] { return uiEvents(data, "webview_process_failed").size() == 1; }));
  auto failed = uiEvents(data, "webview_process_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["kind"], "render_process_exited");
  EXPECT_EQ(failed[0]["fields"]["reload"], true);
  EXPECT_EQ(uiEvents(data, "webview_watch").size(), 1u);
  // The reloaded page answers scripts as the first did.
  EXPECT_EQ(eval({{"script", ownPageScript}}), ownPage);

  auto q = c->Post("/control/quit", authed(token), "", "application/json");
  EXPECT_TRUE(q);
  EXPECT_EQ(child->WaitExit(60s), 0) << base::Join(child->Errors(), "\n");
  auto exits = uiEvents(data, "app_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["fields"]["reason"], "quit_unknown");
}

// SIGTERM to the GTK program (whose web engine starts threads of its own) is the watched exit:
// its record, then the clean end.
TEST_F(ProcessTest, GtkWindowEndsOnTerminateWithItsExitRecord) {
  ORMEL_REQUIRE(missingDisplay());
  const std::string data = dir_.root() + "/data";
  auto child = ShellChild::Start({"/usr/bin/xvfb-run", "-a", "/usr/bin/dbus-run-session", "--", KORAVI_TESTSHELL_BIN,
                                  "--shell=gtk", "--data-dir=" + data, "--channel=" + channel("dev"),
                                  "--runtime-dir=" + dir_.root() + "/run"},
                                 {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1",
                                  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
  ASSERT_TRUE(child && child->WaitReady(90s)) << base::Join(child ? child->Errors() : std::vector<std::string>{}, "\n");
  auto c = child->Client();
  c->set_read_timeout(30, 0);
  auto win = c->Get("/control/window", authed(child->Token()));
  ASSERT_TRUE(win);
  // The child started here is xvfb-run, so the program's own process number comes from the window
  // endpoint and the signal goes straight to it.
  const int pid = base::Parse(win->body)->value("pid", 0);
  ASSERT_GT(pid, 0) << win->body;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Both wrappers pass on the exit status of what they ran, so this 0 is the program's.
  EXPECT_EQ(child->WaitExit(60s), 0) << base::Join(child->Errors(), "\n");
  auto exits = uiEvents(data, "app_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["fields"]["reason"], "signal_terminate");
}

// A page that never loads is four failed creations, 1, 2 and 5 s apart, then the exit.
TEST_F(ProcessTest, GtkWindowWhosePageNeverLoads) {
  ORMEL_REQUIRE(missingDisplay());
  const std::string data = dir_.root() + "/data";
  // There is no wait for a ready line, as this start is meant to fail.
  auto child = ShellChild::Start({"/usr/bin/xvfb-run", "-a", "/usr/bin/dbus-run-session", "--", KORAVI_TESTSHELL_BIN,
                                  "--shell=gtk", "--no-page", "--data-dir=" + data, "--channel=" + channel("dev"),
                                  "--runtime-dir=" + dir_.root() + "/run"},
                                 {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1",
                                  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
  ASSERT_TRUE(child);
  // The pauses alone add up to 8 s, which leaves most of the limit for the attempts themselves.
  EXPECT_EQ(child->WaitExit(90s), 1) << base::Join(child->Errors(), "\n");
  auto failed = uiEvents(data, "webview_create_failed");
  ASSERT_EQ(failed.size(), 4u);
  // Attempts are logged from 1 while the index starts at 0: index 3 is attempt 4, and only that
  // one is final.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(failed[i]["fields"]["hresult"], "0x8A560001");
    EXPECT_EQ(failed[i]["fields"]["attempt"], i + 1);
    EXPECT_EQ(failed[i]["fields"]["final"], i == 3);
  }
  auto exits = uiEvents(data, "app_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["fields"]["reason"], "webview_create_failed");
}

}  // namespace
}  // namespace ormel::testshell
