// The support log's account of a failed probe, on a real App writing its support log into a
// temporary data folder and a scripted service on a private pipe.

#include "internal/desktop/recovery/probe_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "internal/appconfig/snapshot.h"
#include "internal/auth/testing/temp_dir.h"
#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/config/testing/golden.h"
#include "internal/desktop/testing/scripted_service.h"
#include "internal/desktop/testing/test_app.h"

namespace ormel::desktop::recovery {
namespace {

using std::chrono::milliseconds;

// Three rounds of four targets: a built-in address, one that differs from a built-in one only
// by its trailing slash, a configured one and another built-in one.
reachability::Result threeRoundsOfFour() {
  const auto builtin = appconfig::BuiltinProbeTargets();
  std::string second = builtin[1];
  if (second.ends_with('/')) second.pop_back();
  const std::vector<std::string> targets = {builtin[0], second, "https://probe.corp.example/check", builtin[2]};
  // Paired with the targets by index. The fourth text lies past the cap of three targets a round,
  // so it must leave no trace in the log.
  const std::vector<std::string> errors = {"", "Get \"https://x/\": context deadline exceeded",
                                           "socks5: connect failed (code 5)", "read tcp 127.0.0.1:1->127.0.0.1:2: EOF"};
  reachability::Result r;
  r.DistinctSuccess = 1;
  // The extra 999 µs show that durations are cut and not rounded: the golden line says 12345.
  r.TotalDuration = milliseconds(12345) + std::chrono::microseconds(999);
  for (int round = 1; round <= 3; ++round) {
    reachability::RoundResult rr;
    rr.Round = round;
    for (size_t i = 0; i < targets.size(); ++i) {
      reachability::TargetResult t;
      t.Target = targets[i];
      t.Round = round;
      t.OK = i == 0;
      t.Status = i == 0 ? 204 : 0;
      // The duration tells its round and index: round 2, index 1 gives 201 ms. The 700 µs would
      // turn that into 202 if the code rounded.
      t.Duration = milliseconds(100 * round + static_cast<int>(i)) + std::chrono::microseconds(700);
      t.Error = errors[i];
      rr.Results.push_back(t);
    }
    r.Rounds.push_back(rr);
  }
  return r;
}

// SetUp starts the scripted service; a test then calls makeApp before it runs a capture, because
// app_ is empty until then. Tests that need no App leave it out.
class ProbeCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start()); }
  void TearDown() override {
    // The App goes first, while the service it talks to is still open.
    app_.reset();
    service_.Close();
  }

  // An empty pipe means the scripted service's socket; another path points the App away from it.
  // The clock is handed on as given, null included.
  void makeApp(bool diagnostics, std::string pipe = {}, const base::Clock* clock = nullptr) {
    desktop::testing::TestAppOptions o;
    o.dataDir = dir_.data();
    o.clock = clock;
    o.transport = std::make_shared<ipc::NamedPipeTransport>(pipe.empty() ? service_.Sock() : pipe);
    app_ = desktop::testing::NewAppForTests(std::move(o));
    auto s = app_->loadDesktopSettings();
    ASSERT_TRUE(s) << s.error();
    s->DiagnosticLogsEnabled = diagnostics;
    // The capture loads the settings again through the App, so the flag has to be saved. The log
    // is removed after the save, so that a line written while the App was made or saved cannot
    // shift the golden lines.
    ASSERT_TRUE(app_->SaveDesktopSettings(base::Background(), *s));
    (void)base::Remove(app_->SupportLogPath());
  }
  // The support log's messages, without their time.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : config::testing::splitLines(config::testing::readFile(app_->SupportLogPath()))) {
      // Cuts at the first space, so "T connect probe" becomes "connect probe"; a line without a
      // space is kept whole.
      const size_t space = line.find(' ');
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
  }
  // Compares count, order and text. A mismatch is recorded with a diff but does not stop the test,
  // so the checks after it still run.
  void expectLines(const std::vector<std::string>& golden) const {
    const auto got = messages();
    if (got != golden) ADD_FAILURE() << config::testing::lineDiff(golden, got);
  }

  // Declared before service_, whose initializer asks it for the socket path.
  auth::testing::TempDir dir_;
  base::FakeClock clock_;
  desktop::testing::ScriptedService service_{dir_.file("service.sock")};
  std::shared_ptr<App> app_;
};

// Vector equality covers the order too, which matters because threeRoundsOfFour picks the targets
// by position.
bool defaultProbeTargets() {
  return appconfig::BuiltinProbeTargets() == std::vector<std::string>{"https://www.apple.com/",
                                                                      "https://www.cloudflare.com/",
                                                                      "https://www.gstatic.com/generate_204"};
}

