#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/reporting/manager.h"
#include "internal/reporting/testing/fixture.h"

namespace ormel::reporting {
namespace {

using base::Json;
using namespace std::chrono_literals;

class TrackTest : public testing::ReportingTest {
 protected:
  // An open manager with usage analytics on, its "app_install" delivered away.
  std::shared_ptr<Manager> enabled(Config c = allowAll()) {
    auto m = open();
    m->ApplyConfig(c);
    return m;
  }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : queuedNames()) n += e == name;
    return n;
  }
};

TEST_F(TrackTest, OnlyTheTableGetsIn) {
  auto m = enabled();
  m->Track("theme_changed", {{"key", "share"}});
  m->Track("setting_change", {{"key", "theme"}, {"value", "dark"}});
  m->Track("feature_use", {{"key", "share"}, {"extra", "x"}});
  m->Track("app_install", {{"src", "direct"}});
  m->Track("first_connect_success", {{"mode", "quick"}});
  EXPECT_EQ(queuedNames(), (std::vector<std::string>{"app_install", "feature_use"}));
  Json props = queue()[1]["properties"];
  EXPECT_EQ(props, Json({{"key", "share"},
                         {"product", "ormel"},
                         {"platform", "windows"},
                         {"distinct_id", m->InstallID()},
                         {"$process_person_profile", false},
                         {"q", 2},
                         {"consent_v", 0},
                         {"channel", "direct"},
                         {"app_ver", "1.2.3"},
                         {"build", "77"},
                         {"env", "production"},
                         {"member", "free"}}));
  EXPECT_EQ(queue()[1]["timestamp"], "2026-01-01T00:00:00Z");
}

TEST_F(TrackTest, NothingWhileUsageAnalyticsIsOff) {
  auto m = open();  // no policy yet
  m->Track("feature_use", {{"key", "share"}});
  Config off = allowAll();
  off.AnalyticsEnabled = false;
  m->ApplyConfig(off);
  m->Track("feature_use", {{"key", "share"}});
  EXPECT_TRUE(queuedNames().empty());
}

TEST_F(TrackTest, UnsafeBuildIdentityAndIdentityRules) {
  Options o = options();
  o.Version = "1.2.3@evil";
  o.Build = std::string(201, 'b');
  auto m = open(o);
  Config c = allowAll();
  c.UID = "0123456789ABCDEF";  // upper case: not sent
  c.RegionTier = "10.0.0.1";   // unsafe: not sent
  c.Member = "gold";
  m->ApplyConfig(c);
  m->Track("feature_use", {{"key", "share"}});
  Json props = queue()[1]["properties"];
  EXPECT_FALSE(props.contains("app_ver"));
  EXPECT_FALSE(props.contains("build"));
  EXPECT_FALSE(props.contains("uid_h"));
  EXPECT_FALSE(props.contains("region_tier"));
  EXPECT_EQ(props["member"], "free");
  EXPECT_EQ(props["channel"], "direct");
}

TEST_F(TrackTest, ConnectFailedCapResetsAtUTCMidnight) {
  clock_.SetWall(base::Time::FromUnix(1767225600 + 86400 - 120));  // 23:58 UTC
  auto m = enabled();
  for (int i = 0; i < 11; ++i) m->Track("connect_failed", {{"err", "probe_fail"}});
  EXPECT_EQ(count("connect_failed"), 10u);
  EXPECT_EQ(fileJson()["FailedCount"], 10);
  EXPECT_EQ(fileJson()["limit_day"], "2026-01-01");
  // The refused one wrote nothing: the file is still the one the tenth left.
  std::string before = fileText();
  m->Track("connect_failed", {{"err", "probe_fail"}});
  EXPECT_EQ(fileText(), before);
  clock_.Advance(3min);  // 00:01 the next day
  m->Track("connect_failed", {{"err", "probe_fail"}});
  EXPECT_EQ(count("connect_failed"), 11u);
  EXPECT_EQ(fileJson()["limit_day"], "2026-01-02");
  EXPECT_EQ(fileJson()["FailedCount"], 1);
}

