// The crash reporter in real processes: a program that reports and dies, and its next start.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/reporting/crash_event.h"
#include "internal/reporting/crash_relay.h"
#include "internal/reporting/testing/fixture.h"

namespace ormel::reporting {
namespace {

using namespace std::chrono_literals;
using tools::Reply;
namespace fs = std::filesystem;

// One envelope as the relay received it.
struct Envelope {
  base::Json header;
  crashevent::Event event;
  std::map<std::string, std::string> attachments;  // file name → payload
};

Envelope parseEnvelope(const std::string& body) {
  Envelope env;
  size_t nl = body.find('\n');
  env.header = base::Parse(body.substr(0, nl)).value_or(base::Json());
  size_t pos = nl + 1;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string::npos) break;
    base::Json item = base::Parse(body.substr(pos, end - pos)).value_or(base::Json());
    size_t len = item.value("length", size_t{0});
    std::string payload = body.substr(end + 1, len);
    if (item["type"] == "event") {
      auto e = crashevent::DecodeEvent(payload);
      EXPECT_TRUE(e) << payload;
      if (e) env.event = *e;
    } else if (item["type"] == "attachment") {
      env.attachments[item["filename"]] = payload;
    }
    pos = end + 1 + len + 1;
  }
  return env;
}

class CrashProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(platform::TempDir(), "ormel-crash-process-");
    ASSERT_TRUE(d) << d.error();
    root_ = *d;
    ca_ = root_ + "/ca.pem";
    ASSERT_FALSE(base::WriteFileAtomic(ca_, relay_.CA(), 0600));
  }
  void TearDown() override {
    relay_.Backend().Stop();
    (void)base::RemoveAll(root_);
  }

  // Runs the program to its end; how = start, exception or segv.
  base::ProcessResult run(const std::string& version, const std::string& how, bool off = false, std::string base = "") {
    std::vector<std::string> args = {ORMEL_CRASH_APP, root_, base.empty() ? relay_.BaseURL() : base, ca_, version, how};
    if (off) args.push_back("off");
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto r = base::Run(ctx, args);
    cancel();
    EXPECT_TRUE(r) << r.error();
    return r.value_or(base::ProcessResult{});
  }
  // Dead of the fault, or ended by a sanitizer's own handler after ours.
  void expectCrashed(const base::ProcessResult& r) {
    EXPECT_TRUE(r.signaled || r.exit_code != 0) << r.exit_code << "\n" << r.std_err;
  }
  void expectClean(const base::ProcessResult& r) {
    EXPECT_FALSE(r.signaled) << r.std_err;
    EXPECT_EQ(r.exit_code, 0) << r.std_err;
  }

  std::vector<Envelope> envelopes() {
    std::vector<Envelope> out;
    for (const auto& r : relay_.Backend().RequestsFor("POST", std::string(kCrashRelayPath))) out.push_back(parseEnvelope(r.body));
    return out;
  }
  void reply(int status) { relay_.Backend().On("POST", std::string(kCrashRelayPath), Reply::Json(status, "{}")); }
  std::string uiCrashes() const { return root_ + "/reporting/ui-crashes"; }

  // The one replayed crash of a start, with the checks every replay passes.
  Envelope replayed(const std::string& crashed_release) {
    auto got = envelopes();
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    const Envelope& e = got[0];
    EXPECT_EQ(e.event.Level, "fatal");
    EXPECT_EQ(e.event.Release, crashed_release);
    EXPECT_EQ(e.event.Tags.at("proc"), "ui");
    EXPECT_FALSE(e.event.User.ID.empty());
    EXPECT_EQ(e.event.Tags.at("last_rid"), "123e4567-e89b-42d3-a456-426614174000");  // the crashed run's requests
    EXPECT_EQ(e.header["event_id"], e.event.EventID);
    EXPECT_TRUE(e.attachments.contains("app_tail.log"));
    if (e.event.Exceptions.size() != 1) {
      ADD_FAILURE() << "exceptions: " << e.event.Exceptions.size();
      return e;
    }
    EXPECT_EQ(e.event.Exceptions[0].Type, "runtime_panic");
    return e;
  }
  // The replayed frame of this function, checked to be at a line of the program's source.
  static void expectAtSource(const crashevent::Frame& f, const std::string& function) {
    EXPECT_EQ(f.Function, function);
    EXPECT_EQ(f.Filename, "crash_app.cpp") << function;
    EXPECT_GT(f.Lineno, 0) << function;
  }
  static const crashevent::Frame* sourceFrame(const Envelope& e, const std::string& function) {
    if (e.event.Exceptions.empty() || !e.event.Exceptions[0].Stack) return nullptr;
    for (const auto& f : e.event.Exceptions[0].Stack->Frames) {
      if (f.Function != function) continue;
      expectAtSource(f, function);
      return &f;
    }
    ADD_FAILURE() << function << " not among\n" << frames(e);
    return nullptr;
  }
  static std::string frames(const Envelope& e) {
    std::string out;
    if (e.event.Exceptions.empty() || !e.event.Exceptions[0].Stack) return out;
    for (const auto& f : e.event.Exceptions[0].Stack->Frames) out += f.Function + "\n";
    return out;
  }

  // A loopback HTTPS relay on the real clock whose CA the program is given as a file.
  struct CARelay {
    CARelay() {
      auto ca = tools::TestCA::New();
      EXPECT_TRUE(ca) << ca.error();
      ca_ = std::make_unique<tools::TestCA>(std::move(*ca));
      tools::CertOptions co;
      co.ip_addresses = {"127.0.0.1"};
      auto leaf = ca_->Issue(co);
      EXPECT_TRUE(leaf) << leaf.error();
      tools::ListenerOptions lo;
      lo.cert_chain_pem = leaf->cert_pem;
      lo.key_pem = leaf->key_pem;
      base_ = backend_.AddListener(lo).value_or("");
    }
    tools::FakeBackend& Backend() { return backend_; }
    const std::string& BaseURL() const { return base_; }
    std::string CA() const { return ca_->CertPEM(); }
    tools::FakeBackend backend_;
    std::unique_ptr<tools::TestCA> ca_;
    std::string base_;
  };

  CARelay relay_;
  std::string root_;
  std::string ca_;
};

