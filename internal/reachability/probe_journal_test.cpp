/*
 * Checks that the journal drops its oldest records and gives out independent copies, and compares
 * a record's JSON as exact text, so that key order and number formats count too.
 */
#include "internal/reachability/probe_journal.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace ormel::reachability {
namespace {

using namespace std::chrono_literals;

// The number goes into the identifier, the name and the time, one second apart, so a test can tell
// which records stayed.
ProbeRecord record(int i) {
  ProbeRecord r;
  r.At = base::Time::FromUnix(1767225600 + i);
  r.NodeID = "node-" + std::to_string(i);
  r.NodeName = "Node " + std::to_string(i);
  r.Verdict = "passed";
  return r;
}

TEST(ProbeJournalTest, KeepsTheTwentyNewestAsCopies) {
  ProbeJournal j;
  EXPECT_TRUE(j.Records().empty());
  // One more than the journal holds, so node-1 is dropped and index k has node-(k + 2).
  for (int i = 1; i <= 21; ++i) j.Add(record(i));
  auto got = j.Records();
  ASSERT_EQ(got.size(), 20u);
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].NodeID, "node-" + std::to_string(k + 2));
  // Changing and shortening the returned vector must leave the journal as it was, which the second
  // read confirms.
  got[0].NodeID = "changed";
  got.pop_back();
  auto again = j.Records();
  ASSERT_EQ(again.size(), 20u);
  EXPECT_EQ(again[0].NodeID, "node-2");
  EXPECT_EQ(again[19].NodeID, "node-21");
}

TEST(ProbeJournalTest, RecordJSONInFieldOrder) {
  ProbeRecord r;
  // Seven fraction digits and an offset other than UTC: both must come back unchanged in the
  // output.
  auto at = base::ParseRFC3339("2026-01-05T10:00:00.1234567+01:00");
  ASSERT_TRUE(at);
  r.At = *at;
  r.NodeID = "de-1";
  r.NodeName = "Frankfurt 1";
  r.Result.Passed = true;
  r.Result.Rounds = {RoundResult{1, 2,
                                 {TargetResult{"https://a.test/", 1, true, 204, 20ms, ""},
                                  TargetResult{"https://b.test/", 1, true, 302, 30ms, ""}}}};
  r.Result.DistinctSuccess = 2;
  r.Result.MaxRoundSuccess = 2;
  r.Result.TotalDuration = 31ms;
  r.Result.SuccessCountLast = 2;
  r.Verdict = "passed";
  const std::string result =
      R"({"passed":true,"rounds":[{"round":1,"successes":2,"results":[)"
      R"({"target":"https://a.test/","round":1,"ok":true,"status":204,"duration":20000000},)"
      R"({"target":"https://b.test/","round":1,"ok":true,"status":302,"duration":30000000}]}],)"
      R"("distinctSuccess":2,"maxRoundSuccess":2,"totalDuration":31000000,"successCountLast":2})";
  // Durations are written as whole nanoseconds, so 20ms becomes 20000000. The network type is
  // still empty here, and its key must be absent.
  EXPECT_EQ(base::Dump(base::OrderedJson(r)),
            R"({"at":"2026-01-05T10:00:00.1234567+01:00","nodeId":"de-1","nodeName":"Frankfurt 1",)"
            R"("result":)" + result + R"(,"verdict":"passed"})");
  r.NetworkType = "wifi";
  // A time on a whole second, made from Unix seconds, is written without a fraction and with Z.
  r.At = base::Time::FromUnix(1767225600);
  EXPECT_EQ(base::Dump(base::OrderedJson(r)),
            R"({"at":"2026-01-01T00:00:00Z","nodeId":"de-1","nodeName":"Frankfurt 1","networkType":"wifi",)"
            R"("result":)" + result + R"(,"verdict":"passed"})");
}

}  // namespace
}  // namespace ormel::reachability