TEST_F(TrackTest, AppOpenCapAndWarmGapAroundMidnight) {
  clock_.SetWall(base::Time::FromUnix(1767225600 + 86400 - 30 * 60));  // 23:30 UTC
  auto m = enabled();
  m->Open(true);
  clock_.Advance(10min);  // 23:40
  m->Open(false);         // warm, 10 minutes after the last: ignored
  EXPECT_EQ(count("app_open"), 1u);
  m->Open(true);  // cold at the same moment: admitted
  m->Track("app_open", {{"cold", "true"}});  // not a bool: warm
  m->Open(true);
  EXPECT_EQ(count("app_open"), 3u);
  m->Open(true);  // a fourth on this day
  EXPECT_EQ(count("app_open"), 3u);
  clock_.Advance(25min);  // 00:05: a new day, but only 25 minutes since the last
  m->Open(false);
  EXPECT_EQ(count("app_open"), 3u);
  clock_.Advance(6min);  // 00:11, 31 minutes since the last
  m->Open(false);
  EXPECT_EQ(count("app_open"), 4u);
  EXPECT_EQ(fileJson()["OpenCount"], 1);
  EXPECT_EQ(fileJson()["last_open"], "2026-01-02T00:11:00Z");
  EXPECT_EQ(queue().back()["properties"]["cold"], false);
  EXPECT_EQ(queue().back()["properties"]["d_inst"], "0");

  // A last open in the future counts as recent.
  clock_.SetWall(base::Time::FromUnix(1767225600 + 2 * 86400));
  m->Open(true);
  clock_.SetWall(base::Time::FromUnix(1767225600 + 2 * 86400 - 3600));
  m->Open(false);
  EXPECT_EQ(count("app_open"), 5u);
}

TEST_F(TrackTest, AppOpenCarriesDaysSinceInstall) {
  auto m = enabled();
  const std::pair<base::Duration, const char*> rows[] = {
      {23h, "0"}, {25h, "1"}, {7 * 24h, "2-7"}, {8 * 24h, "8-30"}, {31 * 24h, "31+"}};
  for (auto [since, want] : rows) {
    clock_.SetWall(base::Time::FromUnix(1767225600).Add(since));
    m->Open(true);
    EXPECT_EQ(queue().back()["properties"]["d_inst"], want) << want;
  }
  // Before the installation time (a clock set back): a negative count lands in "2-7".
  clock_.SetWall(base::Time::FromUnix(1767225600).Add(-50h));
  m->Open(true);
  EXPECT_EQ(queue().back()["properties"]["d_inst"], "2-7");
}

TEST_F(TrackTest, FirstConnectSuccessWhateverTheDraw) {
  auto m = enabled();
  draw_ = ~0ull;  // r just below 1: the 0.2 sample drops every connect_success
  const Json props = {{"mode", "quick"}, {"attempt", 1}, {"node_cc", "DE"}, {"server", "x"}};
  m->Track("connect_success", props);
  EXPECT_EQ(queuedNames(), (std::vector<std::string>{"app_install", "first_connect_success"}));
  Json first = queue()[1]["properties"];
  EXPECT_EQ(first["mode"], "quick");
  EXPECT_EQ(first["node_cc"], "DE");
  EXPECT_FALSE(first.contains("server"));
  EXPECT_TRUE(fileJson()["first_connect"].get<bool>());
  m->Track("connect_success", props);
  EXPECT_EQ(count("first_connect_success"), 1u);
  EXPECT_EQ(count("connect_success"), 0u);
  draw_ = 0;  // r = 0: passes
  m->Track("connect_success", props);
  EXPECT_EQ(count("connect_success"), 1u);
  EXPECT_EQ(count("first_connect_success"), 1u);
  // A failing random source samples nothing out of 1 but drops the rest.
  random_fails_ = true;
  m->Track("connect_success", props);
  m->Track("feature_use", {{"key", "share"}});
  EXPECT_EQ(count("connect_success"), 1u);
  EXPECT_EQ(count("feature_use"), 1u);
}