TEST_F(CrashProcessTest, AnUnconfirmedUIRecoverIsReplayedAtTheNextStart) {
  reply(500);  // the crashing run's own report is not confirmed
  expectCrashed(run("1.0.0", "exception"));
  EXPECT_TRUE(fs::exists(uiCrashes()));
  relay_.Backend().ClearLog();
  reply(200);
  expectClean(run("2.0.0", "start"));
  Envelope e = replayed("ormel-windows@1.0.0+77");
  // The headline whole: the line redactor once read "d::r" of "std::runtime_error" as an
  // IPv6 address.
  EXPECT_EQ(e.event.Exceptions.at(0).Value, "uncaught exception: std::runtime_error: main flow failed");
  EXPECT_NE(frames(e).find("ormel::reporting::CrashReporter::UIRecover()"), std::string::npos) << frames(e);
  sourceFrame(e, "main");
  EXPECT_NE(e.attachments["app_tail.log"].find("uncaught exception: std::runtime_error: main flow failed\nthread "), std::string::npos)
      << e.attachments["app_tail.log"];
  EXPECT_NE(e.attachments["app_tail.log"].find("/crash_app.cpp:"), std::string::npos) << e.attachments["app_tail.log"];

  // Confirmed: replayed once only, and the clean end leaves no crash records.
  relay_.Backend().ClearLog();
  expectClean(run("2.0.0", "start"));
  EXPECT_TRUE(envelopes().empty());
  EXPECT_FALSE(fs::exists(uiCrashes()));
}