TEST_F(ProbeCaptureTest, GoldenLinesOfTwoRoundsOfThreeTargetsAndTheServiceStatus) {
  if (!defaultProbeTargets()) GTEST_SKIP() << "the golden lines name the default built-in probe targets";
  makeApp(true);
  // "reconnecting" is none of the five known words, so it has to come out as "unknown", and the
  // address in the error text has to shrink to "refused".
  service_.Always("GetStatus", ipc::JSON{{"status", "reconnecting"}, {"recovering", true},
                                         {"error", "dial tcp 192.0.2.1:443: connect: connection refused"}});
  captureProbeFailureDiagnostics(*app_, base::Background(), threeRoundsOfFour());
  // One summary, two rounds of three targets and one service line make 8 lines; the fixture's
  // third round and its fourth targets are missing on purpose.
  expectLines({
      "connect capture=before_probe_stop proxy=127.0.0.1:10808 kill_switch_requested=false allow_lan_requested=true "
      "passed=false successes=1 duration_ms=12345",
      "connect probe round=1 target_index=0 target=www.apple.com ok=true http_status=204 duration_ms=100 error=none",
      "connect probe round=1 target_index=1 target=configured ok=false http_status=0 duration_ms=101 error=timeout",
      "connect probe round=1 target_index=2 target=configured ok=false http_status=0 duration_ms=102 "
      "error=proxy_handshake",
      "connect probe round=2 target_index=0 target=www.apple.com ok=true http_status=204 duration_ms=200 error=none",
      "connect probe round=2 target_index=1 target=configured ok=false http_status=0 duration_ms=201 error=timeout",
      "connect probe round=2 target_index=2 target=configured ok=false http_status=0 duration_ms=202 "
      "error=proxy_handshake",
      "connect before_probe_stop service_status=unknown recovering=true service_error=refused",
  });
  EXPECT_EQ(service_.Count("GetStatus"), 1u);
}

TEST_F(ProbeCaptureTest, StatusWordsAsWritten) {
  for (std::string_view w : {"connected", "connecting", "disconnected", "disconnecting", "failed"})
    EXPECT_EQ(captureStatusWord(w), w);
  // The match is exact: a capital letter or a trailing space is enough to give "unknown".
  for (std::string_view w : {"", "Connected", "reconnecting", "connected "}) EXPECT_EQ(captureStatusWord(w), "unknown") << w;
}

TEST_F(ProbeCaptureTest, WithDiagnosticLogsOffNothingIsWrittenAndTheServiceIsNotAsked) {
  makeApp(false);
  // The probe is the same full one as in the golden test, so the silence comes from the setting
  // alone.
  captureProbeFailureDiagnostics(*app_, base::Background(), threeRoundsOfFour());
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(service_.Count("GetStatus"), 0u);
}

// A pipe whose socket nobody listens on: the service line carries the pipe error's label.
TEST_F(ProbeCaptureTest, AnUnreachableServiceGivesTheUnavailableLine) {
  const std::string dead = dir_.file("dead.sock");
  {
    // Binding creates the socket file, and closing the descriptor leaves it there. A client
    // therefore finds the path but is refused, which is a different error from a missing file.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // One byte is held back so that the zeroed struct still ends the path with a null; a longer
    // path would be cut.
    std::strncpy(a.sun_path, dead.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(fd);
  }
  makeApp(true, dead);
  // An empty result has no rounds, so the summary is followed directly by the service line.
  reachability::Result probe;
  captureProbeFailureDiagnostics(*app_, base::Background(), probe);
  expectLines({
      "connect capture=before_probe_stop proxy=127.0.0.1:10808 kill_switch_requested=false allow_lan_requested=true "
      "passed=false successes=0 duration_ms=0",
      "connect before_probe_stop service_status=unavailable error=refused",
  });
}

// An ended connect writes the context's label and does not ask; a service slower than the
// status budget gives the time-out's.
TEST_F(ProbeCaptureTest, AnEndedContextOrASlowServiceGivesTheUnavailableLine) {
  // With the fake clock the status budget runs out when the test advances it, not after two real
  // seconds.
  makeApp(true, {}, &clock_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  reachability::Result probe;
  captureProbeFailureDiagnostics(*app_, ctx, probe);
  EXPECT_EQ(service_.Count("GetStatus"), 0u);

  base::Signal asked;
  // The handler reports the call and then holds its reply until its context ends or ten seconds
  // pass, so that the budget and not a reply ends the call.
  service_.On("GetStatus", [asked](const base::Context& c, const ipc::JSON&) {
    asked.Fire();
    (void)c.Done().WaitFor(std::chrono::seconds(10));
    return desktop::testing::ServiceReply{};
  });
  // Runs on a thread of its own because the capture blocks in GetStatus until this thread moves
  // the clock.
  auto capture = std::async(std::launch::async, [&] { captureProbeFailureDiagnostics(*app_, base::Background(), probe); });
  // The budget's timer exists before the call goes out, so advancing once it is seen ends it.
  const bool seen = asked.WaitFor(std::chrono::seconds(10));
  // Advances even if the call was never seen, and the assertion waits until after get(). Returning
  // earlier would leave the future's destructor waiting for a capture whose clock stands still.
  clock_.Advance(kCaptureStatusBudget);
  capture.get();
  ASSERT_TRUE(seen);
  const auto got = messages();
  // Both captures append to one log, each with a summary and a service line, so the service lines
  // sit at indexes 1 and 3.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "connect before_probe_stop service_status=unavailable error=cancelled");
  EXPECT_EQ(got[3], "connect before_probe_stop service_status=unavailable error=timeout");
}

}  // namespace
}  // namespace ormel::desktop::recovery
