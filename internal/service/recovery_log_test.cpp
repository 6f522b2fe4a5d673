/*
 * Exercises the recovery log on real files in a temporary folder made anew for each test. Most
 * tests build a report with a fixed time, append it and compare the file's full text, so that a
 * stray character or an extra line fails. The later ones go through productionRecoveryDiagnostic
 * with a store on a FakeClock and also read the JSON lines it leaves.
 */
#include "internal/service/recovery_log.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/timefmt.h"

namespace ormel::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RecoveryLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp(::testing::TempDir(), "recovery-log-");
    ASSERT_TRUE(d);
    dir = *d;
    // The "logs" folder is not created here, so the first append has to make it.
    path = (std::filesystem::path(dir) / "logs" / "koravi-recovery.log").string();
  }
  void TearDown() override { (void)base::RemoveAll(dir); }

  // The time is 2026-01-01T00:00:00.123456789Z; its nine fractional digits show that nothing is
  // rounded off.
  static ipc::RecoveryDiagnostic report(std::string step, std::string result, int64_t attempt = 1) {
    ipc::RecoveryDiagnostic d;
    d.at = base::Time::FromUnix(1767225600, 123456789);
    d.nodeId = "node-7";
    d.step = std::move(step);
    d.result = std::move(result);
    d.attempt = attempt;
    return d;
  }

  // A missing file reads as empty, so a case that wrote nothing fails on the comparison rather
  // than on the read.
  std::string contents() const {
    auto r = base::ReadFile(path);
    return r ? *r : std::string();
  }

  std::string dir;
  std::string path;
};

TEST_F(RecoveryLog, WritesOnlyFixedWordsAndTheThreeDetailShapes) {
  const std::string guard =
      "uncertain cycle=2/3 routes:timeout query=route_table phase=start elapsed_ms=812 route_prefix=0.0.0.0/1 "
      "route_candidates=2 route_active=1 guard_elapsed_ms=1500";
  const std::string policyFailed = "upgrade mode=connected outcome=failed elapsed_ms=420 upgrade_ms=300";
  struct Case {
    std::string step, result;
    int64_t attempt;
    std::string line;  // after the time
  };
  // The cases pair accepted input with near misses: unlisted words, attempts on both sides of the
  // 0 to 3 range, and each detail shape. For "guard", free text turns into "unknown" while the
  // listed word "cancelled" survives, which covers the fall-through to the word list.
  const std::vector<Case> cases = {
      {"adapter_route_configure", "success", 1, "step=adapter_route_configure attempt=1 result=success"},
      {"dial 10.0.0.1", "lookup vpn.example.net failed", 2, "step=unknown attempt=2 result=unknown"},
      {"begin", "start", 7, "step=begin attempt=3 result=start"},
      {"begin", "start", -2, "step=begin attempt=0 result=start"},
      {"guard", guard, 1, "step=guard attempt=1 result=uncertain detail=" + std::string(
           "uncertain,cycle=2/3,routes:timeout,query=route_table,phase=start,elapsed_ms=812,route_prefix=0.0.0.0/1,"
           "route_candidates=2,route_active=1,guard_elapsed_ms=1500")},
      {"guard", "took over by 192.168.1.5", 1, "step=guard attempt=1 result=unknown"},
      {"guard", "cancelled", 1, "step=guard attempt=1 result=cancelled"},
      {"policy_path", policyFailed, 0,
       "step=policy_path attempt=0 result=failed detail=upgrade,mode=connected,outcome=failed,elapsed_ms=420,"
       "upgrade_ms=300"},
      {"policy_path", "full mode=strict outcome=ok elapsed_ms=9", 0,
       "step=policy_path attempt=0 result=complete detail=full,mode=strict,outcome=ok,elapsed_ms=9"},
      // A listed word is no shape of its own for this step.
      {"policy_path", "success", 0, "step=policy_path attempt=0 result=unknown"},
      {"firewall_baseline", "suspect_default saved=Domain:Allow,Private:missing,Public:Block", 0,
       "step=firewall_baseline attempt=0 result=suspect_default detail=saved=Domain:Allow,Private:missing,"
       "Public:Block"},
      // A shape is kept only in full: trailing text drops it.
      {"firewall_baseline", "suspect_default saved=Domain:Allow,Private:missing,Public:Block host=a.example", 0,
       "step=firewall_baseline attempt=0 result=unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " / " + c.result);
    (void)base::Remove(path);
    // The file was removed just before, so the comparison below sees this case's line alone.
    appendRecoveryLog(path, report(c.step, c.result, c.attempt));
    EXPECT_EQ(contents(), "2026-01-01T00:00:00.123456789Z " + c.line + "\n");
  }
}

TEST_F(RecoveryLog, TimesAreWrittenInUTCAndAReportWithoutOneWritesNoLine) {
  auto d = report("probe", "failed");
  // 02:30 at +02:00 is 00:30 in UTC, and the fraction is written as ".5" without padding zeros.
  d.at = base::ParseRFC3339("2026-03-01T02:30:00.5+02:00").value();
  appendRecoveryLog(path, d);
  EXPECT_EQ(contents(), "2026-03-01T00:30:00.5Z step=probe attempt=1 result=failed\n");

  // A default time counts as zero; the unchanged contents below show that the append returned
  // early.
  d.at = base::Time();
  appendRecoveryLog(path, d);
  EXPECT_EQ(contents(), "2026-03-01T00:30:00.5Z step=probe attempt=1 result=failed\n");
}

TEST_F(RecoveryLog, NeverGrowsPastItsCap) {
  const auto d = report("same_node", "success");
  appendRecoveryLog(path, d);
  // The length is taken from a line really written, so the arithmetic below follows the format.
  // Here it is 71 bytes: 65,465 filler bytes plus the line make exactly 65,536, and one filler
  // byte more makes 65,537.
  const std::string line = contents();
  const auto len = static_cast<int64_t>(line.size());

  // Exactly at the cap: appended.
  ASSERT_FALSE(base::WriteFileInPlace(path, std::string(kRecoveryLogMaxBytes - len, 'x'), 0644));
  appendRecoveryLog(path, d);
  EXPECT_EQ(base::FileSize(path).value(), kRecoveryLogMaxBytes);
  // The tail check shows that the filler was kept and the line added after it, which the size
  // alone would not prove.
  EXPECT_EQ(contents().substr(kRecoveryLogMaxBytes - len), line);

  // One byte over: emptied, the new line first.
  ASSERT_FALSE(base::WriteFileInPlace(path, std::string(kRecoveryLogMaxBytes - len + 1, 'x'), 0644));
  appendRecoveryLog(path, d);
  EXPECT_EQ(contents(), line);
}

TEST_F(RecoveryLog, ConcurrentReportsEachWriteOneWholeLine) {
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      // Attempts run from 0 to 49 and are written as 0, 1, 2 and then 3. The 200 lines of 66 bytes
      // come to 13,200, far below the cap, so the file is not emptied midway and the count holds.
      for (int i = 0; i < 50; ++i) appendRecoveryLog(path, report("engine", "start", i));
    });
  }
  for (auto& t : tasks) t.join();
  const std::string text = contents();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  // Walks line by line; a last piece without a line feed fails the assertion. MatchesRegex has to
  // match the whole piece, so a line cut short or with text after its result fails too.
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_THAT(text.substr(pos, end - pos), ::testing::MatchesRegex(".*Z step=engine attempt=[0-3] result=start"));
    pos = end + 1;
  }
}