TEST_F(TrackTest, PolicyRatesReplaceTheBuiltInOnes) {
  auto m = enabled();
  m->Track("network_changed", {{"from", "wifi"}, {"to", "ethernet"}});
  m->Track("connect_start", {{"mode", "quick"}});
  EXPECT_EQ(count("network_changed"), 0u);
  EXPECT_EQ(count("connect_start"), 0u);
  Config c = allowAll();
  // login_result is never sampled out, whatever the table says.
  c.AnalyticsSample = {{"network_changed", 1}, {"connect_start", 1}, {"login_result", 0}};
  m->ApplyConfig(c);
  m->Track("network_changed", {{"from", "wifi"}, {"to", "ethernet"}});
  m->Track("network_changed", {{"from", "cellular"}, {"to", "wifi"}});
  m->Track("connect_start", {{"mode", "quick"}});
  m->Track("login_result", {{"method", "email"}, {"result", "ok"}});
  EXPECT_EQ(count("network_changed"), 2u);
  EXPECT_EQ(count("connect_start"), 1u);
  EXPECT_EQ(count("login_result"), 1u);
}

// A file with a full queue: one class-0 event first, then 499 of the given name.
std::string fullQueue(const std::string& first, const std::string& rest) {
  std::string q;
  for (int i = 1; i <= 500; ++i) {
    if (i > 1) q += ",";
    q += R"({"event":")" + (i == 1 ? first : rest) + R"(","properties":{"q":)" + std::to_string(i) +
         R"(},"timestamp":"2026-01-01T00:00:00Z"})";
  }
  return R"({"install_id":"123e4567-e89b-42d3-a456-426614174000",)"
         R"("sentry_install_id":"223e4567-e89b-42d3-a456-426614174000","installed_at":"2026-01-01T00:00:00Z",)"
         R"("preferences":{"usage_analytics":true,"crash_reports":true,"consent_version":0,"needs_consent":false},)"
         R"("config":{"Known":true,"AnalyticsEnabled":true,"CrashEnabled":true},"queue":[)" +
         q + R"(],"sequence":500})";
}

TEST_F(TrackTest, FullQueueGivesUpTheOldestOfTheHighestClass) {
  // One app_install and 499 class-2 events: the oldest class-2 event goes.
  writeFile(fullQueue("app_install", "feature_use"));
  auto m = open();
  m->Track("connect_failed", {{"err", "probe_fail"}});
  Json q = queue();
  ASSERT_EQ(q.size(), 500u);
  EXPECT_EQ(q[0]["event"], "app_install");
  EXPECT_EQ(q[1]["properties"]["q"], 3);
  EXPECT_EQ(q[499]["event"], "connect_failed");
  managers_.clear();
  m.reset();

  // All class 0: a class-2 newcomer is dropped at once, a class-0 one pushes out the oldest.
  writeFile(fullQueue("register_result", "app_install"));
  m = open();
  m->Track("feature_use", {{"key", "share"}});
  q = queue();
  ASSERT_EQ(q.size(), 500u);
  EXPECT_EQ(q[0]["properties"]["q"], 1);
  EXPECT_EQ(q[499]["properties"]["q"], 500);
  EXPECT_EQ(fileJson()["sequence"], 501);
  draw_ = 0;
  m->Track("connect_success", {{"mode", "quick"}});  // first_connect_success (class 0), then itself (class 2)
  q = queue();
  ASSERT_EQ(q.size(), 500u);
  EXPECT_EQ(q[0]["properties"]["q"], 2);
  EXPECT_EQ(q[499]["event"], "first_connect_success");
}

// At the cap, an event that is dropped at once changes nothing on disk; one that pushes out
// another is written by the writer, not by Track.
TEST_F(TrackTest, AtTheCapADroppedEventWritesNothing) {
  writeFile(fullQueue("register_result", "app_install"));
  auto m = open();
  m->Track("feature_use", {{"key", "share"}});  // the day's counters are new: one write
  (void)fileText();
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  for (int i = 0; i < 20; ++i) m->Track("feature_use", {{"key", "share"}});
  const std::string text = fileText();
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "reporting.json was replaced for dropped events";
  EXPECT_EQ(base::Exists(file() + ".next"), false);

  m->Track("register_result", {{"method", "guest"}, {"result", "ok"}});
  Json q = queue();
  ASSERT_EQ(q.size(), 500u);
  EXPECT_EQ(q[499]["event"], "register_result");
  EXPECT_EQ(q[499]["properties"]["q"], 522) << "the dropped events still took their numbers";
}

