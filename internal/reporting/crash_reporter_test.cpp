/*
 * Tests the crash reporter at two depths. The first fixture gives the manager no base URL, so no
 * client exists and events go straight into beforeSend, where the tests check what is dropped,
 * rewritten or counted. The derived fixture points the manager at a local relay, so a report
 * travels through client and transport and is decoded again from the envelope the relay received.
 * Both share the manager and reporter held as fixture members, and a test can change the manager's
 * config or preferences midway and see the reporter follow. The fixture's clock decides the budget
 * day, and files in its folder carry state from one reporter to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/base/files.h"
#include "internal/base/timefmt.h"
#include "internal/reporting/crash_reporter.h"
#include "internal/reporting/testing/fixture.h"

// Two call sites of a non-fatal report, outside any anonymous namespace so the dynamic symbol
// table names them.
[[gnu::noinline]] bool crashReporterTestSiteA(ormel::reporting::CrashReporter& r, const ormel::base::Error& e) {
  // Holding the result in a local and returning it after the empty asm statement keeps this call
  // from becoming a tail call. As a tail call it would drop this function's frame from the stack,
  // and the report's innermost frame would name the caller instead.
  bool ok = r.CaptureNonFatal("decode_error", e);
  asm volatile("" ::: "memory");
  return ok;
}
[[gnu::noinline]] bool crashReporterTestSiteB(ormel::reporting::CrashReporter& r, const ormel::base::Error& e) {
  // The category and error match those of site A, so the calling function is the only thing that
  // can give the two reports different fingerprints.
  bool ok = r.CaptureNonFatal("decode_error", e);
  asm volatile("" ::: "memory");
  return ok;
}

namespace ormel::reporting {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRID1 = "123e4567-e89b-42d3-a456-426614174001";

class CrashReporterTest : public testing::ReportingTest {
 protected:
  // Closing comes before the base teardown because an open reporter still follows the manager and
  // may hold a crash record in the fixture's folder.
  void TearDown() override {
    if (reporter_) reporter_->Close();
    reporter_.reset();
    ReportingTest::TearDown();
  }

  // A reporter over a manager with crash reports on and no base URL: no client is built, so
  // the filter is reached directly.
  std::shared_ptr<CrashReporter> make(double error_rate = 1) {
    // The config is applied before the reporter is built. New hands the reporter the manager's
    // current state at once, so it starts with the sample rate already in force.
    auto m = open();
    Config c = allowAll();
    c.ErrorSampleRate = error_rate;
    m->ApplyConfig(c);
    manager_ = m;
    // The draw is loaded at each call, so a test can change draw_ after the reporter is built.
    // Bytes are written most significant first and repeat after eight: a draw of 1 fills eight
    // bytes with seven zeros and then 1.
    reporter_ = CrashReporter::New(m, {.Random = [this](void* b, size_t n) {
                                         uint64_t v = draw_.load();
                                         auto* p = static_cast<uint8_t*>(b);
                                         for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i % 8)));
                                         return true;
                                       }});
    return reporter_;
  }

  // Builds the least an event needs to get through the filter: a level, a category, and one
  // exception with one frame. Changing the type or the function name gives a new fingerprint,
  // while an empty category leaves the tag out altogether.
  static crashevent::Event nonFatal(std::string category, std::string type = "decode", std::string fn = "f") {
    crashevent::Event e;
    e.Level = "error";
    if (!category.empty()) e.Tags["category"] = category;
    crashevent::Exception x;
    x.Type = std::move(type);
    crashevent::Frame f;
    f.Function = std::move(fn);
    f.Module = "KoraviVPN";
    x.Stack = crashevent::Stacktrace{{f}};
    e.Exceptions.push_back(std::move(x));
    return e;
  }
  // A true answer for a non-fatal event also spends one fingerprint of the day's budget, so the
  // order of these calls within a test matters.
  bool passes(crashevent::Event e) { return reporter_->beforeSend(std::move(e), {}).has_value(); }

  std::shared_ptr<Manager> manager_;
  std::shared_ptr<CrashReporter> reporter_;
};

TEST_F(CrashReporterTest, NonFatalEventsNeedACategoryTheSampleAndTheDailyBudget) {
  make(0);
  EXPECT_FALSE(passes(nonFatal("app_hang")));  // rate 0: dropped, and no budget used
  crashevent::Event fatal = nonFatal("");
  fatal.Level = "fatal";
  EXPECT_TRUE(passes(fatal));  // fatal: never sampled

  Config c = allowAll();
  c.ErrorSampleRate = 1;
  manager_->ApplyConfig(c);
  // A missing or unknown category is refused before the budget is touched: the count read from the
  // file further down holds just the ten events that passed.
  EXPECT_FALSE(passes(nonFatal("")));
  EXPECT_FALSE(passes(nonFatal("disk_full")));
  EXPECT_TRUE(passes(nonFatal("app_hang")));
  EXPECT_FALSE(passes(nonFatal("app_hang")));  // the same fingerprint, the same day
  EXPECT_TRUE(passes(nonFatal("app_hang", "decode", "g")));  // another call site
  // Two fingerprints are already spent, so t0 to t7 bring the day to ten. The next one is refused
  // although its fingerprint is new, which shows the limit on the count and not the check for
  // repeats.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(passes(nonFatal("decode_error", "t" + std::to_string(i))));
  EXPECT_FALSE(passes(nonFatal("decode_error", "eleventh")));
  EXPECT_TRUE(passes(fatal));  // fatal: never limited

  auto limits = base::Parse(*base::ReadFile(dir_ + "/crash-limits.json"));
  ASSERT_TRUE(limits);
  EXPECT_EQ((*limits)["day"], "2026-01-01");
  EXPECT_EQ((*limits)["count"], 10);
  EXPECT_EQ((*limits)["fingerprints"].size(), 10u);

  // The budget outlives the reporter; at 16:00 UTC the UTC+8 day turns.
  reporter_->Close();
  // The new reporter has no fixed draw and uses real random bytes. That is harmless here because
  // the rate is 1.
  reporter_ = CrashReporter::New(manager_);
  EXPECT_FALSE(passes(nonFatal("decode_error", "twelfth")));
  // The clock starts at 00:00 UTC, which is 08:00 in UTC+8. This step reaches 23:59:59 there,
  // still the old day, and one more second starts 2026-01-02, when the app_hang fingerprint used
  // earlier passes again.
  clock_.Advance(15h + 59min + 59s);
  EXPECT_FALSE(passes(nonFatal("decode_error", "twelfth")));
  clock_.Advance(1s);
  EXPECT_TRUE(passes(nonFatal("app_hang")));
  EXPECT_EQ((*base::Parse(*base::ReadFile(dir_ + "/crash-limits.json")))["day"], "2026-01-02");
}

TEST_F(CrashReporterTest, SampledAtTheErrorRate) {
  make(0.5);
  draw_ = ~uint64_t{0};  // r just below 1: not kept
  EXPECT_FALSE(passes(nonFatal("app_hang")));
  draw_ = 0;  // r = 0: kept, and the earlier refusal used no budget
  EXPECT_TRUE(passes(nonFatal("app_hang")));
}

TEST_F(CrashReporterTest, OnlyFixedTagsTheInstallIdAndKnownTailsLeave) {
  make();
  reporter_->ObserveRequest(kRID1, "/api/v1/client/config/{id}", 200, clock_.Now());
  crashevent::Event e = nonFatal("decode_error");
  e.Message = "GET https://api.koravi.example/x failed for /home/alice/x";
  e.Tags["secret_tag"] = "v";
  e.User = {"someone", "a@b.example", "10.1.2.3", "alice"};
  e.Request.emplace().URL = "https://api.koravi.example/x";
  e.ServerName = "alice-pc";
  e.Transaction = "t";
  e.Modules = {{"m", "1"}};
  e.Fingerprint = {"custom"};
  e.DebugMeta = base::Json{{"images", 1}};
  e.Release = "other@0";
  e.Extra = base::Json{{"where", "/Users/alice/x"}, {"token", "abc"}};
  e.Exceptions[0].Value = "read /tmp/x: bad";
  e.Exceptions[0].Stack->Frames[0].AbsPath = "C:\\Users\\alice\\a.cpp";
  e.Attachments = {{"app_tail.log", "application/octet-stream", "tail at https://h.example/p"},
                   {"screenshot.png", "image/png", "png"}};

  // The event is passed by value, so e keeps its original fields and only the returned copy is
  // filtered.
  auto out = reporter_->beforeSend(e, {});
  ASSERT_TRUE(out);
  State st = manager_->CurrentState();
  // Comparing the whole map makes a leaked tag such as secret_tag fail the test, as well as a
  // missing or wrong one.
  EXPECT_EQ(out->Tags, (std::map<std::string, std::string>{{"product", "ormel"},
                                                           {"platform", "windows"},
                                                           {"proc", "ui"},
                                                           {"channel", "direct"},
                                                           {"api_idx", "0"},
                                                           {"conn_state", "disconnected"},
                                                           {"consent_v", "0"},
                                                           {"category", "decode_error"},
                                                           {"last_rid", kRID1}}));
  EXPECT_EQ(out->User.ID, st.SentryInstallID);
  EXPECT_TRUE(out->User.Email.empty() && out->User.IPAddress.empty() && out->User.Username.empty());
  EXPECT_EQ(out->Release, "ormel-windows@1.2.3+77");
  EXPECT_EQ(out->Dist, "77");
  EXPECT_EQ(out->Environment, "production");
  EXPECT_FALSE(out->Request);
  EXPECT_TRUE(out->ServerName.empty() && out->Transaction.empty() && out->Modules.empty() && out->Fingerprint.empty());
  EXPECT_TRUE(out->DebugMeta.is_null());
  EXPECT_EQ(out->Message, "GET [url] failed for [path]");
  // The colon after the path goes with it: the path pattern runs up to the next space.
  EXPECT_EQ(out->Exceptions[0].Value, "read [path] bad");
  EXPECT_EQ(out->Exceptions[0].Stack->Frames[0].AbsPath, "");
  EXPECT_EQ(out->Extra, (base::Json{{"where", "[path]"}}));  // a sensitive key is redacted away
  // The requests are added after the redaction, which would take the UUIDs.
  auto requests = out->Contexts.at("recent_requests")["requests"];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["rid"], kRID1);
  EXPECT_EQ(requests[0]["route"], "/api/v1/client/config/{id}");
  EXPECT_EQ(requests[0]["status"], 200);
  ASSERT_EQ(out->Attachments.size(), 1u);
  EXPECT_EQ(out->Attachments[0].Filename, "app_tail.log");
  EXPECT_EQ(out->Attachments[0].ContentType, "text/plain");
  EXPECT_EQ(out->Attachments[0].Payload, "tail at [url]");

  // A replayed crash keeps the release of the run that crashed; a plain fatal one does not.
  crashevent::Event replay = runtimeFatalEvent("fatal signal 11 (SIGSEGV)\n");
  // This tag is an internal mark. It lets the event keep its own release, dist and environment,
  // and the filter removes it before the event leaves.
  replay.Tags = {{"runtime_replay", "true"}};
  replay.Release = "ormel-windows@1.0.0+1";
  replay.Dist = "1";
  replay.Environment = "test";
  auto r = reporter_->beforeSend(replay, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Release, "ormel-windows@1.0.0+1");
  EXPECT_EQ(r->Dist, "1");
  EXPECT_EQ(r->Environment, "test");
  EXPECT_FALSE(r->Tags.contains("runtime_replay"));
  replay.Tags.clear();
  EXPECT_EQ(reporter_->beforeSend(replay, {})->Release, "ormel-windows@1.2.3+77");
  replay.Tags = {{"runtime_replay", "true"}};
  replay.Release.clear();  // the crashed run left no metadata.json
  EXPECT_EQ(reporter_->beforeSend(replay, {})->Release, "ormel-windows@1.2.3+77");

  // Off: every event is dropped.
  ASSERT_FALSE(manager_->SetPreferences(true, false));
  EXPECT_FALSE(reporter_->beforeSend(replay, {}));
}

TEST_F(CrashReporterTest, RemembersTheLastFivePlainRequests) {
  make();
  EXPECT_EQ(reporter_->LastRequestID(), "");
  struct Row {
    std::string rid, route;
  };
  // In turn: a query, no leading slash, a fragment, a scheme inside the path, an empty route, an
  // id that is no UUID, and one whose last group has eleven digits instead of twelve.
  const Row refused[] = {{kRID1, "/api/v1/x?token=1"}, {kRID1, "api/v1/x"}, {kRID1, "/a#frag"}, {kRID1, "/https://h/x"},
                         {kRID1, ""},
                         {"not-a-uuid", "/api/v1/x"},
                         {"123E4567-E89B-42D3-A456-42661417400", "/x"}};
  for (const Row& r : refused) {
    reporter_->ObserveRequest(r.rid, r.route, 200, clock_.Now());
    EXPECT_EQ(reporter_->LastRequestID(), "") << r.rid << " " << r.route;
  }
  // Six valid requests, 250 ms apart, go into a list of five. The last is stamped 5 * 250 = 1250
  // ms after midnight, hence the 00:00:01.25Z below, and the list runs from oldest to newest.
  for (int i = 0; i < 6; ++i) {
    reporter_->ObserveRequest(fmt::format("123e4567-e89b-42d3-a456-42661417400{}", i), "/r" + std::to_string(i), 500 + i,
                              clock_.Now().Add(std::chrono::milliseconds(i * 250)));
  }
  EXPECT_EQ(reporter_->LastRequestID(), "123e4567-e89b-42d3-a456-426614174005");
  auto out = reporter_->beforeSend(nonFatal("app_hang"), {});
  ASSERT_TRUE(out);
  auto requests = out->Contexts.at("recent_requests")["requests"];
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["route"], "/r1");  // the sixth pushed out the oldest
  EXPECT_EQ(requests[4]["t"], "2026-01-01T00:00:01.25Z");
}

TEST_F(CrashReporterTest, WithoutAClientNothingIsCapturedAndFlushAnswersAtOnce) {
  make();
  EXPECT_FALSE(reporter_->hasClient());
  // The first call is well formed and fails for want of a client. The next two would be refused
  // even with one: a missing error, then an unknown category.
  EXPECT_FALSE(reporter_->CaptureNonFatal("app_hang", base::errors::New("x")));
  EXPECT_FALSE(reporter_->CaptureNonFatal("app_hang", base::Error()));
  EXPECT_FALSE(reporter_->CaptureNonFatal("other", base::errors::New("x")));
  EXPECT_TRUE(reporter_->Flush(0s));
  // Built without a manager it never builds one.
  auto bare = CrashReporter::New(nullptr);
  EXPECT_FALSE(bare->beforeSend(nonFatal("app_hang"), {}));
  EXPECT_TRUE(bare->Flush(0s));
  bare->Close();
}

class CrashReporterRelayTest : public CrashReporterTest {
 protected:
  // The reporter is closed while the relay still runs, so requests in flight end before their
  // server goes away. The base teardown then finds no reporter and skips its own close.
  void TearDown() override {
    if (reporter_) reporter_->Close();
    reporter_.reset();
    relay_.Backend().Stop();
    CrashReporterTest::TearDown();
  }
  std::shared_ptr<CrashReporter> makeRelayed() {
    Options o = options();
    // The relay must adjust the options before the manager opens with them, since this is what
    // gives the reporter a client to build.
    relay_.Use(o);
    auto m = open(o);
    Config c = allowAll();
    c.ErrorSampleRate = 1;
    m->ApplyConfig(c);
    manager_ = m;
    reporter_ = CrashReporter::New(m);
    return reporter_;
  }
  std::vector<crashevent::Event> events() {
    std::vector<crashevent::Event> out;
    for (const auto& r : relay_.Backend().RequestsFor("POST", "/api/r/e/api/31/envelope/")) {
      // An envelope is a header line, an item header line, then the payload. The first newline
      // leads to the item header and the second to the payload, which is read up to its own
      // newline. Only the first item is decoded.
      size_t item = r.body.find('\n') + 1;
      size_t start = r.body.find('\n', item) + 1;
      auto e = crashevent::DecodeEvent(r.body.substr(start, r.body.find('\n', start) - start));
      EXPECT_TRUE(e) << r.body;
      if (e) out.push_back(*e);
    }
    return out;
  }
  testing::Relay relay_;
};

TEST_F(CrashReporterRelayTest, NonFatalReportsAreLimitedByTheirCallSite) {
  makeRelayed();
  ASSERT_TRUE(reporter_->hasClient());
  base::Error err = base::errors::Errorf("decode profile: {}", base::errors::New("unexpected end of JSON input"));
  EXPECT_TRUE(crashReporterTestSiteA(*reporter_, err));
  EXPECT_FALSE(crashReporterTestSiteA(*reporter_, err));  // the same fingerprint today
  EXPECT_TRUE(crashReporterTestSiteB(*reporter_, err));
  // Capturing only hands an event to the transport, so the queue must drain before the relay's
  // requests are read.
  ASSERT_TRUE(reporter_->Flush(10s));
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  // A set is used because the test does not depend on which of the two reports arrives first.
  std::set<std::string> innermost;
  for (const auto& e : got) {
    EXPECT_EQ(e.Level, "error");
    EXPECT_EQ(e.Tags.at("category"), "decode_error");
    ASSERT_EQ(e.Exceptions.size(), 2u);  // the error and its cause, the outermost last
    EXPECT_EQ(e.Exceptions[0].Value, "unexpected end of JSON input");
    ASSERT_TRUE(e.Exceptions[1].Stack);
    innermost.insert(e.Exceptions[1].Stack->Frames.back().Function);
  }
  EXPECT_EQ(innermost, (std::set<std::string>{"crashReporterTestSiteA(ormel::reporting::CrashReporter&, ormel::base::Error const&)",
                                              "crashReporterTestSiteB(ormel::reporting::CrashReporter&, ormel::base::Error const&)"}));
}

TEST_F(CrashReporterRelayTest, TurningCrashReportsOffEndsTheRunAndItsRecords) {
  makeRelayed();
  // The path is taken while the run is live, so the same folder can be checked after the reporter
  // has removed it.
  const std::string ui = reporter_->uiRuntimeDirectory();
  reporter_->ObserveRequest(kRID1, "/api/v1/x", 200, clock_.Now());
  auto meta = base::Parse(*base::ReadFile(ui + "/metadata.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["Release"], "ormel-windows@1.2.3+77");
  EXPECT_EQ((*meta)["Recent"][0]["rid"], kRID1);
  EXPECT_TRUE(servicecrash::HasLiveRun(ui));
  // The manager tells the reporter of the change within this call, so the client and the whole
  // record folder are gone by the next line.
  ASSERT_FALSE(manager_->SetPreferences(true, false));
  EXPECT_FALSE(reporter_->hasClient());
  EXPECT_FALSE(fs::exists(ui));
  EXPECT_FALSE(reporter_->CaptureNonFatal("app_hang", base::errors::New("x")));
  // On again: a new client and a new run.
  ASSERT_FALSE(manager_->SetPreferences(true, true));
  EXPECT_TRUE(reporter_->hasClient());
  EXPECT_TRUE(servicecrash::HasLiveRun(ui));
  reporter_->Close();
  EXPECT_FALSE(fs::exists(ui));  // a clean end leaves no crash record
}

}  // namespace
}  // namespace ormel::reporting