TEST_F(CrashProcessTest, ASegfaultIsReplayedWithItsFramesAndARelayDownGetsItOneStartLater) {
  reply(200);
  expectCrashed(run("1.0.0", "segv"));
  EXPECT_TRUE(envelopes().empty());
  // The relay cannot be reached at the replay start: the crash waits for the next one.
  expectClean(run("2.0.0", "start", false, "https://127.0.0.1:1/api/v1/"));
  EXPECT_TRUE(fs::exists(uiCrashes()));
  expectClean(run("3.0.0", "start"));
  Envelope e = replayed("ormel-windows@1.0.0+77");
  EXPECT_EQ(e.event.Exceptions.at(0).Value, "fatal signal 11 (SIGSEGV)");
  EXPECT_EQ(sourceFrame(e, "crashAppFault()"), &e.event.Exceptions.at(0).Stack->Frames.back()) << frames(e);
  EXPECT_FALSE(fs::exists(uiCrashes()));
}

// The shipped programs export no symbols: each replay is named from the program's symbol and
// line tables, in the build the test runs in.
struct DeathCase {
  const char* how;
  std::string headline;
  std::vector<std::string> innermost;  // innermost first, each at a line of crash_app.cpp
  bool main;                           // main among the frames
};

class CrashDeathTest : public CrashProcessTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(CrashDeathTest, IsReplayedOnceAtTheNextStartWithItsFramesNamed) {
  const DeathCase& c = GetParam();
  reply(200);
  expectCrashed(run("1.0.0", c.how));
  EXPECT_TRUE(envelopes().empty());
  expectClean(run("2.0.0", "start"));
  Envelope e = replayed("ormel-windows@1.0.0+77");
  ASSERT_EQ(e.event.Exceptions.size(), 1u);
  EXPECT_EQ(e.event.Exceptions[0].Value, c.headline);
  ASSERT_TRUE(e.event.Exceptions[0].Stack);
  const auto& got = e.event.Exceptions[0].Stack->Frames;
  ASSERT_GE(got.size(), c.innermost.size()) << frames(e);
  for (size_t i = 0; i < c.innermost.size(); ++i) {
    SCOPED_TRACE(frames(e));
    expectAtSource(got[got.size() - 1 - i], c.innermost[i]);
  }
  if (c.main) sourceFrame(e, "main");

  relay_.Backend().ClearLog();
  expectClean(run("2.0.0", "start"));
  EXPECT_TRUE(envelopes().empty());
  EXPECT_FALSE(fs::exists(uiCrashes()));
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, CrashDeathTest,
    ::testing::Values(DeathCase{"throw", "uncaught exception: std::runtime_error: main flow failed", {"crashAppThrow()"}, true},
                      // Its stack overflowed: the handler ran on a stack of its own.
                      DeathCase{"overflow", "fatal signal 11 (SIGSEGV)", {"crashAppRecurse(int)", "crashAppRecurse(int)"}, true},
                      // The entry's return address lies past its end: the call is named.
                      DeathCase{"thread", "fatal signal 11 (SIGSEGV)", {"crashAppFault()", "crashAppThreadEntry()"}, false}),
    [](const auto& info) { return std::string(info.param.how); });