// A writer that cannot replace the file: one line for the run of failures, not one a Track,
// and the next run after a success has its own line.
TEST_F(TrackTest, AFailedWriteOfTracksIsLoggedOncePerRunOfFailures) {
  std::mutex mu;
  std::vector<std::string> lines;
  Options o = options();
  o.Log = [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  };
  auto m = open(o);
  m->ApplyConfig(allowAll());
  auto logged = [&] {
    std::lock_guard lk(mu);
    return lines;
  };
  // A folder where the writer puts its next file: every write fails.
  ASSERT_FALSE(base::MkdirAll(file() + ".next/inside"));
  for (int i = 0; i < 3; ++i) {
    m->Track("feature_use", {{"key", "share"}});
    m->WaitWritten();
  }
  auto got = logged();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("reporting.json.next"), std::string::npos) << got[0];
  EXPECT_EQ(got[0].find("share"), std::string::npos) << "the content reached the log: " << got[0];

  ASSERT_FALSE(base::RemoveAll(file() + ".next"));
  m->Track("feature_use", {{"key", "share"}});
  m->WaitWritten();
  EXPECT_EQ(logged().size(), 1u);
  EXPECT_EQ(count("feature_use"), 4u) << "the events of the failed writes were lost";
  ASSERT_FALSE(base::MkdirAll(file() + ".next/inside"));
  m->Track("feature_use", {{"key", "share"}});
  m->WaitWritten();
  EXPECT_EQ(logged().size(), 2u);
  ASSERT_FALSE(base::RemoveAll(file() + ".next"));
}

// Four threads tracking into a full queue while another reads the state: the file is
// replaced a few times a second, not once a Track, and neither call waits for it (the
// figures on an idle machine are the benchmark's; here the median, which a loaded machine's
// preemption leaves alone). The last state lands whole.
TEST_F(TrackTest, AtTheCapTrackAndCurrentStateDoNotWaitForTheDisk) {
  writeFile(fullQueue("app_install", "feature_use"));
  auto m = open();
  const base::Clock& real = base::RealClock();
  const base::Time start = real.Now();
  const base::Time end = start.Add(2s);
  auto micros = [&](const base::Time& t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(real.Now().Sub(t0)).count();
  };
  std::vector<std::vector<int64_t>> trackTimes(4);
  std::vector<int64_t> stateTimes;
  int64_t writes = 0;
  std::vector<std::thread> threads;
  for (auto& times : trackTimes) {
    threads.emplace_back([&] {
      while (real.Now().Sub(end) < base::Duration::zero()) {
        const base::Time t0 = real.Now();
        m->Track("feature_use", {{"key", "server_search"}});
        times.push_back(micros(t0));
      }
    });
  }
  threads.emplace_back([&] {
    ino_t last = 0;
    while (real.Now().Sub(end) < base::Duration::zero()) {
      const base::Time t0 = real.Now();
      (void)m->CurrentState();
      stateTimes.push_back(micros(t0));
      // Each replacement is a new file.
      struct stat st {};
      if (::stat(file().c_str(), &st) == 0 && st.st_ino != last) {
        last = st.st_ino;
        writes++;
      }
    }
  });
  for (auto& t : threads) t.join();
  // At most one write every 250 ms, besides the one at the start.
  const int64_t writeBound = std::chrono::duration_cast<std::chrono::milliseconds>(real.Since(start)).count() / 250 + 2;
  std::vector<int64_t> all;
  for (const auto& times : trackTimes) all.insert(all.end(), times.begin(), times.end());
  auto median = [](std::vector<int64_t> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  ASSERT_GT(all.size(), 200u);
  ASSERT_FALSE(stateTimes.empty());
  EXPECT_LE(writes, writeBound) << "writes for " << all.size() << " tracks";
  EXPECT_LT(median(all), 10000) << "microseconds";
  EXPECT_LT(median(stateTimes), 10000) << "microseconds";
  Json j = fileJson();
  EXPECT_EQ(j["sequence"], 500 + static_cast<int64_t>(all.size()));
  ASSERT_EQ(j["queue"].size(), 500u);
  EXPECT_EQ(j["queue"][0]["event"], "app_install");
  EXPECT_FALSE(base::Exists(file() + ".next"));
}

}  // namespace
}  // namespace ormel::reporting