TEST_F(RecoveryLog, NeitherLogHoldsAnAddressOrHostNameFromAReport) {
  base::FakeClock clock;
  const std::string diagPath = (std::filesystem::path(dir) / "diagnostics.jsonl").string();
  logging::DiagnosticStore store(diagPath, clock);
  const RecoveryLogTargets targets{&store, path};

  productionRecoveryDiagnostic(targets, report("probe", "dial tcp 203.0.113.9:443 via edge.example.net: refused"));
  // Starts like the guard shape but has "host=" where "query=" is required, so neither its result
  // nor a detail gets through.
  productionRecoveryDiagnostic(targets, report("guard", "uncertain cycle=1/3 takeover:timeout host=edge.example.net"));
  productionRecoveryDiagnostic(
      targets, report("policy_path", "unchanged mode=connecting outcome=ok elapsed_ms=12", 9));

  const std::string diag = base::ReadFile(diagPath).value();
  const std::string text = contents();
  // The loop variable hides the outer text; the count after the loop is again that of the recovery
  // log.
  for (const std::string& text : {text, diag}) {
    EXPECT_THAT(text, Not(HasSubstr("203.0.113.9")));
    EXPECT_THAT(text, Not(HasSubstr("example.net")));
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);

  // Stamped by the log itself; the detail keeps its blanks there.
  std::vector<nlohmann::json> lines;
  size_t pos = 0;
  // Each line has to parse as JSON by itself; the loop ends when no further line feed is found.
  for (size_t end; (end = diag.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(nlohmann::json::parse(diag.substr(pos, end - pos)));
  }
  ASSERT_EQ(lines.size(), 3u);
  // Comparing the whole object also proves that no "detail" field is added when there is none. The
  // ".000" in "ts" is the FakeClock's time; the report's own would show ".123".
  EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"cat":"recovery","event":"recovery_step","level":"info",
      "node_id":"node-7","ts":"2026-01-01T00:00:00.000Z",
      "fields":{"attempt":1,"result":"unknown","step":"probe"}})"));
  // Attempt 9 is clamped to 3 here as well, and the shape's "ok" appears as "complete".
  EXPECT_EQ(lines[2]["fields"], nlohmann::json::parse(R"({"attempt":3,"result":"complete","step":"policy_path",
      "detail":"unchanged mode=connecting outcome=ok elapsed_ms=12"})"));
}

TEST_F(RecoveryLog, AnUnwritableFolderIsIgnoredAndTheDiagnosticsLineStillWritten) {
  // The logs folder cannot be made: a file stands in its place.
  ASSERT_FALSE(base::WriteFileInPlace(std::filesystem::path(dir) / "logs", "x", 0644));
  base::FakeClock clock;
  const std::string diagPath = (std::filesystem::path(dir) / "diagnostics.jsonl").string();
  logging::DiagnosticStore store(diagPath, clock);
  // Creating the folder fails for the text log, which returns before it appends. The store's file
  // lies outside "logs", so its line can still be checked.
  productionRecoveryDiagnostic({&store, path}, report("switch", "exhausted"));
  EXPECT_THAT(base::ReadFile(diagPath).value(), HasSubstr("\"result\":\"exhausted\""));
}

}  // namespace
}  // namespace ormel::service