// A start that dies while it names a crashed run's record (a damaged module file) has begun
// its own record first: the next start replays both, and the record whose naming killed a
// start goes with its raw places instead of killing this one too.
TEST_F(CrashProcessTest, ACrashWhileNamingAReplayIsOnRecordAtTheNextStart) {
  reply(200);
  expectCrashed(run("1.0.0", "segv"));
  expectCrashed(run("2.0.0", "name-fault"));
  EXPECT_TRUE(envelopes().empty());
  expectClean(run("3.0.0", "start"));
  std::map<std::string, Envelope> byRelease;
  for (auto& e : envelopes()) byRelease[e.event.Release] = std::move(e);
  ASSERT_EQ(byRelease.size(), 2u);
  ASSERT_TRUE(byRelease.contains("ormel-windows@1.0.0+77"));
  ASSERT_TRUE(byRelease.contains("ormel-windows@2.0.0+77"));
  for (const auto& [release, e] : byRelease) EXPECT_EQ(e.event.Exceptions.at(0).Value, "fatal signal 11 (SIGSEGV)") << release;
  sourceFrame(byRelease["ormel-windows@2.0.0+77"], "crashAppFault()");
  const std::string unnamed = frames(byRelease["ormel-windows@1.0.0+77"]);
  EXPECT_FALSE(unnamed.empty());
  EXPECT_EQ(unnamed.find("crashAppFault()"), std::string::npos) << unnamed;

  relay_.Backend().ClearLog();
  expectClean(run("3.0.0", "start"));
  EXPECT_TRUE(envelopes().empty());
  EXPECT_FALSE(fs::exists(uiCrashes()));
}

// A replay the relay refuses (400) would be refused at every start: it is sent once.
TEST_F(CrashProcessTest, ARefusedReplayIsSentOnce) {
  reply(400);
  expectCrashed(run("1.0.0", "segv"));
  expectClean(run("2.0.0", "start"));
  EXPECT_EQ(envelopes().size(), 1u);
  relay_.Backend().ClearLog();
  expectClean(run("2.0.0", "start"));
  EXPECT_TRUE(envelopes().empty());
  EXPECT_FALSE(fs::exists(uiCrashes()));

  // The same for a failure of the main flow: refused once, never replayed.
  expectCrashed(run("1.0.0", "exception"));
  ASSERT_EQ(envelopes().size(), 1u);
  EXPECT_EQ(envelopes()[0].event.Exceptions.at(0).Type, "std::runtime_error");
  relay_.Backend().ClearLog();
  expectClean(run("2.0.0", "start"));
  EXPECT_TRUE(envelopes().empty());
  EXPECT_FALSE(fs::exists(uiCrashes()));
}

// 429 and 5xx say "later": the replay waits for the next start.
TEST_F(CrashProcessTest, AReplayAnswered429IsKeptForTheNextStart) {
  reply(429);
  expectCrashed(run("1.0.0", "segv"));
  expectClean(run("2.0.0", "start"));
  EXPECT_EQ(envelopes().size(), 1u);
  relay_.Backend().ClearLog();
  reply(200);
  expectClean(run("3.0.0", "start"));
  replayed("ormel-windows@1.0.0+77");
  EXPECT_FALSE(fs::exists(uiCrashes()));
}

TEST_F(CrashProcessTest, AConfirmedUIRecoverLeavesNoCrashRecord) {
  reply(200);
  expectCrashed(run("1.0.0", "exception"));
  auto got = envelopes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event.Level, "fatal");
  EXPECT_EQ(got[0].event.Exceptions.at(0).Type, "std::runtime_error");
  EXPECT_EQ(got[0].event.Exceptions.at(0).Value, "main flow failed");
  EXPECT_FALSE(fs::exists(uiCrashes()));
  relay_.Backend().ClearLog();
  expectClean(run("2.0.0", "start"));
  EXPECT_TRUE(envelopes().empty());
}

TEST_F(CrashProcessTest, WithCrashReportsOffNothingArrives) {
  reply(200);
  expectCrashed(run("1.0.0", "segv", true));
  EXPECT_FALSE(fs::exists(uiCrashes()));  // off: no crash record is kept at all
  expectCrashed(run("1.0.0", "segv"));
  relay_.Backend().ClearLog();
  expectClean(run("2.0.0", "start", true));
  EXPECT_TRUE(envelopes().empty());
  EXPECT_FALSE(fs::exists(uiCrashes()));  // switched off: the records go
}

}  // namespace
}  // namespace ormel::reporting
